// LoginGate: the connections that are still in their login phase, oldest
// first, with room for at most a fixed number of them. When a new connection
// finds the gate full, the oldest one is shut down to make room, so that a
// crowd of connections that never log in cannot keep a real client out.
//
// The gate does not own the sockets: each belongs to its client thread, which
// must Leave the gate before it deletes its socket. The gate only shuts
// sockets down (never closes them), under its lock, and forgets a socket as
// it does so. Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>

#include "PracticalSocket.h"

class LoginGate {
 public:
  explicit LoginGate(std::size_t limit);
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // Registers socket as the newest connection in its login phase; when the
  // gate is full, the oldest is shut down and forgotten first. Throws
  // std::bad_alloc when no room can be had for the entry.
  void Enter(TCPSocket* socket);
  // Forgets socket, whether it is still in its login phase or was shut down
  // (nothing happens when it is not registered). From then on the gate does
  // not touch it.
  void Leave(TCPSocket* socket);
  // Shuts down and forgets the oldest connection in its login phase; false
  // when there is none.
  bool EvictOldest();
  // For a want of descriptors: when a connection shut down earlier has not
  // been closed by its thread yet, its descriptor is about to come free and
  // nothing more is done; otherwise the oldest connection in its login phase
  // is shut down. False when no descriptor is on its way.
  bool MakeRoom();
  std::size_t Pending() const;
  std::size_t Limit() const { return limit_; }

 private:
  bool EvictOldestLocked();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::list<TCPSocket*> pending_;  // oldest first
  std::list<TCPSocket*> closing_;  // shut down, their threads not gone yet
};
