// FleetBench: see FleetBench.h.
#include "FleetBench.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include "BenchIo.h"
#include "FleetRig.h"
#include "MqttBroker.h"
#include "Report.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sizes figures.gateways as well as the fleet itself. The progress note and the section heading
// speak of two sites, so their wording depends on this value too.
constexpr int kGateways = 2;
// Changes made at once, on as many servers (half of them on each site),
// before waiting for their messages; a server notices one within its poll.
constexpr int kChangesPerRound = 20;
constexpr auto kStartLimit = milliseconds(180000);
// Applies to each wait for a single message, not to a whole round; one change that exceeds it ends
// the measurement with BenchError.
constexpr auto kChangeLimit = milliseconds(20000);
// After the start: let the last retained messages and the first polls settle.
constexpr auto kSettle = milliseconds(3000);

void Note(const std::string& text) { std::cerr << "kestrova-bench: " << text << std::endl; }

// Keeps fractions of a millisecond, since the duration is converted to double rather than counted
// in whole ticks. A steady clock keeps the difference unaffected by changes to the system time.
double MsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// What a round must remember between making a change and finding its message: the topic follows
// from server and relay, the expected payload from on, and the latency from made.
struct Change {
  int server = 0;
  int relay = 0;
  bool on = false;
  Clock::time_point made;
};

// Rounds of changes, one relay each on kChangesPerRound servers spread over
// both sites, each round started at a random point of the servers' polls;
// the latency of each, by the site its server belongs to.
void MeasureChanges(testsupport::FleetRig& rig, int rounds, FleetFigures* figures) {
  // One list per site, with the same index as figures->gateways, which the caller must have
  // resized beforehand.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(rig.Gateways()));
  // The fixed seed gives the same sequence of relays and pauses in each run, so runs stay
  // comparable.
  std::minstd_rand random(7);
  testsupport::MqttProbe& subscriber = rig.Subscriber();
  for (int round = 0; round < rounds; ++round) {
    // Taken before the first change of the round, so that a message arriving while later changes
    // are still being made counts as new, while an equal payload from an earlier round does not.
    const std::size_t mark = subscriber.Count();
    std::vector<Change> changes;
    // A small fleet shortens the round: with --quick there are 2 * 5 = 10 servers, hence 10
    // changes instead of 20.
    for (int i = 0; i < kChangesPerRound && i < rig.Servers(); ++i) {
      // Alternately on each site, a different server each round.
      const int site = i % rig.Gateways();
      // The index moves through a site's servers in steps of ten per round. With 100 servers a
      // site, round 3 and i = 5 give (60 + 5) / 2 = 32 on site 1, and i = 4 gives 32 on site 0, so
      // no server is used twice in a round. Ten rounds reach all 100; the 15 of a full run wrap
      // and visit the first 50 again. Fewer than ten would leave servers that have not pushed
      // before the second rest measurement.
      const std::vector<int> servers = rig.ServersOf(site);
      Change change;
      change.server = servers[(static_cast<std::size_t>(round) * kChangesPerRound + static_cast<std::size_t>(i)) /
                              static_cast<std::size_t>(rig.Gateways()) % servers.size()];
      change.relay = static_cast<int>(random() % 8);
      sim::SimBoard& board = rig.Board(change.server);
      // Flipping one bit guarantees a real change whatever the board's state was. From 0x05, relay
      // 1 gives 0x07 and expects ON, while relay 2 gives 0x01 and expects OFF.
      const unsigned char state = static_cast<unsigned char>(board.State() ^ (1U << change.relay));
      change.on = (state >> change.relay) & 1U;
      // Stamped before the board is touched, so the latency covers the whole path and no message
      // can be older than its change.
      change.made = Clock::now();
      board.SetStateAtBoard(state);
      changes.push_back(change);
    }
    // Waiting one after another does not distort the figures, because each latency uses the
    // arrival time stored with the message, not the moment the wait returned.
    for (const Change& change : changes) {
      const long index = subscriber.WaitForNew(mark, rig.StateTopic(change.server, change.relay),
                                               change.on ? "ON" : "OFF", kChangeLimit);
      // A lost change fails the run instead of being left out, which would make the percentiles
      // look better than they are.
      if (index < 0) throw BenchError("a change at a board never reached the central broker");
      latencies[static_cast<std::size_t>(rig.GatewayOf(change.server))].push_back(
          MsBetween(change.made, subscriber.Message(static_cast<std::size_t>(index)).received));
    }
    // A pause of 0 to 399 ms, longer at most than the gateways' 250 ms poll, shifts the next round
    // to another point of the cycle.
    std::this_thread::sleep_for(milliseconds(random() % 400));
  }
  for (std::size_t gateway = 0; gateway < latencies.size(); ++gateway) {
    figures->gateways[gateway].changes = latencies[gateway].size();
    // A site without samples keeps its default percentiles.
    if (!latencies[gateway].empty()) figures->gateways[gateway].changeToMessageMs = Summarize(latencies[gateway]);
  }
}

