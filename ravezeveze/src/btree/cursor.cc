// B-tree cursor: descent, lookups, scans, in-place insert and the entry to
// split and delete.
//
// A descent binary-searches each page, decoding only the cells it touches; a
// malformed cell elsewhere is left to the operation that reads it (or to the
// integrity checker).
//
// Page numbers read from the file are untrusted. A descent refuses to enter a
// page already on its path, and walks along the leaf chain stop with an error
// after as many leaves as the file has pages, so a corrupt file cannot make an
// operation loop.
#include "btree/cursor.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <string>

#include "btree/delete.h"
#include "btree/overflow.h"
#include "btree/split.h"
#include "btree/try.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze::btree {
namespace {

std::unexpected<StoreError> corrupt(std::string detail) { return fail(StoreError::integrity(std::move(detail))); }

Status check_not_on_path(const Path& path, std::uint32_t page) {
  for (const PathEntry& e : path)
    if (e.page == page) return corrupt("descent: page " + std::to_string(page) + " is its own ancestor");
  return {};
}

std::unexpected<StoreError> chain_too_long(std::uint32_t page) {
  return corrupt("leaf chain: more leaves than pages at page " + std::to_string(page));
}

// Follows child 0 (leftmost) or the rightmost child down to a leaf.
Result<std::pair<std::uint32_t, PageRef>> edge_leaf(Pager& pager, std::uint32_t root, bool rightmost) {
  Path seen;
  std::uint32_t page = root;
  for (;;) {
    PageRef img = RZ_TRY(pager.read_page_ref(page));
    if (RZ_TRY(page_kind(img)) == PageKind::Leaf) return std::pair{page, std::move(img)};
    RZ_CHECK(check_not_on_path(seen, page));
    seen.push_back({page, 0});
    if (rightmost) {
      page = get_sibling(img);
    } else {
      InteriorNode node = RZ_TRY(read_interior_node(img));
      page = node.children.front();
    }
  }
}

Result<std::vector<RawLeafCell>> raw_cells(ByteView page) {
  std::size_t n = read_leaf_header(page).cell_count;
  std::vector<RawLeafCell> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) cells.push_back(RZ_TRY(read_leaf_cell_raw(page, i, kInlineLimit)));
  return cells;
}

}  // namespace

std::size_t leaf_max_cells() {
  const char* v = std::getenv("ZARVI_LEAF_MAX_CELLS");
  if (v == nullptr) return kDefaultLeafMaxCells;
  const char* p = v;
  if (*p == '+') ++p;
  if (*p == '\0') return kDefaultLeafMaxCells;
  std::uint64_t value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return kDefaultLeafMaxCells;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(*p - '0'), &value))
      return kDefaultLeafMaxCells;
  }
  if (value > std::numeric_limits<std::size_t>::max()) return kDefaultLeafMaxCells;
  return static_cast<std::size_t>(value);
}

Result<std::uint32_t> Cursor::db_size() { return pager_.read_header_u32(kHeaderDbSize); }

bool RouteMemo::covers(std::int64_t key) const {
  for (const Level& l : levels)
    if ((l.lo && key < *l.lo) || (l.hi && key >= *l.hi)) return false;
  return true;
}

bool Cursor::note_route(std::uint32_t page, ByteView bytes, std::size_t child, std::uint32_t next) {
  const std::size_t n = read_leaf_header(bytes).cell_count;
  if (!memo_->ascending.contains(page)) {
    std::optional<std::int64_t> before;
    for (std::size_t i = 0; i < n; ++i) {
      auto k = interior_key_at(bytes, i);
      if (!k || (before && *k < *before)) return false;
      before = *k;
    }
    memo_->ascending.insert(page);
  }
  RouteMemo::Level level{child, next, std::nullopt, std::nullopt};
  if (child > 0) {
    auto k = interior_key_at(bytes, child - 1);
    if (!k) return false;
    level.lo = *k;
  }
  if (child < n) {
    auto k = interior_key_at(bytes, child);
    if (!k) return false;
    level.hi = *k;
  }
  memo_->levels.push_back(level);
  return true;
}

