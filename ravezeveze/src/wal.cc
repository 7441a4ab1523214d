// Write-ahead log "<db>-wal".
//
// Layout (all big-endian u32): a 32-byte header - magic 0x377f0683, version
// 3007000, page size 8192, checkpoint sequence, salt-1, salt-2, checksum of
// bytes 0..24 - then frames of 8216 bytes: page number, commit marker (the
// database page count on a transaction's last frame, else 0), salt-1,
// salt-2, checksum, then the 8192-byte page image. Checksums chain from the
// header's through every frame (frame header bytes 0..8 and the image).
//
// A frame counts when its salts match the header and its checksum matches the
// chain; a transaction counts at its commit frame. A commit (commit_wal,
// which Pager::commit in journal.cc calls in this mode) appends its frames
// unmarked and syncs the log, then rewrites the last frame's header as the
// commit frame and syncs again: that second sync is the durable point. So a
// commit that fails before it has left no frame that readers or recovery
// count, whatever fails after; one whose marker's sync fails puts the header
// back unmarked. Frames beyond the last commit frame are ignored by readers
// and recovery and overwritten by the next commit. A commit that leaves
// kWalCheckpointFrames frames or more in the log is followed by a
// checkpoint; a failed one leaves the log valid and the commit standing.
//
// Checkpoint: sync the log, copy the newest committed frame of every page
// into the database file, sync it, truncate the log and write a header with
// a new generation (sequence + 1, new salt-2). Until the database file is
// synced the log holds every frame; afterwards a lost truncation or header
// write is harmless, since replaying old frames rewrites identical pages and
// a new header makes the old frames fail the salt check. The writer adopts
// the new generation only once that header is on disk; if the truncation
// succeeded but the header write failed, the header is written again before
// the next frame is appended, so frames never carry salts the disk lacks.
//
// Readers take no advisory lock; they rely on the frame checks, on the
// generation (sequence and salts) changing at every checkpoint that copies
// pages, on the capture retries and fence in snapshot.cc, and on the
// main-file write lock that a checkpoint holds from its first write to its
// new header (main_file_lock.h).
//
// The automatic checkpoint never waits for that lock: it tries it once, and
// when a reader holds it (a read in flight, or a reader stopped inside one)
// the checkpoint is put off, having changed nothing, and every later commit
// tries again. The log grows meanwhile and stays valid, and the commit that
// triggered it stands. Readers hold the lock for one statement's reads at a
// time, never for a scan of the log, so a later try soon finds it free. Only a reader
// stopped inside a read keeps it out for long; so that the log (and every
// reader's copy of its pages) does not grow without end, a commit that finds
// kWalCommitWaitFrames frames in the log checkpoints first, waiting the
// pager's busy timeout, and fails with Busy before writing a frame when the
// reader is still there. An explicit checkpoint waits the same, then fails
// with Busy.
//
// The log is created afresh by every writer (never opened through a link),
// and readers never follow a link to it.
// A committed transaction that names page 0 or a page beyond its own commit
// marker cannot come from this writer; the scan stops there, so neither
// recovery nor readers apply it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "pager_state.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze {

WalChecksum wal_checksum(WalChecksum start, const std::uint8_t* data, std::size_t len) {
  auto [s0, s1] = start;
  for (std::size_t i = 0; i + 8 <= len; i += 8) {
    s0 += get_be32(data + i) + s1;
    s1 += get_be32(data + i + 4) + s0;
  }
  return {s0, s1};
}

namespace {

// Frames a commit checksums and writes at a time: about 2 MB.
constexpr std::size_t kCommitChunkFrames = 256;

// Asks the device to start on a long run of ascending writes every 2 MB, so
// that the sync after them waits for less. It promises no durability.
class WritebackPacer {
 public:
  explicit WritebackPacer(int fd) : fd_(fd) {}
  void wrote(std::uint64_t offset, std::uint64_t len) {
    if (pending_ == 0) from_ = offset;
    pending_ = offset + len - from_;
    if (pending_ < kBytes) return;
    io::start_writeback(fd_, from_, pending_);
    pending_ = 0;
  }

