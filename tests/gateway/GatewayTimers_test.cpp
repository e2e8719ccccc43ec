// Timers in the gateway's lower layers, against scripted servers: the
// client library's dialect (which words LearnDialect asks, what one poll
// sends to a server with and without GetTimer: an older server must see
// exactly the poll it always saw), the changes the model reports, and a
// session's SetTimer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "GatewayRig.h"
#include "FakeServer.h"
#include "KestrovaClient.h"
#include "LoadSupport.h"
#include "ServerSession.h"

namespace {

using std::chrono::milliseconds;

struct Words {
  bool getBoard;
  bool getTimer;
};

using Clock = std::chrono::steady_clock;

// A server of two boards that knows the words given and records each line it
// is sent after the login. Until it is sent a SetTimer it owes board 1 two
// switches (relay 2 off in 1.5 s, relay 3 on in 90 s, counted from each
// GetTimer); a SetTimer replaces them with the one it asks for, whose
// milliseconds left then run down as a real server's do.
class ScriptedServer {
 public:
  explicit ScriptedServer(Words words)
      : words_(words), fake_([this](testsupport::FakeConnection& connection, int) { Serve(connection); }) {}

  unsigned short Port() const { return fake_.Port(); }
  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  void Serve(testsupport::FakeConnection& connection) {
    gatewaytest::ServeScripted(connection, [this](const std::string& line) { return Answer(line); });
  }

  std::string Answer(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    const std::string word = line.substr(0, 8);
    const std::string basic = gatewaytest::TwoBoardBasics(word);
    if (!basic.empty()) return basic;
    if (word == "GetState") return std::string("RepState\0 0 0 1 5\n", 18);
    if (word == "GetBoard" && words_.getBoard) return std::string("RepBoard\0 0 2 0 1 2 8\n", 22);
    if (word == "GetTimer" && words_.getTimer) return TimerLine();
    if (word == "SetTimer" && words_.getTimer) {
      int board = 0, relay = 0, value = 0, seconds = 0;
      if (std::sscanf(line.c_str(), "SetTimer %d %d %d %d", &board, &relay, &value, &seconds) == 4) {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        timers_ = {{{board, relay}, {value == 0, Clock::now() + std::chrono::seconds(seconds)}}};
      }
      return std::string("RepState\0 0 0 1 5\n", 18);
    }
    return "";
  }

  std::string TimerLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!set_) return std::string("RepTimer\0 1 2 0 1500 1 3 1 90000\n", 33);
    std::string line("RepTimer\0", 9);
    for (const auto& [where, timer] : timers_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer.second - Clock::now()).count();
      line += " " + std::to_string(where.first) + " " + std::to_string(where.second) + " " +
              (timer.first ? "1 " : "0 ") + std::to_string(left > 0 ? left : 0);
    }
    return line + "\n";
  }

  const Words words_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool set_ = false;
  std::map<std::pair<int, int>, std::pair<bool, Clock::time_point>> timers_;  // value after, due
  testsupport::FakeServer fake_;
};

