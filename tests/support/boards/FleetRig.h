// FleetRig: a fleet of real kestrovad servers, each on one simulated board,
// behind real kestrova-gateway processes, one per site, each on a mosquitto
// broker of its own; every site's broker is bridged (mosquitto's own bridge)
// to the first, where a subscriber sees the whole fleet.
//
//   servers 0..n-1    -> gateway 0 (prefix site0) -> broker 0 (central)
//   servers n..2n-1   -> gateway 1 (prefix site1) -> broker 1 --bridge--> broker 0
//
// The bridge carries a site's topics out to broker 0 and the commands for
// its relays (<prefix>/+/+/+/set) in from there.
//
// Owns the brokers, the servers with their boards, the gateways' settings
// and processes, and a subscriber (MqttProbe) on broker 0 that is there
// before any gateway starts. The gateways start only with StartGateways, so
// that a caller can time their start. Everything listens on loopback only,
// and every wait is bounded. Not shared between threads: one thread starts,
// drives and ends it (and must outlive it: the child processes end with the
// thread that started them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MqttBroker.h"
#include "MqttProbe.h"
#include "Process.h"
#include "RunningServer.h"
#include "TempDir.h"

namespace testsupport {

struct FleetOptions {
  int gateways = 2;
  int serversPerGateway = 100;
  std::string gatewayProgram;  // the kestrova-gateway to start
  std::string serverProgram;   // the kestrovad to start; empty: the one built here
  // More attributes of each server's Server element. Each server keeps its
  // board's relays as they are at start, so that a restart changes nothing.
  std::string serverAttributes = " StartState=\"keep\"";
  // More elements of each gateway's settings (Sessions, Mqtt options).
  std::string gatewayXml = "<Sessions RetryMinMs=\"100\" RetryMaxMs=\"1000\"/>";
};

class FleetRig {
 public:
  // Starts the brokers (the bridges connected), the servers (each one
  // listening) and the subscriber; throws std::runtime_error on failure.
  explicit FleetRig(FleetOptions options);
  ~FleetRig();
  FleetRig(const FleetRig&) = delete;
  FleetRig& operator=(const FleetRig&) = delete;

  int Servers() const { return static_cast<int>(servers_.size()); }
  int Gateways() const { return options_.gateways; }
  int GatewayOf(int server) const { return server / options_.serversPerGateway; }
  std::vector<int> ServersOf(int gateway) const;
  RunningServer& Server(int server) { return *servers_.at(static_cast<std::size_t>(server)); }
  sim::SimBoard& Board(int server) { return Server(server).Board(0); }
  // The relays each board had when the rig made it.
  static unsigned char InitialState(int server);

  // Topics as they arrive at broker 0.
  std::string ServerTopic(int server, const std::string& rest) const;
  std::string StatusTopic(int server) const { return ServerTopic(server, "status"); }
  std::string StateTopic(int server, int relay) const;
  std::string CommandTopic(int server, int relay) const;

  // Starts every gateway (each waits for nothing).
  void StartGateways();
  Process& Gateway(int gateway) { return *gateways_.at(static_cast<std::size_t>(gateway)); }
  // SIGKILL, as a crash or a power cut would, and reaped.
  void KillGateway(int gateway);

  unsigned short BrokerPort(int broker) const { return brokers_.at(static_cast<std::size_t>(broker))->Port(); }
  // The subscriber on broker 0, subscribed to everything.
  MqttProbe& Subscriber() { return *subscriber_; }

  // Every server's status and each of its relays' states as the subscriber
  // should see them with the boards' relays as they are now.
  std::map<std::string, std::string> ExpectedTopics(const std::string& status = "online");

 private:
  ServerOptions ServerOptionsFor(int server) const;
  void BridgeArrives(int broker);
  std::string Prefix(int gateway) const { return "site" + std::to_string(gateway); }
  std::string ServerName(int server) const;

  FleetOptions options_;
  TempDir dir_;
  std::vector<std::unique_ptr<MqttBroker>> brokers_;
  std::vector<std::unique_ptr<RunningServer>> servers_;
  std::unique_ptr<MqttProbe> subscriber_;
  std::vector<std::unique_ptr<Process>> gateways_;
};

}  // namespace testsupport
