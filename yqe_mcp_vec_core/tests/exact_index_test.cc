/*
 * Holds ExactIndex, its SIMD kernels and its search split to slow models made of plain scalar
 * loops. Rows enter through add_one or add_batch, are normalised on the way in, and come back out
 * through read_vectors and top_k; the models predict both ends. Most comparisons are of bit
 * patterns, not of values within a tolerance, so a faster path that adds in another order or
 * mishandles a NaN, a negative zero or a tie shows up. Random data comes from generators with
 * fixed seeds, so a failing run can be repeated.
 */
#include "yqe_mcp_vec_core/exact_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels.h"
#include "search_split.h"
#include "test_vectors.h"

namespace yqe_mcp_vec_core {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ------------------------------------------------------------ reference model
// The one-pass rule written as plainly as possible.

std::vector<float> ref_normalize(std::vector<float> x) {
  // Negative zero is the exact identity of float addition: -0.0 + x is x for both zeros, while
  // +0.0 + -0.0 would lose the sign.
  float sum = -0.0f;
  for (float v : x) sum = sum + v * v;
  // A NaN sum compares false, so one NaN component turns the whole vector into zeros, as a zero
  // sum does. An infinite sum passes and divides by infinity. The model does not rescale finite
  // components whose squares overflow, so it agrees with normalize only while the sum stays finite
  // or a component is itself infinite.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : x) v = v / norm;
  } else {
    std::fill(x.begin(), x.end(), 0.0f);
  }
  return x;
}

float ref_dot(const std::vector<float>& a, const std::vector<float>& b) {
  // With no components the result stays -0.0, and 1 - (-0.0) is 1, the distance that zero-width
  // vectors get.
  float acc = -0.0f;
  for (std::size_t j = 0; j < a.size(); ++j) acc = acc + a[j] * b[j];
  return acc;
}

// Reads the unit vectors back from the index rather than keeping copies, so it judges the search
// alone and not the storage. Because read_vectors goes by label, stored[s] is the vector of slot s
// only while no label sits in two slots.
TopK ref_top_k(const ExactIndex& index, std::vector<float> query, std::uint64_t k) {
  const auto labels = index.labels();
  auto stored = index.read_vectors(labels).value();
  query = ref_normalize(query);
  struct C {
    float d;
    std::int64_t label;
  };
  // Filled in slot order. The stable sort keeps that order among equal distances, so the earlier
  // slot wins a tie, whatever its label.
  std::vector<C> all;
  for (std::size_t s = 0; s < labels.size(); ++s)
    if (!index.is_deleted(s)) all.push_back({1.0f - ref_dot(stored[s], query), labels[s]});
  // Stable by distance, NaN last.
  std::stable_sort(all.begin(), all.end(), [](const C& a, const C& b) {
    // A number goes before a NaN, and two NaNs are equivalent because both directions return
    // false. With a bare < a NaN would be equivalent to every number, which breaks the strict weak
    // ordering that std::stable_sort requires.
    if (std::isnan(a.d) || std::isnan(b.d)) return !std::isnan(a.d) && std::isnan(b.d);
    return a.d < b.d;
  });
  TopK out;
  for (std::size_t i = 0; i < all.size() && i < k; ++i) {
    out.labels.push_back(all[i].label);
    out.distances.push_back(all[i].d);
  }
  return out;
}

// ------------------------------------------------------------ kernels

