// Internal state of a Pager, shared by pager.cc, journal.cc, wal.cc and
// snapshot.cc. Lock order: inner_mu, then tx_mu, then file_mu; never reversed.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "io.h"
#include "main_file_lock.h"
#include "pager.h"

namespace ravezeveze {

// ---- rollback journal (journal.cc) ----

inline constexpr char kJournalMagic[] = "ZARVI-JRN2";
inline constexpr char kJournalMagicLegacy[] = "ZARVI-JRNL";
inline constexpr std::size_t kJournalHeader = 16;
inline constexpr std::size_t kJournalRecord = 4 + kPageSize;

using PageList = std::vector<std::pair<std::uint32_t, PageImage>>;
// Pages a commit writes, in ascending order, lent by the cache: written from
// where they lie instead of from copies.
using LentPages = std::vector<std::pair<std::uint32_t, PageRef>>;

struct Journal {
  std::string path;
  PageList records;                     // before-images, in first-touch order
  std::unordered_set<std::uint32_t> seen;
  io::Fd file;

  // Creates the file, its header synced; `path` names it.
  Status create_file();
  void record_before_image(std::uint32_t n, PageImage image);
  // The recorded before-image of page n, or null.
  const PageImage* before_image(std::uint32_t n) const;
  Status flush_pending();
};

std::array<std::uint8_t, 8> journal_checksum(std::uint32_t count, const PageList& records);
// What a journal's first 16 bytes say it is: a magic and two zero bytes.
enum class JournalFormat { kNone, kCurrent, kLegacy };
JournalFormat journal_format(const std::uint8_t* header);
Status recover_journal_on_open(std::string_view db_path, std::string_view journal_path);

// ---- write-ahead log (wal.cc) ----

inline constexpr std::uint32_t kWalMagic = 0x377f0683;
inline constexpr std::uint32_t kWalVersion = 3007000;
inline constexpr std::uint64_t kWalHeader = 32;
inline constexpr std::uint64_t kWalFrameHeader = 24;
inline constexpr std::uint64_t kWalFrame = kWalFrameHeader + kPageSize;  // 8216
inline constexpr std::uint64_t kWalCheckpointFrames = 1000;
// The automatic checkpoint's threshold in force: kWalCheckpointFrames, lowered
// only by tests that need a checkpoint after every commit.
inline std::atomic<std::uint64_t> g_wal_checkpoint_frames{kWalCheckpointFrames};
// A log that holds this many committed frames has had its automatic
// checkpoint put off for thousands of frames: readers in flight let go within
// a statement, so only a reader that stopped inside one keeps it out that
// long. The next commit then waits for the checkpoint as a rollback-journal
// commit waits for readers (the busy timeout), and gives up with Busy having
// written nothing: the log, and what every reader copies of it, stays within
// about 33 MB plus one transaction.
inline constexpr std::uint64_t kWalCommitWaitFrames = 4 * kWalCheckpointFrames;

struct CheckpointGeneration {
  std::uint32_t seq = 0, salt1 = 0, salt2 = 0;
  bool operator==(const CheckpointGeneration&) const = default;
};

using WalChecksum = std::pair<std::uint32_t, std::uint32_t>;
WalChecksum wal_checksum(WalChecksum start, const std::uint8_t* data, std::size_t len);
std::uint32_t fresh_salt();

struct WalWriter {
  std::string path;
  io::Fd file;
  std::unordered_map<std::uint32_t, std::uint64_t> index;  // page -> latest committed frame
  std::size_t page_size = kPageSize;
  std::uint64_t write_offset = kWalHeader;
  std::uint64_t frame_count = 0;
  std::uint64_t committed_end = kWalHeader;
  std::uint32_t checkpoint_seq = 0, salt1 = 0, salt2 = 0;
  WalChecksum running_checksum{0, 0};
  WalChecksum committed_checksum{0, 0};
  // (sequence, salt-2) of a checkpoint that emptied the log but could not
  // write its header; written before the next frame.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pending_generation;

