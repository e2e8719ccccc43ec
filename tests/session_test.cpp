// The client session over real TCP against the real server on simulated
// boards: greeting, login outcomes, line assembly and command replies.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "RawClient.h"

using namespace testsupport;

namespace {

// Drives one server, shared by the whole suite, through plain TCP clients and compares the bytes
// that come back with literal texts. Before a test body runs, a first client logs in and sets
// boards 0 and 2, so bodies may assume the states 5 and 0 whatever an earlier test left behind.
// Bodies then open their own clients. Where a reply alone proves too little, a second session or
// the simulated board itself is asked for the state.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RunningServer(ThreeBoardOptions()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Puts the boards back to their start-up states (board 0: 5, board 2: 0).
  void SetUp() override {
    // Waiting for the reply line means the server has taken the new states before the body opens
    // its own client. This matters because CommandRepliesAreByteExactAndReachTheBoards leaves
    // board 2 at 255 and LinesSplitOrJoinedAreRunOnceEachInOrder leaves it at 2.
    RawClient client(server_->Port());
    client.LogIn(server_->Password());
    client.Send("SetState 0 5 2 0\n");
    client.ReadUntil("\n");
  }

  static RunningServer* server_;
};

RunningServer* SessionTest::server_ = nullptr;

TEST_F(SessionTest, GreetingAndChallengeAreByteExact) {
  RawClient client(server_->Port());
  // The byte order mark has no line feed behind it, so it is taken by count; left in place it
  // would become part of the version line.
  EXPECT_EQ(client.ReadExactly(3), "\xEF\xBB\xBF");
  EXPECT_EQ(client.ReadUntil("\n"), "Kestrova.Ver. 1.0.0\n");
  const std::string challenge = client.ReadUntil("\n");
  // 134 is 5 for the prefix, 128 hex digits and the line feed. The search from index 5 must
  // therefore stop at index 133, the line feed itself.
  ASSERT_EQ(challenge.size(), 134u);
  EXPECT_EQ(challenge.substr(0, 5), "Hash ");
  EXPECT_EQ(challenge.find_first_not_of("0123456789ABCDEF", 5), 133u);
  EXPECT_TRUE(client.StaysQuiet());
}

