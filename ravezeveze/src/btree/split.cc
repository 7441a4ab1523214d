// Leaf and interior splits.
//
// Packing is greedy in key order: a page takes cells while they fit, then the
// next page starts. So the page being split keeps the lowest keys, and an
// append to a full leaf leaves the old leaf full and the new cell alone on a
// new page, which keeps sequential inserts dense.
//
// Page allocation order within one split (it fixes the page numbers): the new
// leaf pages in group order, then the overflow chains of the rewritten values
// as they are written, then each interior split's new pages level by level
// upward, and last the page that takes a splitting root's old content.
//
// Every value of the split leaf is read whole and rewritten, so its old
// overflow chains are freed first; a failure part-way leaves the file to the
// write transaction's rollback.
#include "btree/split.h"

#include <algorithm>
#include <span>
#include <string>

#include "btree/overflow.h"
#include "btree/try.h"
#include "freelist.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze::btree {
namespace {

std::unexpected<StoreError> corrupt(std::string detail) { return fail(StoreError::integrity(std::move(detail))); }

std::size_t cell_size(const KeyValue& kv) { return on_page_cell_size(kv.first, kv.second.size(), kInlineLimit); }

}  // namespace

Status write_leaf_group(Pager& pager, std::uint32_t page, const std::vector<KeyValue>& cells, std::uint32_t sibling) {
  // The inline cells encoded back to back in one buffer, the spilled ones
  // (their chains written in cell order) each on its own.
  std::size_t inline_bytes = 0;
  for (const auto& [key, value] : cells)
    if (value.size() <= kInlineLimit) inline_bytes += on_page_cell_size(key, value.size(), kInlineLimit);
  Bytes packed(inline_bytes);
  std::vector<Bytes> spilled;
  std::vector<std::pair<bool, std::size_t>> where;  // (spilled, offset in packed or index in spilled)
  where.reserve(cells.size());
  std::size_t at = 0;
  for (const auto& [key, value] : cells) {
    if (value.size() <= kInlineLimit) {
      where.emplace_back(false, at);
      at += encode_inline_cell(key, value, packed.data() + at);
    } else {
      where.emplace_back(true, spilled.size());
      spilled.push_back(encode_spilled_cell(key, value.size(), RZ_TRY(write_overflow_chain(pager, value))));
    }
  }
  std::vector<ByteView> views;
  views.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& [is_spilled, pos] = where[i];
    if (is_spilled) {
      views.emplace_back(spilled[pos]);
    } else {
      views.emplace_back(packed.data() + pos,
                         on_page_cell_size(cells[i].first, cells[i].second.size(), kInlineLimit));
    }
  }
  PageImage img = RZ_TRY(write_leaf_from_raw(views, sibling));
  return pager.write_page(page, std::move(img));
}

