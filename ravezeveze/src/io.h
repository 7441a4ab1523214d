// Positional file I/O with the error texts of the storage engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ravezeveze/error.h"

namespace ravezeveze::io {

// The current errno as an Io error.
StoreError last_os_error();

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

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; a path with an embedded NUL is refused.
Result<Fd> open_file(std::string_view path, int flags, unsigned mode = 0);

// Reads exactly len bytes at off, looping over short reads and retrying
// EINTR; the end of file first gives "failed to fill whole buffer".
Status pread_exact(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off);
// Writes all len bytes at off; a write of nothing gives "failed to write whole buffer".
Status pwrite_all(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t off);
Result<std::uint64_t> file_length(int fd);
Status truncate_file(int fd, std::uint64_t len);
// fdatasync when ZARVI_FSYNC_MODE is exactly "fast", else fsync.
Status durable_fsync(int fd);
// Full fsync of the directory holding path ("." when it has no parent).
Status fsync_parent_directory(std::string_view path);
// unlink; a missing file counts as success when ignore_missing.
Status remove_file(std::string_view path, bool ignore_missing = true);
// Reads a whole (small) file into memory; extra_flags are added to O_RDONLY.
Result<std::string> read_whole_file(std::string_view path, int extra_flags = 0);
// Creates path as a new, empty file of mode 0600 that is certainly our own:
// whatever stood there (a stale file, or a link planted to redirect our
// writes elsewhere) is unlinked first, never followed or truncated.
Result<Fd> create_fresh_file(std::string_view path);

// Fault injection for tests: the hook sees every file operation before it
// runs and may fail it by returning an errno value (0 lets it run). The path
// is given for Open and Unlink; the others give the descriptor.
namespace testing {
enum class Op { Open, Read, Write, Sync, DataSync, Truncate, Unlink };
using FaultHook = std::function<int(Op op, int fd, std::string_view path)>;
void set_fault_hook(FaultHook hook);  // an empty hook clears it
}  // namespace testing

}  // namespace ravezeveze::io
