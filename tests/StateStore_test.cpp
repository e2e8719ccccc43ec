// The state store: what it keeps across a close and a kill -9, how often it
// commits, and the files it refuses (each refused with its name and reason,
// and left as it was).
#include "StateStore.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "TempDir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// The bytes of a file; empty for anything else.
std::string ReadAll(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<StateStore> OpenOrFail(const std::string& path, const StateStore::Options& options = {}) {
  StateStore::Opened opened = StateStore::Open(path, options);
  EXPECT_TRUE(opened.store) << opened.error;
  return std::move(opened.store);
}

// The library's own full check, on a file no store holds.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Children for what must not touch this process: its resource limits, a
// second holder of a file's lock, a kill -9. The caller holds no store when it
// forks, so that the child inherits no SQLite connection and no thread.
pid_t StartChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The child's exit status (-signal when a signal ended it); a child still
// running after limit is killed.
int WaitForChild(pid_t pid, milliseconds limit = milliseconds(30000)) {
  if (pid < 0) return -1000;
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit, milliseconds(5));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1001;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

int RunInChild(const std::function<int()>& body) { return WaitForChild(StartChild(body)); }

// One byte through a pipe, waiting up to limit for it.
bool ReadByte(int fd, milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return poll(&ready, 1, static_cast<int>(limit.count())) == 1 && read(fd, &byte, 1) == 1;
}

TEST(StateStore, KeepsStatesAndDeadlinesAcrossReopen) {
  TempDir dir;
  const std::string path = dir.PathOf("state.db");
  const WallMillis before = WallNow();
  const WallMillis week = before + 604800LL * 1000;
  {
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    const auto empty = store->Load();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->boards.empty() && empty->deadlines.empty());
    store->RecordState(0, 0x01);
    store->RecordState(0, 0x00);  // the later change wins
    store->RecordState(1, 0xA5);
    store->RecordState(300, 0xFF);
    store->RecordState(-1, 0x11);  // ignored: no such board
    store->AddDeadline({0, 0, false, before + 500, DeadlineKind::Pulse});
    store->AddDeadline({0, 7, true, week, DeadlineKind::Timer});
    store->AddDeadline({1, 3, false, before + 1000, DeadlineKind::AutoOff});
    store->AddDeadline({1, 3, true, before + 2000, DeadlineKind::Timer});  // replaces the one above
    store->AddDeadline({2, 4, false, before, DeadlineKind::Pulse});
    store->RemoveDeadline(2, 4);
    store->AddDeadline({1, 8, true, week, DeadlineKind::Timer});  // ignored: no relay 8
    store->AddDeadline({1, -1, true, week, DeadlineKind::Timer});
  }  // closing commits what is pending
  const WallMillis after = WallNow();
  EXPECT_EQ(IntegrityCheck(path), "ok");

  auto store = OpenOrFail(path);
  ASSERT_TRUE(store);
  std::string error;
  const auto loaded = store->Load(&error);
  ASSERT_TRUE(loaded) << error;
  ASSERT_EQ(loaded->boards.size(), 3u);
  const int boards[] = {0, 1, 300};
  const std::uint8_t states[] = {0x00, 0xA5, 0xFF};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded->boards[i].board, boards[i]);
    EXPECT_EQ(loaded->boards[i].state, states[i]);
    EXPECT_GE(loaded->boards[i].storedAt, before);
    EXPECT_LE(loaded->boards[i].storedAt, after);
  }
  const std::vector<Deadline> deadlines = {{0, 0, false, before + 500, DeadlineKind::Pulse},
                                           {0, 7, true, week, DeadlineKind::Timer},
                                           {1, 3, true, before + 2000, DeadlineKind::Timer}};
  EXPECT_EQ(loaded->deadlines, deadlines);
}

// ---------------------------------------------------------------------------
// The history of relay changes

HistoryEntry Entry(WallMillis at, int board, int relay, const std::string& cause) {
  return HistoryEntry{at, board, relay, relay % 2 == 0, cause};
}

std::vector<std::string> Causes(const std::optional<std::vector<HistoryEntry>>& entries) {
  std::vector<std::string> causes;
  if (entries) {
    for (const HistoryEntry& entry : *entries) causes.push_back(entry.cause);
  }
  return causes;
}

