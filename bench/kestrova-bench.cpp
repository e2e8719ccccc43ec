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
#include "LoginFloor.h"
#include "PingPongPeer.h"
#include "Placement.h"

namespace {

// ParseOptions prints this after naming the argument it could not use; a wrong --cpus pair gets a
// message of its own instead.
const char kUsage[] =
    "usage: kestrova-bench [--quick] [--fleet | --server-only] [--server PATH] [--gateway PATH] [--cpus S,O]\n"
    "                      [--redis-ping50 N[,M]] [--redis-connect8 N[,M]] [--profile-loop WHAT S]\n"
    "  --quick                a few hundred operations, to prove that everything works\n"
    "  --fleet                only the fleet: 200 servers behind two gateways on bridged brokers\n"
    "  --server-only          only the server's own figures (round trips, rates, logins, memory,\n"
    "                         SHA-512, pulses), without the gateway's, the state file's and the fleet's\n"
    "  --server PATH          the kestrovad to start (default: the one next to this program)\n"
    "  --gateway PATH         the kestrova-gateway to start (default: the one next to this program)\n"
    "  --cpus S,O             the processor for the server and the floors, and the other one\n"
    "                         for a client placed apart (default: the first two allowed)\n"
    "  --redis-ping50 N[,M]   requests/s of redis-benchmark -t ping_inline -c 50 with redis-server\n"
    "                         on processor S and redis-benchmark on S (N) and on O (M)\n"
    "  --redis-connect8 N[,M] the same for redis-benchmark -k 0 -c 8 -t ping\n"
    "  --profile-loop WHAT S  only start the server and repeat WHAT (getstate, setpress, login,\n"
    "                         login8: logins by 8 clients at once, or floor8: the same against\n"
    "                         the login floor) for S seconds, so that a profiler can watch it;\n"
    "                         the server, the floor and the client on the server's processor\n";

// A program built next to this one.
std::string Beside(const char* name) {
  // Cuts the path after its last slash and appends name: /opt/k/kestrova-bench gives
  // /opt/k/kestrovad. Without a slash, rfind returns npos, npos + 1 wraps to 0 and the bare name
  // is left.
  const std::string self = bench::OwnExecutable();
  return self.substr(0, self.rfind('/') + 1) + name;
}

// One or two positive numbers, "N" or "N,M": by placement, same processor first.
bool ParseRates(const std::string& text, std::optional<double> (&rates)[2]) {
  const std::size_t comma = text.find(',');
  double value = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The first number must be followed by the end of the text or a comma. !(value > 0), unlike
  // value <= 0, also turns away NaN, which strtod accepts.
  if (end == text.c_str() || !(value > 0) || (*end != '\0' && *end != ',')) return false;
  rates[0] = value;
  // With one number rates[1] keeps what it held: "90000" fills rates[0] alone, "90000,70000" fills
  // both.
  if (comma == std::string::npos) return true;
  const char* other = text.c_str() + comma + 1;
  value = std::strtod(other, &end);
  // An empty second part, as in "5,", leaves end at other and is refused; so is a third number,
  // since the text must end here. rates[0] is already written by then, so a caller must not use
  // rates after false.
  if (end == other || *end != '\0' || !(value > 0)) return false;
  rates[1] = value;
  return true;
}

// A positive number.
bool ParseRate(const char* text, double* rate) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The whole text must be the number: "10s" stops at the s and fails, and *rate is left alone.
  if (end == text || *end != '\0' || !(value > 0)) return false;
  *rate = value;
  return true;
}

bool IsLoopName(const std::string& name) { return name == "getstate" || name == "setpress" || name == "login" ||
         name == "login8" || name == "floor8";
}

// Returns false (after a message) on a wrong command line.
bool ParseOptions(int argc, char** argv, bench::Options* options) {
  options->serverPath = Beside("kestrovad");
  options->gatewayPath = Beside("kestrova-gateway");
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // An option that lacks its value matches none of the branches below and ends up as a bad
    // argument.
    const bool hasValue = i + 1 < argc;
    double rate = 0;
    if (option == "--quick") {
      options->quick = true;
    } else if (option == "--fleet") {
      options->fleetOnly = true;
    } else if (option == "--server-only") {
      options->serverOnly = true;
    } else if (option == "--server" && hasValue) {
      options->serverPath = argv[++i];
    } else if (option == "--gateway" && hasValue) {
      options->gatewayPath = argv[++i];
    } else if (option == "--redis-ping50" && hasValue && ParseRates(argv[i + 1], options->redisPing50)) {
      // ParseRates has read argv[i + 1] in the condition; it is stepped over only once it proved
      // good, so a bad rate is reported under its option's name.
      ++i;
    } else if (option == "--redis-connect8" && hasValue && ParseRates(argv[i + 1], options->redisConnect8)) {
      ++i;
    } else if (option == "--cpus" && hasValue) {
      bench::Processors processors;
      if (!bench::ParseProcessors(argv[++i], &processors)) {
        std::fprintf(stderr, "kestrova-bench: --cpus wants two different processors this process may use\n");
        return false;
      }
      options->processors = processors;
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
  // Both peer modes must be picked out before ParseOptions, which does not know their options and
  // would refuse them.
  if (argc >= 2 && std::strcmp(argv[1], bench::kLoginFloorOption) == 0) return bench::RunLoginFloor(argc, argv);
  bench::Options options;
  try {
    // Status 2 stands for a wrong command line, 1 for a run ended by an exception. ParseOptions is
    // inside the try, so an exception from it ends as 1 too.
    if (!ParseOptions(argc, argv, &options)) return 2;
    // A loop wins over --fleet, and --fleet over the rest; serverOnly is left to RunBenchmark,
    // which gets the same options.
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
