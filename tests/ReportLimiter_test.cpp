// The console limiter: lines per period, and the count of those held back.
#include "ReportLimiter.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ReportLimiter, LetsThroughLinesPerPeriodAndCountsTheRest) {
  ReportLimiter limiter(seconds(10), 2);
  const auto t0 = ReportLimiter::Clock::now();
  // Nonzero, so the check for 0 proves Allow writes the count even with nothing held back.
  unsigned long heldBack = 99;
  EXPECT_TRUE(limiter.Allow(t0, &heldBack));
  EXPECT_EQ(heldBack, 0u);
  EXPECT_TRUE(limiter.Allow(t0 + milliseconds(1), &heldBack));
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(limiter.Allow(t0 + seconds(9), &heldBack));
  // Ten seconds exactly already opens a new period, whose first line takes the 40 with it.
  EXPECT_TRUE(limiter.Allow(t0 + seconds(10), &heldBack));
  EXPECT_EQ(heldBack, 40u);
  // Passes though the line at 1 ms is under ten seconds old: the allowance renews whole.
  EXPECT_TRUE(limiter.Allow(t0 + seconds(10), &heldBack));
  EXPECT_EQ(heldBack, 0u);
}

}  // namespace
