// ServerSession: the gateway's link to one Kestrova server, and that server's
// part of the live model.
//
// A ServerSession owns one KestrovaClient and one thread. The thread logs in
// (reading the names once per login, and letting the client learn which
// words the server lacks), polls GetState, GetTimer (where the server knows
// it) and GetBoard every poll interval,
// reconnects with a doubling back-off when the server goes away or breaks the
// session, and reports what changed. Commands run on the
// caller's thread: they share the client with the poll under a lock (one
// exchange at a time), write the server's RepState reply into the model and
// wake the thread, so that every change is reported by the session thread,
// once, in the order seen.
//
// Every exchange is bounded in time and length by the client, and a command
// waits for the lock at most one answer's time limit (then it fails as
// Unreachable), so a server that never ends a reply cannot hold a front end's
// thread. A reply past its bounds drops the session.
//
// Thread-safety: every public method may be called from any thread. The
// report callback runs on the session thread, without any lock of the
// session held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Fleet.h"
#include "GatewaySettings.h"
#include "KestrovaClient.h"
#include "Mutex.h"
#include "SessionLock.h"

namespace kestrova::gateway {

// The changes between two views of one server, in the order front ends want
// them: the server's own coming and going first; a server that came online is
// reported alone (its boards are to be re-read).
std::vector<Change> Differences(const ServerInfo& before, const ServerInfo& after);

class ServerSession {
 public:
  using Report = std::function<void(const std::vector<Change>&)>;

  ServerSession(ServerSettings server, SessionSettings timing, Report report);
  ~ServerSession();  // Stop()
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  void Start();
  // Ends the thread; returns within about one answer's time limit.
  void Stop() EXCLUDES(modelMutex_, liveMutex_);

  const std::string& Name() const { return server_.name; }
  ServerInfo Snapshot() const EXCLUDES(modelMutex_);

  Outcome SetRelay(int board, int relay, bool on);
  Outcome Toggle(int board, int relay);
  Outcome Press(int board, int relay);
  Outcome Release(int board, int relay);
  Outcome Pulse(int board, int relay, int tenths);
  Outcome SetState(int board, std::uint8_t state);
  Outcome SetTimer(int board, int relay, bool value, int seconds);

 private:
  void Run();
  bool Connect();
  bool PollOnce();
  void Disconnect(const std::string& why);
  void PublishChanges();
  void SleepUntil(std::chrono::steady_clock::time_point until) EXCLUDES(modelMutex_);
  bool Stopping() const EXCLUDES(modelMutex_);
  // With clientMutex_ held: forgets the client (Stop no longer reaches it).
  void DropClient() REQUIRES(clientMutex_) EXCLUDES(liveMutex_);

  Outcome Check(int board, int relay) const EXCLUDES(modelMutex_);
  // Takes clientMutex_ within one answer's time limit; false when it cannot.
  // The caller then holds it with a SessionHold that adopts it.
  bool LockClient() TRY_ACQUIRE(true, clientMutex_);
  Outcome Send(const std::string& line) EXCLUDES(clientMutex_);
  // Send, with clientMutex_ held; the reply's states into *states when given.
  Outcome SendLocked(const std::string& line, std::vector<BoardState>* states = nullptr) REQUIRES(clientMutex_)
      EXCLUDES(modelMutex_);
  // One exchange on the client, with clientMutex_ held; its RepState reply
  // goes into the model, and into *states when given.
  Outcome Answered(const std::function<StateReply(KestrovaClient&)>& exchange,
                   std::vector<BoardState>* states = nullptr) REQUIRES(clientMutex_) EXCLUDES(modelMutex_);
  Outcome SetRelayLocked(int board, int relay, bool on, std::uint8_t state) REQUIRES(clientMutex_)
      EXCLUDES(modelMutex_);
  bool ApplyPoll(const BoardsPoll& poll, std::chrono::steady_clock::time_point answered, ServerInfo* model) const;

  const ServerSettings server_;
  const SessionSettings timing_;
  const Report report_;

  // Guards client_. Held for one exchange at a time; a toggle holds it for
  // the read of the relay and the command, so that toggles compose.
  mutable SessionLock clientMutex_;
  std::unique_ptr<KestrovaClient> client_ GUARDED_BY(clientMutex_);  // logged in; knows the server's dialect

  // Guards live_: the client logging in or logged in, which Stop interrupts.
  Mutex liveMutex_;
  KestrovaClient* live_ GUARDED_BY(liveMutex_) = nullptr;

  // Guards model_, dirty_ and stop_.
  mutable Mutex modelMutex_;
  CondVar wake_;
  ServerInfo model_ GUARDED_BY(modelMutex_);
  bool dirty_ GUARDED_BY(modelMutex_) = false;
  bool stop_ GUARDED_BY(modelMutex_) = false;

  // Session thread only.
  ServerInfo published_;
  std::string lastProblem_;
  std::thread thread_;
};

}  // namespace kestrova::gateway
