// Overflow page: u32 next page (0 on the last), then up to 8184 value bytes,
// zero-filled after the value on the last page, then the pager's trailer.
// Page i of a chain carries value bytes [i * 8184, (i + 1) * 8184).
//
// Pages are all taken before any is written, so a chain's pages come out in
// allocation order. Freeing reads each page's link before handing the page to
// the freelist, which may turn it into a trunk page.
#include "btree/overflow.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <unordered_set>

#include "btree/try.h"
#include "freelist.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze::btree {

Result<std::uint32_t> write_overflow_chain(Pager& pager, ByteView value) {
  assert(pager.tx_open());
  if (value.empty()) return fail(StoreError::integrity("overflow: payload must be non-empty"));
  std::size_t count = (value.size() + kOverflowChunk - 1) / kOverflowChunk;
  std::vector<std::uint32_t> pages;
  pages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) pages.push_back(RZ_TRY(alloc_page(pager)));
  PageImage img(kPageSize);
  for (std::size_t i = 0; i < count; ++i) {
    std::fill(img.begin(), img.end(), 0);
    put_be32(img.data(), i + 1 < count ? pages[i + 1] : 0);
    std::size_t from = i * kOverflowChunk;
    std::size_t len = std::min(kOverflowChunk, value.size() - from);
    std::copy_n(value.data() + from, len, img.data() + 4);
    RZ_CHECK(pager.write_page(pages[i], img));
  }
  return pages[0];
}

Result<Bytes> read_overflow_chain(Pager& pager, std::uint32_t first, std::uint64_t declared_len,
                                  std::vector<std::uint32_t>* pages) {
  std::uint32_t db_size = RZ_TRY(pager.read_header_u32(kHeaderDbSize));
  Bytes out;
  std::unordered_set<std::uint32_t> visited;
  for (std::uint32_t p = first; p != 0;) {
    if (!visited.insert(p).second)
      return fail(StoreError::integrity("overflow chain cycle at page " + std::to_string(p)));
    if (p > db_size) return fail(StoreError::page_out_of_bounds(p, db_size));
    PageRef img = RZ_TRY(pager.read_page_ref(p));
    if (pages) pages->push_back(p);
    std::uint32_t next = get_be32(img.data());
    std::size_t take;
    if (next == 0) {
      take = declared_len > out.size() ? static_cast<std::size_t>(
                                             std::min<std::uint64_t>(kOverflowChunk, declared_len - out.size()))
                                       : 0;
    } else {
      if (declared_len < out.size() + kOverflowChunk)
        return fail(StoreError::integrity("overflow chain from page " + std::to_string(first) + ": exceeds declared " +
                                          std::to_string(declared_len) + " bytes"));
      take = kOverflowChunk;
    }
    out.insert(out.end(), img.data() + 4, img.data() + 4 + take);
    p = next;
  }
  if (out.size() < declared_len)
    return fail(StoreError::integrity("overflow chain from page " + std::to_string(first) + ": collected " +
                                      std::to_string(out.size()) + " of " + std::to_string(declared_len) +
                                      " bytes"));
  return out;
}

Status free_overflow_chain(Pager& pager, std::uint32_t first) {
  std::unordered_set<std::uint32_t> visited;
  for (std::uint32_t p = first; p != 0;) {
    if (!visited.insert(p).second)
      return fail(StoreError::integrity("overflow chain cycle during free at page " + std::to_string(p)));
    PageRef img = RZ_TRY(pager.read_page_ref(p));
    std::uint32_t next = get_be32(img.data());
    RZ_CHECK(free_page(pager, p));
    p = next;
  }
  return {};
}

}  // namespace ravezeveze::btree
