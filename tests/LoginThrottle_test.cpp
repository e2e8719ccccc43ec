// The failed-login slow-down per address, on a clock the test moves.
#include "LoginThrottle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = LoginThrottle::Clock;

// Records all the failures at one given instant, so that the count changes while the clock stands
// still.
void FailTimes(LoginThrottle& throttle, const std::string& address, int times, Clock::time_point at) {
  for (int i = 0; i < times; ++i) throttle.Failed(address, at);
}

TEST(LoginThrottle, DelayGrowsPerAddressAfterTheFreeFailures) {
  LoginThrottle throttle;
  const Clock::time_point t0 = Clock::now();
  // One failure short of the limit must still cost nothing.
  FailTimes(throttle, "10.0.0.1", LoginThrottle::kFreeFailures - 1, t0);
  EXPECT_EQ(throttle.Delay("10.0.0.1", t0), milliseconds(0)) << "a few mistakes are not slowed";
  // The first of these failures is number kFreeFailures. The delay doubles from 1 to 8 seconds;
  // the next doubling would be 16 and is held at 10.
  const milliseconds expected[] = {milliseconds(1000), milliseconds(2000),  milliseconds(4000),
                                   milliseconds(8000), milliseconds(10000), milliseconds(10000)};
  for (const milliseconds delay : expected) {
    throttle.Failed("10.0.0.1", t0);
    EXPECT_EQ(throttle.Delay("10.0.0.1", t0), delay);
  }
  // A high count must neither overflow the doubling nor leave the cap.
  FailTimes(throttle, "10.0.0.1", 200, t0);
  EXPECT_EQ(throttle.Delay("10.0.0.1", t0), LoginThrottle::kLongestDelay);
  EXPECT_EQ(throttle.Delay("10.0.0.2", t0), milliseconds(0)) << "other addresses are not slowed";
}

TEST(LoginThrottle, CountLapsesAMinuteAfterTheLastFailureAndSuccessClearsIt) {
  LoginThrottle throttle;
  const Clock::time_point t0 = Clock::now();
  FailTimes(throttle, "10.0.0.1", LoginThrottle::kFreeFailures, t0);
  EXPECT_GT(throttle.Delay("10.0.0.1", t0 + seconds(59)), milliseconds(0));
  // The lapse includes its boundary: at 59 seconds the delay still holds, at exactly 60 it is
  // gone.
  EXPECT_EQ(throttle.Delay("10.0.0.1", t0 + seconds(60)), milliseconds(0));
  // A failure after the lapse starts counting again from one.
  throttle.Failed("10.0.0.1", t0 + seconds(61));
  EXPECT_EQ(throttle.Delay("10.0.0.1", t0 + seconds(61)), milliseconds(0));

  FailTimes(throttle, "10.0.0.3", LoginThrottle::kFreeFailures, t0);
  throttle.Succeeded("10.0.0.3");
  EXPECT_EQ(throttle.Delay("10.0.0.3", t0), milliseconds(0));
}

TEST(LoginThrottle, ManyAddressesDoNotGrowItWithoutBoundNorForgetAFreshGuesser) {
  LoginThrottle throttle;
  const Clock::time_point t0 = Clock::now();
  // The guesser's failures are 30 seconds newer than all the others, which makes it the entry most
  // worth keeping.
  FailTimes(throttle, "guesser", LoginThrottle::kFreeFailures, t0 + seconds(30));
  // One hundred addresses more than kMaxAddresses force the throttle to deal with a full table.
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses + 100; ++i) {
    throttle.Failed("10.1." + std::to_string(i), t0);
  }
  EXPECT_GT(throttle.Delay("guesser", t0 + seconds(30)), milliseconds(0));
}

}  // namespace
