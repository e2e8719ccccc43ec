// Fuzz target: command lines through Commander::RecivedCommand, as a logged-in
// session hands them over. The Commander is made once over three board slots
// by the tests' CommanderOnSims: two boards on simulated boards
// (pseudo-terminals) and one slot whose port failed to open.
//
// An input is one line up to its first line feed (at most 4096 bytes, as the
// session keeps them); whatever follows the line feed stands in the buffer
// behind it, as leftovers of earlier lines do, and is poisoned so that any
// look past the line feed is reported. Replies and the boards' cached states
// are compared with what a plain reading of the line's numbers gives (all
// commands but GetNames, whose reply is only checked for its form).

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Commander.h"
#include "CommanderOnSims.h"
#include "FuzzSupport.h"
#include "RBSettings.h"
#include "RelayBoard.h"

using testsupport::Require;

namespace {

constexpr int kSlots = 3;  // board 1 failed to open
constexpr std::size_t kMaxLine = 4096;

// The slots the Commander is made over: board 1 failed to open, board 2 has a
// 300-character name, and every record names relay 7 with a non-ASCII letter
// and markup characters.
std::vector<testsupport::SlotSpec> Slots() {
  const auto spec = [](std::string name, unsigned char momentary, unsigned char initial) {
    testsupport::SlotSpec slot{std::move(name), momentary, initial};
    slot.configure = [](RBSettings& record) { record.Relays[7].Name = "Pump\xC3\xA9 & <valve>"; };
    return slot;
  };
  std::vector<testsupport::SlotSpec> slots{spec("Hall", 0x05, 0x02), spec("Cellar (missing)", 0x00, 0xFF),
                                           spec(std::string(300, 'N'), 0xF0, 0x81)};
  slots[1].opens = false;
  return slots;
}

struct Rig {
  std::unique_ptr<testsupport::CommanderOnSims> fixture;
  RelayBoard* boards[kSlots] = {};  // null for the slot that did not open
  Commander* commander = nullptr;
};

// Made once, before the first input, and kept for the life of the process:
// the fixture's wait for the packets the Commander's constructor sent is part
// of the set-up, never of a run.
Rig& TheRig() {
  static Rig* rig = [] {
    Rig* made = new Rig;
    const std::vector<testsupport::SlotSpec> slots = Slots();
    Require(slots.size() == static_cast<std::size_t>(kSlots), "the rig's slots differ from kSlots");
    try {
      made->fixture = std::make_unique<testsupport::CommanderOnSims>(slots);
    } catch (const std::exception& error) {
      testsupport::Fail("cannot set up the boards", error.what());
    }
    for (int i = 0; i < kSlots; ++i) {
      if (slots[static_cast<std::size_t>(i)].opens) made->boards[i] = &made->fixture->Line(i).Board();
    }
    made->commander = &made->fixture->TheCommander();
    return made;
  }();
  return *rig;
}

// Every reply is one or more whole lines that begin with a reply word.
void CheckFraming(const char* reply, int length, const std::string& shown) {
  Require(length >= 0 && length <= kReplyBufferSize, "reply length out of range", std::to_string(length));
  if (length == 0) return;
  Require(length >= 3 && std::memcmp(reply, "Rep", 3) == 0 && reply[length - 1] == '\n', "reply is not a reply line",
          shown);
}

// What a command line should do, worked out from a plain reading of its
// numbers and the boards' cached states, next to what it did.
struct Expectation {
  bool known = false;  // the reply below is the one to expect
  std::string reply;
  unsigned char states[kSlots] = {};
};

bool Present(const Rig& rig, int index) { return index < kSlots && rig.boards[index] != nullptr; }

std::string StatePair(int index, unsigned char state) {
  return " " + std::to_string(index) + " " + std::to_string(state);
}

std::string RepStateOf(const std::vector<int>& indices, const unsigned char (&states)[kSlots]) {
  if (indices.empty()) return std::string();
  std::string reply("RepState", 9);  // the word's closing NUL belongs to the reply
  for (int index : indices) reply += StatePair(index, states[index]);
  return reply + "\n";
}

// The state a set command leaves on board index, one pair at a time.
unsigned char Apply(const char* word, const RelayBoard& board, unsigned char state, unsigned char value) {
  const unsigned char bit = value < 8 ? static_cast<unsigned char>(1u << value) : 0;
  const bool momentary = (board.AstabileMask() & bit) != 0;
  if (std::strcmp(word, "SetState") == 0) return value;
  if (std::strcmp(word, "SetPress") == 0) return static_cast<unsigned char>(momentary ? state | bit : state ^ bit);
  return static_cast<unsigned char>(momentary ? state & ~bit : state);  // SetRelea
}

Expectation Expect(const Rig& rig, const std::uint8_t* line, std::size_t lineLength) {
  Expectation expected;
  for (int i = 0; i < kSlots; ++i) expected.states[i] = Present(rig, i) ? rig.boards[i]->State() : 0;
  if (lineLength + 1 < 8) {
    expected.known = true;
    return expected;
  }
  const std::string text = std::string(reinterpret_cast<const char*>(line), lineLength) + '\n';
  const std::string word = text.substr(0, 8);
  unsigned char list[kNumberListSize];
  testsupport::ReferenceNumbers(reinterpret_cast<const std::uint8_t*>(text.data()) + 8, text.size() - 8, list);
  std::vector<int> present;
  for (int i = 0; i < kSlots; ++i) {
    if (Present(rig, i)) present.push_back(i);
  }
  if (word == "GetCount") {
    expected.known = true;
    expected.reply = "RepCount " + std::to_string(kSlots) + "\n";
  } else if (word == "GetState") {
    expected.known = true;
    std::vector<int> named;
    for (int k = 1; k <= list[0]; ++k) {
      if (Present(rig, list[k])) named.push_back(list[k]);
    }
    expected.reply = RepStateOf(named, expected.states);
  } else if (word == "SetState" || word == "SetPress" || word == "SetRelea") {
    expected.known = true;
    if (list[0] < 2) return expected;
    for (int p = 0; p < list[0] / 2; ++p) {
      const int index = list[1 + 2 * p];
      if (!Present(rig, index)) continue;
      expected.states[index] = Apply(word.c_str(), *rig.boards[index], expected.states[index], list[2 + 2 * p]);
    }
    expected.reply = RepStateOf(present, expected.states);
  } else if (word == "SetRelay") {
    expected.known = true;
    if (list[0] < 3) return expected;
    for (int t = 0; t < list[0] / 3; ++t) {
      const int index = list[1 + 3 * t];
      const unsigned relay = list[2 + 3 * t];
      const unsigned value = list[3 + 3 * t];
      if (!Present(rig, index) || relay > 7 || value > 1) continue;
      const unsigned char bit = static_cast<unsigned char>(1u << relay);
      expected.states[index] =
          static_cast<unsigned char>(value == 1 ? expected.states[index] | bit : expected.states[index] & ~bit);
    }
    expected.reply = RepStateOf(present, expected.states);
  } else if (word == "GetAudit") {
    expected.known = true;  // the rig keeps no history: the end mark alone
    expected.reply = "RepAudit\n";
  } else if (word == "GetSched") {
    expected.known = true;  // the rig runs no schedules: the end mark alone
    expected.reply = "RepSched\n";
  } else if (word != "GetNames" && word != "GetBoard" && word != "GetTimer") {
    expected.known = true;  // no command (or SetActor): no reply
  }
  return expected;
}

void CheckOutcome(const Rig& rig, const Expectation& expected, const char* reply, int length,
                  const std::string& shown) {
  for (int i = 0; i < kSlots; ++i) {
    if (!Present(rig, i)) continue;
    Require(rig.boards[i]->State() == expected.states[i], "board state differs from the command's effect",
            "board " + std::to_string(i) + ": " + std::to_string(rig.boards[i]->State()) + " instead of " +
                std::to_string(expected.states[i]) + " after \"" + shown + "\"");
  }
  if (!expected.known) return;
  const std::string got(reply, static_cast<std::size_t>(length));
  Require(got == expected.reply, "reply differs from the expected one",
          "\"" + shown + "\" gave \"" + testsupport::Escape(got.data(), got.size()) + "\" instead of \"" +
              testsupport::Escape(expected.reply.data(), expected.reply.size()) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testsupport::SilenceStdout();
  TheRig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& rig = TheRig();
  const std::uint8_t* lineFeed = static_cast<const std::uint8_t*>(std::memchr(data, '\n', size));
  const std::size_t received = lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - data) : size;
  const std::size_t lineLength = received < kMaxLine ? received : kMaxLine;
  const std::size_t junk = lineFeed != nullptr ? size - received - 1 : 0;

  const std::size_t bufferSize = lineLength + 1 + junk;
  std::unique_ptr<char[]> buffer(new char[bufferSize]);
  std::memcpy(buffer.get(), data, lineLength);
  buffer[lineLength] = '\n';
  if (junk > 0) std::memcpy(buffer.get() + lineLength + 1, lineFeed + 1, junk);
  ASAN_POISON_MEMORY_REGION(buffer.get() + lineLength + 1, junk);

  // A pulse or a timer leaves a switch that the server's timer carries out
  // later, in the middle of some other input's run; their words are left to
  // the tests.
  if (lineLength >= 8 && (std::memcmp(data, "SetPulse", 8) == 0 || std::memcmp(data, "SetTimer", 8) == 0)) return 0;
  const Expectation expected = Expect(rig, data, lineLength);
  std::unique_ptr<char[]> reply(new char[kReplyBufferSize]);
  const int length = rig.commander->RecivedCommand(buffer.get(), static_cast<int>(lineLength + 1), reply.get());
  ASAN_UNPOISON_MEMORY_REGION(buffer.get() + lineLength + 1, junk);
  const std::string shown = testsupport::Escape(data, lineLength < 200 ? lineLength : 200);
  CheckFraming(reply.get(), length, shown);
  CheckOutcome(rig, expected, reply.get(), length, shown);

  for (int i = 0; i < kSlots; ++i) {
    if (Present(rig, i)) rig.fixture->Line(i).Sim().ClearLog();
  }
  return 0;
}
