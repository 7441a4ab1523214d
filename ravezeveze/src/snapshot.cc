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
// lock (main_file_lock.h), so no write phase runs while it looks: a read of
// its own, or, inside a statement (begin_statement_reads), the hold its
// first read took, kept to the statement's end, so that the statement reads
// one state of the file and checks it once. (A write-ahead statement's first
// read may go without it: read_fenced_main_page.) Under that lock the fence
// (main file length, log generation and page 1's change counter, as
// captured) tells whether the main file still holds this view's pages. A
// capture attempt reads the counter and the generation under the lock,
// scans the log without it (a large log takes milliseconds, and a writer
// must not wait for that), then reads the main file's state, the counter
// and the generation again under the lock: every write phase moves
// the counter first, so equal counters mean none ran in between (the one
// way back to an earlier counter, putting back a failed or crashed
// rollback-journal commit's old pages, puts back that state exactly). Any
// write phase since the capture moved at least one of them, so a read either
// sees this view or fails with the fence error until a refresh; it never
// mixes two states.
// In write-ahead mode (page 1 says so) the fence check at a statement's
// start and a refresh that finds nothing new look without the lock
// (fence_unmoved): first the log (its generation, and for the refresh its
// length), then page 1's mode and counter. A write-ahead file changes only
// in write phases that move the counter before anything else (its writer
// never writes a rollback journal, so no hot journal appears either), and a
// generation never comes back once replaced. So a counter still as captured
// means no write phase started before that read, and the log looked at just
// before was the view's: what a look under the lock would have found at that
// moment. The failed checkpoint that truncated the log but could not write
// its new header leaves the old generation at the view's length; it moved the
// counter first. Anything else found moved is looked at again under the lock,
// which tells the error as before.
// A reader keeps the log open between its looks (LogWatch): a look stats the
// open file to see that it is still the path's (linked once, its change time
// as when the path last named it) and reads the header again, since a restart
// rewrites it in place.
// A page read under the fence is the snapshot's for good: the cache keeps
// it until a refresh moves the view. A refresh whose view's main file and
// log generation are unchanged scans only the frames after the last commit
// frame it saw, going on with the checksum chain from there (a frame there
// that stays wrong for that chain means the log was rewritten from further
// back: the capture then scans it from its header), and a look at the log's
// length that finds nothing after that frame skips the scan.
// A write phase cut short by a crash moved the counter first; a journal it
// left behind makes new captures fail until a writer recovers the file.
//
// An open may hold writers off from before its capture until its caller has
// read what it needs (WriterHold): no write phase starts in between, so
// nothing fences it; the writer waits instead. The engine asks for that only
// after a busy writer has fenced a few opens in a row.
#include <fcntl.h>
#include <sys/stat.h>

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

