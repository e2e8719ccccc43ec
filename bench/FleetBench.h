// FleetBench: what a fleet costs its gateways. Two sites of servers (100 a
// site, 5 with --quick), each server a kestrovad on one simulated board, each
// site a kestrova-gateway on a mosquitto broker of its own, the second site's
// broker bridged to the first, where one subscriber sees the whole fleet
// (testsupport::FleetRig). Measures each gateway's memory, threads and
// descriptors per server, its CPU at rest, the start from gateways started
// to the whole fleet online at the subscriber, and the latency from a change
// at a board (stamped as it is made) to its state message at the
// subscriber, for each site (the second one through the bridge).
//
// Owns the fleet for the length of the measurement. Runs on the main thread,
// which must outlive the fleet's processes.
#pragma once

#include <string>
#include <vector>

#include "Loads.h"

namespace bench {

class Table;

struct FleetGatewayFigures {
  int servers = 0;
  long rssKiB = 0;   // VmRSS at rest
  long hwmKiB = 0;   // VmHWM: the peak, the start included
  long sizeKiB = 0;  // VmSize: address space, thread stacks included (what a 32-bit device runs out of)
  int threads = 0;
  int descriptors = 0;
  double restCpuPercent = 0;        // of one core, with nothing changing, before any server pushed
  double pushedRestCpuPercent = 0;  // likewise once every server has pushed a change
  Percentiles changeToMessageMs;    // its servers' changes at the subscriber
  std::size_t changes = 0;
};

struct FleetFigures {
  std::string skipped;      // set when the measurement could not run, and why
  double startSeconds = 0;  // gateways started -> every server online, every state at the subscriber
  double restSeconds = 0;   // how long the CPU at rest was measured
  std::vector<FleetGatewayFigures> gateways;
};

// Throws BenchError when the fleet does not come up or a change never arrives.
FleetFigures MeasureFleet(const std::string& gatewayPath, const std::string& serverPath, bool quick);
void AddFleetRows(Table& table, const FleetFigures& figures);

}  // namespace bench
