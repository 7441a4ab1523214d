// The embedder's private worker pool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../src/pool.h"

namespace yqe_mcp_embed_core {
namespace {

// Names of this process's threads that start with `prefix`.
std::multiset<std::string> threads_named(const std::string& prefix) {
  std::multiset<std::string> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) out.insert(name);
  }
  closedir(d);
  return out;
}

TEST(WorkerPool, StartsNamedWorkersAndEndsThem) {
  {
    auto pool = WorkerPool::start("embed-ptest-", 4);
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ(threads_named("embed-ptest-"),
              (std::multiset<std::string>{"embed-ptest-0", "embed-ptest-1", "embed-ptest-2", "embed-ptest-3"}));
  }
  // A joined thread may stay listed in /proc for a moment.
  for (int i = 0; i < 500 && !threads_named("embed-ptest-").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(threads_named("embed-ptest-").empty());
}

TEST(WorkerPool, JobsRunOnWorkersAndNestedCallsRunInline) {
  auto pool = std::move(*WorkerPool::start("embed-jtest-", 4));
  EXPECT_FALSE(pool->on_worker());
  std::thread::id caller = std::this_thread::get_id();
  auto [id, inner_on_worker, same_thread] = pool->run([&] {
    std::thread::id outer = std::this_thread::get_id();
    bool same = pool->run([&] { return std::this_thread::get_id() == outer; });
    return std::tuple{outer, pool->on_worker(), same};
  });
  EXPECT_NE(id, caller);
  EXPECT_TRUE(inner_on_worker);
  EXPECT_TRUE(same_thread);
  EXPECT_THROW(pool->run([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

// Many more concurrent jobs than workers, each waiting on its own loops:
// every job finishes (no deadlock) and every loop item runs exactly once.
TEST(WorkerPool, ConcurrentJobsWithNestedLoopsFinish) {
  auto pool = std::move(*WorkerPool::start("embed-ctest-", 4));
  constexpr int kCallers = 12, kRounds = 30;
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        long got = pool->run([&] {
          std::vector<std::atomic<int>> hits(37 + c);
          pool->parallel_for(hits.size(), [&](std::size_t i) {
            pool->parallel_for(3, [&](std::size_t) { hits[i].fetch_add(1); });
          });
          long sum = 0;
          for (auto& h : hits) {
            EXPECT_EQ(h.load(), 3);
            sum += h.load();
          }
          return sum;
        });
        total += got;
      }
    });
  for (auto& t : callers) t.join();
  long want = 0;
  for (int c = 0; c < kCallers; ++c) want += 3L * (37 + c) * kRounds;
  EXPECT_EQ(total.load(), want);
}

TEST(WorkerPool, LoopExceptionReachesTheCallerAfterAllItems) {
  auto pool = std::move(*WorkerPool::start("embed-etest-", 4));
  std::atomic<int> ran{0};
  EXPECT_THROW(pool->parallel_for(50,
                                  [&](std::size_t i) {
                                    ran.fetch_add(1);
                                    if (i == 7) throw std::runtime_error("item");
                                  }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);
}

// A thread the system refuses (here the process limit, lowered in a child
// that gives up root's exemption from it) fails the start with the system's
// text and leaves nothing running; once threads may start again, so does a
// pool.
TEST(WorkerPool, ARefusedThreadFailsTheStartCleanly) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = 1;  // this process alone reaches it
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(11);
    auto refused = WorkerPool::start("embed-ftest-", 4);
    if (refused.has_value()) _exit(12);  // the user has no processes counted against it
    int bad = 0;
    if (refused.error() != std::system_error(EAGAIN, std::generic_category()).code().message()) bad |= 1;
    if (!threads_named("embed-ftest-").empty()) bad |= 2;
    limit.rlim_cur = soft;
    setrlimit(RLIMIT_NPROC, &limit);
    auto pool = WorkerPool::start("embed-ftest-", 4);
    if (!pool.has_value() || (*pool)->run([] { return 6 * 7; }) != 42) bad |= 4;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 10) GTEST_SKIP() << "the process limit cannot be brought to bear here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace yqe_mcp_embed_core
