// Gateway: see Gateway.h.
#include "Gateway.h"

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <memory>
#include <string>

#include "FrontEndCounters.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "HttpFrontEnd.h"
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

// The gateway runs three threads per server (its session, its broker
// connection's network loop, its command worker) besides the web front end's.
// With glibc's default of the stack limit (8 MiB) each, a hundred servers
// reserve 2.4 GiB of address space: more than a 32-bit device has. None of
// these threads keeps more than a few KiB on its stack (buffers live on the
// heap; the deepest paths are a TLS handshake and a password hash), so every
// thread the process starts, libmosquitto's and libmicrohttpd's included,
// gets this instead. A platform that refuses keeps its own default.
constexpr std::size_t kThreadStackSize = std::size_t{512} * 1024;

#if defined(__SANITIZE_THREAD__)
#define KESTROVA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTROVA_THREAD_SANITIZER 1
#endif
#endif

// ThreadSanitizer's pthread_create refuses every thread (EINVAL) once the
// default attributes are changed: its builds keep the C library's stacks.
void SizeThreadStacks() {
#ifndef KESTROVA_THREAD_SANITIZER
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, kThreadStackSize) == 0) pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
#endif
}

void WaitForStopSignal(const sigset_t& stop) {
  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
  Say("stopping on signal " + std::to_string(received));
}

}  // namespace

int RunGateway(int argc, char** argv) {
  // `kestrova-gateway --add-user ...` manages the HTTP users file and ends.
  int addUserStatus = 0;
  if (RunAddUser(argc, argv, &addUserStatus)) return addUserStatus;
  SizeThreadStacks();
  const sigset_t stop = BlockStopSignals();
  const std::string path = argc > 1 ? argv[1] : kDefaultGatewaySettings;
  GatewaySettings settings;
  try {
    settings = LoadGatewaySettings(path);
  } catch (const GatewaySettingsError& e) {
    Complain("settings file \"" + path + "\": " + e.what());
    return 1;
  }

  // Everything the settings say is checked, and what can fail at start
  // (users file, HTTP port, MQTT client set-up) is done, before any session
  // or broker connection begins: a fault there leaves no trace on a server
  // or the broker.
  ServerFleet fleet(settings);
  FrontEndCounters counters;  // outlives both front ends
  std::unique_ptr<HttpFrontEnd> http;
  std::string httpError;
  if (!HttpFrontEnd::Start(settings.http, fleet, &http, &httpError, &counters)) {
    Complain(httpError);
    return 1;
  }
  std::unique_ptr<MqttBridge> mqtt;
  if (settings.mqtt.enabled) {
    mqtt = std::make_unique<MqttBridge>(settings, fleet, &counters);
    try {
      mqtt->Prepare();
    } catch (const MqttError& e) {
      Complain(std::string("MQTT: ") + e.what());
      return 1;
    }
  }
  fleet.Start();
  if (mqtt) {
    try {
      mqtt->Start();
    } catch (const MqttError& e) {
      Complain(std::string("MQTT: ") + e.what());
      http.reset();
      fleet.Stop();
      return 1;
    }
  }
  if (http) {
    Say("web page and API at " + http->Url());
  } else {
    Say("HTTP off (no Http element with a Users file)");
  }
  Say("running with " + std::to_string(settings.servers.size()) + " server(s)");

  WaitForStopSignal(stop);
  // The sessions stop first: that ends every wait on a server at once, so no
  // front end's thread is left waiting on one while its front end stops. The
  // fleet object itself outlives the front ends that read it.
  fleet.Stop();
  http.reset();
  if (mqtt) mqtt->Stop();
  return 0;
}

}  // namespace kestrova::gateway
