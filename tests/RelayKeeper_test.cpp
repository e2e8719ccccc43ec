// RelayKeeper: pulses timed by the server, auto-off and interlocks, driven
// through the command lines of a Commander over one simulated board. Packets
// are timed where they leave, by the board's write observer: a busy machine
// can only make the gaps between them look longer, never shorter, which the
// simulator's reader, woken late, would.
#include "RelayKeeper.h"
#include "SwitchOnLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CommanderOnSims.h"
#include "LoadSupport.h"
#include "ProcFs.h"
#include "Protocol.h"
#include "RawClient.h"
#include "main.h"

using namespace std::string_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testsupport::BoardPacket;
using testsupport::Eventually;
using testsupport::Generous;

namespace {

// Late switch-offs are only failures beyond this; the timer itself is far
// more accurate on an idle machine (see the benchmark).
milliseconds Lateness() { return Generous(milliseconds(250)); }

bool IsPacket(const sim::StateChange& change, char command, int value) {
  return change.packet[2] == static_cast<unsigned char>(command) && change.packet[3] == value;
}

testsupport::SlotSpec Yard(const std::function<void(RBSettings&)>& configure) {
  testsupport::SlotSpec slot{"Yard"};
  slot.configure = configure;
  return slot;
}

// A Commander over one simulated board whose settings the test fills first,
// with the waits these tests share.
class OneBoard : public testsupport::CommanderOnSims {
 public:
  explicit OneBoard(const std::function<void(RBSettings&)>& configure = {}) : CommanderOnSims({Yard(configure)}) {}

  sim::SimBoard& Sim() { return Line(0).Sim(); }

  // The packets sent so far, timed where they left.
  std::vector<sim::StateChange> Sent() { return Line(0).Sent(); }
  // As Sent, once every packet sent so far has reached the board.
  std::vector<sim::StateChange> Settled() {
    Line(0).Settle();
    return Sent();
  }