TEST(Kernels, EveryVariantMatchesTheScalarLoopBitForBit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (auto isa : {kernels::Isa::kGeneric, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
    // A variant the machine does not offer is skipped, so a pass here says nothing about it.
    if (!kernels::available(isa)) continue;
    for (std::size_t dim : {0, 1, 3, 17, 384}) {
      // Odd, even and larger block counts leave different remainders for a kernel that handles
      // several blocks in one pass.
      for (std::size_t nblocks : {1, 2, 3, 4, 5, 9}) {
        std::vector<float> blocks(nblocks * 16 * dim), query(dim);
        for (float& x : blocks) x = uniform(rng);
        for (float& x : query) x = uniform(rng);
        // At width 1 the first lane is then just -0.0 * -0.0, which is +0.0, so the sign of a zero
        // result is checked as well.
        if (dim > 0) blocks[0] = -0.0f, query[0] = -0.0f;
        // The 123.0f filler exposes lanes that are never written. At width 0 each lane must still
        // become -0.0, the empty sum.
        std::vector<float> out(nblocks * 16, 123.0f);
        kernels::block_dots(isa, blocks.data(), nblocks, dim, query.data(), out.data());
        for (std::size_t b = 0; b < nblocks; ++b) {
          for (std::size_t lane = 0; lane < 16; ++lane) {
            float acc = -0.0f;
            // Component j of the sixteen rows lies side by side. At width 3, block 1, component 1,
            // lane 2 is at 1 * 48 + 1 * 16 + 2 = 66.
            for (std::size_t j = 0; j < dim; ++j) acc = acc + blocks[b * 16 * dim + j * 16 + lane] * query[j];
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[b * 16 + lane]), std::bit_cast<std::uint32_t>(acc))
                << "isa " << static_cast<int>(isa) << " dim " << dim << " block " << b << " lane " << lane;
          }
        }
      }
    }
  }
}

// Rows copied into a block keep every bit, NaN payloads and negative zeros
// included, whatever the width and the number of rows.
TEST(Kernels, TransposeCopiesRowsBitForBit) {
  std::mt19937 rng(5);
  for (auto isa : {kernels::Isa::kGeneric, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
    if (!kernels::available(isa)) continue;
    for (std::size_t dim : {0, 1, 15, 16, 17, 40, 384}) {
      for (std::size_t count : {1, 7, 16}) {
        std::vector<std::uint32_t> bits(count * dim);
        for (auto& b : bits) b = static_cast<std::uint32_t>(rng());  // NaNs among them
        // Plants a negative zero first and a NaN with a payload last, whatever the generator drew.
        // With a single element the NaN overwrites the zero.
        if (!bits.empty()) bits[0] = 0x80000000u, bits.back() = 0x7fc00001u;
        std::vector<float> rows(bits.size()), block(16 * dim, 123.0f);
        if (!bits.empty()) std::memcpy(rows.data(), bits.data(), 4 * bits.size());  // no null pointers at dim 0
        kernels::transpose_rows(isa, rows.data(), count, dim, block.data());
        // Checks all sixteen lanes, not just count of them: with 7 rows, lanes 7 to 15 must be
        // overwritten with zeros, or stale values would take part in later dot products.
        for (std::size_t l = 0; l < 16; ++l)
          for (std::size_t j = 0; j < dim; ++j)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(block[j * 16 + l]), l < count ? bits[l * dim + j] : 0u)
                << "isa " << static_cast<int>(isa) << " dim " << dim << " count " << count << " lane " << l;
      }
    }
  }
}

// Sixteen rows that take every path of normalisation: ordinary, zero, NaN,
// infinite, overflowing squares, underflowing squares, negative zeros.
std::vector<std::vector<float>> awkward_rows(std::mt19937_64& rng, std::size_t dim) {
  std::vector<std::vector<float>> rows;
  for (std::size_t l = 0; l < 16; ++l) rows.push_back(random_vector(rng, dim));
  // At width 0 the indexing below would be out of range.
  if (dim == 0) return rows;
  rows[1].assign(dim, 0.0f);
  rows[2][dim / 2] = kNaN;
  rows[3][dim - 1] = kInf;
  // 2e20 squared is 4e40, beyond the float maximum of about 3.4e38.
  for (float& x : rows[4]) x = x < 0 ? -1e20f : 2e20f;  // squares overflow, components finite
  // A component near 1 becomes 1e-30, and its square, 1e-60, is below the smallest subnormal
  // float, so the row normalises to zeros.
  for (float& x : rows[5]) x *= 1e-30f;                 // squares underflow to zero
  rows[6].assign(dim, -0.0f);
  rows[7][0] = -kInf;
  return rows;
}

