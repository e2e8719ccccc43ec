#include "StateStore.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SystemError.h"

namespace {

// "KSTR": marks the file as this server's, so that another program's
// database is refused rather than given our tables.
constexpr int kApplicationId = 0x4B535452;

// One entry per schema version: entry n brings a file from version n to n+1.
// Later additions (a history of changes, schedules' last runs) append an
// entry; an entry once released never changes.
const char* const kMigrations[] = {
    "CREATE TABLE board_state("
    " board INTEGER PRIMARY KEY CHECK(board >= 0),"
    " state INTEGER NOT NULL CHECK(state BETWEEN 0 AND 255),"
    " stored_at INTEGER NOT NULL);"
    "CREATE TABLE deadline("
    " board INTEGER NOT NULL CHECK(board >= 0),"
    " relay INTEGER NOT NULL CHECK(relay BETWEEN 0 AND 7),"
    " value_after INTEGER NOT NULL CHECK(value_after IN (0, 1)),"
    " due_at INTEGER NOT NULL,"
    " kind TEXT NOT NULL CHECK(kind IN ('pulse', 'auto-off', 'timer')),"
    " PRIMARY KEY(board, relay)) WITHOUT ROWID;"
    "CREATE TABLE setting(key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;",
    // The history of relay changes, in the order they were made (id). No
    // index: each would add a page to every commit's write, and the queries
    // read backwards from the newest id, which the table is ordered by.
    "CREATE TABLE history("
    " id INTEGER PRIMARY KEY,"
    " at INTEGER NOT NULL,"
    " board INTEGER NOT NULL CHECK(board >= 0),"
    " relay INTEGER NOT NULL CHECK(relay BETWEEN 0 AND 7),"
    " value INTEGER NOT NULL CHECK(value IN (0, 1)),"
    " cause TEXT NOT NULL);",
};
constexpr int kSchemaVersion = static_cast<int>(sizeof(kMigrations) / sizeof(kMigrations[0]));

// A checkpoint every 256 pages (1 MiB) keeps the WAL small on a small
// flash; after one, the WAL file is cut back to this size.
const char* const kTuning =
    "PRAGMA synchronous=FULL;"
    "PRAGMA wal_autocheckpoint=256;"
    "PRAGMA journal_size_limit=1048576;";

const char* KindName(DeadlineKind kind) {
  switch (kind) {
    case DeadlineKind::Pulse: return "pulse";
    case DeadlineKind::AutoOff: return "auto-off";
    case DeadlineKind::Timer: return "timer";
  }
  return "pulse";
}

std::optional<DeadlineKind> KindFromName(const unsigned char* name) {
  if (name == nullptr) return std::nullopt;
  for (const DeadlineKind kind : {DeadlineKind::Pulse, DeadlineKind::AutoOff, DeadlineKind::Timer}) {
    if (std::strcmp(reinterpret_cast<const char*>(name), KindName(kind)) == 0) return kind;
  }
  return std::nullopt;
}

// SQLite's reason, with the system's when it has one ("disk I/O error (No
// space left on device)").
std::string Reason(sqlite3* db, int rc) {
  if (db == nullptr) return sqlite3_errstr(rc);
  std::string reason = sqlite3_errmsg(db);
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) reason = "locked by another server (" + reason + ")";
  if (code == SQLITE_CORRUPT) reason = "corrupt (" + reason + ")";
  if (code == SQLITE_READONLY) reason = "read-only (" + reason + ")";
  const int systemError = sqlite3_system_errno(db);
  if (systemError != 0) reason += " (" + SystemErrorText(systemError) + ")";
  return reason;
}

std::string Named(const std::string& path, const std::string& reason) { return "state file " + path + ": " + reason; }

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  *error = Reason(db, rc);
  return false;
}

// Owns one prepared statement.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepare(sqlite3* db, const char* sql, std::string* error) {
    if (stmt_ != nullptr) return true;
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc == SQLITE_OK) return true;
    *error = Reason(db, rc);
    return false;
  }
  sqlite3_stmt* Get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs a prepared statement to its end, then resets it for the next use.
bool RunToEnd(sqlite3* db, sqlite3_stmt* stmt, std::string* error) {
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) *error = Reason(db, rc);  // before the reset clears the system's error
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE;
}

// The first column of the first row a query answers, as text.
bool QueryText(sqlite3* db, const char* sql, std::string* value, std::string* error) {
  Statement stmt;
  if (!stmt.Prepare(db, sql, error)) return false;
  const int rc = sqlite3_step(stmt.Get());
  if (rc != SQLITE_ROW) {
    *error = Reason(db, rc);
    return false;
  }
  const unsigned char* text = sqlite3_column_text(stmt.Get(), 0);
  *value = text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
  return true;
}

