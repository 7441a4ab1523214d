// Seeds for the deterministic streams of the hypervector functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarvi_hd::codebook {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes` (OpenSSL's libcrypto, loaded by the first call).
Digest sha256(std::span<const std::uint8_t> bytes);

// The digest as 64 lowercase hexadecimal characters.
std::string hex(const Digest& digest);

// The first 8 bytes, big-endian, of SHA-256 over the UTF-8 text a + ":" + b.
std::uint64_t seed_from_str(std::string_view a, std::string_view b);

// One step of SplitMix64: advances `state` and returns the next output.
inline std::uint64_t splitmix64(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace zarvi_hd::codebook
