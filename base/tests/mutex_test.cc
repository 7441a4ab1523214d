// The condition variable over base::Mutex: a waiter gets the mutex back on
// every return, and its MutexLock lets go of it once.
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

}  // namespace
}  // namespace base
