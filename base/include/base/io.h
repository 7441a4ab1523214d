// File I/O with errors as values, every call that touches a file passing
// through one fault hook, so that a test can fail any step of any writer.
//
// IoError is what a failed call reports: an errno, or a condition of our own
// with its text. Components wrap it in their own error types; its text() and
// debug() forms are part of their messages.
#pragma once

#include <fcntl.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Category of an I/O failure, as far as callers and the debug form care.
enum class IoKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  NotConnected,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  InvalidInput,
};

// An operating-system error code, or a custom condition with its own text.
struct IoError {
  IoKind kind = IoKind::Other;
  int code = 0;        // errno; 0 for a custom error
  std::string custom;  // custom message; empty for an OS error

  static IoError os(int code);
  static IoError last_os();  // the current errno
  static IoError make(IoKind kind, std::string message);

  // "pager file already closed" for a custom error,
  // "No such file or directory (os error 2)" for an OS error.
  std::string text() const;
  // The same without the number: strerror's text for an OS error.
  std::string description() const;
  // Os { code: 2, kind: NotFound, message: "..." } / Custom { kind: ..., error: "..." }
  std::string debug() const;
};

// strerror's text for an errno value.
std::string strerror_text(int code);

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = IoResult<void>;

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();
  // Closes now and reports the result: 0, or the errno of close(2).
  int close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; a path with an embedded NUL is refused.
IoResult<Fd> open_file(std::string_view path, int flags, unsigned mode = 0);
// open_file of a path that must name a regular file (through a symbolic link
// unless flags hold O_NOFOLLOW), the way every file a user names is opened.
// Anything else standing there is refused untouched, never read, written or
// truncated: a directory with EISDIR, a FIFO, device or socket with
// "not a regular file" (kind InvalidInput). The open itself cannot block on
// a FIFO or make a terminal ours (O_NONBLOCK and O_NOCTTY, the former cleared
// again unless asked for). With O_CREAT a missing path is created as usual.
IoResult<Fd> open_regular_file(std::string_view path, int flags, unsigned mode = 0);
// Reads exactly len bytes at off, looping over short reads and retrying
// EINTR; the end of file first gives "failed to fill whole buffer".
IoStatus pread_exact(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off);
// Writes all len bytes at off; a write of nothing gives "failed to write whole buffer".
IoStatus pwrite_all(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t off);
// pwrite_all of the parts laid end to end at off, gathered straight from
// where they lie; one operation for the fault hook, however many calls it takes.
IoStatus pwritev_all(int fd, std::span<const iovec> parts, std::uint64_t off);
// Writes all len bytes at the file position, like pwrite_all.
IoStatus write_all(int fd, const void* buf, std::size_t len);
IoResult<std::uint64_t> file_length(int fd);
IoStatus truncate_file(int fd, std::uint64_t len);
// fsync, or fdatasync when data_only.
IoStatus sync_file(int fd, bool data_only = false);
// Asks the kernel to start writing [off, off + len) to the device now, so a
// later sync of a large write waits for less. Durability still comes only
// from sync_file; a failure here shows again there, so none is returned.
void start_writeback(int fd, std::uint64_t off, std::uint64_t len);
// The directory holding path: "." when it has none, "/" for a file in the root.
std::string parent_directory(std::string_view path);
// Full fsync of the directory holding path.
IoStatus fsync_parent_directory(std::string_view path);
// unlink; a missing file counts as success when ignore_missing.
IoStatus remove_file(std::string_view path, bool ignore_missing = true);
// rename(2).
IoStatus rename_file(std::string_view from, std::string_view to);
// Reads a whole (small) regular file into memory, opened by open_regular_file;
// extra_flags are added to O_RDONLY.
IoResult<std::string> read_whole_file(std::string_view path, int extra_flags = 0);
// The bytes of an open file from its start to the length it has now.
IoResult<std::string> read_contents(int fd);
// Creates path as a new, empty file that is certainly our own: whatever
// stood there (a stale file, or a link planted to redirect our writes
// elsewhere) is unlinked first, never followed or truncated. `access` is
// O_RDWR or O_WRONLY; the file gets `mode`, with force_mode past the umask too.
IoResult<Fd> create_fresh_file(std::string_view path, int access = O_RDWR, unsigned mode = 0600,
                               bool force_mode = true);

// Fault injection for tests: the hook sees every file operation before it
// runs and may fail it by returning an errno value (0 lets it run). The path
// is given for Open, Unlink and Rename (its source); the others give the
// descriptor.
// A Write failed with `errno | kTorn` first writes the first half of its
// bytes, as a write cut short by a full device or a crash would.
namespace testing {
enum class Op { Open, Read, Write, Sync, DataSync, Truncate, Unlink, Rename };
inline constexpr int kTorn = 1 << 20;
using FaultHook = std::function<int(Op op, int fd, std::string_view path)>;
void set_fault_hook(FaultHook hook);  // an empty hook clears it
}  // namespace testing

}  // namespace base
