// Fuzz target: command lines through Commander::RecivedCommand, as a logged-in
// session hands them over. The Commander is made once over three board slots:
// two boards on simulated boards (pseudo-terminals) and one empty slot.
//
// An input is one line up to its first line feed (at most 4096 bytes, as the
// session keeps them); whatever follows the line feed stands in the buffer
// behind it, as leftovers of earlier lines do, and is poisoned so that any
// look past the line feed is reported.

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Commander.h"
#include "FuzzSupport.h"
#include "RBSettings.h"
#include "RelayBoard.h"
#include "SimBoard.h"

using fuzzsupport::Require;

namespace {

constexpr int kSlots = 3;  // board 1 failed to open
constexpr std::size_t kMaxLine = 4096;

struct Rig {
  std::unique_ptr<sim::SimBoard> sims[2];
  RelayBoard* boards[kSlots] = {};
  std::vector<RBSettings*> settings;
  std::unique_ptr<Commander> commander;
};

RBSettings* MakeRecord(const std::string& name, unsigned char momentary, unsigned char initial) {
  RBSettings* record = new RBSettings;
  record->Name = name;
  for (int n = 0; n < RBSettings::kRelayCount; ++n) {
    record->Relays[n].Astabile = ((momentary >> n) & 1) != 0;
    record->Relays[n].InitState = ((initial >> n) & 1) != 0;
  }
  record->Relays[7].Name = "Pump\xC3\xA9 & <valve>";
  return record;
}

RelayBoard* OpenOn(const sim::SimBoard& board) {
  RelayBoard* relayBoard = new RelayBoard(board.DevicePath().c_str());
  if (relayBoard->Open() != 0) fuzzsupport::Fail("cannot open a simulated board", board.DevicePath());
  return relayBoard;
}

Rig& TheRig() {
  static Rig* rig = [] {
    Rig* made = new Rig;
    for (auto& sim : made->sims) sim = std::make_unique<sim::SimBoard>();
    made->boards[0] = OpenOn(*made->sims[0]);
    made->boards[2] = OpenOn(*made->sims[1]);
    made->settings.push_back(MakeRecord("Hall", 0x05, 0x02));
    made->settings.push_back(MakeRecord("Cellar (missing)", 0x00, 0xFF));
    made->settings.push_back(MakeRecord(std::string(300, 'N'), 0xF0, 0x81));
    made->commander = std::make_unique<Commander>(made->boards, &made->settings, kSlots);
    return made;
  }();
  return *rig;
}

// Every reply is one or more whole lines that begin with a reply word.
void CheckReply(const char* reply, int length, const std::uint8_t* line, std::size_t lineLength) {
  Require(length >= 0 && length <= kReplyBufferSize, "reply length out of range", std::to_string(length));
  if (length == 0) return;
  Require(length >= 3 && std::memcmp(reply, "Rep", 3) == 0 && reply[length - 1] == '\n',
          "reply is not a reply line", fuzzsupport::Escape(line, lineLength));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::SilenceStdout();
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

  std::unique_ptr<char[]> reply(new char[kReplyBufferSize]);
  const int length = rig.commander->RecivedCommand(buffer.get(), static_cast<int>(lineLength + 1), reply.get());
  ASAN_UNPOISON_MEMORY_REGION(buffer.get() + lineLength + 1, junk);
  CheckReply(reply.get(), length, data, lineLength);

  for (auto& sim : rig.sims) sim->ClearLog();
  return 0;
}
