// A fleet of real servers on simulated boards behind two real gateways, each
// on a mosquitto broker of its own, the second broker bridged to the first:
// the whole fleet arrives at a subscriber on the first broker, commands
// published there reach the boards, and a server or a gateway that dies is
// reported there, the gateway's through its connections' last wills
// (through the bridge for the second site).
//
// 100 servers per gateway in the normal build. Sanitizer builds and
// emulation run every program several times slower, all at once on the same
// cores; there 10 servers per gateway take the same paths.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FleetRig.h"
#include "LoadSupport.h"
#include "RunningGateway.h"

namespace {

using std::chrono::milliseconds;
using testsupport::FleetRig;

int ServersPerGateway() { return testsupport::BuiltWithSanitizer() || testsupport::RunsUnderEmulation() ? 10 : 100; }

// Start-up of a whole site: 100 logins, names and states, and a few thousand
// messages through one or two brokers, on a machine that does other work.
milliseconds FleetLimit() { return testsupport::Generous(milliseconds(90000)); }
milliseconds Soon() { return testsupport::Generous(milliseconds(20000)); }

std::string FirstLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < 10; ++i) text += "  " + lines[i] + "\n";
  return text;
}

// Each server's status once the gateways from firstDead on are gone.
std::map<std::string, std::string> Statuses(FleetRig& rig, int firstDead) {
  std::map<std::string, std::string> expected;
  for (int server = 0; server < rig.Servers(); ++server) {
    expected[rig.StatusTopic(server)] = rig.GatewayOf(server) >= firstDead ? "offline" : "online";
  }
  return expected;
}

// The last lines each gateway wrote, for a failure's message.
std::string GatewayTails(FleetRig& rig) {
  std::string text;
  for (int gateway = 0; gateway < rig.Gateways(); ++gateway) {
    const std::vector<std::string> lines = rig.Gateway(gateway).Lines(testsupport::Stream::Stdout);
    text += "gateway " + std::to_string(gateway) + " (" + rig.Gateway(gateway).Describe() + "), its last lines:\n";
    for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) {
      text += "  " + lines[i] + "\n";
    }
    text += rig.Gateway(gateway).Output(testsupport::Stream::Stderr);
  }
  return text;
}

void ExpectNoSanitizerReport(testsupport::Process& gateway, int index) {
  const std::string errors = gateway.Output(testsupport::Stream::Stderr);
  for (const char* sign : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(errors.find(sign), std::string::npos) << "gateway " << index << " reported:\n" << errors;
  }
}

TEST(GatewayFleetTest, EveryServerArrivesAtTheCentralBrokerAndLeavesWithItsServerOrGateway) {
  testsupport::FleetOptions options;
  options.serversPerGateway = ServersPerGateway();
  options.gatewayProgram = testsupport::GatewayPath();
  FleetRig rig(options);
  rig.StartGateways();
  testsupport::MqttProbe& subscriber = rig.Subscriber();

  // Every status and every relay of both sites, the second through the bridge.
  std::vector<std::string> missing = subscriber.WaitForAll(rig.ExpectedTopics(), FleetLimit());
  ASSERT_TRUE(missing.empty()) << missing.size() << " topics differ at the central broker, among them:\n"
                               << FirstLines(missing) << GatewayTails(rig);

  // A server of each site: a change at its board arrives; killed, it goes
  // offline alone; started again, it is back with its relays.
  const int perGateway = ServersPerGateway();
  for (const int server : {perGateway - 1, perGateway}) {
    SCOPED_TRACE("server " + std::to_string(server) + " of gateway " + std::to_string(rig.GatewayOf(server)));
    rig.Board(server).SetStateAtBoard(static_cast<unsigned char>(~FleetRig::InitialState(server)));
    missing = subscriber.WaitForAll(rig.ExpectedTopics(), Soon());
    EXPECT_TRUE(missing.empty()) << FirstLines(missing) << GatewayTails(rig);

    // A command published at the central broker reaches the board, the
    // second site's through the bridge's way in, exactly once.
    const int relay = server % 8;
    const bool on = ((rig.Board(server).State() >> relay) & 1U) == 0;
    rig.Board(server).ClearLog();
    subscriber.Publish(rig.CommandTopic(server, relay), on ? "ON" : "OFF");
    EXPECT_TRUE(subscriber.WaitFor(rig.StateTopic(server, relay), on ? "ON" : "OFF", Soon()));

    rig.Server(server).Crash();
    EXPECT_TRUE(subscriber.WaitFor(rig.StatusTopic(server), "offline", Soon()));
    const int neighbour = server == perGateway ? server + 1 : server - 1;
    EXPECT_EQ(subscriber.Last(rig.StatusTopic(neighbour)), "online");

    rig.Server(server).Start();
    missing = subscriber.WaitForAll(rig.ExpectedTopics(), Soon());
    EXPECT_TRUE(missing.empty()) << FirstLines(missing) << GatewayTails(rig);
    // The command's packet came once: one that came round the bridge again
    // would have arrived by now. (The restart sends the board's own state.)
    const testsupport::PacketTally tally = testsupport::CommandTally(rig.Board(server).Packets());
    const testsupport::PacketTally expected = {{{on ? 'O' : 'F', relay}, 1},
                                               {{'S', static_cast<int>(rig.Board(server).State())}, 1}};
    EXPECT_EQ(tally, expected) << testsupport::TallyDifference(expected, tally);
  }

  // Each gateway holds a few descriptors per server (session socket, broker
  // connection, libmosquitto's wake-up pair); one that leaked per reconnect
  // or per poll would be far past this.
  for (int gateway = 0; gateway < rig.Gateways(); ++gateway) {
    EXPECT_LE(testsupport::OpenDescriptors(rig.Gateway(gateway).Pid()), 6 * perGateway + 64) << "gateway " << gateway;
  }

  // A gateway killed: the broker publishes its connections' last wills, so
  // each of its servers goes offline at the central broker, the second
  // site's through the bridge, while the other site stays online.
  for (const int gateway : {1, 0}) {
    SCOPED_TRACE("gateway " + std::to_string(gateway) + " killed");
    ExpectNoSanitizerReport(rig.Gateway(gateway), gateway);
    rig.KillGateway(gateway);
    missing = subscriber.WaitForAll(Statuses(rig, gateway), Soon());
    EXPECT_TRUE(missing.empty()) << missing.size() << " statuses differ, among them:\n"
                                 << FirstLines(missing) << GatewayTails(rig);
  }
}

}  // namespace
