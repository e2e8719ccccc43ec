/*
 * Runs the schedules on a thread of their own. Loop alternates between Tick, which makes the runs
 * that are due, and a wait for the soonest next run, the recheck interval or the destructor.
 * Nothing runs until the clock is trusted; Trust then sets each entry's cursor, the time up to
 * which its runs are settled, and Tick looks for runs after it. mutex_ guards the entries and is
 * let go while run_ switches a relay, so Runs can answer meanwhile. RunThroughKeeper makes a run_
 * that goes through the RelayKeeper.
 */
#include "Scheduler.h"

#include <sys/timex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ChangeCause.h"
#include "Commander.h"

namespace {

constexpr std::time_t kMinute = 60;

// The remainder of a negative time is negative, so a minute is added and the remainder taken
// again: -30 goes to -60, not to 0, and 125 goes to 120.
std::time_t MinuteStart(std::time_t t) { return t - ((t % kMinute) + kMinute) % kMinute; }

// "2026-12-18 16:05" in local time.
std::string LocalText(std::time_t t) {
  std::tm local{};
  char text[32] = "?";
  if (localtime_r(&t, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// The result is a literal or points into buffer, so it must not outlive the buffer.
const char* ActionText(const ScheduleAction& action, char* buffer, std::size_t size) {
  switch (action.kind) {
    case ScheduleActionKind::On: return "on";
    case ScheduleActionKind::Off: return "off";
    case ScheduleActionKind::Pulse: std::snprintf(buffer, size, "pulse:%d", action.amount); return buffer;
    case ScheduleActionKind::OnFor: std::snprintf(buffer, size, "on-for:%d", action.amount); return buffer;
    case ScheduleActionKind::OffFor: std::snprintf(buffer, size, "off-for:%d", action.amount); return buffer;
  }
  return "?";
}

// The sun run nearest to exact, on a whole minute.
std::time_t RoundToMinute(std::time_t exact) { return MinuteStart(exact + kMinute / 2); }

}  // namespace

Scheduler::Scheduler(std::vector<ScheduleSettings> schedules, Run run, Options options)
    : run_(std::move(run)), options_(std::move(options)) {
  MutexLock lock(mutex_);
  for (ScheduleSettings& settings : schedules) {
    Entry entry;
    // Reads the name before settings is moved from on the next line; after that only
    // entry.settings holds it.
    entry.cause = "schedule " + settings.name;
    entry.settings = std::move(settings);
    const auto stored = options_.storedValues.find(LastRunKey(entry.settings));
    if (stored != options_.storedValues.end()) {
      // Text that does not begin with a number reads as 0, which leaves the schedule as never run.
      const long long value = std::strtoll(stored->second.c_str(), nullptr, 10);
      if (value > 0) entry.lastRun = static_cast<std::time_t>(value);
    }
    entries_.push_back(std::move(entry));
  }
}

// stopping_ is set under the mutex under which Loop tests it before waiting, so the wake-up cannot
// be missed. A Tick under way is finished first and join waits for it, so whatever run_ uses must
// still exist here.
Scheduler::~Scheduler() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

// Call it at most once: assigning over a running std::thread ends the program.
void Scheduler::Start() {
  {
    MutexLock lock(mutex_);
    if (entries_.empty()) return;
  }
  thread_ = std::thread([this] { Loop(); });
}

// Gives, for example, "schedule-last-run 0 lights". The constructor finds a stored run by the same
// key, so a renamed schedule, or one whose board index changes, starts as never run.
std::string Scheduler::LastRunKey(const ScheduleSettings& schedule) {
  return "schedule-last-run " + std::to_string(schedule.board) + " " + schedule.name;
}

std::time_t Scheduler::BuildTime() {
  // __DATE__ is "Mmm dd yyyy".
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  std::tm day{};
  const char* month = std::strstr(kMonths, std::string(date, 3).c_str());
  // The offset of the month's three letters, divided by three, is the month counted from 0: "Apr"
  // lies at 9 and gives 3.
  day.tm_mon = month != nullptr ? static_cast<int>(month - kMonths) / 3 : 0;
  day.tm_mday = static_cast<int>(std::strtol(date + 4, nullptr, 10));
  day.tm_year = static_cast<int>(std::strtol(date + 7, nullptr, 10)) - 1900;
  return timegm(&day);
}

bool Scheduler::KernelClockSynced() {
  // Zeroed modes make adjtimex only read the clock's state, which needs no privilege. A failed
  // call counts as not synchronised.
  struct timex state {};
  const int clock = adjtimex(&state);
  return clock != -1 && clock != TIME_ERROR && (state.status & STA_UNSYNC) == 0;
}

std::time_t Scheduler::Now() const { return options_.wallClock ? options_.wallClock() : std::time(nullptr); }

// Tick asks only until the first yes; steps of the clock after that are handled by the cursors.
bool Scheduler::ClockTrusted(std::time_t now) const {
  switch (options_.clockCheck) {
    case ClockCheck::Plausible: return now >= options_.earliestPlausible;
    case ClockCheck::Kernel: return options_.kernelSynced ? options_.kernelSynced() : KernelClockSynced();
    case ClockCheck::None: return true;
  }
  return true;
}

std::optional<std::time_t> Scheduler::NextAfter(const Entry& entry, std::time_t after) const {
  const ScheduleSettings& s = entry.settings;
  if (s.cron) return s.cron->NextAfter(after);
  if (!s.sun || !options_.place) return std::nullopt;
  // The exact runs from half a minute before: the first whose minute lies
  // after `after`; two runs of a day are hours apart, so a few steps do.
  std::time_t from = after - kMinute / 2;
  for (int step = 0; step < 4; ++step) {
    const std::optional<std::time_t> exact = NextSunRun(*s.sun, *options_.place, s.days, from);
    if (!exact) return std::nullopt;
    const std::time_t rounded = RoundToMinute(*exact);
    // With after at 06:00:00, a sunrise at 06:00:20 rounds to 06:00, which is not later, so the
    // next search starts from 06:00:20.
    if (rounded > after) return rounded;
    from = *exact;
  }
  return std::nullopt;
}

// A sun run rounds to a minute at or before `at` exactly when the event lies
// before the half minute after at's minute starts. A cron expression has no
// backward search: halve the span between a time with a run after it up to
// `at` and one without, down to a second; the run after the first is then
// the newest.
std::optional<std::time_t> Scheduler::LatestAtOrBefore(const Entry& entry, std::time_t at) const {
  const ScheduleSettings& s = entry.settings;
  if (s.sun) {
    if (!options_.place) return std::nullopt;
    // For at 06:00:45 the search ends at 06:00:29: an event then rounds to 06:00, while one at
    // 06:00:30 would round to 06:01, past at.
    const std::optional<std::time_t> exact =
        LastSunRunAtOrBefore(*s.sun, *options_.place, s.days, MinuteStart(at) + kMinute / 2 - 1);
    if (!exact) return std::nullopt;
    return RoundToMinute(*exact);
  }
  std::time_t low = at - kCatchUpReach;
  const std::optional<std::time_t> first = NextAfter(entry, low);
  // Establishes what the halving relies on, a run between low and at. Runs further back than
  // kCatchUpReach are not found.
  if (!first || *first > at) return std::nullopt;
  std::time_t high = at;  // NextAfter(high) > at
  // The run after low stays at or before at, the run after high past it. For a daily run at 06:00
  // and at 12:00, low ends on 05:59:59 and high on 06:00:00.
  while (high - low > 1) {
    const std::time_t middle = low + (high - low) / 2;
    const std::optional<std::time_t> next = NextAfter(entry, middle);
    if (next && *next <= at) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return NextAfter(entry, low);
}

void Scheduler::Trust(std::time_t now) {
  trusted_ = true;
  const std::time_t minuteStart = MinuteStart(now);
  std::printf("Clock trusted at %s: schedules run from this minute on\n", LocalText(now).c_str());
  std::fflush(stdout);
  // One second before the minute, so a run on the minute itself is still due: trusted at 07:30:20,
  // the cursor is 07:29:59 and the 07:30 run is made. A later lastRun wins, so a restart within
  // that minute does not repeat the run.
  for (Entry& entry : entries_) entry.cursor = std::max(minuteStart - 1, entry.lastRun);
  CatchUp(minuteStart);
}

// Per relay: the newest level run before this minute, of all the relay's
// schedules, is made now when it was missed and its schedule catches up.
void Scheduler::CatchUp(std::time_t minuteStart) {
  std::map<std::pair<int, int>, std::pair<std::time_t, std::size_t>> newest;  // relay: run, entry
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const Entry& entry = entries_[k];
    // Schedules without catchUp compete too: when a plain "off" at 22:00 is newer than a missed
    // "on" at 18:00, the "on" is not made up.
    if (!entry.settings.action.IsLevel()) continue;
    const std::optional<std::time_t> latest = LatestAtOrBefore(entry, minuteStart - 1);
    if (!latest) continue;
    const std::pair<int, int> relay{entry.settings.board, entry.settings.relay};
    const auto found = newest.find(relay);
    if (found == newest.end() || *latest > found->second.first) newest[relay] = {*latest, k};
  }
  const std::time_t now = Now();
  for (const auto& [relay, run] : newest) {
    Entry& entry = entries_[run.second];
    // lastRun is the time a run was made, not when it was due, so a run made late also counts as
    // made.
    if (!entry.settings.catchUp || run.first <= entry.lastRun) continue;
    std::printf("Schedule \"%s\" of board %d catches up its run of %s\n", entry.settings.name.c_str(),
                entry.settings.board, LocalText(run.first).c_str());
    RunEntry(run.second, now, "caught up");
  }
}

// Speaks once per stretch of days without the event: sunMissing silences later ticks until a
// normal day clears it.
void Scheduler::SayPolar(Entry& entry, std::time_t now) {
  if (!entry.settings.sun || !options_.place) return;
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return;
  const SunTime today =
      SunEventOn(entry.settings.sun->event, *options_.place, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  if (today.day == SunDay::Normal) {
    entry.sunMissing = false;
    return;
  }
  if (entry.sunMissing) return;
  entry.sunMissing = true;
  std::printf("Schedule \"%s\" of board %d: the sun does not %s today (%s); such days are skipped\n",
              entry.settings.name.c_str(), entry.settings.board,
              entry.settings.sun->event == SunEvent::Sunrise ? "rise" : "set",
              today.day == SunDay::PolarDay ? "polar day" : "polar night");
  std::fflush(stdout);
}

// Called and left with mutex_ held, but lets it go around run_, which can wait for seconds in the
// keeper's line. Settings and cause are therefore copied first, and the entry is looked up again
// afterwards.
void Scheduler::RunEntry(std::size_t index, std::time_t now, const char* why) {
  const ScheduleSettings settings = entries_[index].settings;
  const std::string cause = entries_[index].cause;
  bool done = false;
  mutex_.Unlock();
  {
    const CauseScope scope(cause.c_str());
    done = run_(settings);
  }
  mutex_.Lock();
  char buffer[32];
  const char* action = ActionText(settings.action, buffer, sizeof buffer);
  // A refused run leaves lastRun and the stored value alone, so a schedule with catchUp can still
  // make it after a restart.
  if (!done) {
    std::printf("Schedule \"%s\" of board %d could not switch relay %d %s (board absent or switch refused)\n",
                settings.name.c_str(), settings.board, settings.relay + 1, action);
    std::fflush(stdout);
    return;
  }
  std::printf("Schedule \"%s\" of board %d %s: relay %d %s\n", settings.name.c_str(), settings.board, why,
              settings.relay + 1, action);
  std::fflush(stdout);
  Entry& entry = entries_[index];
  // now was read before the switch, so a run falling due while run_ waited lies after the cursor
  // and is still found.
  entry.lastRun = now;
  entry.cursor = std::max(entry.cursor, now);
  if (options_.store != nullptr) options_.store->RecordValue(LastRunKey(settings), std::to_string(now));
}

void Scheduler::Tick() {
  MutexLock lock(mutex_);
  const std::time_t now = Now();
  if (!trusted_) {
    if (!ClockTrusted(now)) {
      if (!saidUntrusted_) {
        saidUntrusted_ = true;
        std::printf("Schedules wait for a trusted clock (it reads %s)\n", LocalText(now).c_str());
        std::fflush(stdout);
      }
      return;
    }
    Trust(now);
  }
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    Entry& entry = entries_[k];
    SayPolar(entry, now);
    // The cursor is not moved back with the clock; otherwise runs already made would be made again
    // as the same hours pass twice.
    if (now < entry.cursor) {
      entry.nextRun = NextAfter(entry, entry.cursor);  // the clock went back: wait until it passes the cursor
      continue;
    }
    const std::optional<std::time_t> next = NextAfter(entry, entry.cursor);
    if (next && *next <= now) {
      // Several runs may lie between the cursor and now after a jump forward, and only the newest
      // counts: an hourly schedule jumped three hours ahead makes one run, not three.
      const std::optional<std::time_t> latest = LatestAtOrBefore(entry, now);
      const std::time_t due = latest.value_or(*next);
      const bool catchUp = entry.settings.catchUp && entry.settings.action.IsLevel();
      if (now - due <= kLateGrace || catchUp) {
        RunEntry(k, now, now - due < kMinute ? "ran" : "ran late");
      } else {
        std::printf("Schedule \"%s\" of board %d missed its run of %s (the clock moved on)\n",
                    entry.settings.name.c_str(), entry.settings.board, LocalText(due).c_str());
        std::fflush(stdout);
      }
      // Moves on after a refused or missed run as well, so the next tick does not take it up
      // again.
      entries_[k].cursor = std::max(entries_[k].cursor, now);
    }
    entries_[k].nextRun = NextAfter(entries_[k], entries_[k].cursor);
  }
}

std::vector<kestrova::protocol::ScheduleRun> Scheduler::Runs() const {
  MutexLock lock(mutex_);
  std::vector<kestrova::protocol::ScheduleRun> runs;
  runs.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    kestrova::protocol::ScheduleRun run;
    run.board = entry.settings.board;
    run.relay = entry.settings.relay;
    run.name = entry.settings.name;
    // 0 means no known next run: the clock is not trusted yet, or the search found none.
    run.nextRun = trusted_ && entry.nextRun ? static_cast<std::int64_t>(*entry.nextRun) : 0;
    run.lastRun = static_cast<std::int64_t>(entry.lastRun);
    runs.push_back(std::move(run));
  }
  return runs;
}

// Until the soonest next run, but never longer than the recheck interval,
// so that a step of the wall clock is seen soon.
std::chrono::milliseconds Scheduler::UntilNextWake(std::time_t now) const {
  std::chrono::milliseconds wait = options_.recheck;
  if (!trusted_) return wait;
  for (const Entry& entry : entries_) {
    if (!entry.nextRun || *entry.nextRun < now) continue;
    const std::chrono::milliseconds until = std::chrono::seconds(*entry.nextRun - now);
    wait = std::min(wait, until);
  }
  // A whole second's wall time is read, so wake a little after it turns.
  return std::max(wait, std::chrono::milliseconds(0)) + std::chrono::milliseconds(50);
}

void Scheduler::Loop() {
  for (;;) {
    Tick();
    MutexLock lock(mutex_);
    if (stopping_) return;
    // The wait is measured on the steady clock, so a step of the wall clock cannot stretch it; the
    // loop below absorbs spurious wake-ups.
    const auto deadline = std::chrono::steady_clock::now() + UntilNextWake(Now());
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      wake_.WaitUntil(mutex_, deadline);
    }
    if (stopping_) return;
  }
}

// The returned function refers to commander, which must outlive the scheduler's thread; its keeper
// must be set before the first run.
Scheduler::Run RunThroughKeeper(Commander& commander) {
  return [&commander](const ScheduleSettings& s) {
    // SwitchOff reports nothing, so without this test an "off" for an absent board would count as
    // done.
    if (commander.GetBoard(s.board) == nullptr) return false;
    RelayKeeper& keeper = *commander.keeper;
    switch (s.action.kind) {
      case ScheduleActionKind::On: return keeper.SwitchOn(s.board, s.relay);
      case ScheduleActionKind::Off: keeper.SwitchOff(s.board, s.relay); return true;
      case ScheduleActionKind::Pulse:
        // Tenths to milliseconds: an amount of 15 is a pulse of 1500 ms.
        return keeper.Pulse(s.board, s.relay, std::chrono::milliseconds(100L * s.action.amount));
      case ScheduleActionKind::OnFor:
        return keeper.Timer(s.board, s.relay, true, std::chrono::seconds(s.action.amount));
      case ScheduleActionKind::OffFor:
        return keeper.Timer(s.board, s.relay, false, std::chrono::seconds(s.action.amount));
    }
    return false;
  };
}
