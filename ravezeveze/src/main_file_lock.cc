#include "main_file_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "io.h"

namespace ravezeveze {

namespace {

// Far past the largest possible database (2^32 pages of 8 KiB), so the
// locked bytes never cover data.
constexpr off_t kPendingByte = off_t{1} << 62;
constexpr off_t kSharedByte = kPendingByte + 1;

Status set_lock(int fd, short type, off_t at, bool wait, off_t len = 1) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = len;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return {};
    if (errno != EINTR) return fail(io::last_os_error());
  }
}

void unlock(int fd, off_t at) { (void)set_lock(fd, F_UNLCK, at, false); }

using Clock = std::chrono::steady_clock;

// Tries `type` on byte `at` until it is had or `deadline` passes (Busy).
// Readers in flight hold their lock for microseconds, so the sleeps start
// short; they grow to a millisecond for a reader that does not let go.
Status lock_by(int fd, short type, off_t at, Clock::time_point deadline) {
  Clock::duration pause = std::chrono::microseconds(20);
  for (;;) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return fail(io::last_os_error());
    Clock::time_point now = Clock::now();
    if (now >= deadline) return fail(StoreError::busy());
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<Clock::duration>(2 * pause, std::chrono::milliseconds(1));
  }
}

Clock::time_point deadline_after(std::chrono::milliseconds patience) {
  // A year is as good as forever, and keeps the clock's arithmetic in range.
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
  return Clock::now() + std::clamp(patience, std::chrono::milliseconds(0), kLongest);
}

}  // namespace

Result<MainFileLock> MainFileLock::for_read(int fd) {
  // PENDING and SHARED in one call: a writer holds SHARED only while it
  // holds PENDING, so this waits exactly as taking them in turn would.
  if (auto st = set_lock(fd, F_RDLCK, kPendingByte, true, 2); !st) return fail(std::move(st.error()));
  unlock(fd, kPendingByte);
  return MainFileLock(fd, false);
}

Result<MainFileLock> MainFileLock::for_write(int fd, std::chrono::milliseconds patience) {
  Clock::time_point deadline = deadline_after(patience);
  if (auto st = lock_by(fd, F_WRLCK, kPendingByte, deadline); !st) return fail(std::move(st.error()));
  if (auto st = lock_by(fd, F_WRLCK, kSharedByte, deadline); !st) {
    unlock(fd, kPendingByte);
    return fail(std::move(st.error()));
  }
  return MainFileLock(fd, true);
}

Result<MainFileLock> MainFileLock::holding_writers_off(int fd) {
  if (auto st = set_lock(fd, F_RDLCK, kPendingByte, true); !st) return fail(std::move(st.error()));
  return MainFileLock(fd, true);
}

MainFileLock::~MainFileLock() {
  if (fd_ < 0) return;
  unlock(fd_, kSharedByte);
  if (holds_pending_) unlock(fd_, kPendingByte);
}

Result<WriterHold> WriterHold::take(int main_fd) {
  // A new open file description of the very file main_fd has open, even if
  // its path has been replaced since.
  auto fd = io::open_file("/proc/self/fd/" + std::to_string(main_fd), O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  auto lock = MainFileLock::holding_writers_off(fd->get());
  if (!lock) return fail(std::move(lock.error()));
  return WriterHold(std::move(*fd), std::move(*lock));
}

}  // namespace ravezeveze