// Each gateway's CPU time over window, with nothing changing anywhere, as a
// share of one core.
std::vector<double> MeasureRest(testsupport::FleetRig& rig, milliseconds window, FleetFigures* figures) {
  // CPU time is a running total per process, so the share comes from the difference of two
  // readings around the sleep.
  std::vector<double> before;
  for (int gateway = 0; gateway < rig.Gateways(); ++gateway) {
    before.push_back(testsupport::CpuSeconds(rig.Gateway(gateway).Pid()));
  }
  const auto started = Clock::now();
  std::this_thread::sleep_for(window);
  // The time really slept is used, as sleep_for may return later than asked.
  const double seconds = MsBetween(started, Clock::now()) / 1000.0;
  figures->restSeconds = seconds;
  std::vector<double> percents;
  for (int gateway = 0; gateway < rig.Gateways(); ++gateway) {
    const double spent =
        testsupport::CpuSeconds(rig.Gateway(gateway).Pid()) - before[static_cast<std::size_t>(gateway)];
    // For example, 0.5 s of CPU time in a 20 s window is 2.5 percent. A gateway with several busy
    // threads can exceed 100.
    percents.push_back(100.0 * spent / seconds);
  }
  return percents;
}

}  // namespace

// The order of the steps matters: rest while polling has to be measured before the changes,
// because these make the servers push and that state is not undone afterwards. A missing program
// gives figures with skipped set and no gateways, while a failure after that point throws.
FleetFigures MeasureFleet(const std::string& gatewayPath, const std::string& serverPath, bool quick) {
  FleetFigures figures;
  if (testsupport::MosquittoPath().empty()) {
    figures.skipped = "mosquitto not installed";
    return figures;
  }
  if (access(gatewayPath.c_str(), X_OK) != 0) {
    figures.skipped = "no " + gatewayPath;
    return figures;
  }
  const int perGateway = quick ? 5 : 100;
  Note("fleet: starting " + std::to_string(kGateways * perGateway) + " servers and two bridged brokers");
  testsupport::FleetOptions options;
  options.gateways = kGateways;
  options.serversPerGateway = perGateway;
  options.gatewayProgram = gatewayPath;
  options.serverProgram = serverPath;
  // The gateway's own defaults for its sessions (poll every 250 ms).
  options.gatewayXml = "";
  // Declared outside the try block so that the fleet lives until the function returns.
  std::unique_ptr<testsupport::FleetRig> rig;
  try {
    rig = std::make_unique<testsupport::FleetRig>(options);
  } catch (const std::runtime_error& error) {
    throw BenchError(std::string("the fleet did not start: ") + error.what());
  }

  Note("fleet: gateways started -> all online at the central broker");
  // The clock starts after the rig is built, so the figure leaves out the rig's own construction.
  const auto started = Clock::now();
  rig->StartGateways();
  // The result holds the topics that did not arrive in time; empty means the whole fleet is
  // online.
  const std::vector<std::string> missing = rig->Subscriber().WaitForAll(rig->ExpectedTopics(), kStartLimit);
  if (!missing.empty()) {
    throw BenchError(std::to_string(missing.size()) + " topics never arrived at the central broker, such as " +
                     missing.front());
  }
  // Read before the settling pause, which would otherwise add 3 s to the start time.
  figures.startSeconds = MsBetween(started, Clock::now()) / 1000.0;
  // Must come before the loops below and MeasureChanges, which index this vector without growing
  // it.
  figures.gateways.resize(kGateways);
  std::this_thread::sleep_for(kSettle);

  // A gateway polls a server at its own pace until the server's first pushed
  // line shows that it pushes; the rounds of changes below reach every one.
  const milliseconds restWindow = quick ? milliseconds(2000) : milliseconds(20000);
  Note("fleet: gateways at rest, no server known to push yet");
  const std::vector<double> polledRest = MeasureRest(*rig, restWindow, &figures);
  for (int gateway = 0; gateway < kGateways; ++gateway) {
    // Memory, threads and descriptors are read before the changes, so the peak covers the start
    // and the first rest but not the load of the rounds.
    const pid_t pid = rig->Gateway(gateway).Pid();
    FleetGatewayFigures& f = figures.gateways[static_cast<std::size_t>(gateway)];
    f.restCpuPercent = polledRest[static_cast<std::size_t>(gateway)];
    f.servers = perGateway;
    f.rssKiB = testsupport::StatusNumber(pid, "VmRSS:");
    f.hwmKiB = testsupport::StatusNumber(pid, "VmHWM:");
    f.sizeKiB = testsupport::StatusNumber(pid, "VmSize:");
    f.threads = testsupport::ThreadCount(pid);
    f.descriptors = testsupport::OpenDescriptors(pid);
  }

  Note("fleet: changes at the boards -> the central broker");
  MeasureChanges(*rig, quick ? 2 : 15, &figures);
  // The next rest measurement reads CPU time by pid, so a gateway that ended must be noticed here.
  for (int gateway = 0; gateway < kGateways; ++gateway) {
    if (!rig->Gateway(gateway).IsRunning()) throw BenchError("a fleet's gateway ended during the measurement");
  }
  Note("fleet: gateways at rest, every server pushing");
  std::this_thread::sleep_for(kSettle);
  // This call overwrites restSeconds, so the table shows the length of the second window; both are
  // asked for the same length.
  const std::vector<double> pushedRest = MeasureRest(*rig, restWindow, &figures);
  for (int gateway = 0; gateway < kGateways; ++gateway) {
    figures.gateways[static_cast<std::size_t>(gateway)].pushedRestCpuPercent =
        pushedRest[static_cast<std::size_t>(gateway)];
  }
  return figures;
}

