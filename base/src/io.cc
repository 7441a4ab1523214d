/*
 * Wraps POSIX file calls so that failures come back as IoError values, with EINTR retried in
 * opens, transfers, truncation and syncs. Opens, exact reads, writes, truncation, syncs, unlinks
 * and renames first ask an optional process-wide hook, which can make them fail with a chosen
 * errno. Fd owns a descriptor, while functions taking a plain int leave it open. Exact reads and
 * full writes share one loop, transfer_all; whole-file reads go through open_regular_file, which
 * turns away other file types.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/quote.h"

namespace base {
namespace {

IoKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case ENOTCONN: return IoKind::NotConnected;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

const char* kind_name(IoKind k) {
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::Other: break;
  }
  return "Other";
}

// The debug form's strings: byte by byte, NUL as \u{0}.
constexpr QuoteStyle kDebugQuote{.utf8 = false, .nul_as_zero = false};

// The hook is shared so that a call in progress keeps it alive: a hook may
// replace or clear itself (or another thread may) while it runs.
std::atomic<bool> g_hook_set{false};
// g_hook_set mirrors whether g_hook is set: with no hook installed, an operation costs one atomic
// load and no lock. The mutex guards the pointer itself.
base::Mutex g_hook_mu;
std::shared_ptr<const testing::FaultHook> g_hook GUARDED_BY(g_hook_mu);

// errno to inject for this operation, or 0.
int injected(testing::Op op, int fd, std::string_view path = {}) {
  if (!g_hook_set.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<const testing::FaultHook> hook;
  {
    // Only the pointer is copied under the lock and the hook runs after its release, so a hook
    // that calls set_fault_hook does not deadlock. If the hook was cleared after the flag was
    // read, the copy is null and the result is 0.
    base::MutexLock lock(g_hook_mu);
    hook = g_hook;
  }
  return hook ? (*hook)(op, fd, path) : 0;
}

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::os(code)); }
std::unexpected<IoError> last_os_error() { return std::unexpected(IoError::last_os()); }

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
std::unexpected<IoError> nul_in_path() {
  return std::unexpected(IoError::make(IoKind::InvalidInput, "path contains an interior NUL byte"));
}

}  // namespace

// A nonzero code marks an operating system error; text(), description() and debug() take code 0 to
// mean a custom message. Passing 0 here would therefore give an error with empty text.
IoError IoError::os(int code) { return IoError{kind_of_errno(code), code, {}}; }

IoError IoError::last_os() { return os(errno); }

IoError IoError::make(IoKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

std::string strerror_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error");
}

std::string IoError::text() const {
  if (code == 0) return custom;
  return strerror_text(code) + " (os error " + std::to_string(code) + ")";
}

std::string IoError::description() const { return code == 0 ? custom : strerror_text(code); }

std::string IoError::debug() const {
  if (code == 0)
    return std::string("Custom { kind: ") + kind_name(kind) + ", error: " + quote(custom, kDebugQuote) + " }";
  return "Os { code: " + std::to_string(code) + ", kind: " + kind_name(kind) +
         ", message: " + quote(strerror_text(code), kDebugQuote) + " }";
}

void testing::set_fault_hook(FaultHook hook) {
  std::shared_ptr<const FaultHook> next;
  if (hook) next = std::make_shared<const FaultHook>(std::move(hook));
  std::shared_ptr<const FaultHook> old;
  {
    base::MutexLock lock(g_hook_mu);
    old = std::exchange(g_hook, next);
    g_hook_set.store(next != nullptr, std::memory_order_release);
  }
  // `old` dies here, outside the lock; a running call still holds its own reference.
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and leave the object empty.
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

// Unlike reset(), reports the errno of a failed close. The descriptor is forgotten either way,
// because Linux frees the number even when close fails, and a second close could hit a descriptor
// another thread has just opened. An empty Fd returns 0.
int Fd::close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

IoResult<Fd> open_file(std::string_view path, int flags, unsigned mode) {
  // c_str() would end at an interior NUL, so "a\0b" would open "a"; the path is refused instead.
  if (has_nul(path)) return nul_in_path();
  std::string p(path);
  if (int e = injected(testing::Op::Open, -1, path)) return os_error(e);
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return last_os_error();
  }
}

IoResult<Fd> open_regular_file(std::string_view path, int flags, unsigned mode) {
  if (has_nul(path)) return nul_in_path();
  auto refuse = [](mode_t type) {
    return std::unexpected(S_ISDIR(type) ? IoError::os(EISDIR)
                                         : IoError::make(IoKind::InvalidInput, "not a regular file"));
  };
  // Looked at first, so that a device is not even opened; the descriptor's
  // own type settles a path that changed in between. A link we may not
  // follow is left for open to refuse as before.
  struct stat st;
  const std::string p(path);
  // When this look fails, for instance because the file does not exist yet and O_CREAT will make
  // it, open_file decides and reports the outcome.
  if (((flags & O_NOFOLLOW) ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st)) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode))
    return refuse(st.st_mode);
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the path's place since
  // the look, and O_NOCTTY keeps a terminal from becoming the controlling one. The first is taken
  // off again below unless the caller asked for it.
  auto fd = open_file(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return fd;
  if (::fstat(fd->get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  if (!(flags & O_NONBLOCK)) {
    const int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return last_os_error();
  }
  return fd;
}

namespace {

// Moves len bytes with `call(done)`, one read or write call from byte `done`
// on, looping over short transfers and retrying EINTR. A call that moves
// nothing gives the custom error `none_kind` with `none_text`.
template <class Call>
IoStatus transfer_all(std::size_t len, IoKind none_kind, const char* none_text, Call call) {
  // A length of 0 succeeds without a call. With len 10 and a first call that moves 4, the next is
  // call(4) for the remaining 6.
  for (std::size_t done = 0; done < len;) {
    ssize_t r = call(done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (r == 0) return std::unexpected(IoError::make(none_kind, none_text));
    done += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

IoStatus pread_exact(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  if (int e = injected(testing::Op::Read, fd)) return os_error(e);
  return transfer_all(len, IoKind::UnexpectedEof, "failed to fill whole buffer", [&](std::size_t done) {
    return ::pread(fd, buf + done, len - done, static_cast<off_t>(off + done));
  });
}

namespace {

// An injected write failure: a torn one writes the first half of the bytes first.
std::unexpected<IoError> failed_write(int e, int fd, std::span<const iovec> parts, std::uint64_t off) {
  // kTorn is a flag bit carried beside the errno. Without it nothing is written.
  if (!(e & testing::kTorn)) return os_error(e);
  std::vector<std::uint8_t> bytes;
  for (const iovec& p : parts) bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(p.iov_base),
                                            static_cast<const std::uint8_t*>(p.iov_base) + p.iov_len);
  // Rounds down: of parts with 3 and 4 bytes, 7 in all, the first 3 are written. The outcome of
  // this write is dropped, since the caller gets the injected errno, with the flag bit removed.
  std::size_t half = bytes.size() / 2;
  (void)transfer_all(half, IoKind::WriteZero, "", [&](std::size_t done) {
    return ::pwrite(fd, bytes.data() + done, half - done, static_cast<off_t>(off + done));
  });
  return os_error(e & ~testing::kTorn);
}

}  // namespace

IoStatus pwrite_all(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  if (int e = injected(testing::Op::Write, fd)) {
    iovec part{const_cast<std::uint8_t*>(buf), len};
    return failed_write(e, fd, {&part, 1}, off);
  }
  return transfer_all(len, IoKind::WriteZero, "failed to write whole buffer", [&](std::size_t done) {
    return ::pwrite(fd, buf + done, len - done, static_cast<off_t>(off + done));
  });
}

IoStatus pwritev_all(int fd, std::span<const iovec> parts, std::uint64_t off) {
  if (int e = injected(testing::Op::Write, fd)) return failed_write(e, fd, parts, off);
  std::size_t len = 0;
  for (const iovec& p : parts) len += p.iov_len;
  std::size_t first = 0, before_first = 0;  // parts[0..first) are written: before_first bytes
  // pwritev accepts at most IOV_MAX parts a call, so longer lists go out in batches. The entries
  // are copied because the first one is trimmed after a short write, and the caller's span is
  // read-only.
  std::array<iovec, IOV_MAX> batch;
  return transfer_all(len, IoKind::WriteZero, "failed to write whole buffer", [&](std::size_t done) {
    while (before_first + parts[first].iov_len <= done) before_first += parts[first++].iov_len;
    // The loop above passes over parts already written, empty ones included; done is below len
    // here, so it stops at a part with bytes left. With parts of 3 and 5 bytes and done at 4,
    // first is 1, before_first 3 and skip 1: batch[0] starts at the second part's second byte with
    // 4 left.
    std::size_t n = std::min(parts.size() - first, batch.size());
    std::copy_n(parts.begin() + static_cast<std::ptrdiff_t>(first), n, batch.begin());
    std::size_t skip = done - before_first;
    batch[0].iov_base = static_cast<char*>(batch[0].iov_base) + skip;
    batch[0].iov_len -= skip;
    return ::pwritev(fd, batch.data(), static_cast<int>(n), static_cast<off_t>(off + done));
  });
}

IoStatus write_all(int fd, const void* buf, std::size_t len) {
  if (int e = injected(testing::Op::Write, fd)) return os_error(e);
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  return transfer_all(len, IoKind::WriteZero, "failed to write whole buffer",
                      [&](std::size_t done) { return ::write(fd, bytes + done, len - done); });
}

IoResult<std::uint64_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

IoStatus truncate_file(int fd, std::uint64_t len) {
  if (int e = injected(testing::Op::Truncate, fd)) return os_error(e);
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(len)) == 0) return {};
    if (errno != EINTR) return last_os_error();
  }
}

IoStatus sync_file(int fd, bool data_only) {
  if (int e = injected(data_only ? testing::Op::DataSync : testing::Op::Sync, fd)) return os_error(e);
  for (;;) {
    int r = data_only ? ::fdatasync(fd) : ::fsync(fd);
    if (r == 0) return {};
    if (errno != EINTR) return last_os_error();
  }
}

// Only starts writing dirty pages out. Nothing is reported and nothing is guaranteed to be on disk
// afterwards; durability still needs sync_file.
void start_writeback(int fd, std::uint64_t off, std::uint64_t len) {
  ::sync_file_range(fd, static_cast<off64_t>(off), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

std::string parent_directory(std::string_view path) {
  // "dir/a" gives "dir", "/a" gives "/", and "a" gives ".".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// A new or renamed entry lives in its directory, so it may be lost in a crash until the directory
// itself is synced.
IoStatus fsync_parent_directory(std::string_view path) {
  auto fd = open_file(parent_directory(path), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return sync_file(fd->get());
}

IoStatus remove_file(std::string_view path, bool ignore_missing) {
  if (has_nul(path)) return nul_in_path();
  if (int e = injected(testing::Op::Unlink, -1, path)) return os_error(e);
  if (::unlink(std::string(path).c_str()) == 0) return {};
  if (ignore_missing && errno == ENOENT) return {};
  return last_os_error();
}

// An existing target is replaced in one step; paths on different file systems fail. The hook is
// shown the old path only.
IoStatus rename_file(std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return nul_in_path();
  if (int e = injected(testing::Op::Rename, -1, from)) return os_error(e);
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) == 0) return {};
  return last_os_error();
}

IoResult<std::string> read_whole_file(std::string_view path, int extra_flags) {
  auto fd = open_regular_file(path, O_RDONLY | extra_flags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_contents(fd->get());
}

IoResult<std::string> read_contents(int fd) {
  auto len = file_length(fd);
  if (!len) return std::unexpected(std::move(len.error()));
  // The length is taken once. Bytes appended later are not read, and a file cut from 100 bytes to
  // 60 meanwhile gives 60, trimmed by the resize below.
  std::string out(*len, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (r == 0) break;  // shrank while reading
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

IoResult<Fd> create_fresh_file(std::string_view path, int access, unsigned mode, bool force_mode) {
  // A racing creator can only be another of our own writers' leftovers; a
  // few rounds settle it.
  for (int round = 0;; ++round) {
    // Removing the old name first means the data goes into a new file: a process that has the old
    // one open, or another hard link to it, is not affected.
    if (auto st = remove_file(path); !st) return std::unexpected(std::move(st.error()));
    auto fd = open_file(path, access | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd) {
      if (force_mode) (void)::fchmod(fd->get(), mode);  // the umask may have taken bits away
      return fd;
    }
    // Rounds 0 to 3 give four tries; any other error, or a fourth EEXIST, goes to the caller.
    if (fd.error().code != EEXIST || round == 3) return fd;
  }
}

}  // namespace base
