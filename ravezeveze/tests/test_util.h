// Shared helpers for the storage engine tests: a scratch directory per test,
// whole-file byte access, and unwrapping of results.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io.h"
#include "pager.h"
#include "ravezeveze/error.h"

namespace ravezeveze::test {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rvz-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A database file's bytes without the change counter that every commit
// moves in page 1: what its pages hold.
inline Bytes content_of(const std::string& path) {
  Bytes b = read_file(path);
  if (b.size() >= kPageSize) {
    std::fill(b.begin() + 20, b.begin() + 28, 0);
    stamp_page(b.data());
  }
  return b;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

inline std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// Unwraps a result or fails the test with the error's text.
template <class T>
T ok(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The display text of a result's error; "" when it succeeded.
template <class T>
std::string err(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// A page image whose every body byte is `byte`, with a valid trailer.
inline PageImage filled(std::uint8_t byte) {
  PageImage img(kPageSize, byte);
  stamp_page(img.data());
  return img;
}

// Appends pages 4..last in one transaction, page n filled with byte n.
inline void add_filled_pages(Pager& p, std::uint8_t last) {
  ok(p.begin_write());
  for (std::uint8_t n = 4; n <= last; ++n) {
    ok(p.extend_file());
    ok(p.write_page(n, filled(n)));
  }
  ok(p.commit());
}

// Clears the fault hook when the test scope ends.
struct FaultHookGuard {
  explicit FaultHookGuard(io::testing::FaultHook hook) { io::testing::set_fault_hook(std::move(hook)); }
  ~FaultHookGuard() { io::testing::set_fault_hook({}); }
};

// The path an open descriptor names (for fault hooks that target one file).
inline std::string fd_path(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

inline bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace ravezeveze::test
