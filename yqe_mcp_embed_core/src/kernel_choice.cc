/*
 * Lays right-hand matrix factors out in the panel form the kernels read, and picks the kernel
 * variant for the running processor. The candidates are tested from the widest instruction set
 * down, so the front of the list is the preferred one.
 */
#include "kernels.h"

#include <algorithm>

extern "C" const yqe_mcp_embed_core::kernels::Table* yqe_embed_kernels_avx512();
extern "C" const yqe_mcp_embed_core::kernels::Table* yqe_embed_kernels_avx2();
extern "C" const yqe_mcp_embed_core::kernels::Table* yqe_embed_kernels_baseline();

namespace yqe_mcp_embed_core::kernels {

// Rounds n up to whole panels: n = 20, k = 3 gives 35 / 16 * 16 * 3 = 96 floats.
std::size_t panels_size(std::size_t n, std::size_t k) {
  return (n + kPanelWidth - 1) / kPanelWidth * kPanelWidth * k;
}

void pack_panels(std::size_t n, std::size_t k, const float* b, std::size_t column_stride,
                 std::size_t inner_stride, float* out) {
  for (std::size_t j0 = 0; j0 < n; j0 += kPanelWidth) {
    const std::size_t width = std::min(kPanelWidth, n - j0);
    for (std::size_t q = 0; q < k; ++q, out += kPanelWidth) {
      for (std::size_t j = 0; j < width; ++j) out[j] = b[(j0 + j) * column_stride + q * inner_stride];
      // Zeros fill the last panel, since the kernels load full panel widths.
      for (std::size_t j = width; j < kPanelWidth; ++j) out[j] = 0.0f;
    }
  }
}

std::vector<const Table*> supported() {
  __builtin_cpu_init();
  std::vector<const Table*> out;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("fma"))
    out.push_back(yqe_embed_kernels_avx512());
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    out.push_back(yqe_embed_kernels_avx2());
  // Added without a test, so the list is never empty.
  out.push_back(yqe_embed_kernels_baseline());
  return out;
}

const Table& best() {
  static const Table* chosen = supported().front();
  return *chosen;
}

}  // namespace yqe_mcp_embed_core::kernels
