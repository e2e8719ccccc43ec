// MqttBroker: a real mosquitto broker for one test (MqttProbe.h is the
// client that watches it).
//
// MqttBroker owns a temporary directory with its own config (loopback only, a
// free port, no persistence, anonymous clients) and the broker process, which
// is a program of the build machine even when the programs under test run
// under an emulator. Used from the test's thread.
#pragma once

#include <memory>
#include <string>

#include "Process.h"
#include "TempDir.h"

namespace testsupport {

// The mosquitto broker program; empty when it is not installed.
std::string MosquittoPath();

class MqttBroker {
 public:
  MqttBroker();  // starts it and waits until it listens; throws on failure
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

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> broker_;
};

}  // namespace testsupport
