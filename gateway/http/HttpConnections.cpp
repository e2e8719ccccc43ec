#include "HttpConnections.h"

#include <netinet/in.h>

#include <algorithm>

namespace kestrova::gateway {

struct ConnectionGuard::Connection {
  int fd = -1;
  std::string address;             // the peer's address bytes; empty when unknown
  Clock::time_point waitingSince;  // for its request, from connection or previous answer
  bool answering = false;          // a whole request is in
  bool everAnswered = false;
  bool proven = false;
  bool dropped = false;
  std::list<Connection>::iterator self;
};

namespace {

std::string AddressKey(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  return {};
}

}  // namespace

ConnectionLimits LimitsFor(int maxClients) {
  ConnectionLimits limits;
  const auto total = static_cast<std::size_t>(std::max(maxClients, 2));
  // A quarter stays for users with credentials; one address gets half the rest.
  limits.unproven = std::max<std::size_t>(1, total - total / 4);
  limits.perAddress = std::max<std::size_t>(1, limits.unproven / 2);
  return limits;
}

ConnectionGuard::ConnectionGuard(ConnectionLimits limits) : limits_(limits) {}

ConnectionGuard::~ConnectionGuard() { Stop(); }

void ConnectionGuard::Start() {
  MutexLock lock(mutex_);
  stopping_ = false;
  if (!watch_.joinable()) watch_ = std::thread([this] { WatchLoop(); });
}

void ConnectionGuard::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (watch_.joinable()) watch_.join();
}

ConnectionGuard::Connection* ConnectionGuard::Opened(int fd, const sockaddr* address) {
  MutexLock lock(mutex_);
  const auto now = Clock::now();
  Connection& added = connections_.emplace_back();
  added.fd = fd;
  added.address = AddressKey(address);
  added.waitingSince = now;
  added.self = std::prev(connections_.end());

  std::size_t unproven = 0;
  std::size_t fromAddress = 0;
  for (const Connection& c : connections_) {
    if (c.proven || c.dropped) continue;
    ++unproven;
    if (!added.address.empty() && c.address == added.address) ++fromAddress;
  }
  const bool addressFull = fromAddress > limits_.perAddress;
  if (!addressFull && unproven <= limits_.unproven) return &added;
  // The longest waiting of those that may give way: from the same address
  // when that address is over its share, else from anywhere.
  Connection* victim = nullptr;
  for (Connection& c : connections_) {
    if (&c == &added || c.proven || c.dropped || c.answering || now - c.waitingSince < limits_.grace) continue;
    if (addressFull && c.address != added.address) continue;
    if (victim == nullptr || c.waitingSince < victim->waitingSince) victim = &c;
  }
  Drop(victim != nullptr ? *victim : added);
  return &added;
}

void ConnectionGuard::Closed(Connection* connection) {
  if (connection == nullptr) return;
  MutexLock lock(mutex_);
  connections_.erase(connection->self);
}

void ConnectionGuard::Answering(Connection* connection) {
  if (connection == nullptr) return;
  MutexLock lock(mutex_);
  connection->answering = true;
  connection->everAnswered = true;
}

void ConnectionGuard::Answered(Connection* connection) {
  if (connection == nullptr) return;
  MutexLock lock(mutex_);
  connection->answering = false;
  connection->waitingSince = Clock::now();
}

void ConnectionGuard::Proven(Connection* connection) {
  if (connection == nullptr) return;
  MutexLock lock(mutex_);
  connection->proven = true;
}

bool ConnectionGuard::EverAnswered(const Connection* connection) const {
  if (connection == nullptr) return false;
  MutexLock lock(mutex_);
  return connection->everAnswered;
}

bool ConnectionGuard::Dropped(const Connection* connection) const {
  if (connection == nullptr) return false;
  MutexLock lock(mutex_);
  return connection->dropped;
}

std::size_t ConnectionGuard::OpenCount() const {
  MutexLock lock(mutex_);
  return connections_.size();
}

void ConnectionGuard::Drop(Connection& connection) {
  // The library sees the end of the stream on its next poll and closes the
  // connection itself, which is the only safe way to end it from here.
  connection.dropped = true;
  ::shutdown(connection.fd, SHUT_RDWR);
}

void ConnectionGuard::WatchLoop() {
  // Deadlines are whole seconds; a quarter of a second late is well inside them.
  constexpr auto kTick = std::chrono::milliseconds(250);
  MutexLock lock(mutex_);
  while (!stopping_) {
    wake_.WaitFor(mutex_, kTick);
    const auto now = Clock::now();
    for (Connection& c : connections_) {
      if (!c.dropped && !c.answering && now - c.waitingSince >= limits_.deadline) Drop(c);
    }
  }
}

}  // namespace kestrova::gateway
