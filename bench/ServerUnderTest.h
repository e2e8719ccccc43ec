// ServerUnderTest: the benchmark's kestrovad: the support library's
// RunningServer on the benchmark's two simulated boards, with the descriptor
// limit the benchmark itself was started with, its failures reported as
// BenchError with the end of its output, and the figures /proc shows of it.
//
// Owns the RunningServer (and so its directory, boards and process, which is
// stopped and reaped on every way out).
//
// Thread-safety: construction, the checks and destruction belong to the main
// thread; Port() and Password() may be read from any thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "BenchIo.h"
#include "ProcFs.h"
#include "RunningServer.h"

namespace bench {

struct ServerConfig {
  std::string serverPath;
  std::string password;
  rlimit fileLimit{};  // RLIMIT_NOFILE as the benchmark found it
};

class ServerUnderTest {
 public:
  // Starts the boards and the server and waits until it accepts connections.
  // Throws BenchError (with the end of the server's output) on failure.
  explicit ServerUnderTest(const ServerConfig& config);

  pid_t Pid() const { return server_->Server().Pid(); }
  // The benchmark's thread that reads the server's console.
  std::optional<pthread_t> ConsoleReader() { return server_->Server().OutputReader(); }
  std::uint16_t Port() const { return server_->Port(); }
  const std::string& Password() const { return server_->Password(); }

  // Throws BenchError when the server has ended.
  void CheckAlive();
  // VmRSS in KiB, number of threads, soft limit of open files (-1: unlimited).
  long ResidentKiB() const { return testsupport::StatusNumber(Pid(), "VmRSS:"); }
  long Threads() const { return testsupport::ThreadCount(Pid()); }
  long OpenFilesLimit() const { return testsupport::OpenFilesLimit(Pid()); }
  // The simulated board with board index 0 or 1.
  sim::SimBoard& Board(std::size_t index) { return server_->Board(static_cast<int>(index)); }

 private:
  std::unique_ptr<testsupport::RunningServer> server_;
};

}  // namespace bench