  // Waits until a packet (command, value) has left and reached the board. The
  // board may see it before the sender has logged it as sent.
  bool WaitForPacket(char command, int value, milliseconds limit = milliseconds(5000)) {
    const auto has = [command, value](const std::vector<sim::StateChange>& history) {
      return std::any_of(history.begin(), history.end(),
                         [&](const sim::StateChange& change) { return IsPacket(change, command, value); });
    };
    return Eventually([&] { return has(Sent()) && has(Sim().History()); }, limit);
  }
};

// Time of the first packet (command, value) at or after from, if any.
std::optional<Clock::time_point> FirstPacket(const std::vector<sim::StateChange>& history, char command, int value,
                                             Clock::time_point from = Clock::time_point::min()) {
  for (const sim::StateChange& change : history) {
    if (change.at >= from && IsPacket(change, command, value)) return change.at;
  }
  return std::nullopt;
}

// The packets of a history, as BoardPacket writes them.
std::vector<std::string> PacketsOf(const std::vector<sim::StateChange>& history) {
  std::vector<std::string> packets;
  for (const sim::StateChange& change : history)
    packets.push_back(BoardPacket(static_cast<char>(change.packet[2]), change.packet[3]));
  return packets;
}

long long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// The interval between on and off lies within [expected, expected + lateness].
void ExpectInterval(Clock::time_point on, Clock::time_point off, milliseconds expected) {
  EXPECT_GE(off - on, expected) << Ms(off - on) << " ms";
  EXPECT_LE(off - on, expected + Lateness()) << Ms(off - on) << " ms";
}

// ---------------------------------------------------------------------------
// Pulses

TEST(RelayKeeperPulse, SwitchesOffWhenItsTimeHasPassed) {
  OneBoard board;
  board.Line(0).TakePackets();
  EXPECT_EQ(board.Run("SetPulse 0 1 3\n"), "RepState\0 0 2\n"s);
  ASSERT_TRUE(board.WaitForPacket('F', 1));

  const auto history = board.Sent();
  const auto on = FirstPacket(history, 'O', 1);
  const auto off = FirstPacket(history, 'F', 1);
  ASSERT_TRUE(on && off);
  ExpectInterval(*on, *off, milliseconds(300));
  EXPECT_EQ(board.Line(0).TakePackets(), (std::vector<std::string>{BoardPacket('O', 1), BoardPacket('F', 1)}));
  // The timer forgets the deadline just after its packet has left, so the
  // board may see the packet a moment before the deadline is gone.
  EXPECT_TRUE(Eventually([&] { return !board.TheCommander().keeper->SwitchOffAt(0, 1); }, milliseconds(2000)));
}

TEST(RelayKeeperPulse, SeveralRelaysEachKeepTheirOwnTime) {
  OneBoard board;
  board.Run("SetPulse 0 0 2 0 5 4\n");
  ASSERT_TRUE(board.WaitForPacket('F', 5));
  const auto history = board.Sent();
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
  const auto history = board.Sent();
  ExpectInterval(*FirstPacket(history, 'O', 1), *FirstPacket(history, 'F', 1), milliseconds(300));
}

TEST(RelayKeeperPulse, NewPulseRestartsIt) {
  OneBoard board;
  board.Run("SetPulse 0 1 3\n");
  std::this_thread::sleep_for(milliseconds(150));
  const Clock::time_point second = Clock::now();
  board.Run("SetPulse 0 1 3\n");
  ASSERT_TRUE(board.WaitForPacket('F', 1));
  const auto history = board.Sent();
  const auto secondOn = FirstPacket(history, 'O', 1, second);
  const auto off = FirstPacket(history, 'F', 1);
  ASSERT_TRUE(secondOn && off);
  ExpectInterval(*secondOn, *off, milliseconds(300));
}

// A poll that shows the relay off (a stale answer, or a flick at the board)
// and the next one that shows it on again leave the pulse's end where it was.
TEST(RelayKeeperPulse, PollsSeeingTheRelayOffAndOnAgainKeepItsEnd) {
  OneBoard board;
  board.Run("SetPulse 0 1 6\n");
  ASSERT_TRUE(board.WaitForPacket('O', 1));
  board.Sim().SetStateAtBoard(0x00);
  PollBoardsOnce(&board.TheCommander());
  board.Sim().SetStateAtBoard(0x02);
  PollBoardsOnce(&board.TheCommander());
  ASSERT_TRUE(board.WaitForPacket('F', 1));
  const auto history = board.Sent();
  ExpectInterval(*FirstPacket(history, 'O', 1), *FirstPacket(history, 'F', 1), milliseconds(600));
  EXPECT_EQ(board.Sim().State(), 0);
}

// ---------------------------------------------------------------------------
// Timers

// What GetTimer says is owed, with the time left in milliseconds.
std::vector<kestrova::protocol::PendingSwitch> Owed(OneBoard& board, const std::string& line = "GetTimer\n") {
  std::string reply = board.Run(line);
  EXPECT_FALSE(reply.empty());
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  const auto owed = kestrova::protocol::ParseRepTimer(reply);
  EXPECT_TRUE(owed.ok()) << reply;
  return owed.value;
}

struct TimerCase {
  const char* name;
  std::string before;  // run first
  std::string timer;   // the SetTimer line
  char first;          // the packet it sends at once
  char second;         // the packet it owes, one second later
};

const TimerCase kTimerCases[] = {
    {"OnFor", "", "SetTimer 0 1 1 1\n", 'O', 'F'},
    {"OffFor", "SetRelay 0 1 1\n", "SetTimer 0 1 0 1\n", 'F', 'O'},
    {"OffForARelayAlreadyOff", "", "SetTimer 0 1 0 1\n", 'F', 'O'},
};

class RelayKeeperTimer : public testing::TestWithParam<TimerCase> {};

TEST_P(RelayKeeperTimer, SwitchesBackWhenItsTimeHasPassed) {
  const TimerCase& c = GetParam();
  OneBoard board;
  if (!c.before.empty()) board.Run(c.before);
  board.Settled();
  const Clock::time_point asked = Clock::now();
  board.Run(c.timer);
  ASSERT_TRUE(Eventually([&] { return FirstPacket(board.Sent(), c.second, 1, asked).has_value(); },
                         Generous(milliseconds(5000))));
  board.Settled();
  const auto first = FirstPacket(board.Sent(), c.first, 1, asked);
  const auto second = FirstPacket(board.Sent(), c.second, 1, asked);
  ASSERT_TRUE(first && second);
  ExpectInterval(*first, *second, milliseconds(1000));
  EXPECT_EQ(board.Sim().State(), c.second == 'O' ? 0x02 : 0x00);
  EXPECT_TRUE(Eventually([&] { return Owed(board).empty(); }, milliseconds(2000)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayKeeperTimer, testing::ValuesIn(kTimerCases),
                         [](const testing::TestParamInfo<TimerCase>& row) { return std::string(row.param.name); });

TEST(RelayKeeperTimers, GetTimerTellsWhatEachRelayIsOwedAndWhen) {
  OneBoard board([](RBSettings& record) { record.Relays[4].AutoOffMs = 90000; });
  board.Run("SetTimer 0 1 1 60\n");
  board.Run("SetTimer 0 2 0 30 0 6 1 604800\n");
  board.Run("SetPulse 0 3 50\n");
  board.Run("SetRelay 0 4 1\n");
  const std::vector<kestrova::protocol::PendingSwitch> owed = Owed(board);
  ASSERT_EQ(owed.size(), 5u);
  const struct {
    int relay;
    bool after;
    std::uint32_t ms;
  } expected[] = {{1, false, 60000}, {2, true, 30000}, {3, false, 5000}, {4, false, 90000}, {6, false, 604800000}};
  for (std::size_t i = 0; i < owed.size(); ++i) {
    EXPECT_EQ(owed[i].board, 0);
    EXPECT_EQ(owed[i].relay, expected[i].relay);
    EXPECT_EQ(owed[i].valueAfter, expected[i].after) << owed[i].relay;
    EXPECT_LE(owed[i].msLeft, expected[i].ms) << owed[i].relay;
    EXPECT_GT(owed[i].msLeft + Generous(milliseconds(2000)).count(), expected[i].ms) << owed[i].relay;
  }
  EXPECT_EQ(Owed(board, "GetTimer 0 0\n").size(), 10u);  // a board named twice is listed twice
  EXPECT_TRUE(Owed(board, "GetTimer 1\n").empty());
}

// A GetTimer that comes while a timer's switch is being made waits for it,
// so a switch whose change has already been told (to a watcher, say) is
// never listed as still owed: a client that reads the timers on the change
// would otherwise show a countdown that no later change ends. The GetTimer
// here is asked from the state observer, right when the switch-off changes
// the state, and given time to answer before the switch goes on.
TEST(RelayKeeperTimers, ASwitchAlreadyToldIsNoLongerOwed) {
  std::mutex mutex;
  bool sawOn = false;
  std::future<std::vector<kestrova::protocol::PendingSwitch>> asked;  // guarded by mutex
  OneBoard board;
  board.Line(0).Board().ChainStateObserver([&](unsigned char state) {
    std::unique_lock<std::mutex> lock(mutex);
    if ((state & 0x02) != 0) sawOn = true;
    if ((state & 0x02) != 0 || !sawOn || asked.valid()) return;
    asked = std::async(std::launch::async, [&board] { return Owed(board); });
    asked.wait_for(milliseconds(200));
  });
  board.Run("SetTimer 0 1 1 1\n");
  ASSERT_TRUE(Eventually(
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        return asked.valid();
      },
      Generous(milliseconds(5000))));
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(asked.get().empty());
}

TEST(RelayKeeperTimers, ALaterCommandOnTheRelayCancelsIt) {
  OneBoard board;
  board.Run("SetTimer 0 1 1 1 0 2 0 1\n");
  board.Run("SetRelay 0 1 1\n");
  board.Run("SetPress 0 2\n");  // on again, by hand
  EXPECT_TRUE(Owed(board).empty());
  std::this_thread::sleep_for(milliseconds(1300));
  EXPECT_EQ(board.Sim().State(), 0x06);
}

TEST(RelayKeeperTimers, AShorterAutoOffWins) {
  OneBoard board([](RBSettings& record) { record.Relays[2].AutoOffMs = 300; });
  board.Run("SetTimer 0 2 1 60\n");
  ASSERT_TRUE(board.WaitForPacket('F', 2));
  const auto history = board.Sent();
  ExpectInterval(*FirstPacket(history, 'O', 2), *FirstPacket(history, 'F', 2), milliseconds(300));
  EXPECT_TRUE(Owed(board).empty());
}

// The switch-on a timer owes goes through the interlock as a command's does:
// the other relay of the group goes off first, and the dead time is kept.
TEST(RelayKeeperTimers, ASwitchOnThatFallsDueKeepsTheInterlock) {
  OneBoard board([](RBSettings& record) { record.Interlocks.push_back({0x06, 400}); });
  board.Run("SetTimer 0 1 0 1\n");
  board.Run("SetRelay 0 2 1\n");
  ASSERT_TRUE(board.WaitForPacket('O', 1, milliseconds(8000)));
  const auto history = board.Sent();
  const auto off2 = FirstPacket(history, 'F', 2);
  const auto on1 = FirstPacket(history, 'O', 1);
  ASSERT_TRUE(off2 && on1);
  EXPECT_GE(*on1 - *off2, milliseconds(400)) << Ms(*on1 - *off2) << " ms";
  EXPECT_EQ(board.Sim().State(), 0x02);
}

// ---------------------------------------------------------------------------
// Auto-off

void PumpAutoOff(RBSettings& record) { record.Relays[2].AutoOffMs = 300; }

TEST(RelayKeeperAutoOff, AfterACommandCountedFromTheFirstSwitchOn) {
  OneBoard board(PumpAutoOff);
  board.Run("SetRelay 0 2 1\n");
  std::this_thread::sleep_for(milliseconds(150));
  board.Run("SetRelay 0 2 1\n");  // still on: its on-time is not extended
  ASSERT_TRUE(board.WaitForPacket('F', 2));
  const auto history = board.Sent();
  ExpectInterval(*FirstPacket(history, 'O', 2), *FirstPacket(history, 'F', 2), milliseconds(300));
}

TEST(RelayKeeperAutoOff, CutsALongerPulseShort) {
  OneBoard board(PumpAutoOff);
  board.Run("SetPulse 0 2 50\n");
  ASSERT_TRUE(board.WaitForPacket('F', 2));
  const auto history = board.Sent();
  ExpectInterval(*FirstPacket(history, 'O', 2), *FirstPacket(history, 'F', 2), milliseconds(300));
}

TEST(RelayKeeperAutoOff, AfterStartUp) {
  OneBoard board([](RBSettings& record) {
    PumpAutoOff(record);
    record.Relays[2].InitState = true;
  });
  ASSERT_TRUE(board.WaitForPacket('F', 2));
  const auto history = board.Sent();
  ASSERT_GE(history.size(), 3u);
  ASSERT_TRUE(IsPacket(history[1], 'S', 0x04));
  ExpectInterval(history[1].at, *FirstPacket(history, 'F', 2), milliseconds(300));
  EXPECT_EQ(board.Sim().State(), 0);
}

TEST(RelayKeeperAutoOff, AfterAChangeMadeAtTheBoard) {
  OneBoard board(PumpAutoOff);
  board.Sim().SetStateAtBoard(0x06);
  const Clock::time_point pollStart = Clock::now();
  PollBoardsOnce(&board.TheCommander());
  const Clock::time_point pollEnd = Clock::now();
  ASSERT_TRUE(board.WaitForPacket('F', 2));
  const Clock::time_point off = *FirstPacket(board.Sent(), 'F', 2);
  EXPECT_GE(off - pollStart, milliseconds(300)) << Ms(off - pollStart) << " ms";
  EXPECT_LE(off - pollEnd, milliseconds(300) + Lateness()) << Ms(off - pollEnd) << " ms";
  EXPECT_EQ(board.Sim().State(), 0x02);  // relay 1 has no limit
}

TEST(RelayKeeperAutoOff, NothingLeftToDoOnceSwitchedOffEarly) {
  OneBoard board(PumpAutoOff);
  board.Run("SetRelay 0 2 1\n");
  board.Run("SetState 0 0\n");
  EXPECT_FALSE(board.TheCommander().keeper->SwitchOffAt(0, 2));
  std::this_thread::sleep_for(milliseconds(450));
  EXPECT_FALSE(FirstPacket(board.Sim().History(), 'F', 2));
}

// ---------------------------------------------------------------------------
// Interlocks

constexpr milliseconds kDeadTime{200};
constexpr unsigned char kMotor = 0x03;  // relays 0 (up) and 1 (down)

void MotorInterlock(RBSettings& record) { record.Interlocks.push_back(InterlockSettings{kMotor, 200}); }

int CountBits(unsigned value) {
  int count = 0;
  for (; value != 0; value &= value - 1) ++count;
  return count;
}

// Replays the packets of a board: never two relays of the group on, and every
// switch-on of a member at least dead after the last switch-off of any other
// member. Returns the number of switch-ons.
int CheckInterlock(const std::vector<sim::StateChange>& history, unsigned char group, milliseconds dead,
                   unsigned char before) {
  std::optional<Clock::time_point> lastOff[8];
  unsigned char state = before;
  int switchOns = 0;
  for (const sim::StateChange& change : history) {
    EXPECT_LE(CountBits(change.state & group), 1) << "state " << int(change.state);
    for (int r = 0; r < 8; ++r) {
      if (((group >> r) & 1) == 0) continue;
      const bool was = ((state >> r) & 1) != 0;
      const bool is = ((change.state >> r) & 1) != 0;
      if (was && !is) lastOff[r] = change.at;
      if (!was && is) {
        ++switchOns;
        for (int m = 0; m < 8; ++m) {
          if (m == r || ((group >> m) & 1) == 0 || !lastOff[m]) continue;
          EXPECT_GE(change.at - *lastOff[m], dead)
              << "relay " << r << " on " << Ms(change.at - *lastOff[m]) << " ms after relay " << m << " went off";
        }
      }
    }
    state = change.state;
  }
  return switchOns;
}

// For a server in its own process, whose packets are seen only by the
// simulator: its reader stamps a packet when it gets to it, which may be late,
// so only the states it went through are checked (returns the switch-ons).
int CheckStates(const std::vector<sim::StateChange>& history, unsigned char before) {
  return CheckInterlock(history, kMotor, milliseconds(0), before);
}

struct InterlockCase {
  const char* what;
  std::vector<std::string> before;  // run first
  std::string line;
  std::string reply;
  std::vector<std::string> packets;  // at the board, for line alone
  // the packets between which the dead time must pass, by index in packets
  int offPacket = -1;
  int onPacket = -1;
};

TEST(RelayKeeperInterlock, CommandsSwitchTheOtherOffAndWaitTheDeadTime) {
  const InterlockCase cases[] = {
      {"SetRelay up after down",
       {"SetRelay 0 1 1\n"},
       "SetRelay 0 0 1\n",
       "RepState\0 0 1\n"s,
       {BoardPacket('F', 1), BoardPacket('O', 0)},
       0,
       1},
      {"SetPulse down after up",
       {"SetRelay 0 0 1\n"},
       "SetPulse 0 1 100\n",
       "RepState\0 0 2\n"s,
       {BoardPacket('F', 0), BoardPacket('O', 1)},
       0,
       1},
      {"SetState from up to down",
       {"SetRelay 0 0 1\n"},
       "SetState 0 6\n",
       "RepState\0 0 6\n"s,
       {BoardPacket('S', 0x04), BoardPacket('S', 0x06)},
       0,
       1},
      {"SetState with both on is skipped", {"SetRelay 0 0 1\n"}, "SetState 0 3\n", "RepState\0 0 1\n"s, {}},
      {"SetState with both on, other board still set",
       {},
       "SetState 0 7 0 4\n",
       "RepState\0 0 4\n"s,
       {BoardPacket('S', 0x04)}},
      {"SetPress toggles an interlocked relay on with its on packet",
       {"SetRelay 0 1 1\n"},
       "SetPress 0 0\n",
       "RepState\0 0 1\n"s,
       {BoardPacket('F', 1), BoardPacket('O', 0)},
       0,
       1},
      {"SetPress toggles an interlocked relay off with its off packet",
       {"SetRelay 0 0 1\n"},
       "SetPress 0 0\n",
       "RepState\0 0 0\n"s,
       {BoardPacket('F', 0)}},
      {"SetRelay off of the other relay needs no wait",
       {"SetRelay 0 0 1\n"},
       "SetRelay 0 1 0\n",
       "RepState\0 0 1\n"s,
       {BoardPacket('F', 1)}},
      {"relays outside the group are free",
       {"SetRelay 0 0 1\n"},
       "SetRelay 0 2 1\n",
       "RepState\0 0 5\n"s,
       {BoardPacket('O', 2)}},
  };
  for (const InterlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    OneBoard board(MotorInterlock);
    for (const std::string& line : c.before) board.Run(line);
    board.Line(0).TakePackets();
    const unsigned char state = board.Sim().State();

    EXPECT_EQ(board.Run(c.line), c.reply);
    const auto history = board.Settled();
    EXPECT_EQ(PacketsOf(history), c.packets);
    CheckInterlock(history, kMotor, kDeadTime, state);
    if (c.offPacket >= 0) {
      ASSERT_GT(history.size(), static_cast<std::size_t>(c.onPacket));
      EXPECT_GE(history[c.onPacket].at - history[c.offPacket].at, kDeadTime);
    }
  }
}

TEST(RelayKeeperInterlock, StartUpWaitsTheDeadTimeBeforeAnInitiallyOnRelay) {
  const Clock::time_point start = Clock::now();
  OneBoard board([](RBSettings& record) {
    MotorInterlock(record);
    record.Relays[1].InitState = true;
  });
  const auto history = board.Settled();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(IsPacket(history[0], 'S', 0x00));
  EXPECT_TRUE(IsPacket(history[1], 'S', 0x02));
  EXPECT_GE(history[1].at - start, kDeadTime);
}

TEST(RelayKeeperInterlock, BothSeenOnAtTheBoardAreSwitchedOff) {
  OneBoard board(MotorInterlock);
  board.Line(0).TakePackets();
  board.Sim().SetStateAtBoard(0x07);
  PollBoardsOnce(&board.TheCommander());
  EXPECT_EQ(PacketsOf(board.Settled()), (std::vector<std::string>{BoardPacket('F', 0), BoardPacket('F', 1)}));
  EXPECT_EQ(board.Sim().State(), 0x04);
}

// Clients racing opposite directions with every kind of command: the board
// never has both on, and the dead time always passes in between.
TEST(RelayKeeperInterlock, HoldsUnderClientsRacingOppositeDirections) {
  constexpr int kClients = 4;
  const int rounds = testsupport::Scaled(30, 12);
  OneBoard board([](RBSettings& record) { record.Interlocks.push_back(InterlockSettings{kMotor, 60}); });
  board.Line(0).TakePackets();
  const unsigned char before = board.Sim().State();
  const char* lines[] = {"SetRelay 0 0 1\n", "SetRelay 0 1 1\n", "SetPulse 0 0 1\n", "SetPulse 0 1 1\n",
                         "SetState 0 1\n",   "SetState 0 6\n",   "SetPress 0 0\n",   "SetPress 0 1\n",
                         "SetRelay 0 0 0\n", "SetState 0 3\n"};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::minstd_rand random(static_cast<unsigned>(c + 1));
      for (int i = 0; i < rounds; ++i) board.Run(lines[random() % std::size(lines)]);
    });
  }
  for (std::thread& client : clients) client.join();
  std::this_thread::sleep_for(milliseconds(300));  // pending pulses end
  const int switchOns = CheckInterlock(board.Settled(), kMotor, milliseconds(60), before);
  EXPECT_GT(switchOns, kClients);
}

