// BoardFixture: a RelayBoard opened on a simulated board, and small helpers
// for tests that drive boards over pseudo-terminals.
//
// Each BoardOnSim owns its SimBoard and its RelayBoard; the board's port is
// opened on the simulator's pty by the constructor. The helpers hold no state.
// Thread-safety: that of SimBoard and RelayBoard.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "RelayBoard.h"
#include "SimBoard.h"

namespace boardtest {

class BoardOnSim {
 public:
  explicit BoardOnSim(sim::SimOptions options = {});
  BoardOnSim(const BoardOnSim&) = delete;
  BoardOnSim& operator=(const BoardOnSim&) = delete;

  // True when the board's port opened on the pty.
  bool Opened() const { return opened_; }
  sim::SimBoard& Sim() { return *sim_; }
  RelayBoard& Board() { return *board_; }

 private:
  std::unique_ptr<sim::SimBoard> sim_;
  std::unique_ptr<RelayBoard> board_;
  bool opened_ = false;
};

// A raw pty pair whose controlling side nobody reads: a serial line that
// fills up. Owns both descriptors.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return controller_ >= 0 && serial_ >= 0; }
  int Controller() const { return controller_; }
  int Serial() const { return serial_; }
  const std::string& SerialPath() const { return serialPath_; }

 private:
  int controller_ = -1;
  int serial_ = -1;
  std::string serialPath_;
};

// Polls condition until it holds or timeout passes; its last value.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// How many bytes the serial side of a fresh pty takes while nobody reads the
// other side.
std::size_t PtyCapacity();

// A directory of its own under the test temp dir, removed with its contents.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace boardtest
