// The gateway on servers that push their changes (SetWatch): every kind of
// change reaches MQTT with the polls a minute apart, so only a pushed line
// can carry it; a server that never pushes is still polled every interval;
// a pushed line that comes before a command's reply is taken as news and
// does not cost the command its answer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "GatewayRig.h"
#include "KestrovaClient.h"

namespace {

using gatewaytest::GatewayRig;
using gatewaytest::Soon;
using gatewaytest::Topic;
using kestrova::LinkState;
using kestrova::gateway::Change;
using kestrova::gateway::Outcome;
using kestrova::gateway::ServerInfo;
using kestrova::gateway::SessionSettings;
using std::chrono::milliseconds;

std::string StateTopic(int board, int relay) {
  return Topic("home", std::to_string(board) + "/" + std::to_string(relay) + "/state");
}

// A poll at login and the next a minute later: within a case, a change that
// reaches MQTT came in a pushed line.
const char kPollsAMinuteApart[] = "<Sessions PollMs=\"60000\" RetryMinMs=\"100\" RetryMaxMs=\"1000\"/>";

// A command from a session other than the gateway's.
void FromAnotherSession(GatewayRig& rig, const std::string& line) {
  kestrova::KestrovaClient client;
  client.Open("127.0.0.1", rig.server.Port(), rig.server.Password());
  client.Exchange(line);
}

struct PushCase {
  const char* name;
  std::function<void(GatewayRig&)> act;
  milliseconds limit;
  std::vector<std::pair<std::string, std::string>> expected;  // topic and payload, in this order
};

TEST(GatewayWatch, EveryKindOfChangeReachesMqttWithoutAPoll) {
  GatewayRig rig(kPollsAMinuteApart);
  ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "status"), "online", Soon()));
  ASSERT_TRUE(rig.probe.WaitFor(StateTopic(1, 7), "OFF", Soon()));
  const milliseconds replug = testsupport::Generous(milliseconds(15000));
  const PushCase cases[] = {
      {"a change at the board",
       [](GatewayRig& r) { r.server.Board(1).SetStateAtBoard(0x01); },
       Soon(),
       {{StateTopic(1, 0), "ON"}}},
      {"a command from another session",
       [](GatewayRig& r) { FromAnotherSession(r, "SetRelay 1 1 1"); },
       Soon(),
       {{StateTopic(1, 1), "ON"}}},
      {"a pulse's end",
       [](GatewayRig& r) { FromAnotherSession(r, "SetPulse 1 2 5"); },
       Soon(),
       {{StateTopic(1, 2), "ON"}, {StateTopic(1, 2), "OFF"}}},
      {"an unplugged board",
       [](GatewayRig& r) { r.server.Unplug(1, true); },
       replug,
       {{Topic("home", "1/availability"), "offline"}}},
      {"the board plugged in again",
       [](GatewayRig& r) { r.server.Replug(1, true); },
       replug,
       {{Topic("home", "1/availability"), "online"}}},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mark = rig.probe.Count();
    c.act(rig);
    for (const auto& [topic, payload] : c.expected) {
      const long at = rig.probe.WaitForNew(mark, topic, payload, c.limit);
      ASSERT_GE(at, 0) << topic << " " << payload;
      mark = static_cast<std::size_t>(at) + 1;
    }
  }
}

// Two boards, both answering. knowsWatch: whether SetWatch means anything to
// it. Lines the session sends are counted by their word; pushed lines go out
// as a real server sends them, between two replies.
class ScriptedServer {
 public:
  explicit ScriptedServer(bool knowsWatch)
      : knowsWatch_(knowsWatch), fake_([this](testsupport::FakeConnection& c, int) { Serve(c); }) {}

  unsigned short Port() const { return fake_.Port(); }
  int Polls() const { return polls_.load(); }

  // The board's state changes "at the board": a watching session is told.
  void ChangeAtBoard(int board, int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_[static_cast<std::size_t>(board)] = state;
    pushDue_ = watching_;
  }
  // The next SetRelay reply comes after these lines, as pushed lines that
  // were waiting when the command arrived.
  void PushBeforeNextReply(std::string lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeReply_ = std::move(lines);
  }

  std::string StateLine() const {
    return std::string("RepState\0", 9) + " 0 " + std::to_string(states_[0]) + " 1 " + std::to_string(states_[1]) +
           "\n";
  }

 private:
  std::string Answer(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string word = line.substr(0, 8);
    if (word == "GetState") {
      ++polls_;
      return StateLine();
    }
    if (word == "GetBoard") return std::string("RepBoard\0 0 2 0 1 2 0\n", 22);
    if (word == "SetWatch") watching_ = knowsWatch_ && line == "SetWatch 1";
    if (word == "SetRelay") {
      int board = 0, relay = 0, value = 0;
      if (std::sscanf(line.c_str(), "SetRelay %d %d %d", &board, &relay, &value) != 3 || board < 0 || board > 1) {
        return "";
      }
      int& state = states_[static_cast<std::size_t>(board)];
      state = value != 0 ? (state | (1 << relay)) : (state & ~(1 << relay));
      std::string reply = beforeReply_ + StateLine();
      beforeReply_.clear();
      return reply;
    }
    return gatewaytest::TwoBoardBasics(word);
  }