// Float equality would reject two identical NaNs and accept +0.0 for -0.0; comparing the bits does
// neither.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Covers both ways of normalising a block: fill_normalized builds it from row pointers, and
// normalize_lanes works in place on the lanes of a mask. Each returns the mask of lanes it left
// undone.
TEST(Kernels, NormalisingVariantsMatchNormalizeBitForBit) {
  std::mt19937_64 rng(31);
  for (auto isa : {kernels::Isa::kGeneric, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
    if (!kernels::available(isa)) continue;
    for (std::size_t dim : {0, 1, 3, 16, 17, 40, 384}) {
      SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + " dim " + std::to_string(dim));
      const auto rows = awkward_rows(rng, dim);
      // A lane the kernel leaves for the scalar path holds its row as given.
      auto expect_lane = [&](const float* block, std::size_t lane, const std::vector<float>& row, bool scalar_path) {
        // A failed ASSERT in this lambda ends only this call, so the remaining lanes are still
        // checked.
        std::vector<float> want = row;
        if (!scalar_path) normalize(want);
        for (std::size_t j = 0; j < dim; ++j)
          ASSERT_TRUE(same_bits(block[j * 16 + lane], want[j])) << "lane " << lane << " [" << j << "]";
      };

      // A whole fresh block, lanes 9 and 13 without a row (zeros).
      const float* by_lane[16];
      // At width 0 data() may be null as well, which makes no difference: an empty row and a
      // missing one expect the same nothing.
      for (std::size_t l = 0; l < 16; ++l) by_lane[l] = l == 9 || l == 13 ? nullptr : rows[l].data();
      std::vector<float> block(16 * dim, 123.0f);
      const std::uint32_t scalar = kernels::fill_normalized(isa, by_lane, by_lane, dim, block.data());
      // Lanes 3 and 7 hold an infinity and lane 4 overflows, giving 8 + 16 + 128 = 152. The NaN
      // row in lane 2 is not among them, since its sum is NaN rather than infinite and the kernel
      // can write its zeros itself.
      EXPECT_EQ(scalar, dim == 0 ? 0u : (1u << 3 | 1u << 4 | 1u << 7));  // the infinite sums
      for (std::size_t l = 0; l < 16; ++l) {
        const std::vector<float> row = by_lane[l] ? rows[l] : std::vector<float>(dim, 0.0f);
        expect_lane(block.data(), l, row, scalar >> l & 1);
      }

      // Some lanes of a block in place; the others keep their bits, NaN payloads included.
      const std::uint32_t asked = 0b1010'0110'1011'1110;
      // The mask asks for lanes 1 to 5, 7, 9, 10, 13 and 15. Each other lane gets a signalling NaN
      // carrying its lane number, so arithmetic that passes over it and writes it back, or a swap
      // of lanes, changes the bits.
      for (std::size_t l = 0; l < 16; ++l)
        for (std::size_t j = 0; j < dim; ++j)
          block[j * 16 + l] = (asked >> l & 1) ? rows[l][j] : std::bit_cast<float>(0x7fa00000u + std::uint32_t(l));
      const std::uint32_t left = kernels::normalize_lanes(isa, block.data(), dim, asked);
      EXPECT_EQ(left, dim == 0 ? 0u : (asked & (1u << 3 | 1u << 4 | 1u << 7)));
      for (std::size_t l = 0; l < 16; ++l) {
        if (asked >> l & 1) {
          expect_lane(block.data(), l, rows[l], left >> l & 1);
        } else {
          for (std::size_t j = 0; j < dim; ++j)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(block[j * 16 + l]), 0x7fa00000u + l) << "lane " << l;
        }
      }
    }
  }
}

// ------------------------------------------------------------ normalisation