namespace {

// Links the groups' pages (the first is the split leaf) into the chain before
// `after` and hands their separators to the parent, or grows the root.
Status link_groups(Pager& pager, Path path, std::uint32_t leaf, std::vector<std::uint32_t> pages,
                   const std::vector<std::int64_t>& separators) {
  if (path.empty()) return root_from_children(pager, std::move(pages), separators);
  std::uint32_t parent = path.back().page;
  path.pop_back();
  return insert_run_into_interior(pager, std::move(path), parent, leaf,
                                  std::vector<std::uint32_t>(pages.begin() + 1, pages.end()), separators);
}

// The split of a canonical leaf without spilled cells, taking an inline
// value. Every cell is already stored exactly as the packing would encode
// it, so the groups are packed from the leaf's bytes: no value is copied out
// and no cell re-encoded. Same groups, pages and images as the general path.
Status split_packed_leaf(Pager& pager, Path path, std::uint32_t leaf, const PageRef& img, const LeafScan& scan,
                         std::int64_t key, ByteView value) {
  std::size_t n = scan.n;
  std::vector<std::int64_t> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(RZ_TRY(read_leaf_cell_raw(img, i, kInlineLimit)).key);
  auto at = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
  Bytes fresh = encode_inline_cell(key, value);
  // Cell j of the sequence with the new cell in place: its bytes and key.
  auto cell = [&](std::size_t j) -> ByteView {
    if (j == at) return fresh;
    std::size_t i = j < at ? j : j - 1;
    std::size_t start = get_be16(img.data() + kPageHeaderSize + 2 * i);
    std::size_t end = i == 0 ? kUsableEnd : get_be16(img.data() + kPageHeaderSize + 2 * (i - 1));
    return ByteView(img.data() + start, end - start);
  };
  auto key_of = [&](std::size_t j) { return j == at ? key : keys[j < at ? j : j - 1]; };

  std::vector<std::size_t> starts{0};  // first sequence index of each group
  std::vector<std::size_t> used{kPageHeaderSize};  // bytes each group fills
  for (std::size_t j = 0; j <= n; ++j) {
    std::size_t add = 2 + cell(j).size();
    if (j > starts.back() && used.back() + add > kUsableEnd) {
      starts.push_back(j);
      used.push_back(kPageHeaderSize);
    }
    used.back() += add;
  }
  starts.push_back(n + 1);
  std::size_t groups = starts.size() - 1;

  std::uint32_t after = get_sibling(img);
  std::vector<std::uint32_t> pages{leaf};
  for (std::size_t g = 1; g < groups; ++g) pages.push_back(RZ_TRY(alloc_page(pager)));
  std::vector<ByteView> cells;
  for (std::size_t g = 0; g < groups; ++g) {
    cells.clear();
    for (std::size_t j = starts[g]; j < starts[g + 1]; ++j) cells.push_back(cell(j));
    PageImage out = RZ_TRY(write_leaf_from_raw(cells, g + 1 < groups ? pages[g + 1] : after));
    // Packed afresh from inline cells: canonical, so the next insert splices it in place.
    RZ_CHECK(pager.write_page(pages[g], std::move(out), leaf_note(LeafScan{cells.size(), used[g], true, false})));
  }
  if (groups == 1) return {};
  std::vector<std::int64_t> separators;
  for (std::size_t g = 1; g < groups; ++g) separators.push_back(key_of(starts[g]));
  return link_groups(pager, std::move(path), leaf, std::move(pages), separators);
}

// An interior page built from encoded cells, placed as the page writer places them.
PageImage pack_interior(ByteView any_page, std::span<const ByteView> cells, std::uint32_t rightmost) {
  return splice_cells(any_page, 0, 0, 0, cells, kInteriorType, rightmost);
}

// interior_split_and_insert over the cells of the new sequence as they lie
// encoded (in the parent's image and the few new ones), with the rightmost
// child after them: the same groups, pages and images, without decoding
// every key and encoding it again.
Status split_packed_interior(Pager& pager, Path path, std::uint32_t page, const PageRef& img,
                             const std::vector<ByteView>& cells, std::uint32_t rightmost) {
  const std::size_t cap = leaf_max_cells();
  struct Group {
    std::size_t first, end;  // cells [first, end)
    std::uint32_t last;      // rightmost child: the promoted cell's child, or `rightmost`
    std::size_t used = kPageHeaderSize;
  };
  std::vector<Group> groups{{0, 0, rightmost}};
  std::vector<std::int64_t> promoted;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::size_t add = 2 + cells[i].size();
    Group& cur = groups.back();
    if (cur.end == cur.first || (cur.used + add <= kUsableEnd && cur.end - cur.first < cap)) {
      cur.end = i + 1;
      cur.used += add;
    } else {
      cur.last = get_be32(cells[i].data());
      promoted.push_back(static_cast<std::int64_t>(RZ_TRY(decode_varint(cells[i], 4)).first));
      groups.push_back({i + 1, i + 1, rightmost});
    }
  }
  // Each page is a splice of canonical cells, so its note lets the next
  // separator splice it in place.
  auto write_group = [&](std::uint32_t to, const Group& g) {
    auto group_cells = std::span<const ByteView>(cells).subspan(g.first, g.end - g.first);
    return pager.write_page(to, pack_interior(img, group_cells, g.last), interior_note(g.used));
  };
  if (groups.size() == 1) return write_group(page, groups[0]);
  std::vector<std::uint32_t> pages{page};
  for (std::size_t g = 1; g < groups.size(); ++g) pages.push_back(RZ_TRY(alloc_page(pager)));
  for (std::size_t g = 0; g < groups.size(); ++g) RZ_CHECK(write_group(pages[g], groups[g]));
  return link_groups(pager, std::move(path), page, std::move(pages), promoted);
}

}  // namespace

