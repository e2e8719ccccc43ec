// Faults around the gateway, as a table: each fault's MQTT messages while it
// lasts and after recovery, and commands working again. Then two servers
// through one gateway and one broker; a server that never ends its reply;
// toggles racing through both front ends; settings faults at start.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "BoardOnSim.h"
#include "FakeServer.h"
#include "GatewayRig.h"
#include "HttpGateway.h"
#include "Users.h"

namespace {

using gatewaytest::GatewayRig;
using gatewaytest::Soon;
using gatewaytest::Topic;

using Expected = std::vector<std::pair<std::string, std::string>>;

struct FaultCase {
  const char* name;
  std::function<void(GatewayRig&)> fault;
  Expected during;                           // last payloads while the fault lasts
  std::function<void(GatewayRig&)> recover;  // null: nothing to recover
  Expected after;
};

TEST(GatewayFaults, EachFaultIsReportedAndRecovered) {
  const FaultCase cases[] = {
      {"gateway killed: the broker publishes its will",
       [](GatewayRig& rig) { rig.gateway->Gateway().Signal(SIGKILL); },
       {{Topic("home", "status"), "offline"}},
       [](GatewayRig& rig) { rig.StartGateway(); },
       {{Topic("home", "status"), "online"}, {Topic("home", "1/availability"), "online"}}},
      {"broker restarted: the gateway reconnects, publishes and subscribes again",
       [](GatewayRig& rig) { rig.broker.Restart(); },
       {},
       nullptr,
       {{Topic("home", "status"), "online"}, {Topic("home", "1/3/state"), "OFF"}}},
      {"server killed and restarted: boards unavailable, then back",
       [](GatewayRig& rig) { rig.server.Server().Kill(); },
       {{Topic("home", "status"), "offline"},
        {Topic("home", "0/availability"), "offline"},
        {Topic("home", "1/availability"), "offline"}},
       [](GatewayRig& rig) { rig.server.Restart(); },
       {{Topic("home", "status"), "online"},
        {Topic("home", "0/availability"), "online"},
        {Topic("home", "1/availability"), "online"}}},
      {"board unplugged: its availability goes offline, the server's stays online",
       [](GatewayRig& rig) { rig.server.Unplug(0, true); },
       {{Topic("home", "0/availability"), "offline"},
        {Topic("home", "status"), "online"},
        {Topic("home", "1/availability"), "online"}},
       nullptr,
       {}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig;
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "status"), "online", Soon()));
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "0/availability"), "online", Soon()));
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "1/availability"), "online", Soon()));
    c.fault(rig);
    for (const auto& [topic, payload] : c.during) EXPECT_TRUE(rig.probe.WaitFor(topic, payload, Soon())) << topic;
    if (c.recover) c.recover(rig);
    for (const auto& [topic, payload] : c.after) EXPECT_TRUE(rig.probe.WaitFor(topic, payload, Soon())) << topic;
    // Commands work (again) on the board that stayed.
    sim::SimBoard& board = rig.server.Board(1);
    // The probe itself may still be reconnecting after a broker restart: the
    // command is published again until it arrives.
    const bool switched = testsupport::Eventually(
        [&] {
          try {
            rig.probe.Publish(Topic("home", "1/3/set"), "ON");
          } catch (const std::exception&) {
          }
          return testsupport::Eventually([&] { return board.State() == 0x08; }, std::chrono::milliseconds(1500));
        },
        Soon(), std::chrono::milliseconds(0));
    EXPECT_TRUE(switched) << "a command after the fault did not reach the board";
    EXPECT_TRUE(rig.probe.WaitFor(Topic("home", "1/3/state"), "ON", Soon()));
  }
}

