#include "zarvi_hd/fhrr.h"

#include <gtest/gtest.h>

#include <cmath>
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
  if (phi < 0.0) phi = phi + two_pi;
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(phi / two_pi * 256.0) & 0xff);
}

TEST(FhrrBundle, TabulatedPhasorsGiveThePerItemResult) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {2, 3, 10, 101}) {
    std::vector<Bytes> items(n, Bytes(kBundleDim));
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
  const std::vector<ByteView> bad{ByteView(item), ByteView(shorter), ByteView(longer)};
  EXPECT_EQ(bundle_impl(bad).error().message(), "length mismatch: expected 10000, got 5");
}

}  // namespace
}  // namespace zarvi_hd::fhrr