  static Result<std::unique_ptr<WalWriter>> open(std::string_view db_path);
  Status write_header();
  Status commit_transaction(const LentPages& pages, std::uint32_t db_size);
  Result<std::optional<PageImage>> read_page(std::uint32_t page);
  // `last`: the pages of the commit just made, whose frames need not be read back.
  // Waits at most `patience` for readers to leave the main file, then fails
  // with Busy having changed nothing.
  Status checkpoint(int db_fd, std::chrono::milliseconds patience, const LentPages* last = nullptr);
  // Writes the header a failed checkpoint left pending, if any.
  Status write_pending_generation();
  std::uint64_t frame_data_offset(std::uint64_t frame) const {
    return kWalHeader + frame * (kWalFrameHeader + page_size) + kWalFrameHeader;
  }
  // Abandons frames written after the last commit.
  void reset_to_committed() {
    write_offset = committed_end;
    running_checksum = committed_checksum;
  }
};

// The log's generation and length (none and 0: no log to read).
struct LogLook {
  std::optional<CheckpointGeneration> generation;
  std::uint64_t len = 0;
};
// A reader's looks at the log. The file the path named at the last look stays
// open, so a look is an fstat of it (linked once, and no change since the
// path last named it: still the path's; otherwise an lstat of the path tells
// which file is there) and a read of its header from the open file: a
// restart rewrites the header in place, with the length it had or any other.
// Holding the file also keeps its inode number from being given to a new log.
class LogWatch {
 public:
  LogWatch() = default;
  explicit LogWatch(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  LogLook look();

 private:
  std::string path_;
  io::Fd file_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  timespec ctime_{};  // the held file's change time when the path last named it
};
// Where the scan of a log goes on from: the end of the last commit frame an
// earlier scan of the same generation found, and the checksum chain there.
struct ScanFrom {
  CheckpointGeneration generation;
  std::uint64_t offset = kWalHeader;
  WalChecksum chain{0, 0};
};
struct CommittedFrames {
  std::unordered_map<std::uint32_t, PageImage> pages;
  std::uint64_t end = 0;
  // The whole frame at `end` that was read and failed the checks; empty when
  // the scan stopped because the file ended there (or has no valid header).
  std::vector<std::uint8_t> refused;
  // Where the next scan of this generation starts; offset 0 when the header
  // did not check (or was not the generation asked for).
  ScanFrom next;
};
// The committed frames after `from` (after the header when nullopt). A log
// whose header is not from's generation gives nothing, with `end` 0.
CommittedFrames read_committed_wal_frames_to_end(std::string_view wal_path, std::size_t page_size,
                                                 const std::optional<ScanFrom>& from = std::nullopt);
Status recover_wal_on_open(std::string_view db_path, std::string_view wal_path, std::size_t page_size);

// ---- read-only view (snapshot.cc) ----

struct RoView {
  std::optional<CheckpointGeneration> generation;
  std::uint64_t main_len = 0;
  std::uint64_t change_counter = 0;  // page 1's, in the main file at capture
  std::unordered_map<std::uint32_t, PageImage> committed;
  // Where a refresh's scan of the same generation goes on (offset 0: from
  // the header).
  ScanFrom next;
};

// ---- the main file's change counter ----
//
// Header bytes 20..28 (reserved and zero in files of earlier versions, which
// never read them) hold a big-endian u64 that every phase rewriting pages of
// the main file moves on, by writing page 1 before any other page. A reader
// compares it with its capture, so it notices a rollback-journal commit
// (which leaves no log generation behind) and a checkpoint or commit cut
// short by a crash. Recovery of a hot journal puts page 1 back with the rest
// of the old pages, counter included: the file is then exactly as it was
// when that counter was current.
inline constexpr std::size_t kHeaderChangeCounter = 20;
// Header byte 18: kWriteAheadMode once the file is in write-ahead mode.
inline constexpr std::size_t kHeaderWriteMode = 18;
inline constexpr std::uint8_t kWriteAheadMode = 2;
// The counter in the main file (0 for a file too short to hold one).
Result<std::uint64_t> read_change_counter(int fd);
// Writes page 1 with the counter moved one on: `page1` (patched and
// re-stamped in place) when the phase brings a new page 1, else the file's
// own. REQUIRES: a MainFileLock for writing on fd.
Status write_page1_moving_counter(int fd, PageImage* page1);

// ---- the pager itself ----

struct CacheEntry {
  // The hot fields first: a descent reads `bytes` and `head` and stamps `tick`.
  // image->data(), kept beside it: a descent reaches a page's bytes without
  // loading the image's own header first.
  const std::uint8_t* bytes = nullptr;
  // A copy of the image's first bytes (see PageHead).
  std::array<std::uint8_t, kPageHeadSize> head{};
  std::uint64_t tick = 0;
  // Shared with PageRef holders; edited in place only while the entry is its
  // sole owner (Pager::edit_page), never while anyone else holds it.
  std::shared_ptr<PageImage> image;
  std::list<std::uint32_t>::iterator lru;  // position in Inner::lru while in_lru
  // Dirty pages leave the use order until their commit: eviction never
  // takes them, and a large transaction must not make every eviction step
  // over all of them.
  bool in_lru = false;
  // In Inner::dirty: a page changed again in its transaction skips the set.
  bool dirty = false;
  // The trailer is stamped lazily: a page rewritten many times in one
  // transaction is checksummed once, when a copy leaves the cache.
  bool stale_trailer = false;
  // The word the B-tree layer gave with this image (Pager::write_page);
  // cleared whenever the image is replaced by any other route.
  std::uint32_t note = 0;

