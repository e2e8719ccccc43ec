#include "LoginGate.h"

#include <algorithm>

LoginGate::LoginGate(std::size_t limit, std::chrono::milliseconds grace)
    : limit_(limit > 0 ? limit : 1), grace_(grace) {}

bool LoginGate::Enter(TCPSocket* socket, const std::string& address, Clock::time_point now) {
  Entries entry;
  entry.push_back(Entry{socket, address, now});  // allocated before anything is shut down
  const MutexLock hold(mutex_);
  while (pending_.size() >= limit_) {
    if (!MakeRoomForLocked(address, now)) return false;
  }
  ++perAddress_[address];
  pending_.splice(pending_.end(), entry);
  return true;
}

void LoginGate::Leave(TCPSocket* socket) {
  const MutexLock hold(mutex_);
  const auto isSocket = [socket](const Entry& entry) { return entry.socket == socket; };
  const auto waiting = std::find_if(pending_.begin(), pending_.end(), isSocket);
  if (waiting != pending_.end()) {
    const auto counted = perAddress_.find(waiting->address);
    if (counted != perAddress_.end() && --counted->second == 0) perAddress_.erase(counted);
    pending_.erase(waiting);
    return;
  }
  const auto closing = std::find_if(closing_.begin(), closing_.end(), isSocket);
  if (closing != closing_.end()) closing_.erase(closing);
}

bool LoginGate::MakeRoom() {
  const MutexLock hold(mutex_);
  if (!closing_.empty()) return true;
  if (pending_.empty()) return false;
  ShutDownLocked(pending_.begin());
  return true;
}

std::size_t LoginGate::Pending() const {
  const MutexLock hold(mutex_);
  return pending_.size();
}

bool LoginGate::MakeRoomForLocked(const std::string& address, Clock::time_point now) {
  if (EvictStaleLocked(now)) return true;
  const auto heaviest = std::max_element(perAddress_.begin(), perAddress_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
  if (heaviest == perAddress_.end() || heaviest->second < HeldBy(address) + 2) return false;
  // Its newest connection has had the least of its time yet; an older one
  // from the same address may be a real client about to answer.
  const std::string& crowded = heaviest->first;
  for (auto entry = pending_.end(); entry != pending_.begin();) {
    --entry;
    if (entry->address == crowded) {
      ShutDownLocked(entry);
      return true;
    }
  }
  return false;
}

bool LoginGate::EvictStaleLocked(Clock::time_point now) {
  if (pending_.empty() || now - pending_.front().entered < grace_) return false;
  ShutDownLocked(pending_.begin());
  return true;
}

// The socket is still open: its thread has not left the gate yet, and it
// cannot delete the socket before it has, because Leave waits for the lock.
// It stays known (closing_) until its thread leaves, so that MakeRoom can
// tell that a descriptor is on its way.
void LoginGate::ShutDownLocked(Entries::iterator entry) {
  entry->socket->shutdown();
  const auto counted = perAddress_.find(entry->address);
  if (counted != perAddress_.end() && --counted->second == 0) perAddress_.erase(counted);
  closing_.splice(closing_.end(), pending_, entry);  // moves the node: no allocation
}

std::size_t LoginGate::HeldBy(const std::string& address) const {
  const auto counted = perAddress_.find(address);
  return counted == perAddress_.end() ? 0 : counted->second;
}
