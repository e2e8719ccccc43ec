// RunningServer: see RunningServer.h.
#include "RunningServer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Eventually.h"
#include "PracticalSocket.h"
#include "SessionThreads.h"

namespace testsupport {

namespace {

using std::chrono::milliseconds;

// Also bounds how long Crash waits for the killed process to be reaped.
constexpr milliseconds kStartLineLimit{20000};
constexpr milliseconds kListenLimit{10000};
constexpr milliseconds kEndLimit{1000};
// Applies to each stream, so a failure report carries up to 20 lines of standard output and 20 of
// standard error.
constexpr std::size_t kTailLines = 20;
// A port found free may be taken before the server binds it (by the local
// end of a connection, or by a test running beside this one); the first
// start then tries another, this many times in all.
constexpr int kPortAttempts = 3;

// The last count lines of text.
std::string LastLines(const std::string& text, std::size_t count) {
  // Walks back from the end and stops just after the newline that precedes the wanted lines. The
  // final newline counts as one: for "a\nb\nc\n" and count 2, the third newline found is the one
  // after a, which leaves "b\nc\n". Shorter text comes back whole.
  std::size_t begin = text.size();
  std::size_t lines = 0;
  while (begin > 0) {
    if (text[begin - 1] == '\n' && ++lines > count) break;
    --begin;
  }
  return text.substr(begin);
}

// Asks for the ports of this one process, so a listener of another process on the same port does
// not pass for the server.
bool Listens(int pid, unsigned short port) {
  for (unsigned short listening : ListeningPorts(pid)) {
    if (listening == port) return true;
  }
  return false;
}

}  // namespace

int ParkedThreads(pid_t pid) { return ThreadsNamed(pid, kParkedThreadName); }

std::set<pid_t> ServingThreadIds(pid_t pid) { return ThreadsNotNamed(pid, kParkedThreadName); }

// A negative ThreadCount is handed on as it is, so callers can tell a failed count from a number
// of threads.
int ServingThreads(pid_t pid) {
  const int all = ThreadCount(pid);
  return all < 0 ? all : all - ParkedThreads(pid);
}

// Binding to port 0 lets the system choose. The probe socket ends with this function, so the port
// is not reserved for the caller.
unsigned short FreeTcpPort() {
  TCPServerSocket probe("127.0.0.1", 0, 1);
  return probe.getLocalPort();
}

RunningServer::RunningServer(ServerOptions options) : options_(std::move(options)) {
  port_ = options_.port != 0 ? options_.port : FreeTcpPort();
  for (std::size_t i = 0; i < options_.boards.size(); ++i) {
    const BoardSpec& spec = options_.boards[i];
    // An absent board still takes a slot, as null, so that an index means the same board in sims_
    // and in options_.boards.
    sims_.push_back(spec.present ? std::make_unique<sim::SimBoard>(spec.sim) : nullptr);
    if (spec.viaLink && spec.present && spec.linkedAtStart &&
        symlink(sims_[i]->DevicePath().c_str(), LinkPath(static_cast<int>(i)).c_str()) != 0) {
      throw std::runtime_error("cannot link " + LinkPath(static_cast<int>(i)));
    }
  }
  dir_.WriteFile("settings.xml", SettingsXml());
  for (int attempt = 1;; ++attempt) {
    try {
      Launch(options_.waitForStart);
      return;
    } catch (const std::runtime_error&) {
      // The failed process is still in server_, so its output can tell a taken port, which is
      // worth another try, from failures that a new port would not cure.
      const bool portTaken = server_->Output(Stream::Stderr).find("Address already in use") != std::string::npos;
      if (!portTaken || attempt == kPortAttempts) throw;
    }
    port_ = FreeTcpPort();
    // The port stands in the settings, so they must be written again before the next Launch.
    dir_.WriteFile("settings.xml", SettingsXml());
    // The server switches its boards before it listens, so the failed start
    // has sent its start-up packets: the test sees only those of the start
    // that serves.
    for (const std::unique_ptr<sim::SimBoard>& sim : sims_) {
      if (sim) sim->ClearLog();
    }
  }
}

// Launches on the settings.xml last written and the same port_; unlike the constructor, it does
// not try another port.
void RunningServer::Restart() {
  server_->Kill();
  server_.reset();
  Launch(options_.waitForStart);
}

void RunningServer::Crash() {
  server_->Signal(SIGKILL);
  if (!server_->Wait(kStartLineLimit)) throw std::runtime_error("kestrovad outlived SIGKILL");
}

void RunningServer::Start(Wait wait) {
  if (server_->IsRunning()) throw std::logic_error("kestrovad is still running");
  // Lets go of the ended process before the new one is made; its collected output goes with it.
  server_.reset();
  Launch(wait == Wait::ForStart || options_.waitForStart);
}

// The text goes in directly after the closing quote of TCPPort, so it has to begin with a blank.
// It has no effect while serverElement is set.
void RunningServer::SetServerAttributes(const std::string& attributes) {
  options_.serverAttributes = attributes;
  dir_.WriteFile("settings.xml", SettingsXml());
}

void RunningServer::SetEnvironment(std::vector<std::string> environment) {
  options_.environment = std::move(environment);
}

void RunningServer::Launch(bool waitForStart) {
  Process::Options processOptions;
  processOptions.workingDirectory = dir_.Path();
  processOptions.fileLimit = options_.fileLimit;
  processOptions.environment = options_.environment;
  processOptions.readPause = options_.outputReadPause;
  const std::string program = options_.program.empty() ? KestrovadPath() : options_.program;
  server_ = std::make_unique<Process>(program, options_.extraArgs, processOptions);
  if (waitForStart) AwaitStart();
}

void RunningServer::AwaitStart() {
  if (!server_->WaitForLine(Stream::Stdout, "Server started on TCP port", kStartLineLimit)) {
    FailToStart("kestrovad did not start");
  }
  // The start line comes before the listening socket; wait for the socket too.
  const bool listening = Eventually([&] { return Listens(server_->Pid(), port_) || !server_->IsRunning(); },
                                    kListenLimit, milliseconds(25));
  // The wait above also ends when the server dies, so the port is checked once more to tell the
  // two outcomes apart.
  if (!listening || !Listens(server_->Pid(), port_)) FailToStart("kestrovad does not listen on its port");
}

void RunningServer::FailToStart(const std::string& what) {
  // A server that closed its output is ending: reaped, it can say how it ended.
  server_->Wait(kEndLimit);
  throw std::runtime_error(what + " (" + server_->Describe() + "); its last output:\n" + OutputTail());
}

std::string RunningServer::OutputTail() const {
  return LastLines(server_->Output(Stream::Stdout), kTailLines) +
         LastLines(server_->Output(Stream::Stderr), kTailLines);
}

RunningServer::~RunningServer() {
  // server_ is null if making the new Process threw during Restart or Start.
  if (server_) server_->Kill();
}

std::string RunningServer::LinkPath(int i) const { return dir_.PathOf("board" + std::to_string(i) + ".tty"); }

void RunningServer::Unplug(int i, bool removeLink) {
  Board(i).Unplug();
  // Without removeLink the path stays behind, still naming the pty of the pulled board.
  if (removeLink) unlink(LinkPath(i).c_str());
}

void RunningServer::Replug(int i, bool keepState) {
  Board(i).Replug(keepState);
  const std::string link = LinkPath(i);
  const std::string fresh = link + ".new";
  // A leftover from an earlier failed attempt would make symlink fail, as it does not overwrite.
  unlink(fresh.c_str());
  // Replaced in one step, as udev does, so that the path never names nothing.
  if (symlink(Board(i).DevicePath().c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
    throw std::runtime_error("cannot link " + link);
  }
}

sim::SimBoard& RunningServer::Board(int i) {
  // A negative index becomes a huge one in the cast, so at() throws std::out_of_range for it too.
  sim::SimBoard* board = sims_.at(static_cast<std::size_t>(i)).get();
  if (board == nullptr) throw std::logic_error("board " + std::to_string(i) + " is not simulated");
  return *board;
}

std::string RunningServer::SettingsXml() const {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\"?>\n<Kestrova>\n";
  if (!options_.serverElement.empty()) {
    // port_ is not put into a replaced element, yet AwaitStart still looks for it: options.port
    // must match the port named there.
    xml << options_.serverElement << "\n";
  } else {
    xml << "  <Server Password=\"" << options_.password << "\" TCPPort=\"" << port_ << "\"" << options_.serverAttributes
        << "/>\n";
  }
  for (std::size_t i = 0; i < options_.boards.size(); ++i) {
    const BoardSpec& spec = options_.boards[i];
    // viaLink wins over present: an absent board with a link gets the link's path, which the
    // constructor never creates.
    const std::string port = spec.viaLink   ? LinkPath(static_cast<int>(i))
                             : spec.present ? sims_[i]->DevicePath()
                                            : dir_.PathOf("no-such-device");
    xml << "  <RelayBoard Name=\"" << spec.name << "\" Port=\"" << port << "\"" << spec.attributes << ">" << spec.relays
        << "</RelayBoard>\n";
  }
  xml << "</Kestrova>\n";
  return xml.str();
}

}  // namespace testsupport
