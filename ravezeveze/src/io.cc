#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace ravezeveze::io {

StoreError last_os_error() { return StoreError::io_os(errno); }

namespace {

// The hook is shared so that a call in progress keeps it alive: a hook may
// replace or clear itself (or another thread may) while it runs.
std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mu;
std::shared_ptr<const testing::FaultHook> g_hook;

// errno to inject for this operation, or 0.
int injected(testing::Op op, int fd, std::string_view path = {}) {
  if (!g_hook_set.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<const testing::FaultHook> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  return hook ? (*hook)(op, fd, path) : 0;
}

}  // namespace

void testing::set_fault_hook(FaultHook hook) {
  std::shared_ptr<const FaultHook> next;
  if (hook) next = std::make_shared<const FaultHook>(std::move(hook));
  std::shared_ptr<const FaultHook> old;
  {
    std::lock_guard lock(g_hook_mu);
    old = std::exchange(g_hook, next);
    g_hook_set.store(next != nullptr, std::memory_order_release);
  }
  // `old` dies here, outside the lock; a running call still holds its own reference.
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Fd> open_file(std::string_view path, int flags, unsigned mode) {
  if (path.find('\0') != std::string_view::npos)
    return fail(StoreError::io_custom(IoKind::InvalidInput, "path contains an interior NUL byte"));
  std::string p(path);
  if (int e = injected(testing::Op::Open, -1, path)) return fail(StoreError::io_os(e));
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Status pread_exact(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  if (int e = injected(testing::Op::Read, fd)) return fail(StoreError::io_os(e));
  while (len > 0) {
    ssize_t r = ::pread(fd, buf, len, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (r == 0) return fail(StoreError::io_custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    buf += r;
    len -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return {};
}

Status pwrite_all(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  if (int e = injected(testing::Op::Write, fd)) return fail(StoreError::io_os(e));
  while (len > 0) {
    ssize_t r = ::pwrite(fd, buf, len, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (r == 0) return fail(StoreError::io_custom(IoKind::WriteZero, "failed to write whole buffer"));
    buf += r;
    len -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return {};
}

Result<std::uint64_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Status truncate_file(int fd, std::uint64_t len) {
  if (int e = injected(testing::Op::Truncate, fd)) return fail(StoreError::io_os(e));
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(len)) == 0) return {};
    if (errno != EINTR) return fail(last_os_error());
  }
}

Status durable_fsync(int fd) {
  const char* mode = std::getenv("ZARVI_FSYNC_MODE");
  bool fast = mode != nullptr && std::strcmp(mode, "fast") == 0;
  if (int e = injected(fast ? testing::Op::DataSync : testing::Op::Sync, fd)) return fail(StoreError::io_os(e));
  for (;;) {
    int r = fast ? ::fdatasync(fd) : ::fsync(fd);
    if (r == 0) return {};
    if (errno != EINTR) return fail(last_os_error());
  }
}

Status fsync_parent_directory(std::string_view path) {
  std::string dir;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = std::string(path.substr(0, slash));
  }
  auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(std::move(fd.error()));
  if (int e = injected(testing::Op::Sync, fd->get())) return fail(StoreError::io_os(e));
  for (;;) {
    if (::fsync(fd->get()) == 0) return {};
    if (errno != EINTR) return fail(last_os_error());
  }
}

Status remove_file(std::string_view path, bool ignore_missing) {
  if (path.find('\0') != std::string_view::npos)
    return fail(StoreError::io_custom(IoKind::InvalidInput, "path contains an interior NUL byte"));
  if (int e = injected(testing::Op::Unlink, -1, path)) return fail(StoreError::io_os(e));
  if (::unlink(std::string(path).c_str()) == 0) return {};
  if (ignore_missing && errno == ENOENT) return {};
  return fail(last_os_error());
}

Result<std::string> read_whole_file(std::string_view path, int extra_flags) {
  auto fd = open_file(path, O_RDONLY | extra_flags);
  if (!fd) return fail(std::move(fd.error()));
  auto len = file_length(fd->get());
  if (!len) return fail(std::move(len.error()));
  std::string out(*len, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd->get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (r == 0) break;  // shrank while reading
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<Fd> create_fresh_file(std::string_view path) {
  // A racing creator can only be another of our own writers' leftovers; a
  // few rounds settle it.
  for (int round = 0;; ++round) {
    if (auto st = remove_file(path); !st) return fail(std::move(st.error()));
    auto fd = open_file(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) {
      (void)::fchmod(fd->get(), 0600);  // the umask may have taken bits away
      return fd;
    }
    const StoreError& e = fd.error();
    bool exists = e.kind() == StoreError::Kind::Io && e.io_error().code == EEXIST;
    if (!exists || round == 3) return fd;
  }
}

}  // namespace ravezeveze::io
