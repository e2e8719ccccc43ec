// PracticalSocket: IPv4 socket classes over the BSD socket calls.
//
// Each failure captures errno right after the failing call and hands it to
// SocketException, so that nothing run in between (close, allocation) can
// change the reported text. Only reentrant library forms are used
// (SystemErrorText, inet_ntop, gethostbyname_r, getservbyname_r), because client
// threads build addresses and error texts at the same time.
#include "PracticalSocket.h"

#include "SystemError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds the message and leaves errno as it found it, so that the exception
// can also keep the number.
std::string messageText(const std::string& message, bool withSystemText) {
  const int err = errno;
  std::string text = withSystemText ? message + ": " + SystemErrorText(err) : message;
  errno = err;
  return text;
}

// Throws a SocketException for a failed call whose errno was saved in err.
// The exception is built before the throw, so that allocating the thrown
// object cannot touch errno first.
[[noreturn]] void throwSystemError(const char* message, int err) {
  const std::string text(message);
  errno = err;
  const SocketException failure(text, true);
  throw failure;
}

std::string dottedDecimal(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
    return std::string();
  }
  return text;
}

// gethostbyname_r asks for a scratch buffer and reports ERANGE when it is too
// small; the buffer grows up to a fixed bound.
constexpr std::size_t kFirstLookupBuffer = 1024;
constexpr std::size_t kLargestLookupBuffer = std::size_t{64} * 1024;

bool lookUpHost(const std::string& name, in_addr& address) {
  // A dotted-decimal address is taken as it is, without the resolver, whose
  // locking of its shared configuration ThreadSanitizer cannot see.
  if (inet_pton(AF_INET, name.c_str(), &address) == 1) {
    return true;
  }
  for (std::size_t size = kFirstLookupBuffer; size <= kLargestLookupBuffer; size *= 2) {
    std::vector<char> scratch(size);
    hostent entry{};
    hostent* result = nullptr;
    int hostError = 0;
    const int rc = gethostbyname_r(name.c_str(), &entry, scratch.data(), scratch.size(), &result, &hostError);
    if (rc == ERANGE) {
      continue;
    }
    if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET ||
        result->h_length != static_cast<int>(sizeof(in_addr)) || result->h_addr_list == nullptr ||
        result->h_addr_list[0] == nullptr) {
      return false;
    }
    std::memcpy(&address, result->h_addr_list[0], sizeof(in_addr));
    return true;
  }
  return false;
}

void fillAddr(const std::string& address, unsigned short port, sockaddr_in& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  if (!lookUpHost(address, addr.sin_addr)) {
    throw SocketException("Failed to resolve name (gethostbyname())");
  }
  addr.sin_port = htons(port);
}

sockaddr_in anyAddress(unsigned short port) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  return addr;
}

const sockaddr* asGeneric(const sockaddr_in& addr) { return reinterpret_cast<const sockaddr*>(&addr); }

// getsockname/getpeername into an IPv4 address; anything else is refused
// before it is read.
using NameCall = int (*)(int, sockaddr*, socklen_t*);

sockaddr_in fetchName(NameCall call, int descriptor, const char* failure) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  socklen_t length = sizeof storage;
  if (call(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
    throwSystemError(failure, errno);
  }
  if (storage.ss_family != AF_INET || length < sizeof(sockaddr_in)) {
    throwSystemError(failure, EAFNOSUPPORT);
  }
  sockaddr_in addr;
  std::memcpy(&addr, &storage, sizeof addr);
  return addr;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

constexpr int kSendFlags = MSG_NOSIGNAL;

}  // namespace

// SocketException ----------------------------------------------------------

// errno is read before anything in the constructor allocates.
SocketException::SocketException(const std::string& message, bool withSystemText)
    : message_(messageText(message, withSystemText)), errorCode_(withSystemText ? errno : 0) {}

SocketException::~SocketException() noexcept = default;

const char* SocketException::what() const noexcept { return message_.c_str(); }

// Socket -------------------------------------------------------------------

Socket::Socket(int type, int protocol) : sockDesc(::socket(AF_INET, type, protocol)) {
  if (sockDesc < 0) {
    throwSystemError("Socket creation failed (socket())", errno);
  }
}

Socket::Socket(int descriptor) : sockDesc(descriptor) {}

