// Commander: dispatch, the argument parser, the six handlers and the two reply
// builders, on three configured boards (two simulated, one that failed to open).
#include "Commander.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CommanderOnSims.h"
#include "Eventually.h"
#include "LoadSupport.h"
#include "Protocol.h"

using namespace std::string_literals;
using testsupport::BoardPacket;
using testsupport::CommanderOnSims;
using testsupport::ThreeBoardSlots;

namespace {

// Reply bytes as the client sees them.
const std::string kHallNames = "RepNames 0 Hall\0Door\0Lamp\0Fan\0Bell\0Gate\0Pump\0Heat\0Spare\0\n"s;
// Names come from the settings, not from the line, so the board whose port never opened still has
// a names reply. The s suffix keeps the embedded NULs; built from a plain literal, the string
// would end after "Cellar".
const std::string kCellarNames =
    "RepNames 1 Cellar\0Relay 1\0Relay 2\0Relay 3\0Relay 4\0Relay 5\0Relay 6\0Relay 7\0Relay 8\0\n"s;
const std::string kGardenNames =
    "RepNames 2 Garden\0Relay 1\0Relay 2\0Relay 3\0Relay 4\0Relay 5\0Relay 6\0Relay 7\0Relay 8\0\n"s;
// The count covers configured slots, so the board that failed to open is included.
const std::string kCount = "RepCount 3\n";
// The usual starting state: Hall at 5 (relays 0 and 2 on), Garden at 0. Board 1 is left out
// because state lines list present boards only. It is also the reply to a set command whose groups
// were all skipped, since such a command still reports the states.
const std::string kUnchanged = "RepState\0 0 5 2 0\n"s;

// ---------------------------------------------------------------------------
// GetNumbers

struct NumbersCase {
  const char* what;
  std::string text;
  int length;  // -1: the whole text
  // Empty both for a text without numbers and for a refused one, since GetNumbers reports the two
  // alike, with a count of 0.
  std::vector<int> expected;
};

std::string Repeat(const std::string& token, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += token;
  return text;
}

// Taking i modulo 250 keeps each number below 256, so that a long list tests the limit on the
// count and not the refusal of large values. After 249 the numbers start again at 0.
std::string Counting(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += ' ' + std::to_string(i % 250);
  return text + "\n";
}

// Must use the same formula as Counting. A count of 255 gives the expected result for both the
// 255-number and the 300-number text: 0 to 249, then 0 to 4.
std::vector<int> CountingList(int count) {
  std::vector<int> list;
  for (int i = 0; i < count; ++i) list.push_back(i % 250);
  return list;
}

// A bad token or a value above 255, met before the list is full, refuses the whole text, so " 3
// 256" yields nothing rather than 3. Negative numbers are accepted down to -2147483648 and stored
// modulo 256: -300 + 512 = 212. Reading ends at the first line feed, at the given length or after
// the 255th number, whichever comes first, and what lies beyond cannot cause a refusal.
TEST(GetNumbers, ReadsArgumentTexts) {
  const NumbersCase cases[] = {
      {"two numbers", " 3 7\n", -1, {3, 7}},
      {"nothing", "", 0, {}},
      {"line feed only", "\n", -1, {}},
      {"blanks only", "   \n", -1, {}},
      {"directly after the word", "5\n", -1, {5}},
      {"256 refuses all", " 3 256\n", -1, {}},
      {"255 is the largest", " 255\n", -1, {255}},
      {"minus one", " -1\n", -1, {255}},
      {"minus 300", " -300\n", -1, {212}},
      {"minus 256", " -256\n", -1, {0}},
      {"plus sign", " +7\n", -1, {7}},
      {"lone sign", " -\n", -1, {}},
      {"sign then blank", " + 3\n", -1, {}},
      {"two signs", " +-3\n", -1, {}},
      {"word", " 3 x\n", -1, {}},
      {"comma", " 3,4\n", -1, {}},
      {"hexadecimal", " 0x10\n", -1, {}},
      {"NUL inside the line", " 3\0 4\n"s, -1, {}},
      {"carriage return", " 3 \r\n", -1, {3}},
      {"tab, CR, VT, FF", "\t3\r\v\f4 \t\n", -1, {3, 4}},
      {"digits after the line feed", " 3 7\n45 6", -1, {3, 7}},
      {"bad token after the line feed", " 3 7\nx", -1, {3, 7}},
      {"length ends before the line feed", " 3 71\n", 4, {3, 7}},
      {"length cuts a number", "123\n", 2, {12}},
      {"no line feed at all", "12 4", -1, {12, 4}},
      {"leading zeros", " 0000000000003\n", -1, {3}},
      {"many leading zeros", " 000000000000000000000000000000000255\n", -1, {255}},
      {"zeros only", " 00000000000000000000000000000\n", -1, {0}},
      {"negative with zeros", " -000000000000000000001\n", -1, {255}},
      {"2147483647", " 2147483647\n", -1, {}},
      {"2147483648", " 2147483648\n", -1, {}},
      {"-2147483648 fits", " -2147483648\n", -1, {0}},
      {"-2147483649", " -2147483649\n", -1, {}},
      {"very long number", " 3 99999999999999999999999999\n", -1, {}},
      {"very long negative", " -99999999999999999999999999\n", -1, {}},
      {"255 numbers", Counting(255), -1, CountingList(255)},
      {"300 numbers stop at 255", Counting(300), -1, CountingList(255)},
      {"a bad token after the 255th is not read", Repeat(" 9", 255) + " x\n", -1, std::vector<int>(255, 9)},
  };
  for (const NumbersCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int length = c.length < 0 ? static_cast<int>(c.text.size()) : c.length;
    // A heap block of exactly the text's size, without a terminator. A read past the given text
    // then leaves the block, where a memory checker can see it, instead of landing on the NUL that
    // std::string keeps at its end.
    auto text = std::make_unique<char[]>(c.text.size());
    std::copy(c.text.begin(), c.text.end(), text.get());
    auto list = std::make_unique<unsigned char[]>(kNumberListSize);
    // A filler that is not zero shows up a count that was never written: list[0] would read 238
    // and the comparison below would fail, where zeroed memory would pass for an empty list.
    std::fill(list.get(), list.get() + kNumberListSize, 0xEE);

    GetNumbers(list.get(), text.get(), length);

    // The first byte is the count and the numbers follow from index 1. A count held in one byte
    // cannot exceed 255, which is why longer lists have to be cut there.
    std::vector<int> got(list.get() + 1, list.get() + 1 + list[0]);
    EXPECT_EQ(got, c.expected);
    // Every path out, refusals included, leaves the conversion lock free.
    ASSERT_EQ(pthread_mutex_trylock(&mutex1), 0);
    // The successful trylock above took the lock, so it has to be given back before the next row
    // calls GetNumbers.
    pthread_mutex_unlock(&mutex1);
  }
}

// ---------------------------------------------------------------------------
// Construction

TEST(CommanderStartup, PushesMaskThenInitialStateToPresentBoards) {
  CommanderOnSims fixture(ThreeBoardSlots());
  Commander& commander = fixture.TheCommander();

  EXPECT_EQ(MainCommander, &commander);
  // The failed board keeps its slot, so indices in commands match the configuration whichever
  // boards are present.
  EXPECT_EQ(commander.boardCount, 3);
  // Board 0: mask 0x08 clears nothing of state 0, then the initial state 5.
  // The other order would send 5 twice.
  EXPECT_EQ(fixture.StartupPackets(0), (std::vector<std::string>{BoardPacket('S', 0x00), BoardPacket('S', 0x05)}));
  // With no momentary relays and nothing initially on, both steps send the same byte. Two packets
  // are still expected: neither step is dropped for being redundant.
  EXPECT_EQ(fixture.StartupPackets(2), (std::vector<std::string>{BoardPacket('S', 0x00), BoardPacket('S', 0x00)}));
  EXPECT_EQ(fixture.Line(0).Board().AstabileMask(), 0x08);
  EXPECT_EQ(fixture.Line(0).Board().State(), 5);
  EXPECT_EQ(fixture.Line(2).Board().AstabileMask(), 0x00);
  // This is what the relays themselves hold after the packets arrived, whereas Board().State()
  // above is the server's cached copy. Checking both shows that the two agree.
  EXPECT_EQ(fixture.Line(0).Sim().State(), 5);
}

// A slot whose port failed to open and an index outside the configuration, negative ones included,
// give the same null result, so one null check covers both.
TEST(CommanderStartup, GetBoardYieldsOnlyPresentConfiguredBoards) {
  CommanderOnSims fixture(ThreeBoardSlots());
  Commander& commander = fixture.TheCommander();
  EXPECT_EQ(commander.GetBoard(0), &fixture.Line(0).Board());
  EXPECT_EQ(commander.GetBoard(2), &fixture.Line(2).Board());
  for (int index : {1, 3, 255, -1}) EXPECT_EQ(commander.GetBoard(index), nullptr) << index;
}

// How each start policy treats a board that kept its relays while the server
// was away: Hall's simulator holds relays 1 and 3 (momentary) on.
struct StartCase {
  // Becomes part of the generated test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  StartPolicy policy;
  std::optional<std::uint8_t> stored;
  std::vector<std::string> packets;  // what Hall receives at start
  unsigned char state;               // Hall's state afterwards
};

// A query packet carries its command letter a second time as the value byte, so the expected query
// is BoardPacket('G', 'G').
const unsigned char kQuery = 'G';

// Hall's mask is 0x08. Keep takes the relays it finds, 0x0A, and clears the momentary one: 0x0A &
// ~0x08 = 0x02. Restore does the same to the stored byte: 0x0D & ~0x08 = 0x05. The rows that must
// ignore the store hold 0x0C, which would give 0x04 if it were used, a value no row expects.
// Restore with nothing stored falls back to the packets of Init.
const StartCase kStartCases[] = {
    // The mask first (clearing nothing the server knows of), then InitState.
    {"Init", StartPolicy::Init, std::nullopt, {BoardPacket('S', 0x00), BoardPacket('S', 0x05)}, 0x05},
    {"InitIgnoresTheStore", StartPolicy::Init, 0x0C, {BoardPacket('S', 0x00), BoardPacket('S', 0x05)}, 0x05},
    // Asked first; only the momentary relay goes off.
    {"Keep", StartPolicy::Keep, std::nullopt, {BoardPacket('G', kQuery), BoardPacket('S', 0x02)}, 0x02},
    {"KeepIgnoresTheStore", StartPolicy::Keep, 0x0C, {BoardPacket('G', kQuery), BoardPacket('S', 0x02)}, 0x02},
    // One packet: the stored state without the momentary relay.
    {"Restore", StartPolicy::Restore, 0x0D, {BoardPacket('S', 0x05)}, 0x05},
    {"RestoreWithoutAStoredState",
     StartPolicy::Restore,
     std::nullopt,
     {BoardPacket('S', 0x00), BoardPacket('S', 0x05)},
     0x05},
};

// GoogleTest registers the parameterized tests under the prefix "Policies/", so the plain TESTs
// below can use the same suite name without a clash of fixture classes.
class CommanderStartPolicy : public testing::TestWithParam<StartCase> {};

TEST_P(CommanderStartPolicy, SendsWhatThePolicySays) {
  const StartCase& c = GetParam();
  std::vector<testsupport::SlotSpec> slots = ThreeBoardSlots();
  // This sets the simulator's relays before the server first contacts it: bits 1 and 3. Only Keep
  // lets this value influence the result.
  slots[0].sim.initialState = 0x0A;
  StartPlan plan;
  // Slots 1 and 2 get default-constructed plans. Only Hall's entry is filled in.
  plan.boards.resize(3);
  plan.boards[0].policy = c.policy;
  plan.boards[0].stored = c.stored;
  CommanderOnSims fixture(slots, std::move(plan));
  EXPECT_EQ(fixture.StartupPackets(0), c.packets);
  EXPECT_EQ(fixture.Line(0).Sim().State(), c.state);
  EXPECT_EQ(fixture.Line(0).Board().State(), c.state);
  // Under Keep the board counts as present only because it answered the query; under the other
  // policies no answer is asked for.
  EXPECT_EQ(fixture.TheCommander().GetBoard(0), &fixture.Line(0).Board());
  // The board without a plan of its own starts as under Init.
  EXPECT_EQ(fixture.StartupPackets(2), (std::vector<std::string>{BoardPacket('S', 0x00), BoardPacket('S', 0x00)}));
}

// The generator replaces the default numeric suffix with the row's name, so a failing policy can
// be read from the test's name.
INSTANTIATE_TEST_SUITE_P(Policies, CommanderStartPolicy, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& row) { return std::string(row.param.name); });

