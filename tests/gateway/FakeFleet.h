// FakeFleet: a Fleet without servers, so that the gateway's front ends can be
// tested in-process. It serves the model the test sets, answers every command
// with the outcome the test sets, and records each command as one line in
// the Fleet's own words ("SetRelay main 2 1 on", "Pulse main 0 3 15",
// "SetTimer main 0 3 on 120") and its actor apart.
//
// Owns its model, outcome, record and listeners; every method may be called
// from any thread. Listeners are called only by Notify, on the caller's
// thread, without the lock held.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fleet.h"

namespace gatewaytest {

using kestrova::gateway::Change;
using kestrova::gateway::History;
using kestrova::gateway::Outcome;
using kestrova::gateway::ServerInfo;

class FakeFleet : public kestrova::gateway::Fleet {
 public:
  explicit FakeFleet(std::vector<ServerInfo> model = {}) : model_(std::move(model)) {}

  void SetModel(std::vector<ServerInfo> model);
  // What every later command comes to (Ok at first).
  void SetOutcome(Outcome outcome);
  // The commands received so far, in order, and forgets them.
  std::vector<std::string> TakeCalls();
  // The actor of each command received so far, in order, and forgets them.
  std::vector<std::string> TakeActors();
  // What every later GetHistory comes to; its requests as
  // "GetHistory main 50 board 2 relay 3" (parts given only) go to the calls.
  void SetHistory(kestrova::gateway::History history);
  // Passes change to every subscribed listener.
  void Notify(const Change& change);

  std::vector<ServerInfo> Snapshot() const override;
  int Subscribe(kestrova::gateway::Listener listener) override;
  void Unsubscribe(int id) override;
  Outcome SetRelay(const std::string& server, int board, int relay, bool on, const std::string& actor) override;
  Outcome Toggle(const std::string& server, int board, int relay, const std::string& actor) override;
  Outcome Press(const std::string& server, int board, int relay, const std::string& actor) override;
  Outcome Release(const std::string& server, int board, int relay, const std::string& actor) override;
  Outcome Pulse(const std::string& server, int board, int relay, int tenths, const std::string& actor) override;
  Outcome SetState(const std::string& server, int board, std::uint8_t state, const std::string& actor) override;
  Outcome SetTimer(const std::string& server, int board, int relay, bool value, int seconds,
                   const std::string& actor) override;
  History GetHistory(const std::string& server, int count, std::optional<int> board, std::optional<int> relay) override;

 private:
  Outcome Record(const std::string& call, const std::string& actor);

  mutable std::mutex mutex_;
  std::vector<ServerInfo> model_;
  Outcome outcome_ = Outcome::Ok;
  std::vector<std::string> calls_;
  std::vector<std::string> actors_;
  kestrova::gateway::History history_;
  std::vector<std::pair<int, kestrova::gateway::Listener>> listeners_;
  int nextId_ = 1;
};

}  // namespace gatewaytest
