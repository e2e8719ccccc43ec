/*
 * Sets up a Commander over two simulated boards and one empty slot, with settings it reaches
 * through raw pointers. The constructor checks the lines, completes the records, fills both
 * pointer tables and only then creates the Commander, which sends packets while it is being built.
 */
#include "ThreeBoardFixture.h"

#include <stdexcept>

namespace testsupport {
namespace {

std::unique_ptr<RBSettings> Record(const char* name, const char* port) {
  auto record = std::make_unique<RBSettings>();
  record->Name = name;
  record->Port = port;
  return record;
}

}  // namespace

// The command is given as its letter: 'S' goes out as the byte 0x53.
std::string BoardPacket(char command, unsigned char value) {
  return PacketText(MakePacket(1, static_cast<unsigned char>(command), value));
}

ThreeBoardFixture::ThreeBoardFixture() {
  for (BoardOnSim* line : {&hall_, &garden_}) {
    if (!line->Opened()) throw std::runtime_error("cannot open simulated board " + line->Sim().DevicePath());
  }
  records_.push_back(Record("Hall", hall_.Sim().DevicePath().c_str()));
  records_.push_back(Record("Cellar", "/dev/kestrova-missing"));
  records_.push_back(Record("Garden", garden_.Sim().DevicePath().c_str()));
  const char* hallRelays[RBSettings::kRelayCount] = {"Door", "Lamp", "Fan", "Bell", "Gate", "Pump", "Heat", "Spare"};
  for (int n = 0; n < RBSettings::kRelayCount; ++n) records_[0]->Relays[n].Name = hallRelays[n];
  records_[0]->Relays[0].InitState = true;
  records_[0]->Relays[2].InitState = true;
  records_[0]->Relays[3].Astabile = true;
  // Each record has its own heap allocation, so these pointers stay valid for as long as records_
  // keeps its elements.
  for (const auto& record : records_) settings_.push_back(record.get());

  // Slot 1 keeps the null from the member initialiser and stands for the board whose port did not
  // open.
  boards_[0] = &hall_.Board();
  boards_[2] = &garden_.Board();
  commander_ = std::make_unique<Commander>(boards_, &settings_, kBoardCount);
  // Taken right after construction, before a test can issue commands of its own.
  hallStartup_ = hall_.TakePackets();
  gardenStartup_ = garden_.TakePackets();
}

ThreeBoardFixture::~ThreeBoardFixture() = default;

BoardOnSim& ThreeBoardFixture::Line(int boardIndex) {
  if (boardIndex == 0) return hall_;
  if (boardIndex == 2) return garden_;
  throw std::out_of_range("board " + std::to_string(boardIndex) + " has no simulated line");
}

const std::vector<std::string>& ThreeBoardFixture::StartupPackets(int boardIndex) const {
  if (boardIndex == 0) return hallStartup_;
  if (boardIndex == 2) return gardenStartup_;
  throw std::out_of_range("board " + std::to_string(boardIndex) + " has no simulated line");
}

}  // namespace testsupport
