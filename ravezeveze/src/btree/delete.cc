// Delete and rebalance.
//
// After a removal a non-root leaf underflows below half a page (4094 bytes of
// use) or, under a configured cell cap C below 9999, below C/2 cells. It
// borrows one cell from its right sibling, else from its left, else merges
// with a sibling; a merge that does not fit one page is redistributed at the
// byte midpoint instead. An interior node that loses a key is repaired the
// same way, one level at a time towards the root, and a root left with no
// keys is replaced by its only child's image.
//
// The greedy interior split can leave an interior node with no keys and one
// child. A leaf under such a node has no sibling to borrow from, so the
// keyless ancestors above it are repaired first (each always underflows),
// and the leaf is found again by descending with the deleted key.
//
// Borrow and merge rewrite whole leaves from their full cells, so every
// overflow chain of the pages involved is freed first and long values are
// written to new chains. Parents are written before repair climbs above them.
#include "btree/delete.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "btree/overflow.h"
#include "btree/split.h"
#include "btree/try.h"
#include "freelist.h"

namespace ravezeveze::btree {
namespace {

std::unexpected<StoreError> corrupt(std::string detail) { return fail(StoreError::integrity(std::move(detail))); }

// True when the configured cap is below the default of 9999; underflow and lending are then judged
// by cell or key count, otherwise by bytes used.
bool small_cap(std::size_t cap) { return cap < kDefaultLeafMaxCells; }

// Bytes a leaf of these cells would occupy: the page header, then a 2-byte slot and the on-page
// size per cell. A long value counts only for what stays on the leaf, not for its overflow pages.
std::size_t cells_use(const std::vector<KeyValue>& cells) {
  std::size_t used = kPageHeaderSize;
  for (const auto& [key, value] : cells) used += 2 + on_page_cell_size(key, value.size(), kInlineLimit);
  return used;
}

// Whether a leaf of n cells using `used` bytes can lend one of `lent`
// on-page bytes: what it keeps does not underflow.
bool leaf_can_lend_sized(std::size_t n, std::size_t used, std::size_t lent) {
  // With a cap of 10 a leaf needs 6 cells to lend, keeping 5. The floor of 1 matters for tiny
  // caps, where cap / 2 is 0: a lender still has to keep a cell. By bytes, a leaf using 4200 can
  // lend a 100-byte cell (4098 left, half a page being 4094) but not one of 105 (4093 left).
  // Testing n > 1 first also keeps an empty leaf away from the unsigned subtraction.
  std::size_t cap = leaf_max_cells();
  if (small_cap(cap)) return n > std::max<std::size_t>(cap / 2, 1);
  return n > 1 && used - 2 - lent >= kHalfPage;
}

// lend_first picks the cell next to the borrower: the first when this leaf is the right sibling,
// the last when it is the left one. The empty case is answered apart because front() and back()
// need a cell.
bool leaf_can_lend(const std::vector<KeyValue>& cells, bool lend_first) {
  if (cells.empty()) return leaf_can_lend_sized(0, kPageHeaderSize, 0);
  const KeyValue& lent = lend_first ? cells.front() : cells.back();
  return leaf_can_lend_sized(cells.size(), cells_use(cells),
                             on_page_cell_size(lent.first, lent.second.size(), kInlineLimit));
}

// borrow_fits_receiver for a leaf using `used` bytes and a cell of `size`.
bool fits_one_more(std::size_t used, std::size_t size) { return used + 2 + size <= kUsableEnd; }

// Under a small cap, a cap of 10 lets a node of 6 keys lend and keep 5. Otherwise the node's
// remaining keys are measured, since key lengths vary, and a node of one key refuses because
// lending would leave it keyless, which counts as underflow.
bool interior_can_lend(const std::vector<std::int64_t>& keys, bool lend_first) {
  std::size_t cap = leaf_max_cells();
  if (small_cap(cap)) return keys.size() > cap / 2;
  if (keys.size() < 2) return false;
  std::vector<std::int64_t> kept(keys.begin() + (lend_first ? 1 : 0), keys.end() - (lend_first ? 0 : 1));
  return !interior_underflows_node(kept);
}

// Whether the keys can stay on one page: the configured cap bounds interior keys as well as leaf
// cells, and their bytes must fit too.
bool interior_in_place(const std::vector<std::int64_t>& keys) {
  return keys.size() <= leaf_max_cells() && interior_fits(keys);
}

// A leaf decoded into owned pairs, spilled values included, so its contents outlive the freeing of
// its chains and the rewriting of its page.
struct FullLeaf {
  std::vector<KeyValue> cells;
  std::uint32_t sibling;
};

// Has to run before free_leaf_chains on the same page, because spilled values are reassembled from
// the chains that call gives up.
Result<FullLeaf> read_all_full(Pager& pager, std::uint32_t page) {
  PageRef img = RZ_TRY(pager.read_page_ref(page));
  std::size_t n = read_leaf_header(img).cell_count;
  FullLeaf out{{}, get_sibling(img)};
  out.cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.cells.push_back(RZ_TRY(read_full_cell(pager, img, i)));
  return out;
}

// Leaves the leaf page itself unwritten, so its spilled cells still point at freed pages until the
// caller rewrites it. Callers must already hold the full values in memory.
Status free_leaf_chains(Pager& pager, std::uint32_t page) {
  PageRef img = RZ_TRY(pager.read_page_ref(page));
  std::size_t n = read_leaf_header(img).cell_count;
  for (std::size_t i = 0; i < n; ++i) {
    RawLeafCell c = RZ_TRY(read_leaf_cell_raw(img, i, kInlineLimit));
    if (c.spilled) RZ_CHECK(free_overflow_chain(pager, RZ_TRY(read_spilled_pointer(img, c.payload_offset))));
  }
  return {};
}

Result<InteriorNode> read_node(Pager& pager, std::uint32_t page) {
  return read_interior_node(RZ_TRY(pager.read_page_ref(page)));
}

// The node is encoded before the page write, so keys that cannot be encoded fail with the old page
// still in place.
Status write_node(Pager& pager, std::uint32_t page, const InteriorNode& node) {
  return pager.write_page(page, RZ_TRY(write_interior_node(node.keys, node.children)));
}

// `path` holds the ancestors above `page`, not `page` itself. Replacing a separator keeps the key
// count but can lengthen the key's varint, so a full node may stop fitting and have to split
// although nothing was added.
Status write_interior_or_split(Pager& pager, Path path, std::uint32_t page, const InteriorNode& node) {
  if (interior_in_place(node.keys)) return write_node(pager, page, node);
  return interior_split_and_insert(pager, std::move(path), page, node.keys, node.children);
}

// Key i divides children i and i + 1: keys below it go left, keys equal or above go right. Callers
// therefore pass the first key now held by the right-hand child.
Status update_parent_separator(Pager& pager, Path path, std::uint32_t parent, std::size_t i, std::int64_t key) {
  InteriorNode node = RZ_TRY(read_node(pager, parent));
  if (i >= node.keys.size()) return corrupt("rebalance: separator index past the parent's keys");
  node.keys[i] = key;
  return write_interior_or_split(pager, std::move(path), parent, node);
}

// Drops separator `ki` and child `ci` together, which keeps one more child than keys. Dropping
// entries cannot make the node outgrow its page, so no split is considered.
Status remove_from_parent(Pager& pager, Path path, std::uint32_t parent, std::size_t ki, std::size_t ci) {
  InteriorNode node = RZ_TRY(read_node(pager, parent));
  if (ki >= node.keys.size() || ci >= node.children.size())
    return corrupt("rebalance: separator index past the parent's keys");
  node.keys.erase(node.keys.begin() + static_cast<std::ptrdiff_t>(ki));
  node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(ci));
  RZ_CHECK(write_node(pager, parent, node));
  // An empty path means the parent is the root, which may be small or even keyless;
  // shrink_root_if_needed deals with the keyless case. The page is written first because the
  // repair reads it again from the pager.
  if (!path.empty() && interior_underflows_node(node.keys))
    return check_interior_underflow(pager, std::move(path), parent);
  return {};
}

// With leaf {1} and right {5, 7, 9}, the result is {1, 5} and {7, 9} under separator 7. Both
// leaves keep their sibling links, since no page joins or leaves the chain.
Status borrow_from_right_leaf(Pager& pager, Path path, std::uint32_t leaf, FullLeaf mine, std::uint32_t right,
                              FullLeaf theirs, std::uint32_t parent, std::size_t i) {
  // Two cells at least, so that the right leaf still has a first key to serve as the new
  // separator.
  if (theirs.cells.size() < 2) return corrupt("rebalance: lending sibling has no cell to spare");
  RZ_CHECK(free_leaf_chains(pager, leaf));
  RZ_CHECK(free_leaf_chains(pager, right));
  mine.cells.push_back(std::move(theirs.cells.front()));
  theirs.cells.erase(theirs.cells.begin());
  RZ_CHECK(write_leaf_group(pager, leaf, mine.cells, mine.sibling));
  RZ_CHECK(write_leaf_group(pager, right, theirs.cells, theirs.sibling));
  return update_parent_separator(pager, std::move(path), parent, i, theirs.cells.front().first);
}

// With left {1, 3, 5} and leaf {8}, the result is {1, 3} and {5, 8}. The separator lies before
// child i, at index i - 1, and becomes 5, the first key of the receiving leaf.
Status borrow_from_left_leaf(Pager& pager, Path path, std::uint32_t leaf, FullLeaf mine, std::uint32_t left,
                             FullLeaf theirs, std::uint32_t parent, std::size_t i) {
  if (theirs.cells.size() < 2 || i == 0) return corrupt("rebalance: lending sibling has no cell to spare");
  RZ_CHECK(free_leaf_chains(pager, left));
  RZ_CHECK(free_leaf_chains(pager, leaf));
  mine.cells.insert(mine.cells.begin(), std::move(theirs.cells.back()));
  theirs.cells.pop_back();
  RZ_CHECK(write_leaf_group(pager, left, theirs.cells, theirs.sibling));
  RZ_CHECK(write_leaf_group(pager, leaf, mine.cells, mine.sibling));
  return update_parent_separator(pager, std::move(path), parent, i - 1, mine.cells.front().first);
}

// `s` is the index of the separator between the two leaves, so `right` is child s + 1 of the
// parent.
Status merge_leaves(Pager& pager, Path path, std::uint32_t left, FullLeaf l, std::uint32_t right, FullLeaf r,
                    std::uint32_t parent, std::size_t s) {
  RZ_CHECK(free_leaf_chains(pager, left));
  RZ_CHECK(free_leaf_chains(pager, right));
  std::vector<KeyValue> joined = std::move(l.cells);
  for (KeyValue& kv : r.cells) joined.push_back(std::move(kv));
  if (cells_use(joined) <= kUsableEnd) {
    // The left page survives and takes over the right one's sibling link. The leaf before the pair
    // already points at the left page, so no other link has to change.
    RZ_CHECK(write_leaf_group(pager, left, joined, r.sibling));
    RZ_CHECK(free_page(pager, right));
    return remove_from_parent(pager, std::move(path), parent, s, s + 1);
  }
  // Too much for one page: both pages stay in use with their cells shared out anew, so the parent
  // keeps its child count and only separator s changes.
  auto [a, b] = RZ_TRY(byte_midpoint_split(joined));
  RZ_CHECK(write_leaf_group(pager, left, a, right));
  RZ_CHECK(write_leaf_group(pager, right, b, r.sibling));
  return update_parent_separator(pager, std::move(path), parent, s, b.front().first);
}

// Keys rotate through the parent rather than crossing directly. With node {5}, separator 10 and
// right {20, 30}, the node becomes {5, 10}, the separator 20 and the right node {30}. The child
// that moves holds keys from 10 up to but not including 20, which is just where the new keys
// route. A keyless node gains its first key and second child this way.
Status borrow_from_right_interior(Pager& pager, Path path, std::uint32_t node_page, InteriorNode node,
                                  std::uint32_t right_page, InteriorNode right, std::uint32_t parent_page,
                                  InteriorNode parent, std::size_t i) {
  node.keys.push_back(parent.keys[i]);
  node.children.push_back(right.children.front());
  parent.keys[i] = right.keys.front();
  right.keys.erase(right.keys.begin());
  right.children.erase(right.children.begin());
  RZ_CHECK(write_node(pager, node_page, node));
  RZ_CHECK(write_node(pager, right_page, right));
  return write_interior_or_split(pager, std::move(path), parent_page, parent);
}

// The mirror rotation: left {3, 6}, separator 10 and node {15} become {3}, 6 and {10, 15}. The
// moved child holds keys from 6 up to but not including 10, so it goes before the node's first
// child.
Status borrow_from_left_interior(Pager& pager, Path path, std::uint32_t node_page, InteriorNode node,
                                 std::uint32_t left_page, InteriorNode left, std::uint32_t parent_page,
                                 InteriorNode parent, std::size_t i) {
  node.keys.insert(node.keys.begin(), parent.keys[i - 1]);
  node.children.insert(node.children.begin(), left.children.back());
  parent.keys[i - 1] = left.keys.back();
  left.keys.pop_back();
  left.children.pop_back();
  RZ_CHECK(write_node(pager, node_page, node));
  RZ_CHECK(write_node(pager, left_page, left));
  return write_interior_or_split(pager, std::move(path), parent_page, parent);
}

Status merge_interior_nodes(Pager& pager, Path path, std::uint32_t left_page, const InteriorNode& left,
                            std::uint32_t right_page, const InteriorNode& right, std::uint32_t parent_page,
                            InteriorNode parent, std::size_t s) {
  // The parent's separator comes down between the two key lists, because the last left child and
  // the first right child need a key between them. Left {5}, separator 10 and right {20} give keys
  // {5, 10, 20} over four children.
  InteriorNode merged = left;
  merged.keys.push_back(parent.keys[s]);
  merged.keys.insert(merged.keys.end(), right.keys.begin(), right.keys.end());
  merged.children.insert(merged.children.end(), right.children.begin(), right.children.end());
  if (interior_in_place(merged.keys)) {
    RZ_CHECK(write_node(pager, left_page, merged));
    RZ_CHECK(free_page(pager, right_page));
    parent.keys.erase(parent.keys.begin() + static_cast<std::ptrdiff_t>(s));
    parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(s) + 1);
    RZ_CHECK(write_node(pager, parent_page, parent));
    if (!path.empty() && interior_underflows_node(parent.keys))
      return check_interior_underflow(pager, std::move(path), parent_page);
    return {};
  }
  // The joined node does not fit, so it is cut again at key j, which moves up to the parent and
  // stays in neither half. For {5, 10, 20, 30, 40} with j = 2, the halves are {5, 10} and {30,
  // 40}, three children each, and 20 becomes separator s.
  std::size_t j = RZ_TRY(interior_byte_midpoint(merged.keys));
  auto k = merged.keys.begin();
  auto c = merged.children.begin();
  auto at = static_cast<std::ptrdiff_t>(j);
  InteriorNode a{{k, k + at}, {c, c + at + 1}};
  InteriorNode b{{k + at + 1, merged.keys.end()}, {c + at + 1, merged.children.end()}};
  parent.keys[s] = merged.keys[j];
  RZ_CHECK(write_node(pager, left_page, a));
  RZ_CHECK(write_node(pager, right_page, b));
  return write_interior_or_split(pager, std::move(path), parent_page, parent);
}