Result<PageRef> Cursor::leaf_for(std::int64_t key, std::uint32_t& leaf) {
  path_.clear();
  path_.reserve(16);  // one allocation for any usual depth, not one per doubling
  // Along a held route every page is read and checked as on any descent;
  // only the interior searches are left out.
  const bool along = memo_ && memo_->held && memo_->covers(key);
  bool noting = memo_ && !along;
  if (noting) {
    memo_->held = false;
    memo_->levels.clear();
  }
  // One hold of the cache for the whole way down, and no reference taken
  // to the pages passed on it.
  auto step = [&](std::uint32_t page, PageHead head, ByteView img) -> Result<std::optional<std::uint32_t>> {
    // A keyless interior page sends every key to the child its header
    // names, so the head alone routes it. Random-order inserts build long
    // chains of such pages, and this spares a cache miss at each.
    const bool keyless = head[0] == kInteriorType && read_leaf_header(head).cell_count == 0;
    ByteView page_bytes = keyless ? ByteView(head) : img;
    if (!keyless && !along) prefetch_search(head, img.data());
    if (RZ_TRY(page_kind(page_bytes)) == PageKind::Leaf) {
      leaf = page;
      return std::nullopt;
    }
    RZ_CHECK(check_not_on_path(path_, page));
    if (along && path_.size() < memo_->levels.size()) {
      const RouteMemo::Level& l = memo_->levels[path_.size()];
      path_.push_back({page, l.child});
      return l.next;
    }
    auto [u, child] = RZ_TRY(interior_route(page_bytes, key));
    if (noting) noting = note_route(page, page_bytes, u, child);
    path_.push_back({page, u});
    return child;
  };
  PageRef found = RZ_TRY(pager_.read_path(root_, step));
  if (noting && !path_.empty()) memo_->held = true;
  return found;
}

Result<Cursor::Position> Cursor::descend(std::int64_t key) {
  std::uint32_t leaf = 0;
  PageRef img = RZ_TRY(leaf_for(key, leaf));
  std::size_t index = RZ_TRY(leaf_lower_bound(img, key));
  return Position{leaf, index, std::move(img)};
}

Result<std::pair<std::uint32_t, std::size_t>> Cursor::move_to(std::int64_t key) {
  Position at = RZ_TRY(descend(key));
  return std::pair{at.leaf, at.index};
}

Result<std::uint32_t> Cursor::leftmost_leaf() { return RZ_TRY(edge_leaf(pager_, root_, false)).first; }

Result<std::optional<std::int64_t>> Cursor::max_key() {
  auto [page, img] = RZ_TRY(edge_leaf(pager_, root_, true));
  std::size_t n = read_leaf_header(img).cell_count;
  if (n == 0) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{RZ_TRY(read_leaf_cell_raw(img, n - 1, kInlineLimit)).key};
}

Result<std::optional<Bytes>> Cursor::get(std::int64_t key) {
  auto found = RZ_TRY(find(key));
  if (!found) return std::optional<Bytes>{};
  if (!found->spilled.empty()) return std::optional<Bytes>{std::move(found->spilled)};
  return std::optional<Bytes>{Bytes(found->value.begin(), found->value.end())};
}

Result<std::optional<ValueRef>> Cursor::find(std::int64_t key) {
  std::uint32_t leaf = 0;
  PageRef img = RZ_TRY(leaf_for(key, leaf));
  return found_in(std::move(img), key);
}

Result<std::optional<ValueRef>> Cursor::found_in(PageRef leaf, std::int64_t key) {
  const std::size_t index = RZ_TRY(leaf_lower_bound(leaf, key));
  if (index >= read_leaf_header(leaf).cell_count) return std::optional<ValueRef>{};
  RawLeafCell c = RZ_TRY(read_leaf_cell_raw(leaf, index, kInlineLimit));
  if (c.key != key) return std::optional<ValueRef>{};
  std::optional<ValueRef> out{ValueRef{leaf.image(), {}, {}}};
  out->value = RZ_TRY(value_view(*out->page, c, out->spilled));
  return out;
}

