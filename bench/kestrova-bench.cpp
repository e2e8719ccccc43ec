// kestrova-bench: starts its own kestrovad on simulated boards, measures it
// over loopback TCP beside plain-TCP, redis and OpenSSL references, and
// prints one table. --quick runs a few hundred operations as a smoke test.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "Benchmark.h"

namespace {

const char kUsage[] =
    "usage: kestrova-bench [--quick] [--server PATH] [--redis-ping50 N] [--redis-connect8 N] [--getstate-loop S]\n"
    "  --quick             a few hundred operations, to prove that everything works\n"
    "  --server PATH       the kestrovad to start (default: the one next to this program)\n"
    "  --redis-ping50 N    requests/s of redis-benchmark -t ping_inline -c 50\n"
    "  --redis-connect8 N  requests/s of redis-benchmark -k 0 -c 8 -t ping\n"
    "  --getstate-loop S   only start the server and send GetState for S seconds (to profile it)\n";

std::string DefaultServerPath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "kestrovad";
  const std::string self(path, static_cast<std::size_t>(length));
  const std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? "kestrovad" : self.substr(0, slash) + "/kestrovad";
}

// A positive number.
bool ParseRate(const char* text, double* rate) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0)) return false;
  *rate = value;
  return true;
}

// Returns false (after a message) on a wrong command line.
bool ParseOptions(int argc, char** argv, bench::Options* options) {
  options->serverPath = DefaultServerPath();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    double rate = 0;
    if (option == "--quick") {
      options->quick = true;
    } else if (option == "--server" && hasValue) {
      options->serverPath = argv[++i];
    } else if (option == "--redis-ping50" && hasValue && ParseRate(argv[i + 1], &rate)) {
      options->redisPing50 = rate;
      ++i;
    } else if (option == "--redis-connect8" && hasValue && ParseRate(argv[i + 1], &rate)) {
      options->redisConnect8 = rate;
      ++i;
    } else if (option == "--getstate-loop" && hasValue && ParseRate(argv[i + 1], &rate)) {
      options->getStateLoopSeconds = rate;
      ++i;
    } else {
      std::fprintf(stderr, "kestrova-bench: bad argument: %s\n%s", option.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  try {
    if (options.getStateLoopSeconds > 0) {
      bench::RunGetStateLoop(options);
    } else {
      bench::RunBenchmark(options);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrova-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
