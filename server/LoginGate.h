// LoginGate: the connections that are still in their login phase, oldest
// first, with room for at most a fixed number of them, and how many of them
// each peer address holds.
//
// Within its grace time (a few seconds: far longer than a real client's round
// trip, far shorter than the login deadline) a connection in the middle of
// its login is safe from newcomers of its own address, and from those of
// other addresses unless its own address crowds the gate and it is that
// address's newest; so a churning flood of short-lived connections cannot
// evict a real client that got in before them. When a newcomer finds the gate
// full:
//   1. the oldest connection goes when it has had its grace time without
//      completing its login (an idle connection sitting out the deadline);
//   2. otherwise, when the address holding the most connections holds at
//      least two more than the newcomer's, that address's newest connection
//      goes (a flood from one address cannot keep another address out);
//   3. otherwise the newcomer is refused: its caller closes it at once.
//
// The gate does not own the sockets: each belongs to its client thread, which
// must Leave the gate before it deletes its socket. The gate only shuts
// sockets down (never closes them), under its lock, and forgets a socket as
// it does so. Every member may be called from any thread; the times passed in
// must not go backwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "Mutex.h"
#include "PracticalSocket.h"

class LoginGate {
 public:
  using Clock = std::chrono::steady_clock;

  LoginGate(std::size_t limit, std::chrono::milliseconds grace);
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // Registers socket, a connection from address ("" when unknown) that
  // arrived at now, as the newest in its login phase, making room as the
  // header describes when the gate is full. False when it is refused: the
  // gate does not know it, and the caller closes it. Throws std::bad_alloc
  // when no memory can be had for the entry.
  bool Enter(TCPSocket* socket, const std::string& address, Clock::time_point now) EXCLUDES(mutex_);
  // Forgets socket, whether it is still in its login phase or was shut down
  // (nothing happens when it is not registered). From then on the gate does
  // not touch it.
  void Leave(TCPSocket* socket) EXCLUDES(mutex_);
  // For a want of descriptors: when a connection shut down earlier has not
  // been closed by its thread yet, its descriptor is about to come free and
  // nothing more is done; otherwise the oldest connection in its login phase
  // is shut down, grace time or not (no newcomer can be let in before a
  // descriptor comes free). False when no descriptor is on its way.
  bool MakeRoom() EXCLUDES(mutex_);
  std::size_t Pending() const EXCLUDES(mutex_);
  std::size_t Limit() const { return limit_; }

 private:
  struct Entry {
    TCPSocket* socket;
    std::string address;
    Clock::time_point entered;
  };
  using Entries = std::list<Entry>;

  bool MakeRoomForLocked(const std::string& address, Clock::time_point now) REQUIRES(mutex_);
  bool EvictStaleLocked(Clock::time_point now) REQUIRES(mutex_);
  void ShutDownLocked(Entries::iterator entry) REQUIRES(mutex_);
  std::size_t HeldBy(const std::string& address) const REQUIRES(mutex_);

  const std::size_t limit_;
  const std::chrono::milliseconds grace_;
  mutable Mutex mutex_;
  Entries pending_ GUARDED_BY(mutex_);                                          // oldest first
  Entries closing_ GUARDED_BY(mutex_);                                          // shut down, their threads not gone yet
  std::unordered_map<std::string, std::size_t> perAddress_ GUARDED_BY(mutex_);  // of pending_; no zero counts
};
