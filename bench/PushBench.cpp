// PushBench: see PushBench.h.
#include "PushBench.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "BenchMqtt.h"
#include "KestrovaClient.h"
#include "Report.h"
#include "RunningServer.h"
#include "SimBoard.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kGatewayPollMs = 250;
constexpr int kRelay = 2;  // changed at the board
const char kServerName[] = "push";
const char kPassword[] = "bench-push";
const char kQuickServer[] = " PollPauseMs=\"100\" AnswerWait=\"early\"";
// The other side of the detection: a session that only watches.
constexpr int kReadLimitMs = 10000;

double MsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Reads pushed lines until one shows the board in state; when it was read.
Clock::time_point AwaitPushedState(kestrova::KestrovaClient& client, unsigned char state) {
  const auto deadline = Clock::now() + milliseconds(kReadLimitMs);
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (!client.ReadPushed(static_cast<int>(left))) break;
    const auto read = Clock::now();
    const kestrova::PushedNews news = client.TakeNews();
    if (!news.states) continue;
    for (const kestrova::BoardState& entry : *news.states) {
      if (entry.board == 0 && entry.state == state) return read;
    }
  }
  throw BenchError("a change at the board was never pushed");
}

// changes changes at the board, each timed to the pushed line and to the
// MQTT message, through a gateway with watch on or off.
PushSetting MeasureSetting(const std::string& name, testsupport::RunningServer& server, const std::string& gatewayPath,
                           const std::string& brokerPath, bool watch, int changes) {
  std::cerr << "kestrova-bench: gateway, change at the board to MQTT: " << name << std::endl;
  const testsupport::TempDir dir(kTempDirPrefix);
  BenchBroker broker = StartBroker(brokerPath, dir, "bench/none");
  dir.WriteFile("server.password", server.Password() + "\n");
  dir.WriteFile("gateway.xml", "<Gateway><Server Name=\"" + std::string(kServerName) + "\" Host=\"127.0.0.1\" Port=\"" +
                                   std::to_string(server.Port()) + "\" PasswordFile=\"server.password\"/>" +
                                   "<Broker Host=\"127.0.0.1\" Port=\"" + std::to_string(broker.port) + "\"/>" +
                                   "<Sessions PollMs=\"" + std::to_string(kGatewayPollMs) + "\" Watch=\"" +
                                   (watch ? "true" : "false") + "\"/></Gateway>\n");
  auto gateway = Start(gatewayPath, {dir.PathOf("gateway.xml")}, dir, "gateway.log");
  const std::string prefix = std::string("kestrova/") + kServerName + "/0/";
  if (!broker.watcher->WaitFor(prefix + "availability", "online")) throw BenchError("kestrova-gateway did not come up");

  kestrova::KestrovaClient client(kReadLimitMs);
  client.Open("127.0.0.1", server.Port(), server.Password());
  client.Watch(true);

  sim::SimBoard& board = server.Board(0);
  std::vector<double> gatewayMs;
  std::vector<double> detectionMs;
  unsigned char state = board.State();
  for (int i = 0; i < changes; ++i) {
    state = static_cast<unsigned char>(state ^ (1U << kRelay));
    const bool on = (state >> kRelay) & 1U;
    const auto changed = Clock::now();
    board.SetStateAtBoard(state);
    detectionMs.push_back(MsSince(changed, AwaitPushedState(client, state)));
    const auto seen = broker.watcher->WaitFor(prefix + std::to_string(kRelay) + "/state", on ? "ON" : "OFF");
    if (!seen) throw BenchError("a change at the board never reached MQTT");
    gatewayMs.push_back(MsSince(changed, *seen));
    // The next change at another point of the server's and gateway's cycles.
    std::this_thread::sleep_for(milliseconds(37 * (i % 7)));
  }
  return PushSetting{name, Summarize(gatewayMs), Summarize(detectionMs), changes};
}

testsupport::ServerOptions OneBoard(const std::string& serverPath) {
  testsupport::ServerOptions options;
  options.program = serverPath;
  options.password = kPassword;
  options.boards = {testsupport::BoardSpec{"Push", true, {}, {}}};
  return options;
}

}  // namespace

PushFigures MeasurePush(const std::string& serverPath, const std::string& gatewayPath, bool quick) {
  PushFigures figures;
  const std::string brokerPath = FindMosquitto("mosquitto");
  if (brokerPath.empty()) {
    figures.skipped = "mosquitto not installed";
    return figures;
  }
  // A change is seen within about a second at the default timing and a
  // tenth of that at the quick one: about half a minute for each setting.
  const int slow = quick ? 4 : 30;
  const int fast = quick ? 4 : 150;
  {
    testsupport::RunningServer server(OneBoard(serverPath));
    figures.polling = MeasureSetting("gateway polls", server, gatewayPath, brokerPath, false, slow);
    figures.pushed = MeasureSetting("server pushes", server, gatewayPath, brokerPath, true, slow);
  }
  testsupport::ServerOptions options = OneBoard(serverPath);
  options.serverAttributes = kQuickServer;
  testsupport::RunningServer server(options);
  figures.quick = MeasureSetting("server pushes, quick poller", server, gatewayPath, brokerPath, true, fast);
  return figures;
}

void AddPushRows(Table& table, const PushFigures& f) {
  table.Section(
      "change at the board -> MQTT state message, one board; reference: the server's own detection, the change "
      "to its pushed RepState line at a watching client");
  if (!f.skipped.empty()) {
    table.Add({"pushed changes", std::nullopt, std::nullopt, Goal::None(), 1, "skipped: " + f.skipped});
    return;
  }
  const struct {
    const PushSetting& setting;
    const char* label;
    double p99Goal;  // 0: none
  } rows[] = {
      {f.polling, "gateway polls every 250 ms", 0},
      {f.pushed, "pushed (default server timing)", f.pushed.detectionMs.p99 + 20},
      {f.quick, "pushed, PollPauseMs=100 AnswerWait=early", std::min(f.quick.detectionMs.p99 + 20, 300.0)},
  };
  for (const auto& row : rows) {
    const std::string label = std::string(row.label) + " (" + std::to_string(row.setting.changes) + " changes)";
    table.Add({label + " p50, ms", row.setting.gatewayMs.p50, row.setting.detectionMs.p50, Goal::None(), 1, ""});
    table.Add({label + " p99, ms", row.setting.gatewayMs.p99, row.setting.detectionMs.p99,
               row.p99Goal > 0 ? Goal::FigureAtMost(row.p99Goal) : Goal::None(), 1, ""});
  }
}

}  // namespace bench
