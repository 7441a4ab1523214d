/*
 * Tests Inner from insertion through search to its save file, along with the kernels beneath it
 * and the Guarded wrapper around it. Search results are compared bit for bit with a plain one-pass
 * model that reads its vectors back from the index. The save file tests build expected files byte
 * by byte with small helpers, so they pin the format itself and not merely that save and load
 * agree. Each of them works in a directory of its own, made before the test and removed after it.
 */
#include "yqe_mcp_vec_core/lib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels.h"

namespace yqe_mcp_vec_core {
namespace {

namespace fs = std::filesystem;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ------------------------------------------------------------ reference model
// The one-pass rule written as plainly as possible.

std::vector<float> ref_normalize(std::vector<float> x) {
  // Starting from -0.0 adds nothing, not even a sign, to the first term.
  float sum = -0.0f;
  for (float v : x) sum = sum + v * v;
  // False for NaN as well as for zero, so both kinds of vector end up as zeros. An infinite sum is
  // divided by: infinite components become NaN and finite ones 0.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : x) v = v / norm;
  } else {
    std::fill(x.begin(), x.end(), 0.0f);
  }
  return x;
}

float ref_dot(const std::vector<float>& a, const std::vector<float>& b) {
  // An empty product sum stays -0.0, which leaves a distance of 1.
  float acc = -0.0f;
  for (std::size_t j = 0; j < a.size(); ++j) acc = acc + a[j] * b[j];
  return acc;
}

// Scores each live slot, sorts the lot and cuts at k. It pairs slot s with the vector read for its
// label, so it suits only indexes whose labels are distinct; where a loaded file repeats a label,
// that lookup returns the last slot for both.
TopK ref_top_k(const Inner& index, std::vector<float> query, std::uint64_t k) {
  const auto labels = index.labels();
  auto stored = index.read_vectors(labels).value();
  query = ref_normalize(query);
  struct C {
    float d;
    std::int64_t label;
  };
  // Gathered in slot order, which the stable sort preserves among equal distances; that is the tie
  // rule top_k must follow.
  std::vector<C> all;
  for (std::size_t s = 0; s < labels.size(); ++s)
    if (!index.is_deleted(s)) all.push_back({1.0f - ref_dot(stored[s], query), labels[s]});
  // Stable by distance, NaN last.
  std::stable_sort(all.begin(), all.end(), [](const C& a, const C& b) {
    // Puts numbers before NaNs and treats NaNs as equal to each other. The sort needs a consistent
    // ordering, which < alone does not give once a NaN is present.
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

// Distances are compared as bits, so that NaNs can match and the two zeros cannot be confused. A
// failed ASSERT returns from this helper only; the calling test carries on.
void expect_same(const TopK& got, const TopK& want) {
  ASSERT_EQ(got.labels, want.labels);
  ASSERT_EQ(got.distances.size(), want.distances.size());
  for (std::size_t i = 0; i < got.distances.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got.distances[i]), std::bit_cast<std::uint32_t>(want.distances[i]))
        << "at " << i;
}

std::vector<float> random_vector(std::mt19937_64& rng, std::size_t dim) {
  // A normal distribution may hold back a value between calls. A fresh one each time makes the
  // vector depend on the generator's state alone.
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

// ------------------------------------------------------------ kernels

TEST(Kernels, EveryVariantMatchesTheScalarLoopBitForBit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (auto isa : {kernels::Isa::kGeneric, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
    // Unavailable variants are passed over, so coverage depends on the machine running the test.
    if (!kernels::available(isa)) continue;
    for (std::size_t dim : {0, 1, 3, 17, 384}) {
      for (std::size_t nblocks : {1, 2, 3, 4, 5, 9}) {
        std::vector<float> blocks(nblocks * 16 * dim), query(dim);
        for (float& x : blocks) x = uniform(rng);
        for (float& x : query) x = uniform(rng);
        // Both factors are negative zeros, so their product is +0.0; at width 1 that is the whole
        // result of lane 0.
        if (dim > 0) blocks[0] = -0.0f, query[0] = -0.0f;
        // Filler that no correct result equals at width 0, where each lane must be set to the
        // empty sum, -0.0.
        std::vector<float> out(nblocks * 16, 123.0f);
        kernels::block_dots(isa, blocks.data(), nblocks, dim, query.data(), out.data());
        for (std::size_t b = 0; b < nblocks; ++b) {
          for (std::size_t lane = 0; lane < 16; ++lane) {
            float acc = -0.0f;
            // Blocks hold component j of all sixteen rows together, so one row is read with a
            // stride of 16: lane 5 of block 0 is at 5, 21, 37 and so on.
            for (std::size_t j = 0; j < dim; ++j) acc = acc + blocks[b * 16 * dim + j * 16 + lane] * query[j];
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[b * 16 + lane]), std::bit_cast<std::uint32_t>(acc))
                << "isa " << static_cast<int>(isa) << " dim " << dim << " block " << b << " lane " << lane;
          }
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
  // The last two cases have squares beyond the float maximum although the components are finite;
  // their direction must survive. In the infinity case, 1 over infinity gives 0 and infinity over
  // infinity gives NaN.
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
    // Exact equality, with no tolerance: normalize must add the squares in the same order as the
    // model.
    EXPECT_EQ(got, ref_normalize(v));
  }
}

// ------------------------------------------------------------ insertion, growth, deletion

TEST(Inner, CapacityGrowsToPowersOfTwo) {
  Inner from_zero(2, 0);
  std::vector<std::uint64_t> seen;
  for (int label = 0; label < 9; ++label) {
    ASSERT_TRUE(from_zero.add_one(std::vector<float>{1.0f, 0.0f}, label));
    seen.push_back(from_zero.capacity());
  }
  // The capacity changes only when a row finds the index full, and then to the next power of two:
  // 8 stored rows and one more give 16.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
  ASSERT_TRUE(from_zero.add_one(std::vector<float>{0.0f, 1.0f}, 3));  // overwrite
  EXPECT_EQ(from_zero.capacity(), 16u);
  EXPECT_EQ(from_zero.element_count(), 9u);

  // The starting capacity need not be a power of two; it is kept until an eleventh row needs
  // bit_ceil(11) = 16.
  Inner from_ten(2, 10);
  for (int label = 0; label < 10; ++label) ASSERT_TRUE(from_ten.add_one(std::vector<float>{1.0f, 0.0f}, label));
  EXPECT_EQ(from_ten.capacity(), 10u);
  ASSERT_TRUE(from_ten.add_one(std::vector<float>{1.0f, 0.0f}, 10));
  EXPECT_EQ(from_ten.capacity(), 16u);
}

TEST(Inner, WrongLengthChangesNothing) {
  Inner index(3, 0);
  auto r = index.add_one(std::vector<float>{1.0f, 2.0f}, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vector length 2 != index dim 3");
  // A refused row must leave no trace, neither a slot nor a grown store.
  EXPECT_EQ(index.element_count(), 0u);
  EXPECT_EQ(index.capacity(), 0u);
}

TEST(Inner, OverwriteUndeletesAndKeepsTheSlot) {
  Inner index(2, 4);
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f, 0.0f}, 7));
  ASSERT_TRUE(index.add_one(std::vector<float>{0.0f, 1.0f}, 8));
  ASSERT_TRUE(index.mark_deleted(7));
  // Writing to a deleted label revives it where it was, so the slot order stays 7, 8. The vector
  // is normalised like any other, -3 becoming -1.
  ASSERT_TRUE(index.add_one(std::vector<float>{0.0f, -3.0f}, 7));
  EXPECT_EQ(index.labels(), (std::vector<std::int64_t>{7, 8}));
  EXPECT_FALSE(index.is_deleted(0));
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{7}).value()[0], (std::vector<float>{0.0f, -1.0f}));
}

TEST(Inner, DeletionMessages) {
  Inner index(1, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f}, -4));
  EXPECT_EQ(index.unmark_deleted(-4).error(), "label -4 is not deleted");
  ASSERT_TRUE(index.mark_deleted(-4));
  EXPECT_EQ(index.mark_deleted(-4).error(), "label -4 is already deleted");
  EXPECT_EQ(index.mark_deleted(9).error(), "label 9 not in index");
  EXPECT_EQ(index.unmark_deleted(9).error(), "label 9 not in index");
  // A deleted slot is still counted, listed and readable.
  EXPECT_EQ(index.element_count(), 1u);
  EXPECT_EQ(index.labels(), (std::vector<std::int64_t>{-4}));
  EXPECT_TRUE(index.read_vectors(std::vector<std::int64_t>{-4}));
  ASSERT_TRUE(index.unmark_deleted(-4));
}

