#include "Benchmark.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <tuple>
#include <optional>
#include <thread>
#include <vector>

#include "BenchIo.h"
#include "FleetBench.h"
#include "GatewayBench.h"
#include "PushBench.h"
#include "HttpBench.h"
#include "LeanClient.h"
#include "Loads.h"
#include "LoginFloor.h"
#include "PingPongPeer.h"
#include "Placement.h"
#include "Report.h"
#include "ServerUnderTest.h"
#include "ShaBench.h"
#include "SimBoard.h"
#include "StoreBench.h"

#ifndef KESTROVA_BUILD_TYPE
// Used when the build passes no type, so the header line can still be printed.
#define KESTROVA_BUILD_TYPE "unknown"
#endif

namespace bench {

namespace {

const char kPassword[] = "bench";
// Both command names are exactly eight letters long; labels, progress lines and the keys of the
// reply table are cut with substr(0, 8) and depend on that.
const std::string kGetState = "GetState 0\n";
const std::string kSetPress = "SetPress 1 0\n";  // relay 0 of board 1 is not momentary: it toggles
// A 100 ms pulse of relay 6 of board 0, which nothing else switches; the load
// beside it toggles relay 0 of the same board, so both wait for its lock.
const std::string kPulse = "SetPulse 0 6 1\n";
const std::string kSameBoardPress = "SetPress 0 0\n";
// Has to match the length asked for in kPulse, because it is subtracted from every lateness
// sample.
constexpr std::chrono::milliseconds kPulseLength{100};
constexpr int kPulseLoadClients = 8;
// The measuring loop and the table loop both walk this list, and the table looks figures up with
// at(), which throws on a missing key. The entry 50 is the one compared with redis-benchmark.
const int kClientCounts[] = {1, 8, 50, 64};
const int kLoginClientCounts[] = {1, 8};
constexpr long kSpareDescriptors = 64;  // beyond one per session, for either process

// How much of everything a run does.
struct Scale {
  std::size_t roundTripsPerBlock;
  int blocks;  // the server and the floors take turns block by block
  LoadPlan commands;
  LoadPlan logins;   // one turn of logins
  int loginTurns;    // the server and the login floor take turns this many times
  std::vector<std::size_t> idleSessions;  // ascending; the last one gives the per-session figure
  int pulses;                             // per pulse measurement
};

Scale ScaleFor(bool quick) {
  using std::chrono::milliseconds;
  const std::uint64_t unlimited = ~std::uint64_t{0};
  if (quick) return Scale{10, 2, LoadPlan{milliseconds(0), 1}, LoadPlan{milliseconds(0), 3}, 1, {5, 20}, 3};
  return Scale{2000, 10, LoadPlan{milliseconds(1500), unlimited}, LoadPlan{milliseconds(250), unlimited}, 6,
               {100, 1000}, 30};
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "kestrova-bench: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string Clients(int count) { return std::to_string(count) + (count == 1 ? " client" : " clients"); }

// Raises this process's soft descriptor limit to its hard limit; returns
// the limit as found, which the server is given.
rlimit RaiseOwnFileLimit() {
  rlimit found{};
  if (::getrlimit(RLIMIT_NOFILE, &found) != 0) ThrowSystemError("getrlimit");
  rlimit raised = found;
  // Only the soft limit changes, and raising it as far as the hard limit needs no privilege. The
  // copy in found keeps the old value for the server.
  raised.rlim_cur = found.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) ThrowSystemError("setrlimit");
  return found;
}

long OwnFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ThrowSystemError("getrlimit");
  // An unlimited value becomes -1, which MeasureMemory skips by testing for limit >= 0.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // Without a colon, find returns npos and substr takes all that is left. "/usr/bin:/bin" gives
    // "/usr/bin", then "/bin", and then rest is empty and the loop ends.
    const std::string dir = rest.substr(0, colon);
    // Empty entries are passed over, so the current directory is not searched on their account.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  return false;
}

std::string RedisNote(const std::optional<double>& figure) {
  // A figure that was handed in needs no note; otherwise the note tells whether redis-server is
  // missing or was simply not measured.
  if (figure) return "";
  return OnPath("redis-server") ? "redis: not measured (scripts/bench measures it)"
                                : "redis: not measured (redis-server not installed)";
}

// ---- memory ---------------------------------------------------------------

struct MemoryFigures {
  long baselineKiB = 0;
  // The counts are those used after capping by the open-file limits, which can be lower than the
  // counts in Scale.
  std::vector<std::pair<std::size_t, long>> withSessions;  // (sessions, KiB)
  std::string note;
};

// Waits (bounded) until the server's thread count is back to threads.
void AwaitThreads(ServerUnderTest& server, long threads) {
  // Running out of time is not an error here: the function just returns, and the caller's
  // CheckAlive finds out whether the server died. The steady clock keeps the ten seconds
  // independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Threads() > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

MemoryFigures MeasureMemory(ServerUnderTest& server, const Scale& scale) {
  MemoryFigures figures;
  // Memory and thread count are both read before the first session opens; the first is the base of
  // the per-session figure, the second the level to wait for at the end.
  figures.baselineKiB = server.ResidentKiB();
  const long baselineThreads = server.Threads();
  std::size_t allowed = scale.idleSessions.back();
  const long serverLimit = server.OpenFilesLimit();
  const long ownLimit = OwnFileLimit();
  for (const long limit : {serverLimit, ownLimit}) {
    // Each session needs a descriptor on both sides, so either limit can cap the count. With a
    // limit of 1024 and 1000 sessions wanted, 1064 is too many and allowed drops to 960. The
    // second limit is tested against the already lowered count, so the tighter one wins and the
    // note names it.
    if (limit >= 0 && static_cast<long>(allowed) + kSpareDescriptors > limit) {
      allowed = limit > kSpareDescriptors ? static_cast<std::size_t>(limit - kSpareDescriptors) : 0;
      figures.note = "open-file limit " + std::to_string(limit) + (limit == serverLimit ? " (server)" : " (bench)") +
                     " allows only " + std::to_string(allowed) + " sessions";
    }
  }
  std::vector<Fd> sessions;
  for (const std::size_t wanted : scale.idleSessions) {
    const std::size_t count = std::min(wanted, allowed);
    // Capping can make two steps equal, and the repeat is dropped. With allowed at 86, the steps
    // 100 and 1000 both become 86 and only the first is measured. A count of zero leaves no row at
    // all.
    if (count == 0 || (!sessions.empty() && count == sessions.size())) continue;
    // The same vector is passed at every step and not cleared between them, so sessions opened for
    // a smaller step stay open for the next.
    OpenIdleSessions(server.Port(), server.Password(), count, sessions);
    // Let the last sessions' threads settle into their receive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    figures.withSessions.emplace_back(count, server.ResidentKiB());
  }
  // Closes every session before the wait, since the server's thread count can only fall back once
  // its clients are gone. Otherwise their threads could disturb the round trips measured next.
  sessions.clear();
  AwaitThreads(server, baselineThreads);
  server.CheckAlive();
  return figures;
}

// ---- placement ------------------------------------------------------------

const ClientPlace kPlaces[] = {ClientPlace::SameProcessor, ClientPlace::OtherProcessor};

// Every thread the server has and makes from now on on the server's
// processor, and with them the thread that reads its console (in batches,
// see ServerUnderTest): on a one-processor device the system logger shares
// the server's processor, so reading the console costs time there.
void PlaceServer(ServerUnderTest& server, const Processors& processors) {
  PinProcess(server.Pid(), processors.server);
  if (const std::optional<pthread_t> reader = server.ConsoleReader()) PinThread(*reader, processors.server);
}

// The placements this machine allows: both, or only the same processor.
std::vector<ClientPlace> Places(const Processors& processors) {
  std::vector<ClientPlace> places;
  for (const ClientPlace place : kPlaces) {
    if (processors.For(place)) places.push_back(place);
  }
  return places;
}

// ---- round trips ----------------------------------------------------------

// Round trips to the server and to the floor, a peer process that pays the
// same switches between processes that the server does, both on the server
// processor.
struct RoundTripFigures {
  Percentiles ours;
  Percentiles floor;
};
using PlacedRoundTrips = std::map<std::pair<std::string, ClientPlace>, RoundTripFigures>;

std::string CaptureReply(int fd, const std::string& request) {
  char reply[kReplyCapacity];
  // The length comes from Exchange, not from a terminator, so the reply is kept byte for byte.
  return std::string(reply, Exchange(fd, request, reply));
}

PlacedRoundTrips MeasureRoundTrips(ServerUnderTest& server, const Scale& scale, const Processors& processors) {
  PlacedRoundTrips figures;
  const Fd connection = LoginSession(server.Port(), server.Password());
  // The floor answers with exactly the bytes the server sent.
  ReplyTable replies;
  for (const std::string& request : {kGetState, kSetPress}) {
    replies.emplace_back(request.substr(0, 8), CaptureReply(connection.Get(), request));
  }
  const PingPongProcess floorPeer(replies);
  PinProcess(floorPeer.Pid(), processors.server);
  const Fd floorConnection = ConnectLoopback(floorPeer.Port());
  const int targets[] = {connection.Get(), floorConnection.Get()};
  for (const ClientPlace place : Places(processors)) {
    const PinnedThread client(*processors.For(place));
    std::map<std::string, std::vector<double>> samples[2];
    std::vector<double> warmUp;
    for (const std::string& request : {kGetState, kSetPress}) {
      for (const int fd : targets) RoundTrips(fd, request, scale.roundTripsPerBlock, warmUp);
    }
    // Block by block in turn, so that both see the same machine.
    for (int block = 0; block < scale.blocks; ++block) {
      for (const std::string& request : {kGetState, kSetPress}) {
        for (int t = 0; t < 2; ++t) RoundTrips(targets[t], request, scale.roundTripsPerBlock, samples[t][request]);
      }
    }
    for (const std::string& request : {kGetState, kSetPress}) {
      figures[{request, place}] = RoundTripFigures{Summarize(samples[0][request]), Summarize(samples[1][request])};
    }
  }
  return figures;
}

// ---- rates ----------------------------------------------------------------

struct RateFigures {
  std::map<std::tuple<std::string, int, ClientPlace>, double> commands;  // (request, clients, place) -> per second
  std::map<std::pair<int, ClientPlace>, double> logins;                  // (clients, place) -> per second
  std::map<std::pair<int, ClientPlace>, double> loginFloor;              // the same against the login floor
};

// What the server sends behind "AuthStatus OK\n": its count and state replies.
std::string CaptureWelcome(ServerUnderTest& server) {
  std::string state;
  const Fd connection = LoginSession(server.Port(), server.Password(), &state);
  return CaptureReply(connection.Get(), "GetCount\n") + state;
}

RateFigures MeasureRates(ServerUnderTest& server, const Scale& scale, const Processors& processors) {
  RateFigures figures;
  const LoginFloorProcess loginFloor(server.Password(), CaptureWelcome(server));
  PinProcess(loginFloor.Pid(), processors.server);
  for (const ClientPlace place : Places(processors)) {
    // The client threads start here (the command loads' one thread is this
    // one), and so run where this thread does.
    const PinnedThread clients(*processors.For(place));
    for (const std::string& request : {kGetState, kSetPress}) {
      for (const int count : kClientCounts) {
        Progress(request.substr(0, 8) + " with " + Clients(count) + ", " + PlaceName(place));
        const LoadResult result =
            RunEventLoopCommandLoad(server.Port(), server.Password(), count, request, scale.commands);
        figures.commands[{request, count, place}] = result.PerSecond();
        server.CheckAlive();
      }
    }
    for (const int count : kLoginClientCounts) {
      Progress("logins with " + Clients(count) + ", " + PlaceName(place));
      // Taking turns, the server and the floor see the machine alike even
      // when what else runs on it changes during the measurement.
      LoadResult ours;
      LoadResult floor;
      for (int turn = 0; turn < scale.loginTurns; ++turn) {
        ours += RunLoginLoad(server.Port(), server.Password(), count, scale.logins);
        server.CheckAlive();
        floor += RunLoginLoad(loginFloor.Port(), server.Password(), count, scale.logins);
      }
      figures.logins[{count, place}] = ours.PerSecond();
      figures.loginFloor[{count, place}] = floor.PerSecond();
    }
  }
  return figures;
}

// ---- pulses ---------------------------------------------------------------

struct PulseFigures {
  Percentiles idle;     // ms the switch-off came after its time, at the board
  Percentiles loaded;   // the same while clients toggle another relay of the board
  double earliest = 0;  // the least of all, ms (negative: early)
};

// Arrival at the board of the first packet (command, relay 6) at or after from.
std::optional<std::chrono::steady_clock::time_point> PulsePacket(const sim::SimBoard& board, unsigned char command,
                                                                 std::chrono::steady_clock::time_point from) {
  for (const sim::StateChange& change : board.History()) {
    // Byte 2 of the packet is compared with the command letter and byte 3 with the relay number,
    // which must be the relay named in kPulse. Toggles of relay 0 by the load are passed over
    // here.
    if (change.at >= from && change.packet[2] == command && change.packet[3] == 6) return change.at;
  }
  return std::nullopt;
}

// One pulse after another; each sample is how late its 'F' reached the board
// after the pulse length counted from the moment the command was sent, in
// ms. The server switches the relay on a little after that moment, so a
// negative sample would be a switch-off that came early.
std::vector<double> PulseLateness(ServerUnderTest& server, int count) {
  const Fd connection = LoginSession(server.Port(), server.Password());
  sim::SimBoard& board = server.Board(0);
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    // Taken before the command goes out, so it is both the zero point of the sample and the bound
    // that keeps packets of earlier pulses from matching.
    const auto sent = std::chrono::steady_clock::now();
    CaptureReply(connection.Get(), kPulse);
    const auto limit = sent + std::chrono::seconds(5);
    std::optional<std::chrono::steady_clock::time_point> on;
    std::optional<std::chrono::steady_clock::time_point> off;
    while (!(on && off) && std::chrono::steady_clock::now() < limit) {
      // Polling every 5 ms does not blur the result: the samples use the time stored with each
      // packet, not the time it was noticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      on = PulsePacket(board, 'O', sent);
      // The search for 'F' starts at the 'O' that was found, so a switch-off from before this
      // pulse's start cannot be taken for its end.
      off = on ? PulsePacket(board, 'F', *on) : std::nullopt;
    }
    if (!(on && off)) throw BenchError("a pulse did not end within 5 s");
    // A switch-off arriving 103 ms after sending gives 3, one arriving after 98 ms gives -2.
    samples.push_back(std::chrono::duration<double, std::milli>(*off - sent - kPulseLength).count());
  }
  return samples;
}

PulseFigures MeasurePulses(ServerUnderTest& server, const Scale& scale) {
  PulseFigures figures;
  // Runs before the load thread exists, so these pulses have no toggling clients beside them.
  std::vector<double> idle = PulseLateness(server, scale.pulses);
  std::vector<double> loaded;
  // Written only by the load thread and read only after join, which orders the two accesses, so it
  // needs no lock.
  std::exception_ptr loadFailure;
  std::atomic<bool> measured{false};
  std::thread load([&] {
    try {
      // Loads of 500 ms are repeated because the pulses take an unknown time. The flag is looked
      // at only between loads, so join may have to wait for the current one to finish.
      while (!measured.load()) {
        RunCommandLoad(server.Port(), server.Password(), kPulseLoadClients, kSameBoardPress,
                       LoadPlan{std::chrono::milliseconds(500), ~std::uint64_t{0}});
      }
    } catch (...) {
      // An exception leaving a thread's function would call std::terminate, so it is stored and
      // thrown again on the measuring thread.
      loadFailure = std::current_exception();
    }
  });
  try {
    loaded = PulseLateness(server, scale.pulses);
  } catch (...) {
    // The thread has to be stopped and joined before the exception moves on, because destroying a
    // joinable std::thread ends the program. A failure of the load itself is dropped in this case
    // in favour of the one being thrown.
    measured.store(true);
    load.join();
    throw;
  }
  measured.store(true);
  load.join();
  // If the load failed, the loaded figures were not all taken under load, so they are not
  // reported.
  if (loadFailure) std::rethrow_exception(loadFailure);
  // Dereferencing min_element needs at least one sample on each side, so Scale::pulses must stay
  // above zero; it is 3 or 30.
  figures.earliest =
      std::min(*std::min_element(idle.begin(), idle.end()), *std::min_element(loaded.begin(), loaded.end()));
  figures.idle = Summarize(idle);
  figures.loaded = Summarize(loaded);
  return figures;
}

// ---- the table ------------------------------------------------------------

struct AllFigures {
  ShaFigures sha;
  MemoryFigures memory;
  Processors processors;
  PlacedRoundTrips roundTrips;
  RateFigures rates;
  PulseFigures pulses;
  GatewayFigures gateway;
  PushFigures push;
  HttpFigures http;
  StoreFigures store;
  FleetFigures fleet;
};

void AddPulseRows(Table& table, const AllFigures& all) {
  table.Section(
      "pulse switch-off by the server's timer (SetPulse, 100 ms): ms from the command's send plus 100 ms "
      "to the off packet's arrival at the board; loaded: " +
      Clients(kPulseLoadClients) + " toggling another relay of the same board");
  const PulseFigures& p = all.pulses;
  table.Add(Row{"idle p50", p.idle.p50, std::nullopt, Goal::None(), 1, ""});
  // The only pulse row with a goal: at most 50 ms late at the 99th percentile on an idle server.
  table.Add(Row{"idle p99", p.idle.p99, std::nullopt, Goal::FigureAtMost(50), 1, ""});
  table.Add(Row{"loaded p50", p.loaded.p50, std::nullopt, Goal::None(), 1, ""});
  table.Add(Row{"loaded p99", p.loaded.p99, std::nullopt, Goal::None(), 1, ""});
  table.Add(Row{"earliest (negative: early)", p.earliest, std::nullopt, Goal::None(), 1, ""});
}

std::string PlacedName(const std::string& what, ClientPlace place) { return what + ", " + PlaceName(place); }

void AddRoundTripRows(Table& table, const AllFigures& all) {
  const Processors& cpus = all.processors;
  table.Section("round trip on one logged-in connection, us; the server's threads on CPU " +
                std::to_string(cpus.server) + ", the client there or on CPU " +
                (cpus.other ? std::to_string(*cpus.other) : std::string("(none)")) +
                "; reference: plain TCP ping-pong on loopback, same sizes, its peer a process on the server's CPU");
  struct Goals {
    const std::string* request;
    double p50;
    std::optional<double> p999;
  };
  const Goals goals[] = {{&kGetState, 1.2, 1.1}, {&kSetPress, 1.5, std::nullopt}};
  for (const Goals& goal : goals) {
    const std::string word = goal.request->substr(0, 8);
    for (const ClientPlace place : Places(cpus)) {
      const RoundTripFigures& f = all.roundTrips.at({*goal.request, place});
      const Goal p999 = goal.p999 ? Goal::RatioAtMost(*goal.p999) : Goal::None();
      table.Add(Row{PlacedName(word + " p50", place), f.ours.p50, f.floor.p50, Goal::RatioAtMost(goal.p50), 1, ""});
      table.Add(Row{PlacedName(word + " p99", place), f.ours.p99, f.floor.p99, Goal::None(), 1, ""});
      table.Add(Row{PlacedName(word + " p99.9", place), f.ours.p999, f.floor.p999, p999, 1, ""});
    }
  }
}

void AddRateRows(Table& table, const AllFigures& all, const Options& options) {
  const std::vector<ClientPlace> places = Places(all.processors);
  table.Section(
      "commands per second, closed loop, one request out per connection, all connections driven by one client "
      "thread with an event loop as redis-benchmark drives its own; reference: redis-benchmark -t ping_inline -c 50, "
      "redis-server on the server's CPU");
  for (const std::string& request : {kGetState, kSetPress}) {
    for (const ClientPlace place : places) {
      for (const int clients : kClientCounts) {
        const bool compared = clients == 50;
        const std::optional<double>& redis = options.redisPing50[PlaceIndex(place)];
        table.Add(Row{PlacedName(request.substr(0, 8) + ", " + Clients(clients), place),
                      all.rates.commands.at({request, clients, place}), compared ? redis : std::nullopt,
                      compared ? Goal::RatioAtLeast(1.0) : Goal::None(), 0, compared ? RedisNote(redis) : ""});
      }
    }
  }
  table.Section(
      "whole logins per second (connect, challenge, answer, AuthStatus OK, RepCount, RepState, close); "
      "reference: the login floor, an event loop on the server's CPU doing the same exchange with an answer "
      "computed once; second reference: redis-benchmark -k 0 -c 8 -t ping");
  for (const ClientPlace place : places) {
    for (const int clients : kLoginClientCounts) {
      const bool goal = clients == 8;
      table.Add(Row{PlacedName(Clients(clients), place), all.rates.logins.at({clients, place}),
                    all.rates.loginFloor.at({clients, place}), goal ? Goal::RatioAtLeast(0.8) : Goal::None(), 0,
                    ""});
    }
    const std::optional<double>& redis = options.redisConnect8[PlaceIndex(place)];
    table.Add(Row{PlacedName(Clients(8) + " against redis", place), all.rates.logins.at({8, place}), redis,
                  Goal::None(), 0, RedisNote(redis)});
  }
}

void AddMemoryRows(Table& table, const AllFigures& all) {
  const MemoryFigures& memory = all.memory;
  table.Section("server resident memory (VmRSS), KiB");
  table.Add(Row{"0 sessions", static_cast<double>(memory.baselineKiB), std::nullopt, Goal::None(), 0, ""});
  for (const auto& [sessions, kib] : memory.withSessions) {
    table.Add(
        Row{std::to_string(sessions) + " idle sessions", static_cast<double>(kib), std::nullopt, Goal::None(), 0, ""});
  }
  if (memory.withSessions.empty()) return;
  const auto& [sessions, kib] = memory.withSessions.back();
  const double perSession = static_cast<double>(kib - memory.baselineKiB) / static_cast<double>(sessions);
  table.Add(Row{"per idle session", perSession, std::nullopt, Goal::FigureAtMost(16), 1, memory.note});
}

void AddShaRows(Table& table, const AllFigures& all) {
  const ShaFigures& sha = all.sha;
  table.Section("SHA-512 (common/sha2); reference: OpenSSL libcrypto in the same run");
  // Time per digest is better when lower, so its goal is an upper bound on the ratio; the
  // throughput row below is better when higher and has a lower bound.
  table.Add(Row{"200-byte message, ns per digest", sha.oursNsPerShortDigest, sha.opensslNsPerShortDigest,
                Goal::RatioAtMost(1.5), 0, ""});
  table.Add(Row{"8 KiB blocks, MB/s", sha.oursMBPerSecond, sha.opensslMBPerSecond, Goal::RatioAtLeast(0.6), 0, ""});
}

void PrintHeader(const Options& options, const ServerUnderTest& server) {
  std::printf("kestrova-bench%s\n", options.quick ? " --quick (smoke test: too few operations for real figures)" : "");
  std::printf("machine:    %s\n", DescribeMachine().c_str());
  std::printf("build type: %s\n", KESTROVA_BUILD_TYPE);
  // A negative limit is printed as "unlimited", the convention OwnFileLimit also follows.
  const long limit = server.OpenFilesLimit();
  std::printf("server:     %s, pid %d, open-file limit %s, 2 simulated boards on ptys\n", options.serverPath.c_str(),
              static_cast<int>(server.Pid()), limit < 0 ? "unlimited" : std::to_string(limit).c_str());
}

// The gateway in front of the server, the state file and the fleet.
void MeasureTheRest(const Options& options, ServerUnderTest& server, const Scale& scale, AllFigures* figures) {
  AllFigures& all = *figures;
  Progress("kestrova-gateway");
  all.gateway = MeasureGateway(options.gatewayPath, server, options.quick);
  all.push = MeasurePush(options.serverPath, options.gatewayPath, options.quick);
  // The gateway's HTTP front end, in front of the same server.
  Progress("kestrova-gateway HTTP");
  all.http = MeasureHttp(server, options.gatewayPath, options.quick, scale.commands);
  // The state file, on servers of its own.
  Progress("state file");
  all.store = MeasureStore(options.serverPath, options.quick);
  Progress("fleet");
  all.fleet = MeasureFleet(options.gatewayPath, options.serverPath, options.quick);
}

// Rethrows error, with the server's end added when the server has died.
[[noreturn]] void ExplainFailure(ServerUnderTest& server, const BenchError& error) {
  try {
    // Throws when the server has ended, and that text goes on a second line below the first error.
    // If it returns, the server was not the cause and the error goes on unchanged.
    server.CheckAlive();
  } catch (const BenchError& ended) {
    throw BenchError(std::string(error.what()) + "\n" + ended.what());
  }
  throw error;
}

}  // namespace

