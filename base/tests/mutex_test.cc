// base::Mutex beyond plain locking: the condition variable hands the mutex
// back to each waiter, and a MutexLock adopts a mutex a try_lock took.
#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"

namespace base {
namespace {

TEST(CondVar, PingPongHandsTheMutexBackToEachWaiter) {
  Mutex mu;
  CondVar changed;
  int turn = 0;  // even: the main thread's turn, odd: the other's
  constexpr int kRounds = 200;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      MutexLock lock(mu);
      while (turn % 2 == 0) changed.wait(mu);
      ++turn;
      changed.notify_all();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    MutexLock lock(mu);
    ++turn;
    changed.notify_all();
    while (turn % 2 == 1) changed.wait(mu);
  }
  other.join();
  MutexLock lock(mu);  // free again: every waiter's lock let go of it
  EXPECT_EQ(turn, 2 * kRounds);
}

TEST(MutexLock, AdoptsATryLockAndLetsGoOnce) {
  Mutex mu;
  {
    ASSERT_TRUE(mu.try_lock());
    MutexLock adopted(mu, kAdoptLock);
    std::thread other([&] {
      const bool taken = mu.try_lock();  // held by the main thread
      if (taken) mu.unlock();
      EXPECT_FALSE(taken);
    });
    other.join();
  }
  ASSERT_TRUE(mu.try_lock());  // free again
  mu.unlock();
}

}  // namespace
}  // namespace base
