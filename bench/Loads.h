// Loads: the measurements that drive a server over TCP. Round trips on one
// connection, closed-loop command and login loads over many client threads,
// a closed-loop command load from one thread with an event loop, and idle
// logged-in sessions held open.
//
// Each closed-loop run owns its client threads and joins them before it
// returns; a failure on any of them stops the run and is rethrown on the
// calling thread.
//
// Thread-safety: every function may be called from one thread at a time per
// server; they share nothing between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchIo.h"

namespace bench {

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double p999 = 0;
};

// Appends count round trips of request on the logged-in connection fd, in
// microseconds, to samples.
void RoundTrips(int fd, const std::string& request, std::size_t count, std::vector<double>& samples);
// Nearest-rank percentiles; samples must not be empty.
Percentiles Summarize(std::vector<double> samples);

// How long each client of a closed loop runs: until window has passed or it
// has done perClientLimit operations, whichever comes first.
struct LoadPlan {
  std::chrono::milliseconds window{0};
  std::uint64_t perClientLimit = 0;
};

struct LoadResult {
  std::uint64_t operations = 0;
  double seconds = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(operations) / seconds : 0; }
  LoadResult& operator+=(const LoadResult& more) {
    operations += more.operations;
    seconds += more.seconds;
    return *this;
  }
};

// One client's part of a closed loop: made on the client's thread (where it
// may log in), then asked for one operation after another.
class LoadWorker {
 public:
  virtual ~LoadWorker() = default;
  virtual void Step() = 0;
};
using WorkerFactory = std::function<std::unique_ptr<LoadWorker>()>;

// Runs clients threads, each with its own worker, all released at once.
LoadResult RunClosedLoop(int clients, const WorkerFactory& factory, const LoadPlan& plan);

// Each client logs in once, then sends request and waits for its reply.
LoadResult RunCommandLoad(std::uint16_t port, const std::string& password, int clients, const std::string& request,
                          const LoadPlan& plan);
// The same from one thread with an event loop, as redis-benchmark drives
// its connections: each of clients logged-in connections has one request
// out at a time and sends the next as soon as its reply is in.
LoadResult RunEventLoopCommandLoad(std::uint16_t port, const std::string& password, int clients,
                                   const std::string& request, const LoadPlan& plan);
// Each operation is a whole login on a new connection, which is then closed.
LoadResult RunLoginLoad(std::uint16_t port, const std::string& password, int clients, const LoadPlan& plan);

// Logs in until sessions holds count connections.
void OpenIdleSessions(std::uint16_t port, const std::string& password, std::size_t count, std::vector<Fd>& sessions);

}  // namespace bench