TEST(Normalize, Cases) {
  const float r = 1.0f / std::sqrt(2.0f);
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<float> want;  // NaN where NaN is expected
  };
  // 1e20 squared is 1e40, which overflows, yet the result must still be plus and minus 0.7071. A
  // true infinity cannot be rescued that way: infinity over infinity is NaN, and 1 over infinity
  // is 0.
  const Case cases[] = {
      {"unit stays", {0.0f, 1.0f}, {0.0f, 1.0f}},
      {"3-4-5", {3.0f, 4.0f}, {0.6f, 0.8f}},
      {"zero vector", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {"NaN gives zeros", {1.0f, kNaN, 2.0f}, {0.0f, 0.0f, 0.0f}},
      {"infinity gives NaN there, zeros elsewhere", {kInf, 1.0f}, {kNaN, 0.0f}},
      {"overflowing squares keep the direction", {1e20f, -1e20f}, {r, -r}},
      {"overflow at the float maximum", {3.4e38f, 0.0f, 3.4e38f}, {r, 0.0f, r}},
  };
  for (const Case& c : cases) {
    std::vector<float> x = c.in;
    normalize(x);
    ASSERT_EQ(x.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // EXPECT_NEAR fails on NaN, so expected NaNs need their own test.
      if (std::isnan(c.want[i]))
        EXPECT_TRUE(std::isnan(x[i])) << c.name << " [" << i << "]";
      else
        EXPECT_NEAR(x[i], c.want[i], 1e-6f) << c.name << " [" << i << "]";
    }
  }
}

TEST(Normalize, OrdinaryVectorsFollowTheSequentialSumExactly) {
  std::mt19937_64 rng(11);
  for (int t = 0; t < 50; ++t) {
    std::vector<float> v = random_vector(rng, 384);
    std::vector<float> got = v;
    normalize(got);
    // Vector equality compares the floats exactly, so summing the squares in another order would
    // show here.
    EXPECT_EQ(got, ref_normalize(v));
  }
}

// ------------------------------------------------------------ insertion, growth, deletion

TEST(ExactIndex, CapacityGrowsToPowersOfTwo) {
  ExactIndex from_zero(2, 0);
  std::vector<std::uint64_t> seen;
  for (int label = 0; label < 9; ++label) {
    ASSERT_TRUE(from_zero.add_one(std::vector<float>{1.0f, 0.0f}, label));
    seen.push_back(from_zero.capacity());
  }
  // A full index grows to the smallest power of two that holds one more row: with 4 stored, the
  // fifth takes it to bit_ceil(5) = 8.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
  ASSERT_TRUE(from_zero.add_one(std::vector<float>{0.0f, 1.0f}, 3));  // overwrite
  EXPECT_EQ(from_zero.capacity(), 16u);
  EXPECT_EQ(from_zero.element_count(), 9u);

  ExactIndex from_ten(2, 10);
  // A starting capacity is kept as given, not rounded up. Only the eleventh row moves it, to
  // bit_ceil(11) = 16 rather than to twice 10.
  for (int label = 0; label < 10; ++label) ASSERT_TRUE(from_ten.add_one(std::vector<float>{1.0f, 0.0f}, label));
  EXPECT_EQ(from_ten.capacity(), 10u);
  ASSERT_TRUE(from_ten.add_one(std::vector<float>{1.0f, 0.0f}, 10));
  EXPECT_EQ(from_ten.capacity(), 16u);
}

TEST(ExactIndex, WrongLengthChangesNothing) {
  ExactIndex index(3, 0);
  auto r = index.add_one(std::vector<float>{1.0f, 2.0f}, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vector length 2 != index dim 3");
  EXPECT_EQ(r.error().kind(), VecError::Kind::InvalidArgument);
  // Count and capacity both stay at 0, so the length has to be checked before a slot is taken or
  // the store grows.
  EXPECT_EQ(index.element_count(), 0u);
  EXPECT_EQ(index.capacity(), 0u);
}

TEST(ExactIndex, OverwriteUndeletesAndKeepsTheSlot) {
  ExactIndex index(2, 4);
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f, 0.0f}, 7));
  ASSERT_TRUE(index.add_one(std::vector<float>{0.0f, 1.0f}, 8));
  ASSERT_TRUE(index.mark_deleted(7));
  // Label 7 returns to slot 0 ahead of label 8, live again, with (0, -3) / 3 = (0, -1) as its
  // vector.
  ASSERT_TRUE(index.add_one(std::vector<float>{0.0f, -3.0f}, 7));
  EXPECT_EQ(index.labels(), (std::vector<std::int64_t>{7, 8}));
  EXPECT_FALSE(index.is_deleted(0));
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{7}).value()[0], (std::vector<float>{0.0f, -1.0f}));
}

