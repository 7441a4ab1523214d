// Binary spatter codes: dense binary hypervectors packed into bytes.
//
// Bit i of a packed code is bit 7 - (i % 8) of byte i / 8 (most significant
// bit first). Nothing fixes the dimension: every operation works on codes of
// any whole number of bytes. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zarvi_hd/error.h"

namespace zarvi_hd::bsc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// XOR of two codes. OperandsDiffer when the lengths differ.
std::expected<Bytes, HvError> bind(ByteView a, ByteView b);

// Majority of `items` over `d` bits, a tie giving 1 (bit set when 2*count >= n).
// LengthMismatch when d is not a multiple of 8 (checked first) or an item is
// not d/8 bytes long. No items give d/8 zero bytes.
std::expected<Bytes, HvError> bundle_impl(std::span<const ByteView> items, std::uint64_t d);

// Rotation of the whole code by `shift` bits towards higher bit positions
// (negative shifts rotate the other way).
Bytes permute_impl(ByteView hv, std::int64_t shift);

// Fraction of differing bits; 1.0 for different lengths, 0.0 for two empty codes.
double hamming(ByteView a, ByteView b);

// Cosine of the codes read as +1/-1 vectors (1 - 2 * Hamming distance);
// 0.0 when `a` is empty or the lengths differ.
double cosine_packed(ByteView a, ByteView b);

// One byte (0 or 1) per bit, in bit order.
Bytes unpack_bits_msb(ByteView packed);
// Packs the lowest bit of each value, zero-filling the last byte.
Bytes pack_bits_msb(ByteView bits);

}  // namespace zarvi_hd::bsc
