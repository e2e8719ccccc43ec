// GatewayBench: see GatewayBench.h.
#include "GatewayBench.h"

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "BenchMqtt.h"
#include "Report.h"
#include "ServerUnderTest.h"
#include "SimBoard.h"
#include "TempDir.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Written into gateway.xml and shown in the table's heading, so the heading matches what the
// gateway was told.
constexpr int kGatewayPollMs = 250;
// Serves both as the board number in topics and as the index passed to server.Board, so the two
// numberings have to agree.
constexpr int kBoard = 1;         // "Bench B"; the other loads use its relay 0
// Differs from kCommandRelay so that the two latency measurements wait on separate state topics.
constexpr int kWatchedRelay = 4;  // changed at the board
constexpr int kCommandRelay = 5;  // switched through MQTT
// Goes into gateway.xml as the server's name and into the topics built here; if the two differed,
// the waits would look at topics the gateway does not use.
const char kServerName[] = "bench";

void Note(const std::string& text) { std::cerr << "kestrova-bench: " << text << std::endl; }

double MsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The leaf completes a path such as kestrova/bench/1/4/state, which is RelayTopic(4, "state").
std::string Topic(const std::string& rest) { return std::string("kestrova/") + kServerName + "/" + rest; }
std::string RelayTopic(int relay, const char* leaf) {
  return Topic(std::to_string(kBoard) + "/" + std::to_string(relay) + "/" + leaf);
}

// Whatever does not have G as its third byte counts as a command, which keeps the server's regular
// polling out of the count.
std::size_t CommandPackets(const sim::SimBoard& board) {
  std::size_t count = 0;
  for (const sim::PacketBytes& p : board.Packets()) count += p[2] != 'G' ? 1 : 0;
  return count;
}

// Changes one relay at the board again and again and takes the time until its state message. The
// same period also yields the server's poll interval, from the number of queries the board
// received.
void MeasureChangeLatency(Watcher& watcher, sim::SimBoard& board, int samples, GatewayFigures* figures) {
  std::vector<double> latencies;
  const std::size_t queriesBefore = board.Queries();
  const auto started = Clock::now();
  // Read once and then carried along, because SetStateAtBoard takes the whole byte: the other
  // relays keep the values they had at the start.
  unsigned char state = board.State();
  for (int i = 0; i < samples; ++i) {
    // Toggles bit 4, so 0x00 becomes 0x10 and then 0x00 again. Expected payloads alternate, and
    // the previous state message cannot be taken for the new one.
    state = static_cast<unsigned char>(state ^ (1U << kWatchedRelay));
    const bool on = (state >> kWatchedRelay) & 1U;
    const auto changed = Clock::now();
    board.SetStateAtBoard(state);
    const auto seen = watcher.WaitFor(RelayTopic(kWatchedRelay, "state"), on ? "ON" : "OFF");
    if (!seen) throw BenchError("a change at the board never reached MQTT");
    // Uses the arrival time the watcher returned, so a late wake-up of this thread does not add to
    // the latency.
    latencies.push_back(MsSince(changed, *seen));
    // Start the next change at a random point of the poll cycles.
    std::this_thread::sleep_for(milliseconds(37 * (i % 7)));
  }
  // The mean period is the elapsed time over this count: 200 queries in 10 s mean 50 ms. With no
  // query the period is reported as 0 rather than divided by zero.
  const std::size_t queries = board.Queries() - queriesBefore;
  figures->changeToMessageMs = Summarize(latencies);
  // The server's poller queries each board once a cycle (retries aside).
  figures->serverPollMs = queries > 0 ? MsSince(started, Clock::now()) / static_cast<double>(queries) : 0;
}

