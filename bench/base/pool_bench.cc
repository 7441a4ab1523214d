// What a parallel_for costs beyond its items: calls of parallel_width()
// empty items, back to back (the workers still spinning) and after a pause
// long enough for them to sleep, against the same items on the caller alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/pool.h"

namespace {

std::atomic<std::size_t> g_sink{0};

void empty_item(std::size_t item, std::size_t slot) { g_sink.fetch_add(item + slot, std::memory_order_relaxed); }

void BM_Inline(benchmark::State& state) {
  const std::size_t n = base::parallel_width();
  for (auto _ : state)
    for (std::size_t i = 0; i < n; ++i) empty_item(i, 0);
}

void BM_BackToBack(benchmark::State& state) {
  const std::size_t n = base::parallel_width();
  base::parallel_for(n, empty_item);  // starts the workers
  for (auto _ : state) base::parallel_for(n, empty_item);
}

// The workers sleep between calls: a hand-off then includes their wake-up.
void BM_AfterSleep(benchmark::State& state) {
  const std::size_t n = base::parallel_width();
  base::parallel_for(n, empty_item);
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    base::parallel_for(n, empty_item);
  }
}

BENCHMARK(BM_Inline);
BENCHMARK(BM_BackToBack);
BENCHMARK(BM_AfterSleep)->Iterations(2000);

}  // namespace
