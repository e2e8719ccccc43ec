// MqttBridge: the gateway's MQTT front end over libmosquitto.
//
// One broker connection per Kestrova server, so that each server's status
// topic can be that connection's last will: the broker itself says "offline"
// for every server when the gateway dies. Each connection publishes its
// server's status, board availability, relay states, relay attributes (kind,
// pending switch) and (when enabled) Home Assistant discovery messages from
// the Fleet's model and changes, takes
// commands from its command topics on a worker thread of its own (commands
// wait for the server's answer; the network loop must not), and after every
// (re)connection subscribes again and publishes everything again.
//
// Owns its connections and their threads; Start begins them, Stop (or the
// destructor) publishes "offline", disconnects and joins them. Start and
// Stop belong to one thread; everything else runs on libmosquitto's and the
// workers' threads. The Fleet must outlive the bridge.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "Fleet.h"
#include "FrontEndCounters.h"
#include "GatewaySettings.h"

namespace kestrova::gateway {

class MqttError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MqttBridge {
 public:
  // counters: where messages and refused commands are counted (they must
  // outlive the bridge); null for counts of the bridge's own.
  MqttBridge(const GatewaySettings& settings, Fleet& fleet, FrontEndCounters* counters = nullptr);
  ~MqttBridge();
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // Sets every connection up without touching the network. Throws
  // MqttError when libmosquitto refuses the settings (a TLS setting on a
  // build without TLS, a client id it rejects).
  void Prepare();
  // Prepare (unless done), then connect. Throws MqttError as Prepare does.
  void Start();
  void Stop();

 private:
  class Link;

  Fleet& fleet_;
  FrontEndCounters ownCounters_;
  std::vector<std::unique_ptr<Link>> links_;
  int listener_ = 0;
  bool prepared_ = false;
};

}  // namespace kestrova::gateway
