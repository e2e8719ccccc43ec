// ServerFixture: see ServerFixture.h.
#include "ServerFixture.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Auth.h"

namespace testsupport {

unsigned short FreeTcpPort() {
  // Port 0 makes the system pick a free port. The probe socket closes on return, which leaves the
  // port for the program under test to bind.
  TCPServerSocket probe("127.0.0.1", 0, 1);
  return probe.getLocalPort();
}

namespace {

// The inode numbers of all sockets the process has open, read from its descriptor links; empty
// when the process is gone or its directory cannot be read.
std::set<unsigned long> SocketInodes(int pid) {
  std::set<unsigned long> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return inodes;
  while (dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = fdDir + "/" + entry->d_name;
    // readlink adds no terminating NUL, so one byte of target is kept for it; sscanf below needs
    // it.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    // Also passes over "." and "..", which are not links and make readlink fail.
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    // A socket's link reads like "socket:[12345]"; files, pipes and devices do not match and are
    // left out.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(dir);
  return inodes;
}

}  // namespace

// The tcp table lists the IPv4 sockets of the whole network namespace, not just those of pid.
// Matching its inode column against the process's own descriptors picks out the right ones.
std::vector<unsigned short> ListeningPorts(int pid) {
  const std::set<unsigned long> inodes = SocketInodes(pid);
  std::vector<unsigned short> ports;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    // Addresses, ports and states are in hexadecimal: the local address 0100007F:1F90 gives port
    // 0x1F90, which is 8080. Starred fields are not counted by sscanf, so 4 means that address,
    // port, state and inode were all read; rest may be missing.
    unsigned localAddress = 0, localPort = 0, state = 0;
    unsigned long inode = 0;
    char rest[64];
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu %63s", &localAddress,
                    &localPort, &state, &inode, rest) < 4) {
      continue;
    }
    // State 0x0A is LISTEN; connections already accepted on the same local port have another state
    // and are not reported.
    if (state == 0x0A && inodes.count(inode) != 0) ports.push_back(static_cast<unsigned short>(localPort));
  }
  return ports;
}

// The link targets of all open descriptors: paths for files, forms like "socket:[12345]" for the
// rest. A file opened twice appears twice, and a target longer than 255 bytes is cut.
std::vector<std::string> OpenFiles(int pid) {
  std::vector<std::string> files;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    const ssize_t length = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    // Built from the length, so target needs no terminating NUL here.
    files.emplace_back(target, static_cast<std::size_t>(length));
  }
  closedir(dir);
  return files;
}

ServerOptions ThreeBoardOptions() {
  ServerOptions options;
  BoardSpec hall{"Hall",
                 true,
                 "<Relay idx=\"1\" Name=\"Light\" Description=\"Ceiling\" InitState=\"true\"/>"
                 "<Relay idx=\"3\" Name=\"Fan\" Description=\"Extractor\" InitState=\"true\"/>"
                 "<Relay idx=\"4\" Name=\"Door\" Description=\"Opener\" Astabile=\"true\"/>",
                 {}};
  // The false marks a board that is not present: no simulator is made for it and its settings name
  // a device path that does not exist.
  BoardSpec cellar{"Cellar", false, {}, {}};
  BoardSpec garden{"Garden", true, {}, {}};
  options.boards = {hall, cellar, garden};
  return options;
}

// The order matters: the boards must exist before SettingsXml can name their device paths, and the
// settings file must be written before the server starts.
RunningServer::RunningServer(ServerOptions options) : options_(std::move(options)) {
  port_ = FreeTcpPort();
  for (std::size_t i = 0; i < options_.boards.size(); ++i) {
    const BoardSpec& spec = options_.boards[i];
    // An absent board still takes a place, as a null pointer, so that indexes into sims_ and
    // options_.boards agree.
    sims_.push_back(spec.present ? std::make_unique<sim::SimBoard>(spec.sim) : nullptr);
    // symlink comes last in the condition, so it runs only for a present board that is to be
    // linked at start. For one that is not, the settings name a path with nothing behind it until
    // Replug makes the link.
    if (spec.viaLink && spec.present && spec.linkedAtStart &&
        symlink(sims_[i]->DevicePath().c_str(), LinkPath(static_cast<int>(i)).c_str()) != 0) {
      throw std::runtime_error("cannot link " + LinkPath(static_cast<int>(i)));
    }
  }
  dir_.WriteFile("settings.xml", SettingsXml());
  Launch();
}