TEST(ExactIndex, DeletionMessages) {
  ExactIndex index(1, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f}, -4));
  EXPECT_EQ(index.unmark_deleted(-4).error().message(), "label -4 is not deleted");
  ASSERT_TRUE(index.mark_deleted(-4));
  EXPECT_EQ(index.mark_deleted(-4).error().message(), "label -4 is already deleted");
  EXPECT_EQ(index.mark_deleted(9).error().message(), "label 9 not in index");
  EXPECT_EQ(index.unmark_deleted(9).error().message(), "label 9 not in index");
  // A deleted slot is still counted, listed and readable.
  EXPECT_EQ(index.element_count(), 1u);
  EXPECT_EQ(index.labels(), (std::vector<std::int64_t>{-4}));
  EXPECT_TRUE(index.read_vectors(std::vector<std::int64_t>{-4}));
  ASSERT_TRUE(index.unmark_deleted(-4));
}

TEST(ExactIndex, ReadVectorsAllOrNothing) {
  ExactIndex index(2, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{2.0f, 0.0f}, 1));
  auto twice = index.read_vectors(std::vector<std::int64_t>{1, 1}).value();
  EXPECT_EQ(twice.size(), 2u);
  // The first missing label is the one named, and label 1, though present, is not returned on its
  // own.
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{1, 5, 6}).error().message(), "label 5 not in index");
}

TEST(ExactIndex, SetCapacity) {
  ExactIndex index(1, 0);
  for (int label = 0; label < 3; ++label) ASSERT_TRUE(index.add_one(std::vector<float>{1.0f}, label));
  // Three additions left the capacity at 4, so this shrinks it to exactly the element count, the
  // lowest value allowed.
  EXPECT_TRUE(index.set_capacity(3));
  EXPECT_EQ(index.set_capacity(2).error().message(), "cannot shrink below element count 3");
  EXPECT_EQ(index.capacity(), 3u);
}

TEST(ExactIndex, HugeCapacityHintsDoNotAllocate) {
  // dim x max_elements overflows, or is far beyond memory: the reservation is
  // skipped and the index still works.
  for (auto [dim, max] : {std::pair<std::uint64_t, std::uint64_t>{1ull << 40, 1ull << 40},
                          {4, std::numeric_limits<std::uint64_t>::max()},
                          {4, 1ull << 45}}) {
    // 2^40 * 2^40 is 2^80, which does not fit in 64 bits. 4 * 2^45 does fit, but those 2^47 floats
    // would take 512 TiB. The hint is reported unchanged in each case.
    ExactIndex index(dim, max);
    EXPECT_EQ(index.capacity(), max);
    // At the other width a single row would need 4 TiB, so only the capacity is checked there.
    if (dim == 4) {
      ASSERT_TRUE(index.add_one(std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}, 1));
      EXPECT_EQ(index.top_k(std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}, 5).labels,
                (std::vector<std::int64_t>{1}));
    }
  }
}