Status Cursor::find_each(std::span<const std::int64_t> keys, FoundVisitor visit) {
  // Each lookup waits on a few cache misses in its leaf, one after another.
  // A group's lookups take each step for all of them before the next, so the
  // misses of the group come together; the answers are then found in order,
  // as find would, and a descent's error waits for its key's turn.
  constexpr std::size_t kGroup = 8;
  std::vector<Result<PageRef>> leaves;
  leaves.reserve(std::min(kGroup, keys.size()));
  for (std::size_t from = 0; from < keys.size(); from += kGroup) {
    const std::span<const std::int64_t> group = keys.subspan(from, std::min(kGroup, keys.size() - from));
    leaves.clear();
    for (std::int64_t key : group) {
      std::uint32_t leaf = 0;
      leaves.push_back(leaf_for(key, leaf));
    }
    for (LeafSearchStage stage : {LeafSearchStage::Slots, LeafSearchStage::Ends, LeafSearchStage::Guess})
      for (std::size_t i = 0; i < group.size(); ++i)
        if (leaves[i]) prefetch_leaf_search(*leaves[i], group[i], stage);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!leaves[i]) return std::unexpected(std::move(leaves[i].error()));
      auto found = RZ_TRY(found_in(std::move(*leaves[i]), group[i]));
      if (!visit(from + i, found)) return {};
    }
  }
  return {};
}

Result<ByteView> Cursor::value_view(ByteView page, const RawLeafCell& cell, Bytes& spill) {
  if (cell.spilled) {
    spill = RZ_TRY(payload_of(page, cell));
    return ByteView(spill);
  }
  if (cell.payload_offset > page.size() || cell.payload_len > page.size() - cell.payload_offset)
    return corrupt("leaf cell payload of " + std::to_string(cell.payload_len) + " bytes at " +
                   std::to_string(cell.payload_offset) + " runs past the page");
  return page.subspan(cell.payload_offset, static_cast<std::size_t>(cell.payload_len));
}

Status Cursor::scan_leaves(const std::function<bool(ByteView page)>& visit) {
  // The leaf holding the smallest possible key is the leftmost one that can
  // hold cells; the descent routes by binary search instead of reading every
  // child pointer of each interior page on the way down.
  std::uint32_t first = RZ_TRY(move_to(std::numeric_limits<std::int64_t>::min())).first;
  std::uint32_t budget = RZ_TRY(db_size());
  for (std::uint32_t leaf = first; leaf != 0;) {
    if (budget-- == 0) return chain_too_long(leaf);
    PageRef img = RZ_TRY(pager_.read_page_scan_ref(leaf));
    pager_.prefetch(get_sibling(img));  // arriving while the visitor works
    if (!visit(img)) return {};
    leaf = get_sibling(img);
  }
  return {};
}

Result<PageRef> Cursor::next_leaf(std::uint32_t leaf, std::uint32_t& budget) {
  if (budget-- == 0) return chain_too_long(leaf);
  return pager_.read_page_ref(leaf);
}

Result<Bytes> Cursor::payload_of(ByteView page, const RawLeafCell& cell) {
  if (cell.spilled) {
    std::uint32_t first = RZ_TRY(read_spilled_pointer(page, cell.payload_offset));
    chain_pages_.clear();
    return read_overflow_chain(pager_, first, cell.payload_len, &chain_pages_);
  }
  Bytes spill;
  ByteView v = RZ_TRY(value_view(page, cell, spill));
  return Bytes(v.begin(), v.end());
}

Result<bool> Cursor::insert(std::int64_t key, ByteView value) {
  route_kept_ = false;
  auto added = insert_cell(key, value);
  if (memo_ && (!added || !route_kept_)) memo_->clear();
  return added;
}

