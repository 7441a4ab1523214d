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

// A packet type passed as a template argument loses its vector attributes,
// which is all Eigen's PacketBlock needs it for.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace yqe_mcp_embed_core::kernels {
namespace {

using Packet = Eigen::internal::packet_traits<float>::type;
constexpr std::size_t kLanes = sizeof(Packet) / sizeof(float);
static_assert(kPanelWidth % kLanes == 0);
constexpr std::size_t kPanelPackets = kPanelWidth / kLanes;

using Eigen::internal::padd;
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

// Where a block's values go when its chains are complete: columns of C,
// each the chain plus bias[j], then plus residual[i, j] (stride ldc), where
// those are given.
struct Out {
  const float* bias;
  const float* residual;
  float* c;
  std::size_t ldc;
  std::size_t cols;  // columns written, at most the block's panels' width
};

// The widest block's columns: the row stride of unfinished chains.
constexpr std::size_t kBlockWidth = kBlockPanels * kPanelWidth;

// Rows [0, R) of A times P panels from `b` over k inner indices. The chains
// continue from `from` (unfinished chains of an earlier pass, stride
// kBlockWidth) where given, else start at 0; they end in `to` (same layout)
// where given, else complete in `out`.
template <std::size_t R, std::size_t P>
void block(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t panel_stride,
           const float* from, float* to, const Out& out) {
  constexpr std::size_t V = P * kPanelPackets;
  Packet acc[R][V];
#pragma GCC unroll 32
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 32
    for (std::size_t v = 0; v < V; ++v)
      acc[r][v] = from ? load(from + r * kBlockWidth + v * kLanes) : pset1<Packet>(0.0f);
  for (std::size_t q = 0; q < k; ++q) {
#pragma GCC unroll 32
    for (std::size_t p = 0; p < P; ++p) __builtin_prefetch(b + p * panel_stride + (q + 16) * kPanelWidth);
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
  if (to) {
#pragma GCC unroll 32
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 32
      for (std::size_t v = 0; v < V; ++v) store(to + r * kBlockWidth + v * kLanes, acc[r][v]);
    return;
  }
  if (out.cols == V * kLanes) {
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 32
      for (std::size_t v = 0; v < V; ++v) {
        Packet y = acc[r][v];
        if (out.bias) y = padd(y, load(out.bias + v * kLanes));
        if (out.residual) y = padd(y, load(out.residual + r * out.ldc + v * kLanes));
        store(out.c + r * out.ldc + v * kLanes, y);
      }
    }
    return;
  }
  // A partial panel: the same two sums, one column at a time.
  alignas(64) float row[V * kLanes];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t v = 0; v < V; ++v) store(row + v * kLanes, acc[r][v]);
    for (std::size_t j = 0; j < out.cols; ++j) {
      float y = row[j];
      if (out.bias) y = y + out.bias[j];
      if (out.residual) y = y + out.residual[r * out.ldc + j];
      out.c[r * out.ldc + j] = y;
    }
  }
}

using BlockFn = void (*)(std::size_t, const float*, std::size_t, const float*, std::size_t, const float*, float*,
                         const Out&);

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

// Inner indices per pass over a block of panels: that much of the panels
// stays in the first-level cache while every block of rows reads it.
constexpr std::size_t kDepth = 96;
// Rows whose unfinished chains are kept between passes, on the stack.
constexpr std::size_t kChainRows = 64;

