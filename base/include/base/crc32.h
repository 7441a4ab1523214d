// The one CRC-32 of the project: zlib's (reflected polynomial 0xEDB88320,
// register preset to all ones and inverted at the end), so every checksum a
// file carries keeps its value whichever machine wrote it.
//
// Large inputs are folded 64 bytes at a time with carry-less multiplication
// when the CPU has it (128 at a time where it multiplies 256-bit registers);
// otherwise, and for the bytes the folding leaves over, zlib computes it.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// The CRC-32 of `size` bytes at `data` continued from `crc`, the CRC-32 of the
// bytes before them (0 for none): crc32(b, crc32(a)) == crc32(a then b).
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

inline std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0) {
  return crc32(data.data(), data.size(), crc);
}

// The CRC-32 of a then b, from crc32(a), crc32(b) and the length of b: parts
// of one input checked on several threads give the CRC-32 of the whole.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t size_b);

namespace testing {
// crc32 folding 64 bytes at a time even where 128 would do.
std::uint32_t crc32_narrow(const void* data, std::size_t size, std::uint32_t crc = 0);
}  // namespace testing

}  // namespace base
