#include "LoginGate.h"

#include <algorithm>

LoginGate::LoginGate(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}

void LoginGate::Enter(TCPSocket* socket) {
  const std::lock_guard<std::mutex> hold(mutex_);
  while (pending_.size() >= limit_) EvictOldestLocked();
  pending_.push_back(socket);
}

void LoginGate::Leave(TCPSocket* socket) {
  const std::lock_guard<std::mutex> hold(mutex_);
  for (std::list<TCPSocket*>* list : {&pending_, &closing_}) {
    const auto found = std::find(list->begin(), list->end(), socket);
    if (found != list->end()) {
      list->erase(found);
      return;
    }
  }
}

bool LoginGate::MakeRoom() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return !closing_.empty() || EvictOldestLocked();
}

bool LoginGate::EvictOldest() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return EvictOldestLocked();
}

// The socket is still open: its thread has not left the gate yet, and it
// cannot delete the socket before it has, because Leave waits for the lock.
// It stays known (closing_) until its thread leaves, so that MakeRoom can
// tell that a descriptor is on its way.
bool LoginGate::EvictOldestLocked() {
  if (pending_.empty()) return false;
  pending_.front()->shutdown();
  closing_.splice(closing_.end(), pending_, pending_.begin());  // moves the node: no allocation
  return true;
}

std::size_t LoginGate::Pending() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return pending_.size();
}
