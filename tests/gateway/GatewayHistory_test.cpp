// The history of relay changes in the gateway's session layer, against a
// scripted server: the actor each command names (once per run of commands
// for one actor, made safe), the last change of each relay read at login and
// after a poll round that saw a change or followed a command (and never
// otherwise), the changes reported, and a server without the history.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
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
using namespace kestrova::gateway;

// A server of two boards that records each line it is sent after the login.
// With history it keeps its own: SetRelay records "tcp 127.0.0.1:4000
// SetRelay" and the session's actor, and Board() a change at the board.
class HistoryServer {
 public:
  explicit HistoryServer(bool history)
      : history_(history), fake_([this](testsupport::FakeConnection& connection, int) { Serve(connection); }) {}

  unsigned short Port() const { return fake_.Port(); }
  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Lines of the word given among those sent so far, which are forgotten.
  std::vector<std::string> TakeLines(const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& line : TakeLines()) {
      if (line.compare(0, word.size(), word) == 0) found.push_back(line);
    }
    return found;
  }
  // The relay changes at the board; the server sees it and records it.
  void Board(int board, int relay, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    Switch(board, relay, on, "board");
  }
  // At once, as one poll sees them: relay 0 of board 0 switches on at the
  // board, then relay 7 of board 1 is switched count times.
  void Burst(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Switch(0, 0, true, "board");
    for (int i = 0; i < count; ++i) Switch(1, 7, (states_[1] & 0x80) == 0, "interlock");
  }

 private:
  void Switch(int board, int relay, bool on, const std::string& cause) {
    auto& state = states_[static_cast<std::size_t>(board)];
    const int before = state;
    state = on ? (state | 1 << relay) : (state & ~(1 << relay));
    if (state != before) {
      ++clockMs_;
      entries_.insert(entries_.begin(), "RepAudit " + std::to_string(clockMs_) + " " + std::to_string(board) + " " +
                                            std::to_string(relay) + (on ? " 1 " : " 0 ") + cause);
    }
  }

  std::string StateLine() const {
    return std::string("RepState\0", 9) + " 0 " + std::to_string(states_[0]) + " 1 " + std::to_string(states_[1]) +
           "\n";
  }

  std::string Answer(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    const std::string word = line.substr(0, 8);
    const std::string basic = gatewaytest::TwoBoardBasics(word);
    if (!basic.empty()) return basic;
    if (word == "GetState") return StateLine();
    if (word == "GetBoard") return std::string("RepBoard\0 0 2 0 1 2 0\n", 22);
    if (!history_) {
      if (word == "SetRelay") return SetRelay(line, "tcp 127.0.0.1:4000 SetRelay");
      return "";
    }
    if (word == "SetActor") {
      actor_ = line.size() > 9 ? line.substr(9) : "";
      return "";
    }
    if (word == "SetRelay") return SetRelay(line, "tcp 127.0.0.1:4000 SetRelay" + (actor_.empty() ? "" : " " + actor_));
    if (word == "GetAudit") {
      unsigned count = 50;
      std::sscanf(line.c_str(), "GetAudit %u", &count);
      std::string reply;
      for (std::size_t i = 0; i < entries_.size() && i < count; ++i) reply += entries_[i] + "\n";
      return reply + "RepAudit\n";
    }
    return "";
  }

  std::string SetRelay(const std::string& line, const std::string& cause) {
    int board = 0, relay = 0, value = 0;
    if (std::sscanf(line.c_str(), "SetRelay %d %d %d", &board, &relay, &value) != 3 || board < 0 || board > 1) {
      return "";
    }
    Switch(board, relay, value != 0, cause);
    return StateLine();
  }

  void Serve(testsupport::FakeConnection& connection) {
    gatewaytest::ServeScripted(connection, [this](const std::string& line) { return Answer(line); });
  }

  const bool history_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::array<int, 2> states_{};
  std::vector<std::string> entries_;  // newest first
  std::int64_t clockMs_ = 1765000000000;
  std::string actor_;
  testsupport::FakeServer fake_;
};

