// Pager: the handle of one open database file.
//
// A file is a sequence of 8192-byte pages; page n lies at (n-1)*8192 and ends
// in a big-endian CRC-32 of its first 8188 bytes. Page 1 is the header
// (magic, page size, log mode, db_size, freelist head, free-page count).
//
// A writer pager (open) holds an exclusive advisory lock on the file, keeps
// changed pages in its cache until commit, and commits through the rollback
// journal or the write-ahead log. A read-only pager (open_read_only) takes no
// advisory lock and reads a captured snapshot of the committed log plus the
// main file, guarded by a snapshot fence; a byte-range lock keeps its
// main-file reads and the writer's rewrites of the main file apart.
//
// Thread safety: every method may be called from several threads; the pager
// guards its state with three mutexes (cache, transaction state, main file),
// always taken in that order. refresh_ro_snapshot needs exclusive access,
// which callers give by holding their own connection or store mutex.
//
// Page images handed out are the caller's own copies, trailer included;
// read_page_ref lends the cached image instead. Images given to write_page have their trailer re-stamped; callers never
// compute it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "ravezeveze/error.h"

namespace ravezeveze {

inline constexpr std::uint32_t kPageSize = 8192;
inline constexpr std::uint32_t kPageBodySize = 8188;  // bytes covered by the trailer

// How long a writer waits for readers to leave the main file before a write
// phase fails with Busy, until set_busy_timeout says otherwise.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// A reader's cache budget until set_cache_budget says otherwise (2 MiB):
// inside a statement a page it let go costs one pread to read again, so a
// larger cache buys little and costs every reader process its size.
inline constexpr std::size_t kReaderCachePages = 256;

// Header page fields (byte offsets in page 1).
inline constexpr std::size_t kHeaderDbSize = 28;
inline constexpr std::size_t kHeaderFreelistHead = 32;
inline constexpr std::size_t kHeaderFreePageCount = 36;

using PageImage = std::vector<std::uint8_t>;

// A borrowed read-only view of a cached page image. Holding it keeps that
// image alive and unchanged: the cache edits an image in place only while
// nothing but the cache holds it, and replaces it otherwise.
class PageRef {
 public:
  PageRef() = default;
  explicit PageRef(std::shared_ptr<const PageImage> image, std::uint32_t note = 0)
      : image_(std::move(image)), note_(note) {}
  const std::uint8_t* data() const { return image_->data(); }
  std::size_t size() const { return image_->size(); }
  operator std::span<const std::uint8_t>() const { return {image_->data(), image_->size()}; }
  // The image itself, shared: how a lent page outlives the cursor that read it.
  const std::shared_ptr<const PageImage>& image() const { return image_; }
  // The note written with this image (write_page), 0 when there was none.
  std::uint32_t note() const { return note_; }

 private:
  std::shared_ptr<const PageImage> image_;
  std::uint32_t note_ = 0;
};

// Changes a page image (8192 bytes) where it lies.
using PageEdit = base::FunctionRef<void(std::uint8_t* image)>;
// The first bytes of a cached image, which the cache keeps beside the
// page's entry: a step that needs no more than these leaves the image itself
// unread, sparing a cache miss on the way down.
inline constexpr std::size_t kPageHeadSize = 16;
using PageHead = std::span<const std::uint8_t, kPageHeadSize>;
// One step of Pager::read_path: given a page, its head and its image, the
// next page to read, or nullopt to stop at this one.
using PathStep = base::FunctionRef<Result<std::optional<std::uint32_t>>(
    std::uint32_t page, PageHead head, std::span<const std::uint8_t> image)>;

// CRC-32 (zlib) of bytes 0..8188 of a page image.
std::uint32_t page_crc(const std::uint8_t* image);
// Writes page_crc into bytes 8188..8192.
void stamp_page(std::uint8_t* image);

// "<db>.journal" and "<db>-wal" beside the database file.
std::string journal_path_for(std::string_view db_path);
std::string wal_path_for(std::string_view db_path);

class Pager {
 public:
  // Opens or creates `path` as its single writer: exclusive non-blocking
  // lock ("store is locked: ..." when held elsewhere), mode 0600, a new file
  // laid out as pages 1..3, an existing one recovered (hot journal or log).
  static Result<std::unique_ptr<Pager>> open(std::string_view path);
  // Opens an existing file without lock or recovery, on a captured snapshot,
  // with a cache of kReaderCachePages.
  // With hold_writers, no write phase can start from before the capture
  // until release_writers(): the snapshot cannot be fenced meanwhile, and a
  // writer waits.
  static Result<std::unique_ptr<Pager>> open_read_only(std::string_view path, bool hold_writers = false);

  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // The path exactly as given to open.
  const std::string& path() const;
  bool read_only() const;
  // True until unlock closes the main file.
  bool is_open() const;

