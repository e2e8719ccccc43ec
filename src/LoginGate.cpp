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
  const auto found = std::find(pending_.begin(), pending_.end(), socket);
  if (found != pending_.end()) pending_.erase(found);
}

bool LoginGate::EvictOldest() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return EvictOldestLocked();
}

// The socket is still open: its thread has not left the gate yet, and it
// cannot delete the socket before it has, because Leave waits for the lock.
bool LoginGate::EvictOldestLocked() {
  if (pending_.empty()) return false;
  pending_.front()->shutdown();
  pending_.pop_front();
  return true;
}

std::size_t LoginGate::Pending() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return pending_.size();
}
