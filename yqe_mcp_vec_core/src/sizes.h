// Size arithmetic that refuses to wrap.
#pragma once

#include <cstdint>
#include <optional>

namespace yqe_mcp_vec_core {

// a * b + c, or nothing on overflow.
inline std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return std::nullopt;
  return sum;
}

}  // namespace yqe_mcp_vec_core
