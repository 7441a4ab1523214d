// Read-only snapshots and the snapshot fence.
//
// A reader takes no advisory lock and never writes. Its view is the latest
// committed image of every page in the write-ahead log at capture time, plus
// the main file as it was then. The log can tear under a concurrent writer,
// so a capture reads the log generation before and after scanning the frames
// and retries (8 attempts, linear back-off) until both agree and no whole
// frame lies unexamined beyond the valid ones, or the same tail was seen
// twice. Frames that a scan found beyond the end of the file were appended
// after it looked: its committed frames are the snapshot as of their last
// commit frame. A log still growing after the last attempt gives the last
// attempt's committed frames too, unless that attempt stopped at a whole
// frame that failed unchanged on two looks in a row while the writer
// appended beyond it: that frame is damage, not a write in progress, and
// the capture fails.
//
// Pages not in the view come from the main file, which a checkpoint or a
// rollback-journal commit rewrites. Every such read holds the main-file read
// lock (main_file_lock.h), so no write phase runs while it looks; under that
// lock the fence (main file length, log generation and page 1's change
// counter, as captured) tells whether the main file still holds this view's
// pages. A capture attempt reads the counter and the generation under the
// lock, scans the log without it (a large log takes milliseconds, and a
// writer must not wait for that), then reads the main file's state, the
// counter and the generation again under the lock: every write phase moves
// the counter first, so equal counters mean none ran in between (the one
// way back to an earlier counter, putting back a failed or crashed
// rollback-journal commit's old pages, puts back that state exactly). Any
// write phase since the capture moved at least one of them, so a read either
// sees this view or fails with the fence error until a refresh; it never
// mixes two states.
// A write phase cut short by a crash moved the counter first; a journal it
// left behind makes new captures fail until a writer recovers the file.
//
// An open may hold writers off from before its capture until its caller has
// read what it needs (WriterHold): no write phase starts in between, so
// nothing fences it; the writer waits instead. The engine asks for that only
// after a busy writer has fenced a few opens in a row.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "pager_state.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze {

