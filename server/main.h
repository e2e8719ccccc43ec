// main: the server process. It holds the process-wide variables and puts the
// steps in order: start-up (settings file choice and loading, board
// creation, the state store), then the service loop (dispatcher, poller thread, start line,
// listening socket, accept loop). The units do the work: ServerSettings reads
// the file, Poller polls the boards, Listener accepts and owns the login gate
// and throttle, ClientSession runs each client's life. The entry points below
// that the threads and tests enter by name are thin calls into those units.
//
// The process-wide variables below are written by start-up before any other
// thread exists and only read afterwards. Each accepted TCPSocket belongs to
// its client thread, which deletes it when the session ends.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ClientSession.h"
#include "Commander.h"
#include "DetachedThread.h"
#include "History.h"
#include "Listener.h"
#include "Poller.h"
#include "PracticalSocket.h"
#include "RBSettings.h"
#include "RelayBoard.h"
#include "Scheduler.h"
#include "ServerSettings.h"
#include "StateKeeping.h"
#include "StateStore.h"
#include "Watchers.h"

extern char standardSettingsPath[13];
extern char* ptrSettingsFilePath;
extern std::string password;
extern int TCPPort;
extern RelayBoard** relayBoardDev;
extern int relayBoardDevCount;
extern Commander* ptrCommander;
// Seconds a connection may take to complete its login (Server attribute
// LoginTimeout); then it is closed without a reply.
extern int loginTimeoutSeconds;
// Connections that may be in their login phase at once (Server attribute
// PendingLogins); how a new one beyond that is let in or refused is the
// LoginGate's policy.
extern int pendingLoginLimit;
// The poller's pause between cycles in milliseconds (Server attribute
// PollPauseMs); -1: 1 s less 0.2 s per board present.
extern int pollPauseMs;

// What start-up hands to the service loop.
struct StartupResult {
  std::vector<RBSettings*>* settings = nullptr;  // owned; lives for the process
  unsigned char openedCount = 0;                 // counts modulo 256
  StateStore* store = nullptr;                   // owned; lives for the process; null: nothing is kept
  History* history = nullptr;                    // owned; lives for the process
  StartPlan plan;                                // how each board starts
  // The schedules and what they need; the last runs the state file holds.
  std::vector<ScheduleSettings> schedules;
  ScheduleServerValues scheduleValues;
  std::map<std::string, std::string> storedValues;
};

// Loads the settings file at path: fills password, TCPPort, the login limits
// and settings (one record per RelayBoard element, owned by the caller). 0 on
// success; else 101 or 102 after the report has been written to standard
// error, with every record made so far released.
int LoadSettingsFile(const char* path, std::vector<RBSettings*>* settings);

// Start-up: on success fills result and returns 0; otherwise the message has
// been written to standard error, the records released, and 1 is returned.
int StartUp(int argc, char** argv, StartupResult* result);

// The service loop: dispatcher, poller thread, start line, listening socket
// and a client thread for each connection (parked between connections). Returns only on failure, with 1.
int ServeForever(const StartupResult& startup);

// The whole server: start-up, then the service loop. Returns only on failure,
// with the exit status 1.
int ServerMain(int argc, char** argv);

// The state poller thread (see Poller); argument: the Commander.
void* MainThread(void* argument);

// One connection's whole life on a client thread: the session, then the
// close; argument: the accepted TCPSocket*, which it deletes. The thread then
// parks for the next connection or ends (SessionThreads).
void ServeConnection(void* argument);

// One whole client session on socket (see RunClientSession), with the
// process-wide password, Commander and login limits. Every failure in it, of
// the socket or any other, ends this session only; nothing escapes.
void HandleTCPClient(TCPSocket* socket) noexcept;

// One step of login line reading (see ReadLoginLine).
std::string GetLineFromSocket(TCPSocket* socket, char* buffer, unsigned short* fill, bool* closed);

// The status line that answers a login line to the challenge seed, judged
// against the process-wide password (see JudgeAnswer).
const char* JudgeLoginAnswer(const std::string& answer, const std::string& seed);