void RunBenchmark(const Options& options) {
  const Scale scale = ScaleFor(options.quick);
  const rlimit fileLimit = RaiseOwnFileLimit();
  AllFigures all;

  Progress("SHA-512");
  all.sha = MeasureSha512(options.quick);
  if (!all.sha.digestsAgree) throw BenchError("SHA-512 of common/sha2 and of OpenSSL differ");

  all.processors = options.processors ? *options.processors : ChooseProcessors();
  Progress("starting " + options.serverPath);
  std::unique_ptr<ServerUnderTest> started;
  {
    // The simulated boards' threads, which start here, stand for hardware:
    // away from the server's processor, as a board's own chip is.
    std::optional<PinnedThread> boards;
    if (all.processors.other) boards.emplace(*all.processors.other);
    started = std::make_unique<ServerUnderTest>(ServerConfig{options.serverPath, kPassword, fileLimit});
  }
  ServerUnderTest& server = *started;
  try {
    Progress("memory with idle sessions");
    all.memory = MeasureMemory(server, scale);
    PlaceServer(server, all.processors);
    Progress("round trips");
    all.roundTrips = MeasureRoundTrips(server, scale, all.processors);
    server.CheckAlive();
    all.rates = MeasureRates(server, scale, all.processors);
    Progress("pulses");
    all.pulses = MeasurePulses(server, scale);
    server.CheckAlive();
    // The gateway's figures below are taken as they always were, unplaced.
    UnpinProcess(server.Pid());
    if (!options.serverOnly) MeasureTheRest(options, server, scale, &all);
  } catch (const BenchError& error) {
    ExplainFailure(server, error);
  }

  Table table;
  AddRoundTripRows(table, all);
  AddRateRows(table, all, options);
  AddMemoryRows(table, all);
  AddShaRows(table, all);
  AddPulseRows(table, all);
  if (!options.serverOnly) {
    AddGatewayRows(table, all.gateway);
    AddPushRows(table, all.push);
    AddHttpRows(table, all.http);
    AddStoreRows(table, all.store);
    AddFleetRows(table, all.fleet);
  }
  PrintHeader(options, server);
  table.Print(stdout);
}

