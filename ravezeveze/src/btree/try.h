// Error propagation for Result-returning code (a GNU statement expression).
#pragma once

#include <utility>

#include "ravezeveze/error.h"

// The value of a Result, or return its error from the enclosing function.
#define RZ_TRY(expr)                                                                 \
  ({                                                                                 \
    auto rz_result_ = (expr);                                                        \
    if (!rz_result_) return ::ravezeveze::fail(std::move(rz_result_.error()));      \
    std::move(*rz_result_);                                                          \
  })

// Return a Status's error from the enclosing function.
#define RZ_CHECK(expr)                                                               \
  do {                                                                               \
    auto rz_status_ = (expr);                                                        \
    if (!rz_status_) return ::ravezeveze::fail(std::move(rz_status_.error()));      \
  } while (0)
