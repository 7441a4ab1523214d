// A writer that comes in the middle of a reader's work, for the tests of
// what a reader sees beside a writer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/io.h"

namespace vazizuvaruv::testing_support {

// While it lives: at the creating thread's n-th read of the file at `path`,
// runs `write` on a thread of its own and lets the read go on once the write
// is done or 300 ms have passed (a write that waits for the reader does not
// finish by then; it finishes once the reader lets the file go).
class WriteAtRead {
 public:
  WriteAtRead(const std::string& path, int n, std::function<void()> write)
      : canon_(std::filesystem::canonical(path).string()), n_(n), write_(std::move(write)) {
    const auto reading = std::this_thread::get_id();
    base::testing::set_fault_hook([this, reading](base::testing::Op op, int fd, std::string_view) {
      if (op != base::testing::Op::Read || std::this_thread::get_id() != reading) return 0;
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() != canon_) return 0;
      if (++reads_ != n_) return 0;
      writer_ = std::thread([this] {
        write_();
        written_ = true;
      });
      for (int i = 0; i < 100 && !written_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return 0;
    });
  }
  WriteAtRead(const WriteAtRead&) = delete;
  WriteAtRead& operator=(const WriteAtRead&) = delete;
  ~WriteAtRead() { finish(); }

  // Clears the hook and waits for the write.
  void finish() {
    base::testing::set_fault_hook({});
    if (writer_.joinable()) writer_.join();
  }
  int reads() const { return reads_; }
  bool written() const { return written_; }

 private:
  std::string canon_;
  int n_;
  std::function<void()> write_;
  std::atomic<int> reads_{0};
  std::atomic<bool> written_{false};
  std::thread writer_;
};

}  // namespace vazizuvaruv::testing_support
