// The schedules in the gateway's session layer: each relay's soonest run in
// the model and the changes reported for it, when a session asks again, and
// against a scripted server: read at login, again right after a next run has
// passed (and not at every poll), and a server without the word asked once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "GatewayRig.h"
#include "FakeServer.h"
#include "LoadSupport.h"
#include "ServerSession.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace kestrova::gateway;

std::int64_t WallNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ServerInfo TwoBoards() {
  ServerInfo server;
  server.name = "main";
  server.online = true;
  server.boards.resize(2);
  for (int i = 0; i < 2; ++i) {
    server.boards[static_cast<std::size_t>(i)].index = i;
    server.boards[static_cast<std::size_t>(i)].available = true;
  }
  return server;
}

TEST(GatewaySchedules, EachRelayShowsItsSoonestRunAndReportsWhenItIsAnother) {
  ServerInfo server = TwoBoards();
  const ServerInfo before = server;
  const std::vector<ScheduleRun> runs = {
      {0, 1, "late", 2000, 0}, {0, 1, "soon", 1000, 900},  {0, 1, "tie", 1000, 0},
      {1, 7, "none", 0, 500},  {7, 0, "elsewhere", 10, 0}, {1, 2, "only", 3000, 0},
  };
  ApplySchedules(runs, &server);
  EXPECT_EQ(server.scheduleRuns, runs);  // listed whole, boards the model lacks included
  EXPECT_EQ(server.boards[0].relays[1].nextRun, (NextRun{"soon", 1000}));
  EXPECT_EQ(server.boards[1].relays[2].nextRun, (NextRun{"only", 3000}));
  EXPECT_FALSE(server.boards[1].relays[7].nextRun);  // no next run: nothing shown
  EXPECT_FALSE(server.boards[0].relays[0].nextRun);

  std::vector<Change> changes = Differences(before, server);
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].kind, Change::Kind::RelaySchedule);
  EXPECT_EQ(changes[0].board, 0);
  EXPECT_EQ(changes[0].relay, 1);
  EXPECT_EQ(changes[0].nextRun, (NextRun{"soon", 1000}));
  EXPECT_EQ(changes[1].board, 1);
  EXPECT_EQ(changes[1].relay, 2);
  EXPECT_TRUE(Differences(server, server).empty());

  // The soonest ran and is gone: the relay falls back on the next one; a
  // relay with no schedule left reports none.
  const ServerInfo ran = server;
  ApplySchedules({{0, 1, "late", 2000, 0}, {0, 1, "soon", 0, 1000}}, &server);
  changes = Differences(ran, server);
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].nextRun, (NextRun{"late", 2000}));
  EXPECT_EQ(changes[1].board, 1);
  EXPECT_FALSE(changes[1].nextRun);
}

TEST(GatewaySchedules, ASessionAsksAgainAMinuteLaterOrRightAfterANextRun) {
  const auto readAt = std::chrono::steady_clock::now();
  const std::int64_t now = 1797609900;
  const struct {
    const char* label;
    std::vector<ScheduleRun> runs;
    seconds after;  // the next read, after readAt
  } cases[] = {
      {"none", {}, seconds(60)},
      {"no next run", {{0, 0, "a", 0, 0}}, seconds(60)},
      {"a next run already past", {{0, 0, "a", now - 5, 0}, {0, 0, "b", now, 0}}, seconds(60)},
      {"in ten seconds", {{0, 0, "a", now + 10, 0}}, seconds(10) + kAfterScheduledRun},
      {"the soonest of several", {{0, 0, "a", now + 30, 0}, {1, 0, "b", now + 1, 0}}, seconds(1) + kAfterScheduledRun},
      {"beyond the minute", {{0, 0, "a", now + 58, 0}, {0, 0, "b", now + 86400 * 365, 0}}, seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NextScheduleRead(c.runs, readAt, now) - readAt, c.after);
  }
}

// A server of two boards whose one schedule runs once its next run has
// passed: the next GetSched after that shows it as the last run, and the next
// run an hour on. Without schedules it does not know GetSched.
class ScheduleServer {
 public:
  ScheduleServer(bool schedules, std::int64_t nextRun)
      : schedules_(schedules),
        nextRun_(nextRun),
        fake_([this](testsupport::FakeConnection& connection, int) { Serve(connection); }) {}

