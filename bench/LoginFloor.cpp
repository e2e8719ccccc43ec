#include "LoginFloor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Auth.h"
#include "Protocol.h"
#include "RBSettings.h"

namespace bench {

namespace {

constexpr char kPasswordVariable[] = "KESTROVA_BENCH_FLOOR_PASSWORD";
constexpr char kGreeting[] =
    "\xEF\xBB\xBF"
    "Kestrova.Ver. 1.0.0\n";
constexpr char kStatusOk[] = "AuthStatus OK\n";
constexpr char kStatusWrong[] = "AuthStatus Wrong Password\n";
// An answer line is 137 bytes and its line feed; more without one is not an
// answer.
constexpr std::size_t kLineRoom = 256;
constexpr int kEventsPerWait = 64;

// What the loop says on every connection, made once.
struct Script {
  std::string opening;   // greeting and challenge
  std::string answer;    // the one right answer line, with its line feed
  std::string accepted;  // status and the welcome
  std::string refused = kStatusWrong;
};

struct Connection {
  bool open = false;
  std::size_t fill = 0;
  char line[kLineRoom];
};

void Close(int fd, std::vector<Connection>& connections) {
  connections[static_cast<std::size_t>(fd)].open = false;
  ::close(fd);  // also takes it out of the epoll set
}

// The connection's answer has come whole, or the connection is over: false
// when it is still to come.
bool Answer(int fd, Connection& connection, const Script& script) {
  const ssize_t received =
      ::recv(fd, connection.line + connection.fill, sizeof connection.line - connection.fill, MSG_DONTWAIT);
  if (received < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (received <= 0) return true;
  connection.fill += static_cast<std::size_t>(received);
  const void* end = std::memchr(connection.line, '\n', connection.fill);
  if (end == nullptr) return connection.fill == sizeof connection.line;
  const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(end) - connection.line) + 1;
  const bool right =
      length == script.answer.size() && std::memcmp(connection.line, script.answer.data(), length) == 0;
  const std::string& reply = right ? script.accepted : script.refused;
  // A few hundred bytes on a new connection: the socket buffer takes them whole.
  static_cast<void>(::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  return true;
}

void AcceptAll(int listener, int poller, const Script& script, std::vector<Connection>& connections) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: all taken; anything else: the next wake-up tries again
    if (static_cast<std::size_t>(fd) >= connections.size()) connections.resize(static_cast<std::size_t>(fd) + 1);
    Connection& connection = connections[static_cast<std::size_t>(fd)];
    connection.open = true;
    connection.fill = 0;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::send(fd, script.opening.data(), script.opening.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(script.opening.size()) ||
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) {
      Close(fd, connections);
    }
  }
}

[[noreturn]] void Serve(int listener, const Script& script) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) ThrowSystemError("epoll_create1");
  epoll_event listening{};
  listening.events = EPOLLIN;
  listening.data.fd = listener;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listening) != 0) ThrowSystemError("epoll_ctl");
  std::vector<Connection> connections(1024);
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int ready = ::epoll_wait(poller, events, kEventsPerWait, -1);
    if (ready < 0 && errno != EINTR) ThrowSystemError("epoll_wait");
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        AcceptAll(listener, poller, script, connections);
      } else if (connections[static_cast<std::size_t>(fd)].open &&
                 Answer(fd, connections[static_cast<std::size_t>(fd)], script)) {
        Close(fd, connections);
      }
    }
  }
}

}  // namespace

LoginFloorProcess::LoginFloorProcess(const std::string& password, const std::string& welcome)
    : PeerProcess({kLoginFloorOption, ToHex(welcome)}, SOMAXCONN, {std::string(kPasswordVariable) + "=" + password}) {}

int RunLoginFloor(int argc, char** argv) {
  const char* password = std::getenv(kPasswordVariable);
  Script script;
  if (argc != 3 || password == nullptr || !FromHex(argv[2], &script.accepted)) {
    std::fprintf(stderr, "kestrova-bench: login floor: bad arguments or no %s\n", kPasswordVariable);
    return 2;
  }
  try {
    std::string seed = Auth_GetSeedHash();
    StringToUpper(&seed);
    script.opening = std::string(kGreeting) + "Hash " + seed + "\n";
    script.answer = kestrova::protocol::AnswerLine(password, seed) + "\n";
    script.accepted.insert(0, kStatusOk);
    const int listener = testsupport::Process::kPassedFd;
    if (::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) ThrowSystemError("fcntl");
    Serve(listener, script);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrova-bench: login floor: %s\n", error.what());
    return 1;
  }
}

}  // namespace bench