// The same race through the real server: TCP clients, each on its own
// session, switch a gate motor's two directions, and the poller runs beside them.
TEST(RelayKeeperInterlock, HoldsInTheServerUnderRacingClients) {
  constexpr int kClients = 4;
  const int rounds = testsupport::Scaled(25, 10);
  testsupport::ServerOptions options;
  testsupport::BoardSpec gate = testsupport::RelayBoardSpec("Gate", 0x00, 0x00);
  gate.relays += "<Interlock Relays=\"1 2\" DeadTimeMs=\"80\"/>";
  options.boards = {gate};
  testsupport::RunningServer server(options);
  const unsigned char before = server.Board(0).State();
  const char* lines[] = {"SetRelay 0 0 1\n", "SetRelay 0 1 1\n", "SetPulse 0 0 1\n", "SetPulse 0 1 1\n",
                         "SetState 0 1\n",   "SetState 0 2\n",   "SetPress 0 0\n",   "SetPress 0 1\n"};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testsupport::Guarded([&] {
        testsupport::RawClient client(server.Port());
        client.LogIn(server.Password());
        std::minstd_rand random(static_cast<unsigned>(c + 11));
        for (int i = 0; i < rounds; ++i) {
          client.Send(lines[random() % std::size(lines)]);
          EXPECT_EQ(client.ReadUntil("\n", Generous(milliseconds(5000))).compare(0, 9, "RepState\0"s), 0);
        }
      });
    });
  }
  for (std::thread& client : clients) client.join();
  // Pending pulses end; the last on-packet has long reached the board.
  std::this_thread::sleep_for(milliseconds(400));
  const int switchOns = CheckStates(server.Board(0).History(), before);
  EXPECT_GT(switchOns, kClients);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interlock waits: first come, first served, and bounded

