// StoreBench: see StoreBench.h.
#include "StoreBench.h"

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "BenchIo.h"
#include "KestrovaClient.h"
#include "ProcFs.h"
#include "Report.h"
#include "RunningServer.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The store commits within a second of a change: counters are read this
// long after the last one, so that its commit is counted.
constexpr milliseconds kLastCommit{1500};
constexpr milliseconds kSampleEvery{20};  // well under the store's one commit a second
constexpr int kRelay = 0;

struct Phase {
  int perSecond;
  milliseconds length;
};

struct Plans {
  std::vector<Phase> stored;
  std::vector<Phase> plain;  // same rates, shorter: the plain server's wchar per change
};

// Quick plans give 2 changes at the slow rate and 500 at the fast one; the full stored plan gives
// 10 and 5000. Both lists must keep the same rates in the same order, because MeasureStore pairs
// them by index.
Plans PlansFor(bool quick) {
  if (quick)
    return {{{1, milliseconds(2000)}, {1000, milliseconds(500)}}, {{1, milliseconds(2000)}, {1000, milliseconds(500)}}};
  return {{{1, milliseconds(10000)}, {1000, milliseconds(5000)}},
          {{1, milliseconds(3000)}, {1000, milliseconds(2000)}}};
}

std::string FileSystemName(const std::string& path) {
  struct statfs about {};
  if (statfs(path.c_str(), &about) != 0) return "unknown";
  switch (static_cast<unsigned long>(about.f_type)) {
    case EXT4_SUPER_MAGIC: return "ext2/3/4";
    case TMPFS_MAGIC: return "tmpfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case XFS_SUPER_MAGIC: return "xfs";
    case F2FS_SUPER_MAGIC: return "f2fs";
    case JFFS2_SUPER_MAGIC: return "jffs2";
    case SQUASHFS_MAGIC: return "squashfs";
    // An unlisted type is shown by its magic number in hex.
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(about.f_type));
      return hex;
    }
  }
}

// A folder for the state file on a file system with a block device under
// it when there is one: /tmp is often a tmpfs, /var/tmp seldom.
class StateFolder {
 public:
  StateFolder() {
    const char* base = FileSystemName("/tmp") == "tmpfs" ? "/var/tmp" : "/tmp";
    std::string pattern = std::string(base) + "/" + kTempDirPrefix + "XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so afterwards pattern is the real path.
    if (mkdtemp(pattern.data()) == nullptr) ThrowSystemError("mkdtemp " + pattern);
    path_ = pattern;
  }
  // rmdir removes only an empty folder, so the state file and its companions go first; a failed
  // unlink of one that does not exist is ignored. The server must have ended by then, which
  // MeasureStore gets by declaring the folder before its servers.
  ~StateFolder() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((File() + suffix).c_str());
    rmdir(path_.c_str());
  }
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string File() const { return path_ + "/state.db"; }

 private:
  std::string path_;
};

// Counts the changes of a file's modification time, sampled on a thread of
// its own: each commit appends to the WAL, and commits come a second apart
// at the most, so that no two fall into one sample.
class ChangeCounter {
 public:
  // The thread starts while the members are being initialised, so thread_ must stay the last one
  // declared: Run uses the others at once.
  explicit ChangeCounter(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~ChangeCounter() {
    stop_ = true;
    thread_.join();
  }
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;

  long Changes() const { return changes_.load(); }

 private:
  void Run() {
    timespec last{};
    while (!stop_) {
      struct stat status {};
      if (stat(path_.c_str(), &status) == 0 &&
          (status.st_mtim.tv_sec != last.tv_sec || status.st_mtim.tv_nsec != last.tv_nsec)) {
        // The first time stamp seen is the baseline and is not counted: stamps A, A, B, C make 2
        // changes. Until the file exists stat fails and there is no baseline yet.
        if (last.tv_sec != 0 || last.tv_nsec != 0) ++changes_;
        last = status.st_mtim;
      }
      std::this_thread::sleep_for(kSampleEvery);
    }
  }

  const std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<long> changes_{0};
  std::thread thread_;
};

// Throws when the counters cannot be read; MeasureStore probes them first, so that a kernel
// without them leads to a skipped measurement instead.
testsupport::IoCounters Counters(pid_t pid) {
  testsupport::IoCounters counters;
  if (!testsupport::ReadIoCounters(pid, &counters)) ThrowSystemError("reading /proc/" + std::to_string(pid) + "/io");
  return counters;
}

std::unique_ptr<testsupport::RunningServer> StartServer(const std::string& serverPath, const std::string& stateFile) {
  testsupport::ServerOptions options;
  options.program = serverPath;
  options.password = "bench";
  testsupport::BoardSpec board{"Store", true, "<Relay idx=\"1\" Name=\"Lamp\" Description=\"Flipped\"/>", {}};
  board.sim.name = "Store";
  options.boards = {board};
  // An empty path leaves the attributes out, which gives the plain reference server.
  if (!stateFile.empty()) options.serverAttributes = " StateFile=\"" + stateFile + "\" StartState=\"restore\"";
  try {
    return std::make_unique<testsupport::RunningServer>(options);
  } catch (const std::runtime_error& error) {
    throw BenchError(error.what());
  }
}

struct PhaseResult {
  long changes = 0;
  // Not less than the phase length: 2 changes at one per second are made at 0 s and 1 s but count
  // over 2 s, giving 1 per second.
  double seconds = 0;  // of the changes alone
  // These bracket the changes and also the wait for the last commit.
  testsupport::IoCounters before, after;
  long commits = 0;
};

// Flips the relay at phase.perSecond (paced, not faster) for phase.length,
// then waits for the last commit.
PhaseResult RunPhase(testsupport::RunningServer& server, const Phase& phase, const ChangeCounter* commits) {
  PhaseResult result;
  try {
    kestrova::KestrovaClient client(3000);
    client.Open("127.0.0.1", server.Port(), server.Password());
    const long commitsBefore = commits ? commits->Changes() : 0;
    // Read after the login, so that its traffic is not charged to the changes.
    result.before = Counters(server.Server().Pid());
    const Clock::time_point start = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / phase.perSecond;
    bool on = true;
    // Each due time is computed from start, not from the previous change, so delays do not add up:
    // at 1000 per second the change after the first 250 is due at 250 ms, and a late loop catches
    // up without sleeping. The schedule, not the clock, ends the loop, so 1000 per second over 500
    // ms makes 500 changes however long they take.
    for (Clock::time_point next = start; next < start + phase.length; next = start + period * result.changes) {
      std::this_thread::sleep_until(next);
      client.SetRelay(0, kRelay, on);
      on = !on;
      ++result.changes;
    }
    // The changes ran late when the server could not keep up.
    result.seconds =
        std::chrono::duration<double>(std::max<Clock::duration>(Clock::now() - start, phase.length)).count();
    std::this_thread::sleep_for(kLastCommit);
    result.after = Counters(server.Server().Pid());
    // The counter runs on across phases, so a phase's share is a difference.
    result.commits = commits ? commits->Changes() - commitsBefore : 0;
  } catch (const kestrova::ClientError& error) {
    throw BenchError(std::string("state file measurement: ") + error.what());
  }
  return result;
}

double PerChange(long long delta, long changes) {
  return changes > 0 ? static_cast<double>(delta) / static_cast<double>(changes) : 0;
}

}  // namespace

