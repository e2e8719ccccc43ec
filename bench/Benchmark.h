// Benchmark: the run of kestrova-bench from start to printed table. It times
// SHA-512, starts its own kestrovad on simulated boards, measures memory per
// idle session, round trips beside a plain TCP floor, command rates, logins
// beside a login floor, and what the state file costs the disk, and prints
// everything as one table with the goals each figure has. The server's
// round trips and rates are measured placed (see Placement): the server's
// threads and each floor's peer on one processor, the client once on that
// processor and once on another.
//
// Owns the server for the length of the run. Runs on the main thread.
#pragma once

#include <optional>
#include <string>

#include "Placement.h"

namespace bench {

struct Options {
  bool quick = false;                   // a few hundred operations: proves it all works
  std::string serverPath;               // kestrovad to start
  std::string gatewayPath;              // kestrova-gateway to start
  // redis-server on the server processor, redis-benchmark on the client's,
  // requests/s, by ClientPlace (same processor first):
  std::optional<double> redisPing50[2];    // -t ping_inline -c 50
  std::optional<double> redisConnect8[2];  // -k 0 -c 8 -t ping
  std::optional<Processors> processors;    // unset: the first two this process may use
  bool fleetOnly = false;               // only the fleet's figures
  bool serverOnly = false;              // only the server's own figures, without the gateway's and the store's
  std::string loop;                     // "getstate", "setpress" or "login": only that, in a loop
  double loopSeconds = 0;
};

// The index of a placement in the arrays above.
inline int PlaceIndex(ClientPlace place) { return place == ClientPlace::SameProcessor ? 0 : 1; }

// Prints the table on standard output and progress on standard error.
// Throws BenchError when something does not work at all; figures alone never
// make it fail.
void RunBenchmark(const Options& options);

// Only the fleet of servers behind two gateways (FleetBench): prints its
// part of the table.
void RunFleetBenchmark(const Options& options);

// Starts the server, tells its pid on standard error and repeats one
// operation (options.loop) for options.loopSeconds, so that a profiler can be
// attached to the server meanwhile; then prints the round-trip percentiles.
void RunProfileLoop(const Options& options);

}  // namespace bench
