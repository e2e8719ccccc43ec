#include "ServerUnderTest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "SimBoard.h"

namespace bench {

namespace {

const char kStartLine[] = "Server started on TCP port ";
const char kBoardsLine[] = ", connected to 2 devices.";
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStartPoll = std::chrono::milliseconds(20);

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after name in a "Name: value" line of /proc/<pid>/status, or -1.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Runs in the forked child, where other threads of the parent (the boards)
// may hold locks: only async-signal-safe calls from here to exec.
[[noreturn]] void ExecServer(char* const argv[], const char* dir, int logFd, const rlimit& limit, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
  if (::dup2(logFd, STDOUT_FILENO) < 0 || ::dup2(logFd, STDERR_FILENO) < 0 || ::chdir(dir) != 0) ::_exit(126);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::close_range(3, ~0U, 0);  // the boards' and the benchmark's descriptors stay here
  ::execv(argv[0], argv);
  static const char message[] = "kestrova-bench: cannot execute the server\n";
  if (::write(STDERR_FILENO, message, sizeof message - 1) < 0) ::_exit(127);
  ::_exit(127);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrova-bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ThrowSystemError("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ServerUnderTest::ServerUnderTest(const ServerConfig& config) : password_(config.password) {
  for (const char* name : {"Bench A", "Bench B"}) {
    sim::SimOptions options;
    options.name = name;
    boards_.push_back(std::make_unique<sim::SimBoard>(options));
  }
  port_ = FindFreeLoopbackPort();
  WriteSettings();
  Spawn(config);
  try {
    AwaitListening();
  } catch (...) {
    Stop();
    throw;
  }
}

ServerUnderTest::~ServerUnderTest() { Stop(); }

void ServerUnderTest::WriteSettings() const {
  // Board 0 has a momentary relay; relay 0 of board 1 is a plain one that
  // the benchmark toggles with SetPress.
  std::ofstream out(dir_.PathOf("settings.xml"));
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<Kestrova>\n"
      << "  <Server Password=\"" << password_ << "\" TCPPort=\"" << port_ << "\"/>\n"
      << "  <RelayBoard Name=\"Bench A\" Port=\"" << boards_[0]->DevicePath() << "\">\n"
      << "    <Relay idx=\"1\" Name=\"Light\" Description=\"Plain relay\" InitState=\"true\"/>\n"
      << "    <Relay idx=\"2\" Name=\"Door\" Description=\"Momentary relay\" Astabile=\"true\"/>\n"
      << "  </RelayBoard>\n"
      << "  <RelayBoard Name=\"Bench B\" Port=\"" << boards_[1]->DevicePath() << "\">\n"
      << "    <Relay idx=\"1\" Name=\"Fan\" Description=\"Toggled by the benchmark\"/>\n"
      << "  </RelayBoard>\n"
      << "</Kestrova>\n";
  out.close();
  if (!out) throw BenchError("cannot write " + dir_.PathOf("settings.xml"));
}

void ServerUnderTest::Spawn(const ServerConfig& config) {
  const std::string logPath = dir_.PathOf("console.log");
  const Fd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!log.Valid()) ThrowSystemError("open " + logPath);
  std::string program = config.serverPath;
  char* const argv[] = {program.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) ThrowSystemError("fork");
  if (child == 0) ExecServer(argv, dir_.Path().c_str(), log.Get(), config.fileLimit, parent);
  pid_ = child;
}

void ServerUnderTest::AwaitListening() {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  bool announced = false;
  while (std::chrono::steady_clock::now() < deadline) {
    CheckAlive();
    if (!announced) {
      const std::string log = ReadWholeFile(dir_.PathOf("console.log"));
      const std::size_t start = log.find(kStartLine);
      if (start != std::string::npos && log.find('\n', start) != std::string::npos) {
        if (log.find(kBoardsLine, start) == std::string::npos) {
          throw BenchError("kestrovad did not open both simulated boards:\n" + LogTail());
        }
        announced = true;
      }
    }
    // The start line comes before the listening socket; connect to be sure.
    if (announced) {
      try {
        ConnectLoopback(port_);
        return;
      } catch (const BenchError&) {
      }
    }
    std::this_thread::sleep_for(kStartPoll);
  }
  throw BenchError("kestrovad did not start listening within 30 s:\n" + LogTail());
}

bool ServerUnderTest::Ended(int* status) {
  if (pid_ <= 0) return true;
  pid_t result;
  do {
    result = ::waitpid(pid_, status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result != pid_) return false;
  pid_ = -1;
  return true;
}

void ServerUnderTest::CheckAlive() {
  int status = 0;
  if (pid_ > 0 && Ended(&status)) {
    throw BenchError("kestrovad ended (" + DescribeStatus(status) + "); its last output:\n" + LogTail());
  }
}

void ServerUnderTest::Stop() noexcept {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

long ServerUnderTest::ResidentKiB() const { return StatusField(pid_, "VmRSS:"); }

long ServerUnderTest::Threads() const { return StatusField(pid_, "Threads:"); }

long ServerUnderTest::OpenFilesLimit() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
  const std::string name = "Max open files";
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string soft;
    fields >> soft;
    return soft == "unlimited" ? -1 : std::strtol(soft.c_str(), nullptr, 10);
  }
  return -1;
}

std::string ServerUnderTest::LogTail() const {
  constexpr std::size_t kTailLines = 20;
  const std::string log = ReadWholeFile(dir_.PathOf("console.log"));
  std::size_t begin = log.size();
  std::size_t lines = 0;
  while (begin > 0) {
    if (log[begin - 1] == '\n' && ++lines > kTailLines) break;
    --begin;
  }
  return log.substr(begin);
}

}  // namespace bench
