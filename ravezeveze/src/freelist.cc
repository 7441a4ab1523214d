// Freelist trunk pages (big-endian): next trunk (u32, 0 on the last), leaf
// count m (u32, at most 2045), m leaf page numbers, zero up to the trailer.
//
// Page numbers read from a trunk are untrusted: anything outside 2..db_size
// is reported as corruption and never handed out, and walks of the chain stop
// at the first repeated page.
#include "freelist.h"

#include <algorithm>
#include <cassert>

#include "ravezeveze/bytes.h"

namespace ravezeveze {

namespace {

// The smaller of the image and the page body counts, so bytes past the body are never taken for
// leaf numbers. An image of 100 bytes has room for (100 - 8) / 4 = 23 leaves. The length must be
// at least 8, since the subtraction is unsigned.
std::size_t trunk_capacity(std::size_t page_len) { return (std::min<std::size_t>(page_len, kPageBodySize) - 8) / 4; }

// Page 0 marks the end of the chain and page 1 is the header, so neither can be on the list. With
// db_size 10 the pages 2 to 10 pass.
bool in_file(std::uint32_t page, std::uint32_t db_size) { return page >= 2 && page <= db_size; }

StoreError out_of_range(const char* what, std::uint32_t page, std::uint32_t db_size) {
  return StoreError::freelist_corruption(std::string(what) + " page " + std::to_string(page) +
                                         " outside 2..db_size=" + std::to_string(db_size));
}

Result<TrunkPage> read_trunk(Pager& pager, std::uint32_t page) {
  auto image = pager.read_page(page);
  if (!image) return fail(std::move(image.error()));
  return TrunkPage::decode(*image);
}

}  // namespace

Result<TrunkPage> TrunkPage::decode(std::span<const std::uint8_t> image) {
  std::size_t cap = trunk_capacity(image.size());
  TrunkPage t;
  t.next = get_be32(image.data());
  std::uint32_t m = get_be32(image.data() + 4);
  // Checked before the reserve and the loop: m comes from the file, and a larger one would drive
  // reads past the page body. The page numbers themselves are not checked here, as decode does not
  // know db_size.
  if (m > cap)
    return fail(StoreError::freelist_corruption("trunk leaf_count " + std::to_string(m) + " exceeds capacity " +
                                                std::to_string(cap)));
  t.leaves.reserve(m);
  for (std::uint32_t i = 0; i < m; ++i) t.leaves.push_back(get_be32(image.data() + 8 + 4 * i));
  return t;
}

PageImage TrunkPage::encode(std::size_t page_size) const {
  // The image starts as zeros, so a trunk that lost a leaf keeps no stale number behind the
  // shorter list. The leaves must fit in the page; free_page sees to that by adding only below
  // kTrunkCapacity.
  PageImage image(page_size, 0);
  put_be32(image.data(), next);
  put_be32(image.data() + 4, static_cast<std::uint32_t>(leaves.size()));
  for (std::size_t i = 0; i < leaves.size(); ++i) put_be32(image.data() + 8 + 4 * i, leaves[i]);
  return image;
}

// Takes the last leaf of the head trunk, or the trunk page itself once it has no leaves. With head
// trunk 7 holding leaves 5 and 9 and a count of 3, three calls return 9, 5 and 7, the count falls
// to 0 and the head moves to the trunk's next.
Result<std::uint32_t> alloc_page(Pager& pager) {
  assert(pager.tx_open());
  auto head = pager.read_header_u32(kHeaderFreelistHead);
  if (!head) return fail(std::move(head.error()));
  if (*head == 0) return pager.extend_file();
  auto db_size = pager.read_header_u32(kHeaderDbSize);
  if (!db_size) return fail(std::move(db_size.error()));
  if (!in_file(*head, *db_size)) return fail(out_of_range("freelist trunk", *head, *db_size));
  auto trunk = read_trunk(pager, *head);
  if (!trunk) return fail(std::move(trunk.error()));
  auto count = pager.read_header_u32(kHeaderFreePageCount);
  if (!count) return fail(std::move(count.error()));
  std::uint32_t taken;
  if (!trunk->leaves.empty()) {
    taken = trunk->leaves.back();
    // Only the leaf about to be handed out is checked; the others are checked when their turn
    // comes.
    if (!in_file(taken, *db_size)) return fail(out_of_range("freelist leaf", taken, *db_size));
    trunk->leaves.pop_back();
    if (auto st = pager.write_page(*head, trunk->encode()); !st) return fail(std::move(st.error()));
  } else {
    taken = *head;
    // The next number goes into the header unchecked. The following alloc_page or free_page tests
    // the head against the file size before reading it.
    if (auto st = pager.update_header_u32(kHeaderFreelistHead, trunk->next); !st) return fail(std::move(st.error()));
  }
  // Stays at 0 when the header already counts no free pages, since an unsigned 0 - 1 would wrap to
  // 4294967295.
  if (auto st = pager.update_header_u32(kHeaderFreePageCount, *count > 0 ? *count - 1 : 0); !st)
    return fail(std::move(st.error()));
  return taken;
}

Status free_page(Pager& pager, std::uint32_t p) {
  assert(pager.tx_open());
  auto head = pager.read_header_u32(kHeaderFreelistHead);
  if (!head) return fail(std::move(head.error()));
  auto db_size = pager.read_header_u32(kHeaderDbSize);
  if (!db_size) return fail(std::move(db_size.error()));
  // Freeing the header, a reserved number or a page past the end would put a
  // page on the list that alloc_page must never hand out.
  if (!in_file(p, *db_size)) return fail(out_of_range("freed", p, *db_size));
  auto count = pager.read_header_u32(kHeaderFreePageCount);
  if (!count) return fail(std::move(count.error()));
  // Turns p itself into an empty trunk in front of the chain, so the list needs no extra page to
  // grow. If head trunk 7 is full, freeing page 12 writes 12 with next 7 and makes 12 the head.
  auto new_trunk = [&](std::uint32_t next) -> Status {
    if (auto st = pager.write_page(p, TrunkPage{next, {}}.encode()); !st) return st;
    if (auto st = pager.update_header_u32(kHeaderFreelistHead, p); !st) return st;
    return pager.update_header_u32(kHeaderFreePageCount, *count + 1);
  };
  if (*head == 0) return new_trunk(0);
  if (!in_file(*head, *db_size)) return fail(out_of_range("freelist trunk", *head, *db_size));
  auto trunk = read_trunk(pager, *head);
  if (!trunk) return fail(std::move(trunk.error()));
  // Compares p with the head trunk only, so a free reads one trunk however long the chain is. The
  // full walk in freelist_pages reports a page listed twice anywhere.
  if (p == *head || std::find(trunk->leaves.begin(), trunk->leaves.end(), p) != trunk->leaves.end())
    return fail(StoreError::freelist_corruption("double free: page " + std::to_string(p) +
                                                " is already on the head trunk"));
  if (trunk->leaves.size() < kTrunkCapacity) {
    // Added at the back, where alloc_page takes from, so this page is the next one reused.
    trunk->leaves.push_back(p);
    if (auto st = pager.write_page(*head, trunk->encode()); !st) return st;
    return pager.update_header_u32(kHeaderFreePageCount, *count + 1);
  }
  return new_trunk(*head);
}

Result<std::unordered_set<std::uint32_t>> freelist_pages(Pager& pager) {
  auto db_size = pager.read_header_u32(kHeaderDbSize);
  if (!db_size) return fail(std::move(db_size.error()));
  auto head = pager.read_header_u32(kHeaderFreelistHead);
  if (!head) return fail(std::move(head.error()));
  std::unordered_set<std::uint32_t> seen, result;
  for (std::uint32_t t = *head; t != 0;) {
    // Tested before the page is read, which ends the walk on a loop: in a chain 4, 9, 4 the second
    // 4 is reported. It also catches a trunk that an earlier trunk listed as a leaf.
    if (seen.contains(t))
      return fail(StoreError::freelist_corruption("chain cycle: page " + std::to_string(t) + " repeated"));
    if (t > *db_size)
      return fail(StoreError::freelist_corruption("trunk page " + std::to_string(t) +
                                                  " exceeds db_size=" + std::to_string(*db_size)));
    // Only page 1 can get here, as 0 ends the loop and larger numbers were handled above.
    if (t < 2) return fail(out_of_range("freelist trunk", t, *db_size));
    seen.insert(t);
    result.insert(t);
    auto trunk = read_trunk(pager, t);
    if (!trunk) return fail(std::move(trunk.error()));
    for (std::uint32_t leaf : trunk->leaves) {
      // Leaves share one set with the trunks, so a leaf that repeats another leaf, its own trunk
      // or an earlier trunk fails the insert.
      if (!seen.insert(leaf).second)
        return fail(StoreError::freelist_corruption("chain cycle: leaf page " + std::to_string(leaf) +
                                                    " repeated"));
      result.insert(leaf);
    }
    t = trunk->next;
  }
  return result;
}

}  // namespace ravezeveze
