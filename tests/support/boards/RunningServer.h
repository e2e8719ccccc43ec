// RunningServer: the one way to start the real kestrovad on simulated boards
// and wait until it listens, for the tests and the benchmark alike.
//
// Owns a temporary working directory with a settings.xml, the simulated boards
// (in-process, on pseudo-terminals) and the server process; the server is
// stopped before its boards, and everything is removed when it goes. Failures
// to start are thrown as std::runtime_error with the end of the server's
// output. Not shared between threads: one thread starts, drives and ends it.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProcFs.h"
#include "Process.h"
#include "SimBoard.h"
#include "TempDir.h"

namespace testsupport {

// A port that was free a moment ago on 127.0.0.1.
unsigned short FreeTcpPort();

// The threads of server process pid less those parked for the next
// connection (SessionThreads): what its sessions, poller and timers hold.
int ServingThreads(pid_t pid);
// The server's threads parked for the next connection.
int ParkedThreads(pid_t pid);
// The ids of the server's threads that are not parked.
std::set<pid_t> ServingThreadIds(pid_t pid);

struct BoardSpec {
  std::string name;
  bool present = true;  // false: the port names a device that does not exist
  std::string relays;   // Relay/Input elements inside the RelayBoard element
  sim::SimOptions sim;  // for a present board
  // The settings name a symbolic link to the board's pty instead of the pty,
  // so that the board can be plugged in again under the same path.
  bool viaLink = false;
  bool linkedAtStart = true;    // false: the link appears with the first Replug
  std::string attributes = "";  // more attributes of the RelayBoard element (` StartState="keep"`)
};

struct ServerOptions {
  std::string password = "secret";
  unsigned short port = 0;  // the TCP port; 0: one that is free
  std::vector<BoardSpec> boards = {BoardSpec{"Hall", true, {}, {}}};
  bool waitForStart = true;      // wait for the start line (and the listening socket)
  std::string serverElement;     // replaces the whole Server element when set
  std::string serverAttributes;  // more attributes of the usual Server element (` LoginTimeout="1"`)
  std::vector<std::string> extraArgs;
  std::string program;                   // the kestrovad to start; empty: the one built here
  std::optional<rlimit> fileLimit;       // the server's RLIMIT_NOFILE; unset: this process's
  std::vector<std::string> environment;  // NAME=VALUE entries for the server (see Process)
  std::chrono::milliseconds outputReadPause{0};  // Process::Options::readPause of the server
};

class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Kills the server and starts it again on the same port, boards and
  // settings (the simulated boards stay as they are).
  void Restart();
  // Ends the server at once with SIGKILL, as a crash or a power cut of the
  // host would, and reaps it; the boards stay as they are. Start launches it
  // again, waiting for its start as the constructor does (by its options, or
  // always with Wait::ForStart).
  enum class Wait { AsOptions, ForStart };
  void Crash();
  void Start(Wait wait = Wait::AsOptions);
  // For a server started without waiting (waitForStart false): waits for
  // its start line and its listening socket, so that many servers can start
  // side by side; throws as the constructor does (without trying another
  // port when this one was taken).
  void AwaitStart();
  // Rewrites settings.xml with other attributes of the usual Server element,
  // for the next start.
  void SetServerAttributes(const std::string& attributes);
  // Other environment entries for the next start.
  void SetEnvironment(std::vector<std::string> environment);

  unsigned short Port() const { return port_; }
  const std::string& Password() const { return options_.password; }
  // The simulated board with board index i (a present board).
  sim::SimBoard& Board(int i);
  Process& Server() { return *server_; }
  const Process& Server() const { return *server_; }
  // The last lines of the server's standard output, then of its standard
  // error: for failure reports.
  std::string OutputTail() const;
  // For a board with viaLink: the path in the settings, and the board pulled
  // (its pty closed, the link removed when asked) and plugged in again on a
  // new pty behind the same path.
  std::string LinkPath(int i) const;
  void Unplug(int i, bool removeLink);
  void Replug(int i, bool keepState);
  TempDir& Dir() { return dir_; }

 private:
  std::string SettingsXml() const;
  void Launch(bool waitForStart);
  [[noreturn]] void FailToStart(const std::string& what);

  ServerOptions options_;
  TempDir dir_;
  unsigned short port_ = 0;
  std::vector<std::unique_ptr<sim::SimBoard>> sims_;  // null for absent boards
  std::unique_ptr<Process> server_;
};

}  // namespace testsupport
