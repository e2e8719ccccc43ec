// PingPongPeer: the floor for round trips. A loopback TCP peer that answers
// every request line at once with a fixed reply chosen by the line's first
// eight bytes and does nothing else, so a round trip to it costs what the
// kernel and the two sockets cost and no more.
//
// The peer runs either on a thread of the benchmark (PingPongThread) or, to
// pay the same cross-process switches as the server does, in a process of its
// own (PingPongProcess: this program again, with --ping-pong-peer). Each owns
// its listening socket and serves a single connection until the client
// closes it; close the client's connection before the peer goes.
//
// Thread-safety: Port() may be read from any thread; the rest belongs to the
// peer's own thread or process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchIo.h"

namespace bench {

// (command word, reply bytes) pairs; a line whose word is not among them
// gets no reply.
using ReplyTable = std::vector<std::pair<std::string, std::string>>;

// Accepts one connection on listener and answers it until the client closes.
void ServePingPong(int listener, const ReplyTable& replies);

class PingPongThread {
 public:
  explicit PingPongThread(ReplyTable replies);
  ~PingPongThread();
  PingPongThread(const PingPongThread&) = delete;
  PingPongThread& operator=(const PingPongThread&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  ReplyTable replies_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A peer whose client has closed has ended by itself; any other is killed
// with the object.
class PingPongProcess : public PeerProcess {
 public:
  explicit PingPongProcess(const ReplyTable& replies);
};

// The child's side of PingPongProcess: arguments are word and hex reply
// pairs; the listening socket is descriptor 3. Returns the exit status.
int RunPingPongPeer(int argc, char** argv);
constexpr char kPingPongPeerOption[] = "--ping-pong-peer";

}  // namespace bench
