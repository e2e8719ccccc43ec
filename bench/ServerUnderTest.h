// ServerUnderTest: one kestrovad child process on two simulated boards, run
// from a private temporary directory and killed when the object goes.
//
// Owns the temporary directory (settings.xml and the server's console log),
// the simulated boards the server drives (in this process, on ptys) and the
// child process, which is killed and reaped exactly once on every way out.
// The server gets the descriptor limit the benchmark itself was started with.
//
// Thread-safety: construction, the checks and destruction belong to the main
// thread; Port() and Password() may be read from any thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchIo.h"
#include "ChildProcess.h"

namespace sim {
class SimBoard;
}

namespace bench {

// A fresh directory under $TMPDIR (or /tmp); removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ServerConfig {
  std::string serverPath;
  std::string password;
  rlimit fileLimit{};  // RLIMIT_NOFILE as the benchmark found it
};

class ServerUnderTest {
 public:
  // Starts the boards and the server and waits until it accepts connections.
  // Throws BenchError (with the end of the server's console log) on failure.
  explicit ServerUnderTest(const ServerConfig& config);
  ~ServerUnderTest();
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  pid_t Pid() const { return child_->Pid(); }
  std::uint16_t Port() const { return port_; }
  const std::string& Password() const { return password_; }
  // Simulated board 0 ("Bench A") or 1 ("Bench B").
  sim::SimBoard& Board(int index) const { return *boards_.at(static_cast<std::size_t>(index)); }

  // Throws BenchError when the server has ended.
  void CheckAlive();
  // Figures from /proc/<pid>: VmRSS in KiB, number of threads, soft limit of
  // open files (-1: unlimited).
  long ResidentKiB() const;
  long Threads() const;
  long OpenFilesLimit() const;
  // The last lines of the server's console output, for error reports.
  std::string LogTail() const;

 private:
  void WriteSettings() const;
  void Spawn(const ServerConfig& config);
  void AwaitListening();

  TempDir dir_;
  std::vector<std::unique_ptr<sim::SimBoard>> boards_;  // outlive the server
  std::string password_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace bench