TEST(TimerDialect, PollsAskForPendingSwitchesOnlyWhereTheServerKnowsTheWord) {
  const struct {
    const char* name;
    Words words;
    std::vector<std::string> poll;  // the lines of one poll
  } cases[] = {
      {"GetBoard and GetTimer", {true, true}, {"GetState 0 1", "GetTimer", "GetBoard 0 1"}},
      {"GetBoard only: as always", {true, false}, {"GetState 0 1", "GetBoard 0 1"}},
      {"neither: as always", {false, false}, {"GetState 0 1"}},
      {"GetTimer only", {false, true}, {"GetState 0 1", "GetTimer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.words);
    kestrova::KestrovaClient client(2000);
    client.Open("127.0.0.1", server.Port(), "pw");
    client.LearnDialect();
    EXPECT_EQ(client.HasGetBoard(), c.words.getBoard);
    EXPECT_EQ(client.HasGetTimer(), c.words.getTimer);
    // Each question fenced, so that silence from an older server ends too.
    EXPECT_EQ(server.TakeLines(), (std::vector<std::string>{"GetBoard 0", "GetCount", "GetTimer 0", "GetCount"}));

    const kestrova::BoardsPoll poll = client.PollBoards();
    EXPECT_EQ(server.TakeLines(), c.poll);
    ASSERT_EQ(poll.states.size(), 2U);
    EXPECT_EQ(poll.states[1].state, 5);
    EXPECT_EQ(poll.hasLinks, c.words.getBoard);
    EXPECT_EQ(poll.hasTimers, c.words.getTimer);
    if (c.words.getTimer) {
      const std::vector<kestrova::PendingSwitch> want = {{1, 2, false, 1500}, {1, 3, true, 90000}};
      EXPECT_EQ(poll.timers, want);
    } else {
      EXPECT_TRUE(poll.timers.empty());
    }
    // The session goes on: a second poll reads as the first.
    EXPECT_EQ(client.PollBoards().states.size(), 2U);
    EXPECT_EQ(server.TakeLines(), c.poll);
  }
}

// ---------------------------------------------------------------------------
// The model's changes

using namespace kestrova::gateway;

ServerInfo OneBoard() {
  ServerInfo server;
  server.name = "main";
  server.online = true;
  server.boards.resize(1);
  server.boards[0].available = true;
  return server;
}

TEST(GatewayTimers, APendingSwitchIsReportedWhenItAppearsEndsOrMoves) {
  const auto at = Clock::now() + std::chrono::seconds(100);
  const struct {
    const char* name;
    std::optional<PendingTimer> before;
    std::optional<PendingTimer> after;
    bool reported;
  } cases[] = {
      {"appears", std::nullopt, PendingTimer{false, at}, true},
      {"ends", PendingTimer{false, at}, std::nullopt, true},
      {"moves", PendingTimer{false, at}, PendingTimer{false, at + std::chrono::seconds(30)}, true},
      {"turns round", PendingTimer{false, at}, PendingTimer{true, at}, true},
      {"stays", PendingTimer{true, at}, PendingTimer{true, at}, false},
      {"none", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerInfo before = OneBoard();
    ServerInfo after = OneBoard();
    before.boards[0].relays[5].timer = c.before;
    after.boards[0].relays[5].timer = c.after;
    const std::vector<Change> changes = Differences(before, after);
    ASSERT_EQ(changes.size(), c.reported ? 1U : 0U);
    if (!c.reported) continue;
    EXPECT_EQ(changes[0].kind, Change::Kind::RelayTimer);
    EXPECT_EQ(changes[0].server, "main");
    EXPECT_EQ(changes[0].board, 0);
    EXPECT_EQ(changes[0].relay, 5);
    EXPECT_EQ(changes[0].timer, c.after);
  }
  // A board that comes back reports the switches it still owes, after its states.
  ServerInfo before = OneBoard();
  before.boards[0].available = false;
  ServerInfo after = OneBoard();
  after.boards[0].relays[2].timer = PendingTimer{false, at};
  const std::vector<Change> changes = Differences(before, after);
  ASSERT_EQ(changes.size(), 1U + 8U + 1U);
  EXPECT_EQ(changes[0].kind, Change::Kind::BoardAvailable);
  EXPECT_EQ(changes[4].kind, Change::Kind::RelayTimer);
  EXPECT_EQ(changes[4].relay, 2);
}

// ---------------------------------------------------------------------------
// A session's SetTimer

class SessionTimers : public ::testing::Test {
 protected:
  void Start(Words words) {
    server_ = std::make_unique<ScriptedServer>(words);
    recorder_ = std::make_unique<gatewaytest::RecordingSession>(server_->Port(), Change::Kind::RelayTimer);
    session_ = &recorder_->Session();
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          const ServerInfo info = session_->Snapshot();
          return info.online && info.boards.size() == 2 && info.boards[1].available;
        },
        testsupport::Generous(std::chrono::milliseconds(3000))));
  }

  std::vector<Change> TimerChanges() { return recorder_->Changes(); }

  // The SetTimer lines the server got so far.
  std::vector<std::string> SetTimerLines() {
    std::vector<std::string> found;
    for (const std::string& line : server_->TakeLines()) {
      if (line.rfind("SetTimer", 0) == 0) found.push_back(line);
    }
    return found;
  }

  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<gatewaytest::RecordingSession> recorder_;
  ServerSession* session_ = nullptr;  // the recorder's
};

TEST_F(SessionTimers, TheEndIsInTheModelWhenTheCommandReturnsAndDoesNotDrift) {
  Start({true, true});
  EXPECT_TRUE(session_->Snapshot().timers);
  ASSERT_EQ(session_->SetTimer(1, 4, true, 120), Outcome::Ok);
  EXPECT_EQ(SetTimerLines(), std::vector<std::string>{"SetTimer 1 4 1 120"});
  // Read back under the same hold of the session: no poll needed.
  const ServerInfo info = session_->Snapshot();
  const auto& timer = info.boards[1].relays[4].timer;
  ASSERT_TRUE(timer);
  EXPECT_FALSE(timer->valueAfter);
  EXPECT_GT(MsLeft(*timer, Clock::now()), 100000U);
  EXPECT_FALSE(info.boards[1].relays[2].timer);  // the server no longer owes it

  // Polls every 50 ms for a while: the end read from each is the same end,
  // give or take a round trip, and reported once.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        for (const Change& change : TimerChanges()) {
          if (change.board == 1 && change.relay == 4) return true;
        }
        return false;
      },
      testsupport::Generous(std::chrono::milliseconds(3000))));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int reports = 0;
  for (const Change& change : TimerChanges()) reports += change.board == 1 && change.relay == 4 ? 1 : 0;
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(session_->Snapshot().boards[1].relays[4].timer, timer);
}

TEST_F(SessionTimers, BadDurationsAndServersWithoutTimersSendNothing) {
  Start({true, false});
  EXPECT_FALSE(session_->Snapshot().timers);
  const struct {
    int board;
    int relay;
    int seconds;
    Outcome outcome;
  } cases[] = {
      {1, 4, 0, Outcome::BadValue},      {1, 4, 604801, Outcome::BadValue}, {1, 8, 60, Outcome::UnknownRelay},
      {2, 0, 60, Outcome::UnknownBoard}, {1, 4, 60, Outcome::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.board) + "/" + std::to_string(c.relay) + " " + std::to_string(c.seconds));
    EXPECT_EQ(session_->SetTimer(c.board, c.relay, true, c.seconds), c.outcome);
  }
  EXPECT_TRUE(SetTimerLines().empty());
  for (const BoardInfo& board : session_->Snapshot().boards) {
    for (const RelayInfo& relay : board.relays) EXPECT_FALSE(relay.timer);
  }
}

}  // namespace
