// ThreeBoardFixture: a Commander over three configured boards, two of them
// simulated on pseudo-terminals and driven through real RelayBoard objects.
//
// Board 0 "Hall": relays 0 and 2 on at start (state 5), relay 3 momentary.
// Board 1 "Cellar": configured, but its port failed to open (null slot).
// Board 2 "Garden": all relays off, none momentary.
// The fixture owns the simulators, the boards, the settings records and the
// Commander; it is used from the test's thread, while the Commander's
// handlers may run on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "Commander.h"
#include "RBSettings.h"
#include "RelayBoard.h"

namespace testsupport {

// The five bytes of a board packet to address 1, as "55 01 53 FF 8A".
std::string BoardPacket(char command, unsigned char value);

class ThreeBoardFixture {
 public:
  static constexpr int kBoardCount = 3;

  // Builds everything and the Commander, and keeps the packets its
  // constructor sent (see StartupPackets).
  ThreeBoardFixture();
  ~ThreeBoardFixture();
  ThreeBoardFixture(const ThreeBoardFixture&) = delete;
  ThreeBoardFixture& operator=(const ThreeBoardFixture&) = delete;

  Commander& TheCommander() { return *commander_; }
  // The simulated line of board 0 or 2.
  BoardOnSim& Line(int boardIndex);
  RBSettings& Settings(int boardIndex) { return *records_[static_cast<std::size_t>(boardIndex)]; }
  // Packets board 0 or 2 received while the Commander was constructed.
  const std::vector<std::string>& StartupPackets(int boardIndex) const;

 private:
  BoardOnSim hall_;
  BoardOnSim garden_;
  std::vector<std::unique_ptr<RBSettings>> records_;
  std::vector<RBSettings*> settings_;
  RelayBoard* boards_[kBoardCount] = {};
  std::vector<std::string> hallStartup_;
  std::vector<std::string> gardenStartup_;
  std::unique_ptr<Commander> commander_;
};

}  // namespace testsupport
