// BoardOnSim: a RelayBoard opened on a simulated board, the one way the
// tests build a board on a simulator, and small helpers for tests that drive
// boards over pseudo-terminals.
//
// Each BoardOnSim owns its SimBoard and its RelayBoard; the board's port is
// opened on the simulator's pty by the constructor, which also sets the
// board's write observer to keep the log of packets sent. PtyPair owns its
// two descriptors; the other helpers hold no state.
// Thread-safety: that of SimBoard and RelayBoard; Sent may be called from any
// thread; Settle and TakePackets are called from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Descriptor.h"
#include "Eventually.h"
#include "RelayBoard.h"
#include "SimBoard.h"

namespace testsupport {

class BoardOnSim {
 public:
  explicit BoardOnSim(sim::SimOptions options = {});
  BoardOnSim(const BoardOnSim&) = delete;
  BoardOnSim& operator=(const BoardOnSim&) = delete;

  // True when the board's port opened on the pty.
  bool Opened() const { return opened_; }
  sim::SimBoard& Sim() { return *sim_; }
  RelayBoard& Board() { return *board_; }

  // Waits until everything sent on the line so far has reached the simulator
  // (a marker packet to an address no board answers to follows it), then
  // returns the packets received so far as text, markers left out. The
  // simulator keeps its log: the marker stays in its packets, never enters
  // its history. Throws when the marker does not arrive within a few seconds.
  std::vector<std::string> Settle();
  // As Settle, and the simulator and the log of packets sent forget theirs.
  std::vector<std::string> TakePackets();

  // The command packets that left for the board (queries and markers left
  // out), each stamped by the board's write observer as soon as its write
  // completed, with the state it leaves the board in, counted from the
  // simulator's initial state: as the simulator's History, but timed where
  // the packets leave, so that a busy machine can only stretch the gaps
  // between them, never shrink them. Changes made at the board are not in it.
  std::vector<sim::StateChange> Sent() const;

 private:
  void NoteSent(const Packet_t& packet, std::chrono::steady_clock::time_point leftAt);

  // Sends the marker and returns the packet log once it ends with it.
  std::vector<sim::PacketBytes> SettledPackets();

  // The log of packets sent outlives the board, whose observer writes it.
  unsigned char address_;
  mutable std::mutex sentLock_;
  std::vector<sim::StateChange> sent_;  // under sentLock_
  unsigned char sentState_;             // under sentLock_
  std::unique_ptr<sim::SimBoard> sim_;
  std::unique_ptr<RelayBoard> board_;
  bool opened_ = false;
  unsigned char markerValue_ = 0;
};

// A raw pty pair whose controlling side nobody reads: a serial line that
// fills up. Owns both descriptors.
class PtyPair {
 public:
  PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return controller_.IsOpen() && serial_.IsOpen(); }
  int Controller() const { return controller_.Get(); }
  int Serial() const { return serial_.Get(); }
  const std::string& SerialPath() const { return serialPath_; }

 private:
  kestrova::UniqueFd controller_;
  kestrova::UniqueFd serial_;
  std::string serialPath_;
};

// How many bytes the serial side of a fresh pty takes while nobody reads the
// other side.
std::size_t PtyCapacity();

}  // namespace testsupport
