// A flood of commands from many clients at once against boards whose lines
// run at the real 57600 baud: every command is answered, every packet reaches
// its board whole and none is lost, and once the flood is over the states the
// server reports are the boards' own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "LoadSupport.h"
#include "RawClient.h"

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<unsigned char> kMasks = {0x22, 0x41};
const std::vector<unsigned char> kInitial = {0x01, 0x08};

ServerOptions TwoLineSpeedBoards() {
  sim::SimOptions paced;
  paced.lineSpeed = true;
  ServerOptions options;
  options.boards = {RelayBoardSpec("North", kMasks[0], kInitial[0], paced),
                    RelayBoardSpec("South", kMasks[1], kInitial[1], paced)};
  return options;
}

// One client in a closed loop: sends a command, waits for its reply, sends
// the next. Adds the packets its commands should cause to expected.
void FloodFrom(const RunningServer& server, unsigned seed, int commands, std::mutex* mutex,
               std::vector<PacketTally>* expected, std::atomic<int>* replies) {
  CommandMix mix(kMasks, seed);
  RawClient client(server.Port());
  client.LogIn(server.Password());
  for (int i = 0; i < commands; ++i) {
    const std::string command = mix.Next({0, 1});
    client.Send(command);
    const std::string reply = client.ReadUntil("\n", Generous(milliseconds(5000)));
    std::vector<std::pair<int, int>> pairs;
    if (!ParseRepState(reply, &pairs) || pairs.size() != 2 || pairs[0].first != 0 || pairs[1].first != 1) {
      ADD_FAILURE() << "command " << i << " of client " << seed << " (" << command << ") got no RepState of "
                    << "both boards, but " << reply.size() << " bytes";
      break;
    }
    ++*replies;
  }
  std::lock_guard<std::mutex> hold(*mutex);
  for (std::size_t board = 0; board < expected->size(); ++board) (*expected)[board] += mix.Expected()[board];
}

std::string StatesOf(RawClient& observer) {
  observer.Send("GetState 0 1\n");
  return observer.ReadUntil("\n", Generous(milliseconds(5000)));
}

TEST(Flood, EightClientsOnTwoLineSpeedBoardsLoseNoPacketAndNoReply) {
  RunningServer server(TwoLineSpeedBoards());
  constexpr int kClients = 8;
  // Enough that the boards' lines fall seconds behind and the server's
  // writes have to wait for them.
  constexpr int commands = 1500;

  std::mutex mutex;
  std::vector<PacketTally> expected(2);
  std::atomic<int> replies{0};
  const Clock::time_point started = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Guarded([&] { FloodFrom(server, 100u + static_cast<unsigned>(c), commands, &mutex, &expected, &replies); });
    });
  }
  for (auto& client : clients) client.join();
  const double floodSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(replies.load(), kClients * commands);

  std::vector<PacketTally> received(2);
  std::size_t queriesAfter[2] = {0, 0};
  for (int b = 0; b < 2; ++b) {
    expected[static_cast<std::size_t>(b)] += StartUpPackets(kInitial[static_cast<std::size_t>(b)]);
    const sim::SimBoard& board = server.Board(b);
    // The boards' lines are slower than the server: packets may still be on their way.
    received[static_cast<std::size_t>(b)] =
        WaitForCommandPackets(board, TallyTotal(expected[static_cast<std::size_t>(b)]), Generous(milliseconds(3000)));
    queriesAfter[b] = board.Queries();
    EXPECT_EQ(received[static_cast<std::size_t>(b)], expected[static_cast<std::size_t>(b)])
        << "board " << b << ": "
        << TallyDifference(expected[static_cast<std::size_t>(b)], received[static_cast<std::size_t>(b)]);
    EXPECT_EQ(board.BadPackets(), 0u) << "board " << b;
    EXPECT_EQ(board.StrayBytes(), 0u) << "board " << b;
  }
  std::cout << "flood: " << kClients << " clients sent " << replies.load() << " commands in " << floodSeconds
            << " s, each answered; packets sent " << TallyTotal(expected[0]) << " + " << TallyTotal(expected[1])
            << ", received " << TallyTotal(received[0]) << " + " << TallyTotal(received[1])
            << " (start-up packets included, queries left out); bad " << server.Board(0).BadPackets() << " + "
            << server.Board(1).BadPackets() << ", stray bytes " << server.Board(0).StrayBytes() << " + "
            << server.Board(1).StrayBytes() << std::endl;

  // Two more queries per board: the poller has asked each board at least once
  // since its last command arrived.
  for (int b = 0; b < 2; ++b) {
    const sim::SimBoard& board = server.Board(b);
    Eventually([&] { return board.Queries() >= queriesAfter[b] + 2; }, Generous(milliseconds(5000)), milliseconds(50));
    EXPECT_GE(board.Queries(), queriesAfter[b] + 2) << "the poller stopped asking board " << b;
  }
  RawClient observer(server.Port());
  observer.LogIn(server.Password());
  std::string boards, reported;
  Eventually(
      [&] {
        boards = RepState({{0, server.Board(0).State()}, {1, server.Board(1).State()}});
        reported = StatesOf(observer);
        return reported == boards;
      },
      Generous(milliseconds(5000)), milliseconds(100));
  EXPECT_EQ(reported, boards);
  EXPECT_TRUE(server.Server().IsRunning());
}

}  // namespace
