// Listener: the accept loop. Its session threads (SessionThreads) wait in
// accept themselves: each new connection is taken by a waiting thread,
// enters the login gate there and is served on that thread, which then owns
// the socket; connections the gate refuses are closed at once. The accept
// loop's own thread only starts a new waiting thread whenever none waits.
//
// Owns the login gate, the failed-login throttle, which every client
// session uses, and the session threads; made once by the service loop and
// kept for the life of the process, since sessions may use them until the
// process ends. AcceptForever runs on the main thread; connections are taken
// on the session threads; the gate and the throttle lock themselves.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <exception>

#include "LoginGate.h"
#include "LoginThrottle.h"
#include "Mutex.h"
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

  // Serves server for ever, running the session for each connection the
  // gate lets in. Failures that concern one connection are reported (a line
  // per 10 s at most) and passed over; a thread that cannot be made costs the
  // next connection, which is closed. Returns only by the SocketException of
  // a failed listening socket.
  void AcceptForever(TCPServerSocket* server) EXCLUDES(failureMutex_);

 private:
  // On a session thread: the next connection the gate lets in, or null once
  // the listening socket has failed (the failure is kept for AcceptForever).
  void* TakeConnection() EXCLUDES(failureMutex_);
  // On the main thread, when no thread could be made for the connections:
  // the next one is accepted here and closed, as it cannot be served.
  void RefuseNextConnection();

  LoginGate gate_;
  LoginThrottle throttle_{};
  TCPServerSocket* server_ = nullptr;  // set by AcceptForever before any thread takes from it
  Mutex failureMutex_;
  std::exception_ptr failure_ GUARDED_BY(failureMutex_);  // the listening socket's failure
  SessionThreads threads_;
};