// A sealed journal (non-zero record count). Under the read lock it can only
// be one that a writer left when it died: a live writer seals and retires its
// journal inside its write phase.
bool hot_journal_beside(const std::string& journal_path) {
  // Usually there is none: one lstat says so.
  struct stat st;
  if (::lstat(journal_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto fd = io::open_regular_file(journal_path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return false;
  std::uint8_t h[kJournalHeader];
  if (!io::pread_exact(fd->get(), h, sizeof h, 0)) return false;
  return journal_format(h) != JournalFormat::kNone && get_be32(h + 12) != 0;
}

}  // namespace

Result<MainFileState> main_file_state(int fd, const std::string& journal_path) {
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

Result<CapturedView> capture_ro_view(LogWatch& log_watch, std::size_t page_size, int main_fd,
                                     const std::function<Result<MainFileState>()>& main_state_source,
                                     const RoView* after, std::optional<MainFileLock>* keep,
                                     std::optional<LogLook> first_look) {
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
  // Set once going on from `after` found something else there than frames
  // that follow its chain: the rest of the attempts scan from the header.
  bool from_header = after == nullptr;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The main file's change counter and the log's generation before the
    // scan, under the read lock: no write phase is under way while they
    // are read.
    std::uint64_t counter_before = 0;
    std::optional<CheckpointGeneration> g1;
    // The scan goes on from `after`: the main file and the log's generation
    // are as it captured them.
    bool goes_on = false;
    {
      auto read_lock = MainFileLock::for_read(main_fd);
      if (!read_lock) return fail(std::move(read_lock.error()));
      auto before = main_state_source();
      if (!before) return fail(std::move(before.error()));
      counter_before = before->change_counter;
      // A look the refresh made just before, at after's generation, stands
      // for this one while the counter, read since under the lock, says no
      // write phase (no checkpoint's truncation or new header) ran since
      // `after`. A header written in place after a failed checkpoint fails
      // the scan's generation check and the comparison after it.
      const bool look_stands = attempt == 0 && first_look && after && before->len == after->main_len &&
                               before->change_counter == after->change_counter;
      LogLook log = look_stands ? *first_look : log_watch.look();
      g1 = log.generation;
      goes_on = !from_header && g1 && after->generation == g1 && after->next.offset >= kWalHeader &&
                after->next.generation == *g1 && before->len == after->main_len &&
                before->change_counter == after->change_counter && log.len >= after->next.offset;
      // No log at all (rollback-journal mode): nothing to scan, so the view
      // is taken whole under this one hold, which a busy writer's commits
      // cannot race.
      if (log.len == 0 && !log.generation) {
        CapturedView out;
        out.view.main_len = before->len;
        out.view.change_counter = before->change_counter;
        if (keep) keep->emplace(std::move(*read_lock));
        return out;
      }
      // Nothing beyond the last commit frame `after` read: no new frame.
      if (goes_on && log.len == after->next.offset) {
        CapturedView out;
        out.unchanged = true;
        if (keep) keep->emplace(std::move(*read_lock));
        return out;
      }
    }
    // The scan, the long part, holds no lock, so a writer never waits for
    // it: a write phase that runs meanwhile moves the counter (and a
    // checkpoint the generation), and the attempt fails below.
    CommittedFrames frames = read_committed_wal_frames_to_end(
        log_watch.path(), page_size, goes_on ? std::optional(after->next) : std::nullopt);
    {
      auto read_lock = MainFileLock::for_read(main_fd);
      if (!read_lock) return fail(std::move(read_lock.error()));
      auto main = main_state_source();
      if (!main) return fail(std::move(main.error()));
      LogLook log = log_watch.look();
      std::uint64_t len = log.len;
      auto g2 = log.generation;
      auto view_of = [&] {
        CapturedView out;
        out.view.generation = g2;
        out.view.main_len = main->len;
        out.view.change_counter = main->change_counter;
        out.view.committed = std::move(frames.pages);
        out.view.next = frames.next;
        out.end = frames.end;
        out.incremental = goes_on;
        return out;
      };
      // A scan that went on from `after` found another log under the same
      // generation as it looked: look again from the start.
      bool restarted = goes_on && frames.end == 0;
      if (restarted) from_header = true;
      if (g1 != g2 || main->change_counter != counter_before || restarted) {
        have_stable = false;
        refused_before.clear();
      } else {
        std::uint64_t beyond = len > frames.end ? len - frames.end : 0;
        // Whatever lies beyond a scan that ran into the end of the file was
        // appended after it read there.
        if (len < kWalHeader + 1 || (frames.end >= kWalHeader && (beyond < kWalFrame || frames.refused.empty()))) {
          if (keep) keep->emplace(std::move(*read_lock));
          return view_of();
        }
        if (have_stable && stable.len == len && stable.end == frames.end && stable.gen == g2) {
          if (keep) keep->emplace(std::move(*read_lock));
          return view_of();
        }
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
        if (stuck && goes_on && frames.end == after->next.offset) {
          // The frame after the last commit `after` saw stays wrong for its
          // chain: the log was rewritten from further back.
          from_header = true;
          have_stable = stuck = false;
          refused_before.clear();
        } else {
          prefix = view_of();
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
  }
  // A log that keeps growing under the scans: the last consistent scan read
  // every frame up to one the writer was still writing, so its committed
  // frames stand as the snapshot.
  if (prefix && !stuck) {
    // The lock is kept only when no write phase ran since that scan's look.
    if (keep) {
      if (auto read_lock = MainFileLock::for_read(main_fd)) {
        auto main = main_state_source();
        if (main && main->change_counter == prefix->view.change_counter &&
            log_watch.look().generation == prefix->view.generation)
          keep->emplace(std::move(*read_lock));
      }
    }
    return std::move(*prefix);
  }
  return fail(StoreError::integrity("read-only snapshot capture: WAL kept tearing across bounded retries"));
}

Result<std::unique_ptr<Pager>> Pager::open_read_only(std::string_view path_bytes, bool hold_writers) {
  std::string path(path_bytes);
  auto fd = io::open_regular_file(path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  auto len = io::file_length(fd->get());
  if (!len) return fail(std::move(len.error()));
  if (*len == 0) return fail(StoreError::integrity("open_read_only: store file is empty"));
  LogWatch log(wal_path_for(path));
  std::string journal_path = journal_path_for(path);
  int raw = fd->get();
  std::optional<WriterHold> hold;
  if (hold_writers) {
    auto taken = WriterHold::take(raw);
    if (!taken) return fail(std::move(taken.error()));
    hold.emplace(std::move(*taken));
  }
  auto captured = capture_ro_view(log, kPageSize, raw, [&] { return main_file_state(raw, journal_path); });
  if (!captured) return fail(std::move(captured.error()));
  after_ro_capture(hold.has_value());

  auto state = std::make_unique<State>();
  state->path = path;
  {
    base::MutexLock lock(state->file_mu);
    state->file = std::move(*fd);
    state->log = std::move(log);
    if (hold) state->writer_hold.emplace(std::move(*hold));
  }
  state->read_only = true;
  {
    base::MutexLock lock(state->inner_mu);
    state->inner.budget = kReaderCachePages;
  }
  state->ro_view = std::move(captured->view);
  std::unique_ptr<Pager> pager(new Pager(std::move(state)));
  if (auto first = pager->read_page(1); !first) return fail(std::move(first.error()));
  return pager;
}

bool Pager::State::fence_unmoved(bool nothing_appended, LogLook* look) {
  assert(file.valid());
  const RoView& v = *ro_view;
  if (!v.generation) return false;
  LogLook seen = log.look();
  if (seen.generation != v.generation) return false;
  if (look) *look = seen;
  if (nothing_appended &&
      !(v.next.offset >= kWalHeader && v.next.generation == *v.generation && seen.len == v.next.offset))
    return false;
  return main_file_unmoved();  // after the log's look
}

bool Pager::State::main_file_unmoved() {
  assert(file.valid());
  // Page 1's mode byte and change counter in one read.
  std::uint8_t b[kHeaderChangeCounter + 8 - kHeaderWriteMode];
  if (!io::pread_exact(file.get(), b, sizeof b, kHeaderWriteMode)) return false;
  return b[0] == kWriteAheadMode &&
         get_be64(b + (kHeaderChangeCounter - kHeaderWriteMode)) == ro_view->change_counter;
}

Status Pager::State::check_fence_locked() {
  assert(file.valid());
  if (fence_unmoved(false)) return {};
  auto len = io::file_length(file.get());
  if (!len) return fail(std::move(len.error()));
  if (*len != ro_view->main_len)
    return fail(StoreError::snapshot_fence(
        "read-only snapshot invalidated: main file size changed under a concurrent checkpoint"));
  if (log.look().generation != ro_view->generation)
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
  // Checked under the lock still held: no write phase since.
  if (statement_lock) return {};
  // Unmoved: what the check under the lock would find at the look at the log.
  if (!fence_unmoved(false)) {
    auto read_lock = MainFileLock::for_read(file.get());
    if (!read_lock) return fail(std::move(read_lock.error()));
    if (auto st = check_fence_locked(); !st) return st;
  }
  if (statement_depth == 0) checked_for_statement = true;
  return {};
}

Result<PageImage> Pager::State::read_fenced_main_page(std::uint32_t n, PageImage image) {
  if (n == 0) return fail(StoreError::page_out_of_bounds(0, 0));
  image.resize(kPageSize);  // a page's worth already: overwritten, not cleared
  base::MutexLock lock(file_mu);
  if (!file.valid()) return fail(StoreError::file_closed());
  // Inside a statement the first read takes the lock and checks the fence,
  // and the rest read under that same hold; outside one each read does both.
  std::optional<MainFileLock> own_lock;
  if (!statement_lock) {
    // In a statement whose start found the fence unmoved, a write-ahead
    // view needs only page 1's counter as captured: no write phase has run
    // since the capture. What else the log may have done since the start
    // (a header written in place, a new writer's empty log) moved no page
    // of the main file, and had it come after the statement, the statement
    // would answer the same.
    const bool counter_suffices = statement_checked && ro_view && ro_view->generation;
    // Such a statement's first read takes no lock: the page, then the
    // counter. A write phase moves the counter before it writes any other
    // page, so a counter still as captured after the page came means none
    // had begun while it was read. A point query then costs two reads and
    // no lock calls. The next read takes the lock and keeps it, so a
    // statement of many reads holds a checkpoint off rather than race it.
    if (counter_suffices && statement_depth > 0 && !statement_read_unlocked) {
      statement_read_unlocked = true;
      if (io::pread_exact(file.get(), image.data(), kPageSize, std::uint64_t{n - 1} * kPageSize) &&
          main_file_unmoved())
        return image;
      // A short read or a moved counter: the check under the lock tells
      // which (a file cut short moved the counter first).
    }
    auto read_lock = MainFileLock::for_read(file.get());
    if (!read_lock) return fail(std::move(read_lock.error()));
    if (ro_view && !(counter_suffices && main_file_unmoved())) {
      if (auto st = check_fence_locked(); !st) return fail(std::move(st.error()));
    }
    (statement_depth > 0 ? statement_lock : own_lock).emplace(std::move(*read_lock));
  }
  auto st = io::pread_exact(file.get(), image.data(), kPageSize, std::uint64_t{n - 1} * kPageSize);
  if (!st) return fail(std::move(st.error()));
  return image;
}

Status Pager::revalidate_ro_snapshot_fence() { return s_->validate_ro_snapshot_fence(); }

void Pager::begin_statement_reads() {
  base::MutexLock lock(s_->file_mu);
  if (s_->statement_depth++ == 0) {
    s_->statement_checked = s_->checked_for_statement;
    s_->statement_read_unlocked = false;
  }
  s_->checked_for_statement = false;
}

void Pager::end_statement_reads() {
  base::MutexLock lock(s_->file_mu);
  if (s_->statement_depth > 0 && --s_->statement_depth == 0) {
    s_->statement_lock.reset();
    s_->statement_checked = false;
  }
}

std::optional<std::vector<std::uint32_t>> Pager::pages_changed_by_refresh() const {
  return s_->changed_by_refresh;
}

void Pager::release_writers() {
  base::MutexLock lock(s_->file_mu);
  s_->writer_hold.reset();
}

bool Pager::ro_snapshot_unmoved() {
  State& s = *s_;
  base::MutexLock lock(s.file_mu);
  return s.read_only && s.ro_view && s.file.valid() && s.fence_unmoved(true);
}

Result<bool> Pager::refresh_ro_snapshot(bool hold_if_unchanged) {
  State& s = *s_;
  if (!s.read_only) return fail(StoreError::integrity("refresh_ro_snapshot: pager is not read-only"));
  if (!s.ro_view) return fail(StoreError::integrity("refresh_ro_snapshot: read-only pager has no snapshot fence"));
  std::string journal_path = journal_path_for(s.path);
  RoView& old_view = *s.ro_view;
  // Inside a statement, the capture's own read lock stays held for the
  // statement's reads: nothing rewrites the main file between the capture
  // and them, so they are never fenced.
  std::optional<MainFileLock> kept;
  auto captured = [&]() -> Result<CapturedView> {
    base::MutexLock lock(s.file_mu);
    if (!s.file.valid()) return fail(StoreError::file_closed());
    // A check made before is of the view this may replace.
    s.checked_for_statement = s.statement_checked = false;
    // Nothing new, told without the lock: when the statement reads on after
    // such a refresh, it is told under the lock that it keeps.
    // A look at the log at the view's generation serves the capture too.
    std::optional<LogLook> look;
    if (s.statement_depth == 0 || !hold_if_unchanged) {
      if (s.fence_unmoved(true, &look.emplace())) {
        CapturedView out;
        out.unchanged = true;
        return out;
      }
      if (look->generation != old_view.generation || !look->generation) look.reset();
    }
    s.statement_lock.reset();
    int fd = s.file.get();
    return capture_ro_view(
        s.log, kPageSize, fd, [&] { return main_file_state(fd, journal_path); }, &old_view,
        s.statement_depth > 0 ? &kept : nullptr, look);
  }();
  if (!captured) return fail(std::move(captured.error()));
  auto keep_lock = [&] {
    base::MutexLock lock(s.file_mu);
    if (kept && s.statement_depth > 0) s.statement_lock.emplace(std::move(*kept));
  };
  RoView& new_view = captured->view;
  std::vector<std::uint32_t> changed_pages;
  bool moved = true;
  {
    base::MutexLock lock(s.inner_mu);
    if (captured->unchanged || (captured->incremental && new_view.committed.empty())) {
      moved = false;
    } else if (captured->incremental) {
      // The frames committed since the last capture: each replaces its
      // page's image, so the view keeps one image per page, as the log's
      // own bound keeps the number of pages. A frame that brings a page's
      // image again changes nothing.
      for (auto& [page, image] : new_view.committed) {
        auto [it, added] = old_view.committed.try_emplace(page);
        if (!added && it->second == image) continue;
        it->second = std::move(image);
        s.drop_page(page);
        changed_pages.push_back(page);
      }
      old_view.next = new_view.next;
      moved = !changed_pages.empty();
    } else if (new_view.main_len != old_view.main_len || new_view.generation != old_view.generation ||
               new_view.change_counter != old_view.change_counter || !new_view.generation) {
      // Another main file or log: nothing held can be told apart. Without
      // a log the change counter of a file an older writer wrote says
      // nothing either.
      s.inner.clear();
      old_view = std::move(new_view);
      s.changed_by_refresh = std::nullopt;
      keep_lock();
      return true;
    } else {
      // The same log read again from its header: the pages whose image
      // differs, or that it no longer holds, change.
      for (const auto& [page, image] : new_view.committed) {
        auto it = old_view.committed.find(page);
        if (it == old_view.committed.end() || it->second != image) changed_pages.push_back(page);
      }
      for (const auto& [page, image] : old_view.committed)
        if (!new_view.committed.contains(page)) changed_pages.push_back(page);
      moved = !changed_pages.empty();
      for (std::uint32_t page : changed_pages) s.drop_page(page);
      old_view = std::move(new_view);
    }
  }
  std::sort(changed_pages.begin(), changed_pages.end());
  s.changed_by_refresh = std::move(changed_pages);
  keep_lock();
  return moved;
}

void testing::set_after_ro_capture_hook(std::function<void(bool writers_held)> hook) {
  std::shared_ptr<const std::function<void(bool)>> next;
  if (hook) next = std::make_shared<const std::function<void(bool)>>(std::move(hook));
  base::MutexLock lock(g_capture_hook_mu);
  g_capture_hook = std::move(next);
  g_capture_hook_set.store(g_capture_hook != nullptr, std::memory_order_release);
}

}  // namespace ravezeveze
