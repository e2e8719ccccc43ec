// RelayKeeper: pulses timed by the server, auto-off and interlocks, driven
// through the command lines of a Commander over one simulated board, and
// measured at the board by the arrival time of each packet.
#include "RelayKeeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "Commander.h"
#include "LoadSupport.h"
#include "ThreeBoardFixture.h"
#include "main.h"

using namespace std::string_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using boardtest::WaitUntil;
using testsupport::BoardPacket;
using testsupport::Generous;
using testsupport::SimulatedLine;

namespace {

// Late switch-offs are only failures beyond this; the timer itself is far
// more accurate on an idle machine (see the benchmark).
milliseconds Lateness() { return Generous(milliseconds(250)); }
// A packet may reach the simulator a little later than the server sent it,
// which shortens the interval the simulator sees by as much.
constexpr milliseconds kDeliverySlack{25};

// A Commander over one simulated board whose settings the test fills first.
class OneBoard {
 public:
  explicit OneBoard(const std::function<void(RBSettings&)>& configure = {}) {
    record_.Name = "Yard";
    record_.Port = line_.Sim().DevicePath();
    if (configure) configure(record_);
    settings_.push_back(&record_);
    boards_[0] = &line_.Board();
    commander_ = std::make_unique<Commander>(boards_, &settings_, 1);
  }

  Commander& TheCommander() { return *commander_; }
  sim::SimBoard& Sim() { return line_.Sim(); }
  RelayBoard& Board() { return line_.Board(); }
  SimulatedLine& Line() { return line_; }

  std::string Run(const std::string& line) {
    std::vector<char> bytes(line.begin(), line.end());
    std::vector<char> reply(kReplyBufferSize);
    const int n = commander_->RecivedCommand(bytes.data(), static_cast<int>(bytes.size()), reply.data());
    return std::string(reply.data(), static_cast<std::size_t>(n > 0 ? n : 0));
  }

  // Waits until the simulated board's relay is in the given state.
  bool WaitForRelay(int relay, bool on, milliseconds limit) {
    return WaitUntil([&] { return ((Sim().State() >> relay) & 1) == (on ? 1 : 0); }, limit);
  }
  // Waits until the board has received a packet (command, value).
  bool WaitForPacket(char command, int value, milliseconds limit = milliseconds(5000)) {
    return WaitUntil(
        [&] {
          for (const sim::StateChange& change : Sim().History()) {
            if (change.packet[2] == static_cast<unsigned char>(command) && change.packet[3] == value) return true;
          }
          return false;
        },
        limit);
  }

 private:
  SimulatedLine line_;
  RBSettings record_;
  std::vector<RBSettings*> settings_;
  RelayBoard* boards_[1] = {};
  std::unique_ptr<Commander> commander_;
};

bool IsPacket(const sim::StateChange& change, char command, int value) {
  return change.packet[2] == static_cast<unsigned char>(command) && change.packet[3] == value;
}

// Arrival time of the first packet (command, value) after from, if any.
std::optional<Clock::time_point> FirstPacket(const std::vector<sim::StateChange>& history, char command, int value,
                                             Clock::time_point from = Clock::time_point::min()) {
  for (const sim::StateChange& change : history) {
    if (change.at >= from && IsPacket(change, command, value)) return change.at;
  }
  return std::nullopt;
}

long long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// The interval between on and off lies within [expected - slack, expected + lateness].
void ExpectInterval(Clock::time_point on, Clock::time_point off, milliseconds expected) {
  EXPECT_GE(off - on, expected - kDeliverySlack) << Ms(off - on) << " ms";
  EXPECT_LE(off - on, expected + Lateness()) << Ms(off - on) << " ms";
}

// ---------------------------------------------------------------------------
// Pulses

TEST(RelayKeeperPulse, SwitchesOffWhenItsTimeHasPassed) {
  OneBoard board;
  board.Line().TakePackets();
  EXPECT_EQ(board.Run("SetPulse 0 1 3\n"), "RepState\0 0 2\n"s);
  ASSERT_TRUE(board.WaitForPacket('F', 1));

  const auto history = board.Sim().History();
  const auto on = FirstPacket(history, 'O', 1);
  const auto off = FirstPacket(history, 'F', 1);
  ASSERT_TRUE(on && off);
  ExpectInterval(*on, *off, milliseconds(300));
  EXPECT_EQ(board.Line().TakePackets(), (std::vector<std::string>{BoardPacket('O', 1), BoardPacket('F', 1)}));
  EXPECT_FALSE(board.TheCommander().keeper->SwitchOffAt(0, 1));
}

TEST(RelayKeeperPulse, SeveralRelaysEachKeepTheirOwnTime) {
  OneBoard board;
  board.Run("SetPulse 0 0 2 0 5 4\n");
  ASSERT_TRUE(board.WaitForPacket('F', 5));
  const auto history = board.Sim().History();
  ExpectInterval(*FirstPacket(history, 'O', 0), *FirstPacket(history, 'F', 0), milliseconds(200));
  ExpectInterval(*FirstPacket(history, 'O', 5), *FirstPacket(history, 'F', 5), milliseconds(400));
}

struct CancelCase {
  const char* what;
  std::string line;
  bool onAfter;    // the relay's state once the pulse would have ended
  int offPackets;  // 'F' packets for the relay: only the command's own
};

// Any later command that switches the relay cancels the pending switch-off.
TEST(RelayKeeperPulse, LaterCommandOnTheRelayCancelsIt) {
  const CancelCase cases[] = {
      {"SetRelay on", "SetRelay 0 1 1\n", true, 0},
      {"SetRelay off", "SetRelay 0 1 0\n", false, 1},
      {"SetState keeping it on", "SetState 0 2\n", true, 0},
      {"SetPress toggling it off", "SetPress 0 1\n", false, 0},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.what);
    OneBoard board;
    board.Run("SetPulse 0 1 2\n");
    board.Run(c.line);
    EXPECT_FALSE(board.TheCommander().keeper->SwitchOffAt(0, 1));
    std::this_thread::sleep_for(milliseconds(450));
    EXPECT_EQ((board.Sim().State() >> 1) & 1, c.onAfter ? 1 : 0);
    const auto history = board.Sim().History();
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [](const sim::StateChange& change) { return IsPacket(change, 'F', 1); }),
              c.offPackets);
  }
}

TEST(RelayKeeperPulse, CommandsOnOtherRelaysLeaveItRunning) {
  OneBoard board;
  board.Run("SetPulse 0 1 3\n");
  board.Run("SetRelay 0 2 1 0 0 0\n");
  board.Run("SetPress 0 4\n");
  ASSERT_TRUE(board.WaitForPacket('F', 1));
  const auto history = board.Sim().History();
  ExpectInterval(*FirstPacket(history, 'O', 1), *FirstPacket(history, 'F', 1), milliseconds(300));
}

TEST(RelayKeeperPulse, NewPulseRestartsIt) {
  OneBoard board;
  board.Run("SetPulse 0 1 3\n");
  std::this_thread::sleep_for(milliseconds(150));
  const Clock::time_point second = Clock::now();
  board.Run("SetPulse 0 1 3\n");
  ASSERT_TRUE(board.WaitForPacket('F', 1));
  const auto history = board.Sim().History();
  const auto secondOn = FirstPacket(history, 'O', 1, second);
  const auto off = FirstPacket(history, 'F', 1);
  ASSERT_TRUE(secondOn && off);
  ExpectInterval(*secondOn, *off, milliseconds(300));
}

}  // namespace
