// Quantised phase vectors.
//
// The bundle's arithmetic is fixed bit for bit: per position, x and y start at
// 0.0 and take cos and sin of each item's angle in item order, then
// phi = atan2(y, x), reduced with fmod into [0, 2pi), becomes the byte
// trunc(phi / 2pi * 256) mod 256. A byte has only 256 angles, so their sines
// and cosines are evaluated once into a table; the sums see exactly the
// values a per-item evaluation would give, in the same order. Likewise the
// similarity's term cos(theta(a) - theta(b)) depends only on the byte pair:
// all 65,536 terms are evaluated once, with that same expression, and summed
// in index order as before.
#include "zarvi_hd/fhrr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace zarvi_hd::fhrr {

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct PhasorTable {
  std::array<double, 256> cos;
  std::array<double, 256> sin;
};

const PhasorTable& phasors() {
  static const PhasorTable table = [] {
    PhasorTable t;
    for (int q = 0; q < 256; ++q) ::sincos(theta(static_cast<std::uint8_t>(q)), &t.sin[q], &t.cos[q]);
    return t;
  }();
  return table;
}

// cos(theta(a) - theta(b)) at [a * 256 + b]: the angles are subtracted as
// radians, unreduced, exactly as a per-pair evaluation does.
const std::vector<double>& cos_of_differences() {
  static const std::vector<double> table = [] {
    std::vector<double> t(256 * 256);
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        t[static_cast<std::size_t>(a) * 256 + static_cast<std::size_t>(b)] =
            std::cos(theta(static_cast<std::uint8_t>(a)) - theta(static_cast<std::uint8_t>(b)));
      }
    }
    return t;
  }();
  return table;
}

// Truncation to a signed 32-bit integer, saturating, NaN giving 0.
std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::uint8_t angle_to_byte(double x, double y) {
  double phi = std::atan2(y, x);
  phi = std::fmod(phi, kTwoPi);
  if (phi < 0.0) phi = phi + kTwoPi;
  const double v = phi / kTwoPi * 256.0;
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(saturating_i32(v)) & 0xff);
}

// Adds every item's phasors into the accumulators, item by item.
__attribute__((target_clones("avx2", "default")))
void accumulate(std::span<const ByteView> items, const PhasorTable& table, double* x, double* y) {
  for (const ByteView& item : items) {
    const std::uint8_t* q = item.data();
    for (std::size_t i = 0; i < kBundleDim; ++i) {
      x[i] += table.cos[q[i]];
      y[i] += table.sin[q[i]];
    }
  }
}

// out[i] = a[i] + sign * b[i], modulo 256.
void add_bytes(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict out,
               std::size_t n, int sign) {
  if (sign > 0) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] + b[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] - b[i]);
  }
}

}  // namespace

double theta(std::uint8_t q) { return (static_cast<double>(q) * 0.00390625) * kTwoPi; }

std::expected<Bytes, HvError> bind(ByteView a, ByteView b) {
  if (a.size() != b.size()) return std::unexpected(HvError::operands_differ(a.size(), b.size()));
  Bytes out(a.size());
  add_bytes(a.data(), b.data(), out.data(), a.size(), 1);
  return out;
}

std::expected<Bytes, HvError> unbind(ByteView bound, ByteView key) {
  if (bound.size() != key.size()) return std::unexpected(HvError::operands_differ(bound.size(), key.size()));
  Bytes out(bound.size());
  add_bytes(bound.data(), key.data(), out.data(), bound.size(), -1);
  return out;
}

std::expected<Bytes, HvError> bundle_impl(std::span<const ByteView> items) {
  for (const ByteView& item : items) {
    if (item.size() != kBundleDim) return std::unexpected(HvError::length_mismatch(kBundleDim, item.size()));
  }
  if (items.empty()) return Bytes(kBundleDim, 0);
  if (items.size() == 1) return Bytes(items[0].begin(), items[0].end());

  std::vector<double> x(kBundleDim, 0.0), y(kBundleDim, 0.0);
  accumulate(items, phasors(), x.data(), y.data());
  Bytes out(kBundleDim);
  for (std::size_t i = 0; i < kBundleDim; ++i) out[i] = angle_to_byte(x[i], y[i]);
  return out;
}

Bytes permute_impl(ByteView hv, std::int64_t shift) {
  const std::size_t n = hv.size();
  if (n == 0) return {};
  const __int128 len = static_cast<__int128>(n);
  const auto s = static_cast<std::size_t>(((shift % len) + len) % len);
  Bytes out(n);
  std::copy(hv.begin(), hv.end() - static_cast<std::ptrdiff_t>(s), out.begin() + static_cast<std::ptrdiff_t>(s));
  std::copy(hv.end() - static_cast<std::ptrdiff_t>(s), hv.end(), out.begin());
  return out;
}

double similarity(ByteView a, ByteView b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  const double* term = cos_of_differences().data();
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += term[static_cast<std::size_t>(a[i]) << 8 | b[i]];
  return sum / static_cast<double>(a.size());
}

}  // namespace zarvi_hd::fhrr