// Runs each line on a thread of its own, the next once the one before waits
// in the board's line; the replies, by line.
class WaitingLines {
 public:
  WaitingLines(OneBoard& board, const std::vector<std::string>& lines) : replies_(lines.size()) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      threads_.emplace_back([&board, &lines, this, i] { replies_[i] = board.Run(lines[i]); });
      EXPECT_TRUE(Eventually([&] { return board.TheCommander().keeper->WaitingSwitchOns(0) == i + 1; },
                             Generous(milliseconds(2000))))
          << "line " << i;
    }
  }
  // Joins the threads and returns the replies.
  std::vector<std::string> Replies() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return replies_;
  }
  ~WaitingLines() { Replies(); }

 private:
  std::vector<std::string> replies_;
  std::vector<std::thread> threads_;
};

// A switch-on that cannot be served in bounded time switches nothing on, and
// its reply shows the state as it is: refused at once when its group's line
// is full, or once it has waited its longest in line.
TEST(RelayKeeperInterlockWait, SwitchOnsBeyondTheBoundsAreRefused) {
  {
    SCOPED_TRACE("the line is full");
    OneBoard board([](RBSettings& record) { record.Interlocks.push_back(InterlockSettings{kMotor, 2000}); });
    board.Run("SetRelay 0 1 1\n");
    const std::vector<std::string> lines(SwitchOnLine::kMaxWaiting, "SetRelay 0 0 1\n");
    WaitingLines waiting(board, lines);
    // The ones waiting have switched relay 1 off; relay 0 is not on yet.
    EXPECT_EQ(board.Run("SetRelay 0 0 1\n"), "RepState\0 0 0\n"s);
    for (const std::string& reply : waiting.Replies()) EXPECT_EQ(reply, "RepState\0 0 1\n"s);
  }
  {
    SCOPED_TRACE("the turn does not come in time");
    // Each turn takes the dead time; the fourth in line would have its turn
    // only after three of them, past the bound of its wait.
    constexpr milliseconds kLongDead{3000};  // as in the settings below
    static_assert(3 * kLongDead > RelayKeeper::kLineWait + kLongDead, "the fourth must wait too long");
    static_assert(2 * kLongDead < RelayKeeper::kLineWait + kLongDead, "the third must be served");
    OneBoard board([](RBSettings& record) { record.Interlocks.push_back(InterlockSettings{kMotor, 3000}); });
    const std::vector<std::string> lines = {"SetRelay 0 0 1\n", "SetRelay 0 1 1\n", "SetRelay 0 0 1\n",
                                            "SetRelay 0 1 1\n"};
    WaitingLines waiting(board, lines);
    const std::vector<std::string> replies = waiting.Replies();
    // The first two replies may already show the next one's switch-off, which
    // can come between a switch-on and its reply; the packets tell who was
    // served: the first three in turn, the fourth not at all.
    const std::vector<sim::StateChange> sent = board.Settled();
    std::vector<std::string> switched;
    for (const std::string& packet : PacketsOf(sent)) {
      if (packet != BoardPacket('S', 0)) switched.push_back(packet);
    }
    EXPECT_EQ(switched, (std::vector<std::string>{BoardPacket('O', 0), BoardPacket('F', 0), BoardPacket('O', 1),
                                                  BoardPacket('F', 1), BoardPacket('O', 0)}));
    // Refused while the third waits its dead time, with both off.
    EXPECT_EQ(replies[3], "RepState\0 0 0\n"s);
    EXPECT_EQ(replies[2], "RepState\0 0 1\n"s);
    CheckInterlock(sent, kMotor, kLongDead, 0);
  }
}

