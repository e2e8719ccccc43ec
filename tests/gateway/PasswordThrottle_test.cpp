// The HTTP front end's slow-down of password guessing on a clock the test
// moves: free failures, the doubling wait, checks at once, lapse, and
// addresses kept apart.
#include "PasswordThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kestrova::gateway {
namespace {

using std::chrono::milliseconds;
using Clock = PasswordThrottle::Clock;

TEST(PasswordThrottleTest, FailuresEarnAGrowingWaitForTheirAddressAlone) {
  PasswordThrottle throttle;
  Clock::time_point now{std::chrono::hours(1000)};
  const auto fail = [&](const std::string& address) {
    ASSERT_EQ(throttle.Begin(address, now), milliseconds(0));
    throttle.End(address, true, now);
  };
  for (int i = 0; i < PasswordThrottle::kFreeFailures; ++i) fail("10.0.0.1");
  EXPECT_EQ(throttle.Begin("10.0.0.1", now), milliseconds(1000));
  EXPECT_EQ(throttle.Begin("10.0.0.2", now), milliseconds(0));  // another address
  throttle.End("10.0.0.2", false, now);
  now += milliseconds(400);
  EXPECT_EQ(throttle.Begin("10.0.0.1", now), milliseconds(600));

  // Each further failure doubles the wait, up to the longest.
  const long expected[] = {2000, 4000, 8000, 10000, 10000};
  for (long wait : expected) {
    now += milliseconds(10000);
    fail("10.0.0.1");
    EXPECT_EQ(throttle.Begin("10.0.0.1", now), milliseconds(wait));
  }
  // A correct password is allowed once the wait is over, and does not clear the count.
  now += milliseconds(10000);
  ASSERT_EQ(throttle.Begin("10.0.0.1", now), milliseconds(0));
  throttle.End("10.0.0.1", false, now);
  EXPECT_EQ(throttle.Begin("10.0.0.1", now), milliseconds(0));
  throttle.End("10.0.0.1", true, now);
  EXPECT_EQ(throttle.Begin("10.0.0.1", now), milliseconds(10000));
  // A minute after the last failure the count lapses.
  now += PasswordThrottle::kMemory;
  for (int i = 0; i < PasswordThrottle::kFreeFailures; ++i) fail("10.0.0.1");
  EXPECT_EQ(throttle.Begin("10.0.0.1", now), milliseconds(1000));
}

TEST(PasswordThrottleTest, AnAddressThatFailedRunsFewChecksAtOnce) {
  PasswordThrottle throttle;
  const Clock::time_point now{std::chrono::hours(1000)};
  // Without a failure, checks at once are not limited.
  for (int i = 0; i < 3 * PasswordThrottle::kChecksAtOnce; ++i) EXPECT_EQ(throttle.Begin("a", now), milliseconds(0));
  for (int i = 0; i < 3 * PasswordThrottle::kChecksAtOnce; ++i) throttle.End("a", i == 0, now);
  for (int i = 0; i < PasswordThrottle::kChecksAtOnce; ++i) EXPECT_EQ(throttle.Begin("a", now), milliseconds(0));
  EXPECT_EQ(throttle.Begin("a", now), PasswordThrottle::kBusyWait);
  EXPECT_EQ(throttle.Begin("b", now), milliseconds(0));
  throttle.End("a", false, now);
  EXPECT_EQ(throttle.Begin("a", now), milliseconds(0));
}

TEST(PasswordThrottleTest, ManyAddressesNeitherGrowTheTableNorDropARunningCheck) {
  PasswordThrottle throttle;
  Clock::time_point now{std::chrono::hours(1000)};
  ASSERT_EQ(throttle.Begin("held", now), milliseconds(0));
  throttle.End("held", true, now);
  ASSERT_EQ(throttle.Begin("held", now), milliseconds(0));
  for (std::size_t i = 0; i < 2 * PasswordThrottle::kMaxAddresses; ++i) {
    const std::string address = "10.1." + std::to_string(i);
    ASSERT_EQ(throttle.Begin(address, now), milliseconds(0)) << i;
    throttle.End(address, true, now);
    now += milliseconds(1);
  }
  // The held check still counts: a second and third at once.
  EXPECT_EQ(throttle.Begin("held", now), milliseconds(0));
  EXPECT_EQ(throttle.Begin("held", now), PasswordThrottle::kBusyWait);
}

}  // namespace
}  // namespace kestrova::gateway
