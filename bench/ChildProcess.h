// ChildProcess: one program started with fork and exec, killed and reaped
// when the object goes (or earlier, by Kill).
//
// Owns the child: it is reaped exactly once, by Ended or Kill. The child dies
// with the thread that started it (PR_SET_PDEATHSIG), so a crashed benchmark
// leaves no server behind. Everything the child needs is prepared before the
// fork, since other threads of this process may hold locks at that moment.
//
// Thread-safety: one thread starts, checks and kills a child; Pid() may be
// read from any thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0]: the program's path
  std::string directory;          // working directory; empty: this one
  int outputFd = -1;              // when >= 0: becomes standard output and error
  int passedFd = -1;              // when >= 0: becomes descriptor 3
  std::optional<rlimit> fileLimit;
};

class ChildProcess {
 public:
  // Throws BenchError when the fork fails; a failed exec ends the child with
  // status 127 after a line on its standard error.
  explicit ChildProcess(const SpawnSpec& spec);
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // True when the child has ended (it is then reaped and *status set).
  bool Ended(int* status);
  // Kills (SIGKILL) and reaps the child if it still runs.
  void Kill() noexcept;

 private:
  pid_t pid_ = -1;
};

// "exit status N" or "signal N".
std::string DescribeWaitStatus(int status);
// The path of the running program, from /proc/self/exe.
std::string OwnExecutable();

}  // namespace bench
