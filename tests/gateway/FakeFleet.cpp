// FakeFleet: see FakeFleet.h.
#include "FakeFleet.h"

#include <algorithm>

namespace gatewaytest {

namespace {

// Joins its parts with single blanks, so ("main", 2, 1) gives "main 2 1". Nothing is checked
// against the model: an impossible board or relay is recorded as given.
std::string Relay(const std::string& server, int board, int relay) {
  return server + " " + std::to_string(board) + " " + std::to_string(relay);
}

}  // namespace

void FakeFleet::SetModel(std::vector<ServerInfo> model) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_ = std::move(model);
}

void FakeFleet::SetOutcome(Outcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  outcome_ = outcome;
}

std::vector<std::string> FakeFleet::TakeCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading and emptying happen under one lock, so a command recorded meanwhile lands in this
  // result or the next, never in neither. The actors stay until TakeActors() is called.
  return std::exchange(calls_, {});
}

void FakeFleet::Notify(const Change& change) {
  // A copy, because a listener may itself call Snapshot() or Unsubscribe(), which lock the same
  // non-recursive mutex and would deadlock if it were still held.
  std::vector<kestrova::gateway::Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners.reserve(listeners_.size());
    for (const auto& entry : listeners_) listeners.push_back(entry.second);
  }
  for (const auto& listener : listeners) listener(change);
}

std::vector<ServerInfo> FakeFleet::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_;
}

int FakeFleet::Subscribe(kestrova::gateway::Listener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.emplace_back(nextId_, std::move(listener));
  // The id just stored with the listener. Ids count up from 1 and are not handed out again, so a
  // stale id cannot remove a later listener.
  return nextId_++;
}

// An unknown id removes nothing. A Notify() that has already copied the list may still call the
// removed listener after this returns.
void FakeFleet::Unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(
      std::remove_if(listeners_.begin(), listeners_.end(), [id](const auto& entry) { return entry.first == id; }),
      listeners_.end());
}

// Both lists grow under one lock, so commands from several threads keep the same order in each.
// GetHistory() adds a call without an actor, so positions in the two lists match only while no
// history is requested.
Outcome FakeFleet::Record(const std::string& call, const std::string& actor) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
  actors_.push_back(actor);
  return outcome_;
}

std::vector<std::string> FakeFleet::TakeActors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(actors_, {});
}

void FakeFleet::SetHistory(kestrova::gateway::History history) {
  std::lock_guard<std::mutex> lock(mutex_);
  history_ = std::move(history);
}

// The count and filters are only recorded, never applied: the whole history set by the test comes
// back, with its own outcome rather than the one from SetOutcome().
kestrova::gateway::History FakeFleet::GetHistory(const std::string& server, int count, std::optional<int> board,
                                                 std::optional<int> relay) {
  std::string call = "GetHistory " + server + " " + std::to_string(count);
  if (board) call += " board " + std::to_string(*board);
  if (relay) call += " relay " + std::to_string(*relay);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
  return history_;
}

Outcome FakeFleet::SetRelay(const std::string& server, int board, int relay, bool on, const std::string& actor) {
  return Record("SetRelay " + Relay(server, board, relay) + (on ? " on" : " off"), actor);
}

Outcome FakeFleet::Toggle(const std::string& server, int board, int relay, const std::string& actor) {
  return Record("Toggle " + Relay(server, board, relay), actor);
}

Outcome FakeFleet::Press(const std::string& server, int board, int relay, const std::string& actor) {
  return Record("Press " + Relay(server, board, relay), actor);
}

Outcome FakeFleet::Release(const std::string& server, int board, int relay, const std::string& actor) {
  return Record("Release " + Relay(server, board, relay), actor);
}

Outcome FakeFleet::Pulse(const std::string& server, int board, int relay, int tenths, const std::string& actor) {
  return Record("Pulse " + Relay(server, board, relay) + " " + std::to_string(tenths), actor);
}

Outcome FakeFleet::SetState(const std::string& server, int board, std::uint8_t state, const std::string& actor) {
  // to_string takes the state as a number, so 65 is recorded as "65" and not as the character "A".
  return Record("SetState " + server + " " + std::to_string(board) + " " + std::to_string(state), actor);
}

Outcome FakeFleet::SetTimer(const std::string& server, int board, int relay, bool value, int seconds,
                            const std::string& actor) {
  return Record("SetTimer " + Relay(server, board, relay) + (value ? " on " : " off ") + std::to_string(seconds),
                actor);
}

}  // namespace gatewaytest
