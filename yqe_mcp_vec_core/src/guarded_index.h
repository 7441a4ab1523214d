// The ExactIndex of a Python object, behind base::Guarded and refused once
// poisoned. A call that changes the index poisons it when it fails
// unexpectedly, since it may have left the index half-changed. A call that
// only reads it (a search, a save, a listing) cannot leave it changed,
// whatever it fails with; nor can running out of memory (the failed operation
// left it unchanged).
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "base/guarded.h"
#include "yqe_mcp_vec_core/exact_index.h"

namespace yqe_mcp_vec_core {

using GuardedIndex = base::Guarded<ExactIndex>;

struct Poisoned : std::exception {
  const char* what() const noexcept override {
    return "ExactIndex is unusable: an earlier call failed while holding its lock";
  }
};

// Runs f(index) under the mutex. Throws Poisoned on a poisoned index; passes
// on whatever f throws. A reader, an f that takes a const index, never
// poisons it; a writer does unless it failed with bad_alloc.
template <class F>
decltype(auto) with_index(GuardedIndex& guarded, F&& f) {
  const auto refuse = [] { throw Poisoned(); };
  if constexpr (std::is_invocable_v<F, const ExactIndex&>) {
    return guarded.read_or_refuse(refuse, f);
  } else {
    return guarded.with_or_refuse(refuse, [&](ExactIndex& index, base::GuardSection& section) -> decltype(auto) {
      try {
        return f(index);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        section.poison();
        throw;
      }
    });
  }
}

}  // namespace yqe_mcp_vec_core