// A leaf whose cells are packed as the page writer packs them and none
// spilled: its cells' bytes are what write_leaf_group would encode for them.
struct PackedLeaf {
  // Keeps alive the bytes that the views from cell() point into.
  PageRef img;
  LeafScan scan;
  std::uint32_t sibling;
  // Packed cells run downwards from the end of the usable area in slot order, so a cell ends where
  // the one before it starts and its size needs no decoding. If cell 0 starts at 8000 and cell 1
  // at 7950, cell 1 is 50 bytes. This holds only for the packed layout and for i below the cell
  // count.
  ByteView cell(std::size_t i, std::size_t* size = nullptr) const {
    const std::size_t at = get_be16(img.data() + kPageHeaderSize + 2 * i);
    const std::size_t end = i == 0 ? kUsableEnd : get_be16(img.data() + kPageHeaderSize + 2 * (i - 1));
    if (size) *size = end - at;
    return ByteView(img.data() + at, end - at);
  }
};

// The leaf as a PackedLeaf, or none when it is laid out otherwise or a cell
// fails to read (the general path then fails as it always has).
Result<std::optional<PackedLeaf>> read_packed(Pager& pager, std::uint32_t page) {
  PageRef img = RZ_TRY(pager.read_page_ref(page));
  Result<LeafScan> scan = scan_leaf(img);
  if (!scan || !scan->canonical || scan->any_spilled) return std::optional<PackedLeaf>();
  // Taken before `img` is moved into the result on the next line.
  const std::uint32_t sibling = get_sibling(img);
  return std::optional<PackedLeaf>(PackedLeaf{std::move(img), *scan, sibling});
}

