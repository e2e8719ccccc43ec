// MqttBroker: a real mosquitto broker for one test (MqttProbe.h is the
// client that watches it).
//
// MqttBroker owns a temporary directory with its own config (loopback only, a
// free port, no persistence, anonymous clients, optionally a bridge that
// forwards some topics to another broker) and the broker process, which is a
// program of the build machine even when the programs under test run under
// an emulator. Used from the test's (or the benchmark's) thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace testsupport {

// The mosquitto broker program; empty when it is not installed.
std::string MosquittoPath();

struct BrokerOptions {
  // Sends small packets at once, as the README recommends for a broker that
  // carries commands.
  bool tcpNoDelay = false;
  // Non-zero: how many QoS 1 messages the broker queues for one client
  // beyond those in flight; mosquitto's default (1000) drops the rest, which
  // a subscriber to a whole fleet's start meets.
  int maxQueuedMessages = 0;
  // Non-zero: mosquitto's own bridge to the broker on 127.0.0.1:bridgeToPort,
  // which forwards every message published here on a topic that matches one
  // of bridgeTopics (at QoS 1, retain flag and all), and from there back
  // here every message on a topic that matches one of bridgeInTopics.
  unsigned short bridgeToPort = 0;
  std::vector<std::string> bridgeTopics;
  std::vector<std::string> bridgeInTopics;
};

class MqttBroker {
 public:
  // Starts it and waits until it listens (not for its bridge to connect);
  // throws on failure.
  MqttBroker();
  explicit MqttBroker(BrokerOptions options);
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  unsigned short Port() const { return port_; }
  // Kills the broker (its retained messages go with it) and starts it again
  // on the same port.
  void Restart();
  void Stop();

 private:
  void Launch();

  BrokerOptions options_;
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> broker_;
};

}  // namespace testsupport
