// main: the server process. Start-up (settings file choice and loading, board
// creation), the service loop (dispatcher, poller thread, listening socket,
// one detached thread per client), the state poller thread and the client
// session.
//
// The process-wide variables below are written by start-up before any other
// thread exists and only read afterwards. Each accepted TCPSocket belongs to
// its client thread, which deletes it when the session ends.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Commander.h"
#include "LoginGate.h"
#include "LoginThrottle.h"
#include "PracticalSocket.h"
#include "RBSettings.h"
#include "RelayBoard.h"

extern char standardSettingsPath[13];
extern char* ptrSettingsFilePath;
extern std::string password;
extern int TCPPort;
extern RelayBoard** relayBoardDev;
extern int relayBoardDevCount;
extern Commander* ptrCommander;
// The StartWithoutBoards attribute of the Server element: serve even when no
// board opens at start-up, and take the boards as they appear.
extern bool startWithoutBoards;
// Seconds a connection may take to complete its login (Server attribute
// LoginTimeout); then it is closed without a reply.
extern int loginTimeoutSeconds;
// Connections that may be in their login phase at once (Server attribute
// PendingLogins); how a new one beyond that is let in or refused is the
// LoginGate's policy.
extern int pendingLoginLimit;
// The connections in their login phase and the failed-login counts per
// address; made by the service loop before the first client thread starts.
// A session run without them (null) has neither bound nor slow-down.
extern LoginGate* ptrLoginGate;
extern LoginThrottle* ptrLoginThrottle;

constexpr int kDefaultLoginTimeoutSeconds = 30;
constexpr int kDefaultPendingLogins = 64;
// Seconds a connection in its login phase is safe from being closed to make
// room for a newcomer (the LoginTimeout when that is shorter): far longer
// than a real client's round trip, far shorter than the login deadline.
constexpr int kLoginGraceSeconds = 5;
// Keepalive of accepted connections: a peer that vanished without closing is
// found out after about idle + interval * count seconds.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

// Stack size of the poller and client threads: room for a session (whose
// buffers live on the heap) with a wide margin, and small enough that a
// 32-bit process can hold thousands of sessions.
constexpr std::size_t kThreadStackSize = std::size_t{256} * 1024;

// What start-up hands to the service loop.
struct StartupResult {
  std::vector<RBSettings*>* settings = nullptr;  // owned; lives for the process
  unsigned char openedCount = 0;                 // counts modulo 256
};

// Loads the settings file at path: fills password, TCPPort and settings (one
// record per RelayBoard element, owned by the caller). 0 on success; else 101
// or 102 after the report has been written to standard error, with every
// record made so far released.
int LoadSettingsFile(const char* path, std::vector<RBSettings*>* settings);

// Start-up: on success fills result and returns 0; otherwise the message has
// been written to standard error, the records released, and 1 is returned.
int StartUp(int argc, char** argv, StartupResult* result);

// The service loop: dispatcher, poller thread, start line, listening socket
// and one client thread per connection. Returns only on failure, with 1.
int ServeForever(const StartupResult& startup);

// The whole server: start-up, then the service loop. Returns only on failure,
// with the exit status 1.
int ServerMain(int argc, char** argv);

// Starts a detached thread with kThreadStackSize; 0 on success, else the
// pthread_create error.
int StartDetachedThread(void* (*entry)(void*), void* argument);

// One poller cycle, in board order: a board whose port is closed is reopened
// when its back-off allows; a reopened board is resumed (see
// RelayBoard::Resume); every other open board is queried once. Each state
// taken over from a board goes to the Commander (auto-off, interlocks).
// Returns how many boards have their port open.
int PollBoardsOnce(Commander* commander);
// The pause after a cycle: 1 s less 0.2 s per board present, never below 0.
useconds_t PollerPauseUs(int present);

// The state poller thread; argument: the Commander.
void* MainThread(void* argument);

// A client thread; argument: the accepted TCPSocket*, which it deletes.
void* ThreadMain(void* argument);

// One whole client session on socket. Every failure in it, of the socket or
// any other, ends this session only; nothing escapes.
void HandleTCPClient(TCPSocket* socket) noexcept;

// One step of login line reading over buffer (4096 bytes) and its fill
// position: the next complete line without its line feed, or "" when none is
// complete yet. Sets *closed when the peer has closed the connection.
std::string GetLineFromSocket(TCPSocket* socket, char* buffer, unsigned short* fill, bool* closed);

// The status line that answers a login line (without its line feed) to the
// challenge seed: "AuthStatus OK\n", "AuthStatus ERROR\n" for a line of the
// wrong length or prefix, "AuthStatus Wrong Password\n" for a wrong digest of
// password and seed.
const char* JudgeLoginAnswer(const std::string& answer, const std::string& seed);