TEST(ExactIndex, BatchesStoreWhatAddingOneByOneWould) {
  // A plain model of the insertion rule against batches that repeat labels,
  // overwrite live and deleted ones, leave blocks part full, grow the store
  // past the huge-page size and fill it on the pool.
  std::mt19937_64 rng(77);
  for (std::size_t dim : {3, 17, 384}) {
    for (std::uint64_t start_capacity : {0, 100}) {
      SCOPED_TRACE("dim " + std::to_string(dim) + " capacity " + std::to_string(start_capacity));
      ExactIndex index(dim, start_capacity);
      std::vector<std::int64_t> order;  // labels in slot order
      std::unordered_map<std::int64_t, std::size_t> slot_of;
      std::vector<std::vector<float>> stored;
      std::vector<bool> deleted;
      std::uint64_t capacity = start_capacity;
      std::int64_t next_label = -40;
      const std::size_t scale = dim == 384 ? 1 : 8;  // the store passes 4 MiB at widths 17 and 384
      for (std::size_t batch : {1, 5, 33, 300, 16, 3000, 7, 9000, 2}) {
        batch *= scale;
        std::vector<std::int64_t> labels;
        std::vector<float> rows;
        for (std::size_t i = 0; i < batch; ++i) {
          // Mostly new labels; some repeat one of this batch or overwrite an older one.
          std::int64_t label = next_label++;
          if (i > 0 && rng() % 10 == 0) label = labels[rng() % labels.size()];
          // order grows only after the batch is added, so this picks a label from an earlier
          // batch, possibly one that the deletion loop below has marked.
          if (!order.empty() && rng() % 10 == 0) label = order[rng() % order.size()];
          labels.push_back(label);
          std::vector<float> row = random_vector(rng, dim);
          if (dim > 0 && rng() % 50 == 0) row[rng() % dim] = rng() % 2 ? kInf : kNaN;
          // 3e19 squared is 9e38, so components of ordinary size overflow when squared while
          // staying finite themselves.
          if (rng() % 50 == 0)
            for (float& x : row) x *= 3e19f;
          rows.insert(rows.end(), row.begin(), row.end());
        }
        ASSERT_TRUE(index.add_batch(rows, labels));
        // Replays the batch in row order: a label repeated within it keeps the slot of its first
        // row and ends with the vector of its last.
        for (std::size_t i = 0; i < batch; ++i) {
          std::vector<float> unit(rows.begin() + i * dim, rows.begin() + (i + 1) * dim);
          normalize(unit);
          // order.size() is the slot a new label would take; for a known label try_emplace ignores
          // it and returns the existing entry.
          auto [at, added] = slot_of.try_emplace(labels[i], order.size());
          if (added) {
            // Checked before the row is appended, as in single insertion: a full capacity of 100
            // becomes bit_ceil(101) = 128. A batch that grows the store in one step must arrive at
            // the same figure.
            if (order.size() >= capacity) capacity = std::bit_ceil(order.size() + 1);
            order.push_back(labels[i]);
            stored.push_back(unit);
            deleted.push_back(false);
          } else {
            stored[at->second] = unit;
            deleted[at->second] = false;
          }
        }
        for (std::size_t s = 0; s < order.size(); s += 13) {
          // Marking a deleted slot again would be an error. Slots that a later batch overwrote are
          // live again and get marked anew.
          if (!deleted[s]) {
            ASSERT_TRUE(index.mark_deleted(order[s]));
          }
          deleted[s] = true;
        }
        ASSERT_EQ(index.labels(), order);
        ASSERT_EQ(index.capacity(), capacity);
        const auto got = index.read_vectors(order).value();
        for (std::size_t s = 0; s < order.size(); ++s) {
          ASSERT_EQ(index.is_deleted(s), deleted[s]) << "slot " << s;
          for (std::size_t j = 0; j < dim; ++j)
            ASSERT_TRUE(same_bits(got[s][j], stored[s][j])) << "slot " << s << " [" << j << "]";
        }
      }
    }
  }
}

// ------------------------------------------------------------ search