// An entry older than the days kept goes, whatever its place (a clock that
// stepped back made it); then all but the newest entries by count; the ones
// kept are in the file, as a reopen shows.
TEST(StateStore, HistoryIsPrunedByAgeAndByCountOldestFirst) {
  TempDir dir;
  const std::string path = dir.PathOf("state.db");
  StateStore::Options options;
  options.historyDays = 1;
  options.historyEntries = 5;
  const WallMillis now = WallNow();
  const WallMillis twoDaysAgo = now - 2 * 86400000LL;
  {
    std::unique_ptr<StateStore> store = OpenOrFail(path, options);
    for (const char* cause : {"a", "b", "c"}) store->AddHistory(Entry(now, 0, 1, cause));
    store->AddHistory(Entry(twoDaysAgo, 0, 1, "old"));
    for (const char* cause : {"e", "f", "g", "h"}) store->AddHistory(Entry(now, 0, 1, cause));
    ASSERT_TRUE(store->Flush());
    EXPECT_EQ(Causes(store->ReadHistory(100, -1, -1)), (std::vector<std::string>{"h", "g", "f", "e"}));
  }
  std::unique_ptr<StateStore> store = OpenOrFail(path, options);
  EXPECT_EQ(Causes(store->ReadHistory(100, -1, -1)), (std::vector<std::string>{"h", "g", "f", "e"}));
  EXPECT_EQ(Causes(store->ReadHistory(2, -1, -1)), (std::vector<std::string>{"h", "g"}));
}

// Entries still waiting for their commit are read with the committed ones,
// newest first, through every filter, and a count that spans both.
TEST(StateStore, HistoryReadsPendingAndCommittedEntriesAsOne) {
  TempDir dir;
  StateStore::Options options;
  options.commitInterval = std::chrono::hours(1);  // nothing commits but Flush
  std::unique_ptr<StateStore> store = OpenOrFail(dir.PathOf("state.db"), options);
  const WallMillis now = WallNow();
  store->AddHistory(Entry(now, 0, 1, "committed 0/1"));
  store->AddHistory(Entry(now, 1, 1, "committed 1/1"));
  ASSERT_TRUE(store->Flush());
  store->AddHistory(Entry(now, 0, 2, "pending 0/2"));
  store->AddHistory(Entry(now, 1, 1, "pending 1/1"));
  store->AddHistory(Entry(now, 0, 9, "a relay that does not exist"));
  struct Row {
    int count, board, relay;
    std::vector<std::string> causes;
  };
  const Row rows[] = {
      {10, -1, -1, {"pending 1/1", "pending 0/2", "committed 1/1", "committed 0/1"}},
      {3, -1, -1, {"pending 1/1", "pending 0/2", "committed 1/1"}},
      {1, -1, -1, {"pending 1/1"}},
      {10, 0, -1, {"pending 0/2", "committed 0/1"}},
      {10, 1, 1, {"pending 1/1", "committed 1/1"}},
      {10, 1, 2, {}},
      {10, 7, -1, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Causes(store->ReadHistory(row.count, row.board, row.relay)), row.causes)
        << row.count << " " << row.board << " " << row.relay;
  }
}

