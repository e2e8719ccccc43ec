// HttpConnections: who holds the HTTP server's connection slots, and for how
// long. A connection must bring a whole request (headers and body) within a
// deadline counted from its connection, or from the end of its previous
// answer; the library's own time-out counts idle time only, which a client
// that trickles a header line now and then never reaches. Connections that
// have not yet shown valid credentials share a pool smaller than MaxClients,
// so that room is kept for users who have; one address gets only a share of
// that pool; and when the pool or the share is full, a new connection takes
// the place of the oldest one still waiting for its request past a short
// grace (a real client sends its request at once), or is refused at once.
// Either way the library accepts promptly, so no one waits in the listen
// backlog behind idle connections.
//
// Owns a watch thread and one record per open connection. A connection is
// dropped by shutting its socket down, always under the guard's lock, and the
// record goes (Closed) before the library closes the socket, so a socket
// number handed out again is never hit.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <thread>

#include "Mutex.h"

namespace kestrova::gateway {

struct ConnectionLimits {
  std::size_t unproven = 48;                  // connections without valid credentials yet, all addresses
  std::size_t perAddress = 24;                // of those, from one address
  std::chrono::milliseconds deadline{10000};  // for a whole request
  std::chrono::milliseconds grace{2000};      // never taken over before this age
};

// The limits for a server of maxClients connections in all.
ConnectionLimits LimitsFor(int maxClients);

class ConnectionGuard {
 public:
  struct Connection;  // one open connection

  explicit ConnectionGuard(ConnectionLimits limits);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  void Start() EXCLUDES(mutex_);  // the watch thread
  void Stop() EXCLUDES(mutex_);   // idempotent

  // A connection the library has accepted; may drop it (or an older one) at
  // once when the limits say so. address may be null.
  Connection* Opened(int fd, const sockaddr* address) EXCLUDES(mutex_);
  // The library is about to close the socket.
  void Closed(Connection* connection) EXCLUDES(mutex_);
  // A whole request is in and being answered: its deadline stops.
  void Answering(Connection* connection) EXCLUDES(mutex_);
  // The answer is out: the next request's deadline starts now.
  void Answered(Connection* connection) EXCLUDES(mutex_);
  // The request carried valid credentials.
  void Proven(Connection* connection) EXCLUDES(mutex_);
  // Whether a request of this connection ever came to be answered, and
  // whether the guard dropped it.
  bool EverAnswered(const Connection* connection) const EXCLUDES(mutex_);
  bool Dropped(const Connection* connection) const EXCLUDES(mutex_);

  std::size_t OpenCount() const EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  // The fields of every Connection are guarded by mutex_ as well.
  void Drop(Connection& connection) REQUIRES(mutex_);
  void WatchLoop() EXCLUDES(mutex_);

  const ConnectionLimits limits_;
  mutable Mutex mutex_;
  std::list<Connection> connections_ GUARDED_BY(mutex_);  // oldest first
  bool stopping_ GUARDED_BY(mutex_) = false;
  CondVar wake_;
  std::thread watch_;
};

}  // namespace kestrova::gateway