void RunFleetBenchmark(const Options& options) {
  RaiseOwnFileLimit();
  Table table;
  AddFleetRows(table, MeasureFleet(options.gatewayPath, options.serverPath, options.quick));
  std::printf("kestrova-bench --fleet%s\nmachine:    %s\nbuild type: %s\n", options.quick ? " --quick" : "",
              DescribeMachine().c_str(), KESTROVA_BUILD_TYPE);
  table.Print(stdout);
}

void RunProfileLoop(const Options& options) {
  const rlimit fileLimit = RaiseOwnFileLimit();
  const Processors processors = options.processors ? *options.processors : ChooseProcessors();
  std::unique_ptr<ServerUnderTest> started;
  {
    // Placed as in the benchmark: the boards apart, the server and the client together.
    std::optional<PinnedThread> boards;
    if (processors.other) boards.emplace(*processors.other);
    started = std::make_unique<ServerUnderTest>(ServerConfig{options.serverPath, kPassword, fileLimit});
  }
  ServerUnderTest& server = *started;
  PlaceServer(server, processors);
  const PinnedThread client(processors.server);
  Progress("kestrovad pid " + std::to_string(server.Pid()) + " on CPU " + std::to_string(processors.server) + "; " +
           options.loop + " loop for " + Fixed(options.loopSeconds, 1) + " s");
  if (options.loop == "login8" || options.loop == "floor8") {
    const LoadPlan plan{std::chrono::milliseconds(static_cast<long>(options.loopSeconds * 1000)), ~std::uint64_t{0}};
    const LoginFloorProcess loginFloor(server.Password(), CaptureWelcome(server));
    PinProcess(loginFloor.Pid(), processors.server);
    const bool floor = options.loop == "floor8";
    Progress("login floor pid " + std::to_string(loginFloor.Pid()));
    const LoadResult result =
        RunLoginLoad(floor ? loginFloor.Port() : server.Port(), server.Password(), 8, plan);
    server.CheckAlive();
    std::printf("%llu logins by 8 clients against %s: %.0f/s\n", static_cast<unsigned long long>(result.operations),
                floor ? "the login floor" : "the server", result.PerSecond());
    return;
  }
  const std::string& request = options.loop == "setpress" ? kSetPress : kGetState;
  const Fd connection = LoginSession(server.Port(), server.Password());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.loopSeconds);
  std::vector<double> samples;
  while (std::chrono::steady_clock::now() < end) {
    if (options.loop != "login") {
      RoundTrips(connection.Get(), request, 1000, samples);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    LoginSession(server.Port(), server.Password());
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  server.CheckAlive();
  const Percentiles figures = Summarize(samples);
  std::printf("%zu %s round trips: p50 %.1f us, p99 %.1f us, p99.9 %.1f us\n", samples.size(), options.loop.c_str(),
              figures.p50, figures.p99, figures.p999);
}

}  // namespace bench
