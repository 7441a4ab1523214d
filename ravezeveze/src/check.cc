// Integrity checker.
//
// One depth-first walk of the tree collects its pages, its leaves in order
// and every overflow page; then the file-level checks compare those sets with
// the freelist, the page count and the leaf sibling chain. Findings are texts
// gathered in the order found; nothing stops the check but an unreadable
// header or an unreadable leaf in the cross-page order step.
#include "check.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "btree/overflow.h"
#include "btree/page.h"
#include "btree/try.h"
#include "freelist.h"
#include "pager_state.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze {
namespace {

using namespace btree;
using std::to_string;

// Keeps the order given, so it serves sorted sets and chains alike; an empty list gives "[]".
std::string page_list(const std::vector<std::uint32_t>& pages) {
  std::string out = "[";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i) out += ", ";
    out += to_string(pages[i]);
  }
  return out + "]";
}

// Walks `a` and probes `b`, so `b` needs a count(). The sets passed in have no fixed order; the
// sort makes the finding's text the same from run to run.
template <class A, class B>
std::vector<std::uint32_t> common_sorted(const A& a, const B& b) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p : a)
    if (b.count(p)) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

// The state one walk gathers: walk_tree recurses and hands leaves to walk_leaf, which hands
// spilled cells to check_chain, and each adds to the sets and to `violations`. Set db_size before
// walking: at 0 every page number counts as out of range.
struct Checker {
  explicit Checker(Pager& p) : pager(p) {}
  Pager& pager;
  std::uint32_t db_size = 0;
  std::vector<std::string> violations;
  // Pages in range that the walk has entered, including those that then fail to read or decode; it
  // doubles as the visited set.
  std::unordered_set<std::uint32_t> tree_pages;
  // Left to right as the walk meets them, the order the sibling chain is later held to.
  std::vector<std::uint32_t> leaves;
  std::unordered_set<std::uint32_t> overflow_pages;

  void note(std::string text) { violations.push_back(std::move(text)); }

  // Works in two passes: the links are followed first, which finds cycles, bad page numbers and a
  // wrong length, and only a chain long enough for its declared length is then reassembled through
  // read_overflow_chain.
  void check_chain(std::uint32_t page, std::size_t slot, ByteView img, const RawLeafCell& cell) {
    auto first = read_spilled_pointer(img, cell.payload_offset);
    if (!first) {
      note("page " + to_string(page) + ": cell " + to_string(slot) +
           " overflow pointer read error: " + first.error().message());
      return;
    }
    std::unordered_set<std::uint32_t> seen;
    std::uint64_t collected = 0;
    for (std::uint32_t w = *first; w != 0;) {
      // Without this test a chain that loops back would be followed forever.
      if (!seen.insert(w).second) return note("overflow chain cycle at page " + to_string(w));
      if (w > db_size)
        return note("overflow chain page " + to_string(w) + " out of range (db_size=" + to_string(db_size) + ")");
      // Recorded before the read, so a page that cannot be read still counts as reached and is not
      // reported as an orphan too.
      overflow_pages.insert(w);
      auto data = pager.read_page(w);
      if (!data) return note("overflow page " + to_string(w) + ": read error: " + data.error().message());
      // Counts what the page can hold, not what it uses, so `collected` is a multiple of
      // kOverflowChunk.
      collected += kOverflowChunk;
      w = get_be32(data->data());
    }
    std::string chain = "overflow chain starting at page " + to_string(*first) + ": ";
    std::uint64_t d = cell.payload_len;
    if (collected < d)
      return note(chain + "collected " + to_string(collected) + " bytes < declared " + to_string(d));
    // The last page may be partly filled, so an excess below one chunk is normal. For chunk size C
    // and a declared C + 1 bytes, two pages (2C) pass, while three (3C) reach 2C + 1 and are
    // noted.
    if (collected >= d + kOverflowChunk)
      note(chain + to_string(collected) + " bytes exceeds declared " + to_string(d) +
           " by a full page (leaked overflow pages)");
    auto payload = read_overflow_chain(pager, *first, d);
    if (!payload)
      note(chain + "reassembly error: " + payload.error().message());
    else if (payload->size() != d)
      note(chain + "reassembled " + to_string(payload->size()) + " bytes != declared " + to_string(d));
  }

