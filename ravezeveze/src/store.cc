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

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cassert>
#include <limits>

#include "btree/cursor.h"
#include "btree/page.h"
#include "btree/try.h"
#include "check.h"
#include "pager.h"
#include "store_access.h"

namespace ravezeveze {

Store::Store(std::unique_ptr<Pager> pager) : pager_(std::move(pager)) {}

Store::~Store() = default;

const std::string& Store::path() const { return pager_->path(); }

Result<std::unique_ptr<Store>> Store::open(std::string_view path) {
  return StoreAccess::from_pager(RZ_TRY(Pager::open(path)));
}

Result<std::unique_ptr<Store>> Store::open_read_only(std::string_view path, bool hold_writers) {
  return StoreAccess::from_pager(RZ_TRY(Pager::open_read_only(path, hold_writers)));
}

// Inside an open transaction the change just joins it: a failure is handed back with no rollback,
// and whoever opened the transaction decides what becomes of the pages already touched. Otherwise
// a failed change and a failed commit both fall through to the rollback below, whose own status is
// dropped so that the caller gets the first error.
template <class T, class F>
Result<T> Store::autocommit(F&& change) {
  if (pager_->tx_open()) return change();
  RZ_CHECK(pager_->begin_write());
  Result<T> result = change();
  if (result) {
    Status committed = pager_->commit();
    if (committed) return result;
    // Turns a change that succeeded into the commit's error, so a value such as a new root page
    // number never reaches the caller for work that was not committed.
    result = fail(std::move(committed.error()));
  }
  (void)pager_->rollback();
  return result;
}

// Keeps a copy of the cell counts as they stood when the transaction opened, for rollback to put
// back. autocommit calls the pager's begin_write directly and so takes no copy; its callers drop
// the one tree's count on failure instead.
Status Store::begin_write() {
  RZ_CHECK(pager_->begin_write());
  Counts copy = with_counts([](Counts& c) { return c; });
  base::MutexLock lock(begin_mu_);
  counts_at_begin_ = std::move(copy);
  return {};
}

Status Store::commit() {
  // A failed commit returns here with counts_at_begin_ still set, so a rollback that follows can
  // still restore the counts.
  RZ_CHECK(pager_->commit());
  base::MutexLock lock(begin_mu_);
  counts_at_begin_.reset();
  return {};
}

Status Store::rollback() {
  std::optional<Counts> saved;
  {
    base::MutexLock lock(begin_mu_);
    // The swap also empties counts_at_begin_, so one copy is never restored twice.
    saved.swap(counts_at_begin_);
  }
  with_counts([&](Counts& c) {
    // Without a copy from begin_write nothing tells which counts still hold, so all are dropped
    // and count_cells recounts a tree when next asked.
    if (saved)
      c = std::move(*saved);
    else
      c.clear();
  });
  return pager_->rollback();
}

// An empty change still runs the pager's begin and commit when no transaction is open; inside one
// it does nothing.
Status Store::flush() {
  return autocommit<void>([] { return Status{}; });
}

// The new page's number is the tree's root from then on. Extending the file and formatting the
// leaf share one transaction, so when autocommit opened it, a failed format takes the extension
// back too.
Result<std::uint32_t> Store::create_tree() {
  return autocommit<std::uint32_t>([&]() -> Result<std::uint32_t> {
    std::uint32_t page = RZ_TRY(pager_->extend_file());
    RZ_CHECK(btree::init_root_leaf(*pager_, page));
    return page;
  });
}

Status Store::enable_wal_mode() { return pager_->enable_wal_mode(); }

bool Store::wal_mode() const { return pager_->wal_mode(); }

Status Store::checkpoint() { return pager_->checkpoint(); }

Result<bool> Store::refresh_read_only(bool hold_if_unchanged) {
  bool moved = RZ_TRY(pager_->refresh_ro_snapshot(hold_if_unchanged));
  // The cached counts describe the view just replaced. An unmoved view keeps them, which spares a
  // recount after a refresh that found nothing new.
  if (moved) with_counts([](Counts& c) { c.clear(); });
  return moved;
}

bool Store::read_only_unmoved() { return pager_->ro_snapshot_unmoved(); }

std::optional<std::vector<std::uint32_t>> Store::pages_changed_by_refresh() const {
  return pager_->pages_changed_by_refresh();
}

// Brackets one statement's reads. The pager counts the depth, so these may nest: only the end of
// the outermost one lets go of the main-file lock kept for the statement.
Store::StatementReads::StatementReads(Store& store) : store_(store) { store_.pager_->begin_statement_reads(); }

Store::StatementReads::~StatementReads() { store_.pager_->end_statement_reads(); }

Status Store::revalidate_snapshot_fence() { return pager_->revalidate_ro_snapshot_fence(); }

// Ends the hold that an open with hold_writers took; with none held this changes nothing.
void Store::release_writers() { pager_->release_writers(); }

// Device and inode name the file, and the birth time tells it from a later file that was given the
// same inode number. The result is empty when statx fails.
std::optional<FileIdentity> Store::file_identity() {
  std::optional<FileIdentity> out;
  (void)pager_->with_file([&](int fd) -> Status {
    struct statx stx {};
    // The empty path with AT_EMPTY_PATH asks about the open descriptor itself, so a file since
    // renamed or replaced at the path does not change the answer.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0) return {};
    // Some filesystems report no birth time and leave this bit clear; zeros then stand in for it.
    const bool born = (stx.stx_mask & STATX_BTIME) != 0;
    out = FileIdentity{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, born ? stx.stx_btime.tv_sec : 0,
                       born ? stx.stx_btime.tv_nsec : 0};
    return {};
  });
  return out;
}

void Store::set_cache_pages(std::optional<std::size_t> pages) { pager_->set_cache_budget(pages); }

void Store::set_busy_timeout(std::chrono::milliseconds patience) { pager_->set_busy_timeout(patience); }

Status Store::unlock() { return pager_->unlock(); }

bool Store::is_open() const { return pager_->is_open(); }

Result<std::uint32_t> Store::db_size() { return pager_->read_header_u32(kHeaderDbSize); }

Result<std::uint32_t> Store::free_page_count() { return pager_->read_header_u32(kHeaderFreePageCount); }

Result<std::vector<std::string>> Store::check_integrity(std::uint32_t root) {
  std::vector<std::uint32_t> reserved;
  // Pages 2 and 3 are passed as reserved unless one is the root being checked: root 7 gives {2,
  // 3}, root 2 gives {3}.
  for (std::uint32_t p : {2u, 3u})
    if (p != root) reserved.push_back(p);
  return check_integrity_with_reserved(*pager_, root, reserved);
}

std::uint64_t Store::read_count() const { return pager_->read_count(); }
void Store::reset_read_count() { pager_->reset_read_count(); }
std::uint64_t Store::full_scan_count() const { return pager_->full_scan_count(); }
void Store::reset_full_scan_count() { pager_->reset_full_scan_count(); }
std::uint64_t Store::cells_visited_count() const { return pager_->cells_visited(); }
void Store::reset_cells_visited_count() { pager_->reset_cells_visited(); }

void Store::adjust_cell_count(std::uint32_t root, std::int64_t delta) {
  with_counts([&](Counts& c) {
    auto it = c.find(root);
    // A change of +1 says nothing about the total when no total is known, so an absent entry stays
    // absent until a full count.
    if (it == c.end()) return;
    std::uint64_t n = it->second;
    if (delta < 0) {
      // Negating the smallest int64 would overflow, so its magnitude, 2^63, is written out
      // directly.
      std::uint64_t down = delta == std::numeric_limits<std::int64_t>::min()
                               ? std::uint64_t{1} << 63
                               : static_cast<std::uint64_t>(-delta);
      // Stops at zero rather than wrapping: a count of 3 lowered by 5 becomes 0.
      it->second = n > down ? n - down : 0;
    } else {
      std::uint64_t up = static_cast<std::uint64_t>(delta);
      // Compares against the room left, since n + up could itself wrap before a test on the sum.
      it->second = n > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                      : n + up;
    }
  });
}

void Store::remember_cell_count(std::uint32_t root, std::uint64_t count) {
  with_counts([&](Counts& c) { c[root] = count; });
}

std::optional<std::uint64_t> Store::cached_cell_count(std::uint32_t root) {
  return with_counts([&](Counts& c) -> std::optional<std::uint64_t> {
    auto it = c.find(root);
    if (it == c.end()) return std::nullopt;
    return it->second;
  });
}

void Store::forget_count(std::uint32_t root) {
  with_counts([&](Counts& c) { c.erase(root); });
}

Status Tree::insert(std::int64_t key, ByteView value) { return insert_along(key, value, nullptr); }

Status Tree::insert_along(std::int64_t key, ByteView value, btree::RouteMemo* memo) {
  auto added =
      store_.autocommit<bool>([&] { return btree::Cursor(*store_.pager_, root_, memo).insert(key, value); });
  if (!added) {
    store_.forget_count(root_);
    return fail(std::move(added.error()));
  }
  // Reached only once the change has been committed or has joined the open transaction. Replacing
  // an existing key's value reports false and leaves the count alone.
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

TreeRun::TreeRun(Tree tree) : tree_(tree) {}
TreeRun::~TreeRun() = default;

Status TreeRun::insert(std::int64_t key, ByteView value) {
  // A run of one write gains nothing from a route: the first goes as
  // Tree::insert does, and noting starts with the second.
  if (!started_) {
    started_ = true;
    return tree_.insert(key, value);
  }
  if (!memo_) memo_ = std::make_unique<btree::RouteMemo>();
  auto done = tree_.insert_along(key, value, memo_.get());
  if (!done) memo_->clear();  // a rollback may have put other pages back
  return done;
}

// Replaces as many pairs as it can in one leaf, then falls back to a single insert when none could
// be done. With five keys, a first call that does three moves to index 3; if the next does none,
// that key is inserted and the loop goes on at 4. Outside a transaction the leaf step does
// nothing, so each pair commits by itself and a failure leaves the earlier ones committed.
Status TreeRun::replace_each(std::span<const std::int64_t> keys, std::span<const ByteView> values) {
  assert(keys.size() == values.size());
  // Makes a later insert on this run use the route memo from its first call.
  started_ = true;
  if (!memo_) memo_ = std::make_unique<btree::RouteMemo>();
  for (std::size_t at = 0; at < keys.size();) {
    auto done = tree_.replace_in_leaf_along(keys.subspan(at), values.subspan(at), memo_.get());
    if (!done) {
      memo_->clear();
      return fail(std::move(done.error()));
    }
    if (*done > 0) {
      at += *done;
      continue;
    }
    auto one = tree_.insert_along(keys[at], values[at], memo_.get());
    if (!one) {
      memo_->clear();
      return one;
    }
    ++at;
  }
  return {};
}

// Returns how many pairs from the front were replaced; 0 tells the caller to insert the next one
// singly. Replacing adds no cells, so success leaves the cached count as it is.
Result<std::size_t> Tree::replace_in_leaf_along(std::span<const std::int64_t> keys, std::span<const ByteView> values,
                                                btree::RouteMemo* memo) {
  // The cursor writes here without autocommit around it, so there must already be a transaction to
  // undo a partial change.
  if (!store_.pager_->tx_open()) return 0;
  auto done = btree::Cursor(*store_.pager_, root_, memo).replace_in_leaf(keys, values);
  if (!done) store_.forget_count(root_);
  return done;
}

btree::Cursor Tree::cursor() { return btree::Cursor(*store_.pager_, root_); }

Result<std::optional<Bytes>> Tree::get(std::int64_t key) { return cursor().get(key); }

Result<std::optional<ValueRef>> Tree::find(std::int64_t key) { return cursor().find(key); }

Status Tree::find_each(std::span<const std::int64_t> keys, FoundVisitor visit) {
  return cursor().find_each(keys, visit);
}

Result<std::vector<KeyValue>> Tree::get_many(std::span<const std::int64_t> keys) { return cursor().get_many(keys); }

Result<std::optional<std::int64_t>> Tree::max_key() { return cursor().max_key(); }

Result<std::vector<KeyValue>> Tree::full_scan() { return cursor().full_scan(); }

Result<std::vector<KeyValue>> Tree::range_scan(std::int64_t lo, std::int64_t hi) {
  return cursor().range_scan(lo, hi);
}

Status Tree::visit_all(const PairVisitor& visit) { return cursor().visit_all(visit); }

Status Tree::visit_range(std::int64_t lo, std::int64_t hi, const PairVisitor& visit) {
  return cursor().visit_range(lo, hi, visit);
}

// Borrows the cursor, the page bytes and the in_page vector, so it must not outlive them.
// visit_leaves lends the same vector to leaf after leaf, which reuses its capacity.
LeafCells::LeafCells(btree::Cursor& cursor, ByteView page, bool count_cells, std::vector<InPage>& in_page)
    : cursor_(cursor), page_(page), size_(btree::read_leaf_header(page).cell_count), count_cells_(count_cells),
      in_page_(in_page) {}

void LeafCells::parse() {
  parsed_ = true;
  in_page_.clear();
  in_page_.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    // The quick decoder is tried first, and a cell it declines gets the full check. A cell that
    // fails that too ends the loop, so in_page_ can hold fewer than size_ entries.
    std::optional<btree::RawLeafCell> c = btree::quick_leaf_cell(page_, i, btree::kInlineLimit);
    if (!c) {
      auto checked = btree::read_leaf_cell_raw(page_, i, btree::kInlineLimit);
      if (!checked) break;  // reported by cell_checked when the visitor reaches it
      c = *checked;
    }
    // The offset is tested first so that the subtraction cannot wrap, and a huge length cannot
    // overflow a sum. In a 100-byte page, offset 90 with length 20 fails because only 10 bytes
    // remain.
    const bool whole =
        !c->spilled && c->payload_offset <= page_.size() && c->payload_len <= page_.size() - c->payload_offset;
    in_page_.push_back({c->key, c->payload_offset, static_cast<std::size_t>(c->payload_len), whole});
  }
}

Result<LeafCell> LeafCells::cell_checked(std::size_t i) {
  btree::RawLeafCell c = RZ_TRY(btree::read_leaf_cell_raw(page_, i, btree::kInlineLimit));
  // Cleared before the value is fetched, so after a failure overflow_pages returns nothing rather
  // than a chain read for another cell.
  last_spilled_ = false;
  ByteView value = RZ_TRY(cursor_.value_view(page_, c, spill_));
  last_spilled_ = c.spilled;
  // Adds 1 or 0, and only after the value was read, so a cell that fails is not counted.
  counted_ += count_cells_;
  return LeafCell{c.key, value};
}

std::span<const std::uint32_t> LeafCells::overflow_pages() const {
  if (!last_spilled_) return {};
  return cursor_.chain_pages();
}

Status Tree::visit_leaves(ScanCount count, const LeafVisitor& visit) {
  Pager& pager = *store_.pager_;
  // Counted before the walk, as the page-cache scan it stands for did.
  if (count == ScanCount::WholeTree) pager.note_full_scan();
  btree::Cursor walker = cursor();
  std::vector<LeafCells::InPage> in_page;
  return walker.scan_leaves([&](ByteView page) {
    LeafCells leaf(walker, page, count == ScanCount::Cells, in_page);
    const bool more = visit(leaf);
    // Noted once per leaf, also when the visitor asks to stop, so cells read before an early end
    // still count.
    if (leaf.counted_ != 0) pager.note_cells_visited(leaf.counted_);
    return more;
  });
}

Result<std::vector<std::uint32_t>> Tree::first_leaf_path() {
  btree::Cursor walker = cursor();
  // No key sorts below the smallest int64, so seeking it descends to the first leaf.
  const std::uint32_t leaf = RZ_TRY(walker.move_to(std::numeric_limits<std::int64_t>::min())).first;
  std::vector<std::uint32_t> pages;
  for (const btree::PathEntry& e : walker.path()) pages.push_back(e.page);
  pages.push_back(leaf);
  return pages;
}

// Visits one leaf without walking the chain and hands over its sibling, so the caller can choose
// whether to go on. The cells read this way are not added to the visited count.
Status Tree::visit_leaf(std::uint32_t page, const OneLeafVisitor& visit) {
  // Held until the visitor returns, since the cells are views into this page.
  PageRef img = RZ_TRY(store_.pager_->read_page_ref(page));
  if (RZ_TRY(btree::page_kind(img)) != btree::PageKind::Leaf)
    return fail(StoreError::integrity("page " + std::to_string(page) + " in the leaf chain is no leaf"));
  btree::Cursor walker = cursor();
  std::vector<LeafCells::InPage> in_page;
  LeafCells leaf(walker, img, false, in_page);
  return visit(leaf, btree::get_sibling(img));
}

Result<bool> Tree::formatted() {
  PageRef page = RZ_TRY(store_.pager_->read_page_ref(root_));
  // A page whose kind cannot be told counts as unformatted; only a failed read is an error.
  return btree::page_kind(page).has_value();
}

Status Tree::format_empty() {
  // Writes the page with no autocommit of its own, so the caller must have opened the transaction.
  assert(store_.pager_->tx_open());
  return btree::init_root_leaf(*store_.pager_, root_);
}

Result<std::uint64_t> Tree::count_cells() {
  if (auto cached = store_.cached_cell_count(root_)) return *cached;
  std::uint32_t first = RZ_TRY(cursor().leftmost_leaf());
  std::uint64_t count = first == 0 ? 0 : RZ_TRY(store_.pager_->count_leaf_cells(first, 3, 8));
  // Later inserts and removes adjust this entry, so the leaves are walked again only after it has
  // been dropped.
  store_.with_counts([&](Store::Counts& c) { c[root_] = count; });
  return count;
}

}  // namespace ravezeveze
