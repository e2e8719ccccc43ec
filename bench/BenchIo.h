// BenchIo: descriptors, blocking loopback TCP and child programs for the
// benchmark.
//
// Fd owns one descriptor and closes it exactly once. SendAll and RecvSome are
// the one place where EINTR and short sends are dealt with. Children are the
// support library's Process; a PeerProcess (a floor's peer) owns its child.
// Every failure is thrown as BenchError naming the step and the system's
// error text.
//
// Thread-safety: the functions keep no state; an Fd or a PeerProcess is used
// by one thread at a time, except that Port() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Descriptor.h"
#include "Process.h"

namespace bench {

class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws BenchError with step, ": " and the text of the current errno.
[[noreturn]] void ThrowSystemError(const std::string& step);

// The support library's descriptor owner.
using Fd = kestrova::UniqueFd;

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
// Starts program with args as the shared Process does (the benchmark's
// children never run through the tests' emulator); a failed start is thrown
// as BenchError.
std::unique_ptr<testsupport::Process> StartChild(const std::string& program, const std::vector<std::string>& args,
                                                 testsupport::Process::Options options);
// The start of the names of the benchmark's temporary directories.
constexpr char kTempDirPrefix[] = "kestrova-bench.";
// The path of the running program, from /proc/self/exe.
std::string OwnExecutable();
// This program again, with args, as the peer of a floor: it gets a
// listening socket on a free loopback port (backlog as given) as its
// descriptor 3, environment added to its own, and this process's output.
// Owns the child, which is killed and reaped with the object at the latest.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& args, int backlog, std::vector<std::string> environment);
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return child_->Pid(); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> child_;
};

// Bytes as upper-case hex digits, two a byte, and back: how the benchmark
// hands bytes to its child programs on their command lines. FromHex appends
// to bytes and is false on an odd length or a character that is no digit.
std::string ToHex(const std::string& bytes);
bool FromHex(const char* hex, std::string* bytes);

}  // namespace bench