bool QueryInt(sqlite3* db, const char* sql, long long* value, std::string* error) {
  std::string text;
  if (!QueryText(db, sql, &text, error)) return false;
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

bool ValidRelay(int board, int relay) { return board >= 0 && relay >= 0 && relay <= 7; }

constexpr WallMillis kDayMs = 86400000;

bool MatchesFilter(const HistoryEntry& entry, int board, int relay) {
  if (board >= 0 && entry.board != board) return false;
  return relay < 0 || entry.relay == relay;
}

}  // namespace

WallMillis WallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool StoredBoard::operator==(const StoredBoard& other) const {
  return board == other.board && state == other.state && storedAt == other.storedAt;
}

bool Deadline::operator==(const Deadline& other) const {
  return board == other.board && relay == other.relay && valueAfter == other.valueAfter && dueAt == other.dueAt &&
         kind == other.kind;
}

struct StateStore::Statements {
  Statement begin, commit, putBoard, putDeadline, dropDeadline, putValue;
  Statement putHistory, pruneByAge, pruneByCount;
  // The history's newest entries: of all relays, of a board, of a relay.
  Statement readAll, readBoard, readRelay;
};

StateStore::Opened StateStore::Open(const std::string& path, const Options& options) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::string error = rc == SQLITE_OK ? Prepare(db, options) : Reason(db, rc);
  if (!error.empty()) {
    const bool locked = (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY;
    sqlite3_close(db);
    return {nullptr, Named(path, error), locked};
  }
  return {std::unique_ptr<StateStore>(new StateStore(path, db, options)), {}, false};
}

// Locks the file, checks that it is this server's and sound, switches it
// to WAL and brings its schema up to date. Nothing is written before the
// checks pass, so that a refused file stays as it was. Empty when all went
// well, else the reason.
std::string StateStore::Prepare(sqlite3* db, const Options& options) {
  std::string error;
  if (sqlite3_db_readonly(db, "main") == 1) return "read-only (no write permission or a read-only file system)";
  sqlite3_busy_timeout(db, static_cast<int>(options.lockWait.count()));
  if (!Exec(db, "PRAGMA locking_mode=EXCLUSIVE;", &error)) return error;
  long long version = 0;
  long long application = 0;
  long long objects = 0;
  if (!QueryInt(db, "PRAGMA user_version;", &version, &error) ||
      !QueryInt(db, "PRAGMA application_id;", &application, &error) ||
      !QueryInt(db, "SELECT count(*) FROM sqlite_schema;", &objects, &error)) {
    return error;
  }
  if (application != kApplicationId && (application != 0 || objects != 0)) {
    return "not a state file of this server (another program's database)";
  }
  if (version > kSchemaVersion || version < 0) {
    return "written by a newer version (schema " + std::to_string(version) + ", this server knows up to " +
           std::to_string(kSchemaVersion) + ")";
  }
  std::string check;
  if (!QueryText(db, "PRAGMA quick_check(1);", &check, &error)) return error;
  if (check != "ok") return "corrupt (" + check + ")";
  std::string mode;
  // Small pages: a commit appends each page it changed to the WAL, and a
  // commit here changes a few rows. Takes effect for a new file only.
  if (!Exec(db, "PRAGMA page_size=1024;", &error)) return error;
  if (!QueryText(db, "PRAGMA journal_mode=WAL;", &mode, &error)) return error;
  if (mode != "wal") return "cannot use a WAL journal (journal mode stays " + mode + ")";
  if (!Exec(db, kTuning, &error)) return error;
  return Migrate(db, version);
}

// Runs the migrations from version on, in one transaction.
std::string StateStore::Migrate(sqlite3* db, long long version) {
  std::string error;
  // The write lock, taken here and kept (exclusive mode), shuts out any
  // second server from now on.
  if (!Exec(db, "BEGIN IMMEDIATE;", &error)) return error;
  for (long long step = version; error.empty() && step < kSchemaVersion; ++step) {
    Exec(db, kMigrations[step], &error);
  }
  if (error.empty()) {
    const std::string stamp = "PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                              ";PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
    if (Exec(db, stamp.c_str(), &error)) Exec(db, "COMMIT;", &error);
  }
  if (!error.empty() && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  return error;
}

StateStore::StateStore(std::string path, sqlite3* db, const Options& options)
    : path_(std::move(path)), options_(options), db_(db), statements_(std::make_unique<Statements>()) {
  sqlite3_commit_hook(db_, &StateStore::CountCommit, this);
  writer_ = std::thread([this] { WriterLoop(); });
}

StateStore::~StateStore() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
  Flush();
  statements_.reset();
  sqlite3_close(db_);
}