struct LoginCase {
  const char* name;
  // Builds everything the client sends, given the password and the challenge.
  std::string (*answer)(const std::string& password, const std::string& challenge);
  const char* status;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An answer of the wrong form gets ERROR; one of the right form, AuthHash, a blank and 128 digits,
// whose digest does not match gets Wrong Password. The lambdas capture nothing, which lets them
// convert to the plain function pointer in LoginCase.
const LoginCase kLoginCases[] = {
    {"correct", [](const std::string& p, const std::string& c) { return RawClient::AnswerLine(p, c) + "\n"; },
     "AuthStatus OK\n"},
    {"empty lines first",
     [](const std::string& p, const std::string& c) { return "\n\n\n" + RawClient::AnswerLine(p, c) + "\n"; },
     "AuthStatus OK\n"},
    {"carriage return before line feed",
     [](const std::string& p, const std::string& c) { return RawClient::AnswerLine(p, c) + "\r\n"; },
     "AuthStatus ERROR\n"},
    {"no blank after AuthHash",
     [](const std::string& p, const std::string& c) {
       // Index 9 is the first digit behind AuthHash and its blank, so this answer is 136 bytes
       // long instead of 137.
       return "AuthHash" + RawClient::AnswerLine(p, c).substr(9) + "\n";
     },
     "AuthStatus ERROR\n"},
    {"137 bytes with another prefix",
     [](const std::string& p, const std::string& c) {
       return "AuthHosh " + RawClient::AnswerLine(p, c).substr(9) + "\n";
     },
     "AuthStatus ERROR\n"},
    {"lower-case digest",
     [](const std::string& p, const std::string& c) {
       // Length and prefix stay right, so this one reaches the digest comparison, which is
       // case-sensitive.
       return "AuthHash " + Lower(RawClient::AnswerLine(p, c).substr(9)) + "\n";
     },
     "AuthStatus Wrong Password\n"},
    {"wrong password",
     [](const std::string&, const std::string& c) { return RawClient::AnswerLine("Secret", c) + "\n"; },
     "AuthStatus Wrong Password\n"},
    {"answer to another challenge",
     [](const std::string& p, const std::string&) { return RawClient::AnswerLine(p, std::string(128, 'A')) + "\n"; },
     "AuthStatus Wrong Password\n"},
    {"garbage", [](const std::string&, const std::string&) { return std::string("hello\n"); }, "AuthStatus ERROR\n"},
};

TEST_F(SessionTest, EachLoginOutcomeSendsItsStatusLine) {
  for (const LoginCase& login : kLoginCases) {
    SCOPED_TRACE(login.name);
    RawClient client(server_->Port());
    const std::string challenge = client.ReadChallenge();
    client.Send(login.answer(server_->Password(), challenge));
    const std::string status = login.status;
    EXPECT_EQ(client.ReadExactly(status.size()), status);
    if (status == "AuthStatus OK\n") {
      // After OK the server sends the count and the states unasked. The count is 3, but the state
      // line lists boards 0 and 2 only.
      EXPECT_EQ(client.ReadUntil("\n"), "RepCount 3\n");
      EXPECT_EQ(client.ReadUntil("\n"), RepState({{0, 5}, {2, 0}}));
      EXPECT_TRUE(client.StaysQuiet());
    } else {
      EXPECT_TRUE(client.ReadsEndOfStream()) << "the server must close after a refused login";
    }
  }
}

TEST_F(SessionTest, LoginLineMayArriveInPieces) {
  RawClient client(server_->Port());
  const std::string line = RawClient::AnswerLine(server_->Password(), client.ReadChallenge()) + "\n";
  // 138 bytes with the line feed go out as six pieces of 20 and one of 18; the pauses make it
  // likely that the server reads them separately.
  for (std::size_t i = 0; i < line.size(); i += 20) {
    client.Send(line.substr(i, 20));
    usleep(2000);
  }
  EXPECT_EQ(client.ReadExactly(14), "AuthStatus OK\n");
}

TEST_F(SessionTest, OverlongLoginLineIsDroppedInWholeBuffers) {
  RawClient client(server_->Port());
  const std::string answer = RawClient::AnswerLine(server_->Password(), client.ReadChallenge());
  // 4096 bytes without a line feed are dropped as a whole; the answer behind them stands alone.
  client.Send(std::string(4096, 'x'));
  // TCP keeps no write boundaries, so the pause gives the server time to read the 4096 bytes
  // before the answer arrives behind them.
  usleep(50000);
  client.Send(answer + "\n");
  EXPECT_EQ(client.ReadExactly(14), "AuthStatus OK\n");
}

TEST_F(SessionTest, PeerClosingInsteadOfAnsweringLeavesTheServerServing) {
  {
    RawClient quitter(server_->Port());
    quitter.ReadChallenge();
  }
  RawClient client(server_->Port());
  EXPECT_EQ(client.LogIn(server_->Password()), RepState({{0, 5}, {2, 0}}));
  EXPECT_TRUE(server_->Server().IsRunning());
}

TEST_F(SessionTest, CommandsBehindTheAnswerInTheSameWriteAreNotRun) {
  {
    RawClient client(server_->Port());
    const std::string answer = RawClient::AnswerLine(server_->Password(), client.ReadChallenge());
    // GetCount would show up as an extra line in this session, and SetState 2 255 as a changed
    // board in the session opened below.
    client.Send(answer + "\nSetState 2 255\nGetCount\n");
    EXPECT_EQ(client.ReadExactly(14), "AuthStatus OK\n");
    EXPECT_EQ(client.ReadUntil("\n"), "RepCount 3\n");
    EXPECT_EQ(client.ReadUntil("\n"), RepState({{0, 5}, {2, 0}}));
    EXPECT_TRUE(client.StaysQuiet());
  }
  RawClient check(server_->Port());
  check.LogIn(server_->Password());
  check.Send("GetState 2\n");
  EXPECT_EQ(check.ReadUntil("\n"), RepState({{2, 0}}));
}

TEST_F(SessionTest, CommandRepliesAreByteExactAndReachTheBoards) {
  RawClient client(server_->Port());
  client.LogIn(server_->Password());
  server_->Board(0).ClearLog();
  server_->Board(2).ClearLog();

  struct Step {
    const char* line;
    std::string reply;
  };
  // From state 5, pressing bit 3 gives 5 + 8 = 13 and releasing it gives 5 again. The last step
  // shows that a query keeps its order and its repeats.
  const Step steps[] = {
      {"GetCount\n", "RepCount 3\n"},
      {"SetPress 0 3\n", RepState({{0, 13}, {2, 0}})},
      {"SetRelea 0 3\n", RepState({{0, 5}, {2, 0}})},
      {"SetState 2 255\n", RepState({{0, 5}, {2, 255}})},
      {"GetState 2 0 2\n", RepState({{2, 255}, {0, 5}, {2, 255}})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    client.Send(step.line);
    EXPECT_EQ(client.ReadUntil("\n"), step.reply);
  }
  // Queries of the poller, and the start state of SetUp, may still be on the line.
  auto commandsAtBoard0 = [] {
    std::vector<sim::PacketBytes> commands;
    for (const auto& packet : server_->Board(0).Packets()) {
      if (packet[2] != 'G' && packet[2] != 'S') commands.push_back(packet);
    }
    return commands;
  };
  std::vector<sim::PacketBytes> commands;
  // A reply does not prove that the packet has arrived, so the boards are polled. The lambda
  // stores its latest copy in commands, and the ASSERT on the size guards the index accesses after
  // it.
  Eventually([&] { return (commands = commandsAtBoard0()).size() >= 2; }, milliseconds(3000), milliseconds(10));
  Eventually([&] { return server_->Board(2).State() == 255; }, milliseconds(3000), milliseconds(10));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (sim::PacketBytes{0x55, 0x01, 0x4F, 0x03, 0xCA}));
  EXPECT_EQ(commands[1], (sim::PacketBytes{0x55, 0x01, 0x46, 0x03, 0x78}));
  EXPECT_EQ(server_->Board(2).State(), 255);
  EXPECT_TRUE(client.StaysQuiet());
}

TEST_F(SessionTest, RefusedAndUnknownLinesGetNoReply) {
  RawClient client(server_->Port());
  client.LogIn(server_->Password());
  // Board 1 is refused although RepCount counts three boards. GetCountXYZ below is answered, so
  // characters trailing that name do not matter and the session has survived the refused lines.
  client.Send("\nGet\ngetcount\nGetState 1\nGetState 3,4\nSetState 2\n");
  EXPECT_TRUE(client.StaysQuiet());
  client.Send("GetCountXYZ\n");
  EXPECT_EQ(client.ReadUntil("\n"), "RepCount 3\n");
}

TEST_F(SessionTest, LinesSplitOrJoinedAreRunOnceEachInOrder) {
  RawClient client(server_->Port());
  client.LogIn(server_->Password());
  client.Send("GetSt");
  EXPECT_TRUE(client.StaysQuiet(milliseconds(100)));
  client.Send("ate 0");
  usleep(20000);
  client.Send("\n");
  EXPECT_EQ(client.ReadUntil("\n"), RepState({{0, 5}}));

  // Bit 1 pressed on board 2 turns 0 into 2. The second line shows that a carriage return before
  // the line feed is accepted in commands, unlike in the login answer.
  client.Send("SetPress 2 1\nGetState 2\r\n");
  EXPECT_EQ(client.ReadUntil("\n"), RepState({{0, 5}, {2, 2}}));
  EXPECT_EQ(client.ReadUntil("\n"), RepState({{2, 2}}));
}

TEST_F(SessionTest, OverlongCommandLineIsCutAt4096Bytes) {
  RawClient client(server_->Port());
  client.LogIn(server_->Password());
  // The digit 2 stands beyond the first 4096 bytes and is dropped.
  std::string line = "GetState 0";
  // Ten characters plus 4086 blanks fill the 4096. Were the rest kept, the reply would also list
  // board 2.
  line += std::string(4096 - line.size(), ' ');
  client.Send(line + " 2\n");
  EXPECT_EQ(client.ReadUntil("\n"), RepState({{0, 5}}));
  // The line after it is read from its own start.
  client.Send("GetState 2\n");
  EXPECT_EQ(client.ReadUntil("\n"), RepState({{2, 0}}));
}

TEST_F(SessionTest, UnfinishedLineIsDroppedWhenThePeerCloses) {
  {
    RawClient client(server_->Port());
    client.LogIn(server_->Password());
    client.Send("SetState 2 255");
  }
  RawClient check(server_->Port());
  check.LogIn(server_->Password());
  check.Send("GetState 2\n");
  EXPECT_EQ(check.ReadUntil("\n"), RepState({{2, 0}}));
}

TEST_F(SessionTest, NoTwoSessionsReceiveTheSameChallenge) {
  std::set<std::string> challenges;
  constexpr int kSessions = 40;
  for (int i = 0; i < kSessions; ++i) {
    RawClient client(server_->Port());
    challenges.insert(client.ReadChallenge());
  }
  EXPECT_EQ(challenges.size(), static_cast<std::size_t>(kSessions));
}

TEST_F(SessionTest, ManyClientsAreServedAtOnce) {
  constexpr int kClients = 24;
  std::vector<std::thread> threads;
  std::vector<int> good(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes its own element of a vector that already has its full size, so no lock is
    // needed; the counts are read after the joins. i is copied because the loop goes on changing
    // it.
    threads.emplace_back([i, &good] {
      RawClient client(server_->Port());
      client.LogIn(server_->Password());
      for (int n = 0; n < 20; ++n) {
        client.Send("GetState 0 2\n");
        if (client.ReadUntil("\n") == RepState({{0, 5}, {2, 0}})) ++good[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : good) EXPECT_EQ(count, 20);
}

}  // namespace