// Interlock waits in the server

// A gate motor whose two directions (relays 0 and 1) share a group with a
// 200 ms dead time, on the real server.
testsupport::ServerOptions GateMotorServer() {
  testsupport::ServerOptions options;
  testsupport::BoardSpec gate = testsupport::RelayBoardSpec("Gate", 0x00, 0x00);
  gate.relays += "<Interlock Relays=\"1 2\" DeadTimeMs=\"200\"/>";
  options.boards = {gate};
  return options;
}

// Logs in (counted in loggedIn), then sends line and reads its reply, again
// and again until stop is set; counts the replies that came.
void CommandUntilStopped(const testsupport::RunningServer& server, const std::string& line,
                         const std::atomic<bool>& stop, std::atomic<int>& loggedIn, std::atomic<int>& replies) {
  testsupport::Guarded([&] {
    testsupport::RawClient client(server.Port());
    client.LogIn(server.Password());
    ++loggedIn;
    while (!stop.load()) {
      client.Send(line);
      const std::string reply = client.ReadUntil("\n", Generous(milliseconds(8000)));
      if (reply.compare(0, 9, "RepState\0"s) != 0) return;
      ++replies;
    }
  });
}

// Two clients keep asking for one direction, two for the other: every one of
// them gets its replies, since a waiting switch-on keeps its place in line.
TEST(RelayKeeperInterlockWait, RacingClientsForBothDirectionsAreAllServed) {
  testsupport::RunningServer server(GateMotorServer());
  const unsigned char before = server.Board(0).State();
  const std::string lines[] = {"SetRelay 0 0 1\n", "SetRelay 0 1 1\n", "SetRelay 0 0 1\n", "SetRelay 0 1 1\n"};
  std::atomic<bool> stop{false};
  std::atomic<int> loggedIn{0};
  std::atomic<int> replies[std::size(lines)] = {};
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < std::size(lines); ++c) {
    clients.emplace_back([&, c] { CommandUntilStopped(server, lines[c], stop, loggedIn, replies[c]); });
  }
  EXPECT_TRUE(Eventually([&] { return loggedIn == static_cast<int>(std::size(lines)); }, Generous(milliseconds(5000))));
  std::this_thread::sleep_for(milliseconds(3000));
  stop = true;
  for (std::thread& client : clients) client.join();
  for (std::size_t c = 0; c < std::size(lines); ++c) {
    EXPECT_GE(replies[c].load(), 2) << "client " << c << ": " << lines[c];
  }
  CheckStates(server.Board(0).History(), before);
}

