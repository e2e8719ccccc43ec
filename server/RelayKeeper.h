// RelayKeeper: the relay commands whose safety the server keeps itself:
// switching single relays on and off, pulses timed by the server, the
// auto-off of relays with a longest on-time, and interlock groups with their
// dead time. One timer thread with a deadline per relay switches relays off
// when their pulse or on-time ends, whatever happened to the client that
// asked.
//
// Owns its timer thread (stopped and joined by the destructor) and the
// per-board bookkeeping; refers to the boards through the lookup it is given
// (a board the lookup does not yield is skipped, and its due switch-offs are
// retried until it is back) and reads the settings records, which must
// outlive it.
//
// A switch-on of an interlocked relay takes its turn in the board's
// SwitchOnLine, first come, first served among the relays it conflicts with,
// and is refused (nothing switched on) when the line is full or its turn has
// not come within kLineWait plus the longest dead time of its groups, so that
// no command, and no session thread, waits for ever.
//
// Thread-safety: every method may be called from any thread. Each board has
// a control lock that makes one relay decision and its packets atomic, and
// guards the board's line; it is never held across a wait: a command that
// must wait for its turn or a dead time waits on the board's turn condition,
// which lets go of the lock, and decides again. Lock order: control lock,
// then the schedule lock, then the board's own lock (inside RelayBoard).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Mutex.h"
#include "RBSettings.h"
#include "RelayBoard.h"
#include "SwitchOnLine.h"

class RelayKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  using BoardLookup = std::function<RelayBoard*(int)>;
  static constexpr int kRelayCount = RBSettings::kRelayCount;
  // A due switch-off whose board is not there is tried again after this.
  static constexpr std::chrono::milliseconds kRetryAbsent{200};
  // A switch-on waits in line at most this plus the longest dead time of its
  // groups; once first in line, it has at least one dead time plus
  // kTurnWait to finish (the board itself may switch a relay on meanwhile).
  static constexpr std::chrono::seconds kLineWait{5};
  static constexpr std::chrono::seconds kTurnWait{1};

  enum class SwitchKind { Pulse, AutoOff, Timer };
  // A switch the keeper owes a relay: at `at`, the relay goes to valueAfter.
  struct OwedSwitch {
    Clock::time_point at{};
    bool valueAfter = false;
    SwitchKind kind = SwitchKind::Pulse;
    bool operator==(const OwedSwitch& other) const {
      return at == other.at && valueAfter == other.valueAfter && kind == other.kind;
    }
    bool operator!=(const OwedSwitch& other) const { return !(*this == other); }
  };
  // Told of every change of a relay's owed switch (nullopt: it owes none),
  // under the board's control lock, so in the order of the changes; a retry
  // of a switch that could not be made yet is no change. Must not call back
  // into the keeper.
  using SwitchObserver = std::function<void(int board, int relay, const std::optional<OwedSwitch>& owed)>;

  // settings: one record per board index (null entries, or fewer entries
  // than boards, mean no limits for those boards).
  RelayKeeper(BoardLookup lookup, const std::vector<RBSettings*>* settings, int boardCount,
              SwitchObserver observer = {});
  ~RelayKeeper();
  RelayKeeper(const RelayKeeper&) = delete;
  RelayKeeper& operator=(const RelayKeeper&) = delete;

  // 'O' packet for the relay, after the relays of its interlock groups have
  // been switched off and the dead time has passed. Cancels a pending pulse.
  // False when the on-packet was not sent: no such board or relay, the board
  // absent, or the switch-on refused (see above).
  bool SwitchOn(int board, int relay);
  // 'F' packet for the relay. Cancels a pending pulse.
  void SwitchOff(int board, int relay);
  // SwitchOn, then the 'F' packet once length has passed since the on-packet
  // left.
  bool Pulse(int board, int relay, Clock::duration length);
  // SetTimer: switches the relay to value now (a switch-on through the
  // interlocks, as SwitchOn) and owes it the other value once length has
  // passed since its packet left. False when the packet was not sent; then
  // nothing is owed.
  bool Timer(int board, int relay, bool value, Clock::duration length);
  // Start-up: the relay owes owed (a switch the previous run of the server
  // owed it); one already due is made at once. Replaced by any command on
  // the relay, as a pulse is.
  void Owe(int board, int relay, const OwedSwitch& owed);
  // SetPress: a momentary relay is switched on ('O'); any other relay
  // toggles: '^' as before, except a relay of an interlock group, which gets
  // 'F' or (through the interlock) 'O' by its known state, so that the board
  // never flips a relay on behind the interlock's back.
  void Press(int board, int relay);
  // SetRelea: 'F' for a momentary relay; nothing for any other.
  void Release(int board, int relay);
  // SetState: one 'S' packet with bits. False (and nothing sent) when bits
  // would have two relays of one interlock group on. When bits switch on a
  // relay of a group while another of it is on, or within the dead time, an
  // 'S' with that relay still off leaves first, then the full 'S' after the
  // dead time; that wait takes its turn in line like a switch-on, and false
  // (the full 'S' not sent) when it is refused.
  bool SetState(int board, unsigned char bits);

  // The board's cached state may have changed outside the commands above (a
  // poll that saw a change made at the board itself, a board back after its
  // link was lost): relays now on start their on-time (unless a switch-off
  // is already pending for them); relays now off start a dead time but keep
  // any pending switch-off, since a poll's answer may be stale. Two relays of
  // one group seen on together are both switched off.
  void TakeBoardState(int board);

  // The pending switch-off time of a relay, if any (for tests and tools).
  std::optional<Clock::time_point> SwitchOffAt(int board, int relay);
  // The switch each relay of the board owes, by relay (GetTimer); a switch
  // that waits for an absent board or a dead time shows when it is tried
  // next. Waits for a switch being made, which then is no longer owed.
  std::vector<std::pair<int, OwedSwitch>> OwedSwitches(int board);
  // Switch-ons waiting in the board's line (for tests and tools).
  std::size_t WaitingSwitchOns(int board);
  // Relays of the board that belong to an interlock group (bit n: relay n).
  unsigned char InterlockedRelays(int board) const;

 private:
  struct RelayTimes {
    Clock::time_point onSince{};
    Clock::time_point lastOff{};
    std::optional<OwedSwitch> owed;  // a pulse's or a timer's end
  };
  // The fields from the settings (autoOff, groups, conflicts, grouped) are written once
  // by the constructor and only read afterwards.
  struct BoardRecord {
    // What the relays did before the server took over is unknown, so every
    // relay counts as just switched off: a dead time runs from start-up.
    explicit BoardRecord(Clock::time_point start) {
      for (RelayTimes& times : relays) times.lastOff = start;
    }
    Mutex control;
    unsigned char known GUARDED_BY(control) = 0;  // relays the keeper knows to be on
    RelayTimes relays[kRelayCount] GUARDED_BY(control);
    Clock::duration autoOff[kRelayCount] = {};
    std::vector<InterlockSettings> groups;
    unsigned char conflicts[kRelayCount] = {};  // the other members of the relay's groups
    unsigned char grouped = 0;
    SwitchOnLine line GUARDED_BY(control);
    CondVar turn;  // the line or a dead time moved on
  };
  using Due = std::vector<std::optional<OwedSwitch>>;

  BoardRecord* Record(int board);
  RelayBoard* Lookup(int board) const;
  // The wait of SwitchOn, Pulse and Press: switches the conflicting relays
  // off, waits out the dead time in its turn, and calls send under the
  // control lock once the on-packet may leave. True when send was called.
  bool SwitchOnWhenSafe(int board, int relay, const std::function<void(RelayBoard&, BoardRecord&)>& send)
      EXCLUDES(scheduleLock_);
  // A pulse or an on-timer: SwitchOn, then a switch-off of that kind owed
  // length after the on-packet left.
  bool SwitchOnFor(int board, int relay, Clock::duration length, SwitchKind kind) EXCLUDES(scheduleLock_);
  // One round of a switch-on, under the control lock, at now: empty when it
  // is over (its packets sent, or its board gone), else the time from which
  // it may try again.
  using Attempt = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;
  // Joins the board's line for a switch-on of the relays wants and makes
  // attempts while first in line, waiting on the turn condition in between
  // (the record's control lock is let go while waiting). True when an
  // attempt said it was over; false when the line was full or the bound
  // passed first.
  bool TakeTurn(BoardRecord& record, unsigned char wants, const Attempt& attempt) REQUIRES(record.control);

  // Callers hold the control lock of record. A switch-off is stamped with the
  // time after its packet has left (see MarkOffLocked).
  void SwitchConflictsOffLocked(int board, RelayBoard& device, BoardRecord& record, int relay) REQUIRES(record.control);
  Clock::time_point ReadyAtLocked(const BoardRecord& record, int relay) const REQUIRES(record.control);
  void MarkOnLocked(int board, BoardRecord& record, int relay, Clock::time_point now) REQUIRES(record.control);
  // wasOn: the relay may have been on, so a dead time starts now. now is read
  // after the off-packet left: read before it, a preemption in between would
  // shorten the dead time the board sees.
  void MarkOffLocked(int board, BoardRecord& record, int relay, Clock::time_point now, bool wasOn)
      REQUIRES(record.control);
  void SeenChangedLocked(int board, BoardRecord& record, int relay, bool on, Clock::time_point now)
      REQUIRES(record.control) EXCLUDES(scheduleLock_);
  void MarkStateLocked(int board, BoardRecord& record, unsigned char bits, Clock::time_point now)
      REQUIRES(record.control);
  // Takes the schedule lock itself.
  void PublishLocked(int board, const BoardRecord& record, int relay) REQUIRES(record.control) EXCLUDES(scheduleLock_);

  void TimerLoop() EXCLUDES(scheduleLock_);
  void FireDue(int board, int relay, const OwedSwitch& due) EXCLUDES(scheduleLock_);
  // The switch-on of FireDue: false, with the next try scheduled, while a
  // dead time runs.
  bool SwitchOnDueLocked(int board, RelayBoard& device, BoardRecord& record, int relay) REQUIRES(record.control)
      EXCLUDES(scheduleLock_);

  BoardLookup lookup_;
  SwitchObserver observer_;
  int boardCount_;
  std::vector<std::unique_ptr<BoardRecord>> records_;

  Mutex scheduleLock_;
  CondVar scheduleChanged_;
  Due due_ GUARDED_BY(scheduleLock_);  // kRelayCount entries per board
  bool stopping_ GUARDED_BY(scheduleLock_) = false;
  std::thread timer_;
};
