// MqttBroker: see MqttBroker.h.
#include "MqttBroker.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "Eventually.h"
#include "ProcFs.h"
#include "RunningServer.h"

namespace testsupport {

namespace {

constexpr auto kStartLimit = std::chrono::milliseconds(10000);

// The ports are looked up by process id, so a port number held by another program does not pass
// for this broker being up.
bool Listens(pid_t pid, unsigned short port) {
  for (unsigned short p : ListeningPorts(pid)) {
    if (p == port) return true;
  }
  return false;
}

}  // namespace

// The first executable found wins, /usr/sbin before /usr/bin. An empty result makes Launch throw.
std::string MosquittoPath() {
  for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

MqttBroker::MqttBroker() : MqttBroker(BrokerOptions{}) {}

MqttBroker::MqttBroker(BrokerOptions options) : options_(std::move(options)) {
  port_ = FreeTcpPort();
  // General options have to precede the connection line further down: mosquitto applies the bridge
  // options that follow to the connection named last.
  std::string config = "listener " + std::to_string(port_) +
                       " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                       "log_dest stderr\nlog_type error\nlog_type warning\n";
  if (options_.tcpNoDelay) config += "set_tcp_nodelay true\n";
  if (options_.maxQueuedMessages > 0)
    config += "max_queued_messages " + std::to_string(options_.maxQueuedMessages) + "\n";
  if (options_.bridgeToPort != 0) {
    // A clean session and a quick retry, so that a bridge that lost its
    // peer comes back within a second; no notification topics of its own.
    config += "connection bridge-" + std::to_string(port_) +
              "\naddress 127.0.0.1:" + std::to_string(options_.bridgeToPort) +
              "\ncleansession true\nrestart_timeout 1\nnotifications false\nbridge_protocol_version mqttv311\n";
    // Directions are seen from this broker: a bridgeTopics entry "site1/#" becomes "topic site1/#
    // out 1", sent to the remote broker at QoS 1.
    for (const std::string& topic : options_.bridgeTopics) config += "topic " + topic + " out 1\n";
    for (const std::string& topic : options_.bridgeInTopics) config += "topic " + topic + " in 1\n";
  }
  dir_.WriteFile("mosquitto.conf", config);
  Launch();
}

MqttBroker::~MqttBroker() { Stop(); }

// Relies on port_ and on the config file the constructor wrote; Restart comes through here again
// without rewriting either.
void MqttBroker::Launch() {
  const std::string program = MosquittoPath();
  if (program.empty()) throw std::runtime_error("mosquitto is not installed (Debian package mosquitto)");
  Process::Options options;
  options.throughEmulator = false;
  options.workingDirectory = dir_.Path();
  broker_ = std::make_unique<Process>(program, std::vector<std::string>{"-c", dir_.PathOf("mosquitto.conf")}, options);
  // The wait also ends when the process exits, so a rejected config fails at once instead of after
  // ten seconds. A settled wait therefore does not mean success, and the port is checked once more
  // below.
  const bool settled = Eventually([&] { return Listens(broker_->Pid(), port_) || !broker_->IsRunning(); }, kStartLimit,
                                  std::chrono::milliseconds(20));
  if (settled && Listens(broker_->Pid(), port_)) return;
  throw std::runtime_error("mosquitto did not start: " + broker_->Output(Stream::Stderr));
}

void MqttBroker::Restart() {
  Stop();
  Launch();
}

// Resetting broker_ makes a second call do nothing, as when the destructor follows an explicit
// Stop.
void MqttBroker::Stop() {
  if (broker_) broker_->Kill();
  broker_.reset();
}

}  // namespace testsupport
