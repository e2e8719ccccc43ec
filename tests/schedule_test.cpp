// Schedules end to end: the real kestrovad on a simulated board, its wall
// clock shifted by libfaketime (its waits stay on the real monotonic clock),
// so that a run falls due seconds after the start. A run switches the board
// at its minute and is recorded with its schedule as cause; nothing runs on
// a clock that reads before the build date; a start past a level run catches
// it up; a restart within the minute of a run does not run it again; a
// sunset schedule runs at its minute.
#include <gtest/gtest.h>

#include <glob.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaClient.h"
#include "LoadSupport.h"
#include "Scheduler.h"
#include "SunTimes.h"
#include "ZoneGuard.h"

using namespace testsupport;
using kestrova::AuditEntry;
using kestrova::KestrovaClient;
using kestrova::protocol::ScheduleRun;

namespace {

using std::chrono::milliseconds;

// The multi-threaded flavour of the preloaded clock shifter, wherever the
// system keeps it; empty when it is not installed.
std::string FaketimeLibrary() {
  glob_t found{};
  std::string path;
  if (::glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    path = found.gl_pathv[0];
  }
  ::globfree(&found);
  return path;
}

// "@2027-06-01 05:59:50": libfaketime's start time, which then runs on.
std::string FakeStart(std::time_t at) {
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[40];
  std::strftime(text, sizeof text, "@%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

std::vector<std::string> ShiftedClock(std::time_t start) {
  return {"LD_PRELOAD=" + FaketimeLibrary(), "FAKETIME=" + FakeStart(start), "FAKETIME_DONT_FAKE_MONOTONIC=1",
          "TZ=UTC0",
          // The sanitizers' runtime must come first among the libraries;
          // the preloaded one goes before it.
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// A day, at midnight UTC, well after the build date, so that the clock check
// trusts it.
std::time_t TrustedDay() {
  const std::time_t later = Scheduler::BuildTime() + 400L * 24 * 3600;
  return later - later % (24 * 3600);
}

BoardSpec GardenBoard(const std::string& schedules) {
  BoardSpec board = RelayBoardSpec("Garden", 0, 0);
  board.relays = "<Relay idx=\"1\" Name=\"Path lights\" Description=\"d\"/>" + schedules;
  return board;
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunsUnderEmulation()) GTEST_SKIP() << "the clock shifter is a library of the build machine";
    ASSERT_FALSE(FaketimeLibrary().empty()) << "libfaketime is not installed (scripts/setup installs faketime)";
  }

  std::unique_ptr<RunningServer> Start(const std::string& schedules, std::time_t fakeStart,
                                       const std::string& serverAttributes = "") {
    ServerOptions options;
    options.boards = {GardenBoard(schedules)};
    options.serverAttributes = serverAttributes;
    options.environment = ShiftedClock(fakeStart);
    return std::make_unique<RunningServer>(options);
  }

  static std::unique_ptr<KestrovaClient> LoggedIn(RunningServer& server) {
    auto client = std::make_unique<KestrovaClient>(static_cast<int>(Generous(milliseconds(3000)).count()));
    client->Open("127.0.0.1", server.Port(), server.Password());
    return client;
  }

  static std::vector<ScheduleRun> Schedules(RunningServer& server) {
    std::optional<std::vector<ScheduleRun>> runs = LoggedIn(server)->GetSchedules();
    if (!runs) throw std::runtime_error("the server does not know GetSched");
    return *runs;
  }

  // The history entries a schedule made, newest first.
  static std::vector<AuditEntry> ScheduleEntries(RunningServer& server) {
    const std::optional<std::vector<AuditEntry>> entries = LoggedIn(server)->GetAudit(1000);
    if (!entries) throw std::runtime_error("the server does not know GetAudit");
    std::vector<AuditEntry> made;
    for (const AuditEntry& entry : *entries) {
      if (entry.cause.rfind("schedule ", 0) == 0) made.push_back(entry);
    }
    return made;
  }

  // Waits until the server's own clock has passed at (its lines tell its
  // time only through what it does; GetSched's last runs and the history
  // are stamped by it).
  static bool WaitForEntries(RunningServer& server, std::size_t count, milliseconds limit) {
    return Eventually([&] { return ScheduleEntries(server).size() >= count; }, limit, milliseconds(100));
  }
};

TEST_F(ScheduleTest, RunSwitchesTheBoardAtItsMinuteAndIsRecordedWithItsSchedule) {
  const std::time_t six = TrustedDay() + 6 * 3600;
  auto server = Start("<Schedule Name=\"lights-on\" Relay=\"1\" Action=\"on\" Cron=\"0 6 * * *\"/>", six - 8);
  const std::vector<ScheduleRun> before = Schedules(*server);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0], (ScheduleRun{0, 0, "lights-on", six, 0}));

  ASSERT_TRUE(WaitForEntries(*server, 1, Generous(milliseconds(20000)))) << server->OutputTail();
  const AuditEntry entry = ScheduleEntries(*server).at(0);
  EXPECT_EQ(entry.cause, "schedule lights-on");
  EXPECT_EQ(entry.relay, 0);
  EXPECT_TRUE(entry.value);
  // Never early; late only by the server's own wake-up.
  EXPECT_GE(entry.atMs, six * 1000);
  EXPECT_LT(entry.atMs, (six + 60) * 1000);
  EXPECT_TRUE(Eventually([&] { return (server->Board(0).State() & 1) != 0; }, Generous(milliseconds(3000))));
  const ScheduleRun after = Schedules(*server).at(0);
  EXPECT_GE(after.lastRun, six);
  EXPECT_LT(after.lastRun, six + 60);
  EXPECT_EQ(after.nextRun, six + 24 * 3600);
}

TEST_F(ScheduleTest, NothingRunsWhileTheClockReadsBeforeTheBuildDate) {
  // A router's clock before its time server answered.
  const std::time_t six = 978307200 + 6 * 3600;  // 2001-01-01 06:00 UTC
  auto server = Start("<Schedule Name=\"lights-on\" Relay=\"1\" Action=\"on\" Cron=\"* * * * *\"/>", six - 3);
  ASSERT_TRUE(
      server->Server().WaitForLine(Stream::Stdout, "Schedules wait for a trusted clock", Generous(milliseconds(5000))));
  // Past the minute by the server's clock.
  std::this_thread::sleep_for(milliseconds(5000));
  EXPECT_TRUE(ScheduleEntries(*server).empty());
  EXPECT_EQ(Schedules(*server).at(0), (ScheduleRun{0, 0, "lights-on", 0, 0}));
  EXPECT_EQ(server->Board(0).State() & 1, 0);
}

// Heating on at 05:00 and off at 23:00, both catching up; a pump at 06:00.
// The first start, at 05:59:55, catches up the 05:00 run it missed; the pump
// runs at 06:00; a restart in that minute runs nothing again.
TEST_F(ScheduleTest, StartCatchesUpAndARestartInTheSameMinuteDoesNotRunAgain) {
  const std::time_t six = TrustedDay() + 6 * 3600;
  const std::string schedules =
      "<Relay idx=\"2\" Name=\"Heating\" Description=\"d\"/>"
      "<Schedule Name=\"heat-on\" Relay=\"2\" Action=\"on\" Cron=\"0 5 * * *\" CatchUp=\"true\"/>"
      "<Schedule Name=\"heat-off\" Relay=\"2\" Action=\"off\" Cron=\"0 23 * * *\" CatchUp=\"true\"/>"
      "<Schedule Name=\"pump\" Relay=\"3\" Action=\"on-for:600\" Cron=\"0 6 * * *\"/>";
  auto server = Start(schedules, six - 5, " StateFile=\"state.db\"");
  ASSERT_TRUE(WaitForEntries(*server, 2, Generous(milliseconds(20000)))) << server->OutputTail();
  std::vector<AuditEntry> made = ScheduleEntries(*server);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].cause, "schedule heat-on");
  EXPECT_LT(made[1].atMs, six * 1000);
  EXPECT_EQ(made[0].cause, "schedule pump");
  EXPECT_GE(made[0].atMs, six * 1000);
  const std::vector<ScheduleRun> ran = Schedules(*server);

  // SIGTERM commits what the state file still holds in memory.
  server->Server().Signal(SIGTERM);
  ASSERT_TRUE(server->Server().Wait(Generous(milliseconds(5000))));
  server->SetEnvironment(ShiftedClock(six + 30));
  server->Start();
  ASSERT_TRUE(server->Server().WaitForLine(Stream::Stdout, "Clock trusted", Generous(milliseconds(5000))));
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ(ScheduleEntries(*server).size(), 2u);
  const std::vector<ScheduleRun> again = Schedules(*server);
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k].lastRun, ran[k].lastRun) << again[k].name;
}