 private:
  static constexpr std::uint64_t kBytes = std::uint64_t{2} << 20;
  int fd_;
  std::uint64_t from_ = 0, pending_ = 0;
};

std::atomic<std::uint64_t> g_salt_counter{0};

// Chain over a frame's header bytes 0..8 and its page image.
WalChecksum frame_checksum(WalChecksum start, const std::uint8_t* frame_header, const std::uint8_t* image,
                           std::size_t page_size) {
  return wal_checksum(wal_checksum(start, frame_header, 8), image, page_size);
}

struct WalHeader {
  std::uint32_t magic, version, page_size, seq, salt1, salt2, ck1, ck2;
  static WalHeader parse(const std::uint8_t* b) {
    return {get_be32(b), get_be32(b + 4), get_be32(b + 8), get_be32(b + 12),
            get_be32(b + 16), get_be32(b + 20), get_be32(b + 24), get_be32(b + 28)};
  }
  bool valid_for(std::size_t ps, const std::uint8_t* b) const {
    return magic == kWalMagic && page_size == ps && wal_checksum({0, 0}, b, 24) == WalChecksum{ck1, ck2};
  }
};

// Walks the frames after a valid header into `out`: the latest committed
// image of each page (an older one is freed as soon as a later commit
// replaces it, so a long log costs no more than its distinct pages), and
// where the walk stopped. It stops at the first frame that cannot be read
// or does not validate; `refused` keeps the bytes of a whole frame that was
// read and failed, so that a second look can tell a frame still being
// written from one that stays wrong.
void scan_frames(int fd, const WalHeader& h, std::size_t page_size, CommittedFrames& out,
                 const std::optional<ScanFrom>& from = std::nullopt) {
  std::uint64_t offset = from ? from->offset : kWalHeader;
  WalChecksum chain = from ? from->chain : WalChecksum{h.ck1, h.ck2};
  out.next = ScanFrom{{h.seq, h.salt1, h.salt2}, offset, chain};
  PageList pending;
  std::uint64_t pending_start = offset;
  std::vector<std::uint8_t> frame(kWalFrameHeader + page_size);
  auto refuse = [&] { out.refused = frame; };
  for (;;) {
    if (!io::pread_exact(fd, frame.data(), frame.size(), offset)) break;
    const std::uint8_t* fh = frame.data();
    std::uint32_t page = get_be32(fh);
    std::uint32_t marker = get_be32(fh + 4);
    if (get_be32(fh + 8) != h.salt1 || get_be32(fh + 12) != h.salt2) {
      refuse();
      break;
    }
    WalChecksum sum = frame_checksum(chain, fh, fh + kWalFrameHeader, page_size);
    if (sum != WalChecksum{get_be32(fh + 16), get_be32(fh + 20)} || page == 0) {
      refuse();
      break;
    }
    pending.emplace_back(page, PageImage(fh + kWalFrameHeader, fh + kWalFrameHeader + page_size));
    chain = sum;
    offset += kWalFrameHeader + page_size;
    if (marker != 0) {
      bool sane = true;
      for (const auto& p : pending) sane = sane && p.first <= marker;
      if (!sane) {
        offset = pending_start;
        refuse();
        break;
      }
      for (auto& [n, image] : pending) out.pages[n] = std::move(image);
      pending.clear();
      pending_start = offset;
      out.next.offset = offset;
      out.next.chain = chain;
    }
  }
  out.end = offset;
}

}  // namespace

std::uint32_t fresh_salt() {
  std::uint64_t counter = g_salt_counter.fetch_add(1);
  std::uint64_t t = 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() >= 0) {
    auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    t = ns * 0x9e3779b97f4a7c15ULL;
  }
  int local = 0;
  std::uint64_t z = counter * 0xd1b54a329e3779b9ULL + reinterpret_cast<std::uintptr_t>(&local) + t +
                    (static_cast<std::uint64_t>(::getpid()) << 17);
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z ^ (z >> 32));
}