  unsigned short Port() const { return fake_.Port(); }
  int Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::string Answer(const std::string& line) {
    const std::string word = line.substr(0, 8);
    if (word == "GetState") return std::string("RepState\0 0 0 1 0\n", 18);
    if (word == "GetBoard") return std::string("RepBoard\0 0 2 0 1 2 0\n", 22);
    if (word != "GetSched") return "";
    std::lock_guard<std::mutex> lock(mutex_);
    ++asked_;
    if (!schedules_) return "";
    if (WallNow() >= nextRun_) {
      lastRun_ = nextRun_;
      nextRun_ += 3600;
    }
    return "RepSched 1 6 bell " + std::to_string(nextRun_) + " " + std::to_string(lastRun_) + "\nRepSched\n";
  }

  void Serve(testsupport::FakeConnection& connection) {
    gatewaytest::ServeScripted(connection, [this](const std::string& line) {
      const std::string basic = gatewaytest::TwoBoardBasics(line.substr(0, 8));
      return basic.empty() ? Answer(line) : basic;
    });
  }

  const bool schedules_;
  std::mutex mutex_;
  int asked_ = 0;
  std::int64_t nextRun_;
  std::int64_t lastRun_ = 0;
  testsupport::FakeServer fake_;
};

class SessionSchedules : public ::testing::Test {
 protected:
  void Start(bool schedules, std::int64_t nextRun) {
    server_ = std::make_unique<ScheduleServer>(schedules, nextRun);
    recorder_ = std::make_unique<gatewaytest::RecordingSession>(server_->Port(), Change::Kind::RelaySchedule);
    session_ = &recorder_->Session();
    ASSERT_TRUE(testsupport::Eventually([&] { return session_->Snapshot().online; },
                                        testsupport::Generous(milliseconds(3000))));
  }

  std::vector<Change> Reported() { return recorder_->Changes(); }

  std::unique_ptr<ScheduleServer> server_;
  std::unique_ptr<gatewaytest::RecordingSession> recorder_;
  ServerSession* session_ = nullptr;  // the recorder's
};

TEST_F(SessionSchedules, ReadAtLoginAndAgainRightAfterTheNextRunPassed) {
  const std::int64_t firstRun = WallNow() + 3;
  Start(true, firstRun);
  ServerInfo info = session_->Snapshot();
  EXPECT_TRUE(info.schedules);
  EXPECT_EQ(info.scheduleRuns, (std::vector<ScheduleRun>{{1, 6, "bell", firstRun, 0}}));
  EXPECT_EQ(info.boards[1].relays[6].nextRun, (NextRun{"bell", firstRun}));
  EXPECT_EQ(server_->Asked(), 1);

  // Once the run has passed the session asks again, and the page's relay
  // follows: the next run an hour on, the last one the run that passed.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return session_->Snapshot().boards[1].relays[6].nextRun == NextRun{"bell", firstRun + 3600};
      },
      testsupport::Generous(milliseconds(10000))));
  info = session_->Snapshot();
  EXPECT_EQ(info.scheduleRuns, (std::vector<ScheduleRun>{{1, 6, "bell", firstRun + 3600, firstRun}}));
  // The login itself is reported as the server coming online, not per relay.
  ASSERT_TRUE(testsupport::Eventually([&] { return !Reported().empty(); }, testsupport::Generous(milliseconds(3000))));
  EXPECT_EQ(Reported().back().nextRun, (NextRun{"bell", firstRun + 3600}));
  // Polls in between do not ask: the next read is a minute away.
  const int asked = server_->Asked();
  EXPECT_EQ(asked, 2);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(server_->Asked(), asked);
}

TEST_F(SessionSchedules, AServerWithoutTheWordIsAskedOnceAtLogin) {
  Start(false, WallNow() + 1);
  const ServerInfo info = session_->Snapshot();
  EXPECT_FALSE(info.schedules);
  EXPECT_TRUE(info.scheduleRuns.empty());
  std::this_thread::sleep_for(milliseconds(3500));  // past the run the server would have had
  EXPECT_FALSE(session_->Snapshot().schedules);
  for (const BoardInfo& board : session_->Snapshot().boards) {
    for (const RelayInfo& relay : board.relays) EXPECT_FALSE(relay.nextRun);
  }
  EXPECT_TRUE(Reported().empty());
  EXPECT_EQ(server_->Asked(), 1);
}

}  // namespace
