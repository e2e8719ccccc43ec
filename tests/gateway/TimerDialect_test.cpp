// The client library's timer dialect against scripted servers: which words
// LearnDialect asks, what one poll sends to a server with and without
// GetTimer (an older server must see exactly the poll it always saw), and
// the pending switches the poll returns.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "KestrovaClient.h"

namespace {

using std::chrono::milliseconds;

struct Words {
  bool getBoard;
  bool getTimer;
};

// A server of two boards that knows the words given and records each line it
// is sent after the login.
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
    if (!connection.LogIn("pw", 2)) return;
    while (auto line = connection.ReadLine(milliseconds(20000))) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(*line);
      }
      const std::string word = line->substr(0, 8);
      std::string reply;
      if (word == "GetCount") reply = "RepCount 2\n";
      if (word == "GetState") reply = std::string("RepState\0 0 0 1 5\n", 18);
      if (word == "GetBoard" && words_.getBoard) reply = std::string("RepBoard\0 0 2 0 1 2 8\n", 22);
      if (word == "GetTimer" && words_.getTimer) reply = std::string("RepTimer\0 1 2 0 1500 1 3 1 90000\n", 33);
      if (!reply.empty() && !connection.Send(reply)) return;
    }
  }

  const Words words_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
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

}  // namespace
