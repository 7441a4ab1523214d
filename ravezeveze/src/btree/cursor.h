// Keyed operations on one B-tree of signed 64-bit keys and byte-string values.
//
// A Cursor lives for one operation: it is built over a pager and a root page,
// descends, reads or changes pages, and is dropped. It keeps no page images
// between operations (a RouteMemo keeps a route, not pages) and takes no
// lock; callers serialise tree operations and the pager guards its own state.
//
// Changes (insert, remove) must run inside a write transaction: a failure
// part-way leaves pages written, and only the transaction's rollback restores
// a consistent tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "btree/page.h"
#include "pager.h"
#include "ravezeveze/bytes.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/error.h"

namespace ravezeveze::btree {

// One interior page passed on a descent and the index of the child taken.
struct PathEntry {
  std::uint32_t page;
  std::size_t child;
};
using Path = std::vector<PathEntry>;

// The route of a run of inserts' last descent, kept between them while no
// interior page changes: a key within the bounds every interior page on it
// gave the child taken goes down to the same leaf, so that page's search is
// skipped. Bounds are trusted only on a page whose keys were seen ascending,
// where the search is sure to pick the child they enclose.
struct RouteMemo {
  struct Level {
    std::size_t child;   // its index on the interior page
    std::uint32_t next;  // its page
    std::optional<std::int64_t> lo, hi;  // lo <= key < hi routes to it
  };
  std::vector<Level> levels;
  bool held = false;
  std::unordered_set<std::uint32_t> ascending;  // interior pages checked so far
  bool covers(std::int64_t key) const;
  void clear() {
    held = false;
    levels.clear();
    ascending.clear();
  }
};

// The pair and the found value the facade hands out (bytes.h).
using ravezeveze::KeyValue;
using ravezeveze::ValueRef;

// ZARVI_LEAF_MAX_CELLS, read at every call: "+"? digits fitting u64, else 9999.
std::size_t leaf_max_cells();
inline constexpr std::size_t kDefaultLeafMaxCells = 9999;

class Cursor {
 public:
  Cursor(Pager& pager, std::uint32_t root) : pager_(pager), root_(root) {}
  // A cursor whose descents use and refresh `memo`, and whose inserts drop
  // it when they change more than one leaf's cells.
  Cursor(Pager& pager, std::uint32_t root, RouteMemo* memo) : pager_(pager), root_(root), memo_(memo) {}

  // (leaf page, index of the first cell whose key is not below `key`); fills path().
  Result<std::pair<std::uint32_t, std::size_t>> move_to(std::int64_t key);
  // Page number of the leftmost leaf.
  Result<std::uint32_t> leftmost_leaf();
  Result<std::optional<std::int64_t>> max_key();
  Result<std::optional<Bytes>> get(std::int64_t key);
  // get without copying an inline value out of its page.
  Result<std::optional<ValueRef>> find(std::int64_t key);
  // Tree::find_each.
  using FoundVisitor = base::FunctionRef<bool(std::size_t, std::optional<ValueRef>&)>;
  Status find_each(std::span<const std::int64_t> keys, FoundVisitor visit);
  // The whole value of a cell of `page` (reading its overflow chain if spilled).
  Result<Bytes> payload_of(ByteView page, const RawLeafCell& cell);
  // The overflow pages payload_of read for the last spilled cell, in chain order.
  const std::vector<std::uint32_t>& chain_pages() const { return chain_pages_; }
  // Inserts or replaces; true when the key was new.
  Result<bool> insert(std::int64_t key, ByteView value);
  // insert of the leading (keys[i], values[i]) that replace values the leaf
  // of keys[0] holds, all in one change of that leaf: each key held there
  // and routed there, no value spilled before or after, and each replace
  // fitting the leaf as insert would find it. The leaf ends as those inserts
  // one by one leave it. Returns how many; 0 leaves keys[0] to insert.
  Result<std::size_t> replace_in_leaf(std::span<const std::int64_t> keys, std::span<const ByteView> values);
  // Removes the key's cell and repairs the tree; true when a cell was removed.
  Result<bool> remove(std::int64_t key);
  // Every pair, ascending. Counts one whole-tree scan.
  Result<std::vector<KeyValue>> full_scan();
  // The pairs for `keys` (ascending) that exist, ascending, each once.
  Result<std::vector<KeyValue>> get_many(std::span<const std::int64_t> keys);
  // The pairs with lo <= key <= hi, ascending.
  Result<std::vector<KeyValue>> range_scan(std::int64_t lo, std::int64_t hi);
  // full_scan and range_scan handing each pair to visit(key, value) instead of
  // collecting copies; the value is viewed in its page (a spilled one
  // reassembled) and valid during the call. visit returns false to stop.
  template <class F>
  Status visit_all(F&& visit);
  template <class F>
  Status visit_range(std::int64_t lo, std::int64_t hi, F&& visit);
  // The leaves from the leftmost along the sibling chain, each image read
  // around the cache (Pager::read_page_scan_ref) and handed to visit(page), which
  // returns false to stop. Counts nothing.
  Status scan_leaves(const std::function<bool(ByteView page)>& visit);
  // The value of a cell of `page`: a view into the page, or into `spill`
  // holding the reassembled chain; an inline value running past the page is
  // corruption.
  Result<ByteView> value_view(ByteView page, const RawLeafCell& cell, Bytes& spill);

