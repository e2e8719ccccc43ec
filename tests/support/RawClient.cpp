// RawClient: see RawClient.h.
#include "RawClient.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "Protocol.h"

namespace testsupport {

ServerOptions ThreeBoardOptions() {
  ServerOptions options;
  // The idx attributes count from 1 while the protocol counts relays from 0, so idx 1, 3 and 4
  // here are relays 0, 2 and 3 on the wire.
  BoardSpec hall{"Hall",
                 true,
                 "<Relay idx=\"1\" Name=\"Light\" Description=\"Ceiling\" InitState=\"true\"/>"
                 "<Relay idx=\"3\" Name=\"Fan\" Description=\"Extractor\" InitState=\"true\"/>"
                 "<Relay idx=\"4\" Name=\"Door\" Description=\"Opener\" Astabile=\"true\"/>",
                 {}};
  BoardSpec cellar{"Cellar", false, {}, {}};
  BoardSpec garden{"Garden", true, {}, {}};
  // The position in this list is the board index, so reordering it changes which board every test
  // command addresses.
  options.boards = {hall, cellar, garden};
  return options;
}

RawClient::RawClient(unsigned short port) : socket_(std::make_unique<TCPSocket>("127.0.0.1", port)) {}

// The socket starts unconnected because the local address has to be bound before connect. Port 0
// lets the system pick a free local port.
RawClient::RawClient(unsigned short port, const std::string& fromAddress) : socket_(std::make_unique<TCPSocket>()) {
  socket_->setLocalAddressAndPort(fromAddress, 0);
  socket_->connect("127.0.0.1", port);
}

void RawClient::Send(const std::string& bytes) { socket_->send(bytes.data(), static_cast<int>(bytes.size())); }

namespace {

using Clock = std::chrono::steady_clock;

// Never negative. A remainder under one millisecond truncates to 0, which the read loops treat as
// time-out.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// One deadline covers all the waits, so a peer that trickles bytes cannot stretch limit. Bytes
// left in pending_ by an earlier read are used first, and the socket is not touched when they
// suffice.
std::string RawClient::ReadExactly(std::size_t count, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (pending_.size() < count) {
    const int left = RemainingMs(deadline);
    if (left == 0 || !socket_->waitForData(left)) break;
    const int received = socket_->recv(buffer, sizeof buffer);
    if (received <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(received));
  }
  // A non-fatal check: the test goes on, and the caller gets the shorter result.
  EXPECT_GE(pending_.size(), count) << "short read; got: " << pending_;
  const std::size_t taken = std::min(count, pending_.size());
  std::string result = pending_.substr(0, taken);
  pending_.erase(0, taken);
  return result;
}

std::string RawClient::ReadUntil(const std::string& terminator, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  std::size_t found;
  // The whole buffer is searched again after each receive, so a terminator split across two
  // receives is still found.
  while ((found = pending_.find(terminator)) == std::string::npos) {
    const int left = RemainingMs(deadline);
    if (left == 0 || !socket_->waitForData(left)) break;
    const int received = socket_->recv(buffer, sizeof buffer);
    if (received <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(received));
  }
  // On failure everything received is handed over and pending_ is left empty, so the next read
  // starts afresh.
  if (found == std::string::npos) {
    ADD_FAILURE() << "terminator not received; got " << pending_.size() << " bytes";
    std::string all;
    all.swap(pending_);
    return all;
  }
  // One receive may bring more than was asked for: with "ab\ncd" pending and "\n" as terminator,
  // this returns "ab\n" and keeps "cd" for the next read.
  std::string result = pending_.substr(0, found + terminator.size());
  pending_.erase(0, found + terminator.size());
  return result;
}

// Records no test failure itself. Bytes that arrive before the close are added to pending_, where
// ReadToEnd picks them up.
bool RawClient::ReadsEndOfStream(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const int left = RemainingMs(deadline);
    if (left == 0 || !socket_->waitForData(left)) return false;
    int received;
    try {
      received = socket_->recv(buffer, sizeof buffer);
    } catch (const SocketException&) {
      return true;  // reset by the peer: closed as well
    }
    if (received <= 0) return true;
    pending_.append(buffer, static_cast<std::size_t>(received));
  }
}

std::string RawClient::ReadToEnd(milliseconds limit, bool* closed) {
  const bool ended = ReadsEndOfStream(limit);
  if (closed != nullptr) *closed = ended;
  std::string all;
  all.swap(pending_);
  return all;
}

bool RawClient::StaysQuiet(milliseconds quiet) {
  // Bytes already received but not yet read count as noise, so read all expected replies before
  // calling this.
  if (!pending_.empty()) return false;
  return !socket_->waitForData(static_cast<int>(quiet.count()));
}

std::string RawClient::ReadChallenge() {
  const std::string greeting = ReadExactly(3 + 20);
  EXPECT_EQ(greeting,
            "\xEF\xBB\xBF"
            "Kestrova.Ver. 1.0.0\n");
  // 5 for "Hash ", 128 digits and the line feed make 134.
  const std::string challenge = ReadExactly(134);
  EXPECT_EQ(challenge.substr(0, 5), "Hash ");
  EXPECT_EQ(challenge.back(), '\n');
  return challenge.size() == 134 ? challenge.substr(5, 128) : std::string();
}

std::string RawClient::AnswerLine(const std::string& password, const std::string& challenge) {
  return kestrova::protocol::AnswerLine(password, challenge);
}

// The reads must follow the order in which the server sends: status, count line, state line.
std::string RawClient::LogIn(const std::string& password, std::string* countLine) {
  const std::string challenge = ReadChallenge();
  Send(AnswerLine(password, challenge) + "\n");
  EXPECT_EQ(ReadExactly(14), "AuthStatus OK\n");
  const std::string count = ReadUntil("\n");
  if (countLine != nullptr) *countLine = count;
  return ReadUntil("\n");
}

std::string RepState(const std::vector<std::pair<int, int>>& pairs) {
  std::string reply("RepState", 8);
  // The zero byte is appended on its own because a string built from a plain literal would end
  // there. Pairs {0,1} and {2,0} give "RepState", the zero byte, then " 0 1 2 0\n".
  reply.push_back('\0');
  for (const auto& pair : pairs) reply += " " + std::to_string(pair.first) + " " + std::to_string(pair.second);
  reply.push_back('\n');
  return reply;
}

std::string RepBoard(const std::vector<BoardRow>& rows) {
  std::string reply("RepBoard", 8);
  reply.push_back('\0');
  for (const BoardRow& row : rows) {
    reply += " " + std::to_string(row.index) + " " + std::to_string(row.link) + " " + std::to_string(row.mask);
  }
  reply.push_back('\n');
  return reply;
}

}  // namespace testsupport