TEST(Inner, ReadVectorsAllOrNothing) {
  Inner index(2, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{2.0f, 0.0f}, 1));
  auto twice = index.read_vectors(std::vector<std::int64_t>{1, 1}).value();
  EXPECT_EQ(twice.size(), 2u);
  // Labels 5 and 6 are both missing; the first is reported, and nothing is returned for label 1.
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{1, 5, 6}).error(), "label 5 not in index");
}

TEST(Inner, SetCapacity) {
  Inner index(1, 0);
  for (int label = 0; label < 3; ++label) ASSERT_TRUE(index.add_one(std::vector<float>{1.0f}, label));
  // The capacity was 4 after three additions, so this is a real shrink, down to the element count.
  // The refused request for 2 then leaves it at 3.
  EXPECT_TRUE(index.set_capacity(3));
  EXPECT_EQ(index.set_capacity(2).error(), "cannot shrink below element count 3");
  EXPECT_EQ(index.capacity(), 3u);
}

TEST(Inner, HugeCapacityHintsDoNotAllocate) {
  // dim x max_elements overflows, or is far beyond memory: the reservation is
  // skipped and the index still works.
  for (auto [dim, max] : {std::pair<std::uint64_t, std::uint64_t>{1ull << 40, 1ull << 40},
                          {4, std::numeric_limits<std::uint64_t>::max()},
                          {4, 1ull << 45}}) {
    // The first product is 2^80 floats and the second also passes 2^64. The third, 2^47 floats,
    // fits in 64 bits but not in memory, so an overflow check alone would not be enough.
    Inner index(dim, max);
    EXPECT_EQ(index.capacity(), max);
    if (dim == 4) {
      ASSERT_TRUE(index.add_one(std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}, 1));
      EXPECT_EQ(index.top_k(std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}, 5).labels,
                (std::vector<std::int64_t>{1}));
    }
  }
}

