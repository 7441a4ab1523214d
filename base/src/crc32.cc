// CRC-32 by carry-less multiplication: four 128-bit lanes of the message are
// folded forward 512 bits at a time (x^(512+64) and x^512 mod P, bit-reflected),
// or, where the processor multiplies 256-bit registers, eight lanes 1024 bits
// at a time (about twice as fast: a page read from the file is checked with
// it), then into one lane, then to 64 bits and by Barrett reduction to 32. The
// constants are those of the reflected CRC-32 polynomial; the register going in
// and out is zlib's before its final inversion. Whatever is left under 16 bytes,
// and inputs too short to fold, go through zlib.

#include "base/crc32.h"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace base {
namespace {

// zlib takes its length as z_size_t; feed it in pieces all the same, so no
// platform's narrower length type can cut one short.
std::uint32_t zlib_crc(const std::uint8_t* p, std::size_t size, std::uint32_t crc) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (size) {
    const std::size_t take = std::min(size, kPiece);
    crc = static_cast<std::uint32_t>(::crc32_z(crc, p, static_cast<z_size_t>(take)));
    p += take;
    size -= take;
  }
  return crc;
}

[[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x * k folded onto the next 128 bits `next`.
[[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline __m128i fold_onto(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// x^(128+64) and x^128 mod P: folding one lane onto the next.
[[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline __m128i k3k4() {
  return _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
}

// The lane `x1` with the `size` bytes at p (a multiple of 16) folded on, to
// the register of 32 bits.
[[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline std::uint32_t finish(__m128i x1, const std::uint8_t* p, std::size_t size) {
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  for (; size >= 16; p += 16, size -= 16) x1 = fold_onto(x1, k3k4(), load(p));
  // 128 bits to 64.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4(), 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
  // Barrett reduction to 32.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

// The folded register of `size` bytes, continuing the register `reg` (not
// inverted). REQUIRES: size >= 64, a multiple of 16.
[[gnu::target("pclmul,sse4.1")]] std::uint32_t fold(const std::uint8_t* p, std::size_t size, std::uint32_t reg) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);

  __m128i x[4];
  for (int i = 0; i < 4; ++i) x[i] = load(p + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(reg)));
  for (p += 64, size -= 64; size >= 64; p += 64, size -= 64)
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) x[i] = fold_onto(x[i], k1k2, load(p + 16 * i));
  for (int i = 1; i < 4; ++i) x[0] = fold_onto(x[0], k3k4(), x[i]);
  return finish(x[0], p, size);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load256(const std::uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// fold_onto for the two 128-bit lanes of a 256-bit register at once.
[[gnu::target("vpclmulqdq,avx2"), gnu::always_inline]] inline __m256i fold_onto256(__m256i y, __m256i k, __m256i next) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y, k, 0x00), _mm256_clmulepi64_epi128(y, k, 0x11)),
                          next);
}

// The same with eight lanes in four 256-bit registers, folded forward 1024
// bits at a time (x^(1024+64) and x^1024 mod P); they then fold into one
// lane as above. REQUIRES: size >= 128, a multiple of 16.
[[gnu::target("vpclmulqdq,avx2,pclmul,sse4.1")]] std::uint32_t fold_wide(const std::uint8_t* p, std::size_t size,
                                                                         std::uint32_t reg) {
  const __m256i k8 = _mm256_set_epi64x(0x014a7fe880, 0x01e88ef372, 0x014a7fe880, 0x01e88ef372);
  __m256i y[4];
  for (int i = 0; i < 4; ++i) y[i] = load256(p + 32 * i);
  y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg))));
  for (p += 128, size -= 128; size >= 128; p += 128, size -= 128)
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) y[i] = fold_onto256(y[i], k8, load256(p + 32 * i));
  // The lanes in message order: low then high half of each register.
  __m128i x1 = _mm256_castsi256_si128(y[0]);
  x1 = fold_onto(x1, k3k4(), _mm256_extracti128_si256(y[0], 1));
  for (int i = 1; i < 4; ++i) {
    x1 = fold_onto(x1, k3k4(), _mm256_castsi256_si128(y[i]));
    x1 = fold_onto(x1, k3k4(), _mm256_extracti128_si256(y[i], 1));
  }
  return finish(x1, p, size);
}

bool can_fold_wide() {
  static const bool yes = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
                          __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

bool can_fold() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

std::uint32_t crc32_folding(const void* data, std::size_t size, std::uint32_t crc, bool wide) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Below a few blocks zlib's tables are as fast as setting up the folding.
  constexpr std::size_t kFoldFrom = 256;
  static_assert(kFoldFrom >= 128, "fold_wide takes 128 bytes at least");
  if (size >= kFoldFrom && can_fold()) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = wide && can_fold_wide() ? ~fold_wide(p, folded, ~crc) : ~fold(p, folded, ~crc);
    p += folded;
    size -= folded;
  }
  return size ? zlib_crc(p, size, crc) : crc;
}

}  // namespace

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
  return crc32_folding(data, size, crc, true);
}

std::uint32_t testing::crc32_narrow(const void* data, std::size_t size, std::uint32_t crc) {
  return crc32_folding(data, size, crc, false);
}

static_assert(sizeof(z_off_t) == 8, "a part's length fits zlib's offset");

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t size_b) {
  return static_cast<std::uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(size_b)));
}

}  // namespace base
