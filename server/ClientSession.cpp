#include "ClientSession.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>

#include "Auth.h"
#include "LineAssembler.h"
#include "ReportLimiter.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// A receive takes at most kReceiveBufferSize bytes; the buffer starts at
// kFirstReceiveSize, enough for the short lines of a usual session, and
// doubles whenever a receive fills it.
constexpr int kFirstReceiveSize = 256;
constexpr int kReceiveBufferSize = 8192;
constexpr int kLoginBufferSize = 4096;
constexpr std::size_t kAnswerLineLength = 137;
constexpr char kAnswerPrefix[] = "AuthHash ";
constexpr std::size_t kAnswerPrefixLength = sizeof(kAnswerPrefix) - 1;
static_assert(kFirstReceiveSize > 0 && kFirstReceiveSize <= kReceiveBufferSize, "the receive buffer grows to its most");
static_assert(kLoginBufferSize <= std::numeric_limits<unsigned short>::max(),
              "the login fill count is an unsigned short");

constexpr char kGreeting[] =
    "\xEF\xBB\xBF"
    "Kestrova.Ver. 1.0.0\n";
constexpr char kStatusOk[] = "AuthStatus OK\n";
constexpr char kStatusError[] = "AuthStatus ERROR\n";
constexpr char kStatusWrongPassword[] = "AuthStatus Wrong Password\n";

// Failed logins and failed sessions are reported, but a flood of them must
// not flood the console. (The limiters' construction cannot throw: the
// chrono conversion of their period is not marked noexcept, hence the NOLINT.)
ReportLimiter failedLoginReports(std::chrono::seconds(1), 5);     // NOLINT(cert-err58-cpp)
ReportLimiter sessionFailureReports(std::chrono::seconds(1), 5);  // NOLINT(cert-err58-cpp)

// A session's buffers live on the heap so that client threads can run on
// small stacks, and each is only as large as the session has needed: an
// idle session holds a small receive buffer and no reply buffer, since most
// sessions on a device sit idle for hours between commands. The login line
// buffer lives only during the login (see LogIn).
class SessionBuffers {
 public:
  // Where the next receive goes, and how much it may take.
  char* Receive() { return receive_.get(); }
  int ReceiveRoom() const { return receiveSize_; }
  // After a receive of count bytes: a receive that filled the buffer means
  // the peer sends more at once, so the next may take twice as much.
  void Received(int count) {
    if (count < receiveSize_ || receiveSize_ >= kReceiveBufferSize) return;
    receiveSize_ = std::min(2 * receiveSize_, kReceiveBufferSize);
    receive_.reset(new char[static_cast<std::size_t>(receiveSize_)]);
  }

  // kReplyBufferSize bytes for a reply, made when first needed.
  char* Reply() {
    if (reply_ == nullptr) reply_.reset(new char[kReplyBufferSize]);
    return reply_.get();
  }
  // The session has gone quiet after its welcome: the reply buffer is made
  // again with its first command.
  void ReleaseReply() { reply_.reset(); }

  LineAssembler lines;

 private:
  std::unique_ptr<char[]> receive_{new char[kFirstReceiveSize]};
  int receiveSize_ = kFirstReceiveSize;
  std::unique_ptr<char[]> reply_;
};

void SendReply(TCPSocket* socket, const char* reply, int length) {
  if (length > 0) socket->send(reply, length);
}

// Prints the console line of a new client; returns its address ("" when
// unknown), which the failed-login count goes by.
std::string PrintClientLine(TCPSocket* socket) {
  std::string address;
  std::string line = "Handling client ";
  try {
    address = socket->getForeignAddress();
    line += address + ":";
  } catch (const SocketException&) {
    std::cerr << "Unable to get foreign address" << std::endl;
  }
  try {
    line += std::to_string(socket->getForeignPort());
  } catch (const SocketException&) {
    std::cerr << "Unable to get foreign port" << std::endl;
  }
  line += " with thread ";
  std::cout << line << std::endl;
  return address;
}