// ------------------------------------------------------------ search

TEST(TopK, SmallCases) {
  Inner index(2, 0);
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
  // With the query scaled to (1, 0), the distances are 0 for 10 and 12, 1 for 11, 14 and 16, 2 for
  // 13 and NaN for 15. Equal ones stay in slot order.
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
  // The NaN stored for label 15 stays NaN when multiplied by 0, so it still sorts last.
  EXPECT_EQ(zero.labels, (std::vector<std::int64_t>{11, 12, 13, 14, 16, 15}));
  EXPECT_EQ(zero.distances[4], 1.0f);
}

TEST(TopK, ZeroWidthVectors) {
  Inner index(0, 0);
  for (int label = 0; label < 3; ++label) ASSERT_TRUE(index.add_one(std::span<const float>(), label));
  TopK found = index.top_k(std::span<const float>(), 2);
  EXPECT_EQ(found.labels, (std::vector<std::int64_t>{0, 1}));
  // The tie at 1 is cut by slot order, leaving out label 2.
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
  palette[5][3] = kInf;
  Inner index(kDim, 0);
  std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
  // Labels are three times the slot number, so returning slots in place of labels would be
  // noticed.
  for (std::int64_t label = 0; label < 40000; ++label) ASSERT_TRUE(index.add_one(palette[pick(rng)], label * 3));
  for (std::int64_t label = 0; label < 40000; label += 7) ASSERT_TRUE(index.mark_deleted(label * 3));
  for (int q = 0; q < 3; ++q) {
    std::vector<float> query = random_vector(rng, kDim);
    // The deletions leave 34,285 slots, so the largest k returns all of them, those with NaN
    // distances at the end.
    for (std::uint64_t k : {1u, 10u, 1500u, 9000u, 40000u}) {
      SCOPED_TRACE("k " + std::to_string(k));
      expect_same(index.top_k(query, k), ref_top_k(index, query, k));
    }
  }
}

