// Boards that come and go: the real server notices a lost link, reports the
// board absent, reopens it with a back-off when it comes back and takes the
// board's own state, without a restart, a lie in a reply or a message flood.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoardOnSim.h"
#include "LoadSupport.h"
#include "KestrovaClient.h"
#include "RawClient.h"

using namespace testsupport;
using namespace std::string_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kMask = 0x08;  // relay 3 of the board that comes and goes is momentary
constexpr unsigned char kInitial = 0x05;
constexpr unsigned char kOtherInitial = 0x01;

enum class Loss {
  Unplug,        // the pty's controlling side closed and the link removed
  WriteFailure,  // the pty closed, the link left until the loss is seen; a client's command meets the dead line
  HangUp,        // the line hung up, the board staying on it
};

enum class Return {
  StateKept,      // plugged in again behind the same path, relays as they were
  StateCleared,   // likewise, but the board lost power
  SilentAtFirst,  // plugged in again, but answers no query for a while
  SameLine,       // the hung-up line is opened again
};

struct LinkCase {
  const char* name;
  Loss loss;
  Return back;
};

const LinkCase kLinkCases[] = {
    {"UnplugStateKept", Loss::Unplug, Return::StateKept},
    {"UnplugStateCleared", Loss::Unplug, Return::StateCleared},
    {"WriteFailureSilentAtFirst", Loss::WriteFailure, Return::SilentAtFirst},
    {"HangUpSameLine", Loss::HangUp, Return::SameLine},
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

ServerOptions TwoBoards() {
  ServerOptions options;
  BoardSpec porch = RelayBoardSpec("Porch", kMask, kInitial);
  porch.viaLink = true;
  options.boards = {porch, RelayBoardSpec("Shed", 0x00, kOtherInitial)};
  return options;
}

std::string Ask(RawClient& client, const std::string& line) {
  client.Send(line);
  return client.ReadUntil("\n", Generous(milliseconds(5000)));
}

std::size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::size_t DescriptorsOn(int pid, const std::string& device) {
  const std::vector<std::string> files = OpenFiles(pid);
  return static_cast<std::size_t>(std::count(files.begin(), files.end(), device));
}

// The command packets ('G' queries left out) a board has received, as text.
std::vector<std::string> Commands(const sim::SimBoard& board) {
  std::vector<std::string> commands;
  for (const sim::PacketBytes& p : board.Packets()) {
    if (p[2] != 'G') commands.push_back(std::string(1, static_cast<char>(p[2])) + " " + std::to_string(p[3]));
  }
  return commands;
}

class LinkLoss : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkLoss, BoardIsAbsentWhileGoneAndResumesWithItsOwnState) {
  const LinkCase& c = GetParam();
  RunningServer server(TwoBoards());
  sim::SimBoard& porch = server.Board(0);
  const int pid = server.Server().Pid();
  const std::string link = server.LinkPath(0);
  const std::string label = "0 \"Porch\" (" + link + ")";
  RawClient client(server.Port());
  client.LogIn(server.Password());

  // Before: relay 3 held on; the board has the state the reply claims.
  EXPECT_EQ(Ask(client, "SetPress 0 3\n"), RepState({{0, 0x0D}, {1, kOtherInitial}}));
  ASSERT_TRUE(testsupport::Eventually([&] { return porch.State() == 0x0D; }, Generous(milliseconds(3000))));
  const std::string oldPty = porch.DevicePath();
  EXPECT_EQ(DescriptorsOn(pid, oldPty), 1u);

  if (c.back == Return::SilentAtFirst || c.back == Return::SameLine) porch.SetFault(sim::Fault::Silent, 12);
  switch (c.loss) {
    case Loss::Unplug: server.Unplug(0, true); break;
    case Loss::WriteFailure:
      server.Unplug(0, false);
      // Whether this write or the poller meets the dead line first, the reply
      // may not claim the state it asked for.
      EXPECT_EQ(Ask(client, "SetState 0 255 1 3\n"), RepState({{1, 3}}));
      break;
    case Loss::HangUp:
      if (!porch.HangUp()) GTEST_SKIP() << "hanging up a line needs CAP_SYS_ADMIN";
      break;
  }

