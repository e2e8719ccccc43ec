// ServerSession: the gateway's link to one Kestrova server, and that server's
// part of the live model.
//
// A ServerSession owns one KestrovaClient and one thread. The thread logs in
// (reading the names once per login, and letting the client learn which
// words the server lacks), polls GetState, GetTimer (where the server knows
// it) and GetBoard every poll interval,
// reads the newest entries of the server's history of relay changes at login
// and after a poll round that saw a state change or followed a command,
// reads the schedules the server runs (GetSched) at login, then at most once
// a minute and right after a schedule's next run has passed,
// reconnects with a doubling back-off when the server goes away or breaks the
// session, and reports what changed.
// Unless the settings turn it off, the session asks the server to push its
// changes (SetWatch) before the first poll, and between polls waits on the
// server's socket: each pushed RepState or RepBoard line goes into the model
// at once and is reported as a poll's would be (a state change also has the
// history and the pending switches read again). Once a pushed line has come,
// proving that the server pushes, the poll runs only every watchCheckMs as a
// check; a server that never pushes (one without the word ignores it) keeps
// being polled every poll interval. Commands run on the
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
// Each command first names its actor to the server (SetActor) under the same
// hold of the client, unless the session already carries that name.
//
// Thread-safety: every public method may be called from any thread. The
// report callback runs on the session thread, without any lock of the
// session held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Descriptor.h"
#include "DurationHistogram.h"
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

// actor as the server takes it: every byte that is not printable ASCII, and
// every blank, becomes '_', and the text is cut to protocol::kMaxActorLength.
std::string SafeActor(const std::string& actor);

// The newest entry of each relay among entries (newest first) into model's
// relays; entries of boards or relays model lacks are skipped.
void ApplyHistory(const std::vector<AuditEntry>& entries, ServerInfo* model);

// runs into model: its list, and each relay's soonest next run (the first
// listed among equals); runs on boards or relays model lacks are listed only.
void ApplySchedules(std::vector<ScheduleRun> runs, ServerInfo* model);

// When a session that read runs at readAt, nowUnix seconds on the wall clock,
// reads them again: a minute later, or once the soonest next run still to
// come has passed by kAfterScheduledRun, whichever is first. A next run
// already past when read does not count, so that a server slow to move it on
// is not asked at every poll.
std::chrono::steady_clock::time_point NextScheduleRead(const std::vector<ScheduleRun>& runs,
                                                       std::chrono::steady_clock::time_point readAt,
                                                       std::int64_t nowUnix);
constexpr std::chrono::seconds kScheduleReadInterval{60};
// Time for the server to carry a run out and move its next run on.
constexpr std::chrono::seconds kAfterScheduledRun{2};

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

  Outcome SetRelay(int board, int relay, bool on, const std::string& actor = {});
  Outcome Toggle(int board, int relay, const std::string& actor = {});
  Outcome Press(int board, int relay, const std::string& actor = {});
  Outcome Release(int board, int relay, const std::string& actor = {});
  Outcome Pulse(int board, int relay, int tenths, const std::string& actor = {});
  Outcome SetState(int board, std::uint8_t state, const std::string& actor = {});
  Outcome SetTimer(int board, int relay, bool value, int seconds, const std::string& actor = {});
  History GetHistory(int count, std::optional<int> board, std::optional<int> relay) EXCLUDES(modelMutex_);
  // Reconnections and command round trips so far.
  SessionCounts Counts() const;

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
  Outcome Send(const std::string& line, const std::string& actor) EXCLUDES(clientMutex_);
  // Names actor to the server unless the session already carries it; false
  // when the client is gone or the line could not be sent (then dropped).
  bool NameActor(const std::string& actor) REQUIRES(clientMutex_);
  // With clientMutex_ held, on the session thread: the history's entries
  // since newestHistoryMs_ (or the newest kMaxAuditCount), into the model.
  void ReadNewHistory() REQUIRES(clientMutex_) EXCLUDES(modelMutex_);
  // With clientMutex_ held, on the session thread: the schedules, into the
  // model, and when to read them next.
  void ReadSchedules() REQUIRES(clientMutex_) EXCLUDES(modelMutex_);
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
  // Until until: publishes the model's changes, takes the server's pushed
  // lines and does the reads they (or a command) make due, waking at once
  // for each. False when the session was lost (then disconnected).
  bool AwaitServer(std::chrono::steady_clock::time_point until) EXCLUDES(clientMutex_, modelMutex_);
  // With clientMutex_ held: every pushed line held or waiting, into the
  // model, noting the reads they (or a command) make due. True when more
  // may be held than one call takes. Throws ClientError.
  bool TakePushed() REQUIRES(clientMutex_) EXCLUDES(modelMutex_);
  // With clientMutex_ held: the reads owed, once they are allowed, and the
  // schedules when due. True when it read anything. Throws ClientError.
  bool ReadOwed() REQUIRES(clientMutex_) EXCLUDES(modelMutex_);
  // Between two polls: the poll interval, or the check interval once the
  // server has shown that it pushes.
  std::chrono::milliseconds PollPeriod() const;
  // Wakes the session thread: from a wait on the model or on the server.
  void Wake();

  const ServerSettings server_;
  const SessionSettings timing_;
  const Report report_;

  // Guards client_. Held for one exchange at a time; a toggle holds it for
  // the read of the relay and the command, so that toggles compose.
  mutable SessionLock clientMutex_;
  std::unique_ptr<KestrovaClient> client_ GUARDED_BY(clientMutex_);  // logged in; knows the server's dialect
  std::string actor_ GUARDED_BY(clientMutex_);                       // the actor client_'s session carries

  // Guards live_: the client logging in or logged in, which Stop interrupts.
  Mutex liveMutex_;
  KestrovaClient* live_ GUARDED_BY(liveMutex_) = nullptr;

  // Guards model_, dirty_, historyDue_ and stop_.
  mutable Mutex modelMutex_;
  CondVar wake_;
  ServerInfo model_ GUARDED_BY(modelMutex_);
  bool dirty_ GUARDED_BY(modelMutex_) = false;
  bool historyDue_ GUARDED_BY(modelMutex_) = false;  // a command was answered since the history was read
  bool stop_ GUARDED_BY(modelMutex_) = false;

  // Counted where the events happen; read by Counts from any thread.
  std::atomic<std::uint64_t> reconnects_{0};
  DurationHistogram commandTimes_;

  // Written by Wake, read by the session thread's wait on the server.
  UniqueFd wakeFd_;

  // Session thread only.
  UniqueFd serverFd_;     // a copy of the logged-in client's socket, to wait on
  bool pushing_ = false;  // the server has pushed a line in this login
  // A pushed change or a command owes a read of the history and the pending
  // switches, allowed once a poll interval.
  bool readsOwed_ = false;
  std::chrono::steady_clock::time_point readsAllowedAt_{};
  bool loggedInBefore_ = false;
  ServerInfo published_;
  std::string lastProblem_;
  std::int64_t newestHistoryMs_ = 0;                          // time of the newest history entry read in this login
  std::chrono::steady_clock::time_point nextScheduleRead_{};  // when a server that runs schedules is asked again
  std::thread thread_;
};

}  // namespace kestrova::gateway
