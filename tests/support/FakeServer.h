// FakeServer: a stand-in for kestrovad that a test scripts, for the faults a
// real server does not produce on demand: a reply that never ends, a stall,
// a greeting of another kind.
//
// A FakeServer owns a loopback listener and one thread that serves the
// connections it accepts one after the other (at most maxConnections, then
// it stops accepting), each with the test's handler. Stop (or the
// destructor) makes every wait and send of a handler fail at once and joins
// the thread, so a handler that streams for ever still ends. A
// FakeConnection belongs to the server's thread; the counters may be read
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Descriptor.h"

namespace testsupport {

// The greeting of a server: banner line, then the challenge line.
std::string FakeGreeting(const std::string& seed);

class FakeServer;

class FakeConnection {
 public:
  FakeConnection(FakeServer& server, kestrova::UniqueFd socket);

  // The next line without its line feed; nullopt when the peer closes, the
  // limit passes or the server stops first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Sends all bytes; false when the peer has gone or the server stops.
  bool Send(const std::string& bytes);
  // Sends line again and again until the peer closes (true), or the server
  // stops, limit passes or maxBytes are sent (false).
  bool Stream(const std::string& line, std::chrono::milliseconds limit, std::uint64_t maxBytes);
  // Greets with a fresh challenge, checks the answer against password as a
  // real server does, and after a good answer sends the lines of a good
  // login for boards boards at state 0. False on a wrong or missing answer
  // (after "AuthStatus Wrong Password").
  bool LogIn(const std::string& password, int boards);
  bool Stopping() const;

 private:
  FakeServer& server_;
  kestrova::UniqueFd socket_;
  std::string pending_;
};

class FakeServer {
 public:
  using Handler = std::function<void(FakeConnection& connection, int index)>;

  explicit FakeServer(Handler handler, int maxConnections = 16);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  unsigned short Port() const { return port_; }
  void Stop();

  int Connections() const { return connections_.load(); }  // accepted so far
  int Logins() const { return logins_.load(); }            // good answers to a challenge
  std::uint64_t BytesSent() const { return bytesSent_.load(); }

  // One scripted step: optionally wait for a line from the client, then send.
  struct Step {
    bool awaitLine;
    std::string send;
  };
  // A handler that plays the steps, then reads (and ignores) lines until the
  // client closes.
  static Handler Script(std::vector<Step> steps);
  // A handler that logs the client in as LogIn does, then sends answer(line)
  // for each line the client sends (nothing when it is empty: a command the
  // server skips), until the client closes or is silent for ten seconds.
  // answer runs on the server's thread.
  using Answer = std::function<std::string(const std::string& line)>;
  static Handler Answering(std::string password, int boards, Answer answer);

 private:
  friend class FakeConnection;
  void Serve();

  Handler handler_;
  int maxConnections_;
  kestrova::UniqueFd listener_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> logins_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::thread thread_;
};

}  // namespace testsupport
