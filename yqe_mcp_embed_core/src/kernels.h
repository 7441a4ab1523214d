// The compute kernels of the forward pass, compiled once per instruction set
// and chosen at run time, so the default build runs on any x86-64 machine and
// still uses AVX2/FMA or AVX-512 where the processor has them.
//
// Each variant is one translation unit (kernels/kernels.cc) built with its own
// -m flags. Its Eigen instantiations must not be shared with another variant
// (the linker would keep one copy of each inline function, possibly the AVX
// one on a machine without AVX), so the build makes every symbol of a variant
// object local except its one entry point (see CMakeLists.txt).
//
// All matrices are row-major float arrays with an explicit row stride.
// The kernels are single-threaded; callers split the work over their pool.
#pragma once

#include <cstddef>
#include <vector>

namespace yqe_mcp_embed_core::kernels {

struct Table {
  const char* isa;  // "avx512", "avx2", "baseline"
  // C (m×n) = A (m×k) · Bᵀ with B stored n×k: the product of a linear layer
  // with its weight as stored.
  void (*matmul_nt)(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                    const float* b, std::size_t ldb, float* c, std::size_t ldc);
  // C (m×n) = A (m×k) · B (k×n).
  void (*matmul_nn)(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                    const float* b, std::size_t ldb, float* c, std::size_t ldc);
  // In place, per row of x (rows×cols, stride ld): s = x × scale + 0 + bias[j],
  // then the softmax of s over the row.
  void (*scaled_softmax_rows)(float* x, std::size_t rows, std::size_t cols, std::size_t ld,
                              float scale, const float* bias);
  // In place: z = 0.5 · z · (1 + erf(z / √2)).
  void (*gelu_erf)(float* z, std::size_t count);
};

// The best variant this processor runs.
const Table& best();
// Every variant this processor runs, best first; the last is the portable
// baseline, which runs everywhere.
std::vector<const Table*> supported();

}  // namespace yqe_mcp_embed_core::kernels
