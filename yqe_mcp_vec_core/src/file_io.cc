// The save file's whole-file read.

#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "base/io.h"

namespace yqe_mcp_vec_core {

// Reads until end of file into one string; the size from fstat only guides the reservation, so a
// file that reports zero or grows is still read to its end. Failed system calls return their
// errno, but running out of memory throws.
std::expected<std::string, int> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);  // no such name can exist
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return std::unexpected(errno);
  std::string data;
  if (st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) >= data.max_size()) throw std::bad_alloc();
    // For 100000 bytes this reserves at least 100001: one full read leaves little spare, and the
    // read that finds the end goes through chunk without growing the string.
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char chunk[65536];
  for (;;) {
    // Read straight into spare capacity while there is some.
    const std::size_t spare = data.capacity() - data.size();
    if (spare > sizeof chunk) {
      const std::size_t old = data.size();
      data.resize(data.capacity());
      const ssize_t got = ::read(fd.get(), data.data() + old, spare);
      // Cuts off the unread tail, or everything just added when got is -1, before a retry or the
      // next append.
      data.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (got == 0) break;
      continue;
    }
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  return data;
}

}  // namespace yqe_mcp_vec_core