TEST(GatewayHistory, AnActorIsMadeSafeForTheProtocol) {
  const struct {
    std::string given;
    std::string sent;
  } cases[] = {
      {"http:anna", "http:anna"},
      {"http:anna maria", "http:anna_maria"},
      {"http:\xc3\xa9va\t\x7f", "http:__va__"},
      {"mqtt", "mqtt"},
      {"", ""},
      {"http:" + std::string(100, 'x'), "http:" + std::string(59, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(SafeActor(c.given), c.sent);
    if (!c.sent.empty()) {
      EXPECT_TRUE(kestrova::protocol::IsActorText(c.sent));
    }
  }
}

TEST(GatewayHistory, EachRelayKeepsItsNewestEntryAndReportsWhenItIsAnother) {
  ServerInfo server;
  server.name = "main";
  server.online = true;
  server.boards.resize(2);
  for (int i = 0; i < 2; ++i) {
    server.boards[static_cast<std::size_t>(i)].index = i;
    server.boards[static_cast<std::size_t>(i)].available = true;
  }
  const ServerInfo before = server;
  // Newest first; entries of boards or relays the model lacks are skipped.
  ApplyHistory({{300, 1, 4, true, "board"},
                {200, 1, 4, false, "tcp 10.0.0.2:4000 SetRelay http:anna"},
                {150, 7, 0, true, "board"},
                {100, 0, 0, true, "start"}},
               &server);
  const auto& relay = server.boards[1].relays[4].lastChange;
  ASSERT_TRUE(relay);
  EXPECT_EQ(*relay, (LastChange{300, true, "board"}));
  ASSERT_TRUE(server.boards[0].relays[0].lastChange);
  EXPECT_EQ(server.boards[0].relays[0].lastChange->cause, "start");
  EXPECT_FALSE(server.boards[0].relays[1].lastChange);

  std::vector<Change> changes = Differences(before, server);
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].kind, Change::Kind::RelayHistory);
  EXPECT_EQ(changes[0].board, 0);
  EXPECT_EQ(changes[0].relay, 0);
  EXPECT_EQ(changes[1].board, 1);
  EXPECT_EQ(changes[1].relay, 4);
  EXPECT_EQ(changes[1].lastChange, relay);
  EXPECT_TRUE(Differences(server, server).empty());
}

class SessionHistory : public ::testing::Test {
 protected:
  void Start(bool history) {
    server_ = std::make_unique<HistoryServer>(history);
    recorder_ = std::make_unique<gatewaytest::RecordingSession>(server_->Port(), Change::Kind::RelayHistory);
    session_ = &recorder_->Session();
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          const ServerInfo info = session_->Snapshot();
          return info.online && info.boards.size() == 2 && info.boards[1].available;
        },
        testsupport::Generous(milliseconds(3000))));
  }

  // The relay's last change once the session has one with cause.
  bool LastCauseBecomes(int board, int relay, const std::string& cause) {
    return testsupport::Eventually(
        [&] {
          const ServerInfo info = session_->Snapshot();
          const auto& last = info.boards[static_cast<std::size_t>(board)].relays[static_cast<std::size_t>(relay)];
          return last.lastChange && last.lastChange->cause == cause;
        },
        testsupport::Generous(milliseconds(3000)));
  }

  std::vector<Change> Reported() { return recorder_->Changes(); }

  std::unique_ptr<HistoryServer> server_;
  std::unique_ptr<gatewaytest::RecordingSession> recorder_;
  ServerSession* session_ = nullptr;  // the recorder's
};

