// Process: see Process.h.
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Eventually.h"
#include "SystemError.h"

#ifndef KESTROVA_EMULATOR
#define KESTROVA_EMULATOR ""
#endif

namespace testsupport {

std::string KestrovadPath() { return KESTROVAD_PATH; }
std::string SimPath() { return KESTROVA_SIM_PATH; }
std::string KestrovactlPath() { return KESTROVACTL_PATH; }

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A pipe whose both ends are closed on exec; the child's end is put in place
// by a dup2, which clears the flag on the copy only.
void MakePipe(kestrova::UniqueFd* readEnd, kestrova::UniqueFd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + SystemErrorText(errno));
  readEnd->Reset(fds[0]);
  writeEnd->Reset(fds[1]);
}

// The path execv needs for word: itself when it holds a slash, else the first
// executable of that name along PATH (as a shell would find it).
std::string ResolveProgram(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + word;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return word;
}

// This process's environment with the entries of extra added; an entry of
// extra replaces one of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  if (extra.empty()) return entries;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& added) { return nameOf(added) == nameOf(text); });
    if (!replaced) entries.push_back(text);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// Everything the child needs, prepared before the fork: after it, the child
// of a threaded process may only make async-signal-safe calls.
struct ChildPlan {
  std::string program;      // resolved path
  std::vector<char*> argv;  // into the caller's words
  const char* workingDirectory = nullptr;
  int ends[3] = {-1, -1, -1};  // become 0, 1 and 2; -1: left as they are
  int passedFd = -1;           // becomes Process::kPassedFd
  int errorPipe = -1;          // close-on-exec, above kPassedFd; gets errno when the start fails
  const rlimit* fileLimit = nullptr;
  std::vector<char*> envp;  // empty: this process's environment
  pid_t parent = 0;
  int descriptorLimit = 1024;
};

// Closes every descriptor from first up except keep (which is above first).
void CloseOthers(int first, int keep, int limit) {
#ifdef SYS_close_range
  if ((keep == first ||
       ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0u) == 0) &&
      ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) {
    return;
  }
#endif
  for (int fd = first; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// The passed descriptor as descriptor kPassedFd, without close-on-exec (which
// a dup2 onto itself would keep).
bool PlacePassedFd(int passedFd) {
  if (passedFd == Process::kPassedFd) return ::fcntl(passedFd, F_SETFD, 0) == 0;
  return ::dup2(passedFd, Process::kPassedFd) >= 0;
}

[[noreturn]] void FailChild(int errorPipe) {
  const int error = errno;
  kestrova::WriteAll(errorPipe, &error, sizeof error);
  ::_exit(127);
}

// In the child, between fork and exec.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Its own process group, so that Signal and Kill reach whatever it starts;
  // and it goes when the test process goes, even when the test crashes.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
  // Every signal at its default action and none blocked, whatever the test
  // did to its own (a test that ran the server's start-up in-process ignores
  // SIGPIPE, for one). Handled signals are reset by exec anyway.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (plan.ends[target] >= 0 && ::dup2(plan.ends[target], target) < 0) FailChild(plan.errorPipe);
  }
  if (plan.passedFd >= 0 && !PlacePassedFd(plan.passedFd)) FailChild(plan.errorPipe);
  // Descriptors that other fixtures opened without close-on-exec (a pty
  // master, a socket, the simulated boards) must not live on in the child.
  CloseOthers(plan.passedFd >= 0 ? Process::kPassedFd + 1 : 3, plan.errorPipe, plan.descriptorLimit);
  if (plan.fileLimit != nullptr && ::setrlimit(RLIMIT_NOFILE, plan.fileLimit) != 0) FailChild(plan.errorPipe);
  if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) FailChild(plan.errorPipe);
  if (plan.envp.empty()) {
    ::execv(plan.program.c_str(), plan.argv.data());
  } else {
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  }
  FailChild(plan.errorPipe);
}

