// Placeholder: every item runs on the calling thread, in item order.
#include "base/pool.h"

#include <thread>

namespace base {

std::size_t parallel_width() {
  static const std::size_t width = [] {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? std::size_t{1} : std::size_t{n};
  }();
  return width;
}

void parallel_for(std::size_t n, FunctionRef<void(std::size_t item, std::size_t slot)> fn) {
  for (std::size_t i = 0; i < n; ++i) fn(i, 0);
}

}  // namespace base