// Sessions that ask for one direction and go at once, while two clients keep
// asking for the other: no thread stays behind waiting for a session that is
// gone, so the server's thread count comes back to what the two clients use.
TEST(RelayKeeperInterlockWait, SessionsThatLeaveWhileWaitingLeaveNoThreadBehind) {
  testsupport::RunningServer server(GateMotorServer());
  const pid_t pid = server.Server().Pid();
  const int baseThreads = testsupport::ServingThreads(pid);
  ASSERT_GT(baseThreads, 0);
  const unsigned char before = server.Board(0).State();
  std::atomic<bool> stop{false};
  std::atomic<int> loggedIn{0};
  std::atomic<int> replies[2] = {};
  std::vector<std::thread> hammers;
  for (std::atomic<int>& count : replies) {
    hammers.emplace_back([&] { CommandUntilStopped(server, "SetRelay 0 1 1\n", stop, loggedIn, count); });
  }
  // The other direction is on and kept on before the first session asks.
  const bool started = Eventually([&] { return replies[0] > 0 && replies[1] > 0; }, Generous(milliseconds(5000)));
  EXPECT_TRUE(started);
  const int leaving = started ? testsupport::Scaled(40, 20) : 0;
  int most = 0;
  testsupport::Guarded([&] {
    for (int i = 0; i < leaving; ++i) {
      testsupport::RawClient client(server.Port());
      client.LogIn(server.Password());
      client.Send("SetRelay 0 0 1\n");
      client.Close();
      most = std::max(most, testsupport::ServingThreads(pid));
    }
  });
  // The two clients' sessions, and a few that are still finishing.
  constexpr int kLeeway = 4;
  const bool settled = Eventually([&] { return testsupport::ServingThreads(pid) <= baseThreads + 2 + kLeeway; },
                                  Generous(milliseconds(10000)));
  const int threads = testsupport::ServingThreads(pid);
  stop = true;
  for (std::thread& hammer : hammers) hammer.join();
  EXPECT_TRUE(settled) << threads << " threads, " << baseThreads << " before; at most " << most << " during";
  CheckStates(server.Board(0).History(), before);
}