// A board that does not answer at start is taken as one that comes back:
// absent, and nothing switched, until it answers.
TEST(CommanderStartPolicy, KeepLeavesASilentBoardAbsentAndUntouched) {
  std::vector<testsupport::SlotSpec> slots = ThreeBoardSlots();
  slots[0].sim.initialState = 0x0A;
  StartPlan plan;
  // The plan may be shorter than the list of boards: here it has one entry for three slots.
  plan.boards.resize(1);
  plan.boards[0].policy = StartPolicy::Keep;
  slots[0].sim.address = 7;  // answers nothing sent to address 1
  CommanderOnSims fixture(slots, std::move(plan));
  EXPECT_EQ(fixture.TheCommander().GetBoard(0), nullptr);
  // The number of queries is left open on purpose, as attempts may be repeated. What matters is
  // that nothing but queries goes out, since a single 'S' packet would switch relays whose state
  // the server does not know.
  for (const std::string& packet : fixture.StartupPackets(0)) EXPECT_EQ(packet, BoardPacket('G', kQuery));
  // Relay 3 is momentary and on, yet it stays on: the switch-off that Keep makes for momentary
  // relays waits for the board's answer.
  EXPECT_EQ(fixture.Line(0).Sim().State(), 0x0A);
}

// Switches the previous run owed: one already due is made at once, one
// still ahead when its time comes.
TEST(CommanderStartPolicy, OwedSwitchesAreMade) {
  std::vector<testsupport::SlotSpec> slots = ThreeBoardSlots();
  // Relays 0 and 1 are on. Three owed switches follow: relay 0 off, relay 6 on and relay 1 off, so
  // the state goes from 0x03 by way of 0x42 (in whichever order the two overdue ones are made) to
  // 0x40.
  slots[0].sim.initialState = 0x03;
  StartPlan plan;
  plan.boards.resize(1);
  plan.boards[0].policy = StartPolicy::Keep;
  // Taken before the fixture is built, so the deadlines are fixed before the server starts. Two
  // then lie in the past and one three seconds ahead, less the time that starting takes.
  const auto now = RelayKeeper::Clock::now();
  plan.boards[0].owed = {{0, {now - std::chrono::seconds(5), false, RelayKeeper::SwitchKind::Timer}},
                         {1, {now + std::chrono::milliseconds(3000), false, RelayKeeper::SwitchKind::Pulse}},
                         {6, {now - std::chrono::seconds(1), true, RelayKeeper::SwitchKind::Timer}}};
  CommanderOnSims fixture(slots, std::move(plan));
  // 0x40 is reached only when all three switches have been made, so the list of sent packets read
  // afterwards holds each of them. The limit is well past the three-second deadline to allow for a
  // slow machine.
  ASSERT_TRUE(testsupport::Eventually([&] { return fixture.Line(0).Sim().State() == 0x40; },
                                      testsupport::Generous(std::chrono::milliseconds(8000))));
  const auto sent = fixture.Line(0).Sent();
  // Finds the arrival time of the first packet with this command and relay; bytes 2 and 3 of a
  // packet are the command and the value. For a missing packet it returns the latest possible
  // time, which would satisfy the "not before" check below, so the failure has to be recorded here
  // explicitly.
  const auto at = [&](char command, int relay) {
    for (const sim::StateChange& change : sent) {
      if (change.packet[2] == static_cast<unsigned char>(command) && change.packet[3] == relay) return change.at;
    }
    ADD_FAILURE() << command << relay << " not sent";
    return RelayKeeper::Clock::time_point::max();
  };
  // The overdue switches must arrive before the third one is even due, which shows that they were
  // not held back to be made together with it.
  EXPECT_LT(at('F', 0), now + std::chrono::milliseconds(3000));
  EXPECT_LT(at('O', 6), now + std::chrono::milliseconds(3000));
  EXPECT_GE(at('F', 1), now + std::chrono::milliseconds(3000));
  // A switch that has been made leaves no pending entry behind, whether it came from a timer or a
  // pulse.
  EXPECT_EQ(fixture.Run("GetTimer\n"), "RepTimer\0\n"s);
}