TEST(GatewayFleet, TwoServersThroughOneGatewayAndOneBrokerKeepTheirTopicsApart) {
  testsupport::MqttBroker broker;
  testsupport::RunningServer north(gatewaytest::TwoBoardServer());
  testsupport::ServerOptions southOptions = gatewaytest::TwoBoardServer();
  southOptions.password = "other secret";
  testsupport::RunningServer south(southOptions);
  testsupport::MqttProbe probe(broker.Port());
  testsupport::GatewayOptions options;
  options.servers = {{"north", north.Port(), north.Password()}, {"south", south.Port(), south.Password()}};
  options.brokerPort = broker.Port();
  testsupport::RunningGateway gateway(options);

  for (const char* server : {"north", "south"}) {
    EXPECT_TRUE(probe.WaitFor(Topic(server, "status"), "online", Soon())) << server;
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return probe.Last("homeassistant/button/kestrova_" + std::string(server) + "/b0r3/config").has_value(); },
        Soon()))
        << server;
  }

  north.Board(1).SetStateAtBoard(0x01);
  EXPECT_TRUE(probe.WaitFor(Topic("north", "1/0/state"), "ON", Soon()));
  probe.Publish(Topic("south", "0/5/set"), "ON");
  EXPECT_TRUE(testsupport::Eventually([&] { return south.Board(0).State() == 0x20; }, Soon()));
  EXPECT_TRUE(probe.WaitFor(Topic("south", "0/5/state"), "ON", Soon()));
  EXPECT_EQ(probe.Last(Topic("south", "1/0/state")), "OFF");
  EXPECT_EQ(probe.Last(Topic("north", "0/5/state")), "OFF");
  EXPECT_EQ(north.Board(0).State(), 0);

  // One server going away leaves the other online.
  north.Server().Kill();
  EXPECT_TRUE(probe.WaitFor(Topic("north", "status"), "offline", Soon()));
  EXPECT_EQ(probe.Last(Topic("south", "status")), "online");
}

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const testsupport::HttpUser kOperator{"op", "op-secret", "operate"};

// A users file with the operator, in dir; its path.
std::string WriteUsers(const testsupport::TempDir& dir) {
  using namespace kestrova::gateway;
  // The least stretching the file accepts, so that logins are quick.
  return dir.WriteFile(
      "users", FormatUser(MakeUser(kOperator.name, *ParseRole(kOperator.role), kOperator.password, 1000)) + "\n");
}

std::string HttpElement(unsigned short port, const std::string& usersFile) {
  return "<Http Address=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\" Users=\"" + usersFile + "\"/>";
}

testsupport::HttpReply PostAction(unsigned short port, const std::string& server, int board, int relay,
                                  const std::string& action) {
  return testsupport::HttpRequest(port, "POST",
                                  "/api/v1/servers/" + server + "/boards/" + std::to_string(board) + "/relays/" +
                                      std::to_string(relay) + "/" + action,
                                  testsupport::BasicAuth(kOperator.name, kOperator.password));
}

// A one-board server written for the test: it answers what the gateway asks
// and switches its relays, and when told, answers the next poll with RepState
// lines that never end (for at most 20 s), then closes.
class StreamingServer {
 public:
  explicit StreamingServer(std::string password)
      : password_(std::move(password)), fake_([this](testsupport::FakeConnection& c, int) { Serve(c); }) {}

  unsigned short Port() const { return fake_.Port(); }
  const std::string& Password() const { return password_; }
  testsupport::FakeServer& Fake() { return fake_; }
  void StreamAtNextPoll() { streamNext_ = true; }
  int Streams() const { return streams_.load(); }
  std::uint8_t State() const { return state_.load(); }

 private:
  std::string StateLine() const { return std::string("RepState\0 0 ", 12) + std::to_string(state_.load()) + "\n"; }

  void Serve(testsupport::FakeConnection& connection) {
    if (!connection.LogIn(password_, 1)) return;
    while (auto line = connection.ReadLine(milliseconds(20000))) {
      const std::string word = line->substr(0, 8);
      std::string reply;
      if (word == "GetState" && streamNext_.exchange(false)) {
        ++streams_;
        connection.Stream(StateLine(), milliseconds(20000), 256ULL * 1024 * 1024);
        return;
      }
      if (word == "GetCount") reply = "RepCount 1\n";
      if (word == "GetBoard") reply = std::string("RepBoard\0 0 2 0\n", 16);
      if (word == "GetNames") reply = std::string("RepNames 0 Fake\0R0\0R1\0R2\0R3\0R4\0R5\0R6\0R7\0\n", 41);
      if (word == "GetState") reply = StateLine();
      if (word == "SetRelay") {
        int board = -1, relay = -1, on = -1;
        if (std::sscanf(line->c_str() + 8, "%d %d %d", &board, &relay, &on) == 3 && board == 0 && relay >= 0 &&
            relay < 8) {
          const auto bit = static_cast<std::uint8_t>(1U << relay);
          state_ = static_cast<std::uint8_t>(on != 0 ? (state_ | bit) : (state_ & ~bit));
          reply = StateLine();
        }
      }
      if (!reply.empty() && !connection.Send(reply)) return;
    }
  }