// rebalance_leaf's borrow from the right sibling for two packed leaves, from
// their bytes: the same decisions, pages and images as borrow_from_right_leaf
// over their full cells, with no value copied out and no cell re-encoded.
// False when the leaves are not both packed or the right one cannot lend.
Result<bool> borrow_packed_from_right(Pager& pager, Path& path, std::uint32_t leaf, std::uint32_t right,
                                      std::uint32_t parent, std::size_t i) {
  // Each false return comes before any write and before `path` is moved from, so the caller can go
  // on to the general borrow with its path intact.
  std::optional<PackedLeaf> mine = RZ_TRY(read_packed(pager, leaf));
  if (!mine) return false;
  std::optional<PackedLeaf> theirs = RZ_TRY(read_packed(pager, right));
  if (!theirs || theirs->scan.n < 2) return false;
  std::size_t lent_size = 0;
  // A view into the right leaf's old image, which `theirs` holds until both new images are built.
  const ByteView lent = theirs->cell(0, &lent_size);
  if (!leaf_can_lend_sized(theirs->scan.n, theirs->scan.used, lent_size) ||
      !fits_one_more(mine->scan.used, lent_size))
    return false;
  std::vector<ByteView> left_cells, right_cells;
  left_cells.reserve(mine->scan.n + 1);
  for (std::size_t k = 0; k < mine->scan.n; ++k) left_cells.push_back(mine->cell(k));
  left_cells.push_back(lent);
  right_cells.reserve(theirs->scan.n - 1);
  for (std::size_t k = 1; k < theirs->scan.n; ++k) right_cells.push_back(theirs->cell(k));
  // Cell 0 is leaving, so cell 1 holds the right leaf's first remaining key.
  const std::int64_t separator = RZ_TRY(read_leaf_cell_raw(theirs->img, 1, kInlineLimit)).key;
  // Both images are complete before either page is written, so an encoding failure changes neither
  // leaf.
  PageImage left_img = RZ_TRY(write_leaf_from_raw(left_cells, mine->sibling));
  PageImage right_img = RZ_TRY(write_leaf_from_raw(right_cells, theirs->sibling));
  RZ_CHECK(pager.write_page(leaf, std::move(left_img)));
  RZ_CHECK(pager.write_page(right, std::move(right_img)));
  RZ_CHECK(update_parent_separator(pager, std::move(path), parent, i, separator));
  return true;
}

}  // namespace

