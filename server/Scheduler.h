// Scheduler: runs the schedules of the settings file on the device itself,
// so that lights, pumps and heating switch on time while the home-automation
// host, the network or the broker is down.
//
// One thread waits on the steady clock for the next run and reads the wall
// clock only to place the runs (cron's local time, sunrise and sunset), at
// least every recheck interval, so that a step of the wall clock is noticed
// within that interval. Nothing runs while the wall clock is not trusted
// (ClockCheck); the first trusted minute runs as any other, and is said once
// on standard output.
//
// Each schedule keeps a cursor: the wall-clock second up to which its runs
// are done. A run falls due when the clock has passed it; it runs once, and
// the cursor moves to the clock. So a clock stepped back never runs a
// schedule twice (the cursor stays ahead until the clock catches up), and a
// clock stepped forward over a run makes it once, late: any action within
// kLateGrace, a level action (on, off) with CatchUp however late. The same
// holds for the start: the cursor begins at the start's minute, or at the
// last run the state file remembers, whichever is later, so a restart
// within a minute does not run that minute's schedule again. At the first
// trusted minute, each relay whose newest level run (of any schedule on the
// relay) was missed while the server was not running, and whose schedule
// has CatchUp, gets that action once.
//
// Sun runs are rounded to the nearest whole minute. A day without the sun
// event (polar day or night) is skipped, and said once per such spell.
//
// Ownership: owns its thread (stopped and joined by the destructor) and a
// copy of the schedules; refers to the store (may be null), which must
// outlive it. The run callback does the switching (through the server's
// RelayKeeper) under a CauseScope naming the schedule. Thread rules: Runs
// may be called from any thread; Start and Tick from one thread at a time,
// Tick only while the thread is not started (tests).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "Protocol.h"
#include "ScheduleSettings.h"
#include "StateStore.h"

class Scheduler {
 public:
  using WallClock = std::function<std::time_t()>;
  // Switches the schedule's relay as its action says; false when nothing
  // could be sent (the board absent, an interlock refused the switch-on).
  using Run = std::function<bool(const ScheduleSettings& schedule)>;

  // A run missed by a clock step or a stall this long or less is made late;
  // a longer miss only by a level action with CatchUp.
  static constexpr std::time_t kLateGrace = std::time_t{15} * 60;
  // How far back a catch-up looks for the newest level run.
  static constexpr std::time_t kCatchUpReach = std::time_t{400} * 24 * 3600;

  struct Options {
    ClockCheck clockCheck = ClockCheck::Plausible;
    std::optional<Place> place;  // needed by Sun schedules
    // The earliest time a plausible clock may read: the build date.
    std::time_t earliestPlausible = BuildTime();
    WallClock wallClock;                 // empty: time()
    std::function<bool()> kernelSynced;  // empty: adjtimex
    StateStore* store = nullptr;         // keeps the last runs; null: nothing kept
    // The last runs the state file remembers (StoredState::values).
    std::map<std::string, std::string> storedValues;
    std::chrono::milliseconds recheck{10000};
  };

  Scheduler(std::vector<ScheduleSettings> schedules, Run run, Options options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread; without schedules, none is started.
  void Start();
  // One round at the wall clock's time now: what Start's thread does each
  // time it wakes. For tests that move an injected clock.
  void Tick() EXCLUDES(mutex_);

  // What GetSched lists: one entry per schedule, in the settings' order.
  std::vector<kestrova::protocol::ScheduleRun> Runs() const EXCLUDES(mutex_);

  // The day the program was built, 00:00 UTC.
  static std::time_t BuildTime();
  // Whether the kernel says its clock is synchronised (adjtimex).
  static bool KernelClockSynced();
  // The key under which the state file keeps a schedule's last run.
  static std::string LastRunKey(const ScheduleSettings& schedule);

 private:
  struct Entry {
    ScheduleSettings settings;
    std::string cause;  // "schedule <name>", referred to by CauseScope
    std::time_t cursor = 0;
    std::time_t lastRun = 0;             // 0: never
    std::optional<std::time_t> nextRun;  // after cursor; nullopt: none
    bool sunMissing = false;             // a polar spell was said
  };

  std::time_t Now() const;
  bool ClockTrusted(std::time_t now) const;
  // The schedule's first run strictly after `after`, and its newest at or
  // before `at`.
  std::optional<std::time_t> NextAfter(const Entry& entry, std::time_t after) const;
  std::optional<std::time_t> LatestAtOrBefore(const Entry& entry, std::time_t at) const;
  void Trust(std::time_t now) REQUIRES(mutex_);
  void CatchUp(std::time_t minuteStart) REQUIRES(mutex_);
  void SayPolar(Entry& entry, std::time_t now) REQUIRES(mutex_);
  // Runs the entry's action with the lock let go, then records the run.
  void RunEntry(std::size_t index, std::time_t now, const char* why) REQUIRES(mutex_);
  std::chrono::milliseconds UntilNextWake(std::time_t now) const REQUIRES(mutex_);
  void Loop() EXCLUDES(mutex_);

  const Run run_;
  const Options options_;

  mutable Mutex mutex_;
  CondVar wake_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  bool trusted_ GUARDED_BY(mutex_) = false;
  bool saidUntrusted_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// The run callback of a server: the action through the keeper of commander,
// under a CauseScope naming the schedule.
class Commander;
Scheduler::Run RunThroughKeeper(Commander& commander);
