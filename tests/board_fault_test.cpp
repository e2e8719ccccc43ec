// A board that vanishes or starts answering nonsense while clients command it
// and a healthy board beside it: the server keeps answering every command
// promptly, the healthy board gets every packet and keeps its right state, and
// the failing board keeps the state last commanded until it answers again; a
// board that vanished is left out of the replies.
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

constexpr int kFaulty = 0;
constexpr int kHealthy = 1;
const std::vector<unsigned char> kMasks = {0x03, 0x0C};
const std::vector<unsigned char> kInitial = {0x10, 0x01};

struct FaultCase {
  const char* name;
  bool unplug;  // the board vanishes; otherwise it answers with fault
  sim::Fault fault;
};

const FaultCase kCases[] = {
    {"Unplugged", true, sim::Fault::None},       {"Silent", false, sim::Fault::Silent},
    {"Garbage", false, sim::Fault::Garbage},     {"BadCrc", false, sim::Fault::BadCrc},
    {"NoiseByte", false, sim::Fault::NoiseByte}, {"WrongAddress", false, sim::Fault::WrongAddress},
};

// Waits until the board has received count more queries than it had at the call.
void WaitForQueries(const sim::SimBoard& board, std::size_t count) {
  const std::size_t target = board.Queries() + count;
  Eventually([&] { return board.Queries() >= target; }, Generous(milliseconds(8000)), milliseconds(20));
  EXPECT_GE(board.Queries(), target) << "the poller stopped asking a board";
}

// GetState of boards, repeated until it reports expected or the bounded wait ends.
std::string ReportsWithin(RawClient& client, const std::string& request, const std::function<std::string()>& expected) {
  std::string reply;
  Eventually(
      [&] {
        client.Send(request);
        reply = client.ReadUntil("\n", Generous(milliseconds(5000)));
        return reply == expected();
      },
      Generous(milliseconds(5000)), milliseconds(50));
  return reply;
}

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class BoardFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BoardFault, CommandsAreAnsweredAndTheOtherBoardIsServedAsBefore) {
  const FaultCase& fault = GetParam();
  ServerOptions options;
  options.boards = {RelayBoardSpec("Faulty", kMasks[0], kInitial[0]),
                    RelayBoardSpec("Healthy", kMasks[1], kInitial[1])};
  // A pulled adapter's node goes with it; a bare pty path left behind would
  // be reopened by the poller once another test's board gets its number, and
  // this server would then switch that board's relays.
  options.boards[kFaulty].viaLink = fault.unplug;
  RunningServer server(options);
  sim::SimBoard& faulty = server.Board(kFaulty);
  sim::SimBoard& healthy = server.Board(kHealthy);

  // Two clients command both boards, two only the healthy one, until told to
  // stop (or their bounded count of commands runs out).
  const std::vector<std::vector<int>> targets = {{kFaulty, kHealthy}, {kFaulty, kHealthy}, {kHealthy}, {kHealthy}};
  const int maxCommands = Scaled(2000, 400);
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  std::atomic<long> slowestMs{0};
  std::mutex mutex;
  std::vector<PacketTally> expected(2);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < targets.size(); ++c) {
    clients.emplace_back([&, c] {
      Guarded([&] {
        CommandMix mix(kMasks, 7u + static_cast<unsigned>(c));
        RawClient client(server.Port());
        client.LogIn(server.Password());
        for (int i = 0; i < maxCommands && !stop.load(); ++i) {
          client.Send(mix.Next(targets[c]));
          const Clock::time_point sent = Clock::now();
          std::vector<std::pair<int, int>> pairs;
          if (!ParseRepState(client.ReadUntil("\n", Generous(milliseconds(5000))), &pairs)) {
            ADD_FAILURE() << "client " << c << ": command " << i << " unanswered";
            break;
          }
          const long waited = std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
          if (waited > slowestMs.load()) slowestMs.store(waited);
          ++replies;
          std::this_thread::sleep_for(milliseconds(2));
        }
        std::lock_guard<std::mutex> hold(mutex);
        for (std::size_t b = 0; b < expected.size(); ++b) expected[b] += mix.Expected()[b];
      });
    });
  }

  Eventually([&] { return replies.load() >= 20; }, Generous(milliseconds(5000)), milliseconds(5));
  // Commands go on while the poller spends several attempts on the failing
  // board: a board that vanished is seen through the next cycle of the other.
  if (fault.unplug) {
    server.Unplug(kFaulty, true);
    WaitForQueries(healthy, 2);
  } else {
    faulty.SetFault(fault.fault);
    WaitForQueries(faulty, 3);
  }
  stop.store(true);
  for (auto& client : clients) client.join();
  std::cout << "board fault " << fault.name << ": " << replies.load() << " commands answered, slowest reply "
            << slowestMs.load() << " ms" << std::endl;

  expected[kHealthy] += StartUpPackets(kInitial[kHealthy]);
  const PacketTally received = WaitForCommandPackets(healthy, TallyTotal(expected[kHealthy]), milliseconds(2000));
  EXPECT_EQ(received, expected[kHealthy]) << TallyDifference(expected[kHealthy], received);
  EXPECT_EQ(healthy.BadPackets() + healthy.StrayBytes(), 0u);
  if (!fault.unplug) {
    // A board that answers wrongly still receives its commands.
    expected[kFaulty] += StartUpPackets(kInitial[kFaulty]);
    const PacketTally atFaulty = WaitForCommandPackets(faulty, TallyTotal(expected[kFaulty]), milliseconds(2000));
    EXPECT_EQ(atFaulty, expected[kFaulty]) << TallyDifference(expected[kFaulty], atFaulty);
    EXPECT_EQ(faulty.BadPackets() + faulty.StrayBytes(), 0u);
  }

  RawClient observer(server.Port());
  observer.LogIn(server.Password());
  const std::string afterSet = fault.unplug ? RepState({{1, 85}}) : RepState({{0, 170}, {1, 85}});
  observer.Send("SetState 0 170 1 85\n");
  EXPECT_EQ(observer.ReadUntil("\n", Generous(milliseconds(5000))), afterSet);
  // Failed queries leave the commanded state of the failing board alone, and
  // the healthy board's answers keep agreeing with it.
  WaitForQueries(healthy, 2);
  EXPECT_EQ(ReportsWithin(observer, "GetState 0 1\n", [&] { return afterSet; }), afterSet);
  EXPECT_EQ(healthy.State(), 85);

  if (!fault.unplug) {
    // Once the board answers properly again, the server follows it.
    faulty.SetFault(sim::Fault::None);
    faulty.SetStateAtBoard(0x5A);
    healthy.SetStateAtBoard(0x3C);
    EXPECT_EQ(ReportsWithin(observer, "GetState 0 1\n",
                            [] {
                              return RepState({{0, 0x5A}, {1, 0x3C}});
                            }),
              RepState({{0, 0x5A}, {1, 0x3C}}));
  }
  EXPECT_TRUE(server.Server().IsRunning()) << server.Server().Describe();
}

INSTANTIATE_TEST_SUITE_P(Faults, BoardFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