// ---------------------------------------------------------------- writer

Result<std::unique_ptr<WalWriter>> WalWriter::open(std::string_view db_path) {
  auto w = std::make_unique<WalWriter>();
  w->path = wal_path_for(db_path);
  auto fd = io::create_fresh_file(w->path);
  if (!fd) return fail(std::move(fd.error()));
  w->file = std::move(*fd);
  w->salt1 = fresh_salt();
  w->salt2 = fresh_salt() + 0x5bd1e995u;
  if (auto st = w->write_header(); !st) return fail(std::move(st.error()));
  w->write_offset = kWalHeader;
  if (auto st = io::fsync_parent_directory(w->path); !st) return fail(std::move(st.error()));
  return w;
}

namespace {

std::array<std::uint8_t, kWalHeader> build_header(std::size_t page_size, std::uint32_t seq, std::uint32_t salt1,
                                                  std::uint32_t salt2) {
  std::array<std::uint8_t, kWalHeader> h{};
  put_be32(h.data(), kWalMagic);
  put_be32(h.data() + 4, kWalVersion);
  put_be32(h.data() + 8, static_cast<std::uint32_t>(page_size));
  put_be32(h.data() + 12, seq);
  put_be32(h.data() + 16, salt1);
  put_be32(h.data() + 20, salt2);
  auto [c1, c2] = wal_checksum({0, 0}, h.data(), 24);
  put_be32(h.data() + 24, c1);
  put_be32(h.data() + 28, c2);
  return h;
}

}  // namespace

Status WalWriter::write_header() {
  auto h = build_header(page_size, checkpoint_seq, salt1, salt2);
  if (auto st = io::pwrite_all(file.get(), h.data(), h.size(), 0); !st) return st;
  running_checksum = committed_checksum = {get_be32(h.data() + 24), get_be32(h.data() + 28)};
  committed_end = kWalHeader;
  return {};
}

Status WalWriter::commit_transaction(const LentPages& pages, std::uint32_t db_size) {
  if (pages.empty()) return {};
  if (auto st = write_pending_generation(); !st) return st;
  // Frame headers here, images straight from the cache: no copy of the pages.
  // Every frame goes out unmarked; the last one's header is rewritten as the
  // commit frame once they are all synced.
  std::vector<std::array<std::uint8_t, kWalFrameHeader>> headers(pages.size());
  std::vector<iovec> parts;
  WalChecksum chain = running_checksum;
  WalChecksum before_last = chain;
  std::uint64_t offset = write_offset;
  // A large commit goes out in chunks, each handed to the device once
  // written, so the device works while the next is checksummed and copied.
  WritebackPacer pacer(file.get());
  for (std::size_t first = 0; first < pages.size(); first += kCommitChunkFrames) {
    std::size_t end = std::min(pages.size(), first + kCommitChunkFrames);
    parts.clear();
    for (std::size_t j = first; j < end; ++j) {
      std::uint8_t* fh = headers[j].data();
      const std::uint8_t* image = pages[j].second.data();
      put_be32(fh, pages[j].first);
      put_be32(fh + 4, 0);
      put_be32(fh + 8, salt1);
      put_be32(fh + 12, salt2);
      before_last = chain;
      chain = frame_checksum(chain, fh, image, page_size);
      put_be32(fh + 16, chain.first);
      put_be32(fh + 20, chain.second);
      parts.push_back({fh, kWalFrameHeader});
      parts.push_back({const_cast<std::uint8_t*>(image), page_size});
    }
    std::uint64_t len = (end - first) * (kWalFrameHeader + page_size);
    if (auto st = io::pwritev_all(file.get(), parts, offset); !st) return st;
    pacer.wrote(offset, len);
    offset += len;
  }
  if (auto st = io::durable_fsync(file.get()); !st) return st;
  // The commit frame: the same frame with the database size as its marker,
  // so its checksum, and the chain from it on, change.
  const std::uint64_t last_at = offset - (kWalFrameHeader + page_size);
  const std::array<std::uint8_t, kWalFrameHeader> unmarked = headers.back();
  std::array<std::uint8_t, kWalFrameHeader> marked = unmarked;
  put_be32(marked.data() + 4, db_size);
  chain = frame_checksum(before_last, marked.data(), pages.back().second.data(), page_size);
  put_be32(marked.data() + 16, chain.first);
  put_be32(marked.data() + 20, chain.second);
  // Not committed unless the marker is synced. A marker that could not be
  // written is not in the file whole (a short write leaves the old
  // checksum), so no reader or recovery counts the transaction. One whose
  // sync failed is put back to its unmarked form; only when even that
  // cannot be written does the marker stay, and readers and the next open
  // then take the transaction as committed: so does this call.
  if (auto st = io::pwrite_all(file.get(), marked.data(), kWalFrameHeader, last_at); !st) {
    (void)io::pwrite_all(file.get(), unmarked.data(), kWalFrameHeader, last_at);
    return st;
  }
  // The rewrite changes no length: a data sync makes it durable in every mode.
  if (auto st = io::data_sync(file.get()); !st) {
    if (io::pwrite_all(file.get(), unmarked.data(), kWalFrameHeader, last_at)) {
      (void)io::data_sync(file.get());
      return st;
    }
  }
  write_offset = offset;
  running_checksum = chain;
  for (std::size_t j = 0; j < pages.size(); ++j) index[pages[j].first] = frame_count + j;
  frame_count += pages.size();
  committed_checksum = running_checksum;
  committed_end = write_offset;
  return {};
}