// ------------------------------------------------------------ save file

class SaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("vec_core_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left its directory behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const std::string& p, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are there for the next reader.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // magic + CRC of `payload` + payload
  static std::string file_of(const std::string& payload) {
    // The checksum covers the payload only, not the magic before it.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    std::string out = "ZVECIDX1";
    out.append(reinterpret_cast<const char*>(&crc), 4);
    return out + payload;
  }
  template <class T>
  static std::string le(T v) {
    // Copies the value's bytes as they lie in memory, which is little-endian order only on a
    // little-endian machine.
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
  }

  fs::path dir_;
};

// Pins the layout: width, count, labels, one flag byte per slot, then the normalised vectors in
// slot order. (3, 4) is stored as 0.6, 0.8 and (0, 5) as 0, 1.
TEST_F(SaveFile, BytesOfASmallIndex) {
  Inner index(2, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{3.0f, 4.0f}, -2));
  ASSERT_TRUE(index.add_one(std::vector<float>{0.0f, 5.0f}, 9));
  ASSERT_TRUE(index.mark_deleted(9));
  ASSERT_TRUE(index.save(path("index.bin")));
  const std::string payload = le<std::uint64_t>(2) + le<std::uint64_t>(2) + le<std::int64_t>(-2) +
                              le<std::int64_t>(9) + std::string("\0\1", 2) + le(0.6f) + le(0.8f) + le(0.0f) +
                              le(1.0f);
  EXPECT_EQ(read(path("index.bin")), file_of(payload));
  EXPECT_FALSE(fs::exists(path("index.tmp-vecidx")));
}

TEST_F(SaveFile, RoundTrip) {
  // Width 0 too: its vectors have no storage at all.
  for (std::size_t dim : {7, 0}) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    std::mt19937_64 rng(5);
    Inner index(dim, 0);
    for (std::int64_t label = 0; label < 50; ++label)
      ASSERT_TRUE(index.add_one(random_vector(rng, dim), label * 11));
    ASSERT_TRUE(index.mark_deleted(33));
    ASSERT_TRUE(index.save(path("a")));
    // The second argument is a minimum capacity: 0 gives the 50 stored slots, and 1000 below gives
    // 1000.
    Inner back = Inner::load(path("a"), 0).value();
    EXPECT_EQ(back.dim(), dim);
    EXPECT_EQ(back.capacity(), 50u);
    EXPECT_EQ(back.labels(), index.labels());
    EXPECT_EQ(back.read_vectors(index.labels()).value(), index.read_vectors(index.labels()).value());
    // Label 33 was the fourth one added, 3 * 11, so its flag belongs to slot 3.
    EXPECT_TRUE(back.is_deleted(3));
    std::vector<float> q = random_vector(rng, dim);
    expect_same(back.top_k(q, 20), index.top_k(q, 20));
    EXPECT_EQ(Inner::load(path("a"), 1000).value().capacity(), 1000u);
  }
}

TEST_F(SaveFile, EmptyIndexIs28Bytes) {
  ASSERT_TRUE(Inner(5, 3).save(path("e.idx")));
  // Eight bytes of magic, four of CRC and eight each for width and count.
  EXPECT_EQ(read(path("e.idx")).size(), 28u);
  Inner back = Inner::load(path("e.idx"), 0).value();
  EXPECT_EQ(back.dim(), 5u);
  EXPECT_EQ(back.element_count(), 0u);
}

