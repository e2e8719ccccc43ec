/*
 * Starts a program with fork and exec and later collects its end. The constructor builds the
 * argument array and all other pointers first, so the child side only makes system calls before
 * exec. Afterwards pid_ is the whole state: Ended and Kill both reset it to -1 once the child is
 * reaped, which makes later calls harmless.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "BenchIo.h"

namespace bench {

namespace {

constexpr int kPassedFd = 3;

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void ExecChild(char* const argv[], const char* directory, int outputFd, int passedFd,
                            const rlimit* fileLimit, pid_t parent) {
  // If the parent died before prctl took effect, no signal would ever come; the changed parent pid
  // reveals that case.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
  if (outputFd >= 0 && (::dup2(outputFd, STDOUT_FILENO) < 0 || ::dup2(outputFd, STDERR_FILENO) < 0)) ::_exit(126);
  // dup2 onto itself would keep the close-on-exec flag.
  if (passedFd == kPassedFd && ::fcntl(kPassedFd, F_SETFD, 0) != 0) ::_exit(126);
  // The copy made by dup2 does not have the close-on-exec flag, so it survives exec.
  if (passedFd >= 0 && passedFd != kPassedFd && ::dup2(passedFd, kPassedFd) < 0) ::_exit(126);
  if (directory != nullptr && ::chdir(directory) != 0) ::_exit(126);
  if (fileLimit != nullptr) ::setrlimit(RLIMIT_NOFILE, fileLimit);
  // The boards' and the benchmark's descriptors stay with the benchmark.
  ::close_range(passedFd >= 0 ? kPassedFd + 1 : kPassedFd, ~0U, 0);
  ::execv(argv[0], argv);
  static const char message[] = "kestrova-bench: cannot execute a child program\n";
  if (::write(STDERR_FILENO, message, sizeof message - 1) < 0) ::_exit(127);
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const SpawnSpec& spec) {
  if (spec.argv.empty()) throw BenchError("no program to start");
  // execv wants writable strings, so they are copied. The copy must not be resized once argv
  // points into it.
  std::vector<std::string> arguments = spec.argv;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const char* directory = spec.directory.empty() ? nullptr : spec.directory.c_str();
  const rlimit* fileLimit = spec.fileLimit ? &*spec.fileLimit : nullptr;
  // Read before the fork, for the child to compare with getppid.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) ThrowSystemError("fork");
  if (child == 0) ExecChild(argv.data(), directory, spec.outputFd, spec.passedFd, fileLimit, parent);
  pid_ = child;
}

bool ChildProcess::Ended(int* status) {
  // A child already reaped counts as ended, and status is left untouched.
  if (pid_ <= 0) return true;
  pid_t result;
  do {
    result = ::waitpid(pid_, status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result != pid_) return false;
  // Forgetting the pid keeps Kill from signalling a process that got the same number later.
  pid_ = -1;
  return true;
}

void ChildProcess::Kill() noexcept {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the child is gone, retrying after signals, so no zombie is left.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string DescribeWaitStatus(int status) {
  // A failed exec reads "exit status 127", a child ended by Kill would read "signal 9".
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string OwnExecutable() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) ThrowSystemError("readlink /proc/self/exe");
  return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace bench
