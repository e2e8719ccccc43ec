#include "Listener.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>

#include "ReportLimiter.h"

namespace {

// Accept failures that concern one connection or pass; anything else means
// the listening socket itself is broken.
bool IsPassingAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EAGAIN: return true;
    default: return false;
  }
}

bool IsWantOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

constexpr useconds_t kAcceptRetryPauseUs = 50000;
// After the gate shut a connection down to free a descriptor: time for its
// thread to close it.
constexpr useconds_t kEvictionPauseUs = 2000;

// A failing accept can repeat many times a second; one line per 10 s tells
// enough.
ReportLimiter acceptFailureReports(std::chrono::seconds(10), 1);  // NOLINT(cert-err58-cpp): cannot throw
ReportLimiter threadFailureReports(std::chrono::seconds(10), 1);  // NOLINT(cert-err58-cpp): cannot throw

ReportLimiter refusalReports(std::chrono::seconds(10), 1);  // NOLINT(cert-err58-cpp): cannot throw

// The peer's address, which the login gate shares its room by; "" when unknown.
std::string PeerAddress(TCPSocket* socket) {
  try {
    return socket->getForeignAddress();
  } catch (const SocketException&) {
    return std::string();
  }
}

// The new connection enters the login gate, then gets its thread; when the
// gate refuses it or either fails, that connection alone is closed.
void StartClientThread(std::unique_ptr<TCPSocket> client, LoginGate* gate, SessionThreads* threads) {
  try {
    if (!gate->Enter(client.get(), PeerAddress(client.get()), std::chrono::steady_clock::now())) {
      refusalReports.Report("Refusing new connections: all PendingLogins connections are in their login phase");
      return;
    }
  } catch (const std::exception& failure) {
    acceptFailureReports.Report("Unable to accept connection: ", failure.what());
    return;
  }
  if (threads->Run(client.get()) != 0) {
    gate->Leave(client.get());
    threadFailureReports.Report("Unable to create thread");
    client.reset();
    usleep(kAcceptRetryPauseUs);
    return;
  }
  static_cast<void>(client.release());  // the thread owns it now
}

// A passing failure of accept: reported at most once per 10 s. Without
// descriptors, the oldest connection still in its login phase makes room.
void OnPassingAcceptFailure(const SocketException& failure, LoginGate* gate) {
  acceptFailureReports.Report(failure.what());
  if (IsWantOfDescriptors(failure.errorCode()) && gate->MakeRoom()) {
    usleep(kEvictionPauseUs);
  } else {
    usleep(kAcceptRetryPauseUs);
  }
}

}  // namespace

Listener::Listener(std::size_t pendingLogins, std::chrono::milliseconds grace, ClientSessionJob session)
    : gate_(pendingLogins, grace), threads_(session, kMaxIdleSessionThreads) {}

void Listener::AcceptForever(TCPServerSocket* server) {
  // The short pause before each accept would otherwise be stretched to the
  // default timer slack of 50 us, which caps the rate of new connections.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    usleep(10);
    std::unique_ptr<TCPSocket> client;
    try {
      client.reset(server->accept());
    } catch (const SocketException& failure) {
      if (!IsPassingAcceptError(failure.errorCode())) throw;
      OnPassingAcceptFailure(failure, &gate_);
      continue;
    } catch (const std::exception& failure) {
      // No memory for the connection's object: accept has closed it.
      acceptFailureReports.Report("Unable to accept connection: ", failure.what());
      usleep(kAcceptRetryPauseUs);
      continue;
    }
    StartClientThread(std::move(client), &gate_, &threads_);
  }
}
