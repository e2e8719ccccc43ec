#include "ServerUnderTest.h"

#include <fcntl.h>
#include <unistd.h>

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
  AwaitListening();
}

// Members go in reverse order: the server is killed before its boards go.
ServerUnderTest::~ServerUnderTest() = default;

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
  if (!log.IsOpen()) ThrowSystemError("open " + logPath);
  SpawnSpec spec;
  spec.argv = {config.serverPath};
  spec.directory = dir_.Path();  // where its settings.xml is
  spec.outputFd = log.Get();
  spec.fileLimit = config.fileLimit;
  child_ = std::make_unique<ChildProcess>(spec);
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

void ServerUnderTest::CheckAlive() {
  int status = 0;
  if (child_->Ended(&status)) {
    throw BenchError("kestrovad ended (" + DescribeWaitStatus(status) + "); its last output:\n" + LogTail());
  }
}

long ServerUnderTest::ResidentKiB() const { return StatusField(Pid(), "VmRSS:"); }

long ServerUnderTest::Threads() const { return StatusField(Pid(), "Threads:"); }

long ServerUnderTest::OpenFilesLimit() const {
  std::ifstream in("/proc/" + std::to_string(Pid()) + "/limits");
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
