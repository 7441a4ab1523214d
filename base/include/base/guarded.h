// A value behind its own mutex that a failure can leave unusable. A critical
// section that fails part-way may leave the value half-changed; from then on
// the value is "poisoned" and never trusted again. What a later use meets is
// the user's choice, named at each call:
//
//   with_or_none(f)       nothing runs: the call answers nullopt (as does
//                         the failing call itself, whose exception goes no
//                         further)
//   with_or_refuse(r, f)  nothing runs: r() answers, with an error value or
//                         by throwing, in words that say why
//   with_cleared(f)       the value starts again from T{} and f runs: for a
//                         cache, which may always forget
//
// read_or_refuse(r, f) is with_or_refuse for an f that only reads: it gets
// the value const, and nothing it throws poisons.
//
// f takes the value, and optionally a GuardSection&. Without one, any
// exception escaping f poisons. With one, f says itself where the value may
// be half-changed (begin_change ... commit): only leaving the section inside
// such a stretch, by an exception or an early return, poisons, as does
// GuardSection::poison.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/mutex.h"

namespace base {

class GuardSection {
 public:
  // From here until commit(), the value may be half-changed: leaving the
  // section before commit() poisons it.
  void begin_change() { changing_ = true; }
  void commit() { changing_ = false; }
  // The value is not to be trusted again.
  void poison() { poisoned_ = true; }

 private:
  template <class T>
  friend class Guarded;
  bool changing_ = false;
  bool poisoned_ = false;
};

template <class T>
class Guarded {
  template <class F>
  static constexpr bool kTakesSection = std::is_invocable_v<F&, T&, GuardSection&>;
  template <class F>
  using Result = typename std::conditional_t<kTakesSection<F>, std::invoke_result<F&, T&, GuardSection&>,
                                             std::invoke_result<F&, T&>>::type;

 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f on the value under the mutex; nullopt when the value is poisoned
  // or f fails with an exception.
  template <class F>
  std::optional<Result<F>> with_or_none(F&& f) {
    MutexLock lock(mu_);
    if (poisoned_) return std::nullopt;
    try {
      return run(f);
    } catch (...) {
      return std::nullopt;
    }
  }

  // Runs f on the value under the mutex and passes on what it throws. On a
  // poisoned value runs refuse() instead, which answers for the call (an
  // error value) or throws; one that returns nothing must throw, unless the
  // call answers nothing either.
  template <class Refuse, class F>
  Result<F> with_or_refuse(Refuse&& refuse, F&& f) {
    MutexLock lock(mu_);
    if (poisoned_) return answer_refused<Result<F>>(refuse);
    return run(f);
  }

  // with_or_refuse for a reader: f gets the value const and cannot leave it
  // half-changed, so what it throws never poisons.
  template <class Refuse, class F>
  std::invoke_result_t<F&, const T&> read_or_refuse(Refuse&& refuse, F&& f) {
    MutexLock lock(mu_);
    if (poisoned_) return answer_refused<std::invoke_result_t<F&, const T&>>(refuse);
    return f(std::as_const(value_));
  }

  // Runs f on the value under the mutex and passes on what it throws; a
  // poisoned value is reset to T{} first, and stays poisoned.
  template <class F>
  Result<F> with_cleared(F&& f) {
    MutexLock lock(mu_);
    if (poisoned_) value_ = T{};
    return run(f);
  }

 private:
  // What refuse() answers for a call on a poisoned value.
  template <class R, class Refuse>
  static R answer_refused(Refuse& refuse) {
    if constexpr (std::is_void_v<std::invoke_result_t<Refuse&>>) {
      refuse();
      if constexpr (!std::is_void_v<R>) std::terminate();
    } else {
      return refuse();
    }
  }

  template <class F>
  Result<F> run(F& f) REQUIRES(mu_) {
    if constexpr (kTakesSection<F>) {
      GuardSection section;
      // Runs however the section ends, a return or an exception.
      struct Seal {
        bool& poisoned;
        const GuardSection& section;
        ~Seal() {
          if (section.changing_ || section.poisoned_) poisoned = true;
        }
      } seal{poisoned_, section};
      return f(value_, section);
    } else {
      try {
        return f(value_);
      } catch (...) {
        poisoned_ = true;
        throw;
      }
    }
  }

  Mutex mu_;
  bool poisoned_ GUARDED_BY(mu_) = false;
  T value_ GUARDED_BY(mu_){};
};

}  // namespace base
