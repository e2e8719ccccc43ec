// ClientSession: one client's life on its connection: the console line, the
// login exchange (greeting, challenge, answer check), then the command loop.
//
// Each session runs on its own client thread and owns its buffers. What it
// shares with other sessions is in its SessionContext, which outlives every
// session and is only read; the Commander, the login gate and the throttle
// lock themselves. A session's failures end that session only.
#pragma once

#include <string>

#include "Commander.h"
#include "LoginGate.h"
#include "LoginThrottle.h"
#include "PracticalSocket.h"
#include "Watchers.h"

// Keepalive of accepted connections, set once on the listening socket, whose
// connections inherit it: a peer that vanished without closing is found out
// after about idle + interval * count seconds.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

// What a session reads besides its socket.
struct SessionContext {
  Commander* commander = nullptr;         // takes the command lines
  const std::string* password = nullptr;  // read when an answer is judged
  int loginTimeoutSeconds = 0;            // the whole login, from the greeting on
  LoginGate* gate = nullptr;              // null: logins in progress are not bounded
  LoginThrottle* throttle = nullptr;      // null: guessing is not slowed down
  Watchers* watchers = nullptr;           // null: SetWatch does nothing
};

// A watching session (SetWatch 1) waits on its socket and its watcher's
// wake-up together; between two replies it sends one RepBoard line when a
// link changed and one RepState line when a relay state changed, built as
// the boards are then.
//
// One whole client session on socket. Every failure in it, of the socket or
// any other, ends this session only; nothing escapes. The socket leaves the
// login gate as soon as the login is decided.
void RunClientSession(TCPSocket* socket, const SessionContext& context) noexcept;

// The end of a client thread: the socket leaves the login gate (if any),
// then is deleted, which closes the connection.
void CloseClientConnection(TCPSocket* socket, LoginGate* gate);

// One step of login line reading over buffer (4096 bytes) and its fill
// position: the next complete line without its line feed, or "" when none is
// complete yet. Sets *closed when the peer has closed the connection.
std::string ReadLoginLine(TCPSocket* socket, char* buffer, unsigned short* fill, bool* closed);

// The status line that answers a login line (without its line feed) to the
// challenge seed: "AuthStatus OK\n", "AuthStatus ERROR\n" for a line of the
// wrong length or prefix, "AuthStatus Wrong Password\n" for a wrong digest of
// password and seed.
const char* JudgeAnswer(const std::string& answer, const std::string& seed, const std::string& password);