TEST(StateStore, ChangesLandWithoutFlushAtMostOneCommitPerInterval) {
  TempDir dir;
  const std::string path = dir.PathOf("state.db");
  auto store = OpenOrFail(path);  // the default interval: one second
  ASSERT_TRUE(store);
  const unsigned long base = store->CommitCount();
  const auto start = Clock::now();
  int changes = 0;
  while (Clock::now() - start < milliseconds(2500)) {
    for (int i = 0; i < 100; ++i, ++changes) {
      store->RecordState(changes % 4, static_cast<std::uint8_t>(changes));
      store->AddDeadline({0, changes % 8, true, changes, DeadlineKind::Timer});
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  // Commits start an interval apart at least, the first at the first change.
  const unsigned long commits = store->CommitCount() - base;
  const auto elapsed = Clock::now() - start;
  const unsigned long bound = static_cast<unsigned long>(elapsed / seconds(1)) + 1;
  EXPECT_LE(commits, bound) << changes << " changes";
  EXPECT_GE(commits, 1u) << "nothing committed while changes came for 2.5 s";

  // The last changes reach the file on their own.
  const int last = changes - 1;
  EXPECT_TRUE(Eventually(
      [&] {
        const auto loaded = store->Load();
        return loaded && loaded->boards.size() == 4 &&
               loaded->boards[last % 4].state == static_cast<std::uint8_t>(last) && loaded->deadlines.size() == 8 &&
               loaded->deadlines[last % 8].dueAt == last;
      },
      milliseconds(10000), milliseconds(50)));
}

// A file the store must refuse: how it is made, and what the reason says.
struct BadFile {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // returns the path to open
  const char* reason;
  bool needsPermissions;  // only meaningful when not running as root
};

// A store file with enough rows to span several pages, closed cleanly.
std::string MakeStoreFile(const TempDir& dir) {
  const std::string path = dir.PathOf("state.db");
  auto store = OpenOrFail(path);
  for (int board = 0; board < 400; ++board) {
    store->RecordState(board, static_cast<std::uint8_t>(board));
    for (int relay = 0; relay < 8; ++relay)
      store->AddDeadline({board, relay, true, board * 8 + relay, DeadlineKind::Timer});
  }
  store.reset();
  return path;
}

long FileSize(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return static_cast<long>(info.st_size);
}

std::string Overwrite(const std::string& path, long offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd >= 0) {
    const ssize_t written = pwrite(fd, bytes.data(), bytes.size(), offset);
    close(fd);
    if (written == static_cast<ssize_t>(bytes.size())) return path;
  }
  ADD_FAILURE() << "cannot change " << path;
  return path;
}

std::string RandomBytes(std::size_t count) {
  std::mt19937 random(21);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

const BadFile kBadFiles[] = {
    {"random bytes", [](const TempDir& d) { return d.WriteFile("state.db", RandomBytes(8192)); }, "not a database",
     false},
    {"text", [](const TempDir& d) { return d.WriteFile("state.db", std::string(200, 'x') + "\n"); }, "not a database",
     false},
    {"truncated",
     [](const TempDir& d) {
       const std::string path = MakeStoreFile(d);
       EXPECT_EQ(truncate(path.c_str(), FileSize(path) / 2), 0);
       return path;
     },
     "corrupt", false},
    {"pages overwritten",
     [](const TempDir& d) {
       const std::string path = MakeStoreFile(d);
       const long size = FileSize(path);
       return Overwrite(path, size / 4, RandomBytes(static_cast<std::size_t>(size / 4)));
     },
     "corrupt", false},
    {"another program's database",
     [](const TempDir& d) {
       const std::string path = d.PathOf("other.db");
       Sql(path, "CREATE TABLE contacts(name TEXT);");
       return path;
     },
     "another program's database", false},
    {"a newer schema",
     [](const TempDir& d) {
       const std::string path = MakeStoreFile(d);
       Sql(path, "PRAGMA user_version=99;");
       return path;
     },
     "newer version", false},
    {"missing folder", [](const TempDir& d) { return d.PathOf("no-such-folder/state.db"); }, "unable to open", false},
    {"a folder", [](const TempDir& d) { return d.MakeDir("state.db"); }, "unable to open", false},
    // /proc takes no new files, whoever asks: a state file that cannot be
    // created even by root.
    {"cannot be created", [](const TempDir&) { return std::string("/proc/kestrova-state.db"); }, "unable to open",
     false},
    {"read-only file",
     [](const TempDir& d) {
       const std::string path = MakeStoreFile(d);
       chmod(path.c_str(), 0444);
       return path;
     },
     "read-only", true},
    {"read-only folder",
     [](const TempDir& d) {
       const std::string folder = d.MakeDir("ro");
       chmod(folder.c_str(), 0555);
       return folder + "/state.db";
     },
     "unable to open", true},
};

TEST(StateStore, RefusesBadFilesNamingThemAndLeavesThemAlone) {
  for (const BadFile& row : kBadFiles) {
    SCOPED_TRACE(row.name);
    if (row.needsPermissions && geteuid() == 0) continue;  // root writes regardless of modes
    TempDir dir;
    const std::string path = row.make(dir);
    const std::string bytes = ReadAll(path);
    const StateStore::Opened opened = StateStore::Open(path);
    EXPECT_FALSE(opened.store);
    EXPECT_FALSE(opened.locked);
    EXPECT_NE(opened.error.find("state file " + path + ": "), std::string::npos) << opened.error;
    EXPECT_NE(opened.error.find(row.reason), std::string::npos) << opened.error;
    EXPECT_TRUE(ReadAll(path) == bytes) << "a refused file was changed";
    chmod(dir.PathOf("ro").c_str(), 0755);  // so that TempDir can remove it
  }
}

// Exit statuses of the children below: 0 when all went as expected.
enum ChildResult { kOk = 0, kOpenFailed, kOpenSucceeded, kWrongReason, kNoReport, kReportedTwice, kNotRecovered };

TEST(StateStore, FullFileSystemRefusesANewFile) {
  TempDir dir;
  const std::string path = dir.PathOf("state.db");
  // A file size limit of 0 fails every write as a full file system would.
  const int result = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &none);
    const StateStore::Opened opened = StateStore::Open(path);
    if (opened.store) return kOpenSucceeded;
    if (opened.error.find("state file " + path + ": ") == std::string::npos) return kWrongReason;
    if (opened.error.find("File too large") == std::string::npos) return kWrongReason;
    return kOk;
  });
  EXPECT_EQ(result, kOk);
}