// Measures from publishing to the change of the board's state, so the state message on its way
// back is not part of the figure.
void MeasureCommandLatency(Watcher& watcher, sim::SimBoard& board, int samples, GatewayFigures* figures) {
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    // Asks for the opposite of the present state; otherwise the loop below would end at once and
    // record a latency of nearly nothing.
    const bool on = ((board.State() >> kCommandRelay) & 1U) == 0;
    const auto sent = Clock::now();
    watcher.Publish(RelayTopic(kCommandRelay, "set"), on ? "ON" : "OFF");
    const auto deadline = sent + kStepLimit;
    // The board is checked every 100 microseconds, which is also about how finely this figure can
    // resolve.
    while ((((board.State() >> kCommandRelay) & 1U) != 0) != on) {
      if (Clock::now() > deadline) throw BenchError("an MQTT command never reached the board");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    latencies.push_back(MsSince(sent, Clock::now()));
    // Let the state message go by before the next command.
    watcher.WaitFor(RelayTopic(kCommandRelay, "state"), on ? "ON" : "OFF");
  }
  figures->commandToPacketMs = Summarize(latencies);
}

// Publishes the commands without waiting in between and takes the time until the board has logged
// as many command packets, so the rate covers the whole way through broker, gateway and server.
void MeasureCommandRate(Watcher& watcher, sim::SimBoard& board, int commands, GatewayFigures* figures) {
  // Clears the packets of the latency measurement, which would otherwise be counted as already
  // delivered commands.
  board.ClearLog();
  const auto started = Clock::now();
  // Alternating payloads make each command ask for a different state than the one before it.
  for (int i = 0; i < commands; ++i) watcher.Publish(RelayTopic(kCommandRelay, "set"), i % 2 == 0 ? "ON" : "OFF");
  const auto deadline = started + milliseconds(60000);
  // Expects one packet for each command; if some were merged or dropped on the way, the count
  // would stay short and the run would fail after 60 s.
  while (CommandPackets(board) < static_cast<std::size_t>(commands)) {
    if (Clock::now() > deadline) throw BenchError("MQTT commands were lost on the way to the board");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // For example, 200 commands in 4 s are 50 per second.
  figures->commandsPerSecond = commands / (MsSince(started, Clock::now()) / 1000.0);
}

// The reference for the command rate: messages from mosquitto_pub to the watcher through the same
// broker, on a topic outside the gateway's.
void MeasurePlainRate(Watcher& watcher, const std::string& publisher, std::uint16_t port,
                      const testsupport::TempDir& dir, int messages, GatewayFigures* figures) {
  const std::size_t before = watcher.Counted();
  // Started before the publisher process, so its start and connection are included and weigh more
  // on 100 messages than on 5000.
  const auto started = Clock::now();
  auto pub = Start(publisher,
                   {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "bench/plain", "-m", "x", "--repeat",
                    std::to_string(messages)},
                   dir, "mosquitto_pub.log");
  // A timeout does not fail the run: the rate is then what did arrive over the time waited, for
  // example 3000 messages in 30 s as 100 per second.
  const auto last = watcher.WaitForCount(before + static_cast<std::size_t>(messages), milliseconds(30000));
  const std::size_t got = watcher.Counted() - before;
  const double seconds = MsSince(started, last ? *last : Clock::now()) / 1000.0;
  figures->plainMessagesPerSecond = seconds > 0 ? static_cast<double>(got) / seconds : 0;
}

}  // namespace