Result<bool> Cursor::insert_cell(std::int64_t key, ByteView value) {
  auto [leaf, i, img] = RZ_TRY(descend(key));
  LeafScan scan = RZ_TRY(scan_noted_leaf(img));
  if (!scan.canonical) return insert_by_rebuild(leaf, i, img, key, value);
  std::size_t n = scan.n;
  std::uint32_t sibling = get_sibling(img);
  std::size_t size = on_page_cell_size(key, value.size(), kInlineLimit);
  // The new cell, encoded on the stack when it is small: most are.
  std::array<std::uint8_t, 256> small;
  Bytes large;
  auto encoded = [&]() -> Result<ByteView> {
    if (value.size() <= kInlineLimit && size <= small.size())
      return ByteView(small.data(), encode_inline_cell(key, value, small.data()));
    if (value.size() <= kInlineLimit)
      large = encode_inline_cell(key, value);
    else
      large = encode_spilled_cell(key, value.size(), RZ_TRY(write_overflow_chain(pager_, value)));
    return ByteView(large);
  };
  // What the spliced leaf's scan would find, given that it uses `used` bytes.
  auto note = [&](std::size_t used) {
    return leaf_note(LeafScan{0, used, true, scan.any_spilled || value.size() > kInlineLimit});
  };
  // A noted leaf was built by a splice, so its free space is zero and the
  // splice can be done to the cached image itself: no 8 KB copy per insert
  // while no reader holds the page.
  const bool in_place = img.note() != 0 && !(img.note() & kInteriorNoteBit);
  auto splice = [&](std::size_t drop, ByteView cell, std::uint32_t note) -> Status {
    if (!in_place) return pager_.write_page(leaf, splice_leaf(img, scan, i, drop, cell, sibling), note);
    img = PageRef();  // our own reference would force a copy
    auto edit = [&](std::uint8_t* page) {
      splice_cells_in_place(page, n, i, drop, std::span<const ByteView>(&cell, cell.empty() ? 0 : 1), kLeafType,
                            sibling);
    };
    return pager_.edit_page(leaf, edit, note);
  };

  if (i < n) {
    RawLeafCell old = RZ_TRY(read_leaf_cell_raw(img, i, kInlineLimit));
    if (old.key == key && !old.spilled && old.payload_len == value.size()) {
      // The same value again changes no page: a transaction of such writes
      // commits without writing.
      Bytes spill;
      ByteView held = RZ_TRY(value_view(img, old, spill));
      if (std::equal(held.begin(), held.end(), value.begin(), value.end())) {
        route_kept_ = true;
        return false;
      }
    }
    if (old.key == key) {
      if (old.spilled) RZ_CHECK(free_overflow_chain(pager_, RZ_TRY(read_spilled_pointer(img, old.payload_offset))));
      std::size_t rest = scan.used - on_page_cell_size(old.key, old.payload_len, kInlineLimit);
      if (rest + size <= kUsableEnd) {
        ByteView cell = RZ_TRY(encoded());
        RZ_CHECK(splice(1, cell, note(rest + size)));
        route_kept_ = !old.spilled && value.size() <= kInlineLimit;  // no chain freed or written
        return false;
      }
      RZ_CHECK(splice(1, {}, 0));
      RZ_CHECK(leaf_split_and_insert(pager_, path_, leaf, key, value));
      return false;
    }
  }

  if (scan.used + 2 + size <= kUsableEnd && n < leaf_max_cells()) {
    ByteView cell = RZ_TRY(encoded());
    RZ_CHECK(splice(0, cell, note(scan.used + 2 + size)));
    route_kept_ = value.size() <= kInlineLimit;
    return true;
  }
  RZ_CHECK(leaf_split_and_insert(pager_, path_, leaf, key, value));
  return true;
}

Result<std::size_t> Cursor::replace_in_leaf(std::span<const std::int64_t> keys, std::span<const ByteView> values) {
  route_kept_ = false;
  auto done = replace_cells(keys, values);
  if (memo_ && (!done || !route_kept_)) memo_->clear();
  return done;
}