TEST_F(SaveFile, LoadChecksInOrder) {
  const std::string good_payload = le<std::uint64_t>(1) + le<std::uint64_t>(1) + le<std::int64_t>(4) +
                                   std::string(1, '\0') + le(1.0f);
  // These eight bytes are also too short for a header. Expecting the CRC message shows that the
  // checksum is tested first; the case with the same payload and a good CRC gets the header
  // message.
  std::string wrong_crc = file_of(std::string(8, 'x'));
  wrong_crc[8] ^= 1;
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The cases follow the order of the checks. file_of recomputes the CRC, so the length cases fail
  // on length alone; a valid payload here is 8 + 8 + 8 + 1 + 4 = 29 bytes. Where the expected
  // length passes 64 bits it stays at the maximum: 2^62 floats already take 2^64 bytes, and at
  // width 0 the labels and flags of 2^62 - 1 slots do so without any floats. A length that wrapped
  // could match a tiny file.
  const Case cases[] = {
      {"eleven bytes", std::string("ZVECIDX1abc"), "not an exact-vec index file"},
      {"other magic", "ZVECIDX2" + file_of(good_payload).substr(8), "not an exact-vec index file"},
      {"wrong CRC", wrong_crc, "exact-vec index CRC mismatch"},
      {"short payload", file_of(std::string(8, 'x')), "exact-vec index truncated header"},
      {"one byte more", file_of(good_payload + "!"), "exact-vec index length 30 != expected 29"},
      {"one byte less", file_of(good_payload.substr(0, 28)), "exact-vec index length 28 != expected 29"},
      {"huge dim, tiny file", file_of(le<std::uint64_t>(1ull << 62) + le<std::uint64_t>(1)),
       "exact-vec index length 16 != expected 18446744073709551615"},
      {"overflowing header", file_of(le<std::uint64_t>(big) + le<std::uint64_t>(big)),
       "exact-vec index length 16 != expected 18446744073709551615"},
      {"overflowing n", file_of(le<std::uint64_t>(0) + le<std::uint64_t>(big / 4)),
       "exact-vec index length 16 != expected 18446744073709551615"},
  };
  for (const Case& c : cases) {
    write(path("f"), c.bytes);
    auto r = Inner::load(path("f"), 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // The same payload intact must load, which shows that the cases above fail for the reason they
  // name.
  write(path("f"), file_of(good_payload));
  EXPECT_TRUE(Inner::load(path("f"), 0));
}

TEST_F(SaveFile, ReadErrorsQuoteThePath) {
  auto r = Inner::load(path("missing\t\"x\"\x01\xc2\x85"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read \"" + (dir_ / "").string() +
                           "missing\\t\\\"x\\\"\\u{1}\\u{85}\": No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and only the read itself fails, so errors after
  // the open must be reported too.
  EXPECT_EQ(Inner::load(dir_.string(), 0).error(),
            "read \"" + dir_.string() + "\": Is a directory (os error 21)");
}

TEST_F(SaveFile, FlagsAndRepeatedLabelsAsStored) {
  // Label 4 in slots 0 and 2; slot 1 flagged with a 2.
  std::string payload = le<std::uint64_t>(1) + le<std::uint64_t>(3) + le<std::int64_t>(4) + le<std::int64_t>(5) +
                        le<std::int64_t>(4) + std::string("\0\2\0", 3) + le(1.0f) + le(0.5f) + le(-1.0f);
  write(path("dup"), file_of(payload));
  Inner index = Inner::load(path("dup"), 1).value();
  // The requested capacity of 1 is below the three slots in the file, so the count wins.
  EXPECT_EQ(index.capacity(), 3u);
  // Any flag other than 0 means deleted, not just 1.
  EXPECT_TRUE(index.is_deleted(1));
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{5}).value()[0][0], 0.5f);  // not renormalised
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{4}).value()[0][0], -1.0f);  // the last slot
  // Lookups by label reach only the last slot that carries it, so slot 0 stays live and the search
  // below still finds label 4.
  ASSERT_TRUE(index.mark_deleted(4));
  EXPECT_FALSE(index.is_deleted(0));
  EXPECT_TRUE(index.is_deleted(2));
  TopK found = index.top_k(std::vector<float>{1.0f}, 5);
  EXPECT_EQ(found.labels, (std::vector<std::int64_t>{4}));  // from slot 0
  EXPECT_EQ(index.labels(), (std::vector<std::int64_t>{4, 5, 4}));
  // Saved again, it keeps its three slots; flags are written as 0/1.
  ASSERT_TRUE(index.save(path("dup2")));
  const std::string again = read(path("dup2"));
  // The flags start after 12 bytes of magic and CRC, 16 of width and count and 24 of labels. The 2
  // has become a 1, and slot 2 now shows its deletion.
  EXPECT_EQ(again.substr(12 + 16 + 24, 3), std::string("\0\1\1", 3));
}

