// ServerFixture: the real kestrovad process on simulated boards, and a raw
// TCP client that speaks its protocol byte by byte.
//
// RunningServer owns a temporary working directory with a settings.xml, the
// simulated boards (in-process, on pseudo-terminals) and the server process;
// everything is stopped and removed when it goes. RawClient owns one TCP
// connection. Neither is shared between threads, except that separate
// RawClients may run on separate threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "PracticalSocket.h"
#include "Process.h"
#include "SimBoard.h"
#include "TempDir.h"

namespace testsupport {

using std::chrono::milliseconds;

// A port that was free a moment ago on 127.0.0.1.
unsigned short FreeTcpPort();
// The TCP ports on which process pid listens (from /proc).
std::vector<unsigned short> ListeningPorts(int pid);
// What each descriptor of process pid refers to ("/dev/pts/3", "socket:[..]").
std::vector<std::string> OpenFiles(int pid);

struct BoardSpec {
  std::string name;
  bool present = true;  // false: the port names a device that does not exist
  std::string relays;   // Relay/Input elements inside the RelayBoard element
  sim::SimOptions sim;  // for a present board
  // The settings name a symbolic link to the board's pty instead of the pty,
  // so that the board can be plugged in again under the same path.
  bool viaLink = false;
  bool linkedAtStart = true;  // false: the link appears with the first Replug
};

struct ServerOptions {
  std::string password = "secret";
  std::vector<BoardSpec> boards = {BoardSpec{"Hall", true, {}, {}}};
  bool waitForStart = true;      // wait for the start line (and the listening socket)
  std::string serverElement;     // replaces the whole Server element when set
  std::string serverAttributes;  // more attributes of the usual Server element (` LoginTimeout="1"`)
  std::vector<std::string> extraArgs;
};

// The three-board layout that the command tests use: board 0 "Hall" with
// relays 0 and 2 on at start and relay 3 momentary, board 1 "Cellar" whose
// port does not open, board 2 "Garden" with everything off.
ServerOptions ThreeBoardOptions();

class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Kills the server and starts it again on the same port, boards and
  // settings (the simulated boards stay as they are).
  void Restart();

  unsigned short Port() const { return port_; }
  const std::string& Password() const { return options_.password; }
  // The simulated board with board index i (a present board).
  sim::SimBoard& Board(int i);
  Process& Server() { return *server_; }
  // For a board with viaLink: the path in the settings, and the board pulled
  // (its pty closed, the link removed when asked) and plugged in again on a
  // new pty behind the same path.
  std::string LinkPath(int i) const;
  void Unplug(int i, bool removeLink);
  void Replug(int i, bool keepState);
  TempDir& Dir() { return dir_; }

 private:
  std::string SettingsXml() const;
  void Launch();

  ServerOptions options_;
  TempDir dir_;
  unsigned short port_ = 0;
  std::vector<std::unique_ptr<sim::SimBoard>> sims_;  // null for absent boards
  std::unique_ptr<Process> server_;
};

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

}  // namespace testsupport
