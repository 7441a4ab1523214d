// The few POSIX file calls the save file makes, with errors as values, and
// the path quoting of its read messages.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "yqe_mcp_vec_core/exact_index.h"

namespace yqe_mcp_vec_core {

// "<strerror text> (os error <n>)".
std::string os_error_text(int err);

// The path as a quoted, escaped string for messages: backslash before '"' and
// '\\', \0 \t \r \n, \x.. for bytes that are not UTF-8, \u{..} for other
// characters that do not print.
std::string quoted(std::string_view path);

// Closes the descriptor with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Writes everything, continuing short writes and retrying interrupted ones.
// The error is os_error_text of the failing write.
Status write_all(int fd, const void* data, std::size_t size);

// The whole file, or the errno of the failing call.
std::expected<std::string, int> read_file(const std::string& path);

// The directory a path's last component lives in ("." for a bare name).
std::string directory_of(std::string_view path);

}  // namespace yqe_mcp_vec_core