TEST_F(SaveFile, TemporaryNames) {
  // Only the last extension of the file name is replaced. A dot that starts the name or stands in
  // a directory does not count, while a trailing dot is an empty extension and goes.
  const std::pair<const char*, const char*> cases[] = {
      {"index.bin", "index.tmp-vecidx"}, {"index", "index.tmp-vecidx"},
      {"a.b.c", "a.b.tmp-vecidx"},       {".idx", ".idx.tmp-vecidx"},
      {"d.x/index", "d.x/index.tmp-vecidx"}, {"/d/.h", "/d/.h.tmp-vecidx"},
      {"dir/f.", "dir/f.tmp-vecidx"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(temporary_path(in), want) << in;
}

TEST_F(SaveFile, NeverWritesThroughALinkAtTheTemporaryName) {
  write(path("victim"), "keep me");
  // Opening and truncating whatever already has the temporary name would destroy the victim
  // through either link. A hard link looks like an ordinary file, so refusing symbolic links would
  // not be enough.
  fs::create_symlink(path("victim"), path("index.tmp-vecidx"));
  fs::create_hard_link(path("victim"), path("other.tmp-vecidx"));
  Inner index(1, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f}, 1));
  ASSERT_TRUE(index.save(path("index.bin")));
  ASSERT_TRUE(index.save(path("other.bin")));
  EXPECT_EQ(read(path("victim")), "keep me");
  EXPECT_TRUE(Inner::load(path("index.bin"), 0));
  EXPECT_TRUE(Inner::load(path("other.bin"), 0));
  // symlink_status looks at the link itself; a plain exists would follow it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("index.tmp-vecidx"))));
}

TEST_F(SaveFile, WriteFailuresReportTheOsError) {
  Inner index(1, 0);
  EXPECT_EQ(index.save(path("no/such/dir/x.bin")).error(), "No such file or directory (os error 2)");
  // A failed rename leaves the target untouched and the temporary file behind.
  fs::create_directories(path("target.bin"));
  // A file cannot be renamed over a directory, so this fails at the last step, after the temporary
  // file has been written.
  EXPECT_FALSE(index.save(path("target.bin")));
  EXPECT_TRUE(fs::exists(path("target.tmp-vecidx")));
  EXPECT_TRUE(fs::is_directory(path("target.bin")));
}

TEST_F(SaveFile, FileModeFollowsTheUmask) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(Inner(1, 0).save(path("m")));
  ::umask(old);
  // 0666 less the 022 of the mask is 0644, so the file must not be created with narrower
  // permissions of its own.
  EXPECT_EQ(fs::status(path("m")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// ------------------------------------------------------------ the guarded index

TEST(Guarded, PoisonsOnFailureButNotOnOutOfMemory) {
  Guarded index(Inner(1, 0));
  // Running out of memory passes through to the caller and leaves the index open, as the count on
  // the next line shows.
  EXPECT_THROW(index.with([](Inner&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(index.with([](Inner& inner) { return inner.element_count(); }), 0u);
  EXPECT_THROW(index.with([](Inner&) -> int { throw std::logic_error("broken"); }), std::logic_error);
  // After the logic_error even a callback that only reads is refused.
  EXPECT_THROW(index.with([](Inner& inner) { return inner.element_count(); }), Guarded::Poisoned);
}

}  // namespace
}  // namespace yqe_mcp_vec_core
