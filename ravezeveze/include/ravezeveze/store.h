// Store and Tree: the storage engine's interface to the SQL engine, the
// engine connection and the Python class. Pages, cursors and the pager stay
// behind it, in src/: only the storage engine itself and its tests reach a
// store's pager, through src/store_access.h.
//
// A Store owns one open Pager. A Tree is a borrowed (store, root page) pair;
// the root page number of a tree never changes and is its identity. Tree
// changes made while no write transaction is open commit themselves
// (autocommit): the transaction is begun first, the change made, then
// committed, and a failure rolls the whole change back. Inside a transaction
// begun with begin_write, changes join it and a failed change is left for the
// caller's rollback.
//
// The store caches the number of cells per tree (filled by count_cells, kept
// up to date by insert and remove, restored by rollback to its state at
// begin_write).
//
// Values handed to a visitor are views valid during the call only: into the
// page image read for it, or into a buffer holding a value reassembled from
// its overflow chain. Nothing is copied to hand them over.
//
// Thread safety: every method may be called from several threads, but callers
// serialise tree operations (the connection's or the Python object's mutex);
// the store guards only its own caches.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "base/guarded.h"
#include "base/mutex.h"
#include "ravezeveze/bytes.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/error.h"

namespace ravezeveze {

class Pager;
class StoreAccess;
namespace btree {
class Cursor;
struct RouteMemo;
}

// The identity of an open file: device, inode and, where the file system
// records it, birth time (zero where it does not). A file replaced at the
// same path under the same inode still differs in its birth time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birth_sec = 0;
  std::uint32_t birth_nsec = 0;
};

class Store {
 public:
  // Opens or creates `path` as its single writer: exclusive lock ("store is
  // locked: ..." when another open holds it), an existing file recovered.
  static Result<std::unique_ptr<Store>> open(std::string_view path);
  // Opens an existing file as a reader: no lock, no recovery, on a captured
  // snapshot that refresh_read_only moves on. With hold_writers, writers
  // cannot rewrite the main file from before the capture until
  // release_writers() (or the store's end), so the snapshot is never fenced
  // in between; a writer waits for it.
  static Result<std::unique_ptr<Store>> open_read_only(std::string_view path, bool hold_writers = false);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The path the pager was opened with, exactly as given.
  const std::string& path() const;

  // Begins a write transaction and remembers the cell counts for rollback.
  Status begin_write();
  Status commit();
  // Restores the cell counts of begin_write (empties them without one), then
  // rolls the pager back.
  Status rollback();
  // Commits pending changes when no transaction is open; nothing inside one.
  Status flush();
  // A new empty tree on a page appended to the file; its root page number.
  Result<std::uint32_t> create_tree();
  Status enable_wal_mode();
  // The writer runs in write-ahead mode; a reader always says no.
  bool wal_mode() const;
  Status checkpoint();
  // Moves a read-only store to the newest snapshot; true when it moved.
  // While the main file and the log's generation stay as captured, it reads
  // only the frames committed since the last capture. Inside a
  // StatementReads, one that finds nothing new keeps no lock unless
  // hold_if_unchanged: the statement's reads then take it as usual.
  Result<bool> refresh_read_only(bool hold_if_unchanged = true);
  // A reader's look, without the lock: true when refresh_read_only would
  // find nothing new (false also when that cannot be told). Nothing moves.
  bool read_only_unmoved();
  // After a refresh_read_only() that moved: the pages whose image in the new
  // snapshot may differ from the one before it, ascending; nullopt when the
  // store cannot tell (the main file changed, the log restarted or was
  // checkpointed).
  std::optional<std::vector<std::uint32_t>> pages_changed_by_refresh() const;
  // A reader's statement, for as long as this lives (they nest): its first
  // read of a page from the main file takes the main-file read lock and
  // checks the snapshot fence, and its later ones read under that same hold,
  // so they see one state of the file; a refresh_read_only inside it keeps
  // its capture's lock for them (see hold_if_unchanged). A writer rewriting
  // the main file waits for the statement. Nothing on a writer.
  class StatementReads {
   public:
    explicit StatementReads(Store& store);
    ~StatementReads();
    StatementReads(const StatementReads&) = delete;
    StatementReads& operator=(const StatementReads&) = delete;