  // Whether `page` (n cells) fits after its cell `skip` takes a value of
  // `new_len` bytes under `key`. The cell cap is not consulted.
  static Result<bool> leaf_has_room_for(ByteView page, std::size_t n, std::size_t skip, std::int64_t key,
                                        std::size_t new_len);
  // A new image of `page` with (key, value) replacing cell `replace_at` (when
  // `replace`) or inserted before cell `insert_at`. A long value goes to a new
  // overflow chain; the other cells keep their bytes and chains.
  static Result<PageImage> rebuild_leaf(Pager& pager, ByteView page, std::size_t n, bool replace,
                                        std::size_t replace_at, std::size_t insert_at, std::int64_t key,
                                        ByteView value, std::uint32_t sibling);
  static Result<PageImage> rebuild_leaf_excluding(ByteView page, std::size_t n, std::size_t skip,
                                                  std::uint32_t sibling);

  const Path& path() const { return path_; }
  std::uint32_t root() const { return root_; }

 private:
  struct Position {
    std::uint32_t leaf;
    std::size_t index;  // first cell whose key is not below the key sought
    PageRef image;      // the leaf as read on the way down
  };
  // rebuild_leaf over cells the caller already decoded.
  static Result<PageImage> rebuild_from(Pager& pager, ByteView page, const std::vector<RawLeafCell>& decoded,
                                        bool replace, std::size_t replace_at, std::size_t insert_at,
                                        std::int64_t key, ByteView value, std::uint32_t sibling);
  // insert for a leaf whose cells are not laid out as the page writer packs
  // them: rebuilt cell by cell, as the writer would.
  Result<bool> insert_by_rebuild(std::uint32_t leaf, std::size_t i, ByteView img, std::int64_t key,
                                 ByteView value);
  // Walks the leaf chain from `img`, starting at its cell `from`, visiting
  // keys in [lo, hi]; reading more than `budget` further leaves means a cycle.
  template <class F>
  Status walk(PageRef img, std::size_t from, std::int64_t lo, std::int64_t hi, std::uint32_t budget, F& visit);
  Result<PageRef> next_leaf(std::uint32_t leaf, std::uint32_t& budget);
  // move_to, keeping the leaf's image.
  Result<Position> descend(std::int64_t key);
  // The leaf a descent for `key` ends on (its number in `leaf`); fills path().
  Result<PageRef> leaf_for(std::int64_t key, std::uint32_t& leaf);
  // find's answer in the leaf that leaf_for gave for `key`.
  Result<std::optional<ValueRef>> found_in(PageRef leaf, std::int64_t key);
  // Reads the page count once per walk; a chain longer than it is a cycle.
  Result<std::uint32_t> db_size();
  // insert, leaving route_kept_ true when it wrote the leaf's cells alone.
  Result<bool> insert_cell(std::int64_t key, ByteView value);
  // replace_in_leaf, leaving route_kept_ as insert_cell does.
  Result<std::size_t> replace_cells(std::span<const std::int64_t> keys, std::span<const ByteView> values);
  // Adds memo_'s level for an interior page a descent just routed through;
  // false when the page cannot be trusted to route by bounds.
  bool note_route(std::uint32_t page, ByteView bytes, std::size_t child, std::uint32_t next);
  Pager& pager_;
  std::uint32_t root_;
  Path path_;
  RouteMemo* memo_ = nullptr;
  bool route_kept_ = false;
  std::vector<std::uint32_t> chain_pages_;
};

template <class F>
Status Cursor::walk(PageRef img, std::size_t from, std::int64_t lo, std::int64_t hi, std::uint32_t budget,
                    F& visit) {
  Bytes spill;
  for (;;) {
    LeafHeader header = read_leaf_header(img);
    std::size_t n = header.cell_count;
    // Ask for the next leaf and the whole cell area at once: decoding cell
    // after cell would otherwise wait for each line of a leaf not in the
    // processor's cache, and the walk for the next leaf after them.
    if (std::uint32_t next = get_sibling(img); next != 0) pager_.prefetch(next);
    prefetch_cell_area(img.data(), header.content_start);
    for (std::size_t j = from; j < n; ++j) {
      auto c = read_leaf_cell_raw(img, j, kInlineLimit);
      if (!c) return fail(std::move(c.error()));
      if (c->key < lo) continue;
      if (c->key > hi) return {};
      auto value = value_view(img, *c, spill);
      if (!value) return fail(std::move(value.error()));
      if (!visit(c->key, *value)) return {};
    }
    std::uint32_t leaf = get_sibling(img);
    if (leaf == 0) return {};
    auto next = next_leaf(leaf, budget);
    if (!next) return fail(std::move(next.error()));
    img = std::move(*next);
    from = 0;
  }
}

template <class F>
Status Cursor::visit_all(F&& visit) {
  pager_.note_full_scan();
  auto first = leftmost_leaf();
  if (!first) return fail(std::move(first.error()));
  if (*first == 0) return {};
  auto pages = db_size();
  if (!pages) return fail(std::move(pages.error()));
  auto img = pager_.read_page_ref(*first);
  if (!img) return fail(std::move(img.error()));
  // The first leaf takes one of the file's pages from the budget.
  return walk(std::move(*img), 0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
              *pages - 1, visit);
}

template <class F>
Status Cursor::visit_range(std::int64_t lo, std::int64_t hi, F&& visit) {
  if (hi < lo) return {};
  auto at = descend(lo);
  if (!at) return fail(std::move(at.error()));
  auto pages = db_size();
  if (!pages) return fail(std::move(pages.error()));
  return walk(std::move(at->image), at->index, lo, hi, *pages, visit);
}

// Writes an empty leaf (no cells, sibling 0) at `page`.
Status init_root_leaf(Pager& pager, std::uint32_t page);
// Rewrites bytes 8..11 of `page`.
Status write_sibling(Pager& pager, std::uint32_t page, std::uint32_t sibling);
// (key, whole value) of cell `i` of a leaf image.
Result<KeyValue> read_full_cell(Pager& pager, ByteView page, std::size_t i);

}  // namespace ravezeveze::btree