int StateStore::CountCommit(void* store) {
  static_cast<StateStore*>(store)->commits_.fetch_add(1, std::memory_order_relaxed);
  return 0;  // let the commit go on
}

unsigned long StateStore::CommitCount() const { return commits_.load(std::memory_order_relaxed); }

void StateStore::RecordState(int board, std::uint8_t state) {
  if (board < 0) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    pending_.boards[board] = StoredBoard{board, state, WallNow()};
  }
  changed_.notify_one();
}

void StateStore::RecordValue(const std::string& key, const std::string& value) {
  if (key.empty() || key.size() > kMaxValueLength || value.size() > kMaxValueLength) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    pending_.values[key] = value;
  }
  changed_.notify_one();
}

void StateStore::AddDeadline(const Deadline& deadline) {
  if (!ValidRelay(deadline.board, deadline.relay)) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    pending_.deadlines[{deadline.board, deadline.relay}] = deadline;
  }
  changed_.notify_one();
}

void StateStore::AddHistory(const HistoryEntry& entry) {
  if (!ValidRelay(entry.board, entry.relay)) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    pending_.history.push_back(entry);
    if (pending_.history.size() > kMaxPendingHistory) pending_.history.pop_front();
  }
  changed_.notify_one();
}

void StateStore::RemoveDeadline(int board, int relay) {
  if (!ValidRelay(board, relay)) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    pending_.deadlines[{board, relay}] = std::nullopt;
  }
  changed_.notify_one();
}

bool StateStore::Flush() {
  std::string error;
  const bool ok = CommitPending(&error);
  ReportOutcome(ok, error);
  return ok;
}

// Takes the pending set and commits it. The connection's lock is held from
// taking the set to putting it back on failure, so that two commits (the
// writer's and a Flush) never write in the opposite order to the changes.
bool StateStore::CommitPending(std::string* error) {
  const std::lock_guard<std::mutex> holdDb(dbMutex_);
  Pending batch;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    batch.boards.swap(pending_.boards);
    batch.deadlines.swap(pending_.deadlines);
    batch.history.swap(pending_.history);
    batch.values.swap(pending_.values);
  }
  if (batch.Empty()) return true;
  if (Write(batch, error)) return true;
  Requeue(std::move(batch));
  return false;
}