  // Every image goes in through here, so `bytes` always matches it.
  void hold(std::shared_ptr<PageImage> fresh) {
    image = std::move(fresh);
    bytes = image->data();
    copy_head();
  }
  // After any change of the image where it lies.
  void copy_head() { std::copy_n(bytes, head.size(), head.begin()); }
};

struct Inner {
  std::optional<std::size_t> budget;
  // Entries are packed together, apart from the page images: a descent
  // touches one entry per level, and scattered entries cost a cache and TLB
  // miss each.
  std::pmr::unsynchronized_pool_resource entry_pool;
  std::pmr::unordered_map<std::uint32_t, CacheEntry> cache{&entry_pool};
  // Clean cached pages by last use, oldest first: the order of their ticks.
  // Only eviction reads it, so without a budget a hit stamps its tick and
  // leaves the list alone; setting a budget sorts it by tick again.
  std::list<std::uint32_t> lru;
  std::unordered_set<std::uint32_t> dirty;
  std::uint64_t tick = 0;
  // Entries by page number (nullptr: not cached), so that a descent finds
  // each page with one load instead of a hash-bucket walk. Page numbers are
  // dense, so the table costs a pointer per page of the file. It grows at
  // most to twice its size (plus a slack) at a time: a page number far beyond
  // every other (a damaged header's db_size) stays in the map alone, counted
  // in `outliers`, and is indexed once the table grows past it. A map
  // entry's address holds until it is erased, which goes through erase or
  // clear.
  std::vector<CacheEntry*> by_page;
  std::size_t outliers = 0;
  // The image of a page a reader's cache evicted, which no one else held:
  // its next miss reads into it instead of a fresh, zeroed allocation.
  PageImage spare;
  static constexpr std::size_t kIndexSlack = 1 << 16;

  // Page n's entry, or nullptr when it is not cached.
  CacheEntry* find(std::uint32_t n) {
    if (n < by_page.size()) return by_page[n];
    if (outliers == 0) return nullptr;
    auto it = cache.find(n);
    return it == cache.end() ? nullptr : &it->second;
  }
  // Adds page n's entry. REQUIRES: page n is not cached.
  CacheEntry& add(std::uint32_t n, CacheEntry entry) {
    // try_emplace would keep an old entry and drop `entry` unseen.
    auto [at, inserted] = cache.try_emplace(n, std::move(entry));
    assert(inserted);
    (void)inserted;
    CacheEntry& added = at->second;
    std::size_t size = by_page.size();
    if (n >= size && n < 2 * size + kIndexSlack) {
      by_page.resize(std::max<std::size_t>(std::size_t{n} + 1, 2 * size), nullptr);
      if (outliers != 0)
        for (auto& [m, e] : cache)
          if (m >= size && m < by_page.size() && m != n) {
            by_page[m] = &e;
            --outliers;
          }
    }
    if (n < by_page.size())
      by_page[n] = &added;
    else
      ++outliers;
    return added;
  }
  // Erases page n's entry (the caller has taken it out of lru).
  void erase(std::uint32_t n) {
    if (n < by_page.size())
      by_page[n] = nullptr;
    else if (cache.contains(n))
      --outliers;
    cache.erase(n);
  }
  void clear() {
    cache.clear();
    lru.clear();
    dirty.clear();
    by_page.clear();
    outliers = 0;
  }
};

struct TxState {
  std::unique_ptr<Journal> journal;
  std::unique_ptr<WalWriter> wal;
  std::uint32_t db_size_at_begin = 0;
  bool tx_open = false;
  bool wal_mode = false;
  // The running commit has started writing pages into the main file.
  bool db_written = false;
};

struct Pager::State {
  std::string path;
  std::optional<RoView> ro_view;
  // What the last refresh that moved changed (Pager::pages_changed_by_refresh).
  std::optional<std::vector<std::uint32_t>> changed_by_refresh;
  bool read_only = false;