  // ---- pages ----
  // Page n through the cache; PageOutOfBounds unless 1 <= n <= db_size.
  // Counts one read (also when it fails).
  Result<PageImage> read_page(std::uint32_t n);
  // read_page without the copy: same bounds, caching and count. The trailer
  // of a page changed in the open transaction may not be stamped yet.
  Result<PageRef> read_page_ref(std::uint32_t n);
  // read_page_ref of `first`, then of each page `step` names from the image
  // before, under one hold of the cache's lock; lends the page where step
  // stopped. Bounds, caching and counts as read_page_ref for every page.
  // `step` runs under that lock and must not call the pager.
  Result<PageRef> read_path(std::uint32_t first, PathStep step);
  // Asks the processor for page n's cached image ahead of a read; changes,
  // counts and loads nothing.
  void prefetch(std::uint32_t n);
  // Like read_page but never evicts for the page and counts nothing; for
  // scans that would otherwise flush the cache. A reader keeps the page
  // while its cache has room under the budget: it holds its snapshot's
  // image for good.
  Result<PageImage> read_page_scan(std::uint32_t n);
  // read_page_scan without the copy: a cached page is lent (trailer stamped),
  // any other is read into an image of its own.
  Result<PageRef> read_page_scan_ref(std::uint32_t n);
  // Replaces page n's image (8192 bytes; the trailer is re-stamped). Inside a
  // rollback-journal transaction the page's on-disk image is journaled first.
  // PageOutOfBounds unless 1 <= n <= db_size: write pages you allocated
  // (extend_file, alloc_page) or read.
  Status write_page(std::uint32_t n, std::span<const std::uint8_t> data);
  // The same, taking over an image the caller built, without copying it.
  // `note` is kept beside the image and lent with it (PageRef::note) until
  // the page's image is replaced: a word the caller derived from these bytes,
  // so that it need not derive it again. The pager never reads it.
  Status write_page(std::uint32_t n, PageImage&& data, std::uint32_t note = 0);
  // write_page of page n's current image changed by `edit`, without a copy
  // when it can: the cached image is edited where it lies while nothing but
  // the cache holds it (no PageRef, no commit in flight), else a copy is
  // edited and replaces it, so a lent image never changes under its holder.
  // Release your own PageRef of the page first, or the edit always copies.
  Status edit_page(std::uint32_t n, PageEdit edit, std::uint32_t note = 0);
  // Sum of the big-endian u16 at count_offset of every leaf along the chain
  // linked by the big-endian u32 at next_offset, starting at first_leaf (0: none).
  Result<std::uint64_t> count_leaf_cells(std::uint32_t first_leaf, std::size_t count_offset,
                                         std::size_t next_offset);

  // ---- header page ----
  Result<std::uint32_t> read_header_u32(std::size_t offset);
  Status update_header_u32(std::size_t offset, std::uint32_t value);
  // Appends a zeroed page (db_size + 1) and returns its number; the file
  // grows at commit. Does not look at the freelist (see alloc_page).
  Result<std::uint32_t> extend_file();
  // Main file length / 8192, rounded down.
  Result<std::uint32_t> physical_page_count();