bool StateStore::Write(const Pending& pending, std::string* error) {
  Statements& s = *statements_;
  if (!s.begin.Prepare(db_, "BEGIN IMMEDIATE;", error) || !s.commit.Prepare(db_, "COMMIT;", error) ||
      !s.putBoard.Prepare(db_, "INSERT OR REPLACE INTO board_state(board, state, stored_at) VALUES (?, ?, ?);",
                          error) ||
      !s.putDeadline.Prepare(
          db_, "INSERT OR REPLACE INTO deadline(board, relay, value_after, due_at, kind) VALUES (?, ?, ?, ?, ?);",
          error) ||
      !s.dropDeadline.Prepare(db_, "DELETE FROM deadline WHERE board = ? AND relay = ?;", error) ||
      !s.putValue.Prepare(db_, "INSERT OR REPLACE INTO setting(key, value) VALUES (?, ?);", error)) {
    return false;
  }
  bool ok = RunToEnd(db_, s.begin.Get(), error);
  for (auto it = pending.boards.begin(); ok && it != pending.boards.end(); ++it) {
    sqlite3_bind_int(s.putBoard.Get(), 1, it->second.board);
    sqlite3_bind_int(s.putBoard.Get(), 2, it->second.state);
    sqlite3_bind_int64(s.putBoard.Get(), 3, it->second.storedAt);
    ok = RunToEnd(db_, s.putBoard.Get(), error);
  }
  for (auto it = pending.deadlines.begin(); ok && it != pending.deadlines.end(); ++it) {
    if (it->second) {
      const Deadline& d = *it->second;
      sqlite3_bind_int(s.putDeadline.Get(), 1, d.board);
      sqlite3_bind_int(s.putDeadline.Get(), 2, d.relay);
      sqlite3_bind_int(s.putDeadline.Get(), 3, d.valueAfter ? 1 : 0);
      sqlite3_bind_int64(s.putDeadline.Get(), 4, d.dueAt);
      sqlite3_bind_text(s.putDeadline.Get(), 5, KindName(d.kind), -1, SQLITE_STATIC);
      ok = RunToEnd(db_, s.putDeadline.Get(), error);
    } else {
      sqlite3_bind_int(s.dropDeadline.Get(), 1, it->first.first);
      sqlite3_bind_int(s.dropDeadline.Get(), 2, it->first.second);
      ok = RunToEnd(db_, s.dropDeadline.Get(), error);
    }
  }
  for (auto it = pending.values.begin(); ok && it != pending.values.end(); ++it) {
    sqlite3_bind_text(s.putValue.Get(), 1, it->first.c_str(), static_cast<int>(it->first.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s.putValue.Get(), 2, it->second.c_str(), static_cast<int>(it->second.size()), SQLITE_TRANSIENT);
    ok = RunToEnd(db_, s.putValue.Get(), error);
  }
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  const bool pruneByAge = !agePrunedAt_ || now - *agePrunedAt_ >= kAgePruneEvery;
  if (ok) ok = WriteHistory(pending, pruneByAge, error);
  if (ok) ok = RunToEnd(db_, s.commit.Get(), error);
  if (!ok && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  if (ok && pruneByAge) agePrunedAt_ = now;
  return ok;
}

// Inside Write's transaction: the new entries, then the pruning. Ids grow
// with each entry and only the oldest are pruned by count, so the count
// bound is one comparison with the newest id. The age bound reads the whole
// table, so it runs in the first commit after Open and then once in
// kAgePruneEvery; the queries leave out older entries meanwhile. A clock step
// can make it prune out of order, which leaves fewer entries, never more.
bool StateStore::WriteHistory(const Pending& pending, bool pruneByAge, std::string* error) {
  if (pending.history.empty() && !pruneByAge) return true;
  Statements& s = *statements_;
  if (!s.putHistory.Prepare(db_, "INSERT INTO history(at, board, relay, value, cause) VALUES (?, ?, ?, ?, ?);",
                            error) ||
      !s.pruneByAge.Prepare(db_, "DELETE FROM history WHERE at < ?;", error) ||
      !s.pruneByCount.Prepare(db_, "DELETE FROM history WHERE id <= (SELECT max(id) FROM history) - ?;", error)) {
    return false;
  }
  bool ok = true;
  for (auto it = pending.history.begin(); ok && it != pending.history.end(); ++it) {
    sqlite3_bind_int64(s.putHistory.Get(), 1, it->atMs);
    sqlite3_bind_int(s.putHistory.Get(), 2, it->board);
    sqlite3_bind_int(s.putHistory.Get(), 3, it->relay);
    sqlite3_bind_int(s.putHistory.Get(), 4, it->value ? 1 : 0);
    sqlite3_bind_text(s.putHistory.Get(), 5, it->cause.data(), static_cast<int>(it->cause.size()), SQLITE_STATIC);
    ok = RunToEnd(db_, s.putHistory.Get(), error);
  }
  if (!ok) return false;
  if (pruneByAge) {
    sqlite3_bind_int64(s.pruneByAge.Get(), 1, WallNow() - options_.historyDays * kDayMs);
    if (!RunToEnd(db_, s.pruneByAge.Get(), error)) return false;
  }
  sqlite3_bind_int64(s.pruneByCount.Get(), 1, options_.historyEntries);
  return RunToEnd(db_, s.pruneByCount.Get(), error);
}

// Under the connection's lock no commit is half done, so the pending
// entries and the file's are, together, the whole history; the pending ones
// are the newer.
std::optional<std::vector<HistoryEntry>> StateStore::ReadHistory(int count, int board, int relay) {
  std::vector<HistoryEntry> newest;
  if (count <= 0) return newest;
  const std::lock_guard<std::mutex> holdDb(dbMutex_);
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = pending_.history.rbegin(); it != pending_.history.rend(); ++it) {
      if (static_cast<int>(newest.size()) >= count) return newest;
      if (MatchesFilter(*it, board, relay)) newest.push_back(*it);
    }
  }
  const char* const columns = "SELECT at, board, relay, value, cause FROM history WHERE at >= ?1";
  Statements& s = *statements_;
  Statement& read = board < 0 ? s.readAll : relay < 0 ? s.readBoard : s.readRelay;
  const std::string sql = std::string(columns) +
                          (board < 0   ? ""
                           : relay < 0 ? " AND board = ?3"
                                       : " AND board = ?3 AND relay = ?4") +
                          " ORDER BY id DESC LIMIT ?2;";
  std::string error;
  if (!read.Prepare(db_, sql.c_str(), &error)) return std::nullopt;
  sqlite3_stmt* stmt = read.Get();
  sqlite3_bind_int64(stmt, 1, WallNow() - options_.historyDays * kDayMs);
  sqlite3_bind_int(stmt, 2, count - static_cast<int>(newest.size()));
  if (board >= 0) sqlite3_bind_int(stmt, 3, board);
  if (board >= 0 && relay >= 0) sqlite3_bind_int(stmt, 4, relay);
  int rc = SQLITE_DONE;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* cause = sqlite3_column_text(stmt, 4);
    newest.push_back(HistoryEntry{sqlite3_column_int64(stmt, 0), sqlite3_column_int(stmt, 1),
                                  sqlite3_column_int(stmt, 2), sqlite3_column_int(stmt, 3) != 0,
                                  cause != nullptr ? reinterpret_cast<const char*>(cause) : ""});
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc != SQLITE_DONE) return std::nullopt;
  return newest;
}

