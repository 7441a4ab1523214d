// Write transactions and the rollback journal.
//
// Pager::commit, here, gathers the transaction's changed pages and hands them
// to the commit of the file's mode: the rollback-journal commit below
// (commit_journal), or the write-ahead commit in wal.cc (commit_wal). Both
// keep the transaction open when they fail before their durable point.
//
// Journal file "<db>.journal", big-endian:
//   0   "ZARVI-JRN2" (older files: "ZARVI-JRNL", no checksum)
//   10  two zero bytes
//   12  record count (u32); 0 until the commit seals the journal
//   16  count records: page number (u32), the page's 8192-byte on-disk image
//   ..  checksum s0, s1 (u32 each; journal_checksum), current format only
//
// Commit order: journal file created, records and checksum, sync journal,
// record count, sync journal, pages into the database file, sync database
// file, delete journal, sync directory. The journal file is made by the
// commit; until then the before-images are kept in memory, so a transaction
// that changed nothing writes and syncs nothing. A crash before the count
// reaches the disk leaves an unsealed journal (deleted at the next open) and
// an untouched database file; a crash after it leaves a sealed journal whose
// before-images the next writer open writes back, cutting the file back to
// its old end. Once the database file is synced, the transaction is
// committed as soon as its journal can no longer undo it: deleted, or when
// it cannot be, neutralised (count 0). A failure after that is not reported;
// if neither reaches the file the commit fails and stays open for rollback.
//
// A commit that fails after it began writing the database file leaves the
// file half-changed; its rollback writes the before-images back and syncs
// before removing the journal. If even that fails the sealed journal stays on
// disk and the pager refuses new transactions until a reopen recovers it.
//
// Readers. The write phase, from the seal to the journal's removal, holds the
// main-file write lock (main_file_lock.h). A commit waits for readers in
// flight at most the pager's busy timeout, before it makes the journal:
// giving up leaves no journal, an untouched database file and the
// transaction open, so the commit can be tried again or rolled back. A
// rollback with nothing to undo in the file waits for no one.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "pager_state.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze {

// ---------------------------------------------------------------- journal file

Status Journal::create_file() {
  auto fd = io::create_fresh_file(path);
  if (!fd) return fail(std::move(fd.error()));
  std::uint8_t header[kJournalHeader] = {};
  std::memcpy(header, kJournalMagic, 10);
  if (auto st = io::pwrite_all(fd->get(), header, sizeof header, 0); !st) return st;
  if (auto st = io::fsync_parent_directory(path); !st) return st;
  file = std::move(*fd);
  return {};
}

JournalFormat journal_format(const std::uint8_t* header) {
  if (header[10] != 0 || header[11] != 0) return JournalFormat::kNone;
  if (std::memcmp(header, kJournalMagic, 10) == 0) return JournalFormat::kCurrent;
  if (std::memcmp(header, kJournalMagicLegacy, 10) == 0) return JournalFormat::kLegacy;
  return JournalFormat::kNone;
}

void Journal::record_before_image(std::uint32_t n, PageImage image) {
  if (!seen.insert(n).second) return;
  records.emplace_back(n, std::move(image));
}

const PageImage* Journal::before_image(std::uint32_t n) const {
  if (!seen.contains(n)) return nullptr;
  for (const auto& [page, image] : records)
    if (page == n) return &image;
  return nullptr;
}

std::array<std::uint8_t, 8> journal_checksum(std::uint32_t count, const PageList& records) {
  std::uint32_t s0 = count, s1 = count;
  for (const auto& [page, image] : records) {
    s0 += s1 + page;
    s1 += s0;
    for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
      s0 += get_be32(image.data() + i) + s1;
      s1 += get_be32(image.data() + i + 4) + s0;
    }
  }
  std::array<std::uint8_t, 8> out;
  put_be32(out.data(), s0);
  put_be32(out.data() + 4, s1);
  return out;
}

Status Journal::flush_pending() {
  if (records.empty()) return {};
  // One write gathered from the records where they lie: no second copy of
  // every before-image.
  std::vector<std::array<std::uint8_t, 4>> numbers(records.size());
  std::vector<iovec> parts;
  parts.reserve(2 * records.size() + 1);
  for (std::size_t i = 0; i < records.size(); ++i) {
    put_be32(numbers[i].data(), records[i].first);
    parts.push_back({numbers[i].data(), 4});
    parts.push_back({records[i].second.data(), records[i].second.size()});
  }
  auto sum = journal_checksum(static_cast<std::uint32_t>(records.size()), records);
  parts.push_back({sum.data(), sum.size()});
  return io::pwritev_all(file.get(), parts, kJournalHeader);
}