Result<std::optional<PageImage>> WalWriter::read_page(std::uint32_t page) {
  auto it = index.find(page);
  if (it == index.end()) return std::optional<PageImage>{};
  PageImage image(page_size);
  if (auto st = io::pread_exact(file.get(), image.data(), page_size, frame_data_offset(it->second)); !st)
    return fail(std::move(st.error()));
  return std::optional<PageImage>(std::move(image));
}

Status WalWriter::write_pending_generation() {
  if (!pending_generation) return {};
  auto [seq, s2] = *pending_generation;
  std::uint32_t old_seq = checkpoint_seq, old_s2 = salt2;
  checkpoint_seq = seq;
  salt2 = s2;
  if (auto st = write_header(); !st) {
    checkpoint_seq = old_seq;
    salt2 = old_s2;
    return st;
  }
  pending_generation.reset();
  write_offset = kWalHeader;
  return {};
}

Status WalWriter::checkpoint(int db_fd, std::chrono::milliseconds patience, const LentPages* last) {
  if (!pending_generation && index.empty()) return {};
  // The write phase: readers stay off the main file until the new header
  // announces the new generation, so none reads a page copied from a frame
  // its view does not hold, or a log truncated under the old header.
  auto write_lock = MainFileLock::for_write(db_fd, patience);
  if (!write_lock) return fail(std::move(write_lock.error()));
  if (auto st = write_pending_generation(); !st) return st;
  if (index.empty()) return {};
  if (auto st = io::durable_fsync(file.get()); !st) return st;
  // Ascending page order: runs of consecutive pages go out in one write each.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> frames(index.begin(), index.end());
  std::sort(frames.begin(), frames.end());
  // A page of the commit just made is still in memory, and its image is its
  // latest frame's: only older frames are read back from the log.
  auto held = [&](std::uint32_t page) -> const std::uint8_t* {
    if (!last) return nullptr;
    auto it = std::lower_bound(last->begin(), last->end(), page,
                               [](const auto& p, std::uint32_t n) { return p.first < n; });
    return it != last->end() && it->first == page ? it->second.data() : nullptr;
  };
  // Page 1 first: its change counter tells readers the file is changing.
  std::size_t next = 0;
  if (frames.front().first == 1) {
    PageImage header(page_size);
    if (const std::uint8_t* image = held(1)) {
      std::memcpy(header.data(), image, page_size);
    } else if (auto st = io::pread_exact(file.get(), header.data(), page_size, frame_data_offset(frames[0].second));
               !st) {
      return st;
    }
    if (auto st = write_page1_moving_counter(db_fd, &header); !st) return st;
    next = 1;
  } else if (auto st = write_page1_moving_counter(db_fd, nullptr); !st) {
    return st;
  }
  constexpr std::size_t kRunPages = 256;
  WritebackPacer pacer(db_fd);
  std::vector<std::uint8_t> staging;
  std::vector<iovec> parts;
  while (next < frames.size()) {
    std::size_t end = next + 1;
    while (end < frames.size() && end - next < kRunPages && frames[end].first == frames[end - 1].first + 1) ++end;
    parts.clear();
    staging.resize((end - next) * page_size);
    for (std::size_t i = next; i < end; ++i) {
      const std::uint8_t* image = held(frames[i].first);
      if (!image) {
        std::uint8_t* slot = staging.data() + (i - next) * page_size;
        if (auto st = io::pread_exact(file.get(), slot, page_size, frame_data_offset(frames[i].second)); !st)
          return st;
        image = slot;
      }
      parts.push_back({const_cast<std::uint8_t*>(image), page_size});
    }
    std::uint64_t offset = std::uint64_t{frames[next].first - 1} * page_size;
    if (auto st = io::pwritev_all(db_fd, parts, offset); !st) return st;
    pacer.wrote(offset, (end - next) * page_size);  // runs ascend, so one range covers them
    next = end;
  }
  if (auto st = io::durable_fsync(db_fd); !st) return st;
  std::uint32_t new_seq = checkpoint_seq + 1;
  std::uint32_t new_salt2 = fresh_salt() + new_seq;
  if (auto st = io::truncate_file(file.get(), kWalHeader); !st) return st;
  // The frames are gone from the file and their pages are in the database.
  // Until the new header is on disk the old one stays in force: frames are
  // appended only after it is written (commit_transaction retries it).
  index.clear();
  frame_count = 0;
  write_offset = committed_end = kWalHeader;
  pending_generation = {new_seq, new_salt2};
  return write_pending_generation();
}