Result<std::size_t> Cursor::replace_cells(std::span<const std::int64_t> keys, std::span<const ByteView> values) {
  if (keys.empty()) return 0;
  auto [leaf, i, img] = RZ_TRY(descend(keys[0]));
  LeafScan scan = RZ_TRY(scan_noted_leaf(img));
  if (!scan.canonical) return 0;
  const std::size_t n = scan.n;
  // Each replace as insert_cell makes it, in turn: the leaf's use after it,
  // and where the pair lies. A step insert_cell would take another way ends
  // the run there; nothing is written until the run is known.
  std::size_t used = scan.used;
  std::vector<std::size_t> slots;
  bool changed = false;
  std::size_t slot = i;
  for (std::size_t m = 0; m < keys.size(); ++m) {
    const std::int64_t key = keys[m];
    if (m > 0) {
      // A later key goes down to this leaf only along the same route (or
      // when the leaf is the root).
      if (!path_.empty() && !(memo_ && memo_->held && memo_->covers(key))) break;
      ++slot;
      while (slot < n) {
        auto c = read_leaf_cell_raw(img, slot, kInlineLimit);
        if (!c || c->key >= key) break;
        ++slot;
      }
    }
    if (slot >= n || values[m].size() > kInlineLimit) break;
    auto old = read_leaf_cell_raw(img, slot, kInlineLimit);
    if (!old || old->key != key || old->spilled) break;
    const std::size_t old_size = on_page_cell_size(old->key, old->payload_len, kInlineLimit);
    const std::size_t new_size = on_page_cell_size(key, values[m].size(), kInlineLimit);
    if (used - old_size + new_size > kUsableEnd) break;
    if (!changed) {
      Bytes spill;
      auto held = value_view(img, *old, spill);
      if (!held) break;
      changed = !std::equal(held->begin(), held->end(), values[m].begin(), values[m].end());
    }
    used = used - old_size + new_size;
    slots.push_back(slot);
  }
  if (slots.empty()) return 0;
  route_kept_ = true;  // no chain freed or written
  if (!changed) return slots.size();

  // The cells of slots [first, last]: the new ones, and the ones between
  // them as they lie. Copied out first: the splice may be done to the image
  // they lie in.
  const std::size_t first = slots.front(), last = slots.back();
  Bytes bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length in `bytes`
  spans.reserve(last - first + 1);
  for (std::size_t k = first, m = 0; k <= last; ++k) {
    const std::size_t from = bytes.size();
    if (m < slots.size() && slots[m] == k) {
      const std::size_t size = on_page_cell_size(keys[m], values[m].size(), kInlineLimit);
      bytes.resize(from + size);
      encode_inline_cell(keys[m], values[m], bytes.data() + from);
      ++m;
    } else {
      RawLeafCell c = RZ_TRY(read_leaf_cell_raw(img, k, kInlineLimit));
      const std::size_t at = get_be16(img.data() + kPageHeaderSize + 2 * k);
      const std::size_t size = on_page_cell_size(c.key, c.payload_len, kInlineLimit);
      bytes.insert(bytes.end(), img.data() + at, img.data() + at + size);
    }
    spans.emplace_back(from, bytes.size() - from);
  }
  std::vector<ByteView> cells;
  cells.reserve(spans.size());
  for (const auto& [from, size] : spans) cells.emplace_back(bytes.data() + from, size);
  const std::uint32_t sibling = get_sibling(img);
  const std::uint32_t note = leaf_note(LeafScan{0, used, true, scan.any_spilled});
  if (img.note() != 0 && !(img.note() & kInteriorNoteBit)) {
    img = PageRef();  // our own reference would force a copy
    auto edit = [&](std::uint8_t* page) {
      splice_cells_in_place(page, n, first, last - first + 1, cells, kLeafType, sibling);
    };
    RZ_CHECK(pager_.edit_page(leaf, edit, note));
  } else {
    RZ_CHECK(pager_.write_page(leaf, splice_cells(img, n, first, last - first + 1, cells, kLeafType, sibling), note));
  }
  return slots.size();
}

