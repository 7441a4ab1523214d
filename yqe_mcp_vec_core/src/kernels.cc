// Scoring and filling kernels over the interleaved slot store.
//
// The distances are fixed bit for bit: each dot product is summed in component
// order from -0.0, every product rounded to single precision before it is
// added. So a kernel never vectorises along a vector; it vectorises across
// slots. A 16-slot block stores component j of its sixteen slots side by side,
// one 16-lane vector holds the running sums of sixteen slots, and each step
// adds (block row j) * query[j]. Several blocks run at once to hide the
// latency of the adds. The project builds with -ffp-contract=off, so the
// multiply and the add are never fused into one rounding.
//
// Normalisation of a block's lanes follows the same pattern: one lane per
// slot, squares summed in component order, then one division per component
// (IEEE division and square root round exactly, so a lane's bits equal the
// scalar loop's). Filling a fresh block from row-major rows transposes them
// 16 x 16 in registers on the way.
//
// The same bodies are compiled for AVX-512, AVX2 and the x86-64 baseline (GCC
// lowers the 16-lane vector type to what each target has); the choice is made
// once at run time.

#include "kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace yqe_mcp_vec_core::kernels {
namespace {

// Native vector widths per target: one block row of 16 slots is one, two or
// four of them.
typedef float V16 __attribute__((vector_size(64)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V4 __attribute__((vector_size(16)));

constexpr std::size_t kLanes = 16;
constexpr float kZero = 0.0f;
// Block rows a scan fetches ahead of the one it scores: one 4 KiB page.
constexpr std::size_t kAhead = 64;

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Scores kBlocksAtOnce blocks per pass over the query, each block row held in
// kParts vectors of type V: kBlocksAtOnce * kParts independent running sums.
template <class V, std::size_t kBlocksAtOnce>
[[gnu::always_inline]] inline void dots_body(const float* blocks, std::size_t nblocks, std::size_t dim,
                                             const float* query, float* out) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(float);
  constexpr std::size_t kParts = kLanes / kWidth;
  V neg_zero;
  for (std::size_t i = 0; i < kWidth; ++i) neg_zero[i] = -0.0f;
  const std::size_t stride = dim * kLanes;
  const std::size_t total = nblocks * stride;

  auto run = [&]<std::size_t kCount>(std::size_t b) [[gnu::always_inline]] {
    const float* p = blocks + b * stride;
    V acc[kCount][kParts];
#pragma GCC unroll 16
    for (std::size_t u = 0; u < kCount * kParts; ++u) acc[u / kParts][u % kParts] = neg_zero;
    for (std::size_t j = 0; j < dim; ++j) {
      const float q = query[j];
      // Each block is its own stream of cache lines; fetch each kAhead rows
      // ahead (past its end: that far into the block the same stream scores
      // next), so the streams keep going across the 4 KiB boundaries where
      // the hardware prefetcher stops.
      const std::size_t row = j + kAhead < dim ? j + kAhead : j + kAhead - dim;
      const std::size_t first = j + kAhead < dim ? b : b + kCount;
#pragma GCC unroll 16
      for (std::size_t block = 0; block < kCount; ++block) {
        const std::size_t ahead = (first + block) * stride + row * kLanes;
        if (ahead < total) __builtin_prefetch(blocks + ahead);
      }
#pragma GCC unroll 16
      for (std::size_t u = 0; u < kCount * kParts; ++u) {
        const std::size_t block = u / kParts, part = u % kParts;
        acc[block][part] = acc[block][part] + load<V>(p + block * stride + j * kLanes + part * kWidth) * q;
      }
    }
#pragma GCC unroll 16
    for (std::size_t u = 0; u < kCount * kParts; ++u)
      std::memcpy(out + b * kLanes + u * kWidth, &acc[u / kParts][u % kParts], sizeof(V));
  };

  std::size_t b = 0;
  for (; b + kBlocksAtOnce <= nblocks; b += kBlocksAtOnce) run.template operator()<kBlocksAtOnce>(b);
  for (; b < nblocks; ++b) run.template operator()<1>(b);
}

// What becomes of each lane of a block once its sum of squares is known:
// divided by the square root of the sum, zeroed (the sum is zero or NaN), or
// kept as it is (lanes not asked for, and infinite sums, which the caller
// finishes on the scalar path).
struct LaneScale {
  float divisor[kLanes];
  std::int32_t take[kLanes];  // all ones: take the quotient
  std::int32_t keep[kLanes];  // all ones: keep the value
  std::uint32_t infinite = 0;

  LaneScale(const float* sums, std::uint32_t lanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      divisor[l] = 1.0f;
      take[l] = 0;
      keep[l] = -1;
      if (!(lanes >> l & 1)) continue;
      if (std::isinf(sums[l])) {
        infinite |= std::uint32_t{1} << l;
        continue;
      }
      keep[l] = 0;
      if (sums[l] > 0.0f) {
        divisor[l] = std::sqrt(sums[l]);
        take[l] = -1;
      }
    }
  }

  // Lanes first .. first + kWidth - 1 of one block row.
  template <class V>
  [[gnu::always_inline]] V apply(V v, std::size_t first) const {
    typedef std::int32_t VI __attribute__((vector_size(sizeof(V))));
    V div;
    VI take_bits, keep_bits;
    std::memcpy(&div, divisor + first, sizeof div);
    std::memcpy(&take_bits, take + first, sizeof take_bits);
    std::memcpy(&keep_bits, keep + first, sizeof keep_bits);
    const V q = v / div;
    return (V)(((VI)q & take_bits) | ((VI)v & keep_bits));
  }
  float apply(float v, std::size_t lane) const { return take[lane] ? v / divisor[lane] : keep[lane] ? v : 0.0f; }
};

template <class V>
[[gnu::always_inline]] inline std::uint32_t normalize_body(float* block, std::size_t dim, std::uint32_t lanes) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(float);
  constexpr std::size_t kParts = kLanes / kWidth;
  V acc[kParts];
  for (std::size_t part = 0; part < kParts; ++part)
    for (std::size_t i = 0; i < kWidth; ++i) acc[part][i] = -0.0f;
  for (std::size_t j = 0; j < dim; ++j) {
#pragma GCC unroll 4
    for (std::size_t part = 0; part < kParts; ++part) {
      const V v = load<V>(block + j * kLanes + part * kWidth);
      acc[part] = acc[part] + v * v;
    }
  }
  float sums[kLanes];
  std::memcpy(sums, acc, sizeof sums);
  const LaneScale scale(sums, lanes);
  if ((lanes & ~scale.infinite) == 0) return scale.infinite;
  for (std::size_t j = 0; j < dim; ++j) {
#pragma GCC unroll 4
    for (std::size_t part = 0; part < kParts; ++part) {
      float* at = block + j * kLanes + part * kWidth;
      const V v = scale.apply(load<V>(at), part * kWidth);
      std::memcpy(at, &v, sizeof v);
    }
  }
  return scale.infinite;
}