   private:
    Store& store_;
  };
  // Ends open_read_only's hold on writers; nothing without one.
  void release_writers();
  // Succeeds on a writer; on a reader fails with SnapshotFence when the writer
  // moved the main file or the log under its snapshot since it was captured.
  Status revalidate_snapshot_fence();
  // The main file's identity; nullopt once unlock closed it or when the file
  // system will not say.
  std::optional<FileIdentity> file_identity();
  void set_cache_pages(std::optional<std::size_t> pages);
  // How long a commit that rewrites the main file (rollback-journal mode), an
  // explicit checkpoint or the switch to write-ahead mode waits for readers
  // in flight before it fails with Busy ("database is locked"), having
  // written nothing; 5 seconds until set, zero or less: no wait. The
  // automatic checkpoint of write-ahead mode never waits: a busy one is put
  // off to a later commit, until the log holds kWalCommitWaitFrames frames
  // and a commit waits for it as above.
  void set_busy_timeout(std::chrono::milliseconds patience);
  Status unlock();
  bool is_open() const;
  Result<std::uint32_t> db_size();
  // Pages on the freelist, as the header page counts them.
  Result<std::uint32_t> free_page_count();
  // Violations found in the tree at `root` and the file around it.
  Result<std::vector<std::string>> check_integrity(std::uint32_t root);

  // Page reads through the cache (a failed one included).
  std::uint64_t read_count() const;
  void reset_read_count();
  std::uint64_t full_scan_count() const;
  void reset_full_scan_count();
  std::uint64_t cells_visited_count() const;
  void reset_cells_visited_count();

  // Adds `delta` to a cached count (saturating); an uncached root stays uncached.
  void adjust_cell_count(std::uint32_t root, std::int64_t delta);
  // Caches a count the caller knows for the tree at the current snapshot
  // (a read-only connection's trail of its leaves), so that no leaf walk
  // counts it again.
  void remember_cell_count(std::uint32_t root, std::uint64_t count);
  // The count cached for the tree at `root`, if any.
  std::optional<std::uint64_t> cached_cell_count(std::uint32_t root);

 private:
  friend class Tree;
  friend class StoreAccess;
  using Counts = std::unordered_map<std::uint32_t, std::uint64_t>;

  explicit Store(std::unique_ptr<Pager> pager);

  // Runs f on the cell counts under their mutex. An exception escaping f
  // poisons the cache for good: from then on it is emptied at every use.
  template <class F>
  auto with_counts(F&& f) {
    return counts_.with_cleared(std::forward<F>(f));
  }
  void forget_count(std::uint32_t root);
  // Runs `change` in the open transaction, or in one of its own.
  template <class T, class F>
  Result<T> autocommit(F&& change);

  std::unique_ptr<Pager> pager_;
  base::Guarded<Counts> counts_;
  base::Mutex begin_mu_;
  std::optional<Counts> counts_at_begin_ GUARDED_BY(begin_mu_);
};

// A cell of a leaf handed over by Tree::visit_leaves: its key and whole value.
struct LeafCell {
  std::int64_t key;
  ByteView value;
};

// What a leaf scan adds to the store's counters: one per cell handed over
// (cells_visited_count), or one for the whole scan (full_scan_count).
enum class ScanCount { Cells, WholeTree };

// One leaf of Tree::visit_leaves, lent to the visitor for the call. A corrupt
// cell fails only when reached, after the cells before it were handed over.
class LeafCells {
 public:
  LeafCells(const LeafCells&) = delete;
  LeafCells& operator=(const LeafCells&) = delete;

  std::size_t size() const { return size_; }
  // Cell i: its value viewed in the leaf image or, when it spilled, in a
  // buffer the next spilled cell of this leaf reuses. When the scan counts
  // cells, the cell is counted (in the store's counter once the visitor
  // returns from the leaf).
  // REQUIRES: i < size()
  Result<LeafCell> cell(std::size_t i) {
    assert(i < size_);
    if (!parsed_) parse();
    // Scans pass here once per row: a value lying whole in the leaf is handed
    // over without a call; anything else takes the checked way.
    if (i < in_page_.size() && in_page_[i].whole) {
      const InPage& c = in_page_[i];
      counted_ += count_cells_;
      last_spilled_ = false;
      return LeafCell{c.key, page_.subspan(c.offset, c.length)};
    }
    return cell_checked(i);
  }
  // The overflow pages of the value cell(i) last handed over when it spilled
  // (empty when it lay in the leaf): they can change while the leaf keeps
  // its bytes. Valid until the next call of cell().
  std::span<const std::uint32_t> overflow_pages() const;

 private:
  friend class Tree;
  // Where the cells of the leaf lie, read in one pass up to the first cell
  // that fails to decode; `whole` when the value lies within the page.
  struct InPage {
    std::int64_t key;
    std::size_t offset;
    std::size_t length;
    bool whole;
  };
  // The cell count is read from the leaf's header alone; where the cells
  // lie is read when the first cell is asked for, so a leaf passed over
  // whole (by its size) costs no cell parsing.
  LeafCells(btree::Cursor& cursor, ByteView page, bool count_cells, std::vector<InPage>& in_page);
  void parse();
  Result<LeafCell> cell_checked(std::size_t i);

  btree::Cursor& cursor_;
  ByteView page_;
  std::size_t size_;
  bool count_cells_;
  std::uint64_t counted_ = 0;  // added to the store's counter once per leaf
  std::vector<InPage>& in_page_;
  bool parsed_ = false;
  bool last_spilled_ = false;
  Bytes spill_;
};

