// Store and Tree: the storage engine's interface to the SQL engine, the
// engine connection and the Python class.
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
// Thread safety: every method may be called from several threads, but callers
// serialise tree operations (the connection's or the Python object's mutex);
// the store guards only its own caches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

#include "ravezeveze/btree/cursor.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/error.h"
#include "ravezeveze/pager.h"

namespace ravezeveze {

using btree::KeyValue;

class Store {
 public:
  explicit Store(std::unique_ptr<Pager> pager);
  static std::unique_ptr<Store> from_pager(std::unique_ptr<Pager> pager);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Pager& pager() { return *pager_; }
  // The path the pager was opened with, exactly as given.
  const std::string& path() const { return pager_->path(); }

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
  Status checkpoint();
  // Moves a read-only store to the newest snapshot; true when it moved.
  Result<bool> refresh_read_only();
  void set_cache_pages(std::optional<std::size_t> pages);
  Status unlock();
  bool is_open() const;
  Result<std::uint32_t> db_size();
  // Violations found in the tree at `root` and the file around it.
  Result<std::vector<std::string>> check_integrity(std::uint32_t root);

  std::uint64_t full_scan_count() const;
  void reset_full_scan_count();
  std::uint64_t cells_visited_count() const;
  void reset_cells_visited_count();

  // Adds `delta` to a cached count (saturating); an uncached root stays uncached.
  void adjust_cell_count(std::uint32_t root, std::int64_t delta);

 private:
  friend class Tree;
  using Counts = std::unordered_map<std::uint32_t, std::uint64_t>;

  // Runs f on the cell counts under their mutex. An exception escaping f
  // poisons the cache for good: from then on it is emptied at every use.
  template <class F>
  auto with_counts(F&& f) {
    base::MutexLock lock(counts_mu_);
    if (counts_poisoned_) counts_.clear();
    try {
      return f(counts_);
    } catch (...) {
      counts_poisoned_ = true;
      throw;
    }
  }
  void forget_count(std::uint32_t root);
  // Runs `change` in the open transaction, or in one of its own.
  template <class T, class F>
  Result<T> autocommit(F&& change);

  std::unique_ptr<Pager> pager_;
  base::Mutex counts_mu_;
  bool counts_poisoned_ GUARDED_BY(counts_mu_) = false;
  Counts counts_ GUARDED_BY(counts_mu_);
  base::Mutex begin_mu_;
  std::optional<Counts> counts_at_begin_ GUARDED_BY(begin_mu_);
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
  // get without copying: the value viewed in its lent page (see btree::ValueRef).
  Result<std::optional<btree::ValueRef>> find(std::int64_t key) { return cursor().find(key); }
  // The pairs for ascending `keys` that exist, ascending, each once.
  Result<std::vector<KeyValue>> get_many(std::span<const std::int64_t> keys);
  Result<std::optional<std::int64_t>> max_key();
  // Every pair, ascending; counts one whole-tree scan.
  Result<std::vector<KeyValue>> full_scan();
  // The pairs with lo <= key <= hi, ascending.
  Result<std::vector<KeyValue>> range_scan(std::int64_t lo, std::int64_t hi);
  // full_scan and range_scan without copies: visit(key, value) sees each
  // pair in place and returns false to stop (btree::Cursor::visit_all).
  template <class F>
  Status visit_all(F&& visit) { return cursor().visit_all(std::forward<F>(visit)); }
  template <class F>
  Status visit_range(std::int64_t lo, std::int64_t hi, F&& visit) {
    return cursor().visit_range(lo, hi, std::forward<F>(visit));
  }
  // Number of keys, from the store's cache or counted along the leaf level.
  Result<std::uint64_t> count_cells();

 private:
  btree::Cursor cursor() { return btree::Cursor(*store_.pager_, root_); }
  Store& store_;
  std::uint32_t root_;
};

}  // namespace ravezeveze
