// StateStore: what the server must remember across a restart, kept in one
// SQLite file: each board's last known relay state, every pending deadline
// (the switch a pulse, an auto-off or a timer still owes a relay, with its
// due time on the wall clock so that it means the same after a restart),
// the history of relay changes, and a key/value table for what later
// versions add. The schema is versioned
// through PRAGMA user_version; Open brings an older file up to date, step by
// step, and refuses one written by a newer version.
//
// Writes are cheap for the caller: RecordState, AddDeadline, RemoveDeadline
// and AddHistory only change a pending set in memory. A writer thread commits
// that set in one transaction, within one interval (a second) of a change and
// at most once per interval, however many changes come: a router's flash sees
// one small write a second at most. A commit that fails (full or read-only
// file system, a vanished folder) is reported once, through the report
// callback, and its changes stay pending for the next round, where newer
// changes to the same board or relay win over them.
//
// Crash safety: WAL journal with synchronous=FULL. A commit is on the medium
// when it returns, so a kill -9 or a power loss loses at most the changes not
// yet committed: those of the last interval. NORMAL would spare the one fsync
// per commit but lose, on power loss, every commit the kernel had not yet
// written back (up to half a minute by default); the bytes written are nearly
// the same either way, since every commit appends its own WAL frames (of
// 1 KiB pages, to keep them few), so the fsync a second is the price of "at
// most the last second".
//
// One server per file: the connection runs in exclusive locking mode and
// writes at Open, so it holds the file's lock until it closes; a second Open
// of the file, from this or another process, fails after waiting lockWait
// with "locked by another server", and never writes to it. The kernel drops
// the lock of a killed process, so no stale lock file is left behind, and the
// exclusive mode keeps the WAL index in memory instead of a -shm file on
// flash.
//
// A bad file never throws and never ends the program: Open hands back a text
// naming the file and the reason, leaves the file as it was, and the server
// goes on without a store.
//
// Ownership: the store owns its SQLite connection and its writer thread;
// destroying it stops the thread, commits what is pending and closes the file.
// The history is kept within its bounds (HistoryDays, HistoryEntries): each
// commit that adds to it prunes the oldest entries beyond the count, and the
// first commit after Open, then one an hour, those beyond the age; reads
// never show an entry beyond the age. While commits fail, the entries not yet written
// wait in memory, at most kMaxPendingHistory of them (the oldest go first).
//
// Thread rules: RecordState, AddDeadline, RemoveDeadline, AddHistory, RecordValue,
// ReadHistory, Flush, Load and CommitCount may be called from any thread. The report callback runs on the
// writer thread, or on a thread calling Flush, without the store's locks held,
// so it may log but must not call back into the store.
#pragma once

#include <atomic>
#include <deque>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Protocol.h"

struct sqlite3;

// Wall-clock milliseconds since the epoch: survives a restart, unlike the
// steady clock.
using WallMillis = std::int64_t;
WallMillis WallNow();

struct StoredBoard {
  int board = 0;
  std::uint8_t state = 0;  // bit n: relay n on
  WallMillis storedAt = 0;
  bool operator==(const StoredBoard& other) const;
};

enum class DeadlineKind { Pulse, AutoOff, Timer };

// What a relay is owed: at dueAt, relay of board goes to valueAfter.
struct Deadline {
  int board = 0;
  int relay = 0;  // 0-7
  bool valueAfter = false;
  WallMillis dueAt = 0;
  DeadlineKind kind = DeadlineKind::Pulse;
  bool operator==(const Deadline& other) const;
};

// One entry of the history of relay changes; its time is wall-clock
// milliseconds.
using HistoryEntry = kestrova::protocol::AuditEntry;

struct StoredState {
  std::vector<StoredBoard> boards;  // by board
  std::vector<Deadline> deadlines;  // by board, then relay
  // The key/value table (RecordValue): what later additions keep, such as
  // the schedules' last runs.
  std::map<std::string, std::string> values;
};

