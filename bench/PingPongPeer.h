// PingPongPeer: the floor for round trips. A loopback TCP peer that answers
// every request line at once with a fixed reply chosen by the line's first
// eight bytes, doing nothing else, so a client's round trip to it costs what
// the kernel and the two sockets cost and no more.
//
// Owns its listening socket and one thread that serves a single connection
// until the client closes it. The destructor ends the thread: close the
// client's connection first.
//
// Thread-safety: Port() may be read from any thread; the rest is private to
// the peer's thread.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchIo.h"

namespace bench {

class PingPongPeer {
 public:
  // replies: (command word, reply bytes) pairs; a line whose word is not
  // among them gets no reply.
  explicit PingPongPeer(std::vector<std::pair<std::string, std::string>> replies);
  ~PingPongPeer();
  PingPongPeer(const PingPongPeer&) = delete;
  PingPongPeer& operator=(const PingPongPeer&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  void Serve() noexcept;
  const std::string* ReplyFor(const char* word, std::size_t length) const;

  std::vector<std::pair<std::string, std::string>> replies_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace bench