TEST(TopK, SmallCases) {
  ExactIndex index(2, 0);
  EXPECT_TRUE(index.top_k(std::vector<float>{1.0f, 0.0f}, 3).labels.empty());
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f, 0.0f}, 10));
  ASSERT_TRUE(index.add_one(std::vector<float>{0.0f, 0.0f}, 11));  // zero vector
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f, 0.0f}, 12));  // tie with 10
  ASSERT_TRUE(index.add_one(std::vector<float>{-1.0f, 0.0f}, 13));
  ASSERT_TRUE(index.add_one(std::vector<float>{kNaN, 0.0f}, 14));  // stored as zeros
  ASSERT_TRUE(index.add_one(std::vector<float>{kInf, 1.0f}, 15));  // NaN distances
  ASSERT_TRUE(index.add_one(std::vector<float>{0.0f, 1.0f}, 16));

  EXPECT_TRUE(index.top_k(std::vector<float>{1.0f, 0.0f}, 0).labels.empty());
  TopK all = index.top_k(std::vector<float>{3.0f, 0.0f}, 100);
  // The query becomes (1, 0). Labels 10 and 12 are at distance 0, then 11, 14 and 16 at 1 in slot
  // order, 13 at 2, and 15 last with NaN.
  EXPECT_EQ(all.labels, (std::vector<std::int64_t>{10, 12, 11, 14, 16, 13, 15}));
  EXPECT_EQ(all.distances[0], 0.0f);
  EXPECT_EQ(all.distances[2], 1.0f);
  EXPECT_EQ(all.distances[5], 2.0f);
  EXPECT_TRUE(std::isnan(all.distances[6]));
  expect_same(all, ref_top_k(index, {3.0f, 0.0f}, 100));

  ASSERT_TRUE(index.mark_deleted(10));
  EXPECT_EQ(index.top_k(std::vector<float>{1.0f, 0.0f}, 2).labels, (std::vector<std::int64_t>{12, 11}));
  // A zero query is at distance 1 from everything but the NaN slot.
  TopK zero = index.top_k(std::vector<float>{0.0f, 0.0f}, 10);
  // NaN * 0 is still NaN, so label 15 stays last even for a zero query. Label 10 is deleted, so
  // ten requested results shrink to six.
  EXPECT_EQ(zero.labels, (std::vector<std::int64_t>{11, 12, 13, 14, 16, 15}));
  EXPECT_EQ(zero.distances[4], 1.0f);
}