int MillisecondsUntil(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool HoldsLine(const char* buffer, unsigned short fill) { return std::memchr(buffer, '\n', fill) != nullptr; }

// Waits for the first non-empty login line until deadline. False when the
// peer closed first or the deadline passed.
bool AwaitAnswer(TCPSocket* socket, char* loginBuffer, SteadyClock::time_point deadline, std::string* answer) {
  unsigned short fill = 0;
  for (;;) {
    if (!HoldsLine(loginBuffer, fill) && !socket->waitForData(MillisecondsUntil(deadline))) return false;
    bool closed = false;
    std::string line = ReadLoginLine(socket, loginBuffer, &fill, &closed);
    if (closed) return false;
    if (!line.empty()) {
      *answer = std::move(line);
      return true;
    }
    usleep(10);
  }
}

// Before the status of an answer from an address that has guessed wrong too
// often. The wait ends early when the connection ends (the peer went or the
// gate made room), never because of bytes the peer sends.
void WaitBeforeStatus(TCPSocket* socket, const std::string& address, LoginThrottle* throttle) {
  if (throttle == nullptr) return;
  const std::chrono::milliseconds delay = throttle->Delay(address, SteadyClock::now());
  if (delay.count() > 0) socket->waitForHangUp(static_cast<int>(delay.count()));
}

void NoteLoginOutcome(const std::string& address, const char* status, LoginThrottle* throttle) {
  if (status == kStatusOk) {
    if (throttle != nullptr) throttle->Succeeded(address);
    return;
  }
  const bool wrongPassword = status == kStatusWrongPassword;
  if (wrongPassword && throttle != nullptr) throttle->Failed(address, SteadyClock::now());
  const std::string line = "Failed login from " + (address.empty() ? std::string("an unknown address") : address) +
                           (wrongPassword ? ": wrong password" : ": malformed answer");
  failedLoginReports.Report(line.c_str());
}

// Greeting, challenge and answer check. True when the client is logged in.
// The greeting and the challenge leave in one send, so that the small
// segments are not held back waiting for the client's acknowledgement.
bool LogIn(TCPSocket* socket, const std::string& address, const SessionContext& context) {
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::seconds(context.loginTimeoutSeconds);
  std::string seed = Auth_GetSeedHash();
  StringToUpper(&seed);
  const std::string opening = std::string(kGreeting) + "Hash " + seed + "\n";
  socket->send(opening.data(), static_cast<int>(opening.size()));

  std::string answer;
  {
    const std::unique_ptr<char[]> loginBuffer(new char[kLoginBufferSize]);
    if (!AwaitAnswer(socket, loginBuffer.get(), deadline, &answer)) return false;
  }
  const char* status = JudgeAnswer(answer, seed, *context.password);
  WaitBeforeStatus(socket, address, context.throttle);
  NoteLoginOutcome(address, status, context.throttle);
  if (status != kStatusOk) {
    socket->send(status, static_cast<int>(std::strlen(status)));
    return false;
  }
  return true;
}

// "AuthStatus OK\n" and the count and state replies, in one send for the
// same reason as the greeting.
void SendWelcome(TCPSocket* socket, SessionBuffers* buffers, Commander* commander) {
  std::string welcome = kStatusOk;
  welcome.append(buffers->Reply(), static_cast<std::size_t>(commander->GetCountRep(buffers->Reply())));
  welcome.append(buffers->Reply(), static_cast<std::size_t>(commander->GetAll(buffers->Reply())));
  buffers->ReleaseReply();
  socket->send(welcome.data(), static_cast<int>(welcome.size()));
}

// "a.b.c.d:port" of the peer, for the history of the changes the session's
// commands make; empty when the socket cannot tell.
std::string PeerText(TCPSocket* socket, const std::string& address) {
  if (address.empty()) return std::string();
  try {
    return address + ":" + std::to_string(socket->getForeignPort());
  } catch (const SocketException&) {
    return std::string();
  }
}

// The lines the watch has marked since the last time, links first: a board
// that came back is told before the state it brought.
void SendPushedLines(TCPSocket* socket, SessionBuffers* buffers, Commander* commander, SessionWatch* watch) {
  const Watcher::Marks marks = watch->Take();
  if (marks.links) SendReply(socket, buffers->Reply(), commander->GetAllLinks(buffers->Reply()));
  if (marks.states) SendReply(socket, buffers->Reply(), commander->GetAll(buffers->Reply()));
}

// Until the socket has bytes (or its end) to read. While watching, the
// marked lines go out as they come; they never wait for the peer to send.
void AwaitCommandBytes(TCPSocket* socket, SessionBuffers* buffers, Commander* commander, SessionWatch* watch) {
  while (watch->On()) {
    pollfd ready[2] = {{socket->getDescriptor(), POLLIN, 0}, {watch->WakeDescriptor(), POLLIN, 0}};
    const int woken = poll(ready, 2, -1);
    if (woken < 0) {
      if (errno == EINTR) continue;
      return;  // the receive reports the failure
    }
    if ((ready[1].revents & POLLIN) != 0) SendPushedLines(socket, buffers, commander, watch);
    if (ready[0].revents != 0) return;
  }
}

void ServeCommands(TCPSocket* socket, SessionBuffers* buffers, Commander* commander, const std::string& address,
                   Watchers* watchers) {
  SendWelcome(socket, buffers, commander);
  CommandSession session;
  session.origin.peer = PeerText(socket, address);
  session.sendFront = [socket](const char* bytes, int count) {
    SendReply(socket, bytes, count);
    return true;  // a failed send throws, and ends the session
  };
  SessionWatch watch(watchers);
  if (watchers != nullptr) session.watch = [&watch](bool on) { watch.Turn(on); };
  for (;;) {
    AwaitCommandBytes(socket, buffers, commander, &watch);
    const int received = socket->recv(buffers->Receive(), buffers->ReceiveRoom());
    if (received <= 0) return;
    buffers->lines.Feed(buffers->Receive(), received, [&](char* line, int length) {
      char* reply = buffers->Reply();
      SendReply(socket, reply, commander->RecivedCommand(line, length, reply, &session));
    });
    buffers->Received(received);
  }
}

void LeaveLoginGate(TCPSocket* socket, LoginGate* gate) {
  if (gate != nullptr) gate->Leave(socket);
}

// Login, then commands until the peer goes; the socket leaves the login gate
// as soon as the login is decided.
void RunSession(TCPSocket* socket, const SessionContext& context) {
  const std::string address = PrintClientLine(socket);
  const bool loggedIn = LogIn(socket, address, context);
  LeaveLoginGate(socket, context.gate);
  if (!loggedIn) return;
  std::unique_ptr<SessionBuffers> buffers(new SessionBuffers);
  ServeCommands(socket, buffers.get(), context.commander, address, context.watchers);
}

}  // namespace