// One step of a 16 x 16 transpose: rows a and b (b = a's row + kDist) swap
// the elements whose row and column differ in bit kDist, through one two-input
// shuffle each. Four steps, kDist 1, 2, 4, 8, transpose the tile.
template <std::size_t kDist, std::size_t... kColumn>
[[gnu::always_inline]] inline void swap_step(V16& a, V16& b, std::index_sequence<kColumn...>) {
  const V16 low = __builtin_shufflevector(a, b, ((kColumn & kDist) ? 16 + kColumn - kDist : kColumn)...);
  const V16 high = __builtin_shufflevector(a, b, ((kColumn & kDist) ? 16 + kColumn : kColumn + kDist)...);
  a = low;
  b = high;
}

template <std::size_t kDist>
[[gnu::always_inline]] inline void transpose_step(V16 (&tile)[kLanes]) {
  for (std::size_t i = 0; i < kLanes; ++i)
    if (!(i & kDist)) swap_step<kDist>(tile[i], tile[i + kDist], std::make_index_sequence<kLanes>());
}

// Components j .. j + 15 of the 16 rows, as 16 block rows (tile[c]: component
// j + c of every lane).
[[gnu::always_inline]] inline void load_tile(const float* const* rows, std::size_t j, V16 (&tile)[kLanes]) {
  for (std::size_t l = 0; l < kLanes; ++l) tile[l] = rows[l] ? load<V16>(rows[l] + j) : V16{};
  transpose_step<1>(tile);
  transpose_step<2>(tile);
  transpose_step<4>(tile);
  transpose_step<8>(tile);
}

