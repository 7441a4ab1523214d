// The process-wide pool.
//
// Workers. parallel_width() - 1 threads, started lazily by the first call that
// has two items or more, from the calling thread, so a refusal (pthread_create
// failing for want of memory or of a thread slot) comes back to us as an error
// code rather than surfacing in some other thread. A worker that could not be
// started is simply missing: worker k always works under slot k, the caller
// under slot 0, and a later call tries again to start the missing ones (at
// most once a millisecond, and stopping at the first refusal, so a process
// kept at its limit pays one failed attempt now and then). Workers are
// detached and never stopped: at exit they sleep in the kernel and nothing in
// a static destructor waits for them. They block every signal, which belongs
// to the host's threads.
//
// One call at a time. A call takes the pool by setting `busy`; a call that
// finds it taken (another thread's call, or a call from inside an item, on a
// worker or on the caller) runs its items inline, in order, under slot 0. So
// nothing ever waits for the pool, and slots stay distinct within a call: each
// worker joins the one published call under its own slot.
//
// Hand-off. The caller publishes its call in `current`, bumps `epoch` and
// wakes sleeping workers with one futex call (none when all are still
// spinning). It then claims items itself, like the workers, from one atomic
// counter. Before returning it retracts the call and waits until `users`, the
// workers that may still touch it, drops to zero. A worker counts itself in
// before it reads `current`, and the caller retracts before it reads `users`
// (both sequentially consistent), so no worker can reach a retracted call.
//
// An idle worker spins briefly before it sleeps: calls often follow each
// other within microseconds (a search repeated from Python, the rounds of a
// graph kernel), and a futex wake-up costs more than a small call.
//
// Fork: the child has none of the workers; a handler marks them missing, so a
// child that uses the pool starts its own and one that never does is left
// alone.

#include "base/pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <thread>

#include "base/mutex.h"

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// Slots are numbered below this; a wider machine uses this many threads.
constexpr std::size_t kMaxWidth = 256;
// Items need a few KiB of stack. Beyond that a stack only takes address
// space, which a process under an address-space limit may need more.
constexpr std::size_t kWorkerStack = std::size_t{2} << 20;
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kRetryAfter = std::chrono::milliseconds(1);

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                   nullptr, 0);
}

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) { futex(word, FUTEX_WAIT, expected); }

void futex_wake(std::atomic<std::uint32_t>* word, std::uint32_t count) { futex(word, FUTEX_WAKE, count); }

inline void cpu_relax() { __builtin_ia32_pause(); }

std::size_t compute_width() {
  std::size_t n = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const auto allowed = static_cast<std::size_t>(CPU_COUNT(&set));
    if (allowed > 0 && (n == 0 || allowed < n)) n = allowed;
  }
  return std::clamp<std::size_t>(n, 1, kMaxWidth);
}

// One call's items, on the caller's stack.
struct Job {
  Job(std::size_t count, FunctionRef<void(std::size_t, std::size_t)> f) : n(count), fn(f) {}

  // Claims and runs items until none is left or one has thrown.
  void run(std::size_t slot) {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        fn(i, slot);
      } catch (...) {
        MutexLock lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }

  const std::size_t n;
  const FunctionRef<void(std::size_t, std::size_t)> fn;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  Mutex failure_mutex;
  std::exception_ptr failure GUARDED_BY(failure_mutex);
};

// Trivially destructible: nothing of it runs at exit.
struct Pool {
  std::atomic<bool> busy{false};
  std::atomic<Job*> current{nullptr};
  std::atomic<std::uint32_t> epoch{0};
  std::atomic<std::uint32_t> sleepers{0};  // workers in (or about to enter) futex_wait on epoch
  std::atomic<std::uint32_t> users{0};     // workers that may touch `current`
  std::atomic<std::uint32_t> caller_waiting{0};
  // Written only by the holder of `busy` (and the fork handler).
  bool started[kMaxWidth] = {};
  std::size_t running = 0;
  Clock::rep retry_at = 0;  // no start attempt before this time
  std::atomic<bool> fail_starts{false};  // test hook
  std::uint32_t start_epoch[kMaxWidth] = {};
};

constinit Pool g_pool;