const char* JudgeAnswer(const std::string& answer, const std::string& seed, const std::string& password) {
  if (answer.size() != kAnswerLineLength) return kStatusError;
  if (answer.compare(0, kAnswerPrefixLength, kAnswerPrefix) != 0) return kStatusError;
  const std::string expected = Auth_GetHashFromString(password + seed);
  if (!Auth_EqualConstantTime(answer.substr(kAnswerPrefixLength), expected)) return kStatusWrongPassword;
  return kStatusOk;
}

std::string ReadLoginLine(TCPSocket* socket, char* buffer, unsigned short* fill, bool* closed) {
  *closed = false;
  // A fill count past the buffer would read and write outside it: the
  // session ends instead.
  if (*fill > kLoginBufferSize) {
    *fill = 0;
    *closed = true;
    return std::string();
  }
  char* end = buffer + *fill;
  char* newline = std::find(buffer, end, '\n');
  if (newline == end) {
    const int received = socket->recv(end, kLoginBufferSize - *fill);
    if (received <= 0) {
      *closed = true;
      return std::string();
    }
    *fill = static_cast<unsigned short>(*fill + received);
    end = buffer + *fill;
    newline = std::find(buffer, end, '\n');
  }
  if (newline == end) {
    if (*fill == kLoginBufferSize) *fill = 0;  // a full buffer without a line is dropped whole
    return std::string();
  }
  std::string line(buffer, newline);
  const int consumed = static_cast<int>(newline - buffer) + 1;
  std::memmove(buffer, newline + 1, static_cast<std::size_t>(*fill - consumed));
  *fill = static_cast<unsigned short>(*fill - consumed);
  return line;
}

void RunClientSession(TCPSocket* socket, const SessionContext& context) noexcept {
  try {
    RunSession(socket, context);
  } catch (const SocketException&) {
    // A failed send or receive ends the session silently.
  } catch (const AuthRandomError& failure) {
    sessionFailureReports.Report("Error: ", failure.what());
  } catch (const std::exception& failure) {
    sessionFailureReports.Report("Session ended by a failure: ", failure.what());
  } catch (...) {
    sessionFailureReports.Report("Session ended by a failure");
  }
}

void CloseClientConnection(TCPSocket* socket, LoginGate* gate) {
  LeaveLoginGate(socket, gate);  // before the socket closes, so the gate never sees a closed descriptor
  delete socket;
}
