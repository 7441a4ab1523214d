// Positional file I/O with the error texts of the storage engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "ravezeveze/error.h"

namespace ravezeveze::io {

// The current errno as an Io error.
StoreError last_os_error();

// The file calls of base/io.h (every one through its fault hook), with their
// errors as StoreError.
using Fd = base::Fd;

// open(2) with O_CLOEXEC; a path with an embedded NUL is refused.
Result<Fd> open_file(std::string_view path, int flags, unsigned mode = 0);
// open_file of a path that must name a regular file: anything else there (a
// FIFO, a device, a directory) is refused untouched, without blocking.
Result<Fd> open_regular_file(std::string_view path, int flags, unsigned mode = 0);

// Reads exactly len bytes at off, looping over short reads and retrying
// EINTR; the end of file first gives "failed to fill whole buffer".
Status pread_exact(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off);
// Writes all len bytes at off; a write of nothing gives "failed to write whole buffer".
Status pwrite_all(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t off);
// The parts laid end to end at off, written from where they lie.
Status pwritev_all(int fd, std::span<const iovec> parts, std::uint64_t off);
Result<std::uint64_t> file_length(int fd);
Status truncate_file(int fd, std::uint64_t len);
// fdatasync when ZARVI_FSYNC_MODE is exactly "fast", else fsync.
Status durable_fsync(int fd);
// fdatasync whatever the mode: for a rewrite inside the file, where no size
// or other metadata is at stake.
Status data_sync(int fd);
// Starts the device writing [off, off + len) ahead of a sync; no durability, no error.
void start_writeback(int fd, std::uint64_t off, std::uint64_t len);
// Full fsync of the directory holding path ("." when it has no parent).
Status fsync_parent_directory(std::string_view path);
// unlink; a missing file counts as success when ignore_missing.
Status remove_file(std::string_view path, bool ignore_missing = true);
// Reads a whole (small) regular file into memory; extra_flags are added to O_RDONLY.
Result<std::string> read_whole_file(std::string_view path, int extra_flags = 0);
// Creates path as a new, empty file of mode 0600 that is certainly our own:
// whatever stood there (a stale file, or a link planted to redirect our
// writes elsewhere) is unlinked first, never followed or truncated.
Result<Fd> create_fresh_file(std::string_view path);

// Fault injection for tests: the one hook of base/io.h.
namespace testing = base::testing;

}  // namespace ravezeveze::io