TEST(StateStore, FailingCommitsAreReportedOnceKeptAndRetried) {
  TempDir dir;
  const std::string path = dir.PathOf("state.db");
  const int result = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    std::mutex mutex;
    std::vector<std::string> lines;
    StateStore::Options options;
    options.commitInterval = milliseconds(50);
    options.report = [&](const std::string& line) {
      const std::lock_guard<std::mutex> hold(mutex);
      lines.push_back(line);
    };
    const auto count = [&] {
      const std::lock_guard<std::mutex> hold(mutex);
      return lines.size();
    };
    StateStore::Opened opened = StateStore::Open(path, options);
    if (!opened.store) return kOpenFailed;
    StateStore& store = *opened.store;
    // Writes past the limit fail with EFBIG, which SQLite reports as an I/O
    // error.
    const rlimit none{0, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &none);
    store.RecordState(0, 0x0F);
    store.AddDeadline({0, 2, false, 1234, DeadlineKind::AutoOff});
    if (!Eventually([&] { return count() >= 1; }, milliseconds(10000))) return kNoReport;
    // Rounds go on failing, each retrying, with no further line.
    for (int round = 0; round < 5; ++round) {
      store.RecordState(1, static_cast<std::uint8_t>(round));
      std::this_thread::sleep_for(milliseconds(60));
    }
    if (store.Flush() || count() != 1) return kReportedTwice;
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &unlimited);
    if (!Eventually([&] { return count() == 2; }, milliseconds(10000))) return kNotRecovered;
    const auto loaded = store.Load();
    const std::vector<Deadline> deadlines = {{0, 2, false, 1234, DeadlineKind::AutoOff}};
    if (!loaded || loaded->boards.size() != 2 || loaded->boards[0].state != 0x0F || loaded->boards[1].state != 4 ||
        loaded->deadlines != deadlines) {
      return kNotRecovered;
    }
    const std::lock_guard<std::mutex> hold(mutex);
    if (lines[0].find("state file " + path + ": cannot write: ") != 0 ||
        lines[0].find("disk I/O error") == std::string::npos || lines[1] != "state file " + path + ": written again") {
      std::fprintf(stderr, "reported: %s\n%s\n", lines[0].c_str(), lines[1].c_str());
      return kWrongReason;
    }
    return kOk;
  });
  EXPECT_EQ(result, kOk);
}

TEST(StateStore, ASecondStoreOnTheFileFailsAndTheFirstKeepsIt) {
  TempDir dir;
  const std::string path = dir.PathOf("state.db");
  StateStore::Options quick;
  quick.lockWait = milliseconds(300);
  // The first server in another process, the real case: the file system's
  // lock keeps this process out.
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
  const pid_t first = StartChild([&] {
    StateStore::Opened opened = StateStore::Open(path);
    if (!opened.store) return kOpenFailed;
    opened.store->RecordState(0, 0x3C);
    if (!opened.store->Flush() || write(toParent[1], "o", 1) != 1) return kNotRecovered;
    if (!ReadByte(toChild[0], milliseconds(30000))) return kNotRecovered;
    opened.store->RecordState(1, 0xC3);  // still its file after the second Open
    return opened.store->Flush() ? kOk : kNotRecovered;
  });
  ASSERT_GT(first, 0);
  ASSERT_TRUE(ReadByte(toParent[0], milliseconds(30000))) << "the first store did not open";
  const StateStore::Opened second = StateStore::Open(path, quick);
  EXPECT_FALSE(second.store);
  EXPECT_TRUE(second.locked);
  EXPECT_EQ(second.error.find("state file " + path + ": locked by another server"), 0u) << second.error;
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  EXPECT_EQ(WaitForChild(first), kOk);
  for (const int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  EXPECT_EQ(IntegrityCheck(path), "ok");

  // In this process too: SQLite's own bookkeeping shuts out a second
  // connection.
  auto again = OpenOrFail(path);
  ASSERT_TRUE(again);
  const StateStore::Opened third = StateStore::Open(path, quick);
  EXPECT_FALSE(third.store);
  EXPECT_TRUE(third.locked);
  EXPECT_NE(third.error.find("locked by another server"), std::string::npos) << third.error;
  const auto loaded = again->Load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->boards.size(), 2u);
  EXPECT_EQ(loaded->boards[0].state, 0x3C);
  EXPECT_EQ(loaded->boards[1].state, 0xC3);
}