  const std::string password_;
  std::atomic<bool> streamNext_{false};
  std::atomic<int> streams_{0};
  std::atomic<std::uint8_t> state_{0};
  testsupport::FakeServer fake_;
};

// A server that keeps sending RepState lines after a poll and never the
// RepBoard that ends it: switching through HTTP and MQTT still answers, the
// session is dropped and logged in again, and SIGTERM ends the gateway at
// once even while the server streams.
TEST(GatewayStreamingServer, NeitherWedgesTheFrontEndsNorTheShutdown) {
  testsupport::MqttBroker broker;
  testsupport::MqttProbe probe(broker.Port());
  StreamingServer server("fake secret");
  testsupport::TempDir dir;
  const unsigned short httpPort = testsupport::FreeTcpPort();
  testsupport::GatewayOptions options;
  options.servers = {{"fake", server.Port(), server.Password()}};
  options.brokerPort = broker.Port();
  options.extraXml = "<Sessions PollMs=\"100\" TimeoutMs=\"1000\" RetryMinMs=\"100\" RetryMaxMs=\"1000\"/>\n  " +
                     HttpElement(httpPort, WriteUsers(dir));
  testsupport::RunningGateway gateway(options);
  testsupport::Process& process = gateway.Gateway();
  ASSERT_TRUE(probe.WaitFor(Topic("fake", "status"), "online", Soon()));
  ASSERT_EQ(server.Fake().Logins(), 1);

  server.StreamAtNextPoll();
  ASSERT_TRUE(testsupport::Eventually([&] { return server.Streams() == 1; }, Soon()));
  // Both front ends answer within their bounds (the session's time limit is
  // one second) while the server streams; the clocks start where the
  // commands are sent.
  const auto httpSent = Clock::now();
  auto viaHttp = std::async(std::launch::async, [&] {
    const testsupport::HttpReply reply = PostAction(httpPort, "fake", 0, 0, "on");
    return std::make_pair(reply.status, Clock::now() - httpSent);
  });
  probe.Publish(Topic("fake", "0/1/set"), "ON");
  const auto mqttSent = Clock::now();
  const bool mqttAnswered = testsupport::Eventually(
      [&] {
        return (server.State() & 0x02) != 0 ||
               process.Output(testsupport::Stream::Stderr).find("ON on kestrova/fake/0/1/set") != std::string::npos;
      },
      testsupport::Generous(milliseconds(6000)));
  const auto mqttTook = Clock::now() - mqttSent;
  EXPECT_TRUE(mqttAnswered) << "the MQTT command neither reached the server nor failed";
  const auto [status, httpTook] = viaHttp.get();
  EXPECT_NE(status, 0) << "no HTTP answer";
  EXPECT_LT(httpTook, testsupport::Generous(milliseconds(6000)));
  EXPECT_LT(mqttTook, testsupport::Generous(milliseconds(6000)));

  // The broken session is dropped and the gateway logs in again; commands
  // work on the new session.
  EXPECT_TRUE(testsupport::Eventually([&] { return server.Fake().Logins() >= 2; }, Soon()));
  EXPECT_TRUE(process.WaitForLine(testsupport::Stream::Stderr, "server fake offline", Soon()));
  const bool switched = testsupport::Eventually(
      [&] { return PostAction(httpPort, "fake", 0, 2, "on").status == 200 && (server.State() & 0x04) != 0; }, Soon(),
      milliseconds(100));
  EXPECT_TRUE(switched) << process.Output(testsupport::Stream::Stderr);

  // SIGTERM while the server streams again.
  server.StreamAtNextPoll();
  ASSERT_TRUE(testsupport::Eventually([&] { return server.Streams() == 2; }, Soon()));
  process.Signal(SIGTERM);
  const auto signalled = Clock::now();
  ASSERT_TRUE(process.Wait(testsupport::Generous(milliseconds(10000)))) << "SIGTERM did not end the gateway";
  EXPECT_LT(Clock::now() - signalled, testsupport::Generous(milliseconds(3000)));
  EXPECT_EQ(process.ExitCode(), 0) << process.Output(testsupport::Stream::Stderr);
}

