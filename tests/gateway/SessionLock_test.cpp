// The session's lock: a timed wait that gives up on a lock kept too long,
// and takes one that comes free in time; holders exclude each other.
#include "SessionLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrova::gateway {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(SessionLockTest, TimedWaitGivesUpOnALockKeptPastItsLimit) {
  SessionLock lock;
  lock.lock();
  // Measured from before the wait starts, so that load only lengthens it.
  const Clock::time_point began = Clock::now();
  std::future<bool> waiter = std::async(std::launch::async, [&lock] { return lock.try_lock_for(milliseconds(100)); });
  EXPECT_FALSE(waiter.get());
  EXPECT_GE(Clock::now() - began, milliseconds(100));
  EXPECT_FALSE(lock.try_lock());  // still the first holder's
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(SessionLockTest, TimedWaitTakesALockFreedWithinItsLimit) {
  SessionLock lock;
  lock.lock();
  std::future<bool> waiter = std::async(std::launch::async, [&lock] {
    const bool took = lock.try_lock_for(std::chrono::seconds(30));
    if (took) lock.unlock();
    return took;
  });
  // Gives the waiter time to be waiting; it takes the lock either way.
  std::this_thread::sleep_for(milliseconds(50));
  lock.unlock();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(SessionLockTest, HoldersExcludeEachOther) {
  constexpr int kRounds = 20000;
  SessionLock lock;
  int count = 0;  // unguarded on purpose: a lost increment shows a broken exclusion
  const auto add = [&] {
    for (int i = 0; i < kRounds; ++i) {
      const SessionHold hold(lock);
      ++count;
    }
  };
  std::thread other(add);
  add();
  other.join();
  EXPECT_EQ(count, 2 * kRounds);
}

}  // namespace
}  // namespace kestrova::gateway
