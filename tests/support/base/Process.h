// Process: the one way the tests, the benchmark and their fixtures start a
// program: a child whose standard input is a pipe from this process and whose
// output is collected through pipes, written to a file or left on this
// process's own output.
//
// Owns the child (killed and reaped by the destructor at the latest), the
// parent ends of its pipes and, when output is collected, one reader thread
// that collects it as it comes, so that a chatty child never blocks on a full
// pipe. Everything the child needs is prepared before the fork, since other
// threads may hold locks at that moment. When the programs under test are
// foreign binaries (KESTROVA_EMULATOR is not empty), the command is run
// through that emulator. The child leads a process group of its own, which
// Signal and Kill address, and is killed by the kernel when the thread that
// started it ends (PR_SET_PDEATHSIG), so that a crashed test or benchmark
// leaves no server behind: start it from a thread that outlives the Process.
//
// Thread-safety: the output accessors may be called from any thread;
// WriteStdin/CloseStdin, Wait, Signal and Kill belong to one thread at a time.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Descriptor.h"

namespace testsupport {

enum class Stream { Stdout = 0, Stderr = 1 };

// The programs of this project, as built next to the tests.
std::string KestrovadPath();
std::string SimPath();
std::string KestrovactlPath();

class Process {
 public:
  struct Options {
    std::string workingDirectory;  // empty: this process's own
    // Run through KESTROVA_EMULATOR when it is set. Turn off for programs of
    // the build machine itself (a shell, a system tool).
    bool throughEmulator = true;
    // Where standard output and error go: collected for Output and Lines,
    // written to outputFile (created or truncated), or this process's own.
    enum class Output { Collect, ToFile, Inherit };
    Output output = Output::Collect;
    std::string outputFile;
    // When >= 0: handed to the child as its descriptor 3.
    int passedFd = -1;
    // RLIMIT_NOFILE of the child, when set.
    std::optional<rlimit> fileLimit;
    // NAME=VALUE entries added to (or replacing) this process's environment
    // for the child, such as a preloaded library that shifts its clock.
    std::vector<std::string> environment;
    // Collected output: after each read the reader waits this long before it
    // looks again, so that a child that writes line after line finds the
    // reader not waiting and so wakes nobody; lines arrive up to this late.
    // Zero: every write is taken at once.
    std::chrono::milliseconds readPause{0};
  };

  // The descriptor under which the child finds Options::passedFd.
  static constexpr int kPassedFd = 3;

  // Starts program with argv[0] = program and argv[1..] = args. Throws
  // std::runtime_error when it cannot be started.
  Process(const std::string& program, const std::vector<std::string>& args, const Options& options);
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& workingDirectory = {});
  ~Process();  // Kill() when still running, then closes everything
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The thread that collects the output (Output::Collect), so that a
  // benchmark can place it as it places the child; nullopt when there is none.
  std::optional<pthread_t> OutputReader() {
    return reader_.joinable() ? std::optional<pthread_t>(reader_.native_handle()) : std::nullopt;
  }

  // Standard input. WriteStdin is false when the child no longer reads it.
  bool WriteStdin(const std::string& data);
  void CloseStdin();

  // Everything received on stream so far (nothing unless output is collected).
  std::string Output(Stream stream) const;
  // The complete lines received so far, without their line feeds; once the
  // stream has ended, an unterminated last line is included.
  std::vector<std::string> Lines(Stream stream) const;
  // The first line (as Lines) containing text, waiting up to limit for it to
  // arrive; nullopt when the limit passes or the stream ends without one.
  std::optional<std::string> WaitForLine(Stream stream, const std::string& text, std::chrono::milliseconds limit);
  // The next line not yet returned by NextLine for this stream, in order,
  // waiting up to limit; nullopt on time-out or end of stream.
  std::optional<std::string> NextLine(Stream stream, std::chrono::milliseconds limit);
  // Waits up to limit until both output streams have ended.
  bool WaitForOutputEnd(std::chrono::milliseconds limit);

  // True while the child has not been reaped and has not ended.
  bool IsRunning();
  // Waits up to limit for the child to end and reaps it; then waits for its
  // output to end (within the same limit). False when it is still running.
  bool Wait(std::chrono::milliseconds limit);
  // After the child ended: its exit status when it called exit, else -1.
  int ExitCode() const;
  // After the child ended: the signal that ended it, else 0.
  int TermSignal() const;
  // "running", "exit 1", "signal 9": for assertion messages.
  std::string Describe() const;

  // To the child's process group, while the child has not been reaped.
  void Signal(int signal);
  // SIGTERM, then SIGKILL when it has not ended within grace; always reaps.
  void Kill(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  struct Collected {
    std::string text;
    bool ended = false;
    std::size_t nextLineOffset = 0;  // for NextLine
  };

  void Spawn(const std::string& program, const std::vector<std::string>& args, const Options& options,
             const kestrova::UniqueFd childEnds[3]);
  void ReadOutput(std::chrono::milliseconds readPause);
  bool TryReap(bool block);
  static std::vector<std::string> SplitLines(const Collected& collected);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;

  kestrova::UniqueFd stdin_;
  kestrova::UniqueFd output_[2];  // read by the reader thread only
  kestrova::UniqueFd wakeRead_;   // wakes the reader thread when the Process goes
  kestrova::UniqueFd wakeWrite_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Collected collected_[2];
  std::thread reader_;
};

}  // namespace testsupport
