// ServerFleet: see ServerFleet.h.
#include "ServerFleet.h"

namespace kestrova::gateway {

// Every session shares the same timing settings and gets a callback that holds this fleet's
// address, so the fleet must stay where it was built. No session thread runs until Start.
ServerFleet::ServerFleet(const GatewaySettings& settings) {
  for (const ServerSettings& server : settings.servers) {
    sessions_.push_back(std::make_unique<ServerSession>(
        server, settings.sessions, [this](const std::vector<Change>& changes) { Report(changes); }));
  }
}

// Stop joins the session threads before any member goes. Members die in reverse order, listeners_
// before sessions_, so a thread still running could otherwise report into a destroyed map.
ServerFleet::~ServerFleet() { Stop(); }

void ServerFleet::Start() {
  for (auto& session : sessions_) session->Start();
}

// Waits for each session's thread in turn, so it must not be called from a listener, which runs on
// such a thread. A session's stop flag is never cleared: a later Start does not revive it.
void ServerFleet::Stop() {
  for (auto& session : sessions_) session->Stop();
}

std::vector<ServerInfo> ServerFleet::Snapshot() const {
  std::vector<ServerInfo> servers;
  servers.reserve(sessions_.size());
  // Each session is locked on its own, so the entries may date from slightly different moments.
  for (const auto& session : sessions_) servers.push_back(session->Snapshot());
  return servers;
}

std::vector<SessionCounts> ServerFleet::Counts() const {
  std::vector<SessionCounts> counts;
  counts.reserve(sessions_.size());
  for (const auto& session : sessions_) counts.push_back(session->Counts());
  return counts;
}

// Only later changes reach the listener; the current state is not replayed. Subscribing first and
// then taking a Snapshot leaves no gap, though a change may then show up in both.
int ServerFleet::Subscribe(Listener listener) {
  MutexLock lock(listenersMutex_);
  const int id = nextId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// Waits for a Report in progress to finish; an unknown id is ignored.
void ServerFleet::Unsubscribe(int id) {
  MutexLock lock(listenersMutex_);
  listeners_.erase(id);
}

void ServerFleet::Report(const std::vector<Change>& changes) {
  // Held for the whole batch, so batches from two servers never interleave, but a slow listener
  // holds up every other session that has changes to report.
  MutexLock lock(listenersMutex_);
  for (const Change& change : changes) {
    for (auto& entry : listeners_) entry.second(change);
  }
}

// Needs no lock because sessions_ is fixed after construction, which also keeps the returned
// pointer valid as long as the fleet. With duplicate names the first configured wins.
ServerSession* ServerFleet::Find(const std::string& name) const {
  for (const auto& session : sessions_) {
    if (session->Name() == name) return session.get();
  }
  return nullptr;
}

Outcome ServerFleet::SetRelay(const std::string& server, int board, int relay, bool on, const std::string& actor) {
  ServerSession* session = Find(server);
  return session == nullptr ? Outcome::UnknownServer : session->SetRelay(board, relay, on, actor);
}

Outcome ServerFleet::Toggle(const std::string& server, int board, int relay, const std::string& actor) {
  ServerSession* session = Find(server);
  return session == nullptr ? Outcome::UnknownServer : session->Toggle(board, relay, actor);
}

Outcome ServerFleet::Press(const std::string& server, int board, int relay, const std::string& actor) {
  ServerSession* session = Find(server);
  return session == nullptr ? Outcome::UnknownServer : session->Press(board, relay, actor);
}

Outcome ServerFleet::Release(const std::string& server, int board, int relay, const std::string& actor) {
  ServerSession* session = Find(server);
  return session == nullptr ? Outcome::UnknownServer : session->Release(board, relay, actor);
}

// The session checks the server, board and relay before tenths, so 300 tenths gives BadValue only
// if the board is available.
Outcome ServerFleet::Pulse(const std::string& server, int board, int relay, int tenths, const std::string& actor) {
  ServerSession* session = Find(server);
  return session == nullptr ? Outcome::UnknownServer : session->Pulse(board, relay, tenths, actor);
}

// Bit n of state is relay n: 5 means relays 0 and 2 on.
Outcome ServerFleet::SetState(const std::string& server, int board, std::uint8_t state, const std::string& actor) {
  ServerSession* session = Find(server);
  return session == nullptr ? Outcome::UnknownServer : session->SetState(board, state, actor);
}

Outcome ServerFleet::SetTimer(const std::string& server, int board, int relay, bool value, int seconds,
                              const std::string& actor) {
  ServerSession* session = Find(server);
  return session == nullptr ? Outcome::UnknownServer : session->SetTimer(board, relay, value, seconds, actor);
}

History ServerFleet::GetHistory(const std::string& server, int count, std::optional<int> board,
                                std::optional<int> relay) {
  ServerSession* session = Find(server);
  // An unknown server is reported before count, board or relay are checked.
  if (session == nullptr) return History{Outcome::UnknownServer, {}};
  return session->GetHistory(count, board, relay);
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::UnknownServer: return "unknown server";
    case Outcome::UnknownBoard: return "unknown board";
    case Outcome::UnknownRelay: return "unknown relay";
    case Outcome::BadValue: return "bad value";
    case Outcome::Unavailable: return "board unavailable";
    case Outcome::Unreachable: return "server unreachable";
    case Outcome::Unsupported: return "not supported by the server";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn about an
  // enumerator left out.
  return "unknown";
}

}  // namespace kestrova::gateway
