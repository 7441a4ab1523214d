// One instruction-set variant of the forward-pass kernels. Built several
// times with different -m flags; YQE_KERNELS_ISA names the variant and
// YQE_KERNELS_ENTRY its one global symbol (everything else is made local to
// the object after compiling, so the variants never share code).
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>

#include <cmath>
#include <cstddef>

#include "kernels.h"

namespace yqe_mcp_embed_core::kernels {
namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstView = Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
using View = Eigen::Map<RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
using ArrayView = Eigen::Map<Eigen::ArrayXf>;

void matmul_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
               const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  ConstView A(a, m, k, Eigen::OuterStride<>(lda));
  ConstView B(b, n, k, Eigen::OuterStride<>(ldb));
  View C(c, m, n, Eigen::OuterStride<>(ldc));
  C.noalias() = A * B.transpose();
}

void matmul_nn(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
               const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  ConstView A(a, m, k, Eigen::OuterStride<>(lda));
  ConstView B(b, k, n, Eigen::OuterStride<>(ldb));
  View C(c, m, n, Eigen::OuterStride<>(ldc));
  C.noalias() = A * B;
}

void scaled_softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t ld, float scale,
                         const float* bias) {
  Eigen::Map<const Eigen::ArrayXf> b(bias, cols);
  for (std::size_t r = 0; r < rows; ++r) {
    Eigen::Map<Eigen::ArrayXf> s(x + r * ld, cols);
    s = (s * scale + 0.0f) + b;
    float max = s.maxCoeff();
    s = (s - max).exp();
    s /= s.sum();
  }
}

void gelu_erf(float* z, std::size_t count) {
  ArrayView v(z, count);
  const float inv_sqrt2 = static_cast<float>(1.0 / std::sqrt(2.0));
  v = (v * 0.5f) * ((v * inv_sqrt2).erf() + 1.0f);
}

constexpr Table kTable = {YQE_KERNELS_ISA, matmul_nt, matmul_nn, scaled_softmax_rows, gelu_erf};

}  // namespace
}  // namespace yqe_mcp_embed_core::kernels

extern "C" const yqe_mcp_embed_core::kernels::Table* YQE_KERNELS_ENTRY() {
  return &yqe_mcp_embed_core::kernels::kTable;
}