// Looks at bytes alone; the cell cap is not consulted here. A leaf using exactly half a page does
// not underflow.
bool leaf_cells_underflow(const std::vector<KeyValue>& cells) { return cells_use(cells) < kHalfPage; }

// `payload_len` is the value's full length; the size helper works out how much of it would sit on
// the leaf.
bool borrow_fits_receiver(const std::vector<KeyValue>& cells, std::int64_t key, std::size_t payload_len) {
  return fits_one_more(cells_use(cells), on_page_cell_size(key, payload_len, kInlineLimit));
}

bool interior_underflows_node(const std::vector<std::int64_t>& keys) {
  // Tested before the cap, since with a cap of 1 the later test would be 0 < 0 and a keyless node
  // would pass. With a cap of 10, 4 keys underflow and 5 do not.
  if (keys.empty()) return true;
  std::size_t cap = leaf_max_cells();
  if (small_cap(cap)) return keys.size() < cap / 2;
  return interior_used_bytes(keys) < kHalfPage;
}

// Tries every cut that leaves a cell on each side and keeps the one whose fuller half is smallest.
// Cells taking 100, 100 and 300 bytes with their slots can be cut 100/400 or 200/300, so the
// second cut wins. On a tie the earlier cut stays.
Result<std::pair<std::vector<KeyValue>, std::vector<KeyValue>>> byte_midpoint_split(
    const std::vector<KeyValue>& cells) {
  std::size_t n = cells.size();
  if (n < 2) return corrupt("redistribute needs at least two cells");
  std::size_t total = cells_use(cells) - kPageHeaderSize;
  std::size_t best = 0, best_use = 0, left = 0;
  for (std::size_t k = 1; k < n; ++k) {
    left += 2 + on_page_cell_size(cells[k - 1].first, cells[k - 1].second.size(), kInlineLimit);
    std::size_t lu = kPageHeaderSize + left, ru = kPageHeaderSize + total - left;
    // Each half carries its own page header. A cut is passed over when either half would overrun,
    // so one very large cell can rule out the most even cut.
    if (lu > kUsableEnd || ru > kUsableEnd) continue;
    std::size_t larger = std::max(lu, ru);
    if (best == 0 || larger < best_use) {
      best = k;
      best_use = larger;
    }
  }
  // k starts at 1, so 0 can stand for no cut found.
  if (best == 0) return corrupt("redistribute: no split keeps both halves within one page");
  auto mid = cells.begin() + static_cast<std::ptrdiff_t>(best);
  return std::pair{std::vector<KeyValue>(cells.begin(), mid), std::vector<KeyValue>(mid, cells.end())};
}