// One B-tree of a store. Costs nothing to build.
class Tree {
 public:
  Tree(Store& store, std::uint32_t root) : store_(store), root_(root) {}
  std::uint32_t root() const { return root_; }

  // Inserts or replaces.
  Status insert(std::int64_t key, ByteView value);
  // Deletes `key`; true when it was present. An absent key is no error.
  Result<bool> remove(std::int64_t key);
  Result<std::optional<Bytes>> get(std::int64_t key);
  // get without copying: the value viewed in its lent page.
  Result<std::optional<ValueRef>> find(std::int64_t key);
  // find for each of `keys` in turn, handing visit(i, answer for keys[i])
  // each answer; visit returns false to stop. The first error is find's.
  // The lookups overlap their cache misses, so a few keys past the one visit
  // stops at may have been looked up; nothing of them is reported.
  using FoundVisitor = base::FunctionRef<bool(std::size_t, std::optional<ValueRef>&)>;
  Status find_each(std::span<const std::int64_t> keys, FoundVisitor visit);
  // The pairs for ascending `keys` that exist, ascending, each once.
  Result<std::vector<KeyValue>> get_many(std::span<const std::int64_t> keys);
  Result<std::optional<std::int64_t>> max_key();
  // Every pair, ascending; counts one whole-tree scan.
  Result<std::vector<KeyValue>> full_scan();
  // The pairs with lo <= key <= hi, ascending.
  Result<std::vector<KeyValue>> range_scan(std::int64_t lo, std::int64_t hi);
  // full_scan and range_scan without copies: visit(key, value) sees each
  // pair in place and returns false to stop.
  using PairVisitor = std::function<bool(std::int64_t key, ByteView value)>;
  Status visit_all(const PairVisitor& visit);
  Status visit_range(std::int64_t lo, std::int64_t hi, const PairVisitor& visit);
  // The leaves from the leftmost along the sibling chain, each handed to
  // visit(leaf), which returns false to stop; keys therefore arrive
  // ascending, each once. Leaves are read around the page cache, so a scan
  // neither evicts nor pins pages. A chain longer than the file has pages is
  // corruption, not a loop. `count` says what the scan adds to the counters.
  using LeafVisitor = std::function<bool(LeafCells& leaf)>;
  Status visit_leaves(ScanCount count, const LeafVisitor& visit);
  // Number of keys, from the store's cache or counted along the leaf level.
  Result<std::uint64_t> count_cells();
  // The pages a descent to the first leaf passes, root first and that leaf
  // last: where visit_leaves starts its walk along the sibling chain.
  Result<std::vector<std::uint32_t>> first_leaf_path();
  // The leaf at `page` handed to visit(leaf, its sibling's page or 0);
  // a page that is no leaf is corruption. Counts nothing.
  using OneLeafVisitor = std::function<Status(LeafCells& leaf, std::uint32_t sibling)>;
  Status visit_leaf(std::uint32_t page, const OneLeafVisitor& visit);

  // Whether the root page holds a B-tree page; one never formatted (zeroes)
  // does not.
  Result<bool> formatted();
  // Writes an empty leaf over the root page.
  // REQUIRES: a write transaction is open.
  Status format_empty();

 private:
  friend class TreeRun;
  btree::Cursor cursor();
  Status insert_along(std::int64_t key, ByteView value, btree::RouteMemo* memo);
  // TreeRun::replace_each for the leading pairs one leaf holds: how many it
  // wrote (0: the first is left to insert_along). Nothing outside a write
  // transaction, where each insert commits on its own.
  Result<std::size_t> replace_in_leaf_along(std::span<const std::int64_t> keys, std::span<const ByteView> values,
                                            btree::RouteMemo* memo);
  Store& store_;
  std::uint32_t root_;
};

// Tree::insert for a run of writes to one tree that nothing else changes
// meanwhile (no other writer, no rollback between them): a key that goes to
// the leaf the last one went to is routed there without searching the
// interior pages again. The pages written are the same as Tree::insert's.
class TreeRun {
 public:
  explicit TreeRun(Tree tree);
  ~TreeRun();
  TreeRun(const TreeRun&) = delete;
  TreeRun& operator=(const TreeRun&) = delete;
  Status insert(std::int64_t key, ByteView value);
  // insert of each (keys[i], values[i]) in turn, where the keys that replace
  // values a leaf holds are written to it in one change: the pages written
  // are the same as insert's one by one. Keys ascending cost least.
  // REQUIRES: keys.size() == values.size()
  Status replace_each(std::span<const std::int64_t> keys, std::span<const ByteView> values);

 private:
  Tree tree_;
  bool started_ = false;
  std::unique_ptr<btree::RouteMemo> memo_;
};

}  // namespace ravezeveze