// Also runs when a derived constructor throws after the descriptor was
// acquired, so a failed bind, listen or connect closes it here, once.
Socket::~Socket() {
  if (sockDesc >= 0) {
    ::close(sockDesc);
  }
  sockDesc = -1;
}

std::string Socket::getLocalAddress() {
  const sockaddr_in addr = fetchName(::getsockname, sockDesc, "Fetch of local address failed (getsockname())");
  return dottedDecimal(addr.sin_addr);
}

unsigned short Socket::getLocalPort() {
  const sockaddr_in addr = fetchName(::getsockname, sockDesc, "Fetch of local port failed (getsockname())");
  return ntohs(addr.sin_port);
}

void Socket::setLocalPort(unsigned short localPort) {
  const sockaddr_in addr = anyAddress(localPort);
  if (::bind(sockDesc, asGeneric(addr), sizeof addr) < 0) {
    throwSystemError("Set of local port failed (bind())", errno);
  }
}

void Socket::setLocalAddressAndPort(const std::string& localAddress, unsigned short localPort) {
  sockaddr_in addr;
  fillAddr(localAddress, localPort, addr);
  if (::bind(sockDesc, asGeneric(addr), sizeof addr) < 0) {
    throwSystemError("Set of local address and port failed (bind())", errno);
  }
}

void Socket::cleanUp() {}

unsigned short Socket::resolveService(const std::string& service, const std::string& protocol) {
  for (std::size_t size = kFirstLookupBuffer; size <= kLargestLookupBuffer; size *= 2) {
    std::vector<char> scratch(size);
    servent entry{};
    servent* result = nullptr;
    const int rc = getservbyname_r(service.c_str(), protocol.c_str(), &entry, scratch.data(), scratch.size(), &result);
    if (rc == ERANGE) {
      continue;
    }
    if (rc == 0 && result != nullptr) {
      return ntohs(static_cast<std::uint16_t>(result->s_port));
    }
    break;
  }
  // Not a known service: the text read as a decimal number, cut to 16 bits.
  return static_cast<unsigned short>(std::strtol(service.c_str(), nullptr, 10));
}

// CommunicatingSocket ------------------------------------------------------

CommunicatingSocket::CommunicatingSocket(int type, int protocol) : Socket(type, protocol) {}

CommunicatingSocket::CommunicatingSocket(int descriptor) : Socket(descriptor) {}

CommunicatingSocket::CommunicatingSocket(int descriptor, const sockaddr_in& peer)
    : Socket(descriptor), peerKnown_(true), peer_(peer) {}

void CommunicatingSocket::connect(const std::string& foreignAddress, unsigned short foreignPort) {
  sockaddr_in addr;
  fillAddr(foreignAddress, foreignPort, addr);
  if (::connect(sockDesc, asGeneric(addr), sizeof addr) < 0) {
    throwSystemError("Connect failed (connect())", errno);
  }
}

// A stream socket may take fewer bytes than offered, and a signal may cut a
// blocked send short; the loop finishes the buffer either way. At least one
// call is made, so an empty datagram still goes out.
void CommunicatingSocket::send(const void* buffer, int length) {
  if (length < 0) {
    throwSystemError("Send failed (send())", EINVAL);
  }
  const char* next = static_cast<const char*>(buffer);
  std::size_t left = static_cast<std::size_t>(length);
  for (;;) {
    const ssize_t sent = ::send(sockDesc, next, left, kSendFlags);
    if (sent < 0) {
      if (errno != EINTR) {
        throwSystemError("Send failed (send())", errno);
      }
      continue;
    }
    next += sent;
    left -= static_cast<std::size_t>(sent);
    if (left == 0) {
      return;
    }
  }
}

int CommunicatingSocket::recv(void* buffer, int length) {
  if (length < 0) {
    throwSystemError("Received failed (recv())", EINVAL);
  }
  for (;;) {
    const ssize_t received = ::recv(sockDesc, buffer, static_cast<std::size_t>(length), 0);
    if (received >= 0) {
      return static_cast<int>(received);
    }
    if (errno != EINTR) {
      throwSystemError("Received failed (recv())", errno);
    }
  }
}

std::string CommunicatingSocket::getForeignAddress() {
  if (peerKnown_) return dottedDecimal(peer_.sin_addr);
  const sockaddr_in addr = fetchName(::getpeername, sockDesc, "Fetch of foreign address failed (getpeername())");
  return dottedDecimal(addr.sin_addr);
}