// Two passes over the rows, 16 components at a time: the sums of squares
// first, then the scaled values, so each block row is written once, whole. The
// rows of one block are 16 * dim floats: the second pass reads them from cache.
[[gnu::always_inline]] inline std::uint32_t fill_body(const float* const* rows, const float* const* next,
                                                     std::size_t dim, float* block) {
  auto value = [&](std::size_t l, std::size_t j) { return rows[l] ? rows[l][j] : 0.0f; };
  const std::size_t whole = dim / kLanes * kLanes;
  V16 acc;
  for (std::size_t l = 0; l < kLanes; ++l) acc[l] = -0.0f;
  V16 tile[kLanes];
  for (std::size_t j = 0; j < whole; j += kLanes) {
    load_tile(rows, j, tile);
    for (std::size_t c = 0; c < kLanes; ++c) acc = acc + tile[c] * tile[c];
  }
  float sums[kLanes];
  std::memcpy(sums, &acc, sizeof sums);
  for (std::size_t j = whole; j < dim; ++j)
    for (std::size_t l = 0; l < kLanes; ++l) sums[l] = sums[l] + value(l, j) * value(l, j);

  const LaneScale scale(sums, (std::uint32_t{1} << kLanes) - 1);
  for (std::size_t j = 0; j < whole; j += kLanes) {
    // The second pass reads from cache and divides: time to fetch what the
    // next block's first pass reads, in the order it reads it.
    if (next)
      for (std::size_t l = 0; l < kLanes; ++l)
        if (next[l]) __builtin_prefetch(next[l] + j, 0, 2);
    load_tile(rows, j, tile);
    for (std::size_t c = 0; c < kLanes; ++c) {
      const V16 v = scale.apply(tile[c], 0);
      std::memcpy(block + (j + c) * kLanes, &v, sizeof v);
    }
  }
  for (std::size_t j = whole; j < dim; ++j)
    for (std::size_t l = 0; l < kLanes; ++l) block[j * kLanes + l] = scale.apply(value(l, j), l);
  return scale.infinite;
}

// The rows copied as they are, 16 components at a time through a register
// transpose: a block row is written whole, once. For 16-lane registers.
[[gnu::always_inline]] inline void transpose_body(const float* rows, std::size_t count, std::size_t dim,
                                                 float* block) {
  const float* by_lane[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) by_lane[l] = l < count ? rows + l * dim : nullptr;
  const std::size_t whole = dim / kLanes * kLanes;
  V16 tile[kLanes];
  for (std::size_t j = 0; j < whole; j += kLanes) {
    load_tile(by_lane, j, tile);
    for (std::size_t c = 0; c < kLanes; ++c) std::memcpy(block + (j + c) * kLanes, &tile[c], sizeof(V16));
  }
  for (std::size_t j = whole; j < dim; ++j)
    for (std::size_t l = 0; l < kLanes; ++l)
      std::memcpy(block + j * kLanes + l, by_lane[l] ? by_lane[l] + j : &kZero, sizeof(float));
}

[[gnu::target("avx512f")]] void transpose_avx512(const float* rows, std::size_t count, std::size_t dim,
                                                float* block) {
  transpose_body(rows, count, dim, block);
}

// With 8-lane registers GCC spills the 16 x 16 shuffles through the stack;
// two 8 x 8 transposes of unpacks, shuffles and lane swaps stay in registers.
[[gnu::target("avx2")]] void transpose_avx2(const float* rows, std::size_t count, std::size_t dim, float* block) {
  const std::size_t whole = dim / 8 * 8;
  for (std::size_t half = 0; half < kLanes; half += 8) {
    const float* by_lane[8];
    for (std::size_t l = 0; l < 8; ++l) by_lane[l] = half + l < count ? rows + (half + l) * dim : nullptr;
    for (std::size_t j = 0; j < whole; j += 8) {
      __m256 r[8];
      for (std::size_t l = 0; l < 8; ++l) r[l] = by_lane[l] ? _mm256_loadu_ps(by_lane[l] + j) : _mm256_setzero_ps();
      __m256 t[8], u[8];
      for (std::size_t i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
      }
      for (std::size_t i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
      }
      float* out = block + j * kLanes + half;
      for (std::size_t c = 0; c < 4; ++c) {
        _mm256_storeu_ps(out + c * kLanes, _mm256_permute2f128_ps(u[c], u[c + 4], 0x20));
        _mm256_storeu_ps(out + (c + 4) * kLanes, _mm256_permute2f128_ps(u[c], u[c + 4], 0x31));
      }
    }
    for (std::size_t j = whole; j < dim; ++j)
      for (std::size_t l = 0; l < 8; ++l)
        std::memcpy(block + j * kLanes + half + l, by_lane[l] ? by_lane[l] + j : &kZero, sizeof(float));
  }
}