namespace {

Status write_journal_count(const Journal& j, std::uint32_t count) {
  std::uint8_t n[4];
  put_be32(n, count);
  if (auto st = io::pwrite_all(j.file.get(), n, 4, 12); !st) return st;
  return io::durable_fsync(j.file.get());
}

// Makes the journal of a transaction whose pages are synced unable to undo
// it: removed, or else its count zeroed through the still-open descriptor.
// Fails only when neither reached the file, so that a journal any later
// open would play back is still there: the transaction is then not
// committed, and stays open for a retry or the rollback. Once one of them
// is in the file, a failed sync afterwards (of the directory, of the zeroed
// count) leaves the commit standing.
Status retire_committed_journal(Journal& j) {
  auto removed = io::remove_file(j.path);
  if (removed) {
    if (!io::fsync_parent_directory(j.path)) (void)write_journal_count(j, 0);
    return {};
  }
  std::uint8_t zero[4] = {};
  if (auto st = io::pwrite_all(j.file.get(), zero, 4, 12); !st) return st;
  (void)io::durable_fsync(j.file.get());
  return {};
}

}  // namespace

// ---------------------------------------------------------------- transactions

Status Pager::begin_write() {
  if (s_->read_only) return fail(StoreError::integrity("begin_write: pager is read-only"));
  if (s_->needs_recovery.load())
    return fail(StoreError::io_custom(
        IoKind::Other,
        "begin_write: a failed commit could not be undone in the database file; reopen the store to recover it"));
  auto db_size = read_header_u32(kHeaderDbSize);
  if (!db_size) return fail(std::move(db_size.error()));
  base::MutexLock lock(s_->tx_mu);
  TxState& tx = s_->tx;
  if (tx.tx_open) return fail(StoreError::integrity("begin_write: a transaction is already open"));
  if (!tx.wal_mode) {
    // The file is made by the commit, when it has pages to write.
    tx.journal = std::make_unique<Journal>();
    tx.journal->path = journal_path_for(s_->path);
  }
  tx.tx_open = true;
  tx.db_size_at_begin = *db_size;
  tx.db_written = false;
  return {};
}

Status Pager::State::capture_before_image(std::uint32_t n) {
  base::MutexLock lock(tx_mu);
  if (!tx.tx_open || tx.wal_mode || n > tx.db_size_at_begin || !tx.journal) return {};
  if (tx.journal->seen.contains(n)) return {};
  auto image = read_main_file_page(n);
  if (!image) return fail(std::move(image.error()));
  tx.journal->record_before_image(n, std::move(*image));
  return {};
}

bool Pager::tx_open() const {
  base::MutexLock lock(s_->tx_mu);
  return s_->tx.tx_open;
}

bool Pager::wal_mode() const {
  base::MutexLock lock(s_->tx_mu);
  return s_->tx.wal_mode;
}

Status Pager::commit() {
  LentPages pages;
  {
    base::MutexLock lock(s_->inner_mu);
    pages.reserve(s_->inner.dirty.size());
    for (std::uint32_t n : s_->inner.dirty) {
      CacheEntry& entry = *s_->inner.find(n);
      s_->stamped(entry);
      pages.emplace_back(n, PageRef(entry.image));
    }
  }
  // Ascending page order keeps the database writes sequential.
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto db_size = read_header_u32(kHeaderDbSize);
  if (!db_size) return fail(std::move(db_size.error()));

  base::MutexLock tx_lock(s_->tx_mu);
  if (!s_->tx.tx_open) return fail(StoreError::integrity("commit: no transaction is open"));
  Status committed = s_->tx.wal_mode ? s_->commit_wal(pages, *db_size) : s_->commit_journal(pages);
  // A commit that failed before its durable point leaves the transaction
  // open, and its pages dirty, for the caller's rollback.
  if (s_->tx.tx_open) return committed;
  tx_lock.unlock();
  {
    base::MutexLock lock(s_->inner_mu);
    s_->clear_dirty();
  }
  return committed;
}

namespace {

// Whether every page the transaction rewrote holds what the file held when
// the transaction first touched it.
bool pages_unchanged(const LentPages& pages, const Journal* j) {
  if (pages.empty()) return !j || j->records.empty();
  if (!j) return false;
  for (const auto& [n, image] : pages)
    if (!j->seen.contains(n)) return false;  // a page the file did not have
  std::unordered_map<std::uint32_t, const PageImage*> before;
  before.reserve(j->records.size());
  for (const auto& [n, image] : j->records) before.emplace(n, &image);
  for (const auto& [n, image] : pages)
    if (std::memcmp(before.at(n)->data(), image.data(), kPageSize) != 0) return false;
  return true;
}

}  // namespace