// Nine toggles of one relay at once, through HTTP alone and through HTTP and
// MQTT together, against the real server: each sees the one before, so the
// relay ends on and the board got nine alternating switchings.
TEST(GatewayToggles, NineAtOnceComposeThroughBothFrontEnds) {
  struct Case {
    const char* name;
    int viaHttp;
    int viaMqtt;
  };
  for (const Case& c : {Case{"HTTP", 9, 0}, Case{"HTTP and MQTT", 4, 5}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const unsigned short httpPort = testsupport::FreeTcpPort();
    GatewayRig rig("<Sessions TimeoutMs=\"5000\" RetryMinMs=\"100\" RetryMaxMs=\"1000\"/>\n  " +
                   HttpElement(httpPort, WriteUsers(dir)));
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "1/availability"), "online", Soon()));
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "1/2/state"), "OFF", Soon()));
    sim::SimBoard& board = rig.server.Board(1);
    const std::size_t mark = board.Packets().size();

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::future<int>> replies;
    for (int i = 0; i < c.viaHttp; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        ++ready;
        while (!go) std::this_thread::yield();
        return PostAction(httpPort, "home", 1, 2, "toggle").status;
      }));
    }
    while (ready < c.viaHttp) std::this_thread::yield();
    go = true;
    for (int i = 0; i < c.viaMqtt; ++i) rig.probe.Publish(Topic("home", "1/2/set"), "TOGGLE");
    for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);

    std::vector<unsigned char> states;
    const bool all = testsupport::Eventually(
        [&] {
          const std::vector<sim::PacketBytes> packets = board.Packets();
          states = gatewaytest::StatesAfterPackets(
              std::vector<sim::PacketBytes>(packets.begin() + static_cast<std::ptrdiff_t>(mark), packets.end()), 0);
          return states.size() >= 9;
        },
        Soon());
    std::string seen;
    for (unsigned char state : states) seen += (state & 0x04) != 0 ? "O " : "F ";
    EXPECT_TRUE(all) << "switchings seen: " << seen;
    EXPECT_EQ(seen, "O F O F O F O F O ");
    EXPECT_TRUE(rig.probe.WaitFor(Topic("home", "1/2/state"), "ON", Soon())) << seen;
  }
}

// A fault in the settings (the Http element, the users file it names) ends
// the start with one line and status 1 before any session or broker
// connection: the server sees no connection, the broker no message.
TEST(GatewayStart, SettingsFaultsEndItBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::function<std::string(const testsupport::TempDir&)> http;  // the Http element
    const char* says;
  };
  const Case cases[] = {
      {"Http port out of range",
       [](const testsupport::TempDir& dir) { return "<Http Port=\"0\" Users=\"" + WriteUsers(dir) + "\"/>"; }, "Port"},
      {"users file missing",
       [](const testsupport::TempDir& dir) {
         return "<Http Port=\"1\" Users=\"" + dir.PathOf("missing-users") + "\"/>";
       },
       "missing-users"},
      {"users file without a user",
       [](const testsupport::TempDir& dir) {
         return "<Http Port=\"1\" Users=\"" + dir.WriteFile("empty-users", "") + "\"/>";
       },
       "no user"},
  };
  testsupport::MqttBroker broker;
  testsupport::MqttProbe probe(broker.Port(), "kestrova/#");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeServer server(testsupport::FakeServer::Script({}));
    testsupport::TempDir dir;
    testsupport::GatewayOptions options;
    // One server that answers and one where nobody listens: neither may be
    // tried, and no "retrying" line may come before the fault's.
    options.servers = {{"up", server.Port(), "secret"}, {"down", testsupport::FreeTcpPort(), "secret"}};
    options.brokerPort = broker.Port();
    options.extraXml = c.http(dir);
    options.waitForOnline = false;
    testsupport::RunningGateway gateway(options);
    testsupport::Process& process = gateway.Gateway();
    ASSERT_TRUE(process.Wait(Soon())) << "the gateway kept running";
    EXPECT_EQ(process.ExitCode(), 1);
    const std::vector<std::string> lines = process.Lines(testsupport::Stream::Stderr);
    ASSERT_EQ(lines.size(), 1U) << process.Output(testsupport::Stream::Stderr);
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_EQ(server.Connections(), 0);
  }
  // Anything the gateways published would have reached the probe by now.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(probe.Count(), 0U);
}

}  // namespace