// Puts a batch that failed back; a change made since to the same board or
// relay is newer and stays.
void StateStore::Requeue(Pending failed) {
  const std::lock_guard<std::mutex> hold(mutex_);
  pending_.boards.merge(failed.boards);
  pending_.deadlines.merge(failed.deadlines);
  pending_.values.merge(failed.values);  // newer values stay
  // The failed entries are older than any added since.
  failed.history.insert(failed.history.end(), pending_.history.begin(), pending_.history.end());
  pending_.history.swap(failed.history);
  while (pending_.history.size() > kMaxPendingHistory) pending_.history.pop_front();
}

void StateStore::ReportOutcome(bool ok, const std::string& error) {
  std::string line;
  if (!ok && !failing_.exchange(true)) {
    line = Named(path_, "cannot write: " + error + "; changes are kept in memory and retried");
  } else if (ok && failing_.exchange(false)) {
    line = Named(path_, "written again");
  }
  if (line.empty()) return;
  if (options_.report) {
    options_.report(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Commits at most once per interval and within one interval of a change: a
// change after a quiet interval is committed at once, later ones gather until
// the interval since the last commit has passed.
void StateStore::WriterLoop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastCommit = Clock::now() - options_.commitInterval;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !pending_.Empty(); });
    if (changed_.wait_until(lock, lastCommit + options_.commitInterval, [this] { return stopping_; })) return;
    lock.unlock();
    lastCommit = Clock::now();
    std::string error;
    const bool ok = CommitPending(&error);
    ReportOutcome(ok, error);
    lock.lock();
  }
}

std::optional<StoredState> StateStore::Load(std::string* error) {
  std::string reason;
  StoredState state;
  const std::lock_guard<std::mutex> holdDb(dbMutex_);
  Statement boards;
  Statement deadlines;
  Statement values;
  bool ok = boards.Prepare(db_, "SELECT board, state, stored_at FROM board_state ORDER BY board;", &reason) &&
            deadlines.Prepare(
                db_, "SELECT board, relay, value_after, due_at, kind FROM deadline ORDER BY board, relay;", &reason) &&
            values.Prepare(db_, "SELECT key, CAST(value AS TEXT) FROM setting;", &reason);
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(boards.Get())) == SQLITE_ROW) {
    sqlite3_stmt* row = boards.Get();
    state.boards.push_back(StoredBoard{sqlite3_column_int(row, 0),
                                       static_cast<std::uint8_t>(sqlite3_column_int(row, 1)),
                                       sqlite3_column_int64(row, 2)});
  }
  if (ok && rc != SQLITE_DONE) {
    reason = Reason(db_, rc);
    ok = false;
  }
  while (ok && (rc = sqlite3_step(deadlines.Get())) == SQLITE_ROW) {
    sqlite3_stmt* row = deadlines.Get();
    const std::optional<DeadlineKind> kind = KindFromName(sqlite3_column_text(row, 4));
    if (!kind) continue;  // the table's checks keep these out; a hand-edited file is not trusted
    state.deadlines.push_back(Deadline{sqlite3_column_int(row, 0), sqlite3_column_int(row, 1),
                                       sqlite3_column_int(row, 2) != 0, sqlite3_column_int64(row, 3), *kind});
  }
  if (ok && rc != SQLITE_DONE) {
    reason = Reason(db_, rc);
    ok = false;
  }
  while (ok && (rc = sqlite3_step(values.Get())) == SQLITE_ROW) {
    sqlite3_stmt* row = values.Get();
    const unsigned char* key = sqlite3_column_text(row, 0);
    const unsigned char* value = sqlite3_column_text(row, 1);
    if (key == nullptr || value == nullptr) continue;
    state.values[reinterpret_cast<const char*>(key)] = reinterpret_cast<const char*>(value);
  }
  if (ok && rc != SQLITE_DONE) {
    reason = Reason(db_, rc);
    ok = false;
  }
  if (ok) return state;
  if (error != nullptr) *error = Named(path_, reason);
  return std::nullopt;
}
