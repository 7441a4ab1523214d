// Read-only snapshots and the snapshot fence.
//
// A reader takes no lock and never writes. Its view is the latest committed
// image of every page in the write-ahead log at capture time, plus the main
// file as it was then. The log can tear under a concurrent writer, so a
// capture reads the log generation before and after scanning the frames and
// retries (8 attempts, linear back-off) until both agree and no whole frame
// lies unexamined beyond the valid ones, or the same tail was seen twice.
//
// Pages not in the view come from the main file, which a checkpoint
// rewrites. The fence (main file length and log generation as captured) is
// checked before such a read and again after it; a read that races a
// checkpoint is reported as the fence error, also when the torn page fails
// its checksum. A window remains: a checkpoint copies pages into the main
// file before it writes the log header that announces the new generation, so
// a read made in between, of a page committed after this view was captured,
// passes both fence checks when the file did not grow.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "pager_state.h"

namespace ravezeveze {

namespace {

std::uint64_t log_length(const std::string& wal_path) {
  struct stat st;
  if (::stat(wal_path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<CapturedView> capture_ro_view(const std::string& wal_path, std::size_t page_size,
                                     const std::function<Result<std::uint64_t>()>& main_len_source) {
  struct Candidate {
    std::uint64_t len = 0, end = 0;
    std::optional<CheckpointGeneration> gen;
  };
  // The tail seen by the previous attempt, when it got as far as comparing.
  bool have_stable = false;
  Candidate stable;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto g1 = read_checkpoint_generation(wal_path);
    CommittedFrames frames = read_committed_wal_frames_to_end(wal_path, page_size);
    auto main = main_len_source();
    if (!main) return fail(std::move(main.error()));
    std::uint64_t len = log_length(wal_path);
    auto g2 = read_checkpoint_generation(wal_path);
    bool ok = false;
    if (g1 != g2) {
      have_stable = false;
    } else {
      std::uint64_t beyond = len > frames.end ? len - frames.end : 0;
      if (len < kWalHeader + 1 || (frames.end >= kWalHeader && beyond < kWalFrame)) {
        ok = true;
      } else if (have_stable && stable.len == len && stable.end == frames.end && stable.gen == g2) {
        ok = true;
      } else {
        stable = Candidate{len, frames.end, g2};
        have_stable = true;
      }
    }
    if (ok) {
      CapturedView out;
      out.view.generation = g2;
      out.view.main_len = *main;
      out.view.committed = std::move(frames.pages);
      out.end = frames.end;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
  }
  return fail(StoreError::integrity("read-only snapshot capture: WAL kept tearing across bounded retries"));
}

Result<std::unique_ptr<Pager>> Pager::open_read_only(std::string_view path_bytes) {
  std::string path(path_bytes);
  auto fd = io::open_file(path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  auto len = io::file_length(fd->get());
  if (!len) return fail(std::move(len.error()));
  if (*len == 0) return fail(StoreError::integrity("open_read_only: store file is empty"));
  std::string wal_path = wal_path_for(path);
  int raw = fd->get();
  auto captured = capture_ro_view(wal_path, kPageSize, [raw] { return io::file_length(raw); });
  if (!captured) return fail(std::move(captured.error()));

  auto state = std::make_unique<State>();
  state->path = path;
  state->file = std::move(*fd);
  state->read_only = true;
  state->ro_view = std::move(captured->view);
  state->ro_view->wal_path = wal_path;
  state->adopted_wal_end = captured->end;
  std::unique_ptr<Pager> pager(new Pager(std::move(state)));
  if (auto first = pager->read_page(1); !first) return fail(std::move(first.error()));
  return pager;
}

Status Pager::State::validate_ro_snapshot_fence() {
  if (!ro_view) return {};
  std::uint64_t len;
  {
    std::lock_guard lock(file_mu);
    if (!file.valid()) return fail(StoreError::file_closed());
    auto l = io::file_length(file.get());
    if (!l) return fail(std::move(l.error()));
    len = *l;
  }
  if (len != ro_view->main_len)
    return fail(StoreError::snapshot_fence(
        "read-only snapshot invalidated: main file size changed under a concurrent checkpoint"));
  if (read_checkpoint_generation(ro_view->wal_path) != ro_view->generation)
    return fail(StoreError::snapshot_fence(
        "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint"));
  return {};
}

Status Pager::revalidate_ro_snapshot_fence() { return s_->validate_ro_snapshot_fence(); }

Result<bool> Pager::refresh_ro_snapshot() {
  State& s = *s_;
  if (!s.read_only) return fail(StoreError::integrity("refresh_ro_snapshot: pager is not read-only"));
  if (!s.ro_view) return fail(StoreError::integrity("refresh_ro_snapshot: read-only pager has no snapshot fence"));
  auto captured = capture_ro_view(s.ro_view->wal_path, kPageSize, [&s]() -> Result<std::uint64_t> {
    std::lock_guard lock(s.file_mu);
    if (!s.file.valid()) return fail(StoreError::file_closed());
    return io::file_length(s.file.get());
  });
  if (!captured) return fail(std::move(captured.error()));
  RoView& old_view = *s.ro_view;
  RoView& new_view = captured->view;
  bool changed = new_view.main_len != old_view.main_len || new_view.generation != old_view.generation;
  if (!changed && captured->end < s.adopted_wal_end)
    return fail(StoreError::integrity("refresh_ro_snapshot: captured tail " + std::to_string(captured->end) +
                                      " behind adopted tail " + std::to_string(s.adopted_wal_end)));
  {
    std::lock_guard lock(s.inner_mu);
    if (changed || (!old_view.generation && !new_view.generation && old_view.committed.empty() &&
                    new_view.committed.empty())) {
      s.inner.cache.clear();
      s.inner.lru.clear();
      s.inner.dirty.clear();
    } else if (new_view.committed == old_view.committed) {
      return false;
    } else {
      for (const auto& [page, image] : new_view.committed) {
        auto it = old_view.committed.find(page);
        if (it == old_view.committed.end() || it->second != image) s.drop_page(page);
      }
    }
  }
  new_view.wal_path = old_view.wal_path;
  s.ro_view = std::move(new_view);
  s.adopted_wal_end = captured->end;
  return true;
}

}  // namespace ravezeveze