  // `lower` is inclusive and `upper` exclusive; nullopt means no bound on that side. The depth
  // comes back even when cells are bad, so the parent can still compare its subtrees.
  std::optional<std::size_t> walk_leaf(std::uint32_t page, ByteView img, std::size_t depth,
                                       std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
    std::size_t n = read_leaf_header(img).cell_count;
    std::optional<std::int64_t> prev;
    for (std::size_t i = 0; i < n; ++i) {
      auto cell = read_leaf_cell_raw(img, i, kInlineLimit);
      if (!cell) {
        note("page " + to_string(page) + ": cell " + to_string(i) + " decode error: " + cell.error().message());
        // `prev` keeps the last key that decoded, so the next good cell is still checked against
        // it.
        continue;
      }
      std::int64_t key = cell->key;
      if (prev && key <= *prev)
        note("page " + to_string(page) + ": leaf keys not strictly in order at position " + to_string(i) + " (keys[" +
             to_string(i - 1) + "]=" + to_string(*prev) + ", keys[" + to_string(i) + "]=" + to_string(key) + ")");
      // A key equal to a separator belongs to the child on its right: with separator 10, key 10 is
      // valid there and a violation in the left child.
      if (lower && key < *lower)
        note("page " + to_string(page) + ": leaf key " + to_string(key) + " below subtree lower bound " +
             to_string(*lower) + " (misrouting separator)");
      if (upper && key >= *upper)
        note("page " + to_string(page) + ": leaf key " + to_string(key) + " at/above subtree upper bound " +
             to_string(*upper) + " (misrouting separator)");
      if (cell->spilled) check_chain(page, i, img, *cell);
      // Moves on even after a key out of order: 1, 5, 3, 4 gives one finding, for the 3, and none
      // for the 4.
      prev = key;
    }
    leaves.push_back(page);
    return depth;
  }

  // Returns the depth of the leaves below `page`, counted from 0 at the root, or nullopt when no
  // leaf was reached. The bounds are the key range the separators above allow.
  std::optional<std::size_t> walk_tree(std::uint32_t page, std::size_t depth, std::optional<std::int64_t> lower,
                                       std::optional<std::int64_t> upper) {
    std::string at = "page " + to_string(page) + ": ";
    if (page == 0 || page > db_size) {
      note(at + "page number out of allocated range (db_size=" + to_string(db_size) + ")");
      return std::nullopt;
    }
    // The insert comes before the descent, so a link back to an ancestor ends here instead of
    // recursing without end.
    if (!tree_pages.insert(page).second) {
      note(at + "referenced more than once (cycle or double-reference)");
      return std::nullopt;
    }
    auto img = pager.read_page(page);
    if (!img) {
      note(at + "read error: " + img.error().message());
      return std::nullopt;
    }
    auto kind = page_kind(*img);
    if (!kind) {
      note(at + kind.error().message());
      return std::nullopt;
    }
    if (*kind == PageKind::Leaf) return walk_leaf(page, *img, depth, lower, upper);

    auto node = read_interior_node(*img);
    if (!node) {
      note(at + "interior decode error: " + node.error().message());
      return std::nullopt;
    }
    const auto& keys = node->keys;
    for (std::size_t i = 1; i < keys.size(); ++i)
      if (keys[i] <= keys[i - 1])
        note(at + "interior keys not strictly in order at position " + to_string(i) + " (keys[" + to_string(i - 1) +
             "]=" + to_string(keys[i - 1]) + ", keys[" + to_string(i) + "]=" + to_string(keys[i]) + ")");
    if (node->children.size() != keys.size() + 1)
      note(at + "interior child count " + to_string(node->children.size()) + " != len(keys)+1 (" +
           to_string(keys.size() + 1) + ")");
    if (node->children.empty()) return std::nullopt;
    // This names the parent that holds the bad link; the descent below then notes the child page
    // itself, so one such link gives two findings.
    for (std::uint32_t child : node->children)
      if (child == 0 || child > db_size)
        note(at + "child page " + to_string(child) + " out of allocated range (db_size=" + to_string(db_size) + ")");
    std::vector<std::size_t> depths;
    for (std::size_t i = 0; i < node->children.size(); ++i) {
      // Each child takes the separators on either side of it, and the outermost ones inherit the
      // node's own bounds. Keys {10, 20} in a node bounded by 5 and 30 give the ranges 5 to 9, 10
      // to 19 and 20 to 29.
      std::optional<std::int64_t> lo = i == 0 ? lower : std::optional<std::int64_t>(keys[i - 1]);
      std::optional<std::int64_t> hi = i < keys.size() ? std::optional<std::int64_t>(keys[i]) : upper;
      // A subtree without a depth is left out, so a broken child does not also raise a depth
      // mismatch.
      if (auto d = walk_tree(node->children[i], depth + 1, lo, hi)) depths.push_back(*d);
    }
    if (depths.empty()) return std::nullopt;
    for (std::size_t i = 1; i < depths.size(); ++i)
      if (depths[i] != depths[0])
        note(at + "subtrees have leaves at different depths (" + to_string(depths[0]) + " vs " + to_string(depths[i]) +
             ")");
    return depths[0];
  }
};

}  // namespace

