// FakeServer: see FakeServer.h.
#include "FakeServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Auth.h"
#include "Protocol.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
// How often a wait looks at the stop flag.
constexpr int kSliceMs = 20;
// Looked at only while no line feed is pending, so pending_ can pass it by up to one 4096-byte
// read before ReadLine gives up.
constexpr std::size_t kMaxLine = 1 << 20;

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::string FakeGreeting(const std::string& seed) { return "\xEF\xBB\xBFKestrova.Ver. 1.0.0\nHash " + seed + "\n"; }

FakeConnection::FakeConnection(FakeServer& server, kestrova::UniqueFd socket)
    : server_(server), socket_(std::move(socket)) {
  SetNonBlocking(socket_.Get());
}

bool FakeConnection::Stopping() const { return server_.stop_.load(); }

// A complete line already in pending_ is returned before the stop flag and the deadline are looked
// at. What follows its line feed stays for the next call, and so does an unfinished line when the
// limit passes.
std::optional<std::string> FakeConnection::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (Stopping() || Clock::now() >= deadline || pending_.size() > kMaxLine) return std::nullopt;
    pollfd entry{socket_.Get(), POLLIN, 0};
    // Timeout and interrupted poll both go back to the top, where stop flag and deadline are
    // checked, so a silent peer delays a stop by about one slice.
    if (::poll(&entry, 1, kSliceMs) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (got == 0) return std::nullopt;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

// A send may take only part of the bytes, so done marks where the next one starts. There is no
// time limit: a peer that stays connected without reading holds the call until the server stops.
bool FakeConnection::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (Stopping()) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default
    // kill the test process.
    const ssize_t sent = ::send(socket_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      // Counted per partial send, so BytesSent includes bytes of a message that later failed.
      server_.bytesSent_ += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd entry{socket_.Get(), POLLOUT, 0};
      ::poll(&entry, 1, kSliceMs);
      continue;
    }
    return false;
  }
  return true;
}

// Both bounds are checked between lines only: with maxBytes 10 and a line of 4 bytes, three lines
// go out, 12 bytes in all.
bool FakeConnection::Stream(const std::string& line, std::chrono::milliseconds limit, std::uint64_t maxBytes) {
  const auto deadline = Clock::now() + limit;
  std::uint64_t sent = 0;
  while (Clock::now() < deadline && sent < maxBytes) {
    // Send fails for a stop as well as for a lost peer; the flag tells the two apart.
    if (!Send(line)) return !Stopping();
    sent += line.size();
  }
  return false;
}

bool FakeConnection::LogIn(const std::string& password, int boards) {
  const std::string seed = Auth_GetSeedHash();
  if (!Send(FakeGreeting(seed))) return false;
  const std::optional<std::string> answer = ReadLine();
  if (!answer || *answer != kestrova::protocol::AnswerLine(password, seed)) {
    Send("AuthStatus Wrong Password\n");
    return false;
  }
  // Counted before the state lines go out, so a client that leaves at this point still counts as a
  // login.
  ++server_.logins_;
  std::string lines = "AuthStatus OK\nRepCount " + std::to_string(boards) + "\n";
  if (boards > 0) {
    // The length is given because the text holds a NUL, at which a plain literal would end. Two
    // boards give "RepState", NUL, " 0 0 1 0" and a line feed.
    lines += std::string("RepState\0", 9);
    for (int board = 0; board < boards; ++board) lines += " " + std::to_string(board) + " 0";
    lines += "\n";
  }
  return Send(lines);
}

FakeServer::FakeServer(Handler handler, int maxConnections)
    : handler_(std::move(handler)), maxConnections_(maxConnections) {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
  if (!listener_.IsOpen()) throw std::runtime_error("FakeServer: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel pick a free one; getsockname then reads back which.
  if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.Get(), 8) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("FakeServer: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since Serve uses the listener at once.
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::~FakeServer() { Stop(); }

// May be called again: joinable() is false after the first join. Not for use from a handler, whose
// thread would then join itself.
void FakeServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// index moves on only when a connection was accepted, so timeouts and failed accepts do not use up
// maxConnections_. A handler runs to its end before the next accept; later clients wait in the
// listen backlog.
void FakeServer::Serve() {
  for (int index = 0; index < maxConnections_ && !stop_;) {
    pollfd entry{listener_.Get(), POLLIN, 0};
    if (::poll(&entry, 1, kSliceMs) <= 0) continue;
    kestrova::UniqueFd client(::accept(listener_.Get(), nullptr, nullptr));
    if (!client.IsOpen()) continue;
    ++connections_;
    FakeConnection connection(*this, std::move(client));
    handler_(connection, index++);
  }
}

FakeServer::Handler FakeServer::Script(std::vector<Step> steps) {
  return [steps = std::move(steps)](FakeConnection& connection, int) {
    for (const Step& step : steps) {
      if (step.awaitLine && !connection.ReadLine(std::chrono::milliseconds(20000))) return;
      if (!connection.Send(step.send)) return;
    }
    while (connection.ReadLine(std::chrono::milliseconds(20000))) {
      // lines after the script go unanswered, until the client closes
    }
  };
}

FakeServer::Handler FakeServer::Answering(std::string password, int boards, Answer answer) {
  return [password = std::move(password), boards, answer = std::move(answer)](FakeConnection& connection, int) {
    if (!connection.LogIn(password, boards)) return;
    while (const std::optional<std::string> line = connection.ReadLine()) {
      const std::string reply = answer(*line);
      if (!reply.empty() && !connection.Send(reply)) return;
    }
  };
}

}  // namespace testsupport
