// Listener: the accept loop. Each new connection enters the login gate and
// gets its own detached client thread.
//
// Runs on the main thread for the life of the process.
#pragma once

#include <sys/socket.h>

#include "LoginGate.h"
#include "PracticalSocket.h"

// Connections that arrive together wait in the kernel's queue until the loop
// accepts them; a short queue makes a burst of clients wait seconds for the
// kernel's retransmissions, or lose their connection altogether.
constexpr int kListenQueueLength = SOMAXCONN;

// Accepts for ever; returns only when the listening socket has failed.
void AcceptForever(TCPServerSocket* server, LoginGate* gate);