void RunningServer::Restart() {
  // The old process goes first, as the new one needs the same port and devices. Boards, links and
  // settings file are kept, so the server meets the boards as it left them.
  server_->Kill();
  server_.reset();
  Launch();
}

void RunningServer::Launch() {
  Process::Options processOptions;
  // No settings path is passed here; settings.xml lies in the working directory.
  processOptions.workingDirectory = dir_.Path();
  server_ = std::make_unique<Process>(KestrovadPath(), options_.extraArgs, processOptions);
  // Without waitForStart a test can watch a start that is slow or meant to fail; the port may not
  // be open yet.
  if (!options_.waitForStart) return;
  if (!server_->WaitForLine(Stream::Stdout, "Server started on TCP port", milliseconds(20000))) {
    throw std::runtime_error("kestrovad did not start: " + server_->Output(Stream::Stderr));
  }
  // The start line comes before the listening socket; wait for the socket too.
  for (int i = 0; i < 400; ++i) {
    for (unsigned short port : ListeningPorts(server_->Pid())) {
      if (port == port_) return;
    }
    usleep(25000);
  }
  throw std::runtime_error("kestrovad does not listen on its port");
}

RunningServer::~RunningServer() {
  // Runs before any member is destroyed, so the server is killed while its boards and directory
  // still exist.
  if (server_) server_->Kill();
}

std::string RunningServer::LinkPath(int i) const { return dir_.PathOf("board" + std::to_string(i) + ".tty"); }

void RunningServer::Unplug(int i, bool removeLink) {
  Board(i).Unplug();
  // With removeLink false the link stays behind and still names the device path it had before.
  if (removeLink) unlink(LinkPath(i).c_str());
}

void RunningServer::Replug(int i, bool keepState) {
  Board(i).Replug(keepState);
  // The device path is asked for after the replug, as it may differ from the one the old link
  // names.
  const std::string link = LinkPath(i);
  const std::string fresh = link + ".new";
  // Clears what a failed earlier call may have left; symlink refuses a name that exists.
  unlink(fresh.c_str());
  // Replaced in one step, as udev does, so that the path never names nothing.
  if (symlink(Board(i).DevicePath().c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
    throw std::runtime_error("cannot link " + link);
  }
}

sim::SimBoard& RunningServer::Board(int i) {
  // An index outside the layout throws std::out_of_range from at(); an absent board has a null
  // entry and throws the logic_error below.
  sim::SimBoard* board = sims_.at(static_cast<std::size_t>(i)).get();
  if (board == nullptr) throw std::logic_error("board " + std::to_string(i) + " is not simulated");
  return *board;
}

std::string RunningServer::SettingsXml() const {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\"?>\n<Kestrova>\n";
  // A given serverElement replaces the whole Server element, so password, port_ and
  // serverAttributes are not written then.
  if (!options_.serverElement.empty()) {
    xml << options_.serverElement << "\n";
  } else {
    xml << "  <Server Password=\"" << options_.password << "\" TCPPort=\"" << port_ << "\"" << options_.serverAttributes
        << "/>\n";
  }
  for (std::size_t i = 0; i < options_.boards.size(); ++i) {
    const BoardSpec& spec = options_.boards[i];
    // A linked board is named by its link even while the link is missing, so the path in the
    // settings stays valid across Unplug and Replug. Otherwise a present board is named by its
    // device, an absent one by a path that is never created.
    const std::string port = spec.viaLink   ? LinkPath(static_cast<int>(i))
                             : spec.present ? sims_[i]->DevicePath()
                                            : dir_.PathOf("no-such-device");
    xml << "  <RelayBoard Name=\"" << spec.name << "\" Port=\"" << port << "\">" << spec.relays << "</RelayBoard>\n";
  }
  xml << "</Kestrova>\n";
  return xml.str();
}

RawClient::RawClient(unsigned short port) : socket_(std::make_unique<TCPSocket>("127.0.0.1", port)) {}

RawClient::RawClient(unsigned short port, const std::string& fromAddress) : socket_(std::make_unique<TCPSocket>()) {
  socket_->setLocalAddressAndPort(fromAddress, 0);
  socket_->connect("127.0.0.1", port);
}

void RawClient::Send(const std::string& bytes) { socket_->send(bytes.data(), static_cast<int>(bytes.size())); }

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // The count is tested before the cast, so a deadline already passed gives 0 and not a negative
  // wait.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string RawClient::ReadExactly(std::size_t count, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (pending_.size() < count) {
    const int left = RemainingMs(deadline);
    // The check for 0 comes first, so the socket is never asked to wait with no time left.
    if (left == 0 || !socket_->waitForData(left)) break;
    const int received = socket_->recv(buffer, sizeof buffer);
    if (received <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(received));
  }
  EXPECT_GE(pending_.size(), count) << "short read; got: " << pending_;
  // On a short read this takes all there is, so pending_ ends up empty; otherwise the surplus
  // stays for the next read.
  const std::size_t taken = std::min(count, pending_.size());
  std::string result = pending_.substr(0, taken);
  pending_.erase(0, taken);
  return result;
}

