// Scoring kernels over the interleaved slot store.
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
// The same body is compiled for AVX-512, AVX2 and the x86-64 baseline (GCC
// lowers the 16-lane vector type to what each target has); the choice is made
// once at run time.

#include "kernels.h"

#include <cstring>

namespace yqe_mcp_vec_core::kernels {
namespace {

// Native vector widths per target: one block row of 16 slots is one, two or
// four of them.
typedef float V16 __attribute__((vector_size(64)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V4 __attribute__((vector_size(16)));

constexpr std::size_t kLanes = 16;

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

  auto run = [&]<std::size_t kCount>(std::size_t b) [[gnu::always_inline]] {
    const float* p = blocks + b * stride;
    V acc[kCount][kParts];
#pragma GCC unroll 16
    for (std::size_t u = 0; u < kCount * kParts; ++u) acc[u / kParts][u % kParts] = neg_zero;
    for (std::size_t j = 0; j < dim; ++j) {
      const float q = query[j];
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

}  // namespace yqe_mcp_vec_core::kernels