// ---------------------------------------------------------------- readers

namespace {

// O_NONBLOCK spares the two calls that would clear it: reads of a regular
// file never block on it.
Result<io::Fd> open_log_for_reading(std::string_view wal_path) {
  return io::open_regular_file(wal_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

std::optional<CheckpointGeneration> generation_of(int fd) {
  std::uint8_t h[kWalHeader];
  if (!io::pread_exact(fd, h, sizeof h, 0)) return std::nullopt;
  if (get_be32(h) != kWalMagic) return std::nullopt;
  return CheckpointGeneration{get_be32(h + 12), get_be32(h + 16), get_be32(h + 20)};
}

}  // namespace

LogLook LogWatch::look() {
  struct stat st;
  // The held log is still the path's while it has one name and its change
  // time is the one seen when the path last named it: every way a log
  // leaves its place (a new log, a file renamed over it, a removal) unlinks
  // it, and a link made elsewhere meanwhile moved the change time. An fstat
  // needs no walk of the path.
  if (file_.valid() && ::fstat(file_.get(), &st) == 0 && st.st_nlink == 1 &&
      st.st_ctim.tv_sec == ctime_.tv_sec && st.st_ctim.tv_nsec == ctime_.tv_nsec) {
    LogLook out;
    out.len = static_cast<std::uint64_t>(st.st_size);
    out.generation = generation_of(file_.get());
    return out;
  }
  // Anything but a regular file in the log's place is no log a reader reads.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    file_.reset();
    return {};
  }
  LogLook out;
  if (!file_.valid() || st.st_dev != dev_ || st.st_ino != ino_) {
    // Another file than the one held: a new log, or the first look.
    file_.reset();
    auto fd = open_log_for_reading(path_);
    if (!fd || ::fstat(fd->get(), &st) != 0) return out;
    file_ = std::move(*fd);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  ctime_ = st.st_ctim;
  out.len = static_cast<std::uint64_t>(st.st_size);
  out.generation = generation_of(file_.get());
  return out;
}

CommittedFrames read_committed_wal_frames_to_end(std::string_view wal_path, std::size_t page_size,
                                                 const std::optional<ScanFrom>& from) {
  CommittedFrames out;
  auto fd = open_log_for_reading(wal_path);
  if (!fd) return out;
  std::uint8_t hb[kWalHeader];
  if (!io::pread_exact(fd->get(), hb, sizeof hb, 0)) return out;
  WalHeader h = WalHeader::parse(hb);
  if (!h.valid_for(page_size, hb)) return out;
  if (from && from->generation != CheckpointGeneration{h.seq, h.salt1, h.salt2}) return out;
  scan_frames(fd->get(), h, page_size, out, from);
  return out;
}

Status recover_wal_on_open(std::string_view db_path, std::string_view wal_path, std::size_t page_size) {
  struct stat st;
  if (::lstat(std::string(wal_path).c_str(), &st) != 0) return {};
  // A link in the log's place was never written by us: drop the link.
  if (S_ISLNK(st.st_mode)) return io::remove_file(wal_path);
  // A log that exists but cannot be read may hold committed transactions:
  // fail the open rather than let the new writer truncate it.
  auto fd = io::open_regular_file(wal_path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(std::move(fd.error()));
  std::uint8_t hb[kWalHeader];
  WalHeader h{};
  bool header_ok = static_cast<bool>(io::pread_exact(fd->get(), hb, sizeof hb, 0));
  if (header_ok) {
    h = WalHeader::parse(hb);
    header_ok = h.valid_for(page_size, hb);
  }
  if (!header_ok) {
    (void)io::remove_file(wal_path);
    return {};
  }
  CommittedFrames scanned;
  scan_frames(fd->get(), h, page_size, scanned);
  if (!scanned.pages.empty()) {
    auto& latest = scanned.pages;
    auto db = io::open_file(db_path, O_RDWR);
    if (!db) return fail(std::move(db.error()));
    // A write phase like a checkpoint's: readers of the old log wait, and
    // page 1 goes first with the change counter moved. A reader that does
    // not let go fails the open with Busy; the log stays for the next try.
    auto write_lock = MainFileLock::for_write(db->get(), kDefaultBusyTimeout);
    if (!write_lock) return fail(std::move(write_lock.error()));
    auto header = latest.find(1);
    if (auto w = write_page1_moving_counter(db->get(), header == latest.end() ? nullptr : &header->second); !w)
      return w;
    for (const auto& [page, image] : latest) {
      if (page == 1) continue;
      auto w = io::pwrite_all(db->get(), image.data(), page_size, std::uint64_t{page - 1} * page_size);
      if (!w) return w;
    }
    if (auto s = io::durable_fsync(db->get()); !s) return s;
  }
  if (auto s = io::remove_file(wal_path); !s) return s;
  return io::fsync_parent_directory(wal_path);
}

// ---------------------------------------------------------------- pager side

Status Pager::State::commit_wal(const LentPages& pages, std::uint32_t db_size) {
  if (!pages.empty()) {
    if (!tx.wal) return fail(StoreError::integrity("commit: WAL mode without a writer"));
    // Recovery and readers drop a transaction naming pages beyond its own
    // commit marker, so such a commit would vanish at the next open.
    if (pages.back().first > db_size)
      return fail(StoreError::integrity("commit: page " + std::to_string(pages.back().first) +
                                        " lies beyond db_size=" + std::to_string(db_size)));
    // A log this long means a reader has kept the checkpoint out for many
    // commits: this one waits for it, and gives up before writing a frame.
    // Any other failure of that checkpoint leaves the log valid, as after
    // the automatic one, and the commit goes on.
    if (tx.wal->frame_count >= kWalCommitWaitFrames) {
      base::MutexLock file_lock(file_mu);
      if (file.valid()) {
        Status st = tx.wal->checkpoint(file.get(), patience());
        if (!st && st.error().kind() == StoreError::Kind::Busy) return st;
      }
    }
    if (auto st = tx.wal->commit_transaction(pages, db_size); !st) {
      tx.wal->reset_to_committed();
      return st;
    }
    // The frames are synced: the transaction is durable. A failing
    // automatic checkpoint leaves the log valid and is retried after the
    // next commit; it must not make this commit look failed. Nor may a
    // reader make it wait: it tries the lock once, and busy, it is put off.
    if (tx.wal->frame_count >= g_wal_checkpoint_frames.load(std::memory_order_relaxed)) {
      base::MutexLock file_lock(file_mu);
      if (file.valid()) (void)tx.wal->checkpoint(file.get(), std::chrono::milliseconds(0), &pages);
    }
  }
  tx.tx_open = false;
  return {};
}

Status Pager::State::attach_wal_if_header_says_so() {
  std::uint8_t mode = 0;
  {
    base::MutexLock lock(file_mu);
    if (!file.valid()) return fail(StoreError::file_closed());
    if (auto st = io::pread_exact(file.get(), &mode, 1, 18); !st) return st;
  }
  if (mode != 2) return {};
  base::MutexLock lock(tx_mu);
  if (tx.wal) return {};
  auto w = WalWriter::open(path);
  if (!w) return fail(std::move(w.error()));
  tx.wal = std::move(*w);
  tx.wal_mode = true;
  return {};
}

Status Pager::enable_wal_mode() {
  if (s_->read_only) return fail(StoreError::integrity("enable_wal_mode: pager is read-only"));
  {
    base::MutexLock lock(s_->tx_mu);
    if (s_->tx.wal_mode) return {};
    // Page 1 goes straight to the file: it must not carry uncommitted changes.
    if (s_->tx.tx_open) return fail(StoreError::integrity("enable_wal_mode: a write transaction is open"));
  }
  auto w = WalWriter::open(s_->path);
  if (!w) return fail(std::move(w.error()));
  PageImage header;
  {
    base::MutexLock lock(s_->inner_mu);
    if (s_->inner.dirty.contains(1))
      return fail(StoreError::integrity("enable_wal_mode: the header page has uncommitted changes"));
    auto page = s_->ensure_cached(1);
    if (!page) return fail(std::move(page.error()));
    header = std::move(*page);
    header[18] = 2;
    header[19] = 2;
  }
  Status written = [&]() -> Status {
    base::MutexLock lock(s_->file_mu);
    if (!s_->file.valid()) return fail(StoreError::file_closed());
    auto write_lock = MainFileLock::for_write(s_->file.get(), s_->patience());
    if (!write_lock) return fail(std::move(write_lock.error()));
    if (auto st = write_page1_moving_counter(s_->file.get(), &header); !st) return st;
    return io::durable_fsync(s_->file.get());
  }();
  if (!written) return written;
  {
    base::MutexLock lock(s_->inner_mu);
    s_->put_clean(1, std::move(header));
  }
  base::MutexLock lock(s_->tx_mu);
  s_->tx.wal = std::move(*w);
  s_->tx.wal_mode = true;
  return {};
}

Status Pager::checkpoint() {
  base::MutexLock lock(s_->tx_mu);
  if (!s_->tx.wal) return {};
  base::MutexLock file_lock(s_->file_mu);
  if (!s_->file.valid()) return fail(StoreError::file_closed());
  return s_->tx.wal->checkpoint(s_->file.get(), s_->patience());
}

}  // namespace ravezeveze
