// The page's session store on a clock the test moves: idle and absolute
// lifetimes, logout, and each user's own bound on sessions.
#include "PageSessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrova::gateway {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Clock = PageSessions::Clock;

TEST(PageSessionsTest, SessionsEndWhenIdleOrOldOrClosed) {
  PageSessions::Limits limits;
  limits.idle = hours(1);
  limits.lifetime = hours(5);
  PageSessions sessions(limits);
  const Clock::time_point start{hours(1000)};

  const std::string busy = sessions.Open("anna", Role::Operate, start);
  const std::string idle = sessions.Open("anna", Role::Operate, start);
  const std::string closed = sessions.Open("ben", Role::ReadOnly, start);
  EXPECT_EQ(busy.size(), 64u);
  EXPECT_NE(busy, idle);
  ASSERT_TRUE(sessions.Find(closed, start));
  EXPECT_EQ(sessions.Find(closed, start)->user, "ben");
  EXPECT_EQ(sessions.Find(closed, start)->role, Role::ReadOnly);
  sessions.Close(closed);
  EXPECT_FALSE(sessions.Find(closed, start));
  EXPECT_FALSE(sessions.Find("", start));
  EXPECT_FALSE(sessions.Find(busy.substr(1), start));

  // Used every 50 minutes, busy outlives the idle limit but not its lifetime.
  Clock::time_point now = start;
  for (int i = 0; i < 5; ++i) {
    now += minutes(50);
    ASSERT_TRUE(sessions.Find(busy, now)) << i;
    EXPECT_EQ(sessions.Find(busy, now)->role, Role::Operate);
    if (i == 1) {
      EXPECT_FALSE(sessions.Find(idle, now));
    }
  }
  now = start + hours(5) - minutes(1);
  EXPECT_TRUE(sessions.Find(busy, now));
  EXPECT_FALSE(sessions.Find(busy, start + hours(5)));
  EXPECT_EQ(sessions.Count(), 0u);
}

TEST(PageSessionsTest, EachUserEvictsOnlyItsOwnLeastRecentlyUsed) {
  PageSessions::Limits limits;
  limits.perUser = 3;
  limits.maxTotal = 7;
  PageSessions sessions(limits);
  Clock::time_point now{hours(1000)};
  const auto tick = [&now] { return now += std::chrono::seconds(1); };

  const std::string anna = sessions.Open("anna", Role::Operate, tick());
  std::vector<std::string> ben;
  for (int i = 0; i < 3; ++i) ben.push_back(sessions.Open("ben", Role::ReadOnly, tick()));
  ASSERT_TRUE(sessions.Find(ben[0], tick()));  // ben[1] is now the least recently used
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(sessions.Open("ben", Role::ReadOnly, tick()).empty());
  EXPECT_TRUE(sessions.Find(anna, tick()));
  EXPECT_FALSE(sessions.Find(ben[1], tick()));
  EXPECT_FALSE(sessions.Find(ben[2], tick()));
  EXPECT_EQ(sessions.Count(), 4u);

  // With the store full of others' live sessions, a newcomer is refused
  // rather than let in at their cost; one of its own makes room again.
  const std::string carl = sessions.Open("carl", Role::ReadOnly, tick());
  const std::string dora = sessions.Open("dora", Role::ReadOnly, tick());
  const std::string emil = sessions.Open("emil", Role::ReadOnly, tick());
  EXPECT_EQ(sessions.Count(), 7u);
  EXPECT_TRUE(sessions.Open("fred", Role::ReadOnly, tick()).empty());
  EXPECT_FALSE(sessions.Open("carl", Role::ReadOnly, tick()).empty());
  EXPECT_FALSE(sessions.Find(carl, tick()));
  for (const std::string& token : {anna, dora, emil}) EXPECT_TRUE(sessions.Find(token, tick()));
}

}  // namespace
}  // namespace kestrova::gateway