unsigned short CommunicatingSocket::getForeignPort() {
  if (peerKnown_) return ntohs(peer_.sin_port);
  const sockaddr_in addr = fetchName(::getpeername, sockDesc, "Fetch of foreign port failed (getpeername())");
  return ntohs(addr.sin_port);
}

bool CommunicatingSocket::waitForData(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  int wait = timeoutMs;
  for (;;) {
    pollfd entry{};
    entry.fd = sockDesc;
    entry.events = POLLIN;
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) {
      return true;  // readable, hung up or failed: a recv returns at once
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      throwSystemError("Wait for data failed (poll())", errno);
    }
    if (timeoutMs > 0) {
      wait = remainingMs(deadline);
    }
  }
}

bool CommunicatingSocket::waitForHangUp(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  int wait = timeoutMs > 0 ? timeoutMs : 0;
  for (;;) {
    pollfd entry{};
    entry.fd = sockDesc;
    entry.events = POLLRDHUP;  // bytes that arrive meanwhile do not end the wait
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      throwSystemError("Wait for hang-up failed (poll())", errno);
    }
    wait = remainingMs(deadline);
  }
}

void CommunicatingSocket::shutdown() { (void)::shutdown(sockDesc, SHUT_RDWR); }

// TCPSocket ----------------------------------------------------------------

TCPSocket::TCPSocket() : CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP) {}

TCPSocket::TCPSocket(const std::string& foreignAddress, unsigned short foreignPort)
    : CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP) {
  connect(foreignAddress, foreignPort);
}

TCPSocket::TCPSocket(int descriptor) : CommunicatingSocket(descriptor) {}

TCPSocket::TCPSocket(int descriptor, const sockaddr_in& peer) : CommunicatingSocket(descriptor, peer) {}

namespace {

void setIntOption(int descriptor, int level, int option, int value) {
  if (::setsockopt(descriptor, level, option, &value, sizeof value) < 0) {
    throwSystemError("Set of keepalive failed (setsockopt())", errno);
  }
}

void setKeepAliveOptions(int descriptor, int idleSeconds, int intervalSeconds, int count) {
  setIntOption(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds);
  setIntOption(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds);
  setIntOption(descriptor, IPPROTO_TCP, TCP_KEEPCNT, count);
  setIntOption(descriptor, SOL_SOCKET, SO_KEEPALIVE, 1);
}

}  // namespace

void TCPSocket::setKeepAlive(int idleSeconds, int intervalSeconds, int count) {
  setKeepAliveOptions(sockDesc, idleSeconds, intervalSeconds, count);
}

// TCPServerSocket ----------------------------------------------------------

TCPServerSocket::TCPServerSocket(unsigned short localPort, int queueLength) : Socket(SOCK_STREAM, IPPROTO_TCP) {
  setReuseAddress();
  setLocalPort(localPort);
  setListen(queueLength);
}

TCPServerSocket::TCPServerSocket(const std::string& localAddress, unsigned short localPort, int queueLength)
    : Socket(SOCK_STREAM, IPPROTO_TCP) {
  setReuseAddress();
  setLocalAddressAndPort(localAddress, localPort);
  setListen(queueLength);
}

namespace {
const int kOn = 1;
}  // namespace

void TCPServerSocket::setAcceptedKeepAlive(int idleSeconds, int intervalSeconds, int count) {
  setKeepAliveOptions(sockDesc, idleSeconds, intervalSeconds, count);
}

void TCPServerSocket::setAcceptedNoDelay() {
  if (::setsockopt(sockDesc, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn) < 0) {
    throwSystemError("Set of no delay failed (setsockopt())", errno);
  }
}

TCPSocket* TCPServerSocket::accept() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int connection = ::accept(sockDesc, reinterpret_cast<sockaddr*>(&peer), &length);
    if (connection >= 0) {
      try {
        if (length == sizeof peer && peer.sin_family == AF_INET) return new TCPSocket(connection, peer);
        return new TCPSocket(connection);
      } catch (...) {
        ::close(connection);
        throw;
      }
    }
    if (errno != EINTR) {
      throwSystemError("Accept failed (accept())", errno);
    }
  }
}