void matmul_panels(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* panels,
                   std::size_t j0, std::size_t j1, const float* bias, const float* residual, float* c,
                   std::size_t ldc) {
  const std::size_t panel_stride = k * kPanelWidth;
  // Storing and reloading a float is exact, so a chain split over passes is the same chain.
  alignas(64) float chains[(kChainRows + kBlockRows) * kBlockWidth];
  for (std::size_t j = j0; j < j1; j += kBlockWidth) {
    const std::size_t cols = std::min(j1 - j, kBlockWidth);
    const std::size_t np = (cols + kPanelWidth - 1) / kPanelWidth;
    const float* b = panels + j / kPanelWidth * panel_stride;
    for (std::size_t i0 = 0; i0 < m; i0 += kChainRows) {
      const std::size_t i1 = std::min(m, i0 + kChainRows);
      for (std::size_t q0 = 0; q0 < k; q0 += kDepth) {
        const std::size_t depth = std::min(kDepth, k - q0);
        const bool last = q0 + depth == k;
        for (std::size_t i = i0; i < i1; i += kBlockRows) {
          float* mine = chains + (i - i0) * kBlockWidth;
          const Out out{bias ? bias + j : nullptr, residual ? residual + i * ldc + j : nullptr, c + i * ldc + j,
                        ldc, cols};
          kBlocks[std::min(kBlockRows, i1 - i) - 1][np - 1](depth, a + i * lda + q0, lda, b + q0 * kPanelWidth,
                                                             panel_stride, q0 ? mine : nullptr,
                                                             last ? nullptr : mine, out);
        }
      }
    }
  }
}

// Panels of a per-call right factor: on the stack up to a size that covers
// the attention's products of short texts, else on the heap.
class Panels {
 public:
  Panels(std::size_t n, std::size_t k) : size_(panels_size(n, k)) {
    if (size_ > kLocal) heap_ = static_cast<float*>(::operator new(size_ * sizeof(float), std::align_val_t{64}));
  }
  ~Panels() {
    if (heap_) ::operator delete(heap_, std::align_val_t{64});
  }
  Panels(const Panels&) = delete;
  Panels& operator=(const Panels&) = delete;
  float* data() { return heap_ ? heap_ : local_; }

 private:
  static constexpr std::size_t kLocal = 4096;
  std::size_t size_;
  float* heap_ = nullptr;
  alignas(64) float local_[kLocal];
};

void matmul_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, float* c, std::size_t ldc) {
  Panels panels(n, k);
  pack_panels(n, k, b, ldb, 1, panels.data());
  matmul_panels(m, k, a, lda, panels.data(), 0, n, nullptr, nullptr, c, ldc);
}

void matmul_nn(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, float* c, std::size_t ldc) {
  Panels panels(n, k);
  pack_panels(n, k, b, 1, ldb, panels.data());
  matmul_panels(m, k, a, lda, panels.data(), 0, n, nullptr, nullptr, c, ldc);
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
  // Rows go in blocks of one per vector lane, so their sums can run side by side.
  for (std::size_t r0 = 0; r0 < rows; r0 += kLanes) {
    const std::size_t nr = std::min(kLanes, rows - r0);
    for (std::size_t r = r0; r < r0 + nr; ++r) {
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
    // Each row's sum in column order: lane i adds row r0 + i, a block of
    // columns at a time turned into one vector per column.
    Packet vsum = zero;
    std::size_t j = 0;
    for (; j + kLanes <= cols; j += kLanes) {
      Eigen::internal::PacketBlock<Packet, kLanes> block;
      for (std::size_t i = 0; i < kLanes; ++i) block.packet[i] = i < nr ? load(x + (r0 + i) * ld + j) : zero;
      Eigen::internal::ptranspose(block);
      for (std::size_t i = 0; i < kLanes; ++i) vsum = padd(vsum, block.packet[i]);
    }
    alignas(64) float sum[kLanes];
    store(sum, vsum);
    for (; j < cols; ++j)
      for (std::size_t i = 0; i < nr; ++i) sum[i] += x[(r0 + i) * ld + j];
    // One division per row, then products: a vector division per packet would cost more than the exponentials.
    for (std::size_t i = 0; i < nr; ++i) {
      const Packet inverse = pset1<Packet>(1.0f / sum[i]);
      each_packet(x + (r0 + i) * ld, cols, [&](Packet v) { return pmul(v, inverse); });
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
