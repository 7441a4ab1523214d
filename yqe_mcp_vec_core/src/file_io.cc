// POSIX file calls and message quoting for the save file.

#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace yqe_mcp_vec_core {

std::string os_error_text(int err) {
  char buffer[256];
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {

std::string hex_escape(const char* open, std::uint32_t value, const char* close) {
  char digits[16];
  std::snprintf(digits, sizeof digits, std::strcmp(open, "\\x") == 0 ? "%02x" : "%x", value);
  return std::string(open) + digits + close;
}

}  // namespace

std::string quoted(std::string_view path) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(path.data());
  std::size_t i = 0;
  while (i < path.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(path.size() - i), &cp);
    if (len < 1) {
      out += hex_escape("\\x", static_cast<unsigned char>(path[i]), "");
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: {
        const utf8proc_category_t cat = utf8proc_category(cp);
        const bool hidden = cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
                            cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO ||
                            cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                            cat == UTF8PROC_CATEGORY_ZP || (cat == UTF8PROC_CATEGORY_ZS && cp != ' ');
        if (hidden)
          out += hex_escape("\\u{", static_cast<std::uint32_t>(cp), "}");
        else
          out.append(path.substr(i, static_cast<std::size_t>(len)));
      }
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

Status write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd, p, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    p += done;
    size -= static_cast<std::size_t>(done);
  }
  return {};
}

std::expected<std::string, int> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);  // no such name can exist
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return std::unexpected(errno);
  std::string data;
  if (st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) >= data.max_size()) throw std::bad_alloc();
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

std::string directory_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace yqe_mcp_vec_core