// The path lights at sunset minus a quarter of an hour, in Berlin.
TEST_F(ScheduleTest, SunsetScheduleRunsAtItsMinute) {
  const ZoneGuard utc("UTC0");
  const Place berlin{52.52, 13.405};
  const SunSpec spec{SunEvent::Sunset, -15};
  const std::optional<std::time_t> exact = NextSunRun(spec, berlin, std::nullopt, TrustedDay());
  ASSERT_TRUE(exact);
  const std::time_t minute = (*exact + 30) / 60 * 60;
  auto server = Start("<Schedule Name=\"dusk\" Relay=\"1\" Action=\"on\" Sun=\"sunset-15m\"/>", minute - 8,
                      " Latitude=\"52.52\" Longitude=\"13.405\"");
  EXPECT_EQ(Schedules(*server).at(0).nextRun, minute);
  ASSERT_TRUE(WaitForEntries(*server, 1, Generous(milliseconds(20000)))) << server->OutputTail();
  const AuditEntry entry = ScheduleEntries(*server).at(0);
  EXPECT_EQ(entry.cause, "schedule dusk");
  EXPECT_GE(entry.atMs, minute * 1000);
  EXPECT_LT(entry.atMs, (minute + 60) * 1000);
  EXPECT_TRUE(Eventually([&] { return (server->Board(0).State() & 1) != 0; }, Generous(milliseconds(3000))));
}

}  // namespace
