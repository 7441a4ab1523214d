// Quantised phase vectors: one byte per phasor, byte q standing for the angle
// (q * 2^-8) * 2pi. Binding adds angles (bytes mod 256), unbinding subtracts
// them, bundling keeps the angle of the phasor sum. Only the bundle fixes a
// dimension (kBundleDim). Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zarvi_hd/error.h"

namespace zarvi_hd::fhrr {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kBundleDim = 10'000;

// Angle of byte q in radians: two double multiplications, by 2^-8 then by 2pi.
double theta(std::uint8_t q);

// (a[i] + b[i]) mod 256; OperandsDiffer when the lengths differ.
std::expected<Bytes, HvError> bind(ByteView a, ByteView b);
// (bound[i] - key[i]) mod 256; OperandsDiffer when the lengths differ.
std::expected<Bytes, HvError> unbind(ByteView bound, ByteView key);

// Angle of the phasor sum at each of kBundleDim positions, items added in
// order in double precision. LengthMismatch for the first item that is not
// kBundleDim bytes; no items give zeros, one item is returned as it is.
std::expected<Bytes, HvError> bundle_impl(std::span<const ByteView> items);

// Byte j moves to (j + shift) mod n.
Bytes permute_impl(ByteView hv, std::int64_t shift);

// Mean of cos(theta(a[i]) - theta(b[i])); 0.0 when `a` is empty or the
// lengths differ.
double similarity(ByteView a, ByteView b);

}  // namespace zarvi_hd::fhrr