Status Pager::State::commit_journal(const LentPages& pages) {
  // A commit that changed nothing writes, syncs and waits for nothing. (Once
  // a failed attempt has made the journal, the commit goes the whole way, so
  // that the journal is retired.)
  if (!(tx.journal && tx.journal->file.valid()) && !tx.db_written && pages_unchanged(pages, tx.journal.get())) {
    tx.journal.reset();
    tx.tx_open = false;
    return {};
  }
  // The write phase. Readers stay off the main file from the journal's seal
  // until it is retired, so a sealed journal that a reader sees can only be
  // one left by a writer that died.
  base::MutexLock file_lock(file_mu);
  if (!file.valid()) return fail(StoreError::file_closed());
  int fd = file.get();
  auto write_lock = MainFileLock::for_write(fd, patience());
  if (!write_lock) return fail(std::move(write_lock.error()));
  // Page 1 is rewritten below whatever the transaction changed (its change
  // counter moves). When the transaction left it alone, the file's own
  // page 1 is read once: journaled, so recovery restores the file exactly,
  // counter included, and written back with the counter moved. A retry
  // after a failed attempt takes it from the journal, since that attempt
  // may have torn it in the file.
  PageImage header;
  if (!pages.empty()) {
    if (pages.front().first == 1) {
      // Ascending order: page 1 leads. A copy: the counter is moved in it, not in the cache.
      header.assign(pages.front().second.data(), pages.front().second.data() + kPageSize);
    } else if (const PageImage* kept = tx.journal ? tx.journal->before_image(1) : nullptr) {
      header = *kept;
    } else {
      header.resize(kPageSize);
      if (auto st = io::pread_exact(fd, header.data(), kPageSize, 0); !st) return st;
      if (auto st = verify_page(1, header); !st) return st;
      if (tx.journal) tx.journal->record_before_image(1, header);
    }
  }
  if (tx.journal) {
    Journal& j = *tx.journal;
    if (!j.file.valid())
      if (auto st = j.create_file(); !st) return st;
    if (auto st = j.flush_pending(); !st) return st;
    if (auto st = io::durable_fsync(j.file.get()); !st) return st;
    if (auto st = write_journal_count(j, static_cast<std::uint32_t>(j.records.size())); !st) return st;
  }
  if (!pages.empty()) {
    tx.db_written = true;
    // Page 1 first: its change counter tells readers that the file is changing.
    if (auto st = write_page1_moving_counter(fd, &header); !st) return st;
    for (const auto& [n, image] : pages) {
      if (n == 1) continue;
      auto st = io::pwrite_all(fd, image.data(), kPageSize, std::uint64_t{n - 1} * kPageSize);
      if (!st) return st;
    }
  }
  if (auto st = io::durable_fsync(fd); !st) return st;
  // The pages are synced; the transaction is committed once its journal
  // can no longer undo it. Nothing after that fails the commit.
  if (tx.journal)
    if (auto st = retire_committed_journal(*tx.journal); !st) return st;
  tx.journal.reset();
  tx.tx_open = false;
  tx.db_written = false;
  return {};
}

Status Pager::rollback() {
  base::MutexLock tx_lock(s_->tx_mu);
  TxState& tx = s_->tx;
  if (!tx.tx_open) return {};
  if (tx.wal_mode) {
    if (tx.wal) tx.wal->reset_to_committed();
    tx.tx_open = false;
    tx_lock.unlock();
    base::MutexLock lock(s_->inner_mu);
    for (std::uint32_t n : s_->inner.dirty) s_->drop_page(n);
    s_->inner.dirty.clear();
    return {};
  }

  std::uint32_t start = tx.db_size_at_begin;
  bool db_written = tx.db_written;
  std::unique_ptr<Journal> journal = std::move(tx.journal);
  std::string journal_path = journal_path_for(s_->path);
  tx.tx_open = false;
  tx.db_written = false;
  tx_lock.unlock();

  {
    base::MutexLock lock(s_->inner_mu);
    for (std::uint32_t n : s_->inner.dirty) s_->drop_page(n);
    s_->inner.dirty.clear();
    if (journal)
      for (const auto& [n, image] : journal->records) s_->put_clean(n, image);
  }

  base::MutexLock file_lock(s_->file_mu);
  auto give_up = [&](Status st) {
    // The journal stays on disk as the record of the old pages.
    if (db_written) s_->needs_recovery.store(true);
    return st;
  };
  if (!s_->file.valid()) return give_up(fail(StoreError::file_closed()));
  int fd = s_->file.get();
  auto len = io::file_length(fd);
  if (!len) return give_up(fail(std::move(len.error())));
  const bool shrink = *len > std::uint64_t{start} * kPageSize;
  // Held to the end: a reader must not meet the sealed journal of a failed
  // commit before it is gone.
  std::optional<MainFileLock> write_lock;
  if (db_written || shrink) {
    // Pages to put back wait for readers as a commit does. Pages past the
    // old end (a commit's, or a crashed one's) wait for no one: left there,
    // they are reused as the file grows.
    auto locked = MainFileLock::for_write(fd, db_written ? s_->patience() : std::chrono::milliseconds(0));
    if (locked) {
      write_lock.emplace(std::move(*locked));
    } else if (db_written) {
      return give_up(fail(std::move(locked.error())));
    }
  }
  if (db_written && journal) {
    // The failed commit reached the database file: put the old pages back.
    for (const auto& [n, image] : journal->records) {
      auto st = io::pwrite_all(fd, image.data(), kPageSize, std::uint64_t{n - 1} * kPageSize);
      if (!st) return give_up(std::move(st));
    }
  }
  if (shrink && write_lock) {
    if (auto st = io::truncate_file(fd, std::uint64_t{start} * kPageSize); !st) return give_up(std::move(st));
  }
  if (db_written) {
    if (auto st = io::durable_fsync(fd); !st) return give_up(std::move(st));
  }
  journal.reset();
  (void)io::remove_file(journal_path);
  return {};
}

