// Helpers the index and save-file tests share.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "yqe_mcp_vec_core/exact_index.h"

namespace yqe_mcp_vec_core {

// Same labels and the same distances bit for bit.
inline void expect_same(const TopK& got, const TopK& want) {
  ASSERT_EQ(got.labels, want.labels);
  ASSERT_EQ(got.distances.size(), want.distances.size());
  for (std::size_t i = 0; i < got.distances.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got.distances[i]), std::bit_cast<std::uint32_t>(want.distances[i]))
        << "at " << i;
}

inline std::vector<float> random_vector(std::mt19937_64& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

}  // namespace yqe_mcp_vec_core
