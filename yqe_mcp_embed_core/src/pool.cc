#include "pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <new>
#include <system_error>

namespace yqe_mcp_embed_core {
namespace {

// An idle worker spins this long before it sleeps: the parallel loops of one
// forward pass follow each other within microseconds, and a futex wake-up
// per loop would cost more than the loop itself. Only where the machine has
// more cores than the pool has workers: on fewer, a spinning worker would
// take the core from the thread whose work it waits for.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpu_relax() { __builtin_ia32_pause(); }

}  // namespace

// One parallel_for: items are claimed by an atomic counter, so a late helper
// claims nothing and never touches `fn`.
struct WorkerPool::Loop {
  const std::function<void(std::size_t)>* fn;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  base::Mutex failure_mutex;
  std::exception_ptr failure GUARDED_BY(failure_mutex);

  void drain() {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        (*fn)(i);
      } catch (...) {
        base::MutexLock lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) finished.notify_all();
    }
  }

  std::exception_ptr first_failure() {
    base::MutexLock lock(failure_mutex);
    return failure;
  }
};

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(std::string_view prefix,
                                                                         unsigned count) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->spin_ = std::thread::hardware_concurrency() > count;
  // The pool counts as started once every worker runs under its name.
  auto ready = std::make_shared<std::latch>(count);
  pool->threads_.reserve(count);
  // Workers start with every signal blocked, so none is delivered to one
  // before it could block them itself.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::string failure;
  try {
    for (unsigned i = 0; i < count; ++i) {
      std::string name = std::string(prefix) + std::to_string(i);
      pool->threads_.emplace_back([p = pool.get(), name, ready] { p->worker_main(name, *ready); });
    }
  } catch (const std::system_error& e) {
    failure = e.what();  // the destructor joins what started
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!failure.empty() || pool->threads_.size() != count) return std::unexpected(std::move(failure));
  ready->wait();
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// No thread_local: a worker's first touch of one would allocate its block,
// and a failure there ends the process.
bool WorkerPool::on_worker() const {
  const std::thread::id me = std::this_thread::get_id();
  for (const std::thread& t : threads_)
    if (t.get_id() == me) return true;
  return false;
}

void WorkerPool::worker_main(std::string name, std::latch& ready) {
  // Signals belong to the host's main thread, never to a compute worker.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // Linux keeps 15 characters; the names are chosen to fit.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  ready.count_down();

  for (;;) {
    // Spin briefly for the next task before sleeping on the condition.
    auto until = std::chrono::steady_clock::now() + (spin_ ? kSpin : std::chrono::microseconds(0));
    while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
      for (int k = 0; k < 32; ++k) cpu_relax();
    Task task;
    {
      base::MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) wake_.wait(mutex_);
      if (queue_.empty()) return;  // stopping, nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    task();
  }
}

void WorkerPool::push(Task task, bool urgent, std::size_t copies) {
  {
    base::MutexLock lock(mutex_);
    for (std::size_t c = 0; c < copies; ++c) {
      if (urgent)
        queue_.push_front(task);
      else
        queue_.push_back(task);
    }
    queued_.fetch_add(copies, std::memory_order_relaxed);
  }
  if (copies == 1)
    wake_.notify_one();
  else
    wake_.notify_all();
}

void WorkerPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || threads_.size() <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->fn = &fn;
  loop->count = n;
  // Helpers go to the front: they speed up a job already running, which
  // matters more than starting the next one.
  std::size_t helpers = std::min<std::size_t>(n - 1, threads_.size() - (on_worker() ? 1 : 0));
  try {
    push([loop] { loop->drain(); }, true, helpers);
  } catch (const std::bad_alloc&) {
    // Fewer helpers, or none: this thread runs what they do not, and returns
    // only after every item, so a helper queued anyway finds nothing to run.
  }
  loop->drain();
  // Only items that other threads are running now remain.
  std::size_t seen = loop->finished.load(std::memory_order_acquire);
  for (int spins = 0; seen != n && spin_ && spins < 4096; ++spins) {
    cpu_relax();
    seen = loop->finished.load(std::memory_order_acquire);
  }
  while (seen != n) {
    loop->finished.wait(seen, std::memory_order_acquire);
    seen = loop->finished.load(std::memory_order_acquire);
  }
  if (std::exception_ptr failure = loop->first_failure()) std::rethrow_exception(failure);
}

}  // namespace yqe_mcp_embed_core