// ---------------------------------------------------------------- recovery

Status Pager::State::recover_if_needed() {
  std::uint8_t mode = 0;
  {
    base::MutexLock lock(file_mu);
    if (!file.valid()) return {};
    if (!io::pread_exact(file.get(), &mode, 1, 18)) return {};
  }
  if (mode == 2) return recover_wal_on_open(path, wal_path_for(path), kPageSize);
  return recover_journal_on_open(path, journal_path_for(path));
}

Status recover_journal_on_open(std::string_view db_path, std::string_view journal_path) {
  auto data = io::read_whole_file(journal_path, O_NOFOLLOW);
  if (!data) {
    // A link in the journal's place was never written by us: drop the link.
    if (data.error().kind() == StoreError::Kind::Io && data.error().io_error().code == ELOOP)
      (void)io::remove_file(journal_path);
    return {};  // missing or unreadable: nothing to do
  }
  const std::string& j = *data;
  if (j.size() < kJournalHeader) {
    (void)io::remove_file(journal_path);
    return {};
  }
  auto bytes = reinterpret_cast<const std::uint8_t*>(j.data());
  const JournalFormat format = journal_format(bytes);
  if (format == JournalFormat::kNone) {
    (void)io::remove_file(journal_path);
    return {};
  }
  const bool current = format == JournalFormat::kCurrent;
  std::uint32_t count = get_be32(bytes + 12);
  if (count == 0) {
    (void)io::remove_file(journal_path);
    return {};
  }

  auto db = io::open_file(db_path, O_RDWR);
  if (!db) return fail(std::move(db.error()));
  // Readers wait until the old pages are back and the journal is gone; a
  // reader that does not let go fails the open with Busy, to be tried again.
  auto write_lock = MainFileLock::for_write(db->get(), kDefaultBusyTimeout);
  if (!write_lock) return fail(std::move(write_lock.error()));
  auto len = io::file_length(db->get());
  if (!len) return fail(std::move(len.error()));
  std::uint64_t db_pages = *len / kPageSize;

  std::uint64_t need = kJournalHeader + kJournalRecord * std::uint64_t{count} + (current ? 8 : 0);
  if (j.size() < need)
    return fail(StoreError::integrity("journal truncated: have " + std::to_string(j.size()) + " bytes, need " +
                                      std::to_string(need) + " for " + std::to_string(count) + " pages"));
  PageList records;
  records.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* rec = bytes + kJournalHeader + kJournalRecord * i;
    std::uint32_t page = get_be32(rec);
    if (page == 0 || page > db_pages)
      return fail(StoreError::integrity("journal page " + std::to_string(page) +
                                        " out of bounds (db_pages=" + std::to_string(db_pages) + ")"));
    records.emplace_back(page, PageImage(rec + 4, rec + 4 + kPageSize));
  }
  if (current) {
    auto sum = journal_checksum(count, records);
    if (std::memcmp(sum.data(), bytes + kJournalHeader + kJournalRecord * count, 8) != 0)
      return fail(StoreError::integrity("journal integrity trailer mismatch"));
  }
  for (const auto& [page, image] : records) {
    auto st = io::pwrite_all(db->get(), image.data(), kPageSize, std::uint64_t{page - 1} * kPageSize);
    if (!st) return st;
  }
  // Pages the transaction appended go too: the old header says where the file ended.
  for (const auto& [page, image] : records) {
    if (page != 1) continue;
    std::uint32_t old_size = get_be32(image.data() + kHeaderDbSize);
    if (old_size != 0 && old_size < db_pages)
      if (auto st = io::truncate_file(db->get(), std::uint64_t{old_size} * kPageSize); !st) return st;
  }
  if (auto st = io::durable_fsync(db->get()); !st) return st;
  if (auto st = io::remove_file(journal_path); !st) return st;
  return io::fsync_parent_directory(journal_path);
}

}  // namespace ravezeveze
