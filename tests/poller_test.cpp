// The state poller: its pause, its following of changes made at the boards,
// silent boards, and commands racing its queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CommanderOnSims.h"
#include "LoadSupport.h"
#include "RawClient.h"
#include "main.h"

using namespace testsupport;

namespace {

TEST(PollerPause, ShrinksByAFifthOfASecondPerBoardAndNeverGoesBelowZero) {
  const struct {
    int present;
    useconds_t pause;
  } cases[] = {{0, 1000000}, {1, 800000}, {2, 600000}, {4, 200000}, {5, 0}, {6, 0}, {1000, 0}};
  for (const auto& c : cases) EXPECT_EQ(PollerPauseUs(c.present), c.pause) << c.present << " boards";
}

// PollPauseMs replaces the pause whatever the boards; unset (-1) keeps it.
TEST(PollerPause, SetPauseHoldsForAnyNumberOfBoards) {
  const struct {
    int present;
    int pauseMs;
    useconds_t pause;
  } cases[] = {{1, -1, 800000}, {5, -1, 0}, {1, 100, 100000},    {7, 100, 100000},
               {0, 0, 0},       {3, 0, 0},  {2, 60000, 60000000}};
  for (const auto& c : cases) {
    EXPECT_EQ(PollerPauseUs(c.present, c.pauseMs), c.pause) << c.present << " boards, " << c.pauseMs << " ms";
  }
}

// At the quickest pace the README names (PollPauseMs 100, early answers) a
// board's line carries a query and its answer a cycle: counted where the
// queries arrive over a few seconds, each direction stays far below half of
// the 5,760 bytes a second the line can carry. (A late reader can only make
// the queries it counts fewer.)
TEST(Poller, QuickestPaceKeepsTheLineBelowHalfItsCapacity) {
  ServerOptions options;
  BoardSpec hall{"Hall", true, {}, {}};
  hall.sim.lineSpeed = true;
  options.boards = {hall};
  options.serverAttributes = " PollPauseMs=\"100\" AnswerWait=\"early\"";
  RunningServer server(options);
  sim::SimBoard& board = server.Board(0);
  ASSERT_TRUE(Eventually([&] { return board.Queries() >= 2; }, Generous(milliseconds(5000))));
  board.ClearLog();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(milliseconds(3000));
  const std::size_t queries = board.Queries();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  constexpr int kPacketBytes = 5;
  const double bytesPerSecond = static_cast<double>(queries * kPacketBytes) / seconds;
  EXPECT_GE(queries, 1u);
  EXPECT_LE(bytesPerSecond, sim::SimBoard::kBytesPerSecond / 2.0) << queries << " queries in " << seconds << " s";
  EXPECT_TRUE(server.Server().IsRunning()) << server.OutputTail();
}

// Reads board 0's state over a logged-in connection.
int StateOfBoard0(RawClient& client) {
  client.Send("GetState 0\n");
  const std::string reply = client.ReadUntil("\n");
  const std::size_t blank = reply.rfind(' ');
  return blank == std::string::npos ? -1 : std::stoi(reply.substr(blank + 1));
}

TEST(Poller, FollowsAChangeMadeAtTheBoard) {
  RunningServer server;
  RawClient client(server.Port());
  client.LogIn(server.Password());
  server.Board(0).SetStateAtBoard(0x81);
  int state = -1;
  Eventually([&] { return (state = StateOfBoard0(client)) == 0x81; }, milliseconds(15000), milliseconds(50));
  EXPECT_EQ(state, 0x81);
}

// The queries two boards received, merged by arrival time: 'a' for each of
// the first board's, 'b' for each of the second's.
std::string QueryOrder(const sim::SimBoard& a, const sim::SimBoard& b) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, char>> queries;
  for (const auto at : a.QueryTimes()) queries.emplace_back(at, 'a');
  for (const auto at : b.QueryTimes()) queries.emplace_back(at, 'b');
  std::stable_sort(queries.begin(), queries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string order;
  for (const auto& query : queries) order += query.second;
  return order;
}

// The lengths of the runs of 'b' that lie wholly between two runs of 'a'.
std::vector<std::size_t> WholeRunsBetween(const std::string& order) {
  std::vector<std::size_t> runs;
  std::size_t at = order.find('a');
  while (at != std::string::npos) {
    const std::size_t from = order.find('b', at);
    if (from == std::string::npos) break;
    const std::size_t to = order.find('a', from);
    if (to == std::string::npos) break;
    runs.push_back(to - from);
    at = to;
  }
  return runs;
}

// Each cycle queries the answering board (more than once only when a busy
// machine makes its answer late) and then the silent one five times.
TEST(Poller, SilentBoardCostsFiveAttemptsAndOthersArePolledEveryCycle) {
  ServerOptions options;
  BoardSpec hall{"Hall", true, {}, {}};
  BoardSpec garden{"Garden", true, {}, {}};
  options.boards = {hall, garden};
  RunningServer server(options);
  server.Board(1).SetFault(sim::Fault::Silent);
  server.Board(0).ClearLog();
  server.Board(1).ClearLog();

  RawClient client(server.Port());
  client.LogIn(server.Password());
  std::string order;
  Eventually(
      [&] {
        order = QueryOrder(server.Board(0), server.Board(1));
        return WholeRunsBetween(order).size() >= 3;
      },
      milliseconds(15000), milliseconds(50));
  const std::vector<std::size_t> runs = WholeRunsBetween(order);
  ASSERT_GE(runs.size(), 3u) << order;
  for (const std::size_t run : runs) EXPECT_EQ(run, 5u) << order;

  server.Board(0).SetStateAtBoard(0x42);
  int state = -1;
  Eventually([&] { return (state = StateOfBoard0(client)) == 0x42; }, milliseconds(15000), milliseconds(50));
  EXPECT_EQ(state, 0x42) << "the answering board is still followed";
}

SlotSpec AtLineSpeed() {
  SlotSpec slot;
  slot.momentary = 0x08;
  slot.sim.lineSpeed = true;
  return slot;
}

// A Commander over one simulated board at the pace of a real line, with
// relay 3 momentary.
class PollerRace : public ::testing::Test {
 protected:
  CommanderOnSims fixture_{{AtLineSpeed()}};
  Commander* commander_ = &fixture_.TheCommander();
  BoardOnSim& line_ = fixture_.Line(0);
  RelayBoard& board_ = line_.Board();
};

TEST_F(PollerRace, CommandsSentWhileAQueryWaitsAreNeverUndone) {
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) PollBoardsOnce(commander_);
  });

  std::mt19937 random(7);
  unsigned expected = board_.State();
  char reply[kReplyBufferSize];
  int reverted = 0;
  for (int i = 0; i < 40; ++i) {
    char line[32];
    const unsigned relay = random() % 8;
    const int length = std::snprintf(line, sizeof line, "%s 0 %u\n", random() % 2 ? "SetPress" : "SetRelea", relay);
    commander_->RecivedCommand(line, length, reply);
    const bool momentary = relay == 3;
    if (line[3] == 'P') {
      expected = momentary ? (expected | (1u << relay)) : (expected ^ (1u << relay));
    } else if (momentary) {
      expected &= ~(1u << relay);
    }
    // Watch the cache across the poller's next queries: it must never fall back.
    for (int n = 0; n < 20; ++n) {
      if (board_.State() != expected) ++reverted;
      usleep(2000 + random() % 3000);
    }
  }
  stop = true;
  poller.join();
  EXPECT_EQ(reverted, 0);
  ASSERT_TRUE(Eventually([&] { return line_.Sim().Packets().size() >= 1; }, milliseconds(1000)));
  PollBoardsOnce(commander_);
  EXPECT_EQ(board_.State(), expected);
  EXPECT_EQ(line_.Sim().State(), expected);
  EXPECT_EQ(line_.Sim().BadPackets(), 0u);
}

