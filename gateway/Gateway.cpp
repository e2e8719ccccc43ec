// Gateway: see Gateway.h.
#include "Gateway.h"

#include <signal.h>

#include <iostream>
#include <memory>
#include <string>

#include "GatewaySettings.h"
#include "HttpFrontEnd.h"
#include "MqttBridge.h"
#include "ServerFleet.h"

namespace kestrova::gateway {

namespace {

constexpr const char* kProgram = "kestrova-gateway";

// SIGTERM and SIGINT are taken by sigwait on the main thread; every thread
// started later inherits the blocked set.
sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A send to a vanished peer must fail, not end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  return stop;
}

void WaitForStopSignal(const sigset_t& stop) {
  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
  std::cout << kProgram << ": stopping on signal " << received << std::endl;
}

}  // namespace

int RunGateway(int argc, char** argv) {
  // --- HTTP front end: the users command ---
  int addUserStatus = 0;
  if (RunAddUser(argc, argv, &addUserStatus)) return addUserStatus;
  // --- end HTTP front end ---
  const sigset_t stop = BlockStopSignals();
  const std::string path = argc > 1 ? argv[1] : kDefaultGatewaySettings;
  GatewaySettings settings;
  try {
    settings = LoadGatewaySettings(path);
  } catch (const GatewaySettingsError& e) {
    std::cerr << kProgram << ": settings file \"" << path << "\": " << e.what() << std::endl;
    return 1;
  }

  ServerFleet fleet(settings);
  fleet.Start();
  std::unique_ptr<MqttBridge> mqtt;
  if (settings.mqtt.enabled) {
    mqtt = std::make_unique<MqttBridge>(settings, fleet);
    try {
      mqtt->Start();
    } catch (const MqttError& e) {
      std::cerr << kProgram << ": MQTT: " << e.what() << std::endl;
      return 1;
    }
  }
  // Further front ends start here, on the same fleet.
  // --- HTTP front end: page and API, when the settings name a users file ---
  std::unique_ptr<HttpFrontEnd> http;
  std::string httpError;
  if (!HttpFrontEnd::Start(path, fleet, &http, &httpError)) {
    std::cerr << kProgram << ": " << httpError << std::endl;
    if (mqtt) mqtt->Stop();
    fleet.Stop();
    return 1;
  }
  if (http) {
    std::cout << kProgram << ": web page and API at http://" << http->Settings().address << ":" << http->Port()
              << "/" << std::endl;
  } else {
    std::cout << kProgram << ": HTTP off (no Http element with a Users file)" << std::endl;
  }
  // --- end HTTP front end ---
  std::cout << kProgram << ": running with " << settings.servers.size() << " server(s)" << std::endl;

  WaitForStopSignal(stop);
  http.reset();  // HTTP front end: stops before the fleet it reads
  if (mqtt) mqtt->Stop();
  fleet.Stop();
  return 0;
}

}  // namespace kestrova::gateway