// The file that takes a child's output; close-on-exec, as the child gets a copy.
kestrova::UniqueFd OpenOutputFile(const std::string& path) {
  kestrova::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!file.IsOpen()) throw std::runtime_error("cannot open " + path + ": " + SystemErrorText(errno));
  return file;
}

Process::Options InDirectory(const std::string& workingDirectory) {
  Process::Options options;
  options.workingDirectory = workingDirectory;
  return options;
}

int DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536) {
    return 65536;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Reads the start report of the child: 0 when exec succeeded (the pipe just
// closed), else the errno of the step that failed.
int ReadStartError(int errorPipe) {
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(errorPipe, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof error ? error : 0;
}

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& workingDirectory)
    : Process(program, args, InDirectory(workingDirectory)) {}

Process::Process(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  kestrova::UniqueFd childEnds[3];  // stdin, stdout, stderr as the child sees them
  MakePipe(&childEnds[0], &stdin_);
  switch (options.output) {
    case Options::Output::Collect:
      MakePipe(&output_[0], &childEnds[1]);
      MakePipe(&output_[1], &childEnds[2]);
      break;
    case Options::Output::ToFile: childEnds[1] = OpenOutputFile(options.outputFile); break;
    case Options::Output::Inherit: break;
  }
  MakePipe(&wakeRead_, &wakeWrite_);
  Spawn(program, args, options, childEnds);
  // childEnds close here: from now on only the child holds them, so the
  // output pipes end when the child (and whatever inherited them) is gone.
  if (options.output == Options::Output::Collect) {
    reader_ = std::thread([this, pause = options.readPause] { ReadOutput(pause); });
  } else {
    collected_[0].ended = collected_[1].ended = true;  // nothing to collect
  }
}

void Process::Spawn(const std::string& program, const std::vector<std::string>& args, const Options& options,
                    const kestrova::UniqueFd childEnds[3]) {
  std::vector<std::string> words;
  if (options.throughEmulator) words = SplitWords(KESTROVA_EMULATOR);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());

  ChildPlan plan;
  plan.program = ResolveProgram(words.front());
  for (std::string& word : words) plan.argv.push_back(word.data());
  plan.argv.push_back(nullptr);
  if (!options.workingDirectory.empty()) plan.workingDirectory = options.workingDirectory.c_str();
  for (int target = 0; target < 3; ++target) plan.ends[target] = childEnds[target].Get();
  if (options.output == Options::Output::ToFile) plan.ends[2] = plan.ends[1];
  plan.passedFd = options.passedFd;
  plan.fileLimit = options.fileLimit ? &*options.fileLimit : nullptr;
  std::vector<std::string> environment = ChildEnvironment(options.environment);
  if (!options.environment.empty()) {
    for (std::string& entry : environment) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
  }
  kestrova::UniqueFd errorRead;
  kestrova::UniqueFd errorWrite;
  MakePipe(&errorRead, &errorWrite);
  // Above the passed descriptor's place, so that placing it cannot hit it.
  errorWrite.Reset(::fcntl(errorWrite.Get(), F_DUPFD_CLOEXEC, kPassedFd + 1));
  if (!errorWrite.IsOpen()) throw std::runtime_error(std::string("fcntl: ") + SystemErrorText(errno));
  plan.errorPipe = errorWrite.Get();
  plan.parent = ::getpid();
  plan.descriptorLimit = DescriptorLimit();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + SystemErrorText(errno));
  if (pid == 0) RunChild(plan);
  ::setpgid(pid, pid);  // also here, so that no signal to the group can come first
  errorWrite.Reset();
  const int error = ReadStartError(errorRead.Get());
  if (error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("cannot start " + words.front() + ": " + SystemErrorText(error));
  }
  pid_ = pid;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) Kill();
  stdin_.Reset();
  const char wake = 'x';
  kestrova::WriteAll(wakeWrite_.Get(), &wake, 1);
  if (reader_.joinable()) reader_.join();
}

