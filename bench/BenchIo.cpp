/*
 * Wraps socket calls, child starts and hex coding for the benchmark and reports failed system
 * calls as BenchError. Functions that open a socket return it in an owning Fd, so a throw halfway
 * releases it, while the transfer functions borrow a bare descriptor. PeerProcess ties the parts
 * together: it listens on port 0, reads back the port the kernel chose, and then starts this same
 * executable with that socket handed over.
 */
#include "BenchIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "SystemError.h"

namespace bench {

namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Fd NewTcpSocket() {
  // Close-on-exec keeps these sockets out of child programs; one meant for a child goes through
  // Options::passedFd.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) ThrowSystemError("socket");
  return fd;
}

}  // namespace

void ThrowSystemError(const std::string& step) { throw BenchError(step + ": " + SystemErrorText(errno)); }

void SendAll(int fd, const void* data, std::size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, and so a BenchError, instead of a
    // SIGPIPE that would end the process.
    const ssize_t sent = ::send(fd, next, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("send");
    }
    next += sent;
    length -= static_cast<std::size_t>(sent);
  }
}

std::size_t RecvSome(int fd, void* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, capacity, 0);
    // On a stream socket a capacity of 0 also gives 0, so pass at least 1 if 0 is to mean closed.
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) ThrowSystemError("recv");
  }
}

Fd ConnectLoopback(std::uint16_t port) {
  Fd fd = NewTcpSocket();
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A connect interrupted by a signal goes on in the background; it is not
    // worth finishing here, so any failure counts.
    ThrowSystemError("connect to 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

Fd ListenLoopback(std::uint16_t port, int backlog) {
  Fd fd = NewTcpSocket();
  const int on = 1;
  // Must come before bind: without it a fixed port with old connections still in TIME_WAIT could
  // be refused.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ThrowSystemError("setsockopt");
  const sockaddr_in address = LoopbackAddress(port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ThrowSystemError("bind");
  if (::listen(fd.Get(), backlog) != 0) ThrowSystemError("listen");
  return fd;
}

Fd AcceptOne(int listener) {
  for (;;) {
    const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor >= 0) return Fd(descriptor);
    if (errno != EINTR) ThrowSystemError("accept");
  }
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) ThrowSystemError("getsockname");
  return ntohs(address.sin_port);
}

std::unique_ptr<testsupport::Process> StartChild(const std::string& program, const std::vector<std::string>& args,
                                                 testsupport::Process::Options options) {
  options.throughEmulator = false;
  try {
    return std::make_unique<testsupport::Process>(program, args, options);
  } catch (const std::runtime_error& error) {
    throw BenchError(error.what());
  }
}

std::string OwnExecutable() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) ThrowSystemError("readlink /proc/self/exe");
  return std::string(path, static_cast<std::size_t>(length));
}

PeerProcess::PeerProcess(const std::vector<std::string>& args, int backlog, std::vector<std::string> environment) {
  // Listening before the child runs lets early connects wait in the backlog. This process's copy
  // closes when the constructor returns.
  const Fd listener = ListenLoopback(0, backlog);
  port_ = LocalPort(listener.Get());
  testsupport::Process::Options options;
  options.output = testsupport::Process::Options::Output::Inherit;
  options.passedFd = listener.Get();
  options.environment = std::move(environment);
  child_ = StartChild(OwnExecutable(), args, options);
}

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char digit) {
  const char* found = std::strchr(kHexDigits, digit);
  // strchr also matches the terminating zero, which would give 16, so that character is ruled out.
  // 'A' gives 10, 'a' gives -1.
  return digit != '\0' && found != nullptr ? static_cast<int>(found - kHexDigits) : -1;
}

}  // namespace

std::string ToHex(const std::string& bytes) {
  std::string hex;
  // Unsigned, so that the shift cannot give a negative index: 0xE9 gives 14 and 9, written as E9.
  for (const unsigned char byte : bytes) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0x0F];
  }
  return hex;
}

// Pairs before a bad one stay appended: 41G0 adds 'A' and then returns false. An empty string
// returns true and adds nothing.
bool FromHex(const char* hex, std::string* bytes) {
  const std::size_t length = std::strlen(hex);
  if (length % 2 != 0) return false;
  for (std::size_t i = 0; i < length; i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    *bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace bench