// Returns the index of the key to move up, which belongs to neither half. At least three keys are
// needed to leave one on each side; five keys of equal length give index 2, with two keys left and
// two right.
Result<std::size_t> interior_byte_midpoint(const std::vector<std::int64_t>& keys) {
  std::size_t n = keys.size();
  std::size_t cap = leaf_max_cells();
  std::size_t best = 0, best_use = 0;
  std::vector<std::size_t> prefix(n + 1, 0);  // bytes of keys[0..i) with their pointers
  // Each key costs a 2-byte slot, a 4-byte child page number and its varint. Running totals give
  // both halves' sizes for any j by subtraction, without summing again.
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + 2 + 4 + varint_len(static_cast<std::uint64_t>(keys[i]));
  for (std::size_t j = 1; n >= 3 && j + 1 < n; ++j) {
    std::size_t lu = kPageHeaderSize + prefix[j];
    std::size_t ru = kPageHeaderSize + prefix[n] - prefix[j + 1];
    // Both halves must respect the key cap as well as the page size: j keys stay left and n - j -
    // 1 go right.
    if (j > cap || n - j - 1 > cap || lu > kUsableEnd || ru > kUsableEnd) continue;
    std::size_t larger = std::max(lu, ru);
    if (best == 0 || larger < best_use) {
      best = j;
      best_use = larger;
    }
  }
  if (best == 0) return corrupt("interior redistribute: no split keeps both halves within one page");
  return best;
}