// Measures a server with a state file first, then one without at the same rates, whose wchar shows
// what a change writes apart from the state file. The first server ends with its block, so the two
// do not run side by side.
StoreFigures MeasureStore(const std::string& serverPath, bool quick) {
  const Plans plans = PlansFor(quick);
  StoreFigures figures;
  StateFolder folder;
  figures.fileSystem = FileSystemName(folder.Path()) + " (" + folder.Path() + ")";
  {
    std::unique_ptr<testsupport::RunningServer> server = StartServer(serverPath, folder.File());
    testsupport::IoCounters probe;
    if (!testsupport::ReadIoCounters(server->Server().Pid(), &probe)) {
      figures.skipped = "/proc/<pid>/io cannot be read (kernel without task I/O accounting?)";
      return figures;
    }
    // Declared after the server and thus destroyed before it, so sampling ends before the server
    // is stopped.
    const ChangeCounter commits(folder.File() + "-wal");
    for (const Phase& phase : plans.stored) {
      const PhaseResult run = RunPhase(*server, phase, &commits);
      StoreRate rate;
      rate.perSecond = phase.perSecond;
      rate.changes = run.changes;
      rate.achievedPerSecond = run.seconds > 0 ? static_cast<double>(run.changes) / run.seconds : 0;
      rate.writeBytesPerChange = PerChange(run.after.writeBytes - run.before.writeBytes, run.changes);
      rate.wcharPerChange = PerChange(run.after.wchar - run.before.wchar, run.changes);
      // Commits are counted through the closing wait too, so it belongs in the divisor: 10 commits
      // in a 10 s phase are 10 / 11.5, about 0.87 per second.
      rate.commitsPerSecond =
          static_cast<double>(run.commits) / (run.seconds + std::chrono::duration<double>(kLastCommit).count());
      figures.rates.push_back(rate);
    }
  }
  std::unique_ptr<testsupport::RunningServer> plain = StartServer(serverPath, "");
  for (std::size_t i = 0; i < plans.plain.size(); ++i) {
    const PhaseResult run = RunPhase(*plain, plans.plain[i], nullptr);
    // rates[i] was pushed by stored phase i, so plain must not have more phases than stored.
    figures.rates[i].plainWcharPerChange = PerChange(run.after.wchar - run.before.wchar, run.changes);
  }
  return figures;
}

void AddStoreRows(Table& table, const StoreFigures& figures) {
  table.Section(
      "state file, per relay change (SetRelay, paced): bytes from the server's /proc/<pid>/io; state file on " +
      figures.fileSystem + "; wchar reference: the same server without a state file");
  // A skipped measurement has no rates; one row carries the reason as its note.
  if (!figures.skipped.empty()) {
    table.Add(Row{"not measured", std::nullopt, std::nullopt, Goal::None(), 0, figures.skipped});
    return;
  }
  for (const StoreRate& rate : figures.rates) {
    const std::string at = std::to_string(rate.perSecond) + (rate.perSecond == 1 ? " change/s" : " changes/s");
    table.Add(Row{at + ": changes made per second", rate.achievedPerSecond, std::nullopt, Goal::None(), 1, ""});
    table.Add(Row{at + ": write_bytes per change", rate.writeBytesPerChange, std::nullopt, Goal::None(), 1,
                  "block layer only"});
    table.Add(Row{at + ": wchar per change", rate.wcharPerChange, rate.plainWcharPerChange, Goal::None(), 1, ""});
    table.Add(Row{at + ": commits per second", rate.commitsPerSecond, std::nullopt, Goal::None(), 2,
                  "WAL changes seen every 20 ms"});
  }
}

}  // namespace bench
