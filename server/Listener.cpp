#include "Listener.h"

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

// The new connection enters the login gate; false (after a report) when
// the gate refuses it or fails, and the caller closes it.
bool EnterGate(TCPSocket* client, LoginGate* gate) {
  try {
    if (gate->Enter(client, PeerAddress(client), std::chrono::steady_clock::now())) return true;
    refusalReports.Report("Refusing new connections: all PendingLogins connections are in their login phase");
  } catch (const std::exception& failure) {
    acceptFailureReports.Report("Unable to accept connection: ", failure.what());
  }
  return false;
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
    : gate_(pendingLogins, grace), threads_([this] { return TakeConnection(); }, session, kMaxIdleSessionThreads) {}

void* Listener::TakeConnection() {
  for (;;) {
    std::unique_ptr<TCPSocket> client;
    try {
      client.reset(server_->accept());
    } catch (const SocketException& failure) {
      if (!IsPassingAcceptError(failure.errorCode())) {
        MutexLock lock(failureMutex_);
        if (!failure_) failure_ = std::current_exception();
        return nullptr;
      }
      OnPassingAcceptFailure(failure, &gate_);
      continue;
    } catch (const std::exception& failure) {
      // No memory for the connection's object: accept has closed it.
      acceptFailureReports.Report("Unable to accept connection: ", failure.what());
      usleep(kAcceptRetryPauseUs);
      continue;
    }
    if (EnterGate(client.get(), &gate_)) return client.release();  // the session owns it now
  }
}

void Listener::RefuseNextConnection() {
  try {
    std::unique_ptr<TCPSocket> refused(server_->accept());
    threadFailureReports.Report("Unable to create thread");
  } catch (const SocketException& failure) {
    if (!IsPassingAcceptError(failure.errorCode())) throw;
    OnPassingAcceptFailure(failure, &gate_);
    return;
  } catch (const std::exception& failure) {
    acceptFailureReports.Report("Unable to accept connection: ", failure.what());
  }
  usleep(kAcceptRetryPauseUs);
}

void Listener::AcceptForever(TCPServerSocket* server) {
  server_ = server;
  threads_.KeepOneWaiting([this](int) { RefuseNextConnection(); });
  MutexLock lock(failureMutex_);
  if (failure_) std::rethrow_exception(failure_);
  throw SocketException("Accept failed (accept())");  // not reached: the loop ends only by a failure
}
