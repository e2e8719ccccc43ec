// LeanClient: the least a client must do to log in to kestrovad and to
// exchange one command for one reply, on a plain blocking socket.
//
// The timed loops of the benchmark run on these functions rather than on the
// client library, so that what they measure is the server and the kernel.
// A reply is taken as complete when the bytes received so far end with a line
// feed: with one command outstanding the server sends nothing else.
//
// Thread-safety: no shared state; each connection is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "BenchIo.h"

namespace bench {

constexpr std::size_t kReplyCapacity = 8192;

// Connects, answers the challenge and reads "AuthStatus OK" and the count and
// state replies that follow it. When lastReply is given it receives the state
// reply. Throws BenchError when the server refuses or breaks the protocol.
Fd LoginSession(std::uint16_t port, const std::string& password, std::string* lastReply = nullptr);

// Sends request (one whole line) and reads its one-line reply into reply,
// which holds kReplyCapacity bytes. Returns the reply's length.
std::size_t Exchange(int fd, const std::string& request, char* reply);

}  // namespace bench