// Builds the chain from broker to watcher to gateway and then runs the measurements on one board.
// Locals are destroyed in reverse order: the gateway goes first, then the watcher and the broker,
// and the directory with their configuration and logs last.
GatewayFigures MeasureGateway(const std::string& gatewayPath, ServerUnderTest& server, bool quick) {
  GatewayFigures figures;
  figures.gatewayPollMs = kGatewayPollMs;
  const std::string broker = FindMosquitto("mosquitto");
  const std::string publisher = FindMosquitto("mosquitto_pub");
  if (broker.empty() || publisher.empty()) {
    figures.skipped = "mosquitto not installed";
    return figures;
  }
  if (access(gatewayPath.c_str(), X_OK) != 0) {
    figures.skipped = "no " + gatewayPath;
    return figures;
  }
  const testsupport::TempDir dir(kTempDirPrefix);
  // The one port shared by the broker's configuration, the watcher and gateway.xml.
  const std::uint16_t port = testsupport::FreeTcpPort();
  // set_tcp_nodelay as the README recommends: with mosquitto's default, a
  // command that follows the gateway's own state message closely waits about
  // 40 ms in the broker for the acknowledgement of its previous packet.
  dir.WriteFile("mosquitto.conf", "listener " + std::to_string(port) +
                                      " 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n");
  auto brokerProcess = Start(broker, {"-c", dir.PathOf("mosquitto.conf")}, dir, "mosquitto.log");
  // The broker needs a moment to listen.
  std::unique_ptr<Watcher> watcher;
  // Retries about every 50 ms; after 100 pauses, some 5 s, the next failure is passed on to the
  // caller.
  for (int attempt = 0; !watcher; ++attempt) {
    try {
      watcher = std::make_unique<Watcher>(port, "bench/plain");
    } catch (const BenchError&) {
      if (attempt >= 100) throw;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  // Both files have to be there before the gateway starts, and gateway.xml names the password file
  // without a directory.
  dir.WriteFile("server.password", server.Password() + "\n");
  dir.WriteFile("gateway.xml", "<Gateway><Server Name=\"" + std::string(kServerName) + "\" Host=\"127.0.0.1\" Port=\"" +
                                   std::to_string(server.Port()) + "\" PasswordFile=\"server.password\"/>" +
                                   "<Broker Host=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\"/>" +
                                   "<Sessions PollMs=\"" + std::to_string(kGatewayPollMs) + "\"/></Gateway>\n");
  auto gateway = Start(gatewayPath, {dir.PathOf("gateway.xml")}, dir, "gateway.log");
  // The watcher is connected before the gateway starts and waits here until the board is reported
  // online, so start-up time stays out of the first latency.
  if (!watcher->WaitFor(Topic(std::to_string(kBoard) + "/availability"), "online")) {
    throw BenchError("kestrova-gateway did not come up");
  }
  sim::SimBoard& board = server.Board(static_cast<std::size_t>(kBoard));
  Note("gateway: change at the board to MQTT");
  MeasureChangeLatency(*watcher, board, quick ? 4 : 40, &figures);
  Note("gateway: MQTT command to the board");
  MeasureCommandLatency(*watcher, board, quick ? 4 : 100, &figures);
  Note("gateway: commands per second through MQTT");
  MeasureCommandRate(*watcher, board, quick ? 20 : 200, &figures);
  MeasurePlainRate(*watcher, publisher, port, dir, quick ? 100 : 5000, &figures);
  return figures;
}

// Rates and latencies are shown beside their references; a skipped measurement gets one row with
// the reason instead.
void AddGatewayRows(Table& table, const GatewayFigures& f) {
  table.Section("kestrova-gateway over MQTT (gateway polls every " + Fixed(f.gatewayPollMs, 0) +
                " ms; broker with set_tcp_nodelay)");
  if (!f.skipped.empty()) {
    table.Add({"gateway", std::nullopt, std::nullopt, Goal::None(), 1, "skipped: " + f.skipped});
    return;
  }
  const std::string poll = "server poll period";
  table.Add({"change at board -> MQTT p50, ms (ref: server poll)", f.changeToMessageMs.p50, f.serverPollMs,
             Goal::None(), 1, poll});
  // The one row with a goal: p99 may exceed the measured server poll by one second, so a 50 ms
  // poll allows 1050 ms.
  table.Add({"change at board -> MQTT p99, ms (ref: server poll)", f.changeToMessageMs.p99, f.serverPollMs,
             Goal::FigureAtMost(f.serverPollMs + 1000), 1, poll});
  table.Add({"MQTT command -> board packet p50, ms", f.commandToPacketMs.p50, std::nullopt, Goal::None(), 2, ""});
  table.Add({"MQTT command -> board packet p99, ms", f.commandToPacketMs.p99, std::nullopt, Goal::None(), 2, ""});
  table.Add({"commands/s through MQTT (ref: mosquitto_pub msgs/s)", f.commandsPerSecond, f.plainMessagesPerSecond,
             Goal::None(), 0, ""});
}

}  // namespace bench