  // During: one line on standard error, the board left out of every reply.
  const auto lost = server.Server().WaitForLine(Stream::Stderr, "lost its link", Generous(milliseconds(5000)));
  ASSERT_TRUE(lost.has_value()) << server.Server().Output(Stream::Stderr);
  EXPECT_EQ(lost->rfind("Error: board " + label + " lost its link: ", 0), 0u) << *lost;
  // The dead pty's number is free for any other program's pty: the link goes
  // before the first reopening, as the node of a pulled adapter does.
  if (c.loss == Loss::WriteFailure) server.Unplug(0, true);
  EXPECT_EQ(Ask(client, "GetState 0 1\n"), RepState({{1, c.loss == Loss::WriteFailure ? 3 : kOtherInitial}}));
  const std::string row = Ask(client, "GetBoard 0\n");
  EXPECT_TRUE(row == "RepBoard\0 0 0 8\n"s || (c.loss == Loss::HangUp && row == "RepBoard\0 0 1 8\n"s))
      << testing::PrintToString(row);
  if (c.loss != Loss::HangUp) {
    EXPECT_EQ(DescriptorsOn(pid, oldPty), 0u) << "the lost port is closed at once";
    // Two reopening attempts pass without a line.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(Ask(client, "SetPress 0 1\n"), RepState({{1, c.loss == Loss::WriteFailure ? 3 : kOtherInitial}}));
  } else {
    EXPECT_LE(DescriptorsOn(pid, oldPty), 1u) << "the hung-up descriptor is closed";
  }

  porch.ClearLog();
  unsigned char boardState = 0x0D;
  switch (c.back) {
    case Return::StateKept:
    case Return::SilentAtFirst: server.Replug(0, true); break;
    case Return::StateCleared:
      server.Replug(0, false);
      boardState = 0;
      break;
    case Return::SameLine: break;
  }
  const unsigned expected = boardState & ~kMask & 0xFFu;

  // After: one line on standard output; the board's own state, with its
  // momentary relays switched off, and nothing else switched.
  const auto back = server.Server().WaitForLine(Stream::Stdout, "is back", Generous(milliseconds(15000)));
  ASSERT_TRUE(back.has_value()) << server.Server().Output(Stream::Stderr);
  EXPECT_EQ(*back, "Board " + label + " is back, relay state " + std::to_string(expected));
  ASSERT_TRUE(Eventually([&] { return porch.Packets().size() >= 1; }, Generous(milliseconds(3000))));
  ASSERT_TRUE(testsupport::Eventually([&] { return !Commands(porch).empty(); }, Generous(milliseconds(3000))));
  EXPECT_EQ(porch.Packets().front()[2], 'G') << "the board is asked before anything is sent";
  EXPECT_EQ(Commands(porch), std::vector<std::string>{"S " + std::to_string(expected)});
  EXPECT_EQ(Ask(client, "GetState 0 1\n"),
            RepState({{0, static_cast<int>(expected)}, {1, c.loss == Loss::WriteFailure ? 3 : kOtherInitial}}));
  EXPECT_EQ(Ask(client, "GetBoard 0\n").substr(0, 13), "RepBoard\0 0 2"s.substr(0, 13));

  // The first command after the return reaches the board.
  EXPECT_EQ(Ask(client, "SetPress 0 3 1 0\n").substr(0, 11),
            RepState({{0, static_cast<int>(expected | kMask)}}).substr(0, 11));
  EXPECT_TRUE(
      testsupport::Eventually([&] { return porch.State() == (expected | kMask); }, Generous(milliseconds(3000))));

  EXPECT_EQ(DescriptorsOn(pid, porch.DevicePath()), 1u);
  const std::vector<std::string> errors = server.Server().Lines(Stream::Stderr);
  EXPECT_EQ(Count(errors, "lost its link"), 1u);
  EXPECT_EQ(Count(errors, "unable to"), 0u);
  EXPECT_EQ(Count(errors, "Sanitizer") + Count(errors, "runtime error"), 0u) << server.Server().Output(Stream::Stderr);
  EXPECT_EQ(Count(server.Server().Lines(Stream::Stdout), "is back"), 1u);
  EXPECT_TRUE(server.Server().IsRunning()) << server.Server().Describe();
}

INSTANTIATE_TEST_SUITE_P(Ways, LinkLoss, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.name); });

// With StartWithoutBoards the server serves before its only board exists and
// takes the board, with the board's own state, once it appears.
TEST(LateBoard, ServerStartsWithoutBoardsAndTakesTheBoardWhenItAppears) {
  ServerOptions options;
  sim::SimOptions atBoard;
  atBoard.initialState = 0x2A;
  BoardSpec porch = RelayBoardSpec("Porch", kMask, kInitial, atBoard);
  porch.viaLink = true;
  porch.linkedAtStart = false;
  options.boards = {porch};
  options.serverAttributes = " StartWithoutBoards=\"true\"";
  RunningServer server(options);
  EXPECT_TRUE(server.Server().WaitForLine(Stream::Stdout, "connected to 0 devices.", milliseconds(1000)));

  RawClient client(server.Port());
  const std::string challenge = client.ReadChallenge();
  client.Send(RawClient::AnswerLine(server.Password(), challenge) + "\n");
  EXPECT_EQ(client.ReadUntil("\n"), "AuthStatus OK\n");
  EXPECT_EQ(client.ReadUntil("\n"), "RepCount 1\n");
  EXPECT_TRUE(client.StaysQuiet()) << "no state line while no board is present";
  EXPECT_EQ(Ask(client, "GetBoard\n"), "RepBoard\0 0 0 8\n"s);
  kestrova::KestrovaClient library;
  library.Open("127.0.0.1", server.Port(), server.Password());
  EXPECT_EQ(library.BoardCount(), 1);
  EXPECT_TRUE(library.PresentBoards().empty()) << "the client library logs in while no board is present";
  client.Send("SetState 0 1\n");
  EXPECT_TRUE(client.StaysQuiet());

  server.Replug(0, true);
  const auto back = server.Server().WaitForLine(Stream::Stdout, "is back", Generous(milliseconds(15000)));
  ASSERT_TRUE(back.has_value()) << server.Server().Output(Stream::Stderr);
  EXPECT_EQ(Ask(client, "GetState 0\n"), RepState({{0, 0x22}}));
  EXPECT_TRUE(
      testsupport::Eventually([&] { return !Commands(server.Board(0)).empty(); }, Generous(milliseconds(3000))));
  EXPECT_EQ(Commands(server.Board(0)), std::vector<std::string>{"S 34"}) << "the initial state is not forced on it";
  EXPECT_EQ(Count(server.Server().Lines(Stream::Stderr), "unable to"), 1u) << "only start-up reports the missing port";
}

