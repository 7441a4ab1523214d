// One instruction-set variant of the forward-pass kernels. Built several
// times with different -m flags; YQE_KERNELS_ISA names the variant and
// YQE_KERNELS_ENTRY its one global symbol (everything else is made local to
// the object after compiling, so the variants never share code).
//
// The products are written here rather than taken from Eigen's: a weight
// packed once at load saves the per-call packing that dominated short texts,
// and a value that is always one multiply-add chain over the inner index
// stays the same whichever rows and columns are computed with it (see
// kernels.h). Eigen supplies the vector types and the exp and erf functions.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#include "kernels.h"

namespace yqe_mcp_embed_core::kernels {
namespace {

using Packet = Eigen::internal::packet_traits<float>::type;
constexpr std::size_t kLanes = sizeof(Packet) / sizeof(float);
static_assert(kPanelWidth % kLanes == 0);
constexpr std::size_t kPanelPackets = kPanelWidth / kLanes;

using Eigen::internal::padd;
using Eigen::internal::pdiv;
using Eigen::internal::pmadd;
using Eigen::internal::pmax;
using Eigen::internal::pmul;
using Eigen::internal::pset1;
using Eigen::internal::psub;

inline Packet load(const float* p) { return Eigen::internal::ploadu<Packet>(p); }
inline void store(float* p, const Packet& v) { Eigen::internal::pstoreu(p, v); }

// The register block of one step of a product: rows × panels, as many
// accumulators as the variant's registers hold beside the operands.
#if defined(__AVX512F__)
constexpr std::size_t kBlockRows = 8, kBlockPanels = 3;  // 24 of 32 registers
#elif defined(__AVX__)
constexpr std::size_t kBlockRows = 6, kBlockPanels = 1;  // 12 of 16
#else
constexpr std::size_t kBlockRows = 3, kBlockPanels = 1;  // 12 of 16
#endif

// Scratch of the per-call products, on 64-byte boundaries.
struct Buffer {
  explicit Buffer(std::size_t n)
      : data(static_cast<float*>(::operator new(n * sizeof(float), std::align_val_t{64}))) {}
  ~Buffer() { ::operator delete(data, std::align_val_t{64}); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  float* data;
};

// Rows [0, R) of A times P panels from `b`; `cols` (at most P panels' width)
// columns of C are written.
template <std::size_t R, std::size_t P>
void block(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t panel_stride, float* c,
           std::size_t ldc, std::size_t cols) {
  constexpr std::size_t V = P * kPanelPackets;
  Packet acc[R][V];
#pragma GCC unroll 32
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 32
    for (std::size_t v = 0; v < V; ++v) acc[r][v] = pset1<Packet>(0.0f);
  for (std::size_t q = 0; q < k; ++q) {
    Packet bv[V];
#pragma GCC unroll 32
    for (std::size_t p = 0; p < P; ++p)
#pragma GCC unroll 32
      for (std::size_t v = 0; v < kPanelPackets; ++v)
        bv[p * kPanelPackets + v] = load(b + p * panel_stride + q * kPanelWidth + v * kLanes);
#pragma GCC unroll 32
    for (std::size_t r = 0; r < R; ++r) {
      const Packet ar = pset1<Packet>(a[r * lda + q]);
#pragma GCC unroll 32
      for (std::size_t v = 0; v < V; ++v) acc[r][v] = pmadd(ar, bv[v], acc[r][v]);
    }
  }
  if (cols == V * kLanes) {
#pragma GCC unroll 32
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 32
      for (std::size_t v = 0; v < V; ++v) store(c + r * ldc + v * kLanes, acc[r][v]);
    return;
  }
  alignas(64) float row[V * kLanes];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t v = 0; v < V; ++v) store(row + v * kLanes, acc[r][v]);
    std::copy(row, row + cols, c + r * ldc);
  }
}

using BlockFn = void (*)(std::size_t, const float*, std::size_t, const float*, std::size_t, float*, std::size_t,
                         std::size_t);

template <std::size_t R, std::size_t... P>
constexpr std::array<BlockFn, sizeof...(P)> blocks_of_rows(std::index_sequence<P...>) {
  return {&block<R, P + 1>...};
}
template <std::size_t... R>
constexpr auto block_table(std::index_sequence<R...>) {
  return std::array{blocks_of_rows<R + 1>(std::make_index_sequence<kBlockPanels>())...};
}
// kBlocks[r - 1][p - 1]: the block of r rows and p panels.
constexpr auto kBlocks = block_table(std::make_index_sequence<kBlockRows>());

void matmul_panels(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* panels,
                   std::size_t j0, std::size_t j1, float* c, std::size_t ldc) {
  const std::size_t panel_stride = k * kPanelWidth;
  // Panels outside, rows inside: a block of panels is read from cache by every block of rows.
  for (std::size_t j = j0; j < j1; j += kBlockPanels * kPanelWidth) {
    const std::size_t cols = std::min(j1 - j, kBlockPanels * kPanelWidth);
    const std::size_t np = (cols + kPanelWidth - 1) / kPanelWidth;
    const float* b = panels + j / kPanelWidth * panel_stride;
    for (std::size_t i = 0; i < m; i += kBlockRows) {
      const std::size_t nr = std::min(kBlockRows, m - i);
      kBlocks[nr - 1][np - 1](k, a + i * lda, lda, b, panel_stride, c + i * ldc + j, ldc, cols);
    }
  }
}

void matmul_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, float* c, std::size_t ldc) {
  Buffer panels(panels_size(n, k));
  pack_panels(n, k, b, ldb, 1, panels.data);
  matmul_panels(m, k, a, lda, panels.data, 0, n, c, ldc);
}

