// Combining hashes of a composite key's parts.
#pragma once

#include <cstddef>

namespace vazizuvaruv {

// Folds `h` into `seed`; the order of the parts matters.
inline std::size_t hash_combine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace vazizuvaruv