Status leaf_split_and_insert(Pager& pager, Path path, std::uint32_t leaf, std::int64_t key, ByteView value) {
  PageRef img = RZ_TRY(pager.read_page_ref(leaf));
  {
    LeafScan scan = RZ_TRY(scan_noted_leaf(img));
    if (scan.canonical && !scan.any_spilled && value.size() <= kInlineLimit)
      return split_packed_leaf(pager, std::move(path), leaf, img, scan, key, value);
  }
  std::size_t n = read_leaf_header(img).cell_count;
  std::vector<KeyValue> cells;
  cells.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) cells.push_back(RZ_TRY(read_full_cell(pager, img, i)));
  for (std::size_t i = 0; i < n; ++i) {
    RawLeafCell c = RZ_TRY(read_leaf_cell_raw(img, i, kInlineLimit));
    if (!c.spilled) continue;
    RZ_CHECK(free_overflow_chain(pager, RZ_TRY(read_spilled_pointer(img, c.payload_offset))));
  }
  auto at = std::lower_bound(cells.begin(), cells.end(), key,
                             [](const KeyValue& kv, std::int64_t k) { return kv.first < k; });
  cells.insert(at, KeyValue{key, Bytes(value.begin(), value.end())});
  for (const KeyValue& kv : cells)
    if (cell_size(kv) > kMaxLeafCellSize) return corrupt("leaf split: a single cell exceeds one page");

  std::vector<std::vector<KeyValue>> groups(1);
  std::size_t used = kPageHeaderSize;
  for (KeyValue& kv : cells) {
    std::size_t add = 2 + cell_size(kv);
    if (!groups.back().empty() && used + add > kUsableEnd) {
      groups.emplace_back();
      used = kPageHeaderSize;
    }
    used += add;
    groups.back().push_back(std::move(kv));
  }

  std::uint32_t after = get_sibling(RZ_TRY(pager.read_page_ref(leaf)));
  if (groups.size() == 1) return write_leaf_group(pager, leaf, groups[0], after);

  std::vector<std::uint32_t> pages{leaf};
  for (std::size_t g = 1; g < groups.size(); ++g) pages.push_back(RZ_TRY(alloc_page(pager)));
  // Each leaf is written once, already linked to the next (the last to the
  // old right sibling): the same images as writing unlinked and relinking.
  for (std::size_t g = 0; g < groups.size(); ++g)
    RZ_CHECK(write_leaf_group(pager, pages[g], groups[g], g + 1 < pages.size() ? pages[g + 1] : after));

  std::vector<std::int64_t> separators;
  for (std::size_t g = 1; g < groups.size(); ++g) separators.push_back(groups[g].front().first);
  return link_groups(pager, std::move(path), leaf, std::move(pages), separators);
}