void matmul_nn(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, float* c, std::size_t ldc) {
  Buffer panels(panels_size(n, k));
  pack_panels(n, k, b, 1, ldb, panels.data);
  matmul_panels(m, k, a, lda, panels.data, 0, n, c, ldc);
}

// f applied to every packet of x[0, count), the tail through a padded copy.
template <class F>
void each_packet(float* x, std::size_t count, F f) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) store(x + i, f(load(x + i)));
  if (i == count) return;
  alignas(64) float tail[kLanes] = {};
  std::copy(x + i, x + count, tail);
  store(tail, f(load(tail)));
  std::copy(tail, tail + (count - i), x + i);
}

void scaled_softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t ld, float scale,
                         const float* bias) {
  const Packet vscale = pset1<Packet>(scale), zero = pset1<Packet>(0.0f);
  // Below this exp's result is denormal or 0; it counts as exactly 0.
  const Packet underflow = pset1<Packet>(-87.0f);
  constexpr std::size_t kSumRows = 8;  // rows summed side by side, each in column order
  for (std::size_t r0 = 0; r0 < rows; r0 += kSumRows) {
    const std::size_t r1 = std::min(rows, r0 + kSumRows);
    for (std::size_t r = r0; r < r1; ++r) {
      float* s = x + r * ld;
      // The same three roundings in the vector body and the scalar tail; the maximum is exact either way.
      Packet vmax = pset1<Packet>(-std::numeric_limits<float>::infinity());
      std::size_t j = 0;
      for (; j + kLanes <= cols; j += kLanes) {
        const Packet v = padd(padd(pmul(load(s + j), vscale), zero), load(bias + j));
        store(s + j, v);
        vmax = pmax(vmax, v);
      }
      float max = Eigen::internal::predux_max(vmax);
      for (; j < cols; ++j) {
        s[j] = (s[j] * scale + 0.0f) + bias[j];
        max = std::max(max, s[j]);
      }
      vmax = pset1<Packet>(max);
      each_packet(s, cols, [&](Packet v) {
        const Packet d = psub(v, vmax);
        return Eigen::internal::pselect(Eigen::internal::pcmp_lt(d, underflow), zero, Eigen::internal::pexp(d));
      });
    }
    float sum[kSumRows] = {};
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t r = r0; r < r1; ++r) sum[r - r0] += x[r * ld + j];
    for (std::size_t r = r0; r < r1; ++r) {
      const Packet vsum = pset1<Packet>(sum[r - r0]);
      each_packet(x + r * ld, cols, [&](Packet v) { return pdiv(v, vsum); });
    }
  }
}

void gelu_erf(float* z, std::size_t count) {
  const Packet half = pset1<Packet>(0.5f), one = pset1<Packet>(1.0f);
  const Packet inv_sqrt2 = pset1<Packet>(static_cast<float>(1.0 / std::sqrt(2.0)));
  each_packet(z, count, [&](Packet v) { return pmul(pmul(v, half), padd(Eigen::internal::perf(pmul(v, inv_sqrt2)), one)); });
}

constexpr Table kTable = {YQE_KERNELS_ISA, matmul_nt, matmul_nn, matmul_panels, scaled_softmax_rows, gelu_erf};

}  // namespace
}  // namespace yqe_mcp_embed_core::kernels

extern "C" const yqe_mcp_embed_core::kernels::Table* YQE_KERNELS_ENTRY() {
  return &yqe_mcp_embed_core::kernels::kTable;
}
