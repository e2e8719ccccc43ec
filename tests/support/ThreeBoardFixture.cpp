#include "ThreeBoardFixture.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

constexpr unsigned char kStart = 0x55;
constexpr unsigned char kAddress = 1;
// No simulated board answers to this address, so the marker changes nothing.
constexpr unsigned char kMarkerAddress = 0x7E;
constexpr unsigned char kMarkerValue = 0xA5;
constexpr auto kMarkerWait = std::chrono::seconds(10);

// CRC-8/MAXIM worked bit by bit, independent of the server's table.
unsigned char ReferenceCrc(const unsigned char* data, int length) {
  unsigned char crc = 0;
  for (int i = 0; i < length; ++i) {
    crc = static_cast<unsigned char>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<unsigned char>((crc & 1u) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1);
    }
  }
  return crc;
}

std::string PacketText(const sim::PacketBytes& packet) {
  std::string text;
  char byte[4];
  for (unsigned char b : packet) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

std::string PacketFor(unsigned char address, unsigned char command, unsigned char value) {
  const unsigned char body[3] = {address, command, value};
  return PacketText({kStart, address, command, value, ReferenceCrc(body, 3)});
}

std::unique_ptr<RBSettings> Record(const char* name, const char* port) {
  auto record = std::make_unique<RBSettings>();
  record->Name = name;
  record->Port = port;
  return record;
}

}  // namespace

std::string BoardPacket(char command, unsigned char value) {
  return PacketFor(kAddress, static_cast<unsigned char>(command), value);
}

SimulatedLine::SimulatedLine() : board_(std::make_unique<RelayBoard>(sim_.DevicePath().c_str())) {
  if (board_->Open() != 0) throw std::runtime_error("cannot open simulated board " + sim_.DevicePath());
}

std::vector<std::string> SimulatedLine::TakePackets() {
  board_->SendPacket(kMarkerAddress, 'S', kMarkerValue);
  const std::string marker = PacketFor(kMarkerAddress, 'S', kMarkerValue);
  const auto deadline = std::chrono::steady_clock::now() + kMarkerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<sim::PacketBytes> received = sim_.Packets();
    if (!received.empty() && PacketText(received.back()) == marker) {
      sim_.ClearLog();
      std::vector<std::string> packets;
      for (std::size_t i = 0; i + 1 < received.size(); ++i) packets.push_back(PacketText(received[i]));
      return packets;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("packets did not reach simulated board " + sim_.DevicePath());
}

ThreeBoardFixture::ThreeBoardFixture() {
  records_.push_back(Record("Hall", hall_.Sim().DevicePath().c_str()));
  records_.push_back(Record("Cellar", "/dev/kestrova-missing"));
  records_.push_back(Record("Garden", garden_.Sim().DevicePath().c_str()));
  const char* hallRelays[RBSettings::kRelayCount] = {"Door", "Lamp", "Fan", "Bell", "Gate", "Pump", "Heat", "Spare"};
  for (int n = 0; n < RBSettings::kRelayCount; ++n) records_[0]->Relays[n].Name = hallRelays[n];
  records_[0]->Relays[0].InitState = true;
  records_[0]->Relays[2].InitState = true;
  records_[0]->Relays[3].Astabile = true;
  for (const auto& record : records_) settings_.push_back(record.get());

  boards_[0] = &hall_.Board();
  boards_[2] = &garden_.Board();
  commander_ = std::make_unique<Commander>(boards_, &settings_, kBoardCount);
  hallStartup_ = hall_.TakePackets();
  gardenStartup_ = garden_.TakePackets();
}

ThreeBoardFixture::~ThreeBoardFixture() = default;

SimulatedLine& ThreeBoardFixture::Line(int boardIndex) {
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
