/*
 * Sets up simulated boards and pseudo-terminals for tests. A board is built on the simulator's
 * device path, so the simulator has to exist first. Reading back what a board received goes
 * through a marker packet sent last, while measuring a serial line's capacity fills a fresh pty
 * that nobody reads.
 */
#include "BoardFixture.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

// No simulated board answers to this address, so the marker changes nothing.
constexpr unsigned char kMarkerAddress = 0x7E;
constexpr unsigned char kMarkerValue = 0xA5;
constexpr std::chrono::milliseconds kMarkerWait{10000};

}  // namespace

BoardOnSim::BoardOnSim(sim::SimOptions options)
    : sim_(std::make_unique<sim::SimBoard>(std::move(options))),
      board_(std::make_unique<RelayBoard>(sim_->DevicePath().c_str())) {
  opened_ = board_->Open() == 0;
}

std::vector<std::string> BoardOnSim::TakePackets() {
  // Packets arrive in the order sent, so once the marker ends the log, each packet sent before it
  // is there too.
  board_->SendPacket(kMarkerAddress, 'S', kMarkerValue);
  const std::string marker = PacketText(MakePacket(kMarkerAddress, 'S', kMarkerValue));
  std::vector<sim::PacketBytes> received;
  const bool arrived = Eventually(
      [&] {
        received = sim_->Packets();
        return !received.empty() && PacketText(received.back()) == marker;
      },
      kMarkerWait);
  if (!arrived) throw std::runtime_error("packets did not reach simulated board " + sim_->DevicePath());
  sim_->ClearLog();
  std::vector<std::string> packets;
  // i + 1 < size() leaves out the marker in last place.
  for (std::size_t i = 0; i + 1 < received.size(); ++i) packets.push_back(PacketText(received[i]));
  return packets;
}

PtyPair::PtyPair() {
  termios raw{};
  cfmakeraw(&raw);
  char name[128] = {};
  int controller = -1;
  int serial = -1;
  if (openpty(&controller, &serial, name, &raw, nullptr) != 0) {
    return;
  }
  controller_.Reset(controller);
  serial_.Reset(serial);
  serialPath_ = name;
  fcntl(controller, F_SETFD, FD_CLOEXEC);
  fcntl(serial, F_SETFD, FD_CLOEXEC);
}

std::size_t PtyCapacity() {
  const PtyPair pty;
  if (!pty.Ok()) {
    return 0;
  }
  // Without O_NONBLOCK the write to a full line would block for ever; with it, write fails and the
  // loop ends.
  fcntl(pty.Serial(), F_SETFL, fcntl(pty.Serial(), F_GETFL) | O_NONBLOCK);
  const std::vector<unsigned char> chunk(512, 0x00);
  std::size_t taken = 0;
  for (;;) {
    const ssize_t written = write(pty.Serial(), chunk.data(), chunk.size());
    if (written <= 0) {
      return taken;
    }
    taken += static_cast<std::size_t>(written);
  }
}

}  // namespace testsupport