  // As the real server: pushed lines only while it waits for the next line.
  void Serve(testsupport::FakeConnection& connection) {
    if (!connection.LogIn("pw", 2)) return;
    const auto idleLimit = std::chrono::seconds(20);
    auto lastLine = std::chrono::steady_clock::now();
    while (!connection.Stopping() && std::chrono::steady_clock::now() - lastLine < idleLimit) {
      if (auto line = connection.ReadLine(milliseconds(20))) {
        lastLine = std::chrono::steady_clock::now();
        const std::string reply = Answer(*line);
        if (!reply.empty() && !connection.Send(reply)) return;
        continue;
      }
      std::string push;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pushDue_) push = StateLine();
        pushDue_ = false;
      }
      if (!push.empty() && !connection.Send(push)) return;
    }
  }

  const bool knowsWatch_;
  std::mutex mutex_;
  std::array<int, 2> states_{};
  bool watching_ = false;
  bool pushDue_ = false;
  std::string beforeReply_;
  std::atomic<int> polls_{0};
  testsupport::FakeServer fake_;
};

SessionSettings Timing(int pollMs) {
  SessionSettings timing;
  timing.pollMs = pollMs;
  timing.watchCheckMs = 60000;
  return timing;
}

bool ComesOnline(kestrova::gateway::ServerSession& session) {
  return testsupport::Eventually(
      [&] {
        const ServerInfo info = session.Snapshot();
        return info.online && info.boards.size() == 2 && info.boards[1].available;
      },
      testsupport::Generous(milliseconds(3000)));
}

bool RelayBecomes(kestrova::gateway::ServerSession& session, int board, int relay, bool on, milliseconds limit) {
  return testsupport::Eventually(
      [&] {
        const ServerInfo info = session.Snapshot();
        return info.boards[static_cast<std::size_t>(board)].relays[static_cast<std::size_t>(relay)].on == on;
      },
      limit);
}

// A server that ignores the word keeps its poll every interval, and its
// changes are found by them; one that pushes is polled only as a check once
// it has pushed, and its change arrives all the same.
TEST(GatewayWatch, OnlyAServerThatPushesIsSparedThePolls) {
  for (const bool knowsWatch : {false, true}) {
    SCOPED_TRACE(knowsWatch ? "a server that pushes" : "a server without the word");
    ScriptedServer server(knowsWatch);
    gatewaytest::RecordingSession recorder(server.Port(), Change::Kind::RelayState, Timing(50));
    ASSERT_TRUE(ComesOnline(recorder.Session()));
    server.ChangeAtBoard(1, 0x04);
    ASSERT_TRUE(RelayBecomes(recorder.Session(), 1, 2, true, Soon()));
    const int polls = server.Polls();
    if (knowsWatch) {
      // Past many poll intervals: at most the one that was under way.
      std::this_thread::sleep_for(milliseconds(500));
      EXPECT_LE(server.Polls(), polls + 1);
    } else {
      EXPECT_TRUE(testsupport::Eventually([&] { return server.Polls() >= polls + 5; },
                                          testsupport::Generous(milliseconds(3000))));
    }
  }
}

// Lines pushed before the reply to a command: the command is answered Ok,
// the board's link from the pushed RepBoard is taken, and the state is the
// reply's, not the older pushed one.
TEST(GatewayWatch, APushedLineBeforeACommandsReplyIsNewsNotTheReply) {
  ScriptedServer server(true);
  gatewaytest::RecordingSession recorder(server.Port(), Change::Kind::RelayState, Timing(60000));
  kestrova::gateway::ServerSession& session = recorder.Session();
  ASSERT_TRUE(ComesOnline(session));
  const std::string oldState = server.StateLine();
  server.PushBeforeNextReply(std::string("RepBoard\0 0 1 0 1 2 0\n", 22) + oldState);
  EXPECT_EQ(session.SetRelay(1, 3, true), Outcome::Ok);
  ASSERT_TRUE(RelayBecomes(session, 1, 3, true, Soon()));
  EXPECT_TRUE(testsupport::Eventually([&] { return session.Snapshot().boards[0].link == LinkState::Silent; }, Soon()));
  // The session still reads replies in step: the next command works too.
  EXPECT_EQ(session.SetRelay(1, 3, false), Outcome::Ok);
  EXPECT_TRUE(RelayBecomes(session, 1, 3, false, Soon()));
}

}  // namespace
