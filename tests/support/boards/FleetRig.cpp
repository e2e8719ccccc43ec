// FleetRig: see FleetRig.h.
#include "FleetRig.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

using std::chrono::milliseconds;

const char kPassword[] = "secret";
// A bridge reconnects within a second (restart_timeout 1); a start on a busy
// machine may take a few of those.
constexpr milliseconds kBridgeLimit{30000};
constexpr milliseconds kBridgeProbeEvery{250};
constexpr milliseconds kGatewayEndLimit{20000};
// A site's start puts a few thousand retained messages at once on the way to
// the subscriber (and to the bridge); mosquitto's default queue of 1000 per
// client would drop some of them.
constexpr int kQueuedMessages = 100000;

// Every gateway holds a few descriptors per server (its session's socket,
// its broker connection and libmosquitto's wake-up pair), and this process
// a pty and a few pipes per server: more than the usual soft limit of 1024
// for a fleet of a few hundred.
void RaiseOwnFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

FleetRig::FleetRig(FleetOptions options) : options_(std::move(options)) {
  if (options_.gateways < 1 || options_.serversPerGateway < 1) throw std::logic_error("an empty fleet");
  RaiseOwnFileLimit();
  brokers_.push_back(std::make_unique<MqttBroker>(BrokerOptions{true, kQueuedMessages, 0, {}, {}}));
  for (int gateway = 1; gateway < options_.gateways; ++gateway) {
    // The site's messages out, and the commands for its relays in.
    brokers_.push_back(std::make_unique<MqttBroker>(BrokerOptions{
        true, kQueuedMessages, BrokerPort(0), {Prefix(gateway) + "/#"}, {Prefix(gateway) + "/+/+/+/set"}}));
  }
  subscriber_ = std::make_unique<MqttProbe>(BrokerPort(0));
  for (int broker = 1; broker < options_.gateways; ++broker) BridgeArrives(broker);

  // Started side by side (a server's start is mostly waiting for its
  // board), each on a port of its own: ports found free one after the other
  // may repeat while the servers have not bound them yet.
  const int count = options_.gateways * options_.serversPerGateway;
  std::set<unsigned short> ports;
  for (int server = 0; server < count; ++server) {
    ServerOptions serverOptions = ServerOptionsFor(server);
    do {
      serverOptions.port = FreeTcpPort();
    } while (!ports.insert(serverOptions.port).second);
    serverOptions.waitForStart = false;
    servers_.push_back(std::make_unique<RunningServer>(serverOptions));
  }
  for (int server = 0; server < count; ++server) {
    try {
      Server(server).AwaitStart();
    } catch (const std::runtime_error&) {
      // Its port was taken meanwhile (by another program's connection):
      // once more, waiting for it, on another port.
      servers_[static_cast<std::size_t>(server)] = std::make_unique<RunningServer>(ServerOptionsFor(server));
    }
  }
}

FleetRig::~FleetRig() {
  // The gateways first, so that none of them spends its end reconnecting.
  for (auto& gateway : gateways_) {
    if (gateway) gateway->Kill();
  }
}

ServerOptions FleetRig::ServerOptionsFor(int server) const {
  ServerOptions serverOptions;
  serverOptions.password = kPassword;
  sim::SimOptions sim;
  sim.initialState = InitialState(server);
  serverOptions.boards = {BoardSpec{"Board", true, {}, sim}};
  serverOptions.serverAttributes = options_.serverAttributes;
  serverOptions.program = options_.serverProgram;
  return serverOptions;
}

// Publishes on the site's broker until a message comes through the bridge.
void FleetRig::BridgeArrives(int broker) {
  const std::string topic = Prefix(broker) + "/bridge-check";
  MqttProbe publisher(BrokerPort(broker), topic);
  const auto deadline = std::chrono::steady_clock::now() + kBridgeLimit;
  for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
    const std::string payload = std::to_string(attempt);
    publisher.Publish(topic, payload);
    if (subscriber_->WaitFor(topic, payload, kBridgeProbeEvery)) return;
  }
  throw std::runtime_error("the bridge from broker " + std::to_string(broker) + " to broker 0 did not connect");
}

std::vector<int> FleetRig::ServersOf(int gateway) const {
  std::vector<int> servers;
  for (int i = 0; i < options_.serversPerGateway; ++i) servers.push_back(gateway * options_.serversPerGateway + i);
  return servers;
}

unsigned char FleetRig::InitialState(int server) {
  // Different on neighbouring servers, so that a state delivered under
  // another server's topic shows.
  return static_cast<unsigned char>((server * 37 + 11) & 0xFF);
}

std::string FleetRig::ServerName(int server) const {
  char name[16];
  std::snprintf(name, sizeof name, "s%03d", server);
  return name;
}

std::string FleetRig::ServerTopic(int server, const std::string& rest) const {
  return Prefix(GatewayOf(server)) + "/" + ServerName(server) + "/" + rest;
}

std::string FleetRig::StateTopic(int server, int relay) const {
  return ServerTopic(server, "0/" + std::to_string(relay) + "/state");
}

std::string FleetRig::CommandTopic(int server, int relay) const {
  return ServerTopic(server, "0/" + std::to_string(relay) + "/set");
}

void FleetRig::StartGateways() {
  dir_.WriteFile("server.password", std::string(kPassword) + "\n");
  for (int gateway = 0; gateway < options_.gateways; ++gateway) {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\"?>\n<Gateway>\n";
    for (int server : ServersOf(gateway)) {
      xml << "  <Server Name=\"" << ServerName(server) << "\" Host=\"127.0.0.1\" Port=\"" << Server(server).Port()
          << "\" PasswordFile=\"server.password\"/>\n";
    }
    xml << "  <Broker Host=\"127.0.0.1\" Port=\"" << BrokerPort(gateway) << "\" ClientId=\"" << Prefix(gateway)
        << "\"/>\n  <Mqtt TopicPrefix=\"" << Prefix(gateway) << "\" Discovery=\"false\"/>\n  " << options_.gatewayXml
        << "\n</Gateway>\n";
    const std::string settings = dir_.WriteFile(Prefix(gateway) + ".xml", xml.str());
    gateways_.push_back(
        std::make_unique<Process>(options_.gatewayProgram, std::vector<std::string>{settings}, dir_.Path()));
  }
}

void FleetRig::KillGateway(int gateway) {
  Process& process = Gateway(gateway);
  process.Signal(SIGKILL);
  if (!process.Wait(kGatewayEndLimit)) throw std::runtime_error("kestrova-gateway outlived SIGKILL");
}

std::map<std::string, std::string> FleetRig::ExpectedTopics(const std::string& status) {
  std::map<std::string, std::string> expected;
  for (int server = 0; server < Servers(); ++server) {
    expected[StatusTopic(server)] = status;
    const unsigned char state = Board(server).State();
    for (int relay = 0; relay < 8; ++relay) expected[StateTopic(server, relay)] = (state >> relay) & 1 ? "ON" : "OFF";
  }
  return expected;
}

}  // namespace testsupport
