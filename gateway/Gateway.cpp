// Gateway: see Gateway.h.
#include "Gateway.h"

#include <signal.h>

#include <memory>
#include <string>

#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "MqttBridge.h"
#include "ServerFleet.h"

namespace kestrova::gateway {

namespace {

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
  Say("stopping on signal " + std::to_string(received));
}

}  // namespace

int RunGateway(int argc, char** argv) {
  const sigset_t stop = BlockStopSignals();
  const std::string path = argc > 1 ? argv[1] : kDefaultGatewaySettings;
  GatewaySettings settings;
  try {
    settings = LoadGatewaySettings(path);
  } catch (const GatewaySettingsError& e) {
    Complain("settings file \"" + path + "\": " + e.what());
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
      Complain(std::string("MQTT: ") + e.what());
      return 1;
    }
  }
  // Further front ends start here, on the same fleet.
  Say("running with " + std::to_string(settings.servers.size()) + " server(s)");

  WaitForStopSignal(stop);
  if (mqtt) mqtt->Stop();
  fleet.Stop();
  return 0;
}

}  // namespace kestrova::gateway
