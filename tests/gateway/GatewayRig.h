// GatewayRig: the rig the gateway's tests share (a broker, a server on
// two simulated boards, a probe client and the gateway), and checks on the
// packets a simulated board received.
//
// A GatewayRig owns everything it starts; used from the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "RunningGateway.h"
#include "LoadSupport.h"
#include "MqttBroker.h"
#include "MqttProbe.h"
#include "RawClient.h"
#include "ServerSession.h"

namespace gatewaytest {

using std::chrono::milliseconds;

// A generous limit for anything the gateway should do within about a second.
milliseconds Soon();

// Board 0 "Hall": relay 3 momentary. Board 1 "Garden": all toggling. Relays
// are named R0 to R7, everything off at start.
testsupport::ServerOptions TwoBoardServer();

struct GatewayRig {
  explicit GatewayRig(const std::string& extraXml = "<Sessions RetryMinMs=\"100\" RetryMaxMs=\"1000\"/>");

  testsupport::GatewayOptions Options() const;
  // Starts the gateway (again) with the rig's settings.
  void StartGateway();

  std::string extraXml;
  testsupport::MqttBroker broker;
  testsupport::RunningServer server;
  testsupport::MqttProbe probe;
  std::unique_ptr<testsupport::RunningGateway> gateway;
};

// What every scripted server of two boards answers alike: GetCount, and the
// GetNames of boards "A" and "B" with relays R0 to R7; empty for any other
// word (the command's first eight bytes).
std::string TwoBoardBasics(const std::string& word);

// A scripted server's session: after the login ("pw", two boards), each
// line gets answer(line), nothing when it is empty, until the peer goes or
// 20 s pass without a line.
void ServeScripted(testsupport::FakeConnection& connection,
                   const std::function<std::string(const std::string& line)>& answer);

// A gateway session, as the gateway runs one, on a scripted server at port
// (named "main", password "pw", polled every 50 ms), keeping the changes of
// one kind that it reports. The constructor starts it; the session stops
// before the changes it reports to go.
class RecordingSession {
 public:
  RecordingSession(unsigned short port, kestrova::gateway::Change::Kind kind);
  // The same with the session's timing given.
  RecordingSession(unsigned short port, kestrova::gateway::Change::Kind kind,
                   const kestrova::gateway::SessionSettings& timing);
  kestrova::gateway::ServerSession& Session() { return *session_; }
  std::vector<kestrova::gateway::Change> Changes();

 private:
  std::mutex mutex_;
  std::vector<kestrova::gateway::Change> changes_;
  std::unique_ptr<kestrova::gateway::ServerSession> session_;
};

// "kestrova/home/<board>/<relay>/state" and friends, for the server "home".
std::string Topic(const std::string& server, const std::string& rest);

// The board's relay state after each command packet it received, starting
// from initial ('G' queries and unknown letters leave it as it is).
std::vector<unsigned char> StatesAfterPackets(const std::vector<sim::PacketBytes>& packets, unsigned char initial);

}  // namespace gatewaytest
