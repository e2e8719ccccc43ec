// CommanderOnSims: a Commander over configured boards, each simulated on a
// pseudo-terminal and driven through a real RelayBoard, or a slot whose port
// failed to open; the one way the tests and the fuzz targets build a
// Commander on simulators. Needs no test framework: failures are thrown.
//
// The fixture owns the simulators, the boards, the settings records and the
// Commander, and destroys the Commander first. It is set up and inspected
// from the test's thread; Run and the Commander's handlers may be called
// from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BoardOnSim.h"
#include "Commander.h"
#include "RBSettings.h"
#include "RelayBoard.h"

namespace testsupport {

// One configured board of a CommanderOnSims.
struct SlotSpec {
  std::string name;
  unsigned char momentary = 0;  // bit n: relay n is momentary (Astabile)
  unsigned char initial = 0;    // bit n: relay n is on at start-up (InitState)
  bool opens = true;            // false: the port failed to open, the slot holds no board
  sim::SimOptions sim = {};     // the simulated board of a slot that opens
  // Anything else the test sets in the record (relay names, AutoOffMs,
  // interlocks), after the fields above.
  std::function<void(RBSettings&)> configure = {};
};

// The three-board layout the command tests use, as the server's own:
// board 0 "Hall" with relays 0 and 2 on at start, relay 3 momentary and named
// relays; board 1 "Cellar", whose port failed to open; board 2 "Garden" with
// everything off.
std::vector<SlotSpec> ThreeBoardSlots();

// The five bytes of a board packet to address 1, as "55 01 53 FF 8A".
std::string BoardPacket(char command, unsigned char value);

class CommanderOnSims {
 public:
  // Builds the boards and the Commander, then waits until the packets its
  // constructor sent have reached every simulator (see StartupPackets); the
  // simulators' logs keep them. Throws when a simulated board does not open.
  // plan: how the Commander starts the boards (default: each as under Init).
  explicit CommanderOnSims(const std::vector<SlotSpec>& slots, StartPlan plan = {});
  ~CommanderOnSims();
  CommanderOnSims(const CommanderOnSims&) = delete;
  CommanderOnSims& operator=(const CommanderOnSims&) = delete;

  Commander& TheCommander() { return *commander_; }
  // The simulated line of a slot that opened; throws for any other.
  BoardOnSim& Line(int slot);
  RBSettings& Settings(int slot) { return *records_.at(static_cast<std::size_t>(slot)); }
  // Packets the slot's board received while the Commander was constructed.
  const std::vector<std::string>& StartupPackets(int slot) const;

  // Runs one line through the dispatcher with buffers of exactly the sizes
  // the session uses, so that a read or write past them is caught by the
  // sanitizers; length -1: the whole line. Returns the reply bytes. Throws
  // std::logic_error when the dispatcher reports a reply length outside its
  // buffer: in a test's body that fails the test, on a thread of the test's
  // own it ends the test program.
  std::string Run(const std::string& line, int length = -1);

 private:
  // The index of a slot that has a simulated line; throws for any other.
  std::size_t LineIndex(int slot) const;

  std::vector<std::unique_ptr<BoardOnSim>> lines_;  // null for a slot that did not open
  std::vector<std::unique_ptr<RBSettings>> records_;
  std::vector<RBSettings*> settings_;
  std::vector<RelayBoard*> boards_;
  std::vector<std::vector<std::string>> startup_;
  std::unique_ptr<Commander> commander_;
};

}  // namespace testsupport
