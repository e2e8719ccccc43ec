// Benchmark: the run of kestrova-bench from start to printed table. It times
// SHA-512, starts its own kestrovad on simulated boards, measures memory per
// idle session, round trips beside a plain TCP floor, command and login
// rates, and what the state file costs the disk, and prints everything as one
// table with the goals each figure has.
//
// Owns the server for the length of the run. Runs on the main thread.
#pragma once

#include <optional>
#include <string>

namespace bench {

struct Options {
  bool quick = false;                   // a few hundred operations: proves it all works
  std::string serverPath;               // kestrovad to start
  std::string gatewayPath;              // kestrova-gateway to start
  std::optional<double> redisPing50;    // redis-benchmark -t ping_inline -c 50, requests/s
  std::optional<double> redisConnect8;  // redis-benchmark -k 0 -c 8 -t ping, requests/s
  bool fleetOnly = false;               // only the fleet's figures
  std::string loop;                     // "getstate", "setpress" or "login": only that, in a loop
  double loopSeconds = 0;
};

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