void* worker_main(void* arg) {
  const auto slot = reinterpret_cast<std::uintptr_t>(arg);
  Pool& p = g_pool;
  char name[16];
  std::snprintf(name, sizeof name, "yqe-pool-%zu", static_cast<std::size_t>(slot));
  ::pthread_setname_np(::pthread_self(), name);
  // The epoch before the call that started us: that call is ours to join.
  std::uint32_t seen = p.start_epoch[slot];
  for (;;) {
    const Clock::time_point until = Clock::now() + kSpin;
    while (p.epoch.load(std::memory_order_acquire) == seen) {
      if (Clock::now() < until) {
        for (int k = 0; k < 16; ++k) cpu_relax();
        continue;
      }
      p.sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (p.epoch.load(std::memory_order_seq_cst) == seen) futex_wait(&p.epoch, seen);
      p.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = p.epoch.load(std::memory_order_acquire);
    p.users.fetch_add(1, std::memory_order_seq_cst);
    if (Job* job = p.current.load(std::memory_order_seq_cst)) job->run(slot);
    if (p.users.fetch_sub(1, std::memory_order_seq_cst) == 1 && p.caller_waiting.load(std::memory_order_seq_cst))
      futex_wake(&p.users, 1);
  }
}

void forget_workers_in_child() {
  Pool& p = g_pool;
  std::fill(std::begin(p.started), std::end(p.started), false);
  p.running = 0;
  p.retry_at = 0;
  p.busy.store(false);
  p.current.store(nullptr);
  p.sleepers.store(0);
  p.users.store(0);
  p.caller_waiting.store(0);
}

// REQUIRES: the caller holds `busy`.
void start_missing_workers(std::size_t width) {
  Pool& p = g_pool;
  if (p.running + 1 >= width) return;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (now < p.retry_at) return;
  static const bool fork_handler = ::pthread_atfork(nullptr, nullptr, forget_workers_in_child) == 0;
  (void)fork_handler;

  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kWorkerStack);
  // Workers start with every signal blocked, so none is ever delivered to one.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  for (std::size_t slot = 1; slot < width; ++slot) {
    if (p.started[slot]) continue;
    p.start_epoch[slot] = p.epoch.load(std::memory_order_relaxed);
    pthread_t thread;
    const int rc = p.fail_starts.load(std::memory_order_relaxed)
                       ? EAGAIN
                       : ::pthread_create(&thread, &attr, worker_main, reinterpret_cast<void*>(slot));
    if (rc != 0) {
      p.retry_at = (Clock::now() + kRetryAfter).time_since_epoch().count();
      break;
    }
    p.started[slot] = true;
    ++p.running;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
}

void run_inline(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> fn) {
  for (std::size_t i = 0; i < n; ++i) fn(i, 0);
}

}  // namespace

std::size_t parallel_width() {
  static const std::size_t width = compute_width();
  return width;
}

void parallel_for(std::size_t n, FunctionRef<void(std::size_t item, std::size_t slot)> fn) {
  const std::size_t width = parallel_width();
  // The item counter may pass n by one per thread.
  if (n < 2 || width == 1 || n > SIZE_MAX - kMaxWidth) return run_inline(n, fn);
  Pool& p = g_pool;
  bool expected = false;
  if (!p.busy.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed))
    return run_inline(n, fn);
  struct Release {
    Pool& p;
    ~Release() { p.busy.store(false, std::memory_order_release); }
  } release{p};

  start_missing_workers(width);
  if (p.running == 0) return run_inline(n, fn);

  Job job(n, fn);
  p.current.store(&job, std::memory_order_seq_cst);
  p.epoch.fetch_add(1, std::memory_order_seq_cst);
  if (p.sleepers.load(std::memory_order_seq_cst) != 0)
    futex_wake(&p.epoch, static_cast<std::uint32_t>(std::min(n - 1, p.running)));
  job.run(0);
  p.current.store(nullptr, std::memory_order_seq_cst);

  // Only items that workers are running now remain.
  std::uint32_t users = p.users.load(std::memory_order_seq_cst);
  for (int spins = 0; users != 0 && spins < 4096; ++spins) {
    cpu_relax();
    users = p.users.load(std::memory_order_seq_cst);
  }
  if (users != 0) {
    p.caller_waiting.store(1, std::memory_order_seq_cst);
    while ((users = p.users.load(std::memory_order_seq_cst)) != 0) futex_wait(&p.users, users);
    p.caller_waiting.store(0, std::memory_order_relaxed);
  }

  MutexLock lock(job.failure_mutex);
  if (job.failure) std::rethrow_exception(job.failure);
}

namespace testing {

void fail_worker_starts(bool fail) { g_pool.fail_starts.store(fail); }

std::size_t running_workers() {
  Pool& p = g_pool;
  // Read under the pool, so the count is not changing.
  for (;;) {
    bool expected = false;
    if (p.busy.compare_exchange_weak(expected, true, std::memory_order_acquire)) break;
    std::this_thread::yield();
  }
  const std::size_t running = p.running;
  p.busy.store(false, std::memory_order_release);
  return running;
}

}  // namespace testing

}  // namespace base