TEST_F(PollerRace, ManySessionsCommandingWhileThePollerRunsAgreeWithTheBoardAtTheEnd) {
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) PollBoardsOnce(commander_);
  });
  std::vector<std::thread> sessions;
  for (int t = 0; t < 6; ++t) {
    sessions.emplace_back([this, t] {
      static const char* const kLines[] = {"SetPress 0 3\n",   "SetRelea 0 3\n", "SetPress 0 1\n",
                                           "SetState 0 170\n", "GetState 0\n",   "SetRelea 0 1\n"};
      char reply[kReplyBufferSize];
      char line[32];
      for (int i = 0; i < 40; ++i) {
        const char* text = kLines[(i * 7 + t) % 6];
        const int length = static_cast<int>(std::strlen(text));
        std::memcpy(line, text, static_cast<std::size_t>(length));
        EXPECT_GT(commander_->RecivedCommand(line, length, reply), 0) << text;
      }
    });
  }
  for (auto& session : sessions) session.join();
  stop = true;
  poller.join();
  ASSERT_TRUE(Eventually([&] { return line_.Sim().Packets().size() >= 1; }, milliseconds(1000)));
  PollBoardsOnce(commander_);
  EXPECT_EQ(board_.State(), line_.Sim().State());
  EXPECT_EQ(line_.Sim().BadPackets(), 0u);
  EXPECT_EQ(line_.Sim().StrayBytes(), 0u);
}

}  // namespace
