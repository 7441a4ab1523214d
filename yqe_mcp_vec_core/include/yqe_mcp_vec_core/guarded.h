// An ExactIndex behind a mutex that poisons itself when a call fails
// unexpectedly. A poisoned index refuses every later call; running out of
// memory does not poison it (the failed operation left the index unchanged).
#pragma once

#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "base/mutex.h"
#include "yqe_mcp_vec_core/exact_index.h"

namespace yqe_mcp_vec_core {

class Guarded {
 public:
  explicit Guarded(ExactIndex index) : index_(std::move(index)) {}

  struct Poisoned : std::exception {
    const char* what() const noexcept override {
      return "ExactIndex is unusable: an earlier call failed while holding its lock";
    }
  };

  // Runs f(index) under the mutex. Throws Poisoned on a poisoned index;
  // rethrows whatever f throws, poisoning the index unless it is bad_alloc.
  template <class F>
  decltype(auto) with(F&& f) {
    base::MutexLock lock(mutex_);
    if (poisoned_) throw Poisoned();
    try {
      return std::forward<F>(f)(index_);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  base::Mutex mutex_;
  bool poisoned_ GUARDED_BY(mutex_) = false;
  ExactIndex index_ GUARDED_BY(mutex_);
};

}  // namespace yqe_mcp_vec_core