  // Taken in this order, never the other way round.
  mutable base::Mutex inner_mu ACQUIRED_BEFORE(tx_mu);
  Inner inner GUARDED_BY(inner_mu);
  mutable base::Mutex tx_mu ACQUIRED_BEFORE(file_mu);
  TxState tx GUARDED_BY(tx_mu);
  mutable base::Mutex file_mu;
  io::Fd file GUARDED_BY(file_mu);
  // A reader's open holding writers off the main file (open_read_only).
  std::optional<WriterHold> writer_hold GUARDED_BY(file_mu);
  // Open statements of a reader (begin_statement_reads), and the read lock
  // their first read of the main file took, with the fence checked under it.
  int statement_depth GUARDED_BY(file_mu) = 0;
  std::optional<MainFileLock> statement_lock GUARDED_BY(file_mu);
  // The fence passed its check outside a statement, for the view in use
  // (no refresh since); the statement begun next takes it as its start's
  // check (statement_checked, until it ends).
  bool checked_for_statement GUARDED_BY(file_mu) = false;
  bool statement_checked GUARDED_BY(file_mu) = false;
  // The statement made its one read without the lock (read_fenced_main_page).
  bool statement_read_unlocked GUARDED_BY(file_mu) = false;
  // A reader's log (empty path for a writer).
  LogWatch log GUARDED_BY(file_mu);

  // Set when a failed commit left the main file half-written and the rollback
  // could not put the old pages back: the sealed journal on disk is the only
  // record of them, so no further write may start before a reopen recovers it.
  std::atomic<bool> needs_recovery{false};

  // Pager::set_busy_timeout, in milliseconds.
  std::atomic<std::int64_t> busy_timeout_ms{kDefaultBusyTimeout.count()};
  std::chrono::milliseconds patience() const {
    return std::chrono::milliseconds(busy_timeout_ms.load(std::memory_order_relaxed));
  }

  std::atomic<std::uint64_t> read_count{0};
  std::atomic<std::uint64_t> full_scan_count{0};
  std::atomic<std::uint64_t> cells_visited{0};

  // ---- cache ----
  Status ensure_present(std::uint32_t n) REQUIRES(inner_mu);
  // Stamps a hit with a fresh tick (and its place in the use order).
  void touch(CacheEntry& entry) REQUIRES(inner_mu);
  Result<PageImage> ensure_cached(std::uint32_t n) REQUIRES(inner_mu);
  // ensure_cached without bringing the trailer up to date: for an image
  // about to be changed and stored again, which stamps it anyway.
  Result<PageImage> copy_to_change(std::uint32_t n) REQUIRES(inner_mu);
  void store_dirty(std::uint32_t n, PageImage image, std::uint32_t note = 0) REQUIRES(inner_mu);
  // Marks page n's entry, whose image was just changed, as changed in the
  // open transaction: stale trailer, `note`, out of the use order, dirty.
  void mark_dirty(std::uint32_t n, CacheEntry& entry, std::uint32_t note) REQUIRES(inner_mu);
  // Ends the transaction's hold on its pages: the dirty set empties and its
  // pages rejoin the use order by tick.
  void clear_dirty() REQUIRES(inner_mu);
  // Page n resident in the cache, PageOutOfBounds unless 1 <= n <= db_size;
  // counts one read (also when it fails).
  Result<CacheEntry*> bounded_entry(std::uint32_t n) REQUIRES(inner_mu);
  // The entry's image with its trailer brought up to date.
  const PageImage& stamped(CacheEntry& entry) REQUIRES(inner_mu);
  void put_clean(std::uint32_t n, PageImage image) REQUIRES(inner_mu);  // fresh tick, not dirty
  // Caches page n, not cached before, as put_clean would.
  void add_clean(std::uint32_t n, PageImage image) REQUIRES(inner_mu);
  void drop_page(std::uint32_t n) REQUIRES(inner_mu);
  void evict_if_over_budget_protecting(std::optional<std::uint32_t> protect) REQUIRES(inner_mu);
  std::uint32_t cached_db_size() const REQUIRES(inner_mu);  // page 1 must be resident

