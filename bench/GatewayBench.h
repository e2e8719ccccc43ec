// GatewayBench: kestrova-gateway's figures, against a mosquitto broker and
// the gateway started for the measurement on the benchmark's own server.
//
// Latency from a change at a simulated board to its MQTT state message and
// from an MQTT command to the packet at the board (beside the server's own
// poll period, which bounds the first), and commands per second through MQTT
// beside mosquitto_pub's rate to a plain subscriber on the same broker in the
// same run. Runs on the main thread; owns the broker, the gateway and its
// MQTT client for the length of the measurement.
#pragma once

#include <optional>
#include <string>

#include "Loads.h"

namespace bench {

class ServerUnderTest;
class Table;

struct GatewayFigures {
  std::string skipped;  // set when the measurement could not run, and why
  Percentiles changeToMessageMs;
  Percentiles commandToPacketMs;
  double serverPollMs = 0;
  double gatewayPollMs = 0;
  double commandsPerSecond = 0;
  double plainMessagesPerSecond = 0;
};

// gatewayPath: the kestrova-gateway beside the benchmark. Throws BenchError
// when the gateway does not work at all.
GatewayFigures MeasureGateway(const std::string& gatewayPath, ServerUnderTest& server, bool quick);
void AddGatewayRows(Table& table, const GatewayFigures& figures);

}  // namespace bench