void Process::ReadOutput(std::chrono::milliseconds readPause) {
  bool open[2] = {true, true};
  bool pause = false;
  while (open[0] || open[1]) {
    if (pause) {
      // Waits on the wake-up descriptor, so that a Process that goes ends the pause.
      pollfd wake{wakeRead_.Get(), POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(readPause.count())) > 0) break;
      pause = false;
    }
    pollfd fds[3] = {{open[0] ? output_[0].Get() : -1, POLLIN, 0},
                     {open[1] ? output_[1].Get() : -1, POLLIN, 0},
                     {wakeRead_.Get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int s = 0; s < 2; ++s) {
      if (fds[s].revents == 0) continue;
      // Large enough that what a busy child wrote while the reader waited
      // for a processor or paused is taken in one read.
      char buffer[65536];
      const ssize_t got = ::read(fds[s].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (got > 0) {
        collected_[s].text.append(buffer, static_cast<std::size_t>(got));
        pause = readPause.count() > 0;
      } else {
        open[s] = false;
        collected_[s].ended = true;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  collected_[0].ended = collected_[1].ended = true;
  changed_.notify_all();
}

bool Process::WriteStdin(const std::string& data) {
  if (!stdin_.IsOpen()) return false;
  // A child that has closed its input must not take the test down with
  // SIGPIPE: block it for this thread and take back any that was raised.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const bool written = kestrova::WriteAll(stdin_.Get(), data.data(), data.size());
  const int error = errno;
  if (!written && error == EPIPE) {
    const timespec noWait{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

void Process::CloseStdin() { stdin_.Reset(); }

std::string Process::Output(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return collected_[static_cast<int>(stream)].text;
}

std::vector<std::string> Process::SplitLines(const Collected& collected) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = collected.text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(collected.text.substr(start, end - start));
  }
  if (collected.ended && start < collected.text.size()) lines.push_back(collected.text.substr(start));
  return lines;
}

std::vector<std::string> Process::Lines(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return SplitLines(collected_[static_cast<int>(stream)]);
}

std::optional<std::string> Process::WaitForLine(Stream stream, const std::string& text,
                                                std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  const Collected& collected = collected_[static_cast<int>(stream)];
  for (;;) {
    for (const std::string& line : SplitLines(collected)) {
      if (line.find(text) != std::string::npos) return line;
    }
    if (collected.ended || Clock::now() >= deadline) return std::nullopt;
    changed_.wait_until(lock, deadline);
  }
}

std::optional<std::string> Process::NextLine(Stream stream, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  Collected& collected = collected_[static_cast<int>(stream)];
  for (;;) {
    const std::size_t start = collected.nextLineOffset;
    const std::size_t end = collected.text.find('\n', start);
    if (end != std::string::npos) {
      collected.nextLineOffset = end + 1;
      return collected.text.substr(start, end - start);
    }
    if (collected.ended) {
      if (start >= collected.text.size()) return std::nullopt;
      collected.nextLineOffset = collected.text.size();
      return collected.text.substr(start);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    changed_.wait_until(lock, deadline);
  }
}

bool Process::WaitForOutputEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return collected_[0].ended && collected_[1].ended; });
}

bool Process::TryReap(bool block) {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  for (;;) {
    const pid_t result = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (result < 0 && errno == EINTR) continue;
    if (result == pid_) reaped_ = true;
    return reaped_;
  }
}

bool Process::IsRunning() { return !TryReap(false); }

bool Process::Wait(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  if (!Eventually([this] { return TryReap(false); }, limit, std::chrono::milliseconds(5))) return false;
  WaitForOutputEnd(Remaining(deadline));
  return true;
}

int Process::ExitCode() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int Process::TermSignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::string Process::Describe() const {
  if (!reaped_) return "running";
  if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "status " + std::to_string(status_);
}

void Process::Signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, signal);
}

void Process::Kill(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return;
  Signal(SIGTERM);
  if (Wait(grace)) return;
  Signal(SIGKILL);
  TryReap(true);
  WaitForOutputEnd(std::chrono::milliseconds(1000));
}

}  // namespace testsupport