Status insert_run_into_interior(Pager& pager, Path path, std::uint32_t parent, std::uint32_t old_child,
                                const std::vector<std::uint32_t>& new_children,
                                const std::vector<std::int64_t>& separators) {
  PageRef img = RZ_TRY(pager.read_page_ref(parent));
  InteriorScan scan = RZ_TRY(scan_noted_interior(img));
  std::size_t n = scan.n, j = 0;
  while (j <= n && interior_child(img, n, j) != old_child) ++j;
  if (j > n) return corrupt("split: old child not found in parent");
  std::size_t used = scan.used;
  for (std::int64_t k : separators) used += 2 + 4 + varint_len(static_cast<std::uint64_t>(k));
  std::size_t m = separators.size();
  if (scan.canonical && m == new_children.size() && m > 0) {
    // Cell j (child C, key k_j) becomes (C, s_1), (new_1, s_2) ... (new_m, k_j);
    // after the last cell, new_m becomes the rightmost child instead.
    std::vector<std::uint8_t> buf(13 * (m + 1));
    std::vector<ByteView> cells;
    std::uint8_t* out = buf.data();
    auto add = [&](std::uint32_t child, std::int64_t key) {
      std::size_t len = encode_interior_cell(child, key, out);
      cells.emplace_back(out, len);
      out += len;
    };
    add(old_child, separators[0]);
    for (std::size_t t = 1; t < m; ++t) add(new_children[t - 1], separators[t]);
    std::uint32_t rightmost = new_children[m - 1];
    if (j < n) {
      std::int64_t kj = static_cast<std::int64_t>(
          RZ_TRY(decode_varint(img, get_be16(img.data() + kPageHeaderSize + 2 * j) + 4)).first);
      add(new_children[m - 1], kj);
      rightmost = get_sibling(img);
    }
    const std::size_t drop = j < n ? 1 : 0;
    if (n + m <= leaf_max_cells() && used <= kUsableEnd) {
      // A noted page was built by a splice (zero free space): splice it where it lies.
      if (!(img.note() & kInteriorNoteBit))
        return pager.write_page(parent, splice_cells(img, n, j, drop, cells, kInteriorType, rightmost),
                                interior_note(used));
      img = PageRef();  // our own reference would force a copy
      auto edit = [&](std::uint8_t* page) { splice_cells_in_place(page, n, j, drop, cells, kInteriorType, rightmost); };
      return pager.edit_page(parent, edit, interior_note(used));
    }
    // Canonical cells lie back to back from 8188 down: cell i spans [end_of(i + 1), end_of(i)).
    auto end_of = [&](std::size_t i) -> std::size_t {
      return i == 0 ? kUsableEnd : get_be16(img.data() + kPageHeaderSize + 2 * (i - 1));
    };
    auto raw = [&](std::size_t i) { return ByteView(img.data() + end_of(i + 1), end_of(i) - end_of(i + 1)); };
    std::vector<ByteView> sequence;
    sequence.reserve(n + m);
    for (std::size_t i = 0; i < j; ++i) sequence.push_back(raw(i));
    sequence.insert(sequence.end(), cells.begin(), cells.end());
    for (std::size_t i = j + drop; i < n; ++i) sequence.push_back(raw(i));
    return split_packed_interior(pager, std::move(path), parent, img, sequence, rightmost);
  }
  InteriorNode node = RZ_TRY(read_interior_node(img));
  node.keys.insert(node.keys.begin() + static_cast<std::ptrdiff_t>(j), separators.begin(), separators.end());
  node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(j) + 1, new_children.begin(),
                       new_children.end());
  if (node.keys.size() > leaf_max_cells() || !interior_fits(node.keys))
    return interior_split_and_insert(pager, std::move(path), parent, node.keys, node.children);
  return pager.write_page(parent, RZ_TRY(write_interior_node(node.keys, node.children)));
}

Status interior_split_and_insert(Pager& pager, Path path, std::uint32_t page, const std::vector<std::int64_t>& keys,
                                 const std::vector<std::uint32_t>& children) {
  std::size_t cap = leaf_max_cells();
  std::vector<InteriorNode> groups(1);
  groups[0].children.push_back(children.at(0));
  std::vector<std::int64_t> promoted;
  std::size_t used = kPageHeaderSize;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t add = 2 + 4 + varint_len(static_cast<std::uint64_t>(keys[i]));
    InteriorNode& cur = groups.back();
    if (cur.keys.empty() || (used + add <= kUsableEnd && cur.keys.size() < cap)) {
      cur.keys.push_back(keys[i]);
      cur.children.push_back(children.at(i + 1));
      used += add;
    } else {
      promoted.push_back(keys[i]);
      groups.push_back(InteriorNode{{}, {children.at(i + 1)}});
      used = kPageHeaderSize;
    }
  }
  if (groups.size() == 1) {
    return pager.write_page(page, RZ_TRY(write_interior_node(keys, children)));
  }
  std::vector<std::uint32_t> pages{page};
  for (std::size_t g = 1; g < groups.size(); ++g) pages.push_back(RZ_TRY(alloc_page(pager)));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    RZ_CHECK(pager.write_page(pages[g], RZ_TRY(write_interior_node(groups[g].keys, groups[g].children))));
  }
  if (path.empty()) return root_from_children(pager, std::move(pages), promoted);
  std::uint32_t parent = path.back().page;
  path.pop_back();
  return insert_run_into_interior(pager, std::move(path), parent, page,
                                  std::vector<std::uint32_t>(pages.begin() + 1, pages.end()), promoted);
}

Status root_from_children(Pager& pager, std::vector<std::uint32_t> children, const std::vector<std::int64_t>& keys) {
  std::uint32_t root = children.at(0);
  std::uint32_t moved = RZ_TRY(alloc_page(pager));
  PageRef img = RZ_TRY(pager.read_page_ref(root));
  RZ_CHECK(pager.write_page(moved, img));
  children[0] = moved;
  return pager.write_page(root, RZ_TRY(write_interior_node(keys, children)));
}

}  // namespace ravezeveze::btree
