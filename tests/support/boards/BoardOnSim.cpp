/*
 * Joins a board to its simulator and keeps two views of the traffic: what the simulator received
 * and what left the board. The write observer feeds the second through NoteSent, under sentLock_
 * since Sent may run on another thread. Settle and TakePackets both go through SettledPackets,
 * which sends a marker and polls until it arrives, so that packets sent earlier are known to be
 * in. The pty helpers at the end stand apart and measure how much an unread line takes.
 */
#include "BoardOnSim.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "Packets.h"

namespace testsupport {
namespace {

// No simulated board answers to this address, so the marker changes nothing.
constexpr unsigned char kMarkerAddress = 0x7E;
constexpr std::chrono::milliseconds kMarkerWait{10000};

std::vector<std::string> WithoutMarkers(const std::vector<sim::PacketBytes>& received) {
  std::vector<std::string> packets;
  for (const sim::PacketBytes& packet : received) {
    if (packet[1] != kMarkerAddress) packets.push_back(PacketText(packet));
  }
  return packets;
}

}  // namespace

BoardOnSim::BoardOnSim(sim::SimOptions options) : address_(options.address), sentState_(options.initialState) {
  sim_ = std::make_unique<sim::SimBoard>(std::move(options));
  board_ = std::make_unique<RelayBoard>(sim_->DevicePath().c_str());
  // Set before Open, so that packets sent from the moment the port opens are logged.
  board_->SetWriteObserver(
      [this](const Packet_t& packet, std::chrono::steady_clock::time_point leftAt) { NoteSent(packet, leftAt); });
  opened_ = board_->Open() == 0;
}

void BoardOnSim::NoteSent(const Packet_t& packet, std::chrono::steady_clock::time_point leftAt) {
  const sim::PacketBytes bytes{packet.start, packet.address, packet.command, packet.value, packet.crc};
  // The board takes only whole packets to its own address.
  if (packet.address != address_ || bytes != MakePacket(packet.address, packet.command, packet.value)) return;
  // A value of 8 or more gives no bit, so O, F and ^ then leave the state as it was but are still
  // logged. From state 0x05, O with value 1 gives 0x07 and F with value 0 gives 0x04.
  const unsigned char bit = packet.value < 8 ? static_cast<unsigned char>(1u << packet.value) : 0;
  std::lock_guard<std::mutex> hold(sentLock_);
  switch (packet.command) {
    case 'S': sentState_ = packet.value; break;
    case 'O': sentState_ = static_cast<unsigned char>(sentState_ | bit); break;
    case 'F': sentState_ = static_cast<unsigned char>(sentState_ & ~bit); break;
    case '^': sentState_ = static_cast<unsigned char>(sentState_ ^ bit); break;
    default: return;
  }
  sent_.push_back(sim::StateChange{leftAt, bytes, sentState_});
}

std::vector<sim::StateChange> BoardOnSim::Sent() const {
  std::lock_guard<std::mutex> hold(sentLock_);
  return sent_;
}

std::vector<std::string> BoardOnSim::Settle() { return WithoutMarkers(SettledPackets()); }

std::vector<std::string> BoardOnSim::TakePackets() {
  const std::vector<sim::PacketBytes> received = SettledPackets();
  sim_->ClearLog();
  {
    std::lock_guard<std::mutex> hold(sentLock_);
    sent_.clear();
  }
  return WithoutMarkers(received);
}

std::vector<sim::PacketBytes> BoardOnSim::SettledPackets() {
  // Each marker differs from the one before, so that an earlier marker still
  // last in the log is never taken for this one.
  ++markerValue_;
  board_->SendPacket(kMarkerAddress, 'S', markerValue_);
  const sim::PacketBytes marker = MakePacket(kMarkerAddress, 'S', markerValue_);
  std::vector<sim::PacketBytes> received;
  // The board's timer may send packets of its own meanwhile (a switch that
  // fell due): the packets up to the marker are the ones sent before it.
  const bool arrived = Eventually(
      [&] {
        received = sim_->Packets();
        // Searching from the end finds the newest match, and base() points just past it, so the
        // erase keeps the marker as last element: A, marker, B becomes A, marker.
        const auto at = std::find(received.rbegin(), received.rend(), marker);
        if (at == received.rend()) return false;
        received.erase(at.base(), received.end());
        return true;
      },
      kMarkerWait);
  if (!arrived) throw std::runtime_error("packets did not reach simulated board " + sim_->DevicePath());
  return received;
}

PtyPair::PtyPair() {
  termios raw{};
  // Raw mode: the line neither echoes nor translates bytes.
  cfmakeraw(&raw);
  char name[128] = {};
  int controller = -1;
  int serial = -1;
  // On failure both descriptors stay unset and Ok() is false.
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
  // Without this, the write that finds the line full would block for good, as nobody reads the
  // other side.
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