// The walk must come first, since the later checks compare the sets it fills. Errors returned by
// RZ_TRY replace the findings gathered so far.
Result<std::vector<std::string>> check_integrity_with_reserved(Pager& pager, std::uint32_t root,
                                                               const std::vector<std::uint32_t>& reserved) {
  Checker c(pager);
  c.db_size = RZ_TRY(pager.read_header_u32(kHeaderDbSize));
  std::uint32_t db_size = c.db_size;
  // Only a file longer than the header says is noted here; a shorter one may have its missing
  // pages in the log or the cache, which the extent below allows for.
  if (auto physical = pager.physical_page_count(); physical && *physical > db_size)
    c.note("file has " + to_string(*physical) + " pages but header db_size=" + to_string(db_size) + ": " +
           to_string(*physical - db_size) + " trailing pages past the recorded extent");
  if (db_size == 0) {
    c.note("db_size=0: invalid (must be >= 1)");
    return std::move(c.violations);
  }
  if (root == 0 || root > db_size) {
    c.note("page " + to_string(root) + ": root page number out of allocated range (db_size=" + to_string(db_size) +
           ")");
    return std::move(c.violations);
  }
  c.walk_tree(root, 0, std::nullopt, std::nullopt);

  // If the freelist cannot be read the set stays empty, so its pages then also show up as orphans
  // and in the count mismatch.
  std::unordered_set<std::uint32_t> freelist;
  if (auto fl = freelist_pages(pager))
    freelist = std::move(*fl);
  else
    c.note("freelist corruption: " + fl.error().message());

  if (auto both = common_sorted(c.tree_pages, freelist); !both.empty())
    c.note("pages on both the live tree and the freelist: " + page_list(both));

  // A damaged header can claim up to 2^32 - 1 pages for a file of a few.
  // Pages that neither the main file, its log nor the cache (the pages a
  // transaction appended) can hold are not listed one by one as orphans
  // (billions of lines): one line gives the missing range.
  std::uint32_t listed = db_size;
  if (auto physical = pager.physical_page_count()) {
    // An upper bound: a page present in the file, the cache and the log is counted each time. The
    // sum is 64 bits wide so that it cannot wrap.
    std::uint64_t extent = std::uint64_t{*physical} + pager.cached_page_count();
    struct stat log;
    if (::stat(wal_path_for(pager.path()).c_str(), &log) == 0)
      extent += static_cast<std::uint64_t>(log.st_size) / (kPageSize + kWalFrameHeader);
    if (extent < db_size) {
      // With db_size 4000000000 and an extent of 12, `listed` becomes 12 and one line covers pages
      // 13 to 4000000000. The floor of 1 keeps the range from starting at page 1.
      listed = static_cast<std::uint32_t>(std::max<std::uint64_t>(extent, 1));
      c.note("pages " + to_string(listed + 1) + " to " + to_string(db_size) +
             ": past the end of the file and its log (header db_size=" + to_string(db_size) + ")");
    }
  }
  std::unordered_set<std::uint32_t> reserved_set(reserved.begin(), reserved.end());
  // `p != 0` ends the loop when `listed` is 2^32 - 1: `p <= listed` would then hold for every
  // value, and the increment wraps to 0.
  for (std::uint32_t p = 2; p != 0 && p <= listed; ++p)
    if (!c.tree_pages.count(p) && !freelist.count(p) && !c.overflow_pages.count(p) && !reserved_set.count(p))
      c.note("page " + to_string(p) +
             ": allocated but not reachable from the tree and not on the freelist (orphaned page)");

  std::uint32_t free_count = RZ_TRY(pager.read_header_u32(kHeaderFreePageCount));
  if (free_count != freelist.size())
    c.note("freelist count mismatch: header says " + to_string(free_count) + ", actual freelist has " +
           to_string(freelist.size()) + " pages");

  // Joins the keys of all leaves in walk order, to catch disorder between leaves that walk_leaf,
  // seeing one at a time, cannot. Cells that fail to decode were noted in the walk and are passed
  // over here.
  std::vector<std::int64_t> keys;
  for (std::uint32_t leaf : c.leaves) {
    PageImage img = RZ_TRY(pager.read_page(leaf));
    std::size_t n = read_leaf_header(img).cell_count;
    for (std::size_t i = 0; i < n; ++i)
      if (auto cell = read_leaf_cell_raw(img, i, kInlineLimit)) keys.push_back(cell->key);
  }
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] > keys[i - 1]) continue;
    c.note("cross-page key ordering violation: global key sequence not strictly ascending at position " +
           to_string(i) + " (key[" + to_string(i - 1) + "]=" + to_string(keys[i - 1]) + ", key[" + to_string(i) +
           "]=" + to_string(keys[i]) + ")");
    // Only the first break in the sequence is reported.
    break;
  }

  // Follows the sibling links from the leftmost leaf to the 0 that ends them, stopping at the
  // first bad page number, repeat or failed read.
  if (!c.leaves.empty()) {
    std::vector<std::uint32_t> chain;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t w = c.leaves.front(); w != 0;) {
      if (w > db_size) {
        c.note("leaf sibling link points to out-of-range page " + to_string(w) + " (db_size=" + to_string(db_size) +
               ")");
        break;
      }
      if (!seen.insert(w).second) {
        c.note("leaf sibling chain cycle: page " + to_string(w) + " visited twice");
        break;
      }
      chain.push_back(w);
      auto img = pager.read_page(w);
      if (!img) {
        c.note("leaf " + to_string(w) + ": sibling read error: " + img.error().message());
        break;
      }
      w = get_sibling(*img);
    }
    // A chain cut short by one of the findings above would differ from `leaves` anyway, so the
    // mismatch is then left out. The test searches the texts for "sibling": keep that word in
    // those notes, or the second finding appears as well.
    bool sibling_noted = std::any_of(c.violations.begin(), c.violations.end(),
                                     [](const std::string& v) { return v.find("sibling") != std::string::npos; });
    if (chain != c.leaves && !sibling_noted)
      c.note("leaf sibling chain order does not match tree-walk order: sibling=" + page_list(chain) +
             ", tree-walk=" + page_list(c.leaves));
  }

  if (auto both = common_sorted(c.tree_pages, c.overflow_pages); !both.empty())
    c.note("pages are both B-tree nodes and overflow pages: " + page_list(both));
  if (auto both = common_sorted(freelist, c.overflow_pages); !both.empty())
    c.note("pages are both on the freelist and overflow pages: " + page_list(both));
  return std::move(c.violations);
}

}  // namespace ravezeveze