TEST(TopK, ZeroWidthVectors) {
  ExactIndex index(0, 0);
  for (int label = 0; label < 3; ++label) ASSERT_TRUE(index.add_one(std::span<const float>(), label));
  TopK found = index.top_k(std::span<const float>(), 2);
  // All three distances tie, so k = 2 keeps the two lowest slots.
  EXPECT_EQ(found.labels, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(found.distances, (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{2}).value(), std::vector<std::vector<float>>{{}});
}

TEST(TopK, ChunkedPathEqualsTheOnePassRule) {
  // 40,000 slots: few distinct vectors (many exact ties, across chunk
  // boundaries), some NaN distances and deletions.
  constexpr std::size_t kDim = 24;
  std::mt19937_64 rng(2024);
  std::vector<std::vector<float>> palette;
  for (int i = 0; i < 37; ++i) palette.push_back(random_vector(rng, kDim));
  // Normalising turns this component into NaN, so each slot holding this vector has a NaN distance
  // to any query.
  palette[5][3] = kInf;
  ExactIndex index(kDim, 0);
  std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
  for (std::int64_t label = 0; label < 40000; ++label) ASSERT_TRUE(index.add_one(palette[pick(rng)], label * 3));
  for (std::int64_t label = 0; label < 40000; label += 7) ASSERT_TRUE(index.mark_deleted(label * 3));
  for (int q = 0; q < 3; ++q) {
    std::vector<float> query = random_vector(rng, kDim);
    // Every seventh slot is deleted, 5,715 in all. The largest k exceeds the 34,285 that remain,
    // so it compares the whole ranking down to its NaN tail.
    for (std::uint64_t k : {1u, 10u, 1500u, 9000u, 40000u}) {
      SCOPED_TRACE("k " + std::to_string(k));
      expect_same(index.top_k(query, k), ref_top_k(index, query, k));
    }
  }
}

// The cut itself: whole blocks, consecutive, covering every slot, balanced to
// within a block, and a multiple of the width in number, so no thread idles
// while another still reads.
TEST(TopK, SplitIsBalancedRoundsOfTheWidth) {
  struct Case {
    std::uint64_t n, dim;
    std::size_t width;
  };
  const Case cases[] = {{0, 384, 8},        {1, 384, 8},         {600, 384, 8},      {700, 384, 8},
                        {10000, 384, 8},    {100000, 384, 8},    {100000, 384, 3},   {1000000, 384, 8},
                        {1000000, 384, 1},  {40000, 24, 8},      {33, 100000, 8},    {17, 100000, 64},
                        {100000, 384, 13},  {123457, 1536, 32},  {100000, 0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " dim " + std::to_string(c.dim) + " width " + std::to_string(c.width));
    const SearchSplit split = search_split(c.n, c.dim, c.width);
    // Rounded up, so 33 slots make 3 blocks. The padding lanes of the last block count as floats
    // to read, too.
    const std::uint64_t blocks = (c.n + 15) / 16;
    const std::uint64_t floats = blocks * 16 * c.dim;
    // Holds for an empty index as well; without a chunk the begin, end and division below would
    // have nothing to work on.
    ASSERT_GE(split.chunks, 1u);
    if (c.width == 1 || floats < kParallelFromFloats) {
      EXPECT_EQ(split.chunks, 1u);
    }
    if (split.chunks > 1) {
      // A multiple of the width is impossible with fewer blocks than threads: 17 slots make 2
      // blocks for a width of 64. One chunk per block is then accepted.
      EXPECT_TRUE(split.chunks % c.width == 0 || split.chunks == blocks);
      EXPECT_LE(split.chunks, blocks);
    }
    EXPECT_EQ(split.begin(0), 0u);
    EXPECT_EQ(split.end(split.chunks - 1), c.n);
    // 6,250 blocks cut into 16 chunks, for example, must give each 390 or 391.
    const std::uint64_t least = blocks / split.chunks;
    for (std::uint64_t i = 0; i < split.chunks; ++i) {
      ASSERT_EQ(split.begin(i) % 16, 0u);
      // The last chunk is left out because it ends at n, which may fall inside a block.
      if (i + 1 < split.chunks) {
        ASSERT_EQ(split.end(i), split.begin(i + 1));
        const std::uint64_t chunk_blocks = (split.end(i) - split.begin(i)) / 16;
        ASSERT_TRUE(chunk_blocks == least || chunk_blocks == least + 1) << i;
        // The size limit applies only beyond a single round of the width; the extra block allows
        // for chunks that took one from the remainder.
        if (split.chunks > c.width) {
          ASSERT_LE(chunk_blocks * 16 * c.dim, kChunkFloats + 16 * c.dim) << i;
        }
      }
    }
  }
}

// Whatever the cut, the answer is the one-pass rule's, at sizes below and
// above the parallel threshold, with a partial last block, exact ties across
// chunk boundaries, NaN distances and deleted slots.
TEST(TopK, SplitSearchEqualsTheOnePassRuleAtEverySize) {
  constexpr std::size_t kDim = 384;
  std::mt19937_64 rng(77);
  std::vector<std::vector<float>> palette;
  for (int i = 0; i < 23; ++i) palette.push_back(random_vector(rng, kDim));
  palette[4][100] = kInf;
  std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
  // None of these is a multiple of 16: the last blocks hold 4, 11, 8, 3 and 1 rows.
  for (std::uint64_t n : {100u, 683u, 1000u, 4099u, 20001u}) {
    SCOPED_TRACE("n " + std::to_string(n));
    ExactIndex index(kDim, 0);
    std::vector<float> rows;
    std::vector<std::int64_t> labels;
    for (std::uint64_t s = 0; s < n; ++s) {
      // Every third slot takes a palette vector (ties); the rest are distinct.
      const std::vector<float> v = s % 3 == 0 ? palette[pick(rng)] : random_vector(rng, kDim);
      rows.insert(rows.end(), v.begin(), v.end());
      labels.push_back(static_cast<std::int64_t>(s) * 5 - 1000);
    }
    ASSERT_TRUE(index.add_batch(rows, labels));
    for (std::uint64_t s = 0; s < n; s += 11) ASSERT_TRUE(index.mark_deleted(labels[s]));
    for (int q = 0; q < 2; ++q) {
      // The second query is a palette vector: many distances exactly equal.
      const std::vector<float> query = q == 0 ? random_vector(rng, kDim) : palette[7];
      // 777 exceeds the two smallest sizes, and k = n exceeds the live count at every size since
      // some slots are deleted, so full rankings are compared too.
      for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{777}, n}) {
        SCOPED_TRACE("k " + std::to_string(k));
        expect_same(index.top_k(query, k), ref_top_k(index, query, k));
      }
    }
  }
}

}  // namespace
}  // namespace yqe_mcp_vec_core