// Without it, connections of a server that just ended (TIME_WAIT) keep the
// port for a minute and a restart fails in bind. On Linux it does not let two
// sockets listen on one port.
void TCPServerSocket::setReuseAddress() {
  const int reuse = 1;
  if (::setsockopt(sockDesc, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    throwSystemError("Set of address reuse failed (setsockopt())", errno);
  }
}

void TCPServerSocket::setListen(int queueLength) {
  if (::listen(sockDesc, queueLength) < 0) {
    throwSystemError("Set listening socket failed (listen())", errno);
  }
}

// UDPSocket ----------------------------------------------------------------

UDPSocket::UDPSocket() : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) { setBroadcast(); }

UDPSocket::UDPSocket(unsigned short localPort) : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) {
  setLocalPort(localPort);
  setBroadcast();
}

UDPSocket::UDPSocket(const std::string& localAddress, unsigned short localPort)
    : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) {
  setLocalAddressAndPort(localAddress, localPort);
  setBroadcast();
}

// Broadcast is a convenience; a socket that refuses it still works for
// unicast, so the result is not examined.
void UDPSocket::setBroadcast() {
  const int broadcastPermission = 1;
  (void)::setsockopt(sockDesc, SOL_SOCKET, SO_BROADCAST, &broadcastPermission, sizeof broadcastPermission);
}

void UDPSocket::disconnect() {
  sockaddr_in nullAddr;
  std::memset(&nullAddr, 0, sizeof nullAddr);
  nullAddr.sin_family = AF_UNSPEC;
  if (::connect(sockDesc, asGeneric(nullAddr), sizeof nullAddr) < 0) {
    const int err = errno;
    if (err != EAFNOSUPPORT) {
      throwSystemError("Disconnect failed (connect())", err);
    }
  }
}

void UDPSocket::sendTo(const void* buffer, int length, const std::string& foreignAddress, unsigned short foreignPort) {
  if (length < 0) {
    throwSystemError("Send failed (sendto())", EINVAL);
  }
  sockaddr_in destination;
  fillAddr(foreignAddress, foreignPort, destination);
  const ssize_t sent =
      ::sendto(sockDesc, buffer, static_cast<std::size_t>(length), 0, asGeneric(destination), sizeof destination);
  if (sent != length) {
    // A datagram is sent whole or not at all; a short count has no errno.
    throwSystemError("Send failed (sendto())", sent < 0 ? errno : EMSGSIZE);
  }
}

int UDPSocket::recvFrom(void* buffer, int length, std::string& sourceAddress, unsigned short& sourcePort) {
  if (length < 0) {
    throwSystemError("Receive failed (recvfrom())", EINVAL);
  }
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  socklen_t addrLength = sizeof storage;
  const ssize_t received = ::recvfrom(sockDesc, buffer, static_cast<std::size_t>(length), 0,
                                      reinterpret_cast<sockaddr*>(&storage), &addrLength);
  if (received < 0) {
    throwSystemError("Receive failed (recvfrom())", errno);
  }
  sourceAddress.clear();
  sourcePort = 0;
  if (storage.ss_family == AF_INET && addrLength >= sizeof(sockaddr_in)) {
    sockaddr_in source;
    std::memcpy(&source, &storage, sizeof source);
    sourceAddress = dottedDecimal(source.sin_addr);
    sourcePort = ntohs(source.sin_port);
  }
  return static_cast<int>(received);
}

void UDPSocket::setMulticastTTL(unsigned char multicastTTL) {
  if (::setsockopt(sockDesc, IPPROTO_IP, IP_MULTICAST_TTL, &multicastTTL, sizeof multicastTTL) < 0) {
    throwSystemError("Multicast TTL set failed (setsockopt())", errno);
  }
}

namespace {

ip_mreq membershipOf(const std::string& multicastGroup) {
  ip_mreq request;
  std::memset(&request, 0, sizeof request);
  request.imr_multiaddr.s_addr = inet_addr(multicastGroup.c_str());
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  return request;
}

}  // namespace

void UDPSocket::joinGroup(const std::string& multicastGroup) {
  const ip_mreq request = membershipOf(multicastGroup);
  if (::setsockopt(sockDesc, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) < 0) {
    throwSystemError("Multicast group join failed (setsockopt())", errno);
  }
}

void UDPSocket::leaveGroup(const std::string& multicastGroup) {
  const ip_mreq request = membershipOf(multicastGroup);
  if (::setsockopt(sockDesc, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request) < 0) {
    throwSystemError("Multicast group leave failed (setsockopt())", errno);
  }
}
