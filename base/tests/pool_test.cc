// base::parallel_for: every item once, distinct slots below the width within a
// call, exceptions back on the caller, nested and concurrent calls inline or
// pooled but never lost, and workers that cannot be started.
#include "base/pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

// Runs a call of n items and checks that each ran once, and that no two
// threads used one slot; returns how many slots ran items.
std::size_t checked_call(std::size_t n) {
  const std::size_t width = parallel_width();
  std::vector<std::atomic<int>> runs(n);
  std::vector<std::atomic<std::uint64_t>> owner(width);  // a thread's id hash per slot
  std::atomic<bool> clash{false}, out_of_range{false};
  parallel_for(n, [&](std::size_t item, std::size_t slot) {
    runs[item].fetch_add(1);
    if (slot >= width) {
      out_of_range = true;
      return;
    }
    const std::uint64_t me = std::hash<std::thread::id>()(std::this_thread::get_id()) | 1;
    std::uint64_t none = 0;
    if (!owner[slot].compare_exchange_strong(none, me) && none != me) clash = true;
    // Long enough that the workers take items too.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  EXPECT_FALSE(out_of_range);
  EXPECT_FALSE(clash);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
  std::size_t used = 0;
  for (auto& o : owner) used += o.load() != 0;
  return used;
}

TEST(Pool, EveryItemRunsOnceUnderDistinctSlots) {
  ASSERT_GE(parallel_width(), 1u);
  for (std::size_t n : {0, 1, 2, 7, 1000}) {
    SCOPED_TRACE(n);
    checked_call(n);
  }
}

TEST(Pool, TheFirstExceptionComesBackAndLaterItemsDoNotStart) {
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(parallel_for(100000,
                            [&](std::size_t item, std::size_t) {
                              ran.fetch_add(1);
                              if (item == 10) throw std::runtime_error("item 10");
                            }),
               std::runtime_error);
  // At most the items already claimed when item 10 threw still ran.
  EXPECT_LT(ran.load(), 100000u);
  // The pool is free again.
  checked_call(500);
}

TEST(Pool, NestedCallsRunInlineOnTheirThread) {
  const std::size_t outer = 64, inner = 16;
  std::vector<std::atomic<int>> runs(outer * inner);
  std::atomic<bool> moved{false};
  parallel_for(outer, [&](std::size_t o, std::size_t) {
    const auto me = std::this_thread::get_id();
    parallel_for(inner, [&](std::size_t i, std::size_t slot) {
      if (std::this_thread::get_id() != me || slot != 0) moved = true;
      runs[o * inner + i].fetch_add(1);
    });
  });
  EXPECT_FALSE(moved);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(Pool, ConcurrentCallersEachGetEveryItem) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([] {
      for (int round = 0; round < 50; ++round) checked_call(64);
    });
  for (std::thread& t : callers) t.join();
}

TEST(Pool, ItemsRunWhenNoWorkerCanStart) {
  testing::fail_worker_starts(true);
  checked_call(200);  // a first call, or one after workers already started
  testing::fail_worker_starts(false);
}

// In a fresh process: with every start refused the caller runs all items
// alone; once starts succeed again a later call brings the workers in.
TEST(Pool, RefusedWorkersAreStartedByALaterCall) {
  if (parallel_width() < 2) GTEST_SKIP() << "one core: no workers";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int bad = 0;
    testing::fail_worker_starts(true);
    if (checked_call(200) != 1 || testing::running_workers() != 0) bad |= 1;
    testing::fail_worker_starts(false);
    std::size_t running = 0;
    for (int tries = 0; tries < 200 && running + 1 < parallel_width(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past the retry pause
      checked_call(50);
      running = testing::running_workers();
    }
    if (running + 1 != parallel_width()) bad |= 2;
    if (::testing::Test::HasFailure()) bad |= 4;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The system refusing threads (the process limit, here lowered in a child
// that gives up root's exemption from it) costs the pool its workers only.
TEST(Pool, AProcessLimitThatRefusesThreadsCostsOnlyTheWorkers) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
    rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(11);
    // The limit counts every process of the user: with this one alone at it,
    // a new thread is refused.
    std::thread probe;
    try {
      probe = std::thread([] {});
      probe.join();
      _exit(12);  // the user has no processes counted against it; nothing to test
    } catch (const std::system_error&) {
    }
    checked_call(300);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11 || WEXITSTATUS(status) == 12)
    GTEST_SKIP() << "the process limit cannot be brought to bear here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace base
