/*
 * Compares the phase-code bundle and similarity with direct evaluations that call the
 * trigonometric functions for each element. Bundles must match byte for byte and similarities bit
 * for bit, so a change that alters rounding or summation order can fail here even when the
 * numerical error is tiny.
 */
#include "zarvi_hd/fhrr.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace zarvi_hd::fhrr {
namespace {

// The bundle as written: one sine-and-cosine evaluation per item and position.
std::uint8_t reference_position(const std::vector<Bytes>& items, std::size_t i) {
  double x = 0.0, y = 0.0;
  for (const Bytes& item : items) {
    double s, c;
    ::sincos(theta(item[i]), &s, &c);
    x += c;
    y += s;
  }
  const double two_pi = 6.283185307179586;
  double phi = std::fmod(std::atan2(y, x), two_pi);
  // atan2 returns angles from -pi to pi; the lower half is moved up to give a phase from zero to a
  // full turn.
  if (phi < 0.0) phi = phi + two_pi;
  // The phase is truncated, not rounded, to a step. A tiny negative angle can round up to a full
  // turn above, giving 256, which the mask wraps to 0.
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(phi / two_pi * 256.0) & 0xff);
}

TEST(FhrrBundle, TabulatedPhasorsGiveThePerItemResult) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {2, 3, 10, 101}) {
    std::vector<Bytes> items(n, Bytes(kBundleDim));
    // Each byte takes one of twelve values: 0, 64, 128 or 192, plus 0, 1 or 2.
    for (Bytes& item : items) {
      // Few distinct values per position make cancellations and ties likely.
      for (auto& b : item) b = static_cast<std::uint8_t>((rng() % 4) * 64 + (rng() % 3));
    }
    std::vector<ByteView> views(items.begin(), items.end());
    const Bytes got = *bundle_impl(views);
    for (std::size_t i = 0; i < kBundleDim; ++i) {
      ASSERT_EQ(got[i], reference_position(items, i)) << "n=" << n << " i=" << i;
    }
  }
}

TEST(FhrrBundle, OneItemIsCopiedAndErrorsNameTheFirstBadItem) {
  Bytes item(kBundleDim, 255);
  const std::vector<ByteView> one{ByteView(item)};
  EXPECT_EQ(*bundle_impl(one), item);
  const Bytes shorter(5), longer(kBundleDim + 1);
  // The two wrong lengths differ, so the message shows which item was reported: the earlier one,
  // of length 5.
  const std::vector<ByteView> bad{ByteView(item), ByteView(shorter), ByteView(longer)};
  EXPECT_EQ(bundle_impl(bad).error().message(), "length mismatch: expected 10000, got 5");
}

// The similarity as written: one cosine per position, summed in index order.
double reference_similarity(ByteView a, ByteView b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  double sum = 0.0;
  // Floating-point addition is not associative, so another order could change the last bits of the
  // sum.
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::cos(theta(a[i]) - theta(b[i]));
  return sum / static_cast<double>(a.size());
}

TEST(FhrrSimilarity, TabulatedTermsGiveThePerPairBits) {
  // One-byte vectors: the result is the term itself, for every pair.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const Bytes x{static_cast<std::uint8_t>(a)}, y{static_cast<std::uint8_t>(b)};
      // Comparing the bit patterns also tells 0.0 from -0.0, which a comparison of doubles would
      // treat as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(similarity(x, y)),
                std::bit_cast<std::uint64_t>(reference_similarity(x, y)))
          << "a=" << a << " b=" << b;
    }
  }
}

TEST(FhrrSimilarity, TabulatedTermsSumInIndexOrder) {
  std::mt19937_64 rng(5);
  for (std::size_t n : {1, 2, 7, 255, 10'000, 70'001}) {
    for (int round = 0; round < 4; ++round) {
      Bytes a(n), b(n);
      for (auto& v : a) v = static_cast<std::uint8_t>(rng());
      // Equal, opposite and near pairs as well as unrelated ones.
      for (std::size_t i = 0; i < n; ++i) {
        const auto r = rng() % 4;
        // Adding 128 wraps within the byte, so 200 becomes 72. About half the positions get an
        // unrelated value.
        b[i] = r == 0 ? a[i] : r == 1 ? static_cast<std::uint8_t>(a[i] + 128) : static_cast<std::uint8_t>(rng());
      }
      ASSERT_EQ(std::bit_cast<std::uint64_t>(similarity(a, b)), std::bit_cast<std::uint64_t>(reference_similarity(a, b)))
          << "n=" << n << " round=" << round;
    }
  }
  const Bytes empty, one{3};
  EXPECT_EQ(similarity(empty, empty), 0.0);
  // Unequal lengths give zero similarity rather than an error.
  EXPECT_EQ(similarity(one, Bytes{3, 3}), 0.0);
}

}  // namespace
}  // namespace zarvi_hd::fhrr
