// BenchIo: descriptors and blocking loopback TCP for the benchmark.
//
// Fd owns one descriptor and closes it exactly once. SendAll and RecvSome are
// the one place where EINTR and short sends are dealt with. Every failure is
// thrown as BenchError naming the step and the system's error text.
//
// Thread-safety: the functions keep no state; an Fd is used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Descriptor.h"

namespace bench {

class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws BenchError with step, ": " and the text of the current errno.
[[noreturn]] void ThrowSystemError(const std::string& step);

// The support library's descriptor owner.
using Fd = testsupport::UniqueFd;

// Sends all length bytes.
void SendAll(int fd, const void* data, std::size_t length);
// One receive of up to capacity bytes; 0 means the peer has closed.
std::size_t RecvSome(int fd, void* buffer, std::size_t capacity);

// A blocking TCP connection to 127.0.0.1:port.
Fd ConnectLoopback(std::uint16_t port);
// A listening socket on 127.0.0.1:port (0: any free port).
Fd ListenLoopback(std::uint16_t port, int backlog);
// Accepts one connection on a listening socket.
Fd AcceptOne(int listener);
std::uint16_t LocalPort(int fd);
// A port that was free on loopback a moment ago (bound to port 0, then closed).
std::uint16_t FindFreeLoopbackPort();

}  // namespace bench
