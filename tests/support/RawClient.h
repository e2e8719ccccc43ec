// RawClient: the tests' layer over RunningServer (the real kestrovad on
// simulated boards, see RunningServer.h): the board layout the command tests
// share, and a raw TCP client that speaks the protocol byte by byte and
// reports what it misses as test failures.
//
// RawClient owns one TCP connection; separate RawClients may run on separate
// threads, one client belongs to one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "PracticalSocket.h"
#include "RunningServer.h"

namespace testsupport {

using std::chrono::milliseconds;

// The three-board layout that the command tests use: board 0 "Hall" with
// relays 0 and 2 on at start and relay 3 momentary, board 1 "Cellar" whose
// port does not open, board 2 "Garden" with everything off.
ServerOptions ThreeBoardOptions();

class RawClient {
 public:
  static constexpr milliseconds kDefaultLimit{5000};

  explicit RawClient(unsigned short port);
  // Connects from the given local address (another loopback address such as
  // 127.0.0.2), so that the server sees a second peer.
  RawClient(unsigned short port, const std::string& fromAddress);

  void Send(const std::string& bytes);
  // Exactly count bytes; fails the test (and returns what came) on time-out or end of stream.
  std::string ReadExactly(std::size_t count, milliseconds limit = kDefaultLimit);
  // Bytes up to and including the first occurrence of terminator.
  std::string ReadUntil(const std::string& terminator, milliseconds limit = kDefaultLimit);
  // True when the server closes the connection within limit (bytes before that are discarded).
  bool ReadsEndOfStream(milliseconds limit = kDefaultLimit);
  // Everything that arrives until the peer closes or limit passes (then
  // *closed is false), pending bytes included.
  std::string ReadToEnd(milliseconds limit = kDefaultLimit, bool* closed = nullptr);
  // True when nothing at all arrives for quiet.
  bool StaysQuiet(milliseconds quiet = milliseconds(300));

  // Reads the greeting and the challenge line; returns the 128-digit challenge.
  std::string ReadChallenge();
  // The correct answer line for challenge, without its line feed.
  static std::string AnswerLine(const std::string& password, const std::string& challenge);
  // Greeting, answer, "AuthStatus OK\n", then the count and state lines,
  // which are returned (the state line ends with its line feed).
  std::string LogIn(const std::string& password, std::string* countLine = nullptr);

  TCPSocket& Socket() { return *socket_; }
  void Close() { socket_.reset(); }

 private:
  std::unique_ptr<TCPSocket> socket_;
  std::string pending_;  // received but not yet read
};

// "RepState\0 i s ... \n" for the given pairs.
std::string RepState(const std::vector<std::pair<int, int>>& pairs);

// One row of a RepBoard line: board index, link (0 down, 1 silent, 2
// answering) and momentary mask.
struct BoardRow {
  int index;
  int link;
  int mask;
};
// "RepBoard\0 i l m ... \n" for the given rows.
std::string RepBoard(const std::vector<BoardRow>& rows);

}  // namespace testsupport
