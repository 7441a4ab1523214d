/*
 * Checks the packed binary operations against slow references that work one bit at a time, and
 * pins the exact text of the error messages. Random inputs come from generators with fixed seeds,
 * so a failing case repeats on the next run. Bits are numbered from the most significant bit of
 * byte 0 throughout.
 */
#include "zarvi_hd/bsc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zarvi_hd/error.h"

namespace zarvi_hd::bsc {
namespace {

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The majority rule bit by bit: set when 2 * count >= n.
Bytes naive_bundle(const std::vector<Bytes>& items, std::size_t nbytes) {
  std::vector<ByteView> views(items.begin(), items.end());
  Bytes out(nbytes);
  for (std::size_t i = 0; i < nbytes * 8; ++i) {
    std::size_t count = 0;
    // Bit 9, for example, is read from byte 1 with a right shift of 6.
    for (const Bytes& item : items) count += (item[i / 8] >> (7 - i % 8)) & 1;
    // Doubling the count avoids rounding half of an odd number: five items need three set bits,
    // four items need two.
    if (2 * count >= items.size()) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

TEST(BscBundle, BitSlicedCountersAgreeWithTheMajorityRule) {
  std::mt19937_64 rng(42);
  // Item counts around powers of two change the number of counter planes
  // and the threshold's bits; byte counts cover words only, tail only, both.
  for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 255, 256, 1000}) {
    for (std::size_t nbytes : {1, 7, 8, 9, 16, 23}) {
      std::vector<Bytes> items;
      for (std::size_t i = 0; i < n; ++i) items.push_back(random_bytes(rng, nbytes));
      std::vector<ByteView> views(items.begin(), items.end());
      auto got = bundle_impl(views, nbytes * 8);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, naive_bundle(items, nbytes)) << "n=" << n << " bytes=" << nbytes;
    }
  }
}

TEST(BscBundle, TiesAndSkewedCountsAtTheThreshold) {
  // Exactly half the items set every bit: the tie gives 1 on both paths.
  for (std::size_t n : {2, 4, 64, 128}) {
    std::vector<Bytes> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(Bytes(9, i < n / 2 ? 0xFF : 0x00));
    std::vector<ByteView> views(items.begin(), items.end());
    // With four items, two are set and 2 * 2 >= 4 holds; below, one is left and 2 * 1 falls short.
    EXPECT_EQ(*bundle_impl(views, 72), Bytes(9, 0xFF)) << n;
    // One fewer set item falls below half.
    items[0] = Bytes(9, 0x00);
    // The assignment above can replace the buffer of items[0], so the views must be taken again
    // before they are read.
    views.assign(items.begin(), items.end());
    EXPECT_EQ(*bundle_impl(views, 72), Bytes(9, 0x00)) << n;
  }
}

TEST(BscBundle, LengthErrorsComeBeforeAnyAllocation) {
  const Bytes one(1, 0);
  const std::vector<ByteView> views{ByteView(one)};
  // 2^62 bits are 2^59 bytes, the expected length in the message; a buffer of that size could not
  // be allocated.
  auto huge = bundle_impl(views, std::uint64_t{1} << 62);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "length mismatch: expected 576460752303423488, got 1");
  // Even with no items to compare, a dimension of 1 is refused.
  EXPECT_EQ(bundle_impl({}, 1).error().message(), "length mismatch: expected 8, got 1");
}

TEST(BscPermute, EqualsRotatingTheUnpackedBits) {
  std::mt19937_64 rng(7);
  for (std::size_t n : {1, 2, 3, 8, 13}) {
    const Bytes hv = random_bytes(rng, n);
    const Bytes bits = unpack_bits_msb(hv);
    for (std::int64_t shift : std::initializer_list<std::int64_t>{0, 1, 7, 8, 9, -1, -13, 1000003, INT64_MIN, INT64_MAX}) {
      const auto len = static_cast<__int128>(bits.size());
      // The remainder takes the sign of the shift, so the length is added before reducing again:
      // for 8 bits, -13 gives -5, then 3.
      const auto s = static_cast<std::size_t>(((shift % len) + len) % len);
      Bytes rotated(bits.size());
      // A positive shift moves bits towards higher indices, so 0xA0 rotated by 1 is 0x50.
      for (std::size_t i = 0; i < bits.size(); ++i) rotated[(i + s) % bits.size()] = bits[i];
      EXPECT_EQ(permute_impl(hv, shift), pack_bits_msb(rotated)) << n << " " << shift;
    }
  }
}

TEST(BscPacking, PacksLowBitsMostSignificantFirstAndZeroFills) {
  // Only the lowest bit of each element counts, so 3 packs as 1 and 2 as 0. Ten elements fill two
  // bytes, the last six bits staying zero.
  const Bytes bits{1, 0, 0, 0, 0, 0, 0, 1, 3, 2};
  EXPECT_EQ(pack_bits_msb(bits), (Bytes{0x81, 0x80}));
  EXPECT_EQ(unpack_bits_msb(Bytes{0xA0}), (Bytes{1, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(HvErrorText, EveryVariant) {
  // The second length case needs more than 64 bits for its expected value. The role cases show
  // that quotes, backslashes and control characters are escaped while a printable non-ASCII
  // character is kept.
  const struct {
    HvError error;
    const char* text;
  } cases[] = {
      {HvError::length_mismatch(384, 383), "length mismatch: expected 384, got 383"},
      {HvError::length_mismatch(static_cast<unsigned __int128>(UINT64_MAX) + 1, UINT64_MAX),
       "length mismatch: expected 18446744073709551616, got 18446744073709551615"},
      {HvError::operands_differ(3, 4), "operands differ in length: 3 vs 4"},
      {HvError::non_finite(), "input contains a non-finite value"},
      {HvError::unknown_role("subject"), "unknown role \"subject\""},
      {HvError::unknown_role("a\"b\\c\nd\x01\xc3\xa9"), "unknown role \"a\\\"b\\\\c\\nd\\u{1}\xc3\xa9\""},
      {HvError::no_role_codebook(4096), "no role codebook for dimension 4096"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace zarvi_hd::bsc
