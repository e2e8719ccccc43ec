// ServerFleet: the Fleet of the gateway, one ServerSession per configured
// server, and the listeners front ends subscribe.
//
// Owns the sessions; Start begins them, Stop (or the destructor) ends them.
// Thread-safety: as Fleet. Listeners are called under the listener lock (so
// that Unsubscribe can promise no later call); they must not subscribe,
// unsubscribe or send commands from inside the call.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "Fleet.h"
#include "GatewaySettings.h"
#include "Mutex.h"
#include "ServerSession.h"

namespace kestrova::gateway {

class ServerFleet : public Fleet {
 public:
  explicit ServerFleet(const GatewaySettings& settings);
  ~ServerFleet() override;
  ServerFleet(const ServerFleet&) = delete;
  ServerFleet& operator=(const ServerFleet&) = delete;

  void Start();
  void Stop();

  std::vector<ServerInfo> Snapshot() const override;
  int Subscribe(Listener listener) override EXCLUDES(listenersMutex_);
  void Unsubscribe(int id) override EXCLUDES(listenersMutex_);

  Outcome SetRelay(const std::string& server, int board, int relay, bool on, const std::string& actor) override;
  Outcome Toggle(const std::string& server, int board, int relay, const std::string& actor) override;
  Outcome Press(const std::string& server, int board, int relay, const std::string& actor) override;
  Outcome Release(const std::string& server, int board, int relay, const std::string& actor) override;
  Outcome Pulse(const std::string& server, int board, int relay, int tenths, const std::string& actor) override;
  Outcome SetState(const std::string& server, int board, std::uint8_t state, const std::string& actor) override;
  Outcome SetTimer(const std::string& server, int board, int relay, bool value, int seconds,
                   const std::string& actor) override;
  History GetHistory(const std::string& server, int count, std::optional<int> board, std::optional<int> relay) override;
  std::vector<SessionCounts> Counts() const override;

 private:
  ServerSession* Find(const std::string& name) const;
  void Report(const std::vector<Change>& changes) EXCLUDES(listenersMutex_);

  std::vector<std::unique_ptr<ServerSession>> sessions_;  // fixed after construction

  Mutex listenersMutex_;
  std::map<int, Listener> listeners_ GUARDED_BY(listenersMutex_);
  int nextId_ GUARDED_BY(listenersMutex_) = 1;
};

// A short English word for an outcome, for logs and replies.
const char* OutcomeName(Outcome outcome);

}  // namespace kestrova::gateway