// The rows carry no goal and no reference: they inform and cannot miss a target. A skipped fleet
// gets a single row with the reason, since its gateways vector is empty.
void AddFleetRows(Table& table, const FleetFigures& f) {
  table.Section(
      "fleet: servers on one simulated board each, a gateway per site (default polls), site 1's broker "
      "bridged to site 0's, subscriber on site 0's");
  if (!f.skipped.empty()) {
    table.Add({"fleet", std::nullopt, std::nullopt, Goal::None(), 1, "skipped: " + f.skipped});
    return;
  }
  int servers = 0;
  for (const FleetGatewayFigures& g : f.gateways) servers += g.servers;
  table.Add({"gateways started -> " + std::to_string(servers) + " servers online at subscriber, s", f.startSeconds,
             std::nullopt, Goal::None(), 1, ""});
  for (std::size_t i = 0; i < f.gateways.size(); ++i) {
    const FleetGatewayFigures& g = f.gateways[i];
    // A double, so that the divisions below keep their fraction: 205 threads on 100 servers are
    // 2.05 each. It is not zero, as MeasureFleet sets 5 or 100.
    const double n = g.servers;
    const std::string site =
        "site " + std::to_string(i) + " (" + std::to_string(g.servers) + " servers" + (i == 0 ? ")" : ", via bridge)");
    table.Add({site + " gateway VmRSS, KiB", static_cast<double>(g.rssKiB), std::nullopt, Goal::None(), 0, ""});
    table.Add({site + " gateway VmRSS per server, KiB", g.rssKiB / n, std::nullopt, Goal::None(), 1, ""});
    table.Add({site + " gateway VmHWM, KiB", static_cast<double>(g.hwmKiB), std::nullopt, Goal::None(), 0, ""});
    table.Add({site + " gateway VmSize, MiB", g.sizeKiB / 1024.0, std::nullopt, Goal::None(), 0, ""});
    table.Add({site + " gateway threads", static_cast<double>(g.threads), std::nullopt, Goal::None(), 0, ""});
    table.Add({site + " gateway threads per server", g.threads / n, std::nullopt, Goal::None(), 2, ""});
    table.Add({site + " gateway descriptors per server", g.descriptors / n, std::nullopt, Goal::None(), 2, ""});
    table.Add({site + " gateway CPU at rest, polling every server, % of a core (" + Fixed(f.restSeconds, 0) + " s)",
               g.restCpuPercent, std::nullopt, Goal::None(), 1, ""});
    table.Add({site + " gateway CPU at rest, every server pushing, % of a core", g.pushedRestCpuPercent, std::nullopt,
               Goal::None(), 2, ""});
    // The count shows how much the percentiles rest on: 15 rounds with 10 changes a site make 150,
    // a quick run has 2 * 5 = 10.
    table.Add({site + " change at board -> subscriber p50, ms (" + std::to_string(g.changes) + " changes)",
               g.changeToMessageMs.p50, std::nullopt, Goal::None(), 0, ""});
    table.Add(
        {site + " change at board -> subscriber p99, ms", g.changeToMessageMs.p99, std::nullopt, Goal::None(), 0, ""});
  }
}

}  // namespace bench