// Removes the cell only; the leaf may be left underflowing or empty, and repair is a separate
// step. False means the key is absent and nothing was written.
Result<bool> remove_cell_from_leaf(Pager& pager, std::uint32_t leaf, std::int64_t key) {
  PageRef img = RZ_TRY(pager.read_page_ref(leaf));
  LeafScan scan = RZ_TRY(scan_leaf(img));  // reads every key, as the search below needs
  std::size_t slot = RZ_TRY(leaf_lower_bound(img, key));
  // The search gives the first cell not below the key, so it can point past the end or at a larger
  // key; both mean the key is absent.
  if (slot == scan.n) return false;
  RawLeafCell c = RZ_TRY(read_leaf_cell_raw(img, slot, kInlineLimit));
  if (c.key != key) return false;
  // The chain's first page is known only from this cell, so the chain is freed before the cell is
  // dropped.
  if (c.spilled) RZ_CHECK(free_overflow_chain(pager, RZ_TRY(read_spilled_pointer(img, c.payload_offset))));
  if (scan.canonical) {
    // One cell is taken out at `slot` and none put in, working on the packed bytes directly.
    RZ_CHECK(pager.write_page(leaf, splice_leaf(img, scan, slot, 1, {}, get_sibling(img))));
    return true;
  }
  PageImage out = RZ_TRY(Cursor::rebuild_leaf_excluding(img, scan.n, slot, get_sibling(img)));
  RZ_CHECK(pager.write_page(leaf, std::move(out)));
  return true;
}