struct BitsCase {
  const char* what;
  // Relay numbers from 0 to 7, turned into bits by the test: {0, 7} becomes 0x81.
  std::vector<int> momentary;
  std::vector<int> initiallyOn;
  unsigned char mask;
  std::vector<std::string> packets;
};

// Startup sends the mask step first, while the known state is still 0, and then the initial state
// unfiltered. That is why relay 0, momentary and set on, is still sent on in 0x81: applying the
// mask after the initial state would switch it off again.
TEST(CommanderStartup, BuildsMaskAndInitialStateFromRelaySettings) {
  const BitsCase cases[] = {
      {"relays 0 and 2 momentary, relay 1 on", {0, 2}, {1}, 0x05, {BoardPacket('S', 0x00), BoardPacket('S', 0x02)}},
      {"a momentary relay set on is sent on", {0}, {0, 7}, 0x01, {BoardPacket('S', 0x00), BoardPacket('S', 0x81)}},
      {"nothing configured", {}, {}, 0x00, {BoardPacket('S', 0x00), BoardPacket('S', 0x00)}},
      {"all momentary", {0, 1, 2, 3, 4, 5, 6, 7}, {}, 0xFF, {BoardPacket('S', 0x00), BoardPacket('S', 0x00)}},
  };
  for (const BitsCase& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::SlotSpec slot;
    for (int n : c.momentary) slot.momentary |= static_cast<unsigned char>(1u << n);
    for (int n : c.initiallyOn) slot.initial |= static_cast<unsigned char>(1u << n);

    CommanderOnSims fixture({slot});

    EXPECT_EQ(fixture.StartupPackets(0), c.packets);
    EXPECT_EQ(fixture.Line(0).Board().AstabileMask(), c.mask);
  }
}

// ---------------------------------------------------------------------------
// Dispatcher and handlers: one line (after optional earlier lines) on a fresh
// fixture; the reply bytes, the packets at boards 0 and 2, and standard output.

struct CommandCase {
  const char* name;
  std::vector<std::string> before;  // lines run first, their effects not checked
  std::string line;
  std::string reply;
  // Rows that leave out the packet lists state that nothing was sent, and this is checked. Board 1
  // has no list, as its port never opened.
  std::vector<std::string> hallPackets = {};
  std::vector<std::string> gardenPackets = {};
  // Only the count and names handlers print. The names handler adds one line feed after the reply,
  // so it prints a bare line feed even when the reply is empty.
  std::string printed = "";
  int length = -1;  // -1: the whole line
};

// Takes pointers because an initializer list of strings would copy each piece. Appending whole
// strings keeps the NULs inside them.
std::string Names(std::initializer_list<const std::string*> pieces) {
  std::string text;
  for (const std::string* piece : pieces) text += *piece;
  return text;
}

