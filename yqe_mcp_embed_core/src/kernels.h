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
//
// Every value a kernel writes depends on the values it is computed from and
// on the variant alone, never on the shapes around it: a product's value is
// one chain of multiply-adds in the order of the inner index, a softmax sums
// its row in column order, and an element-wise function treats every element
// alike (a row's tail goes through the vector code too). So a forward pass
// over a subset of the rows, or with keys that weigh exactly 0 left out,
// gives the same bits as the pass over all of them.
#pragma once

#include <cstddef>
#include <vector>

namespace yqe_mcp_embed_core::kernels {

// Right factors in panels: the n columns of a product in groups of
// kPanelWidth; panel p holds, for each inner index q in order, the values of
// columns p·kPanelWidth to p·kPanelWidth + kPanelWidth − 1 (zero past column
// n − 1). Panel p starts at p · k · kPanelWidth. The layout is the same for
// every variant, so weights are packed once at load.
inline constexpr std::size_t kPanelWidth = 16;
// Floats taken by the panels of n columns over an inner size k.
std::size_t panels_size(std::size_t n, std::size_t k);
// Packs B(j, q) = b[j · column_stride + q · inner_stride] for column j < n
// and inner index q < k into panels at `out` (panels_size(n, k) floats).
void pack_panels(std::size_t n, std::size_t k, const float* b, std::size_t column_stride,
                 std::size_t inner_stride, float* out);

struct Table {
  const char* isa;  // "avx512", "avx2", "baseline"
  // C (m×n) = A (m×k) · Bᵀ with B stored n×k.
  void (*matmul_nt)(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                    const float* b, std::size_t ldb, float* c, std::size_t ldc);
  // C (m×n) = A (m×k) · B (k×n).
  void (*matmul_nn)(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                    const float* b, std::size_t ldb, float* c, std::size_t ldc);
  // Columns [j0, j1) of C (m×n) = A (m×k) · Bᵀ + bias [+ R] with B in panels
  // (see above): a linear layer with its packed weight, its bias (n values)
  // and a residual R laid out as C, each added in that order where not null.
  // j0 is a multiple of kPanelWidth; j1 ≤ n. Only those columns of C are written.
  void (*matmul_panels)(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* panels,
                        std::size_t j0, std::size_t j1, const float* bias, const float* residual, float* c,
                        std::size_t ldc);
  // In place, per row of x (rows×cols, stride ld): s = x × scale + 0 + bias[j],
  // then the softmax of s over the row. A weight whose exponential underflows
  // is exactly 0, so a masked key adds nothing to any later sum.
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