// `path` is the descent that reached `leaf`, ending at its parent. `key` is the deleted key,
// needed only to find the leaf again after ancestors change.
Status rebalance_leaf(Pager& pager, std::uint32_t root, Path path, std::uint32_t leaf, std::int64_t key) {
  // Each pass repairs the topmost keyless ancestor of the run right above the
  // leaf, which shortens that run; so passes are bounded by the depth.
  for (std::size_t passes = path.size() + 1; passes > 0; --passes) {
    if (path.empty()) return {};
    auto [parent, i] = path.back();
    InteriorNode pnode = RZ_TRY(read_node(pager, parent));
    if (i >= pnode.children.size() || pnode.children[i] != leaf)
      return corrupt("rebalance_leaf: parent child index mismatch");
    // A parent with a key has at least two children, so the leaf has a sibling and the ordinary
    // repair below applies.
    if (!pnode.keys.empty()) break;

    // Climbs from the parent to the highest node of the unbroken keyless run. For a path A, B, C
    // where only A has keys, top goes from 2 to 1 and B is repaired, with A as its parent.
    std::size_t top = path.size() - 1;
    while (top > 0 && RZ_TRY(read_node(pager, path[top - 1].page)).keys.empty()) --top;
    // Keyless all the way up: the root shrink makes the leaf the root.
    if (top == 0) return {};
    RZ_CHECK(check_interior_underflow(pager, Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(top)),
                                      path[top].page));
    // The repair may have merged nodes or moved children between them, so the old path's pages and
    // child indexes can no longer be used. The deleted key still routes by the separators and
    // should lead to the same leaf, which is checked.
    Cursor again(pager, root);
    if (RZ_TRY(again.move_to(key)).first != leaf) return corrupt("rebalance_leaf: leaf lost during repair");
    path = again.path();
  }
  if (path.empty()) return {};

  auto [parent, i] = path.back();
  // From here `path` holds only the ancestors above the parent, as the borrow and merge helpers
  // expect. `parent` and `i` are copies, so they survive the pop.
  path.pop_back();
  InteriorNode pnode = RZ_TRY(read_node(pager, parent));
  if (i >= pnode.children.size() || pnode.children[i] != leaf)
    return corrupt("rebalance_leaf: parent child index mismatch");
  bool has_right = i + 1 < pnode.children.size();
  if (!has_right && i == 0) return corrupt("rebalance_leaf: underflowing non-root leaf has no sibling");

  // A false answer settles nothing: the right sibling is judged again below from full cells, which
  // also covers spilled values and other layouts.
  if (has_right && RZ_TRY(borrow_packed_from_right(pager, path, leaf, pnode.children[i + 1], parent, i))) return {};
  FullLeaf mine = RZ_TRY(read_all_full(pager, leaf));
  if (has_right) {
    std::uint32_t right = pnode.children[i + 1];
    FullLeaf theirs = RZ_TRY(read_all_full(pager, right));
    if (leaf_can_lend(theirs.cells, true) &&
        borrow_fits_receiver(mine.cells, theirs.cells.front().first, theirs.cells.front().second.size()))
      return borrow_from_right_leaf(pager, std::move(path), leaf, std::move(mine), right, std::move(theirs), parent,
                                    i);
    // The first child has no left sibling to try, so it merges with the right one.
    if (i == 0) return merge_leaves(pager, std::move(path), leaf, std::move(mine), right, std::move(theirs), parent, i);
    std::uint32_t left = pnode.children[i - 1];
    FullLeaf l = RZ_TRY(read_all_full(pager, left));
    if (leaf_can_lend(l.cells, false) &&
        borrow_fits_receiver(mine.cells, l.cells.back().first, l.cells.back().second.size()))
      return borrow_from_left_leaf(pager, std::move(path), leaf, std::move(mine), left, std::move(l), parent, i);
    // Neither sibling can lend. The right one is merged into this leaf's page, so separator i is
    // the one concerned.
    return merge_leaves(pager, std::move(path), leaf, std::move(mine), right, std::move(theirs), parent, i);
  }
  std::uint32_t left = pnode.children[i - 1];
  FullLeaf l = RZ_TRY(read_all_full(pager, left));
  if (leaf_can_lend(l.cells, false) &&
      borrow_fits_receiver(mine.cells, l.cells.back().first, l.cells.back().second.size()))
    return borrow_from_left_leaf(pager, std::move(path), leaf, std::move(mine), left, std::move(l), parent, i);
  // The last child merges leftwards: the left sibling's page is the survivor, and the separator
  // between them is i - 1.
  return merge_leaves(pager, std::move(path), left, std::move(l), leaf, std::move(mine), parent, i - 1);
}