// The crash test's writer changes boards and a deadline in a fixed sequence:
// step n sets board (n - 1) % kBoards to n & 0xff, then gives board 0 relay 0 a
// deadline due at n. Every state it ever had is one of these steps, or the
// moment between the two halves of a step.
constexpr int kBoards = 5;

std::vector<std::uint8_t> StatesAtStep(long long step) {
  std::vector<std::uint8_t> states;
  for (int board = 0; board < kBoards; ++board) {
    const long long last = step - ((step - 1 - board) % kBoards + kBoards) % kBoards;
    if (last < 1) break;
    states.push_back(static_cast<std::uint8_t>(last & 0xff));
  }
  return states;
}

// Opens the store, writes to report the step it holds, goes on from there
// and writes the step of every Flush that succeeded, until it is killed.
int CrashWriter(const std::string& path, int report) {
  StateStore::Options options;
  options.commitInterval = milliseconds(20);  // many commits for the kill to land in
  StateStore::Opened opened = StateStore::Open(path, options);
  if (!opened.store) return kOpenFailed;
  const auto loaded = opened.store->Load();
  if (!loaded) return kOpenFailed;
  long long step = loaded->deadlines.empty() ? 0 : loaded->deadlines[0].dueAt;
  if (write(report, &step, sizeof step) != sizeof step) return kOk;  // open, and holding step
  for (;;) {
    ++step;
    opened.store->RecordState(static_cast<int>((step - 1) % kBoards), static_cast<std::uint8_t>(step & 0xff));
    opened.store->AddDeadline({0, 0, true, step, DeadlineKind::Timer});
    if (step % 1000 == 0 && opened.store->Flush()) {
      if (write(report, &step, sizeof step) != sizeof step) return kOk;
    }
    if (step % 100 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST(StateStore, SurvivesKillNineAtRandomPoints) {
  TempDir dir;
  const std::string path = dir.PathOf("state.db");
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  long long lastStep = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      _exit(CrashWriter(path, pipeFds[1]));
    }
    ASSERT_GT(pid, 0);
    close(pipeFds[1]);
    // The kill lands while it writes, however slowly it opened.
    pollfd opened{pipeFds[0], POLLIN, 0};
    const bool started = poll(&opened, 1, 30000) == 1;
    if (started) std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(20, 400)(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the writer did not open the store";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended with status " << WEXITSTATUS(status);
    long long flushed = 0;
    long long step = 0;
    while (read(pipeFds[0], &step, sizeof step) == sizeof step) flushed = step;
    close(pipeFds[0]);

    ASSERT_EQ(IntegrityCheck(path), "ok");
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    const auto loaded = store->Load();
    ASSERT_TRUE(loaded);
    const long long due = loaded->deadlines.empty() ? 0 : loaded->deadlines.back().dueAt;
    EXPECT_LE(loaded->deadlines.size(), 1u);
    EXPECT_GE(due, flushed) << "a flushed step was lost";
    EXPECT_GE(due, lastStep) << "the store went back";
    std::vector<std::uint8_t> states;
    for (const StoredBoard& board : loaded->boards) states.push_back(board.state);
    EXPECT_TRUE(states == StatesAtStep(due) || states == StatesAtStep(due + 1))
        << "the boards do not match step " << due;
    lastStep = due;
  }
  EXPECT_GT(lastStep, 0) << "nothing was ever committed";
}

}  // namespace
