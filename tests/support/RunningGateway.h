// RunningGateway: the real kestrova-gateway process, with a settings file and
// password files of its own, driving the given servers and broker.
//
// RunningGateway owns its temporary directory and the process (killed when
// it goes, and then checked for sanitizer reports). Used from the test's
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace testsupport {

std::string GatewayPath();

struct GatewayServer {
  std::string name;
  unsigned short port = 0;
  std::string password;
};

struct GatewayOptions {
  std::vector<GatewayServer> servers;
  unsigned short brokerPort = 0;  // 0: no Broker element (MQTT off)
  // More elements inside the root element: Mqtt, Sessions, Http, ...
  std::string extraXml = "<Sessions RetryMinMs=\"100\" RetryMaxMs=\"1000\"/>";
  // Wait until every server is online (and connected to the broker).
  bool waitForOnline = true;
};

class RunningGateway {
 public:
  explicit RunningGateway(GatewayOptions options);
  ~RunningGateway();
  RunningGateway(const RunningGateway&) = delete;
  RunningGateway& operator=(const RunningGateway&) = delete;

  Process& Gateway() { return *gateway_; }
  const std::string& SettingsPath() const { return settingsPath_; }
  TempDir& Dir() { return dir_; }

 private:
  GatewayOptions options_;
  TempDir dir_;
  std::string settingsPath_;
  std::unique_ptr<Process> gateway_;
};

}  // namespace testsupport
