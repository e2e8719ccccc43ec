// Listener: the accept loop. Each new connection enters the login gate, then
// gets a client thread of its own (a parked one, or a new one: see
// SessionThreads), which then owns the socket; connections the gate refuses
// are closed at once.
//
// Owns the login gate, the failed-login throttle, which every client
// session uses, and the session threads; made once by the service loop and kept for the life of the
// process, since sessions may use them until the process ends. The accept
// loop runs on the main thread; the gate and the throttle lock themselves.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>

#include "LoginGate.h"
#include "LoginThrottle.h"
#include "PracticalSocket.h"
#include "SessionThreads.h"

// Connections that arrive together wait in the kernel's queue until the loop
// accepts them; a short queue makes a burst of clients wait seconds for the
// kernel's retransmissions, or lose their connection altogether.
constexpr int kListenQueueLength = SOMAXCONN;

// Seconds a connection in its login phase is safe from being closed to make
// room for a newcomer (the LoginTimeout when that is shorter): far longer
// than a real client's round trip, far shorter than the login deadline.
constexpr int kLoginGraceSeconds = 5;

// One client's whole session on a client thread; its argument is the
// accepted TCPSocket*, which it deletes.
using ClientSessionJob = SessionThreads::Job;

class Listener {
 public:
  // pendingLogins connections may be in their login phase at once; each is
  // safe from eviction for grace. Each connection let in runs session.
  Listener(std::size_t pendingLogins, std::chrono::milliseconds grace, ClientSessionJob session);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  LoginGate* Gate() { return &gate_; }
  LoginThrottle* Throttle() { return &throttle_; }

  // Accepts on server for ever, running the session for each connection the
  // gate lets in. Failures that concern one connection are reported (a line
  // per 10 s at most) and passed over; returns only by the SocketException
  // of a failed listening socket.
  void AcceptForever(TCPServerSocket* server);

 private:
  LoginGate gate_;
  LoginThrottle throttle_{};
  SessionThreads threads_;
};
