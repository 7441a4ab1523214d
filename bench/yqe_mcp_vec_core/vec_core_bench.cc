// Each scoring kernel over an L2-resident and a memory-resident store, and
// whole top-10 searches on the one-pass and the chunked parallel path.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels.h"
#include "yqe_mcp_vec_core/exact_index.h"

namespace {

using yqe_mcp_vec_core::ExactIndex;
namespace kernels = yqe_mcp_vec_core::kernels;

constexpr std::size_t kDim = 384;

std::vector<float> random_floats(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

void BM_BlockDots(benchmark::State& state) {
  const auto isa = static_cast<kernels::Isa>(state.range(0));
  const auto nblocks = static_cast<std::size_t>(state.range(1));
  if (!kernels::available(isa)) {
    state.SkipWithError("not supported here");
    return;
  }
  const std::vector<float> blocks = random_floats(nblocks * 16 * kDim, 1), query = random_floats(kDim, 2);
  std::vector<float> out(nblocks * 16);
  for (auto _ : state) {
    kernels::block_dots(isa, blocks.data(), nblocks, kDim, query.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size() * sizeof(float)));
}
// 0 generic, 1 AVX2, 2 AVX-512; 16 blocks (384 KiB) and 4096 blocks (96 MiB).
BENCHMARK(BM_BlockDots)->ArgsProduct({{0, 1, 2}, {16, 4096}});

void BM_TopK(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ExactIndex index(kDim, n);
  const std::vector<float> data = random_floats(n * kDim, 3);
  for (std::size_t i = 0; i < n; ++i)
    (void)index.add_one(std::span<const float>(data).subspan(i * kDim, kDim), static_cast<std::int64_t>(i));
  const std::vector<float> query = random_floats(kDim, 4);
  for (auto _ : state) benchmark::DoNotOptimize(index.top_k(query, 10));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kDim * sizeof(float)));
}
// Wall time: the chunked path runs on the pool, not on the timing thread.
BENCHMARK(BM_TopK)->Arg(30000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
