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

typedef float V16 __attribute__((vector_size(64)));

constexpr std::size_t kLanes = 16;

[[gnu::always_inline]] inline V16 load(const float* p) {
  V16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <std::size_t kUnroll>
[[gnu::always_inline]] inline void dots_body(const float* blocks, std::size_t nblocks, std::size_t dim,
                                             const float* query, float* out) {
  const V16 kNegZero = {-0.f, -0.f, -0.f, -0.f, -0.f, -0.f, -0.f, -0.f,
                        -0.f, -0.f, -0.f, -0.f, -0.f, -0.f, -0.f, -0.f};
  const std::size_t stride = dim * kLanes;
  std::size_t b = 0;
  for (; b + kUnroll <= nblocks; b += kUnroll) {
    const float* p = blocks + b * stride;
    V16 acc[kUnroll];
#pragma GCC unroll 8
    for (std::size_t u = 0; u < kUnroll; ++u) acc[u] = kNegZero;
    for (std::size_t j = 0; j < dim; ++j) {
      const float q = query[j];
#pragma GCC unroll 8
      for (std::size_t u = 0; u < kUnroll; ++u) acc[u] = acc[u] + load(p + u * stride + j * kLanes) * q;
    }
#pragma GCC unroll 8
    for (std::size_t u = 0; u < kUnroll; ++u) std::memcpy(out + (b + u) * kLanes, &acc[u], sizeof(V16));
  }
  for (; b < nblocks; ++b) {
    const float* p = blocks + b * stride;
    V16 acc = kNegZero;
    for (std::size_t j = 0; j < dim; ++j) acc = acc + load(p + j * kLanes) * query[j];
    std::memcpy(out + b * kLanes, &acc, sizeof(V16));
  }
}

[[gnu::target("avx512f")]] void dots_avx512(const float* blocks, std::size_t nblocks, std::size_t dim,
                                           const float* query, float* out) {
  dots_body<4>(blocks, nblocks, dim, query, out);
}

[[gnu::target("avx2")]] void dots_avx2(const float* blocks, std::size_t nblocks, std::size_t dim,
                                      const float* query, float* out) {
  dots_body<2>(blocks, nblocks, dim, query, out);
}

void dots_generic(const float* blocks, std::size_t nblocks, std::size_t dim, const float* query,
                  float* out) {
  dots_body<1>(blocks, nblocks, dim, query, out);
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
