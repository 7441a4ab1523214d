// An ExactIndex behind a mutex that poisons itself when a call that changes
// the index fails unexpectedly, since it may have left the index half-changed.
// A poisoned index refuses every later call. A call that only reads it (a
// search, a save, a listing) cannot leave it changed, whatever it fails with;
// nor can running out of memory (the failed operation left it unchanged).
#pragma once

#include <exception>
#include <mutex>
#include <new>
#include <type_traits>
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
  // rethrows whatever f throws. A reader, an f that takes a const index, never
  // poisons it; a writer does unless it failed with bad_alloc.
  template <class F>
  decltype(auto) with(F&& f) {
    base::MutexLock lock(mutex_);
    if (poisoned_) throw Poisoned();
    if constexpr (std::is_invocable_v<F, const ExactIndex&>) {
      return std::forward<F>(f)(std::as_const(index_));
    } else {
      try {
        return std::forward<F>(f)(index_);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        poisoned_ = true;
        throw;
      }
    }
  }

 private:
  base::Mutex mutex_;
  bool poisoned_ GUARDED_BY(mutex_) = false;
  ExactIndex index_ GUARDED_BY(mutex_);
};

}  // namespace yqe_mcp_vec_core