  // ---- write transactions ----
  Status begin_write();
  Status commit();
  // Abandons the open transaction; succeeds and does nothing when none is open.
  Status rollback();
  bool tx_open() const;
  bool wal_mode() const;

  // ---- write-ahead log ----
  // Switches the file to write-ahead mode (no way back). Refused while a
  // write transaction is open.
  Status enable_wal_mode();
  // Copies committed log frames into the main file; nothing in journal mode.
  // Waits for readers as a commit does, then fails with Busy.
  Status checkpoint();

  // ---- waiting for readers ----
  // How long a phase that rewrites the main file (a rollback-journal commit,
  // an explicit checkpoint, the switch to write-ahead mode, a rollback that
  // must undo pages) waits for readers in flight before it fails with Busy,
  // having written nothing; zero or less: one try. The automatic checkpoint
  // after a commit never waits: it is put off to a later commit instead,
  // until the log holds kWalCommitWaitFrames frames; a write-ahead commit
  // then checkpoints first and waits as above.
  void set_busy_timeout(std::chrono::milliseconds patience);
  std::chrono::milliseconds busy_timeout() const;

  // ---- read-only snapshots ----
  // Succeeds on a writer; on a reader fails with SnapshotFence when a
  // checkpoint moved the log generation or the main file's length.
  Status revalidate_ro_snapshot_fence();
  // Moves a reader to the newest committed snapshot; true when it moved.
  // Inside a statement one that finds nothing new keeps the read lock for
  // the statement's reads only with hold_if_unchanged.
  // REQUIRES: exclusive access to the pager.
  Result<bool> refresh_ro_snapshot(bool hold_if_unchanged = true);
  // What refresh_ro_snapshot's own first look finds: nothing new since the
  // capture (false too when that cannot be told, and on a writer).
  bool ro_snapshot_unmoved();
  // Ends the hold of open_read_only(hold_writers); nothing without one.
  void release_writers();
  // A reader's statement, from begin to the matching end (they nest): its
  // first read from the main file takes the main-file read lock and checks
  // the fence, and its later ones read under that same hold, one pread each.
  // A refresh inside it keeps its capture's lock for them (see
  // refresh_ro_snapshot). Nothing on a writer.
  void begin_statement_reads();
  void end_statement_reads();
  // After a refresh_ro_snapshot that moved: the pages whose image may
  // differ from the snapshot before; nullopt when the pager cannot tell (the
  // main file or the log's generation changed), and before any refresh.
  std::optional<std::vector<std::uint32_t>> pages_changed_by_refresh() const;

  // ---- cache budget ----
  // Largest number of cached pages wanted (nullopt: unbounded); evicts the
  // oldest clean pages beyond it at once. Dirty pages and page 1 stay.
  void set_cache_budget(std::optional<std::size_t> pages);
  std::size_t cached_page_count() const;
  bool is_cached(std::uint32_t n) const;

  // ---- counters (relaxed atomics) ----
  std::uint64_t read_count() const;
  void reset_read_count();
  std::uint64_t full_scan_count() const;
  void note_full_scan();
  void reset_full_scan_count();
  std::uint64_t cells_visited() const;
  void note_cells_visited(std::uint64_t n);
  void reset_cells_visited();

  // Runs op on the open main file descriptor under the file mutex.
  Status with_file(const std::function<Status(int fd)>& op);
  // Drops the log writer, releases the advisory lock and closes the file.
  // Cached pages stay readable; a second call does nothing.
  Status unlock();

  struct State;  // defined in src/pager_state.h

 private:
  explicit Pager(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

namespace testing {
// Runs on the opening thread when open_read_only has captured its view and
// before it reads the first page; told whether writers are held off. An
// empty function clears it.
void set_after_ro_capture_hook(std::function<void(bool writers_held)> hook);
}  // namespace testing

}  // namespace ravezeveze