// The first eight bytes choose the handler and the rest is argument text. So "GetState5" asks for
// board 5, and "SetReleased 0 3" matches SetRelea but leaves "sed 0 3", which is refused. A
// refused text or too few numbers gives no reply, while a complete group naming an unusable board
// is skipped and the states are still reported. GetNames differs: it keeps the indices before a
// bad token. The table must stay below the string constants it copies, as they are initialized in
// order of definition.
const CommandCase kCommandCases[] = {
    // Dispatch
    {"GetCount", {}, "GetCount\n", kCount, {}, {}, kCount},
    {"GetCountWithArgument", {}, "GetCount 7\n", kCount, {}, {}, kCount},
    {"GetCountXYZ", {}, "GetCountXYZ\n", kCount, {}, {}, kCount},
    {"GetCountWithoutLineFeed", {}, "GetCount", kCount, {}, {}, kCount},
    {"LowerCaseWord", {}, "getcount\n", ""},
    {"UpperCaseWord", {}, "GETCOUNT\n", ""},
    {"ShortLine", {}, "Get\n", ""},
    {"SevenBytes", {}, "GetCoun", ""},
    {"EightBytesNoWord", {}, "GetCoun\n", ""},
    {"EmptyLine", {}, "\n", ""},
    {"SetReleasedSpelledOut", {}, "SetReleased 0 3\n", ""},
    {"LengthEndsTheLine", {}, "GetState 0 2\n", "RepState\0 0 5\n"s, {}, {}, "", 11},
    {"BytesAfterTheLineFeed", {}, "GetState 0\n2\n", "RepState\0 0 5\n"s},
    // GetState
    {"GetStateTwoBoards", {}, "GetState 0 2\n", kUnchanged},
    {"GetStateOrderAndDuplicates", {}, "GetState 2 0 2\n", "RepState\0 2 0 0 5 2 0\n"s},
    {"GetStateMissingSkipped", {}, "GetState 0 1 9 2\n", kUnchanged},
    {"GetStateDirectlyAfterWord", {}, "GetState0\n", "RepState\0 0 5\n"s},
    {"GetState5", {}, "GetState5\n", ""},
    {"GetStateFailedBoard", {}, "GetState 1\n", ""},
    {"GetStateUnconfigured", {}, "GetState 9\n", ""},
    {"GetStateAlone", {}, "GetState\n", ""},
    {"GetState256", {}, "GetState 256\n", ""},
    {"GetState256AfterGood", {}, "GetState 0 256\n", ""},
    {"GetStateMinusOne", {}, "GetState -1\n", ""},
    // GetBoard: no query has been made yet, so the open boards are not known
    // to answer (link 1); board 1's port never opened (link 0).
    {"GetBoardAll", {}, "GetBoard\n", "RepBoard\0 0 1 8 1 0 0 2 1 0\n"s},
    {"GetBoardAllBlanks", {}, "GetBoard \t \r\n", "RepBoard\0 0 1 8 1 0 0 2 1 0\n"s},
    {"GetBoardListed", {}, "GetBoard 2 9 0 2\n", "RepBoard\0 2 1 0 0 1 8 2 1 0\n"s},
    {"GetBoardAbsentIsListed", {}, "GetBoard 1\n", "RepBoard\0 1 0 0\n"s},
    {"GetBoardUnconfigured", {}, "GetBoard 9 3\n", ""},
    {"GetBoardRefusedText", {}, "GetBoard 0 x\n", ""},
    {"GetBoard256", {}, "GetBoard 256\n", ""},
    {"GetStateMinus256", {}, "GetState -256\n", "RepState\0 0 5\n"s},
    {"GetStateComma", {}, "GetState 3,4\n", ""},
    {"GetStateCommaPresent", {}, "GetState 0,2\n", ""},
    {"GetStateCarriageReturn", {}, "GetState 0 2 \r\n", kUnchanged},
    // SetState
    {"SetState", {}, "SetState 2 255\n", "RepState\0 0 5 2 255\n"s, {}, {BoardPacket('S', 255)}},
    {"SetStateOneNumber", {}, "SetState 2\n", ""},
    {"SetStateAlone", {}, "SetState\n", ""},
    {"SetStateOddLastIgnored", {}, "SetState 2 255 0\n", "RepState\0 0 5 2 255\n"s, {}, {BoardPacket('S', 255)}},
    {"SetStateFailedBoard", {}, "SetState 1 7\n", kUnchanged},
    {"SetStateUnconfigured", {}, "SetState 9 7\n", kUnchanged},
    {"SetState256", {}, "SetState 2 256\n", ""},
    {"SetStateMinusOne", {}, "SetState 2 -1\n", "RepState\0 0 5 2 255\n"s, {}, {BoardPacket('S', 255)}},
    {"SetStateTwoBoards",
     {},
     "SetState 0 1 2 3\n",
     "RepState\0 0 1 2 3\n"s,
     {BoardPacket('S', 1)},
     {BoardPacket('S', 3)}},
    {"SetStateSameBoardInOrder",
     {},
     "SetState 2 1 2 2\n",
     "RepState\0 0 5 2 2\n"s,
     {},
     {BoardPacket('S', 1), BoardPacket('S', 2)}},
    {"SetStateBadToken", {}, "SetState 2 1 x\n", ""},
    // SetPress and SetRelea
    {"PressMomentary", {}, "SetPress 0 3\n", "RepState\0 0 13 2 0\n"s, {BoardPacket('O', 3)}},
    {"ReleaseMomentary", {"SetPress 0 3\n"}, "SetRelea 0 3\n", kUnchanged, {BoardPacket('F', 3)}},
    {"PressToggles", {}, "SetPress 2 1\n", "RepState\0 0 5 2 2\n"s, {}, {BoardPacket('^', 1)}},
    {"PressTogglesBack", {"SetPress 2 1\n"}, "SetPress 2 1\n", kUnchanged, {}, {BoardPacket('^', 1)}},
    {"ReleaseOrdinaryRelay", {}, "SetRelea 2 1\n", kUnchanged},
    {"ReleaseOrdinaryRelayThatIsOn", {"SetPress 2 1\n"}, "SetRelea 2 1\n", "RepState\0 0 5 2 2\n"s},
    {"PressOrdinaryRelayOfHall", {}, "SetPress 0 0\n", "RepState\0 0 4 2 0\n"s, {BoardPacket('^', 0)}},
    {"PressRelay9", {}, "SetPress 0 9\n", kUnchanged, {BoardPacket('^', 9)}},
    {"ReleaseRelay9", {}, "SetRelea 0 9\n", kUnchanged},
    // 35 would name bit 3, the momentary one, if the shift were taken modulo 32.
    {"PressRelay35", {}, "SetPress 0 35\n", kUnchanged, {BoardPacket('^', 35)}},
    {"ReleaseRelay35", {}, "SetRelea 0 35\n", kUnchanged},
    {"PressFailedBoard", {}, "SetPress 1 3\n", kUnchanged},
    {"PressOneNumber", {}, "SetPress 0\n", ""},
    {"PressOddLastIgnored", {}, "SetPress 0 3 2\n", "RepState\0 0 13 2 0\n"s, {BoardPacket('O', 3)}},
    {"ReleaseTwoPairs", {"SetPress 0 3\n"}, "SetRelea 0 3 2 1\n", kUnchanged, {BoardPacket('F', 3)}},
    {"PressTwoBoards",
     {},
     "SetPress 0 3 2 7\n",
     "RepState\0 0 13 2 128\n"s,
     {BoardPacket('O', 3)},
     {BoardPacket('^', 7)}},
    {"PressBadToken", {}, "SetPress 0 3,\n", ""},
    // SetRelay: board, relay, 0 or 1; the board's own on and off packets
    {"SetRelayOn", {}, "SetRelay 2 1 1\n", "RepState\0 0 5 2 2\n"s, {}, {BoardPacket('O', 1)}},
    {"SetRelayOff", {}, "SetRelay 0 0 0\n", "RepState\0 0 4 2 0\n"s, {BoardPacket('F', 0)}},
    {"SetRelayOnWhenOnResends", {}, "SetRelay 0 0 1\n", kUnchanged, {BoardPacket('O', 0)}},
    {"SetRelayOffWhenOffResends", {}, "SetRelay 2 1 0\n", kUnchanged, {}, {BoardPacket('F', 1)}},
    {"SetRelayMomentaryOn", {}, "SetRelay 0 3 1\n", "RepState\0 0 13 2 0\n"s, {BoardPacket('O', 3)}},
    {"SetRelayMomentaryOff", {"SetPress 0 3\n"}, "SetRelay 0 3 0\n", kUnchanged, {BoardPacket('F', 3)}},
    {"SetRelayTwoTriples",
     {},
     "SetRelay 0 0 0 2 7 1\n",
     "RepState\0 0 4 2 128\n"s,
     {BoardPacket('F', 0)},
     {BoardPacket('O', 7)}},
    {"SetRelaySameBoardInOrder",
     {},
     "SetRelay 2 1 1 2 1 0\n",
     kUnchanged,
     {},
     {BoardPacket('O', 1), BoardPacket('F', 1)}},
    {"SetRelayRelay8Skipped", {}, "SetRelay 2 8 1\n", kUnchanged},
    {"SetRelayRelay35Skipped", {}, "SetRelay 0 35 0\n", kUnchanged},
    {"SetRelayValue2Skipped", {}, "SetRelay 2 1 2\n", kUnchanged},
    {"SetRelayValue255Skipped", {}, "SetRelay 2 1 -1\n", kUnchanged},
    {"SetRelayFailedBoardSkipped", {}, "SetRelay 1 1 1\n", kUnchanged},
    {"SetRelayUnconfiguredSkipped", {}, "SetRelay 9 1 1\n", kUnchanged},
    {"SetRelayBadTripleAmongGood",
     {},
     "SetRelay 2 9 1 2 1 1 0 0 5\n",
     "RepState\0 0 5 2 2\n"s,
     {},
     {BoardPacket('O', 1)}},
    {"SetRelayLeftoverIgnored", {}, "SetRelay 2 1 1 0 0\n", "RepState\0 0 5 2 2\n"s, {}, {BoardPacket('O', 1)}},
    {"SetRelayTwoNumbers", {}, "SetRelay 2 1\n", ""},
    {"SetRelayAlone", {}, "SetRelay\n", ""},
    {"SetRelayBadToken", {}, "SetRelay 2 1 x\n", ""},
    {"SetRelay256", {}, "SetRelay 2 1 256\n", ""},
    {"SetRelaySpelledLonger", {}, "SetRelayOn 2 1 1\n", ""},
    // SetPulse: board, relay, tenths of a second; the switch-off comes later
    {"SetPulse", {}, "SetPulse 2 1 255\n", "RepState\0 0 5 2 2\n"s, {}, {BoardPacket('O', 1)}},
    {"SetPulseMomentary", {}, "SetPulse 0 3 200\n", "RepState\0 0 13 2 0\n"s, {BoardPacket('O', 3)}},
    {"SetPulseRelayAlreadyOn", {}, "SetPulse 0 0 200\n", kUnchanged, {BoardPacket('O', 0)}},
    {"SetPulseTwoTriples",
     {},
     "SetPulse 0 1 200 2 7 1\n",
     "RepState\0 0 7 2 128\n"s,
     {BoardPacket('O', 1)},
     {BoardPacket('O', 7)}},
    {"SetPulseZeroSkipped", {}, "SetPulse 2 1 0\n", kUnchanged},
    {"SetPulseRelay8Skipped", {}, "SetPulse 2 8 5\n", kUnchanged},
    {"SetPulseFailedBoardSkipped", {}, "SetPulse 1 1 5\n", kUnchanged},
    {"SetPulseTwoNumbers", {}, "SetPulse 2 1\n", ""},
    {"SetPulse256", {}, "SetPulse 2 1 256\n", ""},
    {"SetPulseBadToken", {}, "SetPulse 2 1 5x\n", ""},
    // SetTimer: board, relay, value now, seconds until the other value; the
    // switch back comes later
    {"SetTimerOn", {}, "SetTimer 2 1 1 900\n", "RepState\0 0 5 2 2\n"s, {}, {BoardPacket('O', 1)}},
    {"SetTimerOff", {}, "SetTimer 0 0 0 30\n", "RepState\0 0 4 2 0\n"s, {BoardPacket('F', 0)}},
    {"SetTimerAWeek", {}, "SetTimer 2 7 1 604800\n", "RepState\0 0 5 2 128\n"s, {}, {BoardPacket('O', 7)}},
    {"SetTimerTwoQuadruples",
     {},
     "SetTimer 0 2 0 5 2 0 1 +7 2\n",
     "RepState\0 0 1 2 1\n"s,
     {BoardPacket('F', 2)},
     {BoardPacket('O', 0)}},
    {"SetTimerWideNumbersSkipped", {}, "SetTimer 2 1 1 604801 2 1 1 0 2 1 1 -5 2 1 1 2147483647\n", kUnchanged},
    {"SetTimerRelay8Skipped", {}, "SetTimer 2 8 1 5\n", kUnchanged},
    {"SetTimerValue2Skipped", {}, "SetTimer 2 1 2 5\n", kUnchanged},
    {"SetTimerFailedBoardSkipped", {}, "SetTimer 1 1 1 5 9 1 1 5 -1 1 1 5\n", kUnchanged},
    {"SetTimerThreeNumbers", {}, "SetTimer 2 1 1\n", ""},
    {"SetTimerBadToken", {}, "SetTimer 2 1 1 5s\n", ""},
    {"SetTimerPast32Bits", {}, "SetTimer 2 1 1 4294967301\n", ""},
    {"SetTimerLetters", {}, "SetTimer 2 1 1 five\n", ""},
    // GetTimer: one line whatever is pending; board 1's port never opened
    {"GetTimerNothingPending", {}, "GetTimer\n", "RepTimer\0\n"s},
    {"GetTimerRefusedText", {}, "GetTimer x\n", "RepTimer\0\n"s},
    {"GetTimerUnconfiguredBoard", {"SetTimer 0 1 1 60\n"}, "GetTimer 1 9\n", "RepTimer\0\n"s},
    // GetNames
    {"GetNamesDefault", {}, "GetNames\n", kHallNames, {}, {}, kHallNames + "\n"},
    {"GetNamesFailedBoard", {}, "GetNames 1\n", kCellarNames, {}, {}, kCellarNames + "\n"},
    {"GetNamesTwo",
     {},
     "GetNames 0 2\n",
     Names({&kHallNames, &kGardenNames}),
     {},
     {},
     Names({&kHallNames, &kGardenNames}) + "\n"},
    {"GetNames256", {}, "GetNames 256\n", kHallNames, {}, {}, kHallNames + "\n"},
    {"GetNamesMinus255", {}, "GetNames -255\n", kCellarNames, {}, {}, kCellarNames + "\n"},
    {"GetNamesUnconfigured", {}, "GetNames 5\n", "", {}, {}, "\n"},
    {"GetNamesStopsAtWord", {}, "GetNames 2 x 0\n", kGardenNames, {}, {}, kGardenNames + "\n"},
    {"GetNamesWordOnly", {}, "GetNames x\n", kHallNames, {}, {}, kHallNames + "\n"},
    {"GetNamesComma", {}, "GetNames 2,0\n", kGardenNames, {}, {}, kGardenNames + "\n"},
    {"GetNamesPlusSign", {}, "GetNames +2\n", kGardenNames, {}, {}, kGardenNames + "\n"},
    {"GetNamesOutOfIntRange", {}, "GetNames 99999999999 2\n", kHallNames, {}, {}, kHallNames + "\n"},
    {"GetNamesCarriageReturn", {}, "GetNames\r\n", kHallNames, {}, {}, kHallNames + "\n"},
    {"GetNamesSkipsUnconfigured", {}, "GetNames 3 4 2\n", kGardenNames, {}, {}, kGardenNames + "\n"},
    {"GetNamesElevenIndices",
     {},
     "GetNames 0 1 2 0 1 2 0 1 2 0 1\n",
     Names({&kHallNames, &kCellarNames, &kGardenNames, &kHallNames, &kCellarNames, &kGardenNames, &kHallNames,
            &kCellarNames, &kGardenNames, &kHallNames}),
     {},
     {},
     Names({&kHallNames, &kCellarNames, &kGardenNames, &kHallNames, &kCellarNames, &kGardenNames, &kHallNames,
            &kCellarNames, &kGardenNames, &kHallNames}) +
         "\n"},
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it, it
// would dump the raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandTable : public testing::TestWithParam<CommandCase> {};

// A fixture of its own for each row keeps rows independent: relay states, pending pulses and
// timers of one row cannot reach another.
TEST_P(CommandTable, RepliesAndDrivesBoards) {
  const CommandCase& c = GetParam();
  CommanderOnSims fixture(ThreeBoardSlots());
  for (const std::string& line : c.before) fixture.Run(line);
  // Discards what startup and the preparatory lines sent, so that the comparison at the end sees
  // only the packets of the line under test.
  fixture.Line(0).TakePackets();
  fixture.Line(2).TakePackets();

  // Capturing starts after the preparatory lines, whose output does not count, and ends before the
  // first expectation, as GoogleTest reports failures on standard output too and they would be
  // swallowed.
  testing::internal::CaptureStdout();
  // A row's length may cut the line short: 11 bytes of "GetState 0 2" end after the second blank,
  // so board 2 is not asked for.
  const std::string reply = fixture.Run(c.line, c.length);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(reply, c.reply);
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(fixture.Line(0).TakePackets(), c.hallPackets);
  EXPECT_EQ(fixture.Line(2).TakePackets(), c.gardenPackets);
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandTable, testing::ValuesIn(kCommandCases),
                         [](const testing::TestParamInfo<CommandCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Reply builders called by the session after login

// The server's words are the ones its clients send and read: a word changed
// on one side only would leave every client of that word unanswered.
TEST(CommanderWords, AreTheProtocolsWords) {
  namespace protocol = kestrova::protocol;
  const std::pair<const char*, const char*> pairs[] = {
      {cmdSetPressed, protocol::kSetPress}, {cmdSetReleased, protocol::kSetRelease}, {cmdSetState, protocol::kSetState},
      {cmdSetRelay, protocol::kSetRelay},   {cmdSetPulse, protocol::kSetPulse},      {cmdGetState, protocol::kGetState},
      {cmdGetCount, protocol::kGetCount},   {cmdGetNames, protocol::kGetNames},      {cmdGetBoard, protocol::kGetBoard},
      {cmdRepNames, protocol::kRepNames},   {cmdRepCount, protocol::kRepCount},      {cmdRepState, protocol::kRepState},
      {cmdRepBoard, protocol::kRepBoard},   {cmdSetTimer, protocol::kSetTimer},      {cmdGetTimer, protocol::kGetTimer},
      {cmdRepTimer, protocol::kRepTimer},   {cmdSetActor, protocol::kSetActor},      {cmdGetAudit, protocol::kGetAudit},
      {cmdRepAudit, protocol::kRepAudit},   {cmdGetSched, protocol::kGetSched},      {cmdRepSched, protocol::kRepSched},
      {cmdSetWatch, protocol::kSetWatch},
  };
  // Compares the characters, not the pointers: the two sides come from separate definitions, so
  // their addresses say nothing.
  for (const auto& pair : pairs) EXPECT_STREQ(pair.first, pair.second);
  // Every word the dispatcher answers is one of them.
  for (const ParserEntry& entry : ParserArray) {
    // Makes the list above complete in the other direction: a word added to ParserArray without
    // its partner in pairs fails here, even though the pairs themselves still match.
    const bool known = std::any_of(std::begin(pairs), std::end(pairs),
                                   [&](const auto& pair) { return std::string(entry.name) == pair.second; });
    EXPECT_TRUE(known) << entry.name;
  }
}

TEST(CommanderReplies, CountAndAllAfterLogin) {
  CommanderOnSims fixture(ThreeBoardSlots());
  std::vector<char> reply(kReplyBufferSize);

  testing::internal::CaptureStdout();
  const int countLength = fixture.TheCommander().GetCountRep(reply.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kCount);
  // The returned length marks the end of the reply; the buffer is not to be read as a C string.
  // For the state line below this is essential, as it has a NUL right after its first word.
  EXPECT_EQ(std::string(reply.data(), static_cast<std::size_t>(countLength)), kCount);

  const int allLength = fixture.TheCommander().GetAll(reply.data());
  EXPECT_EQ(std::string(reply.data(), static_cast<std::size_t>(allLength)), kUnchanged);
}

TEST(CommanderReplies, GetAllWithNoPresentBoardIsEmpty) {
  CommanderOnSims fixture(ThreeBoardSlots());
  Commander& commander = fixture.TheCommander();
  RelayBoard* none[2] = {nullptr, nullptr};
  // Replaces the commander's board table with two absent slots. Pointer and count go together, as
  // the count tells how far the table may be read.
  commander.boards = none;
  commander.boardCount = 2;
  std::vector<char> reply(kReplyBufferSize);
  // With no pair to list the result is length 0, not a bare RepState word with a line feed.
  EXPECT_EQ(commander.GetAll(reply.data()), 0);
  // SetState answers with the state line of all present boards, so here its reply is empty too,
  // although its arguments are well formed.
  EXPECT_EQ(fixture.Run("SetState 0 1\n"), "");
}

// The link column follows the boards: answering, silent, unplugged; an
// unplugged board drops out of every RepState line but not out of RepBoard.
TEST(CommanderReplies, GetBoardShowsEachBoardsLink) {
  CommanderOnSims fixture(ThreeBoardSlots());
  unsigned char out = 0;
  // Each board is listed as index, link, mask. One answered query raises Hall's link from 1 to 2,
  // and the failed query to Garden just below leaves its link at 1.
  ASSERT_EQ(fixture.Line(0).Board().Get(1, &out), BoardResult::Ok);
  fixture.Line(2).Sim().SetFault(sim::Fault::Silent);
  ASSERT_EQ(fixture.Line(2).Board().Get(1, &out), BoardResult::NothingReceived);

  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.Run("GetBoard\n"), "RepBoard\0 0 2 8 1 0 0 2 1 0\n"s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fixture.Run("GetState 0 2\n"), kUnchanged) << "a silent board stays present";

  fixture.Line(0).Sim().Unplug();
  testing::internal::CaptureStderr();
  // The loss is noticed when the port is next used, so this query is what marks the board as gone
  // and prints the message. It returns the same result as a silent board does; the link column
  // tells the two apart.
  EXPECT_EQ(fixture.Line(0).Board().Get(1, &out), BoardResult::NothingReceived);
  const std::string lost = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. What follows the colon is left unchecked.
  EXPECT_EQ(lost.rfind("Error: board 0 \"Hall\" (" + fixture.Line(0).Sim().DevicePath() + ") lost its link: ", 0), 0u)
      << lost;
  // The link falls to 0 but the mask 8 is still shown, since it comes from the configuration and
  // not from the board.
  EXPECT_EQ(fixture.Run("GetBoard 0 2\n"), "RepBoard\0 0 0 8 2 1 0\n"s);
  EXPECT_EQ(fixture.Run("GetState 0\n"), "");
  // The pair for the vanished board is skipped without stopping the command: Garden still gets its
  // 3, and the reply lists Garden alone.
  EXPECT_EQ(fixture.Run("SetState 0 255 2 3\n"), "RepState\0 2 3\n"s);
  EXPECT_EQ(fixture.Run("SetPress 0 3\n"), "RepState\0 2 3\n"s);
  EXPECT_EQ(fixture.Line(0).Board().State(), 5) << "commands to a vanished board change nothing";
}

struct ManyBoardsCase {
  const char* what;
  int count;
  int presentEvery;  // slot i holds the board when i % presentEvery == 0
  int firstPresent;  // and i is at least this
};

// With thousands of configured boards the pairs cannot all fit: the line ends
// after the last whole pair that fits, with its line feed, within the buffer.
TEST(CommanderReplies, GetAllStaysWithinTheReplyBuffer) {
  const ManyBoardsCase cases[] = {
      {"2000 present", 2000, 1, 0},
      {"5000, every third present", 5000, 3, 0},
      {"1328 present: one pair too many", 1328, 1, 0},
      {"900 present: fits whole", 900, 1, 0},
      // 9 + 1168 * 7 + 6 + 1 = 8192: the line fills the buffer exactly.
      {"fills the buffer to its last byte", 2168, 1, 999},
      // 9 + 1169 * 7 = 8192: the last pair would leave no room for the line feed.
      {"no room for the line feed", 2169, 1, 1000},
  };
  CommanderOnSims fixture(ThreeBoardSlots());
  Commander& commander = fixture.TheCommander();
  // The same board stands in every present slot, so each pair ends in Hall's state 5 and its
  // length depends only on the digits of the index.
  RelayBoard* hall = &fixture.Line(0).Board();
  for (const ManyBoardsCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RelayBoard*> boards(static_cast<std::size_t>(c.count), nullptr);
    std::string expected = "RepState\0"s;
    bool whole = true;
    for (int i = 0; i < c.count; ++i) {
      if (i < c.firstPresent || i % c.presentEvery != 0) continue;
      boards[static_cast<std::size_t>(i)] = hall;
      const std::string pair = " " + std::to_string(i) + " 5";
      // The extra 1 keeps room for the line feed. With 1328 boards the pairs take 40 + 450 + 5400
      // + 2296 bytes, which with the 9-byte word and the line feed makes 8196; leaving out the
      // last 7-byte pair gives 8189, which fits. Once whole is false it stays false, as the line
      // must end at the first pair that does not fit.
      if (expected.size() + pair.size() + 1 > static_cast<std::size_t>(kReplyBufferSize)) whole = false;
      if (whole) expected += pair;
    }
    expected += '\n';
    // The commander now reads the vector's own storage, so the vector must outlive the GetAll call
    // and must not be resized before it.
    commander.boards = boards.data();
    commander.boardCount = c.count;

    // Allocated at exactly the permitted size, so that a write past the limit leaves the block and
    // a memory checker can catch it.
    auto reply = std::make_unique<char[]>(kReplyBufferSize);
    const int length = commander.GetAll(reply.get());

    // Both bounds stop the test on failure, because the length is used as an index right after: a
    // length of 0 would wrap round to a huge one.
    ASSERT_GT(length, 0);
    ASSERT_LE(length, kReplyBufferSize);
    EXPECT_EQ(reply[static_cast<std::size_t>(length - 1)], '\n');
    EXPECT_EQ(std::string(reply.get(), static_cast<std::size_t>(length)), expected);
  }
}

// ---------------------------------------------------------------------------
// GetNames near the 8192-byte mark: a piece that would pass it ends the reply,
// even when a later, shorter piece would fit; the reply may fill it exactly.

struct NamesLimitCase {
  const char* what;
  // Garden's piece is 83 bytes. In the 3000-byte row two Hall pieces make 6000 and a third would
  // make 9000, so the reply ends there, although Garden's would still fit. In the row that starts
  // with board 2, 83 + 4096 = 4179 fits and another 4096 does not.
  std::size_t hallPiece;  // length of board 0's piece
  std::string line;
  std::vector<int> pieces;  // boards whose pieces the reply holds
};

TEST(CommanderReplies, GetNamesStaysWithinTheReplyBuffer) {
  const NamesLimitCase cases[] = {
      {"two pieces fill the buffer exactly", 4096, "GetNames 0 0\n", {0, 0}},
      {"a short piece after a full buffer", 4096, "GetNames 0 0 2\n", {0, 0}},
      {"a long piece that would pass the mark", 4096, "GetNames 2 0 0\n", {2, 0}},
      {"later short piece left out", 3000, "GetNames 0 0 0 2\n", {0, 0}},
      {"one piece larger than the buffer", 9000, "GetNames 0 2\n", {}},
  };
  for (const NamesLimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    CommanderOnSims fixture(ThreeBoardSlots());
    // "RepNames 0 " + name + NUL + relay names (40 bytes with their NULs) + line feed.
    const std::size_t fixedPart = kHallNames.size() - 4;
    // The four letters of "Hall" are replaced by as many as bring the piece to the wanted length.
    // The default piece is 57 bytes, so the fixed part is 53 and a piece of 4096 needs a name of
    // 4043. The change comes after the commander was built, so the handler has to read the name at
    // the time of the command.
    fixture.Settings(0).Name = std::string(c.hallPiece - fixedPart, 'h');
    // The first 15 bytes are "RepNames 0 Hall"; what remains is the NUL after the name, the relay
    // names and the line feed, 42 bytes.
    const std::string hall = "RepNames 0 " + fixture.Settings(0).Name + kHallNames.substr(15);
    ASSERT_EQ(hall.size(), c.hallPiece);
    std::string expected;
    for (int board : c.pieces) expected += board == 0 ? hall : kGardenNames;

    testing::internal::CaptureStdout();
    const std::string reply = fixture.Run(c.line);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(reply, expected);
    // The printed copy is cut at the same piece as the reply. For the 9000-byte piece, nothing but
    // the line feed is printed.
    EXPECT_EQ(printed, expected + "\n");
  }
}

// ---------------------------------------------------------------------------
// Several sessions at once: every reply stays whole, no board change is lost.

TEST(CommanderConcurrency, SessionsCommandTheSameBoardsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  CommanderOnSims fixture(ThreeBoardSlots());
  std::atomic<int> malformed{0};

  // The count and names lines print from several threads at once. The output is captured only to
  // keep it out of the test log and is thrown away, as its interleaving is not fixed.
  testing::internal::CaptureStdout();
  std::vector<std::thread> sessions;
  for (int t = 0; t < kThreads; ++t) {
    // The session number is captured by value because the loop variable changes while the threads
    // run. The fixture and the counter are captured by reference, which is sound because all
    // threads are joined before either goes away.
    sessions.emplace_back([&fixture, &malformed, t] {
      const std::string setGarden = "SetState 2 " + std::to_string(10 + t) + "\n";
      // SetPress comes first and SetRelea last, so each round ends with relay 3 released. The
      // order also fixes the indices checked below: after the SetState reply at 0, the count is at
      // 3 and the names are at 4.
      const char* lines[] = {"SetPress 0 3\n", "GetState 0 2\n", "GetCount\n", "GetNames 2\n", "SetRelea 0 3\n"};
      for (int round = 0; round < kRounds; ++round) {
        std::string replies[6];
        int k = 0;
        replies[k++] = fixture.Run(setGarden);
        for (const char* line : lines) replies[k++] = fixture.Run(line);
        for (const std::string& reply : replies) {
          // Nine bytes is the length of "RepState" with its NUL. The state values are not
          // compared, as another session may have changed them between the command and its reply;
          // only the shape is certain.
          if (reply.size() < 9 || reply.back() != '\n') ++malformed;
        }
        if (replies[0].compare(0, 9, "RepState\0"s) != 0 || replies[3] != kCount || replies[4] != kGardenNames) {
          ++malformed;
        }
      }
    });
  }
  for (std::thread& session : sessions) session.join();
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(malformed.load(), 0);
  // Every session released relay 3 last, so the hall is back at its start.
  EXPECT_EQ(fixture.Line(0).Board().State(), 5);
  // The last SetState wins, and which session sent it is not fixed, so any value from 10 to 13 is
  // right.
  const unsigned char garden = fixture.Line(2).Board().State();
  EXPECT_GE(garden, 10);
  EXPECT_LT(garden, 10 + kThreads);
  fixture.Line(0).TakePackets();
  fixture.Line(2).TakePackets();
  EXPECT_EQ(fixture.Line(0).Sim().State(), 5);
  // The simulator ends on the cached value only if packets go out in the same order as the cache
  // changes. If another session could slip in between the two steps, the board could keep one
  // session's value while the cache holds another's.
  EXPECT_EQ(fixture.Line(2).Sim().State(), garden);
}

}  // namespace
