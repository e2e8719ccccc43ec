// GatewayRig: see GatewayRig.h.
#include "GatewayRig.h"

namespace gatewaytest {

milliseconds Soon() { return testsupport::Generous(milliseconds(5000)); }

testsupport::ServerOptions TwoBoardServer() {
  testsupport::ServerOptions options;
  options.boards = {testsupport::RelayBoardSpec("Hall", 0x08, 0), testsupport::RelayBoardSpec("Garden", 0, 0)};
  // Behind links, so that a board pulled with its link removed cannot have
  // its pty number, which the kernel hands out again at once, reopened by
  // this server on another test's board.
  for (testsupport::BoardSpec& board : options.boards) board.viaLink = true;
  return options;
}

// The gateway is started in the body, once the server and the broker exist, because Options reads
// their ports and the server's password.
GatewayRig::GatewayRig(const std::string& extra) : extraXml(extra), server(TwoBoardServer()), probe(broker.Port()) {
  StartGateway();
}

testsupport::GatewayOptions GatewayRig::Options() const {
  testsupport::GatewayOptions options;
  options.servers = {{"home", server.Port(), server.Password()}};
  options.brokerPort = broker.Port();
  options.extraXml = extraXml;
  return options;
}

void GatewayRig::StartGateway() {
  // Destroys a running gateway before the next is built; assigning alone would construct the new
  // one while the old still ran.
  gateway.reset();
  gateway = std::make_unique<testsupport::RunningGateway>(Options());
}

std::string Topic(const std::string& server, const std::string& rest) { return "kestrova/" + server + "/" + rest; }

// Gives the state after each S, O, F or ^ packet, without the initial one. From 0x01, O 3 gives
// 0x09, ^ 0 gives 0x08 and F 3 gives 0x00.
std::vector<unsigned char> StatesAfterPackets(const std::vector<sim::PacketBytes>& packets, unsigned char initial) {
  std::vector<unsigned char> states;
  unsigned char state = initial;
  for (const sim::PacketBytes& p : packets) {
    // A relay number of 8 or more gives no bit, so O, F and ^ then repeat the state as it was. S
    // takes the whole byte instead.
    const unsigned char bit = static_cast<unsigned char>(p[3] < 8 ? 1U << p[3] : 0U);
    switch (p[2]) {
      case 'S': state = p[3]; break;
      case 'O': state = static_cast<unsigned char>(state | bit); break;
      case 'F': state = static_cast<unsigned char>(state & ~bit); break;
      case '^': state = static_cast<unsigned char>(state ^ bit); break;
      // Continues the loop, not the switch, so other packets add no entry.
      default: continue;
    }
    states.push_back(state);
  }
  return states;
}

// An empty result means the word is not handled here and the caller must answer it.
std::string TwoBoardBasics(const std::string& word) {
  if (word == "GetCount") return "RepCount 2\n";
  if (word == "GetNames") {
    // The length is given because the text holds NULs, at the first of which it would otherwise
    // end: 1 + 8 * 3 + 1 = 26.
    const std::string names("\0R0\0R1\0R2\0R3\0R4\0R5\0R6\0R7\0\n", 26);
    return "RepNames 0 A" + names + "RepNames 1 B" + names;
  }
  return "";
}

// Serves until the login or a send fails, or no line comes within the wait. An empty answer sends
// nothing, as for commands without a reply.
void ServeScripted(testsupport::FakeConnection& connection,
                   const std::function<std::string(const std::string& line)>& answer) {
  if (!connection.LogIn("pw", 2)) return;
  while (auto line = connection.ReadLine(milliseconds(20000))) {
    const std::string reply = answer(*line);
    if (!reply.empty() && !connection.Send(reply)) return;
  }
}

namespace {

kestrova::gateway::SessionSettings QuickPolls() {
  kestrova::gateway::SessionSettings timing;
  timing.pollMs = 50;
  return timing;
}

}  // namespace

RecordingSession::RecordingSession(unsigned short port, kestrova::gateway::Change::Kind kind)
    : RecordingSession(port, kind, QuickPolls()) {}

RecordingSession::RecordingSession(unsigned short port, kestrova::gateway::Change::Kind kind,
                                   const kestrova::gateway::SessionSettings& timing) {
  using namespace kestrova::gateway;
  ServerSettings settings;
  settings.name = "main";
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.password = "pw";
  // The callback keeps this and shares changes_ with Changes() under mutex_; changes of other
  // kinds are dropped.
  session_ = std::make_unique<ServerSession>(settings, timing, [this, kind](const std::vector<Change>& changes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Change& change : changes) {
      if (change.kind == kind) changes_.push_back(change);
    }
  });
  session_->Start();
}

std::vector<kestrova::gateway::Change> RecordingSession::Changes() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy made under the lock; nothing is cleared, so later calls return the earlier changes
  // again.
  return changes_;
}

}  // namespace gatewaytest
