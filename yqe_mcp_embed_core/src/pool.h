// WorkerPool: the private pool of an embedder, a fixed set of named worker
// threads that run whole jobs (one encode each) and the data-parallel loops
// inside them.
//
// Why not the process-wide pool: every embedder must keep its work on its own
// four threads, whatever the machine's core count and whatever else the
// process (NumPy, the vector index, the graph kernels) runs in parallel.
//
// Deadlock freedom: a thread that waits in parallel_for first runs items of
// its own loop until none is left unclaimed, so it only ever waits for items
// that another thread is running at that moment. Helper tasks that are taken
// up after the loop is finished find nothing to do. A job submitted by a
// thread outside the pool waits in the queue until a worker is free.
//
// Thread-safe: run() and parallel_for() may be called from any number of
// threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/mutex.h"

namespace yqe_mcp_embed_core {

class WorkerPool {
 public:
  // Starts `count` workers named "<prefix><index>" (index from 0). On failure
  // the workers already started are stopped and the error text returned.
  static std::expected<std::unique_ptr<WorkerPool>, std::string> start(std::string_view prefix,
                                                                      unsigned count);
  ~WorkerPool();  // stops and joins every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // True on a worker thread of this pool.
  bool on_worker() const;

  // Runs `job` on a worker and blocks until it has finished; its result (or
  // exception) is handed back. Called from a worker of this pool, it runs
  // `job` directly.
  template <class F>
  std::invoke_result_t<F&> run(F&& job);

  // Calls fn(i) for every i in [0, n), spread over the workers; the calling
  // thread takes part. Returns when all calls have finished; the first
  // exception thrown by fn is rethrown after that.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

 private:
  struct Loop;
  using Task = std::function<void()>;
  WorkerPool() = default;
  void worker_main(std::string name, std::latch& ready);
  void push(Task task, bool urgent, std::size_t copies);

  base::Mutex mutex_;
  base::CondVar wake_;
  std::deque<Task> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock while spinning
  std::vector<std::thread> threads_;
  bool spin_ = false;  // spin before sleeping (set once at start)
};

template <class F>
std::invoke_result_t<F&> WorkerPool::run(F&& job) {
  using R = std::invoke_result_t<F&>;
  if (on_worker()) return job();
  // The caller blocks until the job is done, so the job may borrow its stack;
  // the promise's shared state outlives whichever side finishes last.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  push(
      [&job, promise] {
        try {
          promise->set_value(job());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      false, 1);
  return future.get();
}

}  // namespace yqe_mcp_embed_core
