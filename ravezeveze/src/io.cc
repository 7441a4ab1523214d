/*
 * Forwards file operations to the base library and turns its failures into the engine's own error
 * type. Most functions pass their arguments on unchanged and send the result through lift, which
 * wraps an error or moves the value out. start_writeback bypasses lift because it has no result to
 * report. The functions keep no state between calls.
 */
#include "io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ravezeveze::io {

// Call it straight after the failing system call, as a later library call may overwrite errno.
StoreError last_os_error() { return StoreError::io_os(errno); }

namespace {

template <class T>
Result<T> lift(base::IoResult<T> r) {
  if (!r) return fail(StoreError::io(std::move(r.error())));
  // A void result has no value to move out, so success is an empty result.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

}  // namespace

Result<Fd> open_file(std::string_view path, int flags, unsigned mode) {
  return lift(base::open_file(path, flags, mode));
}

Result<Fd> open_regular_file(std::string_view path, int flags, unsigned mode) {
  return lift(base::open_regular_file(path, flags, mode));
}

Status pread_exact(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  return lift(base::pread_exact(fd, buf, len, off));
}

Status pwrite_all(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  return lift(base::pwrite_all(fd, buf, len, off));
}

Status pwritev_all(int fd, std::span<const iovec> parts, std::uint64_t off) {
  return lift(base::pwritev_all(fd, parts, off));
}

Result<std::uint64_t> file_length(int fd) { return lift(base::file_length(fd)); }

Status truncate_file(int fd, std::uint64_t len) { return lift(base::truncate_file(fd, len)); }

Status durable_fsync(int fd) {
  // Looked up on each call, so a changed setting applies from the next sync.
  const char* mode = std::getenv("ZARVI_FSYNC_MODE");
  bool fast = mode != nullptr && std::strcmp(mode, "fast") == 0;
  return lift(base::sync_file(fd, fast));
}

Status data_sync(int fd) { return lift(base::sync_file(fd, true)); }

void start_writeback(int fd, std::uint64_t off, std::uint64_t len) { base::start_writeback(fd, off, len); }

Status fsync_parent_directory(std::string_view path) { return lift(base::fsync_parent_directory(path)); }

Status remove_file(std::string_view path, bool ignore_missing) {
  return lift(base::remove_file(path, ignore_missing));
}

Result<std::string> read_whole_file(std::string_view path, int extra_flags) {
  return lift(base::read_whole_file(path, extra_flags));
}

Result<Fd> create_fresh_file(std::string_view path) { return lift(base::create_fresh_file(path)); }

}  // namespace ravezeveze::io