  // Fetches and verifies an image from outside the cache.
  // `buffer`: storage to read into (its bytes are overwritten).
  Result<PageImage> load_and_verify_page(std::uint32_t n, PageImage buffer = {});
  Result<PageImage> read_main_file_page(std::uint32_t n);

  // Before page n changes: PageOutOfBounds unless 1 <= n <= db_size, then
  // its before-image captured.
  Status prepare_change(std::uint32_t n);

  // ---- transactions and the rollback journal (journal.cc) ----
  Status capture_before_image(std::uint32_t n);
  // The two ways Pager::commit ends: `pages` are the transaction's, in
  // ascending order. Each fails with the transaction still open until its
  // durable point, and closes it from there on.
  Status commit_journal(const LentPages& pages) REQUIRES(tx_mu);
  Status recover_if_needed();

  // ---- write-ahead log (wal.cc) ----
  Status commit_wal(const LentPages& pages, std::uint32_t db_size) REQUIRES(tx_mu);
  Status attach_wal_if_header_says_so();

  // ---- read-only view (snapshot.cc) ----
  Status validate_ro_snapshot_fence();
  // REQUIRES: file open, a MainFileLock for reading on it.
  Status check_fence_locked() REQUIRES(file_mu);
  // True when a write-ahead view's log keeps its generation and page 1 its
  // change counter (and, with nothing_appended, the log holds no frame after
  // the view's last commit frame), looked at in that order with or without
  // the read lock; false when that cannot be told. REQUIRES: file open.
  // With `look`, a look at the log of the view's generation is left there.
  bool fence_unmoved(bool nothing_appended, LogLook* look = nullptr) REQUIRES(file_mu);
  // Page 1 of the main file still in write-ahead mode with the view's change
  // counter. REQUIRES: file open, a read-only view.
  bool main_file_unmoved() REQUIRES(file_mu);
  // A page of the main file read under the fence, for a read-only pager.
  Result<PageImage> read_fenced_main_page(std::uint32_t n, PageImage image = {});
};

// Verifies an image's trailer; CrcMismatch names page n.
Status verify_page(std::uint32_t n, const PageImage& image);

// Read-only view capture (snapshot.cc). Each attempt holds a MainFileLock
// for reading on main_fd; main_state_source gives the main file's length and
// change counter under it.
struct CapturedView {
  RoView view;
  std::uint64_t end = 0;
  // view.committed holds only the frames committed after `after`'s, whose
  // main file and log generation the view shares.
  bool incremental = false;
  // Nothing was committed after `after`: the view is empty and `after` stands.
  bool unchanged = false;
};
struct MainFileState {
  std::uint64_t len = 0;
  std::uint64_t change_counter = 0;
};
// With `after` (a refresh), a capture that finds the main file and the log's
// generation as `after` saw them reads only the frames after its last commit
// frame. With `keep`, the read lock under which a successful capture read
// the state it returns is kept there: no write phase has run since.
Result<CapturedView> capture_ro_view(LogWatch& log, std::size_t page_size, int main_fd,
                                     const std::function<Result<MainFileState>()>& main_state_source,
                                     const RoView* after = nullptr, std::optional<MainFileLock>* keep = nullptr,
                                     std::optional<LogLook> first_look = std::nullopt);
// The length and change counter of the main file behind fd; a hot journal
// beside it (a writer died part-way through a commit, and the file may be
// half-written until the next writer recovers it) is a fence error.
Result<MainFileState> main_file_state(int fd, const std::string& journal_path);

}  // namespace ravezeveze