TEST_F(SessionHistory, ARunOfCommandsForOneActorNamesItOnce) {
  Start(true);
  server_->TakeLines();
  const struct {
    const char* actor;
    int relay;
    std::vector<std::string> sent;  // the SetActor and SetRelay lines
  } steps[] = {
      {"http:anna", 1, {"SetActor http:anna", "SetRelay 0 1 1"}},
      {"http:anna", 2, {"SetRelay 0 2 1"}},
      {"mqtt", 3, {"SetActor mqtt", "SetRelay 0 3 1"}},
      {"http:b\xc3\xb6rje x", 4, {"SetActor http:b__rje_x", "SetRelay 0 4 1"}},
      {"", 5, {"SetActor", "SetRelay 0 5 1"}},
      {"", 6, {"SetRelay 0 6 1"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.actor);
    ASSERT_EQ(session_->SetRelay(0, step.relay, true, step.actor), Outcome::Ok);
    std::vector<std::string> sent;
    for (const std::string& line : server_->TakeLines()) {
      if (line.rfind("SetActor", 0) == 0 || line.rfind("SetRelay", 0) == 0) sent.push_back(line);
    }
    EXPECT_EQ(sent, step.sent);
  }
  EXPECT_TRUE(LastCauseBecomes(0, 1, "tcp 127.0.0.1:4000 SetRelay http:anna"));
  EXPECT_TRUE(LastCauseBecomes(0, 4, "tcp 127.0.0.1:4000 SetRelay http:b__rje_x"));
  EXPECT_TRUE(LastCauseBecomes(0, 6, "tcp 127.0.0.1:4000 SetRelay"));
}

TEST_F(SessionHistory, TheHistoryIsReadAtLoginAndAfterAChangeOnly) {
  Start(true);
  EXPECT_TRUE(session_->Snapshot().history);
  EXPECT_EQ(server_->TakeLines("GetAudit"), std::vector<std::string>{"GetAudit 1000"});
  // Polls that see nothing new ask nothing of the history.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(server_->TakeLines("GetAudit").empty());

  // A change at the board: the poll sees it and reads the newest entries.
  server_->Board(1, 6, true);
  ASSERT_TRUE(LastCauseBecomes(1, 6, "board"));
  EXPECT_EQ(server_->TakeLines("GetAudit"), std::vector<std::string>{"GetAudit 50"});
  ASSERT_TRUE(testsupport::Eventually([&] { return !Reported().empty(); }, testsupport::Generous(milliseconds(3000))));
  EXPECT_EQ(Reported().back().board, 1);
  EXPECT_EQ(Reported().back().relay, 6);
  ASSERT_TRUE(Reported().back().lastChange);
  EXPECT_TRUE(Reported().back().lastChange->value);

  // A command: its reply holds the new state already, so the poll after it
  // reads the history on the command's word.
  ASSERT_EQ(session_->SetRelay(1, 6, false, "http:anna"), Outcome::Ok);
  ASSERT_TRUE(LastCauseBecomes(1, 6, "tcp 127.0.0.1:4000 SetRelay http:anna"));
  EXPECT_FALSE(session_->Snapshot().boards[1].relays[6].lastChange->value);

  // The route's own reads go to the server, filtered there.
  const History part = session_->GetHistory(5, 1, 6);
  ASSERT_EQ(part.outcome, Outcome::Ok);
  ASSERT_EQ(part.entries.size(), 2U);  // this fake does not filter: it gives the newest
  EXPECT_EQ(part.entries[0].cause, "tcp 127.0.0.1:4000 SetRelay http:anna");
  std::vector<std::string> asked = server_->TakeLines("GetAudit");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "GetAudit 5 1 6");

  // More changes than one round reads: it reads on until it reaches back.
  server_->Burst(60);
  ASSERT_TRUE(LastCauseBecomes(0, 0, "board"));
  EXPECT_EQ(server_->TakeLines("GetAudit"), (std::vector<std::string>{"GetAudit 50", "GetAudit 1000"}));
  EXPECT_EQ(session_->Snapshot().boards[1].relays[7].lastChange->cause, "interlock");

  // Requests out of bounds send nothing.
  const struct {
    int count;
    std::optional<int> board;
    std::optional<int> relay;
    Outcome outcome;
  } refused[] = {
      {0, std::nullopt, std::nullopt, Outcome::BadValue},
      {1001, std::nullopt, std::nullopt, Outcome::BadValue},
      {5, std::nullopt, 1, Outcome::BadValue},
      {5, 2, std::nullopt, Outcome::UnknownBoard},
      {5, 1, 8, Outcome::UnknownRelay},
  };
  for (const auto& c : refused) EXPECT_EQ(session_->GetHistory(c.count, c.board, c.relay).outcome, c.outcome);
  EXPECT_TRUE(server_->TakeLines("GetAudit").empty());
}

TEST_F(SessionHistory, AServerWithoutTheWordIsAskedOnceAtLogin) {
  Start(false);
  EXPECT_FALSE(session_->Snapshot().history);
  EXPECT_EQ(server_->TakeLines("GetAudit"), std::vector<std::string>{"GetAudit 1000"});
  ASSERT_EQ(session_->SetRelay(0, 2, true, "http:anna"), Outcome::Ok);
  server_->Board(1, 1, true);
  ASSERT_TRUE(testsupport::Eventually([&] { return session_->Snapshot().boards[1].relays[1].on; },
                                      testsupport::Generous(milliseconds(3000))));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(session_->GetHistory(50, std::nullopt, std::nullopt).outcome, Outcome::Unsupported);
  EXPECT_TRUE(server_->TakeLines("GetAudit").empty());
  for (const BoardInfo& board : session_->Snapshot().boards) {
    for (const RelayInfo& relay : board.relays) EXPECT_FALSE(relay.lastChange);
  }
  EXPECT_TRUE(Reported().empty());
}

}  // namespace
