// The scheduler against a clock the test moves: when a schedule runs, what
// stops it (an untrusted clock, a run already made), clock steps both ways,
// catching up at start, and the last run kept across a restart.
#include "Scheduler.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChangeCause.h"
#include "StateStore.h"
#include "SunTimes.h"
#include "TempDir.h"
#include "ZoneGuard.h"

namespace {

// Unix seconds of a UTC time.
std::time_t Utc(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

ScheduleSettings CronSchedule(const std::string& name, const std::string& cron, ScheduleActionKind kind,
                              bool catchUp = false, int relay = 2) {
  ScheduleSettings s;
  s.board = 0;
  s.name = name;
  s.relay = relay;
  s.action.kind = kind;
  s.action.amount = s.action.IsLevel() ? 0 : 10;
  std::string error;
  s.cron = CronExpression::Parse(cron, &error);
  EXPECT_TRUE(s.cron) << error;
  s.catchUp = catchUp;
  return s;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Each run as "<name> at <unix seconds> by <cause>".
  std::vector<std::string> Runs() {
    std::lock_guard<std::mutex> hold(mutex_);
    return runs_;
  }

  std::unique_ptr<Scheduler> Make(std::vector<ScheduleSettings> schedules,
                                  Scheduler::Options options = Scheduler::Options()) {
    options.wallClock = [this] { return now_; };
    return std::make_unique<Scheduler>(
        std::move(schedules),
        [this](const ScheduleSettings& s) {
          std::lock_guard<std::mutex> hold(mutex_);
          runs_.push_back(s.name + " at " + std::to_string(now_) + " by " + CurrentCause());
          return true;
        },
        options);
  }

  static Scheduler::Options Trusting() {
    Scheduler::Options options;
    options.clockCheck = ClockCheck::None;
    return options;
  }

  std::string RunOf(const std::string& name, std::time_t at) {
    return name + " at " + std::to_string(at) + " by schedule " + name;
  }

  ZoneGuard zone_{"UTC0"};  // local time is the zone's; each test names its own
  std::time_t now_ = 0;     // read by the scheduler; only Tick runs it here
  std::mutex mutex_;
  std::vector<std::string> runs_;
};

TEST_F(SchedulerTest, RunsOnceAtItsMinuteNamedAsTheScheduleAndListsItsRuns) {
  auto scheduler = Make({CronSchedule("pump", "0 6 * * *", ScheduleActionKind::On)}, Trusting());
  now_ = Utc(2026, 6, 1, 5, 59, 50);
  scheduler->Tick();
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(scheduler->Runs().at(0).nextRun, Utc(2026, 6, 1, 6, 0));
  EXPECT_EQ(scheduler->Runs().at(0).lastRun, 0);
  for (const int second : {0, 1, 30, 59}) {
    now_ = Utc(2026, 6, 1, 6, 0, second);
    scheduler->Tick();
  }
  EXPECT_EQ(Runs(), std::vector<std::string>{RunOf("pump", Utc(2026, 6, 1, 6, 0))});
  const kestrova::protocol::ScheduleRun listed = scheduler->Runs().at(0);
  EXPECT_EQ(listed.name, "pump");
  EXPECT_EQ(listed.relay, 2);
  EXPECT_EQ(listed.lastRun, Utc(2026, 6, 1, 6, 0));
  EXPECT_EQ(listed.nextRun, Utc(2026, 6, 2, 6, 0));
}

// Until the clock is trusted nothing runs and no next run is listed; the
// first trusted minute then runs as any other.
TEST_F(SchedulerTest, WaitsForATrustedClockThenRunsItsFirstMinute) {
  struct Case {
    const char* label;
    ClockCheck check;
  };
  for (const Case& c : {Case{"plausible", ClockCheck::Plausible}, Case{"kernel", ClockCheck::Kernel}}) {
    SCOPED_TRACE(c.label);
    runs_.clear();
    bool synced = false;
    Scheduler::Options options;
    options.clockCheck = c.check;
    options.earliestPlausible = Utc(2026, 1, 1, 0, 0);
    options.kernelSynced = [&synced] { return synced; };
    auto scheduler = Make({CronSchedule("lights", "* * * * *", ScheduleActionKind::On)}, options);
    // A router's clock before its time server answered: 1970, or the build
    // date of its firmware.
    now_ = c.check == ClockCheck::Plausible ? Utc(2025, 12, 31, 23, 59, 59) : Utc(2026, 6, 1, 6, 0, 10);
    scheduler->Tick();
    scheduler->Tick();
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(scheduler->Runs().at(0).nextRun, 0);
    now_ = Utc(2026, 6, 1, 6, 0, 20);
    synced = true;
    scheduler->Tick();
    EXPECT_EQ(Runs(), std::vector<std::string>{RunOf("lights", now_)});
    EXPECT_EQ(scheduler->Runs().at(0).nextRun, Utc(2026, 6, 1, 6, 1));
  }
}

// A clock stepped back never runs a schedule twice; one stepped forward over
// a run makes it late within the grace, and beyond it only a level action
// that catches up.
TEST_F(SchedulerTest, ClockStepsNeitherRepeatNorSkipWhatTheyMust) {
  struct Case {
    const char* label;
    ScheduleActionKind kind;
    bool catchUp;
    std::vector<std::time_t> clock;  // the ticks, in order
    std::vector<std::time_t> runs;
  };
  const std::time_t six = Utc(2026, 6, 1, 6, 0);
  const std::vector<Case> cases = {
      {"back by ten minutes after the run",
       ScheduleActionKind::Pulse,
       false,
       {six - 10, six + 5, six - 600, six - 1, six, six + 30, six + 70},
       {six + 5}},
      {"back over the minute before the run",
       ScheduleActionKind::On,
       false,
       {six - 30, six - 3600, six - 10, six + 1},
       {six + 1}},
      {"forward by five minutes over a pulse",
       ScheduleActionKind::Pulse,
       false,
       {six - 10, six + 300, six + 360},
       {six + 300}},
      {"forward by two hours over a pulse", ScheduleActionKind::Pulse, false, {six - 10, six + 7200}, {}},
      {"forward by two hours over a level action without catch-up",
       ScheduleActionKind::On,
       false,
       {six - 10, six + 7200},
       {}},
      {"forward by two hours over a level action with catch-up",
       ScheduleActionKind::Off,
       true,
       {six - 10, six + 7200, six + 7260},
       {six + 7200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    runs_.clear();
    // It ran yesterday, so the start has nothing to catch up.
    const ScheduleSettings schedule = CronSchedule("s", "0 6 * * *", c.kind, c.catchUp);
    Scheduler::Options options = Trusting();
    options.storedValues[Scheduler::LastRunKey(schedule)] = std::to_string(six - 86400 + 1);
    auto scheduler = Make({schedule}, options);
    for (const std::time_t t : c.clock) {
      now_ = t;
      scheduler->Tick();
    }
    std::vector<std::string> expected;
    for (const std::time_t t : c.runs) expected.push_back(RunOf("s", t));
    EXPECT_EQ(Runs(), expected);
  }
}

// At the first trusted minute, each relay gets the newest level run it
// missed, when that run's schedule catches up; an older missed run never
// overtakes a newer one.
TEST_F(SchedulerTest, CatchesUpTheNewestMissedLevelRunOfEachRelay) {
  const std::time_t day = Utc(2026, 6, 2, 0, 0);
  struct Case {
    const char* label;
    bool offCatchesUp;
    std::time_t onLastRun, offLastRun, start;
    std::vector<std::string> runs;
  };
  const std::vector<Case> cases = {
      {"off missed at 22:00", true, day + 6 * 3600 + 1, day - 2 * 3600, day + 23 * 3600, {"heat-off"}},
      {"on missed at 06:00", true, day - 18 * 3600 + 1, day - 2 * 3600 + 1, day + 7 * 3600, {"heat-on"}},
      {"nothing missed", true, day + 6 * 3600, day - 2 * 3600, day + 7 * 3600, {}},
      {"never ran: the newest", true, 0, 0, day + 23 * 3600, {"heat-off"}},
      {"newest missed run does not catch up", false, day - 18 * 3600, day - 2 * 3600, day + 23 * 3600, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    runs_.clear();
    Scheduler::Options options = Trusting();
    ScheduleSettings on = CronSchedule("heat-on", "0 6 * * *", ScheduleActionKind::On, true);
    ScheduleSettings off = CronSchedule("heat-off", "0 22 * * *", ScheduleActionKind::Off, c.offCatchesUp);
    if (c.onLastRun != 0) options.storedValues[Scheduler::LastRunKey(on)] = std::to_string(c.onLastRun);
    if (c.offLastRun != 0) options.storedValues[Scheduler::LastRunKey(off)] = std::to_string(c.offLastRun);
    // A relay of its own whose schedule never catches up is left alone.
    auto scheduler = Make({on, off, CronSchedule("fan", "0 6 * * *", ScheduleActionKind::On, false, 5)}, options);
    now_ = c.start + 20;
    scheduler->Tick();
    scheduler->Tick();
    std::vector<std::string> expected;
    for (const std::string& name : c.runs) expected.push_back(RunOf(name, now_));
    EXPECT_EQ(Runs(), expected);
  }
}

// A sun schedule catches up its newest run, the minute its event rounds to,
// unless it ran since.
TEST_F(SchedulerTest, SunScheduleCatchesUpItsNewestRun) {
  const Place berlin{52.52, 13.405};
  ScheduleSettings dusk = CronSchedule("dusk", "0 0 * * *", ScheduleActionKind::On, true);
  dusk.cron.reset();
  dusk.sun = SunSpec{SunEvent::Sunset, -15};
  const std::optional<std::time_t> exact = NextSunRun(*dusk.sun, berlin, std::nullopt, Utc(2026, 6, 1, 0, 0));
  ASSERT_TRUE(exact);
  const std::time_t minute = (*exact + 30) / 60 * 60;
  struct Case {
    const char* label;
    std::time_t lastRun;
    bool runs;
  };
  for (const Case& c : {Case{"ran the day before", minute - 86400, true}, Case{"ran at its minute", minute, false}}) {
    SCOPED_TRACE(c.label);
    runs_.clear();
    Scheduler::Options options = Trusting();
    options.place = berlin;
    options.storedValues[Scheduler::LastRunKey(dusk)] = std::to_string(c.lastRun);
    auto scheduler = Make({dusk}, options);
    now_ = minute + 3600;
    scheduler->Tick();
    EXPECT_EQ(Runs(), c.runs ? std::vector<std::string>{RunOf("dusk", now_)} : std::vector<std::string>{});
    EXPECT_GT(scheduler->Runs().at(0).nextRun, minute + 20 * 3600);
  }
}

// The last run goes to the state file; a restart within the same minute
// finds it there and does not run the schedule again.
TEST_F(SchedulerTest, LastRunKeptInTheStateFileStopsARunAgainAfterARestart) {
  testsupport::TempDir dir;
  const std::string path = dir.Path() + "/state.db";
  const ScheduleSettings pump = CronSchedule("pump", "0 6 * * *", ScheduleActionKind::OnFor);
  {
    StateStore::Opened opened = StateStore::Open(path);
    ASSERT_NE(opened.store, nullptr) << opened.error;
    Scheduler::Options options = Trusting();
    options.store = opened.store.get();
    auto scheduler = Make({pump}, options);
    now_ = Utc(2026, 6, 1, 6, 0, 2);
    scheduler->Tick();
    ASSERT_EQ(Runs().size(), 1u);
    ASSERT_TRUE(opened.store->Flush());
  }
  StateStore::Opened reopened = StateStore::Open(path);
  ASSERT_NE(reopened.store, nullptr) << reopened.error;
  const std::optional<StoredState> stored = reopened.store->Load();
  ASSERT_TRUE(stored);
  Scheduler::Options options = Trusting();
  options.store = reopened.store.get();
  options.storedValues = stored->values;
  auto scheduler = Make({pump}, options);
  now_ = Utc(2026, 6, 1, 6, 0, 40);
  scheduler->Tick();
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(scheduler->Runs().at(0).lastRun, Utc(2026, 6, 1, 6, 0, 2));
  now_ = Utc(2026, 6, 2, 6, 0, 1);
  scheduler->Tick();
  EXPECT_EQ(Runs().size(), 2u);
}

// A local time the clock skips runs once, at the first minute after the
// skip; one it passes twice runs once.
TEST_F(SchedulerTest, DaylightSavingChangesRunOnce) {
  const ZoneGuard berlin("Europe/Berlin");
  struct Case {
    const char* label;
    std::time_t from, to;
    std::vector<std::time_t> runs;
  };
  // 2026-03-29 02:00 CET does not exist (01:00 UTC); 2026-10-25 02:30 CEST
  // and CET are 00:30 and 01:30 UTC.
  const std::vector<Case> cases = {
      {"spring forward", Utc(2026, 3, 29, 0, 50), Utc(2026, 3, 29, 1, 10), {Utc(2026, 3, 29, 1, 0)}},
      {"fall back", Utc(2026, 10, 25, 0, 0), Utc(2026, 10, 25, 2, 0), {Utc(2026, 10, 25, 0, 30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    runs_.clear();
    auto scheduler = Make({CronSchedule("night", "30 2 * * *", ScheduleActionKind::Pulse)}, Trusting());
    for (std::time_t t = c.from; t <= c.to; t += 20) {
      now_ = t;
      scheduler->Tick();
    }
    std::vector<std::string> expected;
    for (const std::time_t t : c.runs) expected.push_back(RunOf("night", t));
    EXPECT_EQ(Runs(), expected);
  }
}

}  // namespace
