// Store and Tree facade.
//
// Autocommit order: begin, change, commit. Beginning first lets the rollback
// journal record the before-image of every page the change touches, so a
// crash during the commit can always be undone; and a change that fails
// part-way (a split that freed chains but did not finish) is rolled back at
// once instead of being written out by the next commit.
//
// The cell-count cache changes only after the change it reflects has joined
// the open transaction or been committed; whenever that is uncertain (a
// failed change or commit), the tree's entry is dropped and recounted later.
#include "ravezeveze/store.h"

#include <limits>

#include "btree/try.h"
#include "ravezeveze/check.h"

namespace ravezeveze {

Store::Store(std::unique_ptr<Pager> pager) : pager_(std::move(pager)) {}

std::unique_ptr<Store> Store::from_pager(std::unique_ptr<Pager> pager) {
  return std::make_unique<Store>(std::move(pager));
}

template <class T, class F>
Result<T> Store::autocommit(F&& change) {
  if (pager_->tx_open()) return change();
  RZ_CHECK(pager_->begin_write());
  Result<T> result = change();
  if (result) {
    Status committed = pager_->commit();
    if (committed) return result;
    result = fail(std::move(committed.error()));
  }
  (void)pager_->rollback();
  return result;
}

Status Store::begin_write() {
  RZ_CHECK(pager_->begin_write());
  Counts copy = with_counts([](Counts& c) { return c; });
  base::MutexLock lock(begin_mu_);
  counts_at_begin_ = std::move(copy);
  return {};
}

Status Store::commit() {
  RZ_CHECK(pager_->commit());
  base::MutexLock lock(begin_mu_);
  counts_at_begin_.reset();
  return {};
}

Status Store::rollback() {
  std::optional<Counts> saved;
  {
    base::MutexLock lock(begin_mu_);
    saved.swap(counts_at_begin_);
  }
  with_counts([&](Counts& c) {
    if (saved)
      c = std::move(*saved);
    else
      c.clear();
  });
  return pager_->rollback();
}

Status Store::flush() {
  return autocommit<void>([] { return Status{}; });
}

Result<std::uint32_t> Store::create_tree() {
  return autocommit<std::uint32_t>([&]() -> Result<std::uint32_t> {
    std::uint32_t page = RZ_TRY(pager_->extend_file());
    RZ_CHECK(btree::init_root_leaf(*pager_, page));
    return page;
  });
}

Status Store::enable_wal_mode() { return pager_->enable_wal_mode(); }

Status Store::checkpoint() { return pager_->checkpoint(); }

Result<bool> Store::refresh_read_only() {
  bool moved = RZ_TRY(pager_->refresh_ro_snapshot());
  if (moved) {
    base::MutexLock lock(counts_mu_);
    counts_.clear();
  }
  return moved;
}

void Store::set_cache_pages(std::optional<std::size_t> pages) { pager_->set_cache_budget(pages); }

Status Store::unlock() { return pager_->unlock(); }

bool Store::is_open() const { return pager_->is_open(); }

Result<std::uint32_t> Store::db_size() { return pager_->read_header_u32(kHeaderDbSize); }

Result<std::vector<std::string>> Store::check_integrity(std::uint32_t root) {
  std::vector<std::uint32_t> reserved;
  for (std::uint32_t p : {2u, 3u})
    if (p != root) reserved.push_back(p);
  return check_integrity_with_reserved(*pager_, root, reserved);
}

std::uint64_t Store::full_scan_count() const { return pager_->full_scan_count(); }
void Store::reset_full_scan_count() { pager_->reset_full_scan_count(); }
std::uint64_t Store::cells_visited_count() const { return pager_->cells_visited(); }
void Store::reset_cells_visited_count() { pager_->reset_cells_visited(); }

void Store::adjust_cell_count(std::uint32_t root, std::int64_t delta) {
  with_counts([&](Counts& c) {
    auto it = c.find(root);
    if (it == c.end()) return;
    std::uint64_t n = it->second;
    if (delta < 0) {
      std::uint64_t down = delta == std::numeric_limits<std::int64_t>::min()
                               ? std::uint64_t{1} << 63
                               : static_cast<std::uint64_t>(-delta);
      it->second = n > down ? n - down : 0;
    } else {
      std::uint64_t up = static_cast<std::uint64_t>(delta);
      it->second = n > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                      : n + up;
    }
  });
}

void Store::forget_count(std::uint32_t root) {
  with_counts([&](Counts& c) { c.erase(root); });
}

Status Tree::insert(std::int64_t key, ByteView value) {
  auto added = store_.autocommit<bool>([&] { return cursor().insert(key, value); });
  if (!added) {
    store_.forget_count(root_);
    return fail(std::move(added.error()));
  }
  if (*added) store_.adjust_cell_count(root_, 1);
  return {};
}

Result<bool> Tree::remove(std::int64_t key) {
  auto removed = store_.autocommit<bool>([&] { return cursor().remove(key); });
  if (!removed) {
    store_.forget_count(root_);
    return removed;
  }
  if (*removed) store_.adjust_cell_count(root_, -1);
  return removed;
}

Result<std::optional<Bytes>> Tree::get(std::int64_t key) { return cursor().get(key); }

Result<std::vector<KeyValue>> Tree::get_many(std::span<const std::int64_t> keys) { return cursor().get_many(keys); }

Result<std::optional<std::int64_t>> Tree::max_key() { return cursor().max_key(); }

Result<std::vector<KeyValue>> Tree::full_scan() { return cursor().full_scan(); }

Result<std::vector<KeyValue>> Tree::range_scan(std::int64_t lo, std::int64_t hi) {
  return cursor().range_scan(lo, hi);
}

Result<std::uint64_t> Tree::count_cells() {
  auto cached = store_.with_counts([&](Store::Counts& c) -> std::optional<std::uint64_t> {
    auto it = c.find(root_);
    if (it == c.end()) return std::nullopt;
    return it->second;
  });
  if (cached) return *cached;
  std::uint32_t first = RZ_TRY(cursor().leftmost_leaf());
  std::uint64_t count = first == 0 ? 0 : RZ_TRY(store_.pager_->count_leaf_cells(first, 3, 8));
  store_.with_counts([&](Store::Counts& c) { c[root_] = count; });
  return count;
}

}  // namespace ravezeveze
