// Faults around the gateway, as a table: each fault's MQTT messages while it
// lasts and after recovery, and commands working again. Then two servers
// through one gateway and one broker.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "BoardFixture.h"
#include "GatewayTestSupport.h"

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

}  // namespace