// A client commanding the board throughout: every reply that names the board
// shows the state just commanded, the board is left out while it is gone,
// and once back the commands reach it again.
TEST(LinkLossUnderLoad, CommandsAcrossUnplugAndReplugNeverClaimAStateTheBoardDidNotGet) {
  RunningServer server(TwoBoards());
  sim::SimBoard& porch = server.Board(0);
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  std::atomic<int> withoutBoard{0};
  std::atomic<int> lies{0};
  std::atomic<int> lastSent{-1};
  std::thread commander([&] {
    Guarded([&] {
      RawClient client(server.Port());
      client.LogIn(server.Password());
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        const int value = (i % 2 == 0) ? 0x02 : 0x04;
        std::vector<std::pair<int, int>> pairs;
        ASSERT_TRUE(ParseRepState(Ask(client, "SetState 0 " + std::to_string(value) + "\n"), &pairs));
        ++replies;
        const auto own =
            std::find_if(pairs.begin(), pairs.end(), [](const std::pair<int, int>& p) { return p.first == 0; });
        if (own == pairs.end()) {
          ++withoutBoard;
        } else {
          if (own->second != value) ++lies;
          lastSent.store(value);
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  });
  auto waitReplies = [&](int more) {
    const int target = replies.load() + more;
    EXPECT_TRUE(testsupport::Eventually([&] { return replies.load() >= target; }, Generous(milliseconds(10000))));
  };
  waitReplies(20);
  server.Unplug(0, true);
  ASSERT_TRUE(server.Server().WaitForLine(Stream::Stderr, "lost its link", Generous(milliseconds(5000))));
  waitReplies(20);
  server.Replug(0, false);
  ASSERT_TRUE(server.Server().WaitForLine(Stream::Stdout, "is back", Generous(milliseconds(15000))));
  waitReplies(20);
  stop.store(true);
  commander.join();

  EXPECT_EQ(lies.load(), 0);
  const std::vector<std::string> errors = server.Server().Lines(Stream::Stderr);
  EXPECT_EQ(Count(errors, "Sanitizer") + Count(errors, "runtime error"), 0u) << server.Server().Output(Stream::Stderr);
  EXPECT_GE(withoutBoard.load(), 20);
  EXPECT_TRUE(testsupport::Eventually([&] { return porch.State() == lastSent.load(); }, Generous(milliseconds(3000))))
      << "board " << int(porch.State()) << ", last reply " << lastSent.load();
  EXPECT_TRUE(server.Server().IsRunning()) << server.Server().Describe();
}

// A board that sends without pause holds its lock only for a bounded drain:
// the other board is still polled and commanded.
TEST(StreamingBoard, DoesNotStopThePollingOrCommandsOfTheOthers) {
  RunningServer server(TwoBoards());
  sim::SimBoard& shed = server.Board(1);
  server.Board(0).SetStreaming(true);
  RawClient client(server.Port());
  client.LogIn(server.Password());

  const std::size_t queries = shed.Queries();
  for (int i = 0; i < 10; ++i) {
    const auto sent = Clock::now();
    EXPECT_NE(Ask(client, "SetState 1 " + std::to_string(i) + "\n").find(" 1 " + std::to_string(i) + "\n"),
              std::string::npos);
    EXPECT_LT(Clock::now() - sent, Generous(milliseconds(1500)));
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return shed.Queries() >= queries + 3; }, Generous(milliseconds(10000))))
      << "the other board was queried " << shed.Queries() - queries << " times";
  EXPECT_EQ(shed.State(), 9);
  server.Board(0).SetStreaming(false);
  EXPECT_TRUE(server.Server().IsRunning()) << server.Server().Describe();
}

}  // namespace
