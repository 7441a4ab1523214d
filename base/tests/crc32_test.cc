/*
 * Checks base::crc32 and base::crc32_combine against zlib, which serves as the reference for the
 * expected values on generated data. Input comes from a seeded generator, so a failing length or
 * alignment fails again on the next run. One table of function pointers sends the same short and
 * large inputs through both foldings, while the running and combining tests use the public entry
 * alone.
 */
#include "base/crc32.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

// crc32_z takes its length as a size_t, so no size is narrowed on the way in.
std::uint32_t zlib_crc(const std::uint8_t* p, std::size_t size, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(crc32_z(crc, p, size));
}

// The generator yields four bytes a step and the last copy is cut to what remains: for 1048583
// bytes it writes 3.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = rng();
    std::memcpy(v.data() + i, &word, std::min<std::size_t>(4, size - i));
  }
  return v;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(base::crc32(nullptr, 0), 0u);
  EXPECT_EQ(base::crc32("123456789", 9), 0xCBF43926u);
  const std::vector<std::uint8_t> zeros(4096, 0), ones(4096, 0xFF);
  EXPECT_EQ(base::crc32(zeros), zlib_crc(zeros.data(), zeros.size()));
  EXPECT_EQ(base::crc32(ones), zlib_crc(ones.data(), ones.size()));
}

// Both foldings: the one a machine with 256-bit multiplication takes, and the
// narrower one every other takes.
using Crc32Fn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);
const std::pair<const char*, Crc32Fn> kFoldings[] = {
    {"wide where the processor has it",
     [](const void* p, std::size_t n, std::uint32_t c) { return base::crc32(p, n, c); }},
    {"narrow", base::testing::crc32_narrow},
};

// Every length up to 1000 at every alignment within 16 bytes, and a running
// CRC carried in: the folding's entry, block loop and tail all meet zlib.
TEST(Crc32, EqualsZlibForEveryShortLengthAndAlignment) {
  // The 16 spare bytes keep the furthest read inside the buffer: alignment 15 plus length 1000
  // ends at 1015 of 1016.
  const auto data = random_bytes(1000 + 16, 1);
  for (auto [name, crc] : kFoldings)
    for (std::size_t align = 0; align < 16; ++align)
      for (std::size_t len = 0; len <= 1000; ++len) {
        const std::uint8_t* p = data.data() + align;
        ASSERT_EQ(crc(p, len, 0), zlib_crc(p, len)) << name << " align " << align << " len " << len;
        ASSERT_EQ(crc(p, len, 0x12345678u), zlib_crc(p, len, 0x12345678u))
            << name << " align " << align << " len " << len;
      }
}

TEST(Crc32, EqualsZlibOnLargeInputs) {
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{5} << 20) + 13, std::size_t{12345677}}) {
    const auto data = random_bytes(size + 7, static_cast<std::uint32_t>(size));
    for (auto [name, crc] : kFoldings)
      for (std::size_t align : {0, 3, 7})
        EXPECT_EQ(crc(data.data() + align, size, 0), zlib_crc(data.data() + align, size)) << name << " " << size;
  }
}

// The running form: any split of the input gives the CRC of the whole.
TEST(Crc32, RunningUpdateEqualsWhole) {
  const auto data = random_bytes(200000, 7);
  const std::uint32_t whole = zlib_crc(data.data(), data.size());
  std::mt19937 rng(3);
  for (int trial = 0; trial < 50; ++trial) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < data.size();) {
      // A draw of 0 is allowed, so empty updates are mixed in and must leave the running CRC
      // unchanged. The first 25 trials take at most 299 bytes a step, later ones up to 69999.
      const std::size_t take = std::min<std::size_t>(data.size() - at, rng() % (trial < 25 ? 300 : 70000));
      crc = base::crc32(data.data() + at, take, crc);
      at += take;
    }
    ASSERT_EQ(crc, whole) << trial;
  }
}

TEST(Crc32, CombinedPartsEqualTheWhole) {
  const auto data = random_bytes(100000, 9);
  const std::uint32_t whole = zlib_crc(data.data(), data.size());
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{50000}, data.size()}) {
    const std::uint32_t a = base::crc32(data.data(), cut), b = base::crc32(data.data() + cut, data.size() - cut);
    // The length passed is that of the second part; the first and last cuts leave one part empty.
    EXPECT_EQ(base::crc32_combine(a, b, data.size() - cut), whole) << cut;
  }
}

}  // namespace
