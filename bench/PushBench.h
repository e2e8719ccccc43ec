// PushBench: how soon a change made at a board reaches MQTT through
// kestrova-gateway, with the gateway polling and with the server pushing its
// changes (SetWatch), beside the server's own detection time: the change at
// the board to the pushed RepState line as a plain watching client reads it.
//
// Starts, for each setting measured, its own kestrovad on one simulated
// board, its own mosquitto and its own gateway, and owns them for that
// setting's length; runs on the main thread. Each change is stamped by the
// benchmark as it makes it at the simulated board.
#pragma once

#include <string>

#include "Loads.h"

namespace bench {

class Table;

// One setting: the gateway's figures and the server's detection of the
// same changes.
struct PushSetting {
  std::string name;
  Percentiles gatewayMs;    // change at the board -> the MQTT state message
  Percentiles detectionMs;  // change at the board -> the pushed RepState line
  int changes = 0;
};

struct PushFigures {
  std::string skipped;  // set when the measurement could not run, and why
  PushSetting polling;  // the gateway polls every 250 ms; default server timing
  PushSetting pushed;   // the gateway takes pushed lines; default server timing
  PushSetting quick;    // pushed, the server at PollPauseMs="100" AnswerWait="early"
};

// Throws BenchError when a change never arrives.
PushFigures MeasurePush(const std::string& serverPath, const std::string& gatewayPath, bool quick);
void AddPushRows(Table& table, const PushFigures& figures);

}  // namespace bench