// Takes it as given that `node_page` underflows; callers test that first. `path` ends at its
// parent, and an empty path means the node is the root, which has no siblings to draw on.
Status check_interior_underflow(Pager& pager, Path path, std::uint32_t node_page) {
  if (path.empty()) return {};
  auto [parent_page, i] = path.back();
  path.pop_back();
  InteriorNode parent = RZ_TRY(read_node(pager, parent_page));
  if (i >= parent.children.size() || parent.children[i] != node_page)
    return corrupt("check_interior_underflow: parent child index mismatch");
  InteriorNode node = RZ_TRY(read_node(pager, node_page));

  // The key that would land in this node is the parent's separator, not the sibling's key, so that
  // is the one measured. Its place in the list does not matter for the size.
  auto receives = [&](std::int64_t k) {
    std::vector<std::int64_t> keys = node.keys;
    keys.push_back(k);
    return interior_fits(keys);
  };
  bool has_right = i + 1 < parent.children.size();
  if (has_right) {
    std::uint32_t right_page = parent.children[i + 1];
    InteriorNode right = RZ_TRY(read_node(pager, right_page));
    if (interior_can_lend(right.keys, true) && !right.keys.empty() && receives(parent.keys[i]))
      return borrow_from_right_interior(pager, std::move(path), node_page, std::move(node), right_page,
                                        std::move(right), parent_page, std::move(parent), i);
    if (i == 0)
      return merge_interior_nodes(pager, std::move(path), node_page, node, right_page, right, parent_page,
                                  std::move(parent), i);
  } else if (i == 0) {
    return {};  // the only child: nothing to borrow from or merge with
  }
  // i is above 0 here, because both branches above return when it is 0.
  std::uint32_t left_page = parent.children[i - 1];
  InteriorNode left = RZ_TRY(read_node(pager, left_page));
  if (interior_can_lend(left.keys, false) && !left.keys.empty() && receives(parent.keys[i - 1]))
    return borrow_from_left_interior(pager, std::move(path), node_page, std::move(node), left_page, std::move(left),
                                     parent_page, std::move(parent), i);
  // The right sibling is preferred for the merge when there is one, just as for leaves.
  if (has_right) {
    std::uint32_t right_page = parent.children[i + 1];
    InteriorNode right = RZ_TRY(read_node(pager, right_page));
    return merge_interior_nodes(pager, std::move(path), node_page, node, right_page, right, parent_page,
                                std::move(parent), i);
  }
  return merge_interior_nodes(pager, std::move(path), left_page, left, node_page, node, parent_page,
                              std::move(parent), i - 1);
}

// The root keeps its page number: the only child's image is copied over it instead of the tree
// being pointed elsewhere. If root leads only to 7 and 7 only to leaf 9, the first pass copies 7
// up and frees it, the second does the same with 9, and the third finds a leaf and stops.
Status shrink_root_if_needed(Pager& pager, std::uint32_t root) {
  std::unordered_set<std::uint32_t> collapsed;
  for (;;) {
    PageRef img = RZ_TRY(pager.read_page_ref(root));
    if (RZ_TRY(page_kind(img)) == PageKind::Leaf) return {};
    InteriorNode node = RZ_TRY(read_interior_node(img));
    if (!node.keys.empty()) return {};
    if (node.children.size() != 1)
      return corrupt("shrink_root: zero keys but " + std::to_string(node.children.size()) + " children");
    std::uint32_t child = node.children[0];
    // Remembers each child already copied up, so a corrupt tree whose pages lead back to one
    // another ends in an error instead of looping or freeing a page twice.
    if (child == root || !collapsed.insert(child).second)
      return corrupt("shrink_root: page " + std::to_string(child) + " is its own ancestor");
    PageRef child_img = RZ_TRY(pager.read_page_ref(child));
    // Copied up before the child is freed, so its content is in the root by the time its page is
    // given back.
    RZ_CHECK(pager.write_page(root, child_img));
    RZ_CHECK(free_page(pager, child));
  }
}

}  // namespace ravezeveze::btree