void transpose_generic(const float* rows, std::size_t count, std::size_t dim, float* block) {
  for (std::size_t l = 0; l < kLanes; ++l)
    for (std::size_t j = 0; j < dim; ++j)
      std::memcpy(block + j * kLanes + l, l < count ? rows + l * dim + j : &kZero, sizeof(float));
}

[[gnu::target("avx512f")]] void dots_avx512(const float* blocks, std::size_t nblocks, std::size_t dim,
                                           const float* query, float* out) {
  dots_body<V16, 4>(blocks, nblocks, dim, query, out);
}

[[gnu::target("avx2")]] void dots_avx2(const float* blocks, std::size_t nblocks, std::size_t dim,
                                      const float* query, float* out) {
  dots_body<V8, 4>(blocks, nblocks, dim, query, out);
}

void dots_generic(const float* blocks, std::size_t nblocks, std::size_t dim, const float* query,
                  float* out) {
  dots_body<V4, 2>(blocks, nblocks, dim, query, out);
}

[[gnu::target("avx512f")]] std::uint32_t fill_avx512(const float* const* rows, const float* const* next,
                                                    std::size_t dim, float* block) {
  return fill_body(rows, next, dim, block);
}

[[gnu::target("avx2")]] std::uint32_t fill_avx2(const float* const* rows, const float* const* next,
                                                std::size_t dim, float* block) {
  return fill_body(rows, next, dim, block);
}

std::uint32_t fill_generic(const float* const* rows, const float* const* next, std::size_t dim,
                          float* block) {
  return fill_body(rows, next, dim, block);
}

[[gnu::target("avx512f")]] std::uint32_t normalize_avx512(float* block, std::size_t dim, std::uint32_t lanes) {
  return normalize_body<V16>(block, dim, lanes);
}

[[gnu::target("avx2")]] std::uint32_t normalize_avx2(float* block, std::size_t dim, std::uint32_t lanes) {
  return normalize_body<V8>(block, dim, lanes);
}

std::uint32_t normalize_generic(float* block, std::size_t dim, std::uint32_t lanes) {
  return normalize_body<V4>(block, dim, lanes);
}

}  // namespace

bool available(Isa isa) {
  switch (isa) {
    case Isa::kAvx512:
      return __builtin_cpu_supports("avx512f");
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Isa::kGeneric:
      return true;
  }
  return false;
}

Isa best() {
  static const Isa chosen = available(Isa::kAvx512) ? Isa::kAvx512
                            : available(Isa::kAvx2)  ? Isa::kAvx2
                                                     : Isa::kGeneric;
  return chosen;
}

void block_dots(Isa isa, const float* blocks, std::size_t nblocks, std::size_t dim, const float* query,
                float* out) {
  switch (isa) {
    case Isa::kAvx512:
      return dots_avx512(blocks, nblocks, dim, query, out);
    case Isa::kAvx2:
      return dots_avx2(blocks, nblocks, dim, query, out);
    case Isa::kGeneric:
      return dots_generic(blocks, nblocks, dim, query, out);
  }
}

std::uint32_t fill_normalized(Isa isa, const float* const* rows, const float* const* next, std::size_t dim,
                              float* block) {
  switch (isa) {
    case Isa::kAvx512:
      return fill_avx512(rows, next, dim, block);
    case Isa::kAvx2:
      return fill_avx2(rows, next, dim, block);
    case Isa::kGeneric:
      return fill_generic(rows, next, dim, block);
  }
  return 0;
}

void transpose_rows(Isa isa, const float* rows, std::size_t count, std::size_t dim, float* block) {
  switch (isa) {
    case Isa::kAvx512:
      return transpose_avx512(rows, count, dim, block);
    case Isa::kAvx2:
      return transpose_avx2(rows, count, dim, block);
    case Isa::kGeneric:
      return transpose_generic(rows, count, dim, block);
  }
}

std::uint32_t normalize_lanes(Isa isa, float* block, std::size_t dim, std::uint32_t lanes) {
  switch (isa) {
    case Isa::kAvx512:
      return normalize_avx512(block, dim, lanes);
    case Isa::kAvx2:
      return normalize_avx2(block, dim, lanes);
    case Isa::kGeneric:
      return normalize_generic(block, dim, lanes);
  }
  return 0;
}

}  // namespace yqe_mcp_vec_core::kernels