namespace {

// The test hook of set_after_ro_capture_hook, shared so that a call in
// progress keeps it alive.
std::atomic<bool> g_capture_hook_set{false};
base::Mutex g_capture_hook_mu;
std::shared_ptr<const std::function<void(bool)>> g_capture_hook GUARDED_BY(g_capture_hook_mu);

void after_ro_capture(bool writers_held) {
  if (!g_capture_hook_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const std::function<void(bool)>> hook;
  {
    base::MutexLock lock(g_capture_hook_mu);
    hook = g_capture_hook;
  }
  if (hook) (*hook)(writers_held);
}

std::uint64_t log_length(const std::string& wal_path) {
  struct stat st;
  if (::lstat(wal_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A sealed journal (non-zero record count). Under the read lock it can only
// be one that a writer left when it died: a live writer seals and retires its
// journal inside its write phase.
bool hot_journal_beside(std::string_view journal_path) {
  auto fd = io::open_regular_file(journal_path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return false;
  std::uint8_t h[kJournalHeader];
  if (!io::pread_exact(fd->get(), h, sizeof h, 0)) return false;
  return journal_format(h) != JournalFormat::kNone && get_be32(h + 12) != 0;
}

}  // namespace

Result<MainFileState> main_file_state(int fd, std::string_view journal_path) {
  MainFileState out;
  auto len = io::file_length(fd);
  if (!len) return fail(std::move(len.error()));
  out.len = *len;
  auto counter = read_change_counter(fd);
  if (!counter) return fail(std::move(counter.error()));
  out.change_counter = *counter;
  if (hot_journal_beside(journal_path))
    return fail(StoreError::snapshot_fence(
        "read-only snapshot unavailable: a hot journal awaits recovery by the next writer"));
  return out;
}

Result<CapturedView> capture_ro_view(const std::string& wal_path, std::size_t page_size, int main_fd,
                                     const std::function<Result<MainFileState>()>& main_state_source) {
  struct Candidate {
    std::uint64_t len = 0, end = 0;
    std::optional<CheckpointGeneration> gen;
  };
  // The tail seen by the previous attempt, when it got as far as comparing.
  bool have_stable = false;
  Candidate stable;
  // The newest attempt that saw no write phase: its committed frames are a
  // snapshot as of their last commit frame, whatever came after them.
  std::optional<CapturedView> prefix;
  // Whether that attempt stopped at a whole frame that stayed as wrong as
  // the attempt before found it, while the log beyond it changed.
  bool stuck = false;
  std::vector<std::uint8_t> refused_before;
  std::uint64_t refused_at = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The main file's change counter and the log's generation before the
    // scan, under the read lock: no write phase is under way while they
    // are read.
    std::uint64_t counter_before = 0;
    std::optional<CheckpointGeneration> g1;
    {
      auto read_lock = MainFileLock::for_read(main_fd);
      if (!read_lock) return fail(std::move(read_lock.error()));
      auto before = main_state_source();
      if (!before) return fail(std::move(before.error()));
      counter_before = before->change_counter;
      g1 = read_checkpoint_generation(wal_path);
    }
    // The scan, the long part, holds no lock, so a writer never waits for
    // it: a write phase that runs meanwhile moves the counter (and a
    // checkpoint the generation), and the attempt fails below.
    CommittedFrames frames = read_committed_wal_frames_to_end(wal_path, page_size);
    {
      auto read_lock = MainFileLock::for_read(main_fd);
      if (!read_lock) return fail(std::move(read_lock.error()));
      auto main = main_state_source();
      if (!main) return fail(std::move(main.error()));
      std::uint64_t len = log_length(wal_path);
      auto g2 = read_checkpoint_generation(wal_path);
      auto view_of = [&] {
        CapturedView out;
        out.view.generation = g2;
        out.view.main_len = main->len;
        out.view.change_counter = main->change_counter;
        out.view.committed = std::move(frames.pages);
        out.end = frames.end;
        return out;
      };
      if (g1 != g2 || main->change_counter != counter_before) {
        have_stable = false;
        refused_before.clear();
      } else {
        std::uint64_t beyond = len > frames.end ? len - frames.end : 0;
        // Whatever lies beyond a scan that ran into the end of the file was
        // appended after it read there.
        if (len < kWalHeader + 1 || (frames.end >= kWalHeader && (beyond < kWalFrame || frames.refused.empty())))
          return view_of();
        if (have_stable && stable.len == len && stable.end == frames.end && stable.gen == g2) return view_of();
        stable = Candidate{len, frames.end, g2};
        have_stable = true;
        // A whole frame failed where the scan stopped, and the log changed
        // beyond it. The writer appends in order, so a frame it was writing
        // as the scan read it is whole by the next look; one that fails
        // again unchanged is damage, and so is a header that never checks.
        stuck = frames.end < kWalHeader ||
                (frames.end == refused_at && !frames.refused.empty() && frames.refused == refused_before);
        refused_at = frames.end;
        refused_before = std::move(frames.refused);
        prefix = view_of();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
  }
  // A log that keeps growing under the scans: the last consistent scan read
  // every frame up to one the writer was still writing, so its committed
  // frames stand as the snapshot.
  if (prefix && !stuck) return std::move(*prefix);
  return fail(StoreError::integrity("read-only snapshot capture: WAL kept tearing across bounded retries"));
}

Result<std::unique_ptr<Pager>> Pager::open_read_only(std::string_view path_bytes, bool hold_writers) {
  std::string path(path_bytes);
  auto fd = io::open_regular_file(path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  auto len = io::file_length(fd->get());
  if (!len) return fail(std::move(len.error()));
  if (*len == 0) return fail(StoreError::integrity("open_read_only: store file is empty"));
  std::string wal_path = wal_path_for(path);
  std::string journal_path = journal_path_for(path);
  int raw = fd->get();
  std::optional<WriterHold> hold;
  if (hold_writers) {
    auto taken = WriterHold::take(raw);
    if (!taken) return fail(std::move(taken.error()));
    hold.emplace(std::move(*taken));
  }
  auto captured = capture_ro_view(wal_path, kPageSize, raw, [&] { return main_file_state(raw, journal_path); });
  if (!captured) return fail(std::move(captured.error()));
  after_ro_capture(hold.has_value());

  auto state = std::make_unique<State>();
  state->path = path;
  {
    base::MutexLock lock(state->file_mu);
    state->file = std::move(*fd);
    if (hold) state->writer_hold.emplace(std::move(*hold));
  }
  state->read_only = true;
  state->ro_view = std::move(captured->view);
  state->ro_view->wal_path = wal_path;
  state->adopted_wal_end = captured->end;
  std::unique_ptr<Pager> pager(new Pager(std::move(state)));
  if (auto first = pager->read_page(1); !first) return fail(std::move(first.error()));
  return pager;
}

Status Pager::State::check_fence_locked() {
  assert(file.valid());
  auto len = io::file_length(file.get());
  if (!len) return fail(std::move(len.error()));
  if (*len != ro_view->main_len)
    return fail(StoreError::snapshot_fence(
        "read-only snapshot invalidated: main file size changed under a concurrent checkpoint"));
  if (read_checkpoint_generation(ro_view->wal_path) != ro_view->generation)
    return fail(StoreError::snapshot_fence(
        "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint"));
  auto counter = read_change_counter(file.get());
  if (!counter) return fail(std::move(counter.error()));
  if (*counter != ro_view->change_counter)
    return fail(StoreError::snapshot_fence(
        "read-only snapshot invalidated: main file rewritten by a concurrent commit"));
  return {};
}

Status Pager::State::validate_ro_snapshot_fence() {
  if (!ro_view) return {};
  base::MutexLock lock(file_mu);
  if (!file.valid()) return fail(StoreError::file_closed());
  auto read_lock = MainFileLock::for_read(file.get());
  if (!read_lock) return fail(std::move(read_lock.error()));
  return check_fence_locked();
}

Result<PageImage> Pager::State::read_fenced_main_page(std::uint32_t n) {
  if (n == 0) return fail(StoreError::page_out_of_bounds(0, 0));
  PageImage image(kPageSize);
  base::MutexLock lock(file_mu);
  if (!file.valid()) return fail(StoreError::file_closed());
  auto read_lock = MainFileLock::for_read(file.get());
  if (!read_lock) return fail(std::move(read_lock.error()));
  if (ro_view) {
    if (auto st = check_fence_locked(); !st) return fail(std::move(st.error()));
  }
  auto st = io::pread_exact(file.get(), image.data(), kPageSize, std::uint64_t{n - 1} * kPageSize);
  if (!st) return fail(std::move(st.error()));
  return image;
}

Status Pager::revalidate_ro_snapshot_fence() { return s_->validate_ro_snapshot_fence(); }

void Pager::release_writers() {
  base::MutexLock lock(s_->file_mu);
  s_->writer_hold.reset();
}

Result<bool> Pager::refresh_ro_snapshot() {
  State& s = *s_;
  if (!s.read_only) return fail(StoreError::integrity("refresh_ro_snapshot: pager is not read-only"));
  if (!s.ro_view) return fail(StoreError::integrity("refresh_ro_snapshot: read-only pager has no snapshot fence"));
  std::string journal_path = journal_path_for(s.path);
  auto captured = [&]() -> Result<CapturedView> {
    base::MutexLock lock(s.file_mu);
    if (!s.file.valid()) return fail(StoreError::file_closed());
    int fd = s.file.get();
    return capture_ro_view(s.ro_view->wal_path, kPageSize, fd, [&] { return main_file_state(fd, journal_path); });
  }();
  if (!captured) return fail(std::move(captured.error()));
  RoView& old_view = *s.ro_view;
  RoView& new_view = captured->view;
  bool changed = new_view.main_len != old_view.main_len || new_view.generation != old_view.generation ||
                 new_view.change_counter != old_view.change_counter;
  // Within one generation the committed frames only grow; a shorter scan is
  // the writer overwriting frames it abandoned. Transient: the next refresh
  // sees the log settled.
  if (!changed && captured->end < s.adopted_wal_end)
    return fail(StoreError::snapshot_fence("refresh_ro_snapshot: captured tail " + std::to_string(captured->end) +
                                      " behind adopted tail " + std::to_string(s.adopted_wal_end)));
  {
    base::MutexLock lock(s.inner_mu);
    if (changed || (!old_view.generation && !new_view.generation && old_view.committed.empty() &&
                    new_view.committed.empty())) {
      s.inner.clear();
      s.ro_changed_pages.reset();
    } else if (new_view.committed == old_view.committed) {
      return false;
    } else {
      std::vector<std::uint32_t> pages;
      for (const auto& [page, image] : new_view.committed) {
        auto it = old_view.committed.find(page);
        if (it == old_view.committed.end() || it->second != image) {
          s.drop_page(page);
          pages.push_back(page);
        }
      }
      // Within one generation the log only grows; a page gone from it says
      // nothing can be told.
      const bool lost = std::any_of(old_view.committed.begin(), old_view.committed.end(),
                                    [&](const auto& entry) { return !new_view.committed.contains(entry.first); });
      if (lost) s.ro_changed_pages.reset();
      else s.ro_changed_pages = std::move(pages);
    }
  }
  new_view.wal_path = old_view.wal_path;
  s.ro_view = std::move(new_view);
  s.adopted_wal_end = captured->end;
  return true;
}

std::optional<std::vector<std::uint32_t>> Pager::ro_pages_changed() const {
  base::MutexLock lock(s_->inner_mu);
  return s_->ro_changed_pages;
}

void testing::set_after_ro_capture_hook(std::function<void(bool writers_held)> hook) {
  std::shared_ptr<const std::function<void(bool)>> next;
  if (hook) next = std::make_shared<const std::function<void(bool)>>(std::move(hook));
  base::MutexLock lock(g_capture_hook_mu);
  g_capture_hook = std::move(next);
  g_capture_hook_set.store(g_capture_hook != nullptr, std::memory_order_release);
}

}  // namespace ravezeveze