std::string RawClient::ReadUntil(const std::string& terminator, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  std::size_t found;
  while ((found = pending_.find(terminator)) == std::string::npos) {
    const int left = RemainingMs(deadline);
    if (left == 0 || !socket_->waitForData(left)) break;
    const int received = socket_->recv(buffer, sizeof buffer);
    if (received <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(received));
  }
  // found is still npos when the loop was left by a break, whether by time-out or end of stream,
  // so both are handled here.
  if (found == std::string::npos) {
    ADD_FAILURE() << "terminator not received; got " << pending_.size() << " bytes";
    std::string all;
    all.swap(pending_);
    return all;
  }
  // The terminator belongs to the result: with "a\nb" pending and "\n" sought, "a\n" is returned
  // and "b" stays.
  std::string result = pending_.substr(0, found + terminator.size());
  pending_.erase(0, found + terminator.size());
  return result;
}

bool RawClient::ReadsEndOfStream(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const int left = RemainingMs(deadline);
    if (left == 0 || !socket_->waitForData(left)) return false;
    int received;
    try {
      received = socket_->recv(buffer, sizeof buffer);
    } catch (const SocketException&) {
      return true;  // reset by the peer: closed as well
    }
    if (received <= 0) return true;
    pending_.append(buffer, static_cast<std::size_t>(received));
  }
}

std::string RawClient::ReadToEnd(milliseconds limit, bool* closed) {
  // Must run before the swap, since it is what collects the remaining bytes in pending_.
  const bool ended = ReadsEndOfStream(limit);
  if (closed != nullptr) *closed = ended;
  std::string all;
  all.swap(pending_);
  return all;
}

bool RawClient::StaysQuiet(milliseconds quiet) {
  if (!pending_.empty()) return false;
  return !socket_->waitForData(static_cast<int>(quiet.count()));
}

std::string RawClient::ReadChallenge() {
  const std::string greeting = ReadExactly(3 + 20);
  EXPECT_EQ(greeting,
            "\xEF\xBB\xBF"
            "Kestrova.Ver. 1.0.0\n");
  const std::string challenge = ReadExactly(134);
  EXPECT_EQ(challenge.substr(0, 5), "Hash ");
  EXPECT_EQ(challenge.back(), '\n');
  return challenge.size() == 134 ? challenge.substr(5, 128) : std::string();
}

std::string RawClient::AnswerLine(const std::string& password, const std::string& challenge) {
  // The hash covers the password directly followed by the challenge digits, with no separator and
  // no line feed; another order gives another hash.
  return "AuthHash " + Auth_GetHashFromString(password + challenge);
}

std::string RawClient::LogIn(const std::string& password, std::string* countLine) {
  const std::string challenge = ReadChallenge();
  // AnswerLine leaves out the line feed, so it is added here.
  Send(AnswerLine(password, challenge) + "\n");
  EXPECT_EQ(ReadExactly(14), "AuthStatus OK\n");
  // The count line comes before the state line and has to be read even if the caller does not want
  // it.
  const std::string count = ReadUntil("\n");
  if (countLine != nullptr) *countLine = count;
  return ReadUntil("\n");
}

std::string RepState(const std::vector<std::pair<int, int>>& pairs) {
  std::string reply("RepState", 8);
  // Appended as a character because a NUL inside a C string literal would end it. With no pairs
  // the reply is 10 bytes: the word, the NUL and the line feed.
  reply.push_back('\0');
  for (const auto& pair : pairs) reply += " " + std::to_string(pair.first) + " " + std::to_string(pair.second);
  reply.push_back('\n');
  return reply;
}

}  // namespace testsupport
