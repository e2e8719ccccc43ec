// kestrova-bench: starts its own kestrovad on simulated boards, measures it
// over loopback TCP beside plain-TCP, redis and OpenSSL references, and
// prints one table. --quick runs a few hundred operations as a smoke test.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "Benchmark.h"
#include "BenchIo.h"
#include "PingPongPeer.h"

namespace {

const char kUsage[] =
    "usage: kestrova-bench [--quick] [--fleet] [--server PATH] [--redis-ping50 N] [--redis-connect8 N]\n"
    "                      [--profile-loop WHAT S]\n"
    "  --quick                a few hundred operations, to prove that everything works\n"
    "  --fleet                only the fleet: 200 servers behind two gateways on bridged brokers\n"
    "  --server PATH          the kestrovad to start (default: the one next to this program)\n"
    "  --gateway PATH         the kestrova-gateway to start (default: the one next to this program)\n"
    "  --redis-ping50 N       requests/s of redis-benchmark -t ping_inline -c 50\n"
    "  --redis-connect8 N     requests/s of redis-benchmark -k 0 -c 8 -t ping\n"
    "  --profile-loop WHAT S  only start the server and repeat WHAT (getstate, setpress or\n"
    "                         login) for S seconds, so that a profiler can watch the server\n";

// A program built next to this one.
std::string Beside(const char* name) {
  const std::string self = bench::OwnExecutable();
  return self.substr(0, self.rfind('/') + 1) + name;
}

// A positive number.
bool ParseRate(const char* text, double* rate) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0)) return false;
  *rate = value;
  return true;
}

bool IsLoopName(const std::string& name) { return name == "getstate" || name == "setpress" || name == "login"; }

// Returns false (after a message) on a wrong command line.
bool ParseOptions(int argc, char** argv, bench::Options* options) {
  options->serverPath = Beside("kestrovad");
  options->gatewayPath = Beside("kestrova-gateway");
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    double rate = 0;
    if (option == "--quick") {
      options->quick = true;
    } else if (option == "--fleet") {
      options->fleetOnly = true;
    } else if (option == "--server" && hasValue) {
      options->serverPath = argv[++i];
    } else if (option == "--gateway" && hasValue) {
      options->gatewayPath = argv[++i];
    } else if (option == "--redis-ping50" && hasValue && ParseRate(argv[i + 1], &rate)) {
      options->redisPing50 = rate;
      ++i;
    } else if (option == "--redis-connect8" && hasValue && ParseRate(argv[i + 1], &rate)) {
      options->redisConnect8 = rate;
      ++i;
    } else if (option == "--profile-loop" && i + 2 < argc && IsLoopName(argv[i + 1]) && ParseRate(argv[i + 2], &rate)) {
      options->loop = argv[i + 1];
      options->loopSeconds = rate;
      i += 2;
    } else {
      std::fprintf(stderr, "kestrova-bench: bad argument: %s\n%s", option.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts itself again as the floor's separate-process peer.
  if (argc >= 2 && std::strcmp(argv[1], bench::kPingPongPeerOption) == 0) return bench::RunPingPongPeer(argc, argv);
  bench::Options options;
  try {
    if (!ParseOptions(argc, argv, &options)) return 2;
    if (!options.loop.empty()) {
      bench::RunProfileLoop(options);
    } else if (options.fleetOnly) {
      bench::RunFleetBenchmark(options);
    } else {
      bench::RunBenchmark(options);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrova-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