class StateStore {
 public:
  using Report = std::function<void(const std::string& line)>;

  struct Options {
    // Commits come at most this often, and this soon after a change.
    std::chrono::milliseconds commitInterval{1000};
    // How long Open waits for a file another connection holds.
    std::chrono::milliseconds lockWait{2000};
    // The history's bounds: entries older than historyDays days and all but
    // the newest historyEntries entries are pruned.
    int historyDays = 30;
    long historyEntries = 100000;
    // Gets one line when commits start failing and one when they work again;
    // empty: the line goes to standard error.
    Report report;
  };

  struct Opened {
    std::unique_ptr<StateStore> store;  // null when Open failed
    std::string error;                  // names the file and the reason
    // The file is another server's: this server should not start, whereas a
    // bad file only costs it its memory.
    bool locked = false;
  };

  // Opens path, creating it when missing, and starts the writer thread.
  static Opened Open(const std::string& path, const Options& options);
  static Opened Open(const std::string& path) { return Open(path, Options()); }

  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::string& Path() const { return path_; }

  // What the file holds now, without the changes still pending; meant for
  // start-up. nullopt (and *error) when it cannot be read.
  std::optional<StoredState> Load(std::string* error = nullptr);

  // Pending changes; out-of-range boards or relays are ignored.
  void RecordState(int board, std::uint8_t state);
  // Replaces the deadline of the same board and relay.
  void AddDeadline(const Deadline& deadline);
  void RemoveDeadline(int board, int relay);
  // Appends an entry to the history.
  void AddHistory(const HistoryEntry& entry);
  // Sets the value kept under key in the key/value table (keys and values
  // of at most kMaxValueLength bytes; longer ones are ignored).
  void RecordValue(const std::string& key, const std::string& value);
  static constexpr std::size_t kMaxValueLength = 1024;
  static constexpr std::size_t kMaxPendingHistory = 10000;

  // The newest entries of the history, newest first, those still pending
  // included: count of them, of one board when board >= 0, and of one relay
  // of it when relay >= 0 as well. nullopt when the file cannot be read.
  std::optional<std::vector<HistoryEntry>> ReadHistory(int count, int board, int relay);

  // Commits what is pending now, ignoring the interval (for shutdown). False
  // when the commit failed; the changes then stay pending.
  bool Flush();

  // Transactions committed since Open returned (Open's schema work aside).
  unsigned long CommitCount() const;

 private:
  using RelayKey = std::pair<int, int>;  // board, relay
  struct Pending {
    std::map<int, StoredBoard> boards;
    std::map<RelayKey, std::optional<Deadline>> deadlines;  // nullopt: remove
    std::deque<HistoryEntry> history;                       // oldest first
    std::map<std::string, std::string> values;
    bool Empty() const { return boards.empty() && deadlines.empty() && history.empty() && values.empty(); }
  };
  struct Statements;

  StateStore(std::string path, sqlite3* db, const Options& options);
  static std::string Prepare(sqlite3* db, const Options& options);
  static std::string Migrate(sqlite3* db, long long version);
  static int CountCommit(void* store);
  bool CommitPending(std::string* error);
  bool Write(const Pending& pending, std::string* error);
  bool WriteHistory(const Pending& pending, bool pruneByAge, std::string* error);
  static constexpr std::chrono::hours kAgePruneEvery{1};
  void Requeue(Pending failed);
  void ReportOutcome(bool ok, const std::string& error);
  void WriterLoop();

  const std::string path_;
  const Options options_;

  std::mutex dbMutex_;  // the connection and its statements
  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
  // When the history was last pruned by age (see WriteHistory).
  std::optional<std::chrono::steady_clock::time_point> agePrunedAt_;

  mutable std::mutex mutex_;  // the pending set and the writer's state
  std::condition_variable changed_;
  Pending pending_;
  bool stopping_ = false;

  std::atomic<bool> failing_{false};  // a failure was reported, no success since
  std::atomic<unsigned long> commits_{0};
  std::thread writer_;
};
