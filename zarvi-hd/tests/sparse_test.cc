/*
 * Pins seed derivation, the generator's first draw and the padding of sparse index sets to exact
 * values or properties.
 */
#include "zarvi_hd/sparse.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codebook.h"

namespace zarvi_hd {
namespace {

TEST(SeedFromStr, FirstEightDigestBytesBigEndian) {
  EXPECT_EQ(codebook::seed_from_str("a", "b"), 7458984759985081548ULL);
  // The same seed as above in hex: the digest's first byte, 0x67, lands in the top byte.
  EXPECT_EQ(codebook::seed_from_str("a", "b"), 0x6783A31EABF68CCCULL);
  EXPECT_EQ(codebook::seed_from_str("sparse-pad", "[1, 2]|[3]"), 0xF4A9EBAEF16D8D5EULL);
}

TEST(SparsePadding, FirstDrawOfTheExampleSeed) {
  // The seed derived above from "sparse-pad" and "[1, 2]|[3]"; masking with 0x7FF limits a draw to
  // 0 through 2047.
  std::uint64_t state = 0xF4A9EBAEF16D8D5EULL;
  EXPECT_EQ(codebook::splitmix64(state) & 0x7FF, 1894u);
}

TEST(SparsePadding, KeepsTheSmallestWhenThereAreEnough) {
  std::set<std::uint16_t> many;
  // Inserted in descending order, but the set iterates ascending, so 1 to 20 come first.
  for (std::uint16_t v = 100; v > 0; --v) many.insert(v);
  sparse::Indices expected;
  for (std::uint16_t v = 1; v <= 20; ++v) expected.push_back(v);
  EXPECT_EQ(sparse::pad_to_k(many, {}, {}), expected);
}

TEST(SparsePadding, DrawsBelowTheDimensionAndKeepsTheFoundValues) {
  const sparse::Indices a{65535, 3000}, b{7};
  const sparse::Indices got = sparse::bind_impl(a, b);
  ASSERT_EQ(got.size(), sparse::kK);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Comparing neighbours finds every duplicate only in sorted output, hence the check before it.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  int above = 0;
  for (auto v : got) above += v >= sparse::kD;
  EXPECT_EQ(above, 2);  // 3000 and 65535 come through; every draw is below 2048
  EXPECT_TRUE(std::binary_search(got.begin(), got.end(), 7));
}

}  // namespace
}  // namespace zarvi_hd