Result<bool> Cursor::insert_by_rebuild(std::uint32_t leaf, std::size_t i, ByteView img, std::int64_t key,
                                       ByteView value) {
  std::vector<RawLeafCell> cells = RZ_TRY(raw_cells(img));
  std::size_t n = cells.size();
  std::uint32_t sibling = get_sibling(img);

  if (i < n && cells[i].key == key) {
    if (cells[i].spilled) {
      std::uint32_t first = RZ_TRY(read_spilled_pointer(img, cells[i].payload_offset));
      RZ_CHECK(free_overflow_chain(pager_, first));
    }
    if (RZ_TRY(leaf_has_room_for(img, n, i, key, value.size()))) {
      PageImage out = RZ_TRY(rebuild_from(pager_, img, cells, true, i, 0, key, value, sibling));
      RZ_CHECK(pager_.write_page(leaf, std::move(out)));
      return false;
    }
    PageImage out = RZ_TRY(rebuild_leaf_excluding(img, n, i, sibling));
    RZ_CHECK(pager_.write_page(leaf, std::move(out)));
    RZ_CHECK(leaf_split_and_insert(pager_, path_, leaf, key, value));
    return false;
  }

  std::size_t used = kPageHeaderSize + 2 * (n + 1) + on_page_cell_size(key, value.size(), kInlineLimit);
  for (const RawLeafCell& c : cells) used += on_page_cell_size(c.key, c.payload_len, kInlineLimit);
  if (used <= kUsableEnd && n < leaf_max_cells()) {
    PageImage out = RZ_TRY(rebuild_from(pager_, img, cells, false, 0, i, key, value, sibling));
    RZ_CHECK(pager_.write_page(leaf, std::move(out)));
    return true;
  }
  RZ_CHECK(leaf_split_and_insert(pager_, path_, leaf, key, value));
  return true;
}

Result<bool> Cursor::leaf_has_room_for(ByteView page, std::size_t n, std::size_t skip, std::int64_t key,
                                       std::size_t new_len) {
  std::size_t used = kPageHeaderSize + 2 * n + on_page_cell_size(key, new_len, kInlineLimit);
  for (std::size_t j = 0; j < n; ++j) {
    if (j == skip) continue;
    RawLeafCell c = RZ_TRY(read_leaf_cell_raw(page, j, kInlineLimit));
    used += on_page_cell_size(c.key, c.payload_len, kInlineLimit);
  }
  return used <= kUsableEnd;
}

Result<PageImage> Cursor::rebuild_leaf(Pager& pager, ByteView page, std::size_t n, bool replace,
                                       std::size_t replace_at, std::size_t insert_at, std::int64_t key,
                                       ByteView value, std::uint32_t sibling) {
  std::vector<RawLeafCell> cells = RZ_TRY(raw_cells(page));
  if (cells.size() > n) cells.resize(n);
  return rebuild_from(pager, page, cells, replace, replace_at, insert_at, key, value, sibling);
}

Result<PageImage> Cursor::rebuild_from(Pager& pager, ByteView page, const std::vector<RawLeafCell>& decoded,
                                       bool replace, std::size_t replace_at, std::size_t insert_at, std::int64_t key,
                                       ByteView value, std::uint32_t sibling) {
  std::size_t n = decoded.size();
  Bytes cell = value.size() <= kInlineLimit
                   ? encode_inline_cell(key, value)
                   : encode_spilled_cell(key, value.size(), RZ_TRY(write_overflow_chain(pager, value)));
  std::vector<ByteView> cells;
  cells.reserve(n + 1);
  for (std::size_t j = 0; j < n; ++j) {
    if (!replace && j == insert_at) cells.push_back(cell);
    if (replace && j == replace_at)
      cells.push_back(cell);
    else
      cells.push_back(RZ_TRY(raw_leaf_cell_bytes(page, j, decoded[j])));
  }
  if (!replace && insert_at >= n) cells.push_back(cell);
  return write_leaf_from_raw(cells, sibling);
}

Result<PageImage> Cursor::rebuild_leaf_excluding(ByteView page, std::size_t n, std::size_t skip,
                                                 std::uint32_t sibling) {
  std::vector<ByteView> cells;
  cells.reserve(n);
  for (std::size_t j = 0; j < n; ++j)
    if (j != skip) cells.push_back(RZ_TRY(raw_leaf_cell_bytes(page, j, kInlineLimit)));
  return write_leaf_from_raw(cells, sibling);
}

Result<bool> Cursor::remove(std::int64_t key) {
  auto [leaf, i] = RZ_TRY(move_to(key));
  (void)i;
  if (!RZ_TRY(remove_cell_from_leaf(pager_, leaf, key))) return false;
  if (!path_.empty()) {
    PageRef img = RZ_TRY(pager_.read_page_ref(leaf));
    std::size_t t = read_leaf_header(img).cell_count;
    std::size_t used = RZ_TRY(leaf_used_bytes(img));
    std::size_t cap = leaf_max_cells();
    bool keeps = t > 0 && used >= kHalfPage && (cap >= kDefaultLeafMaxCells || t >= cap / 2);
    if (!keeps) RZ_CHECK(rebalance_leaf(pager_, root_, path_, leaf, key));
  }
  RZ_CHECK(shrink_root_if_needed(pager_, root_));
  return true;
}

Result<std::vector<KeyValue>> Cursor::full_scan() {
  std::vector<KeyValue> out;
  RZ_CHECK(visit_all([&](std::int64_t key, ByteView value) {
    out.emplace_back(key, Bytes(value.begin(), value.end()));
    return true;
  }));
  return out;
}

Result<std::vector<KeyValue>> Cursor::range_scan(std::int64_t lo, std::int64_t hi) {
  std::vector<KeyValue> out;
  RZ_CHECK(visit_range(lo, hi, [&](std::int64_t key, ByteView value) {
    out.emplace_back(key, Bytes(value.begin(), value.end()));
    return true;
  }));
  return out;
}

Result<std::vector<KeyValue>> Cursor::get_many(std::span<const std::int64_t> keys) {
  std::vector<KeyValue> out;
  std::size_t k = keys.size();
  if (k == 0) return out;
  std::uint32_t leaf = RZ_TRY(move_to(keys[0])).first;
  std::size_t pos = 0;
  std::size_t budget = 3 * k + 4;
  while (pos < k && leaf != 0 && budget > 0) {
    --budget;
    PageRef img = RZ_TRY(pager_.read_page_scan_ref(leaf));
    leaf = get_sibling(img);
    std::vector<std::int64_t> leaf_keys = RZ_TRY(read_leaf_keys(img, kInlineLimit));
    if (leaf_keys.empty()) continue;
    auto from = leaf_keys.begin();
    while (pos < k) {
      std::int64_t v = keys[pos];
      if (v > leaf_keys.back()) break;
      from = std::lower_bound(from, leaf_keys.end(), v);
      if (from == leaf_keys.end()) break;
      if (*from == v) {
        auto j = static_cast<std::size_t>(from - leaf_keys.begin());
        RawLeafCell c = RZ_TRY(read_leaf_cell_raw(img, j, kInlineLimit));
        out.emplace_back(v, RZ_TRY(payload_of(img, c)));
      }
      while (pos < k && keys[pos] == v) ++pos;
    }
  }
  while (pos < k) {
    std::int64_t v = keys[pos];
    if (auto found = RZ_TRY(get(v))) out.emplace_back(v, std::move(*found));
    while (pos < k && keys[pos] == v) ++pos;
  }
  return out;
}

Status init_root_leaf(Pager& pager, std::uint32_t page) {
  PageImage img = RZ_TRY(write_leaf_from_raw({}, 0));
  return pager.write_page(page, img);
}

Status write_sibling(Pager& pager, std::uint32_t page, std::uint32_t sibling) {
  PageImage img = RZ_TRY(pager.read_page(page));
  put_be32(img.data() + 8, sibling);
  return pager.write_page(page, img);
}

Result<KeyValue> read_full_cell(Pager& pager, ByteView page, std::size_t i) {
  RawLeafCell c = RZ_TRY(read_leaf_cell_raw(page, i, kInlineLimit));
  return KeyValue{c.key, RZ_TRY(Cursor(pager, 0).payload_of(page, c))};
}

}  // namespace ravezeveze::btree
