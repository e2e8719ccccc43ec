/*
 * Sends relay commands to the boards while keeping interlocks, dead times and switch-off
 * deadlines. A command takes its board's control lock, looks the board up, sends the packet, then
 * records the result through the Mark methods, which end in PublishLocked. That puts the relay's
 * next switch into due_, the table shared with the timer thread; TimerLoop sleeps until the
 * earliest entry and hands due ones to FireDue, which takes the control lock like a command.
 * Switch-ons with conflicts go through TakeTurn first, which repeats an attempt until the dead
 * time is over or its time is up.
 */
#include "RelayKeeper.h"

#include <algorithm>
#include <cstdio>

#include "ChangeCause.h"

namespace {

constexpr unsigned char kBoardAddress = 1;

// Relay masks such as known, grouped and conflicts are unsigned char with one bit per relay, so a
// ninth relay would be lost in the casts.
static_assert(RelayKeeper::kRelayCount == 8, "a relay set is one state byte");

// The relay must be 0 to 7; public methods check that with IsRelay before they get here.
bool Bit(unsigned char bits, int relay) { return ((bits >> relay) & 1u) != 0; }

// Each round clears the lowest set bit, so the loop runs once per set bit: 0x16 becomes 0x14, then
// 0x10, then 0, which gives 3.
int CountBits(unsigned char bits) {
  int count = 0;
  for (; bits != 0; bits = static_cast<unsigned char>(bits & (bits - 1))) ++count;
  return count;
}

bool IsRelay(int relay) { return relay >= 0 && relay < RelayKeeper::kRelayCount; }

const char* CauseOf(RelayKeeper::SwitchKind kind) {
  switch (kind) {
    case RelayKeeper::SwitchKind::AutoOff: return cause::kAutoOff;
    case RelayKeeper::SwitchKind::Timer: return cause::kTimerEnd;
    case RelayKeeper::SwitchKind::Pulse: break;
  }
  return cause::kPulseEnd;
}

}  // namespace

// The settings are read only here and copied into the records, so a later change to them does not
// reach a running keeper. A board without settings gets a record with no limits and no groups.
RelayKeeper::RelayKeeper(BoardLookup lookup, const std::vector<RBSettings*>* settings, int boardCount,
                         SwitchObserver observer)
    : lookup_(std::move(lookup)), observer_(std::move(observer)), boardCount_(boardCount > 0 ? boardCount : 0) {
  const Clock::time_point start = Clock::now();
  for (int b = 0; b < boardCount_; ++b) {
    auto record = std::make_unique<BoardRecord>(start);
    const RBSettings* board = nullptr;
    if (settings != nullptr && static_cast<std::size_t>(b) < settings->size()) board = (*settings)[b];
    if (board != nullptr) {
      // Zero means no longest on-time: PublishLocked sets an auto-off deadline only for a value
      // above zero.
      for (int r = 0; r < kRelayCount; ++r) record->autoOff[r] = std::chrono::milliseconds(board->Relays[r].AutoOffMs);
      record->groups = board->Interlocks;
      for (const InterlockSettings& group : record->groups) {
        record->grouped = static_cast<unsigned char>(record->grouped | group.Relays);
        for (int r = 0; r < kRelayCount; ++r) {
          if (Bit(group.Relays, r)) {
            // Collects the relay's partners over all its groups, without the relay itself. With
            // groups 0x07 and 0x12, relay 1 gets 0x05 from the first and 0x10 from the second, so
            // 0x15.
            record->conflicts[r] = static_cast<unsigned char>(record->conflicts[r] | (group.Relays & ~(1u << r)));
          }
        }
      }
    }
    records_.push_back(std::move(record));
  }
  // One flat table, indexed by board * kRelayCount + relay: board 2, relay 3 is entry 19, and
  // TimerLoop gets them back as 19 / 8 and 19 % 8. Its size never changes afterwards.
  due_.assign(static_cast<std::size_t>(boardCount_) * kRelayCount, std::nullopt);
  // Started last, because the thread reads due_ and the records as soon as it runs.
  timer_ = std::thread([this] { TimerLoop(); });
}

RelayKeeper::~RelayKeeper() {
  {
    MutexLock hold(scheduleLock_);
    // Set under the schedule lock, so the timer thread cannot check the flag, miss the
    // notification and then sleep on. Switches still owed at this point are not made, apart from a
    // batch the thread has already begun.
    stopping_ = true;
  }
  scheduleChanged_.NotifyAll();
  timer_.join();
}

// The pointer stays valid for the keeper's life, since records_ is filled by the constructor and
// not changed after it.
RelayKeeper::BoardRecord* RelayKeeper::Record(int board) {
  if (board < 0 || board >= boardCount_) return nullptr;
  return records_[static_cast<std::size_t>(board)].get();
}

RelayBoard* RelayKeeper::Lookup(int board) const { return lookup_ ? lookup_(board) : nullptr; }

// Needs no control lock, because grouped does not change after construction.
unsigned char RelayKeeper::InterlockedRelays(int board) const {
  if (board < 0 || board >= boardCount_) return 0;
  return records_[static_cast<std::size_t>(board)]->grouped;
}

// ---------------------------------------------------------------------------
// Commands

// An on-time or a pulse runs from when the on-packet has left, as a dead
// time runs from when the off-packet has.
bool RelayKeeper::SwitchOn(int board, int relay) {
  return SwitchOnWhenSafe(board, relay, [this, board, relay](RelayBoard& device, BoardRecord& record) {
    record.control.AssertHeld();  // called by SwitchOnWhenSafe under the lock
    device.On(kBoardAddress, static_cast<unsigned char>(relay));
    MarkOnLocked(board, record, relay, Clock::now());
  });
}

void RelayKeeper::SwitchOff(int board, int relay) {
  BoardRecord* record = Record(board);
  if (record == nullptr || !IsRelay(relay)) return;
  MutexLock hold(record->control);
  RelayBoard* device = Lookup(board);
  if (device == nullptr) return;
  // Taken before the off-packet, from both the board's state and the keeper's own record, since
  // either may lag behind. If either says on, a dead time starts; if both say off, the partners'
  // dead time is not prolonged.
  const bool wasOn = Bit(static_cast<unsigned char>(device->State() | record->known), relay);
  device->Off(kBoardAddress, static_cast<unsigned char>(relay));
  MarkOffLocked(board, *record, relay, Clock::now(), wasOn);
}

bool RelayKeeper::Pulse(int board, int relay, Clock::duration length) {
  return SwitchOnFor(board, relay, length, SwitchKind::Pulse);
}

bool RelayKeeper::SwitchOnFor(int board, int relay, Clock::duration length, SwitchKind kind) {
  return SwitchOnWhenSafe(board, relay, [this, board, relay, length, kind](RelayBoard& device, BoardRecord& record) {
    record.control.AssertHeld();  // called by SwitchOnWhenSafe under the lock
    device.On(kBoardAddress, static_cast<unsigned char>(relay));
    const Clock::time_point left = Clock::now();
    MarkOnLocked(board, record, relay, left);
    // Must follow MarkOnLocked, which clears owed. A relay with a longest on-time of 10 s and a
    // length of 60 s still goes off after 10 s, because PublishLocked picks the earlier end.
    record.relays[relay].owed = OwedSwitch{left + length, false, kind};
    PublishLocked(board, record, relay);
  });
}

bool RelayKeeper::Timer(int board, int relay, bool value, Clock::duration length) {
  if (value) return SwitchOnFor(board, relay, length, SwitchKind::Timer);
  // Switching off needs no turn in line and no dead time, so this branch sends its packet at once.
  // Only the later switch-on, made by the timer thread, has to respect the interlock.
  BoardRecord* record = Record(board);
  if (record == nullptr || !IsRelay(relay)) return false;
  MutexLock hold(record->control);
  RelayBoard* device = Lookup(board);
  if (device == nullptr) return false;
  const bool wasOn = Bit(static_cast<unsigned char>(device->State() | record->known), relay);
  device->Off(kBoardAddress, static_cast<unsigned char>(relay));
  const Clock::time_point left = Clock::now();
  MarkOffLocked(board, *record, relay, left, wasOn);
  record->relays[relay].owed = OwedSwitch{left + length, true, SwitchKind::Timer};
  PublishLocked(board, *record, relay);
  return true;
}

// Sends no packet and leaves known alone; it only stores the switch and publishes it. A time
// already past wakes the timer thread, which then makes the switch in its next round.
void RelayKeeper::Owe(int board, int relay, const OwedSwitch& owed) {
  BoardRecord* record = Record(board);
  if (record == nullptr || !IsRelay(relay)) return;
  MutexLock hold(record->control);
  record->relays[relay].owed = owed;
  PublishLocked(board, *record, relay);
}

void RelayKeeper::Press(int board, int relay) {
  BoardRecord* record = Record(board);
  if (record == nullptr) return;
  {
    MutexLock hold(record->control);
    RelayBoard* device = Lookup(board);
    if (device == nullptr) return;
    if (!IsRelay(relay)) {
      // No relay of the board: the packet goes out as ever and changes nothing.
      device->Inv(kBoardAddress, static_cast<unsigned char>(relay));
      return;
    }
    const bool momentary = Bit(device->AstabileMask(), relay);
    const unsigned char before = device->State();
    const bool wasOn = Bit(static_cast<unsigned char>(before | record->known), relay);
    if (!momentary && record->conflicts[relay] == 0) {
      device->Inv(kBoardAddress, static_cast<unsigned char>(relay));
      // The packet only says toggle, so which way the relay went is read back from the board's
      // state.
      if (Bit(device->State(), relay)) {
        MarkOnLocked(board, *record, relay, Clock::now());
      } else {
        MarkOffLocked(board, *record, relay, Clock::now(), wasOn);
      }
      return;
    }
    if (!momentary && Bit(before, relay)) {
      device->Off(kBoardAddress, static_cast<unsigned char>(relay));
      MarkOffLocked(board, *record, relay, Clock::now(), true);
      return;
    }
  }
  // Reached by momentary relays and by grouped relays that were off. The block above has ended
  // because SwitchOn takes the control lock itself; another command may slip in between, so
  // SwitchOn decides afresh.
  SwitchOn(board, relay);
}

void RelayKeeper::Release(int board, int relay) {
  BoardRecord* record = Record(board);
  if (record == nullptr || !IsRelay(relay)) return;
  MutexLock hold(record->control);
  RelayBoard* device = Lookup(board);
  // A relay that is not momentary keeps its state when the button is let go.
  if (device == nullptr || !Bit(device->AstabileMask(), relay)) return;
  const bool wasOn = Bit(static_cast<unsigned char>(device->State() | record->known), relay);
  device->Off(kBoardAddress, static_cast<unsigned char>(relay));
  MarkOffLocked(board, *record, relay, Clock::now(), wasOn);
}

bool RelayKeeper::SetState(int board, unsigned char bits) {
  BoardRecord* record = Record(board);
  if (record == nullptr) return false;
  MutexLock hold(record->control);
  RelayBoard* device = Lookup(board);
  if (device == nullptr) return false;
  for (const InterlockSettings& group : record->groups) {
    // With a group 0x03, bits 0x07 would put two members on and are refused before any packet
    // leaves; bits 0x05 put on only one and pass.
    if (CountBits(static_cast<unsigned char>(bits & group.Relays)) > 1) return false;
  }
  bool sent = false;
  const Attempt attempt = [&](Clock::time_point now) -> std::optional<Clock::time_point> {
    record->control.AssertHeld();  // run below or by TakeTurn, under hold
    RelayBoard* present = Lookup(board);
    if (present == nullptr) return std::nullopt;
    const unsigned char current = present->State();
    // Worked out anew in each round, as the state may change during a wait. With group 0x03, relay
    // 0 on and bits 0x06, newlyOn is 0x02. Its partner is on, so the partial packet is 0x04: relay
    // 0 goes off and relay 2 on at once, while relay 1 waits for the full 0x06.
    const unsigned char newlyOn = static_cast<unsigned char>(bits & record->grouped & ~current);
    bool offFirst = false;
    for (int r = 0; r < kRelayCount; ++r) {
      if (Bit(newlyOn, r) && (current & record->conflicts[r]) != 0) offFirst = true;
    }
    if (offFirst) {
      const unsigned char partial = static_cast<unsigned char>(bits & ~newlyOn);
      present->Set(kBoardAddress, partial);
      // Stamps the relays just switched off, so that ReadyAtLocked below counts the dead time from
      // this packet.
      MarkStateLocked(board, *record, partial, Clock::now());
    }
    // Starting from now means that with nothing to wait for, ready equals now and the full packet
    // goes out in this round.
    Clock::time_point ready = now;
    for (int r = 0; r < kRelayCount; ++r) {
      if (Bit(newlyOn, r)) ready = std::max(ready, ReadyAtLocked(*record, r));
    }
    if (ready > now) return ready;
    present->Set(kBoardAddress, bits);
    MarkStateLocked(board, *record, bits, Clock::now());
    sent = true;
    return std::nullopt;
  };
  // Only a switch-on of a grouped relay has to take its turn.
  const unsigned char wants = static_cast<unsigned char>(bits & record->grouped);
  if ((wants & ~device->State()) == 0) {
    attempt(Clock::now());
  } else {
    TakeTurn(*record, wants, attempt);
  }
  return sent;
}

void RelayKeeper::TakeBoardState(int board) {
  BoardRecord* record = Record(board);
  if (record == nullptr) return;
  MutexLock hold(record->control);
  RelayBoard* device = Lookup(board);
  if (device == nullptr) return;
  const Clock::time_point now = Clock::now();
  const unsigned char seen = device->State();
  // Bits that differ from what the keeper knew: seen 0x05 against known 0x03 gives 0x06, so relay
  // 1 went off and relay 2 came on.
  const unsigned char changed = static_cast<unsigned char>(seen ^ record->known);
  for (int r = 0; r < kRelayCount; ++r) {
    if (Bit(changed, r)) SeenChangedLocked(board, *record, r, Bit(seen, r), now);
  }
  const CauseScope cause(cause::kInterlock);
  for (const InterlockSettings& group : record->groups) {
    const unsigned char on = static_cast<unsigned char>(seen & group.Relays);
    if (CountBits(on) < 2) continue;
    std::fprintf(stderr, "Error: board %d has relays 0x%02X of one interlock group on; switching them off\n", board,
                 static_cast<unsigned>(on));
    for (int r = 0; r < kRelayCount; ++r) {
      if (!Bit(on, r)) continue;
      device->Off(kBoardAddress, static_cast<unsigned char>(r));
      // Unlike a change that was merely seen, this is a real switch-off: it drops any owed switch
      // and starts the dead time.
      MarkOffLocked(board, *record, r, Clock::now(), true);
    }
  }
}

std::optional<RelayKeeper::Clock::time_point> RelayKeeper::SwitchOffAt(int board, int relay) {
  if (board < 0 || board >= boardCount_ || !IsRelay(relay)) return std::nullopt;
  MutexLock hold(scheduleLock_);
  const std::optional<OwedSwitch>& due =
      due_[static_cast<std::size_t>(board) * kRelayCount + static_cast<std::size_t>(relay)];
  // An owed switch-on is not a switch-off time, so it counts as none.
  if (!due || due->valueAfter) return std::nullopt;
  return due->at;
}

std::vector<std::pair<int, RelayKeeper::OwedSwitch>> RelayKeeper::OwedSwitches(int board) {
  std::vector<std::pair<int, OwedSwitch>> owed;
  BoardRecord* record = Record(board);
  if (record == nullptr) return owed;
  // A switch is made under the control lock, from its packet (which others
  // may already have been told of) to the end of its bookkeeping: taken
  // here, a switch already made is never listed as still owed.
  MutexLock control(record->control);
  MutexLock hold(scheduleLock_);
  for (int r = 0; r < kRelayCount; ++r) {
    // Read from due_ and not from the record's owed field, so that auto-off deadlines are listed
    // too.
    const std::optional<OwedSwitch>& due =
        due_[static_cast<std::size_t>(board) * kRelayCount + static_cast<std::size_t>(r)];
    if (due) owed.emplace_back(r, *due);
  }
  return owed;
}

std::size_t RelayKeeper::WaitingSwitchOns(int board) {
  BoardRecord* record = Record(board);
  if (record == nullptr) return 0;
  MutexLock hold(record->control);
  return record->line.Size();
}

// ---------------------------------------------------------------------------
// Interlock

bool RelayKeeper::SwitchOnWhenSafe(int board, int relay, const std::function<void(RelayBoard&, BoardRecord&)>& send) {
  // A group with 500 ms dead time and relay 0 on shows the path for relay 1. The first attempt
  // switches relay 0 off, say at 1002 ms, and returns 1502 ms; TakeTurn waits with the lock
  // released, and the next attempt finds relay 0 off and calls send.
  BoardRecord* record = Record(board);
  if (record == nullptr || !IsRelay(relay)) return false;
  MutexLock hold(record->control);
  bool sent = false;
  const Attempt attempt = [&](Clock::time_point now) -> std::optional<Clock::time_point> {
    record->control.AssertHeld();  // run below or by TakeTurn, under hold
    RelayBoard* device = Lookup(board);
    if (device == nullptr) return std::nullopt;
    // The board itself may have switched a relay of the group on since the
    // last round: it goes off again and the dead time starts anew.
    SwitchConflictsOffLocked(board, *device, *record, relay);
    const Clock::time_point ready = ReadyAtLocked(*record, relay);
    if (ready > now) return ready;
    send(*device, *record);
    sent = true;
    return std::nullopt;
  };
  // Without partners there is nothing to switch off and no dead time to wait for, so a single
  // attempt settles it.
  if (record->conflicts[relay] == 0) {
    attempt(Clock::now());
  } else {
    TakeTurn(*record, static_cast<unsigned char>(1u << relay), attempt);
  }
  // The result of TakeTurn would not do here, since an attempt is also over when the board has
  // gone and nothing was sent.
  return sent;
}

bool RelayKeeper::TakeTurn(BoardRecord& record, unsigned char wants, const Attempt& attempt) {
  unsigned char conflicts = 0;
  for (int r = 0; r < kRelayCount; ++r) {
    if (Bit(wants, r)) conflicts = static_cast<unsigned char>(conflicts | record.conflicts[r]);
  }
  // Over all groups the wanted relays touch, as the wait must be able to outlast the slowest of
  // them.
  Clock::duration longestDead = Clock::duration::zero();
  for (const InterlockSettings& group : record.groups) {
    if ((group.Relays & wants) != 0)
      longestDead = std::max<Clock::duration>(longestDead, std::chrono::milliseconds(group.DeadTimeMs));
  }
  const std::optional<SwitchOnLine::Ticket> ticket = record.line.Join(wants, conflicts);
  if (!ticket) return false;
  // Whichever way the wait ends, the place in line is given up and the ones
  // behind look again.
  struct Leave {
    BoardRecord& record;
    SwitchOnLine::Ticket ticket;
    ~Leave() {
      record.control.AssertHeld();  // ends with TakeTurn, whose caller holds the lock
      record.line.Leave(ticket);
      record.turn.NotifyAll();
    }
  } leave{record, *ticket};

  // The limit while others are ahead. With a dead time of 2 s it is 7 s from now.
  const Clock::time_point lineEnd = Clock::now() + kLineWait + longestDead;
  std::optional<Clock::time_point> giveUpAt;
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = lineEnd;
    if (record.line.First(*ticket)) {
      // Set once, on first reaching the front. With a dead time of 2 s, a switch-on that gets
      // there after 6.5 s may go on until 9.5 s, while one that is first at once keeps the 7 s
      // limit.
      if (!giveUpAt) giveUpAt = std::max(lineEnd, now + longestDead + kTurnWait);
      const std::optional<Clock::time_point> ready = attempt(now);
      if (!ready) return true;
      wake = std::min(*ready, *giveUpAt);
    }
    // Checked after the attempt, so a wake-up right at the limit still gets one last try.
    if (now >= giveUpAt.value_or(lineEnd)) return false;
    // Lets go of the control lock, so the board, the line and the records may all differ
    // afterwards; the loop therefore relies on nothing from the round before.
    record.turn.WaitUntil(record.control, wake);
  }
}

void RelayKeeper::SwitchConflictsOffLocked(int board, RelayBoard& device, BoardRecord& record, int relay) {
  const CauseScope cause(cause::kInterlock);
  // Once both the board and the keeper say the partners are off, this is empty and no time stamp
  // moves. Repeated attempts thus do not restart the dead time they are waiting for.
  const unsigned char on = static_cast<unsigned char>((device.State() | record.known) & record.conflicts[relay]);
  for (int r = 0; r < kRelayCount; ++r) {
    if (!Bit(on, r)) continue;
    device.Off(kBoardAddress, static_cast<unsigned char>(r));
    MarkOffLocked(board, record, r, Clock::now(), true);
  }
}

// The earliest time the on-packet of relay may leave: the dead time of each
// of its groups after the last switch-off of the group's other members.
RelayKeeper::Clock::time_point RelayKeeper::ReadyAtLocked(const BoardRecord& record, int relay) const {
  // Stays at the minimum, meaning ready at once, when no other relay shares a group with this one.
  Clock::time_point ready = Clock::time_point::min();
  for (const InterlockSettings& group : record.groups) {
    if (!Bit(group.Relays, relay)) continue;
    const Clock::duration dead = std::chrono::milliseconds(group.DeadTimeMs);
    for (int r = 0; r < kRelayCount; ++r) {
      // The relay's own last switch-off does not count. With 300 ms dead time and partners
      // switched off at 10.0 s and 10.1 s, the relay is ready at 10.4 s.
      if (r != relay && Bit(group.Relays, r)) ready = std::max(ready, record.relays[r].lastOff + dead);
    }
  }
  return ready;
}

// ---------------------------------------------------------------------------
// Bookkeeping

// A command or a poll put the relay on. Its on-time runs from the first time
// the keeper learnt it was on; any pending pulse or timer is cancelled.
void RelayKeeper::MarkOnLocked(int board, BoardRecord& record, int relay, Clock::time_point now) {
  // Switching on a relay that is already on does not extend its limit: with 60 s allowed, a second
  // command at 50 s still leaves it going off at 60 s.
  if (!Bit(record.known, relay)) {
    record.relays[relay].onSince = now;
    record.known = static_cast<unsigned char>(record.known | (1u << relay));
  }
  // Removes only a pulse or timer; PublishLocked then puts the auto-off deadline back in its place
  // if the relay has one.
  record.relays[relay].owed.reset();
  PublishLocked(board, record, relay);
}

void RelayKeeper::MarkOffLocked(int board, BoardRecord& record, int relay, Clock::time_point now, bool wasOn) {
  // For a relay that was off already the old stamp stays, so repeated off commands do not hold up
  // its partners.
  if (wasOn) record.relays[relay].lastOff = now;
  record.known = static_cast<unsigned char>(record.known & ~(1u << relay));
  record.relays[relay].owed.reset();
  PublishLocked(board, record, relay);
}

// A poll's answer may be stale, so what it shows never cancels a pending
// switch-off: a relay seen off keeps its deadline (an extra off packet is
// harmless), and one seen on again keeps the on-time it already had.
void RelayKeeper::SeenChangedLocked(int board, BoardRecord& record, int relay, bool on, Clock::time_point now) {
  const unsigned char bit = static_cast<unsigned char>(1u << relay);
  // Returns without PublishLocked, which would find the relay off and drop its auto-off deadline
  // from due_.
  if (!on) {
    record.known = static_cast<unsigned char>(record.known & ~bit);
    record.relays[relay].lastOff = now;
    return;
  }
  record.known = static_cast<unsigned char>(record.known | bit);
  bool pending = false;
  {
    // The schedule lock is held only for this look, because PublishLocked takes it again below.
    MutexLock hold(scheduleLock_);
    pending = due_[static_cast<std::size_t>(board) * kRelayCount + static_cast<std::size_t>(relay)].has_value();
  }
  // With a 60 s limit from 0 s, a poll that shows the relay off at 20 s and on at 21 s finds the
  // deadline still pending, so onSince stays at 0 s and the relay still goes off at 60 s.
  if (!pending) record.relays[relay].onSince = now;
  PublishLocked(board, record, relay);
}

// After an 'S' packet: every relay was switched by it.
void RelayKeeper::MarkStateLocked(int board, BoardRecord& record, unsigned char bits, Clock::time_point now) {
  const unsigned char before = record.known;
  // Relays whose bit did not change are marked as well, so the packet also cancels their pulses
  // and timers.
  for (int r = 0; r < kRelayCount; ++r) {
    if (Bit(bits, r)) {
      MarkOnLocked(board, record, r, now);
    } else {
      MarkOffLocked(board, record, r, now, Bit(before, r));
    }
  }
}

// The relay's next switch: the end of its pulse or timer, or of its longest
// on-time, whichever comes first; the longest on-time wins over a longer
// timer, since it is the owner's limit for the relay.
void RelayKeeper::PublishLocked(int board, const BoardRecord& record, int relay) {
  // A copy: an auto-off deadline goes only into due_, while the record keeps its pulse or timer as
  // it was.
  std::optional<OwedSwitch> owed = record.relays[relay].owed;
  if (Bit(record.known, relay) && record.autoOff[relay] > Clock::duration::zero()) {
    const Clock::time_point limit = record.relays[relay].onSince + record.autoOff[relay];
    if (!owed || limit < owed->at) owed = OwedSwitch{limit, false, SwitchKind::AutoOff};
  }
  bool changed = false;
  {
    MutexLock hold(scheduleLock_);
    std::optional<OwedSwitch>& due =
        due_[static_cast<std::size_t>(board) * kRelayCount + static_cast<std::size_t>(relay)];
    changed = due != owed;
    due = owed;
  }
  // An unchanged deadline neither wakes the timer thread nor reaches the observer.
  if (!changed) return;
  scheduleChanged_.NotifyAll();
  // Called after the schedule lock is released, so a slow observer does not keep the timer thread
  // from scanning due_, though it does hold up this board's commands.
  if (observer_) observer_(board, relay, owed);
}

// ---------------------------------------------------------------------------
// Timer thread

void RelayKeeper::TimerLoop() {
  MutexLock hold(scheduleLock_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::pair<std::size_t, OwedSwitch>> fire;
    for (std::size_t i = 0; i < due_.size(); ++i) {
      if (!due_[i]) continue;
      if (due_[i]->at <= now) {
        // Copied, since the entry may change once the lock is released; FireDue compares the copy
        // with the table to notice that.
        fire.emplace_back(i, *due_[i]);
      } else if (!next || due_[i]->at < *next) {
        next = due_[i]->at;
      }
    }
    if (!fire.empty()) {
      // FireDue takes the control lock and then the schedule lock. Keeping the schedule lock here
      // would reverse that order and could deadlock with a command that is publishing.
      hold.Unlock();
      for (const auto& [index, due] : fire) {
        FireDue(static_cast<int>(index / kRelayCount), static_cast<int>(index % kRelayCount), due);
      }
      hold.Lock();
      // Scans again before sleeping, because notifications sent while the lock was released found
      // nobody waiting.
      continue;
    }
    if (next) {
      scheduleChanged_.WaitUntil(scheduleLock_, *next);
    } else {
      scheduleChanged_.Wait(scheduleLock_);
    }
  }
}

// Makes the owed switch unless a command changed it since the timer saw it
// due. A board that is not there, or a dead time that still runs, puts the
// try off; the switch stays owed as it was, so the store keeps its due time.
void RelayKeeper::FireDue(int board, int relay, const OwedSwitch& due) {
  BoardRecord* record = Record(board);
  if (record == nullptr) return;
  MutexLock hold(record->control);
  const std::size_t index = static_cast<std::size_t>(board) * kRelayCount + static_cast<std::size_t>(relay);
  RelayBoard* device = Lookup(board);
  {
    MutexLock schedule(scheduleLock_);
    // A command may have cleared or replaced the switch in the meantime. An empty entry also
    // differs from due, so past this line the entry holds a value.
    if (due_[index] != due) return;
    if (device == nullptr) {
      // Moves only the time in due_; the observer is not told. No notification is needed, since
      // this runs on the timer thread, which scans the table again next.
      due_[index]->at = Clock::now() + kRetryAbsent;
      return;
    }
  }
  const CauseScope cause(CauseOf(due.kind));
  if (due.valueAfter) {
    SwitchOnDueLocked(board, *device, *record, relay);
    return;
  }
  device->Off(kBoardAddress, static_cast<unsigned char>(relay));
  // Passes true without looking at the state, so the partners wait a full dead time after this
  // packet in any case.
  MarkOffLocked(board, *record, relay, Clock::now(), true);
}

bool RelayKeeper::SwitchOnDueLocked(int board, RelayBoard& device, BoardRecord& record, int relay) {
  // Does not join the line or wait, because one thread serves the deadlines of all boards and a
  // wait here would delay them. A running dead time moves the entry to a later time instead.
  SwitchConflictsOffLocked(board, device, record, relay);
  const Clock::time_point ready = ReadyAtLocked(record, relay);
  if (ready > Clock::now()) {
    {
      MutexLock schedule(scheduleLock_);
      std::optional<OwedSwitch>& due =
          due_[static_cast<std::size_t>(board) * kRelayCount + static_cast<std::size_t>(relay)];
      if (due) due->at = ready;
    }
    scheduleChanged_.NotifyAll();
    return false;
  }
  device.On(kBoardAddress, static_cast<unsigned char>(relay));
  MarkOnLocked(board, record, relay, Clock::now());
  // A switch-on waiting for a partner of this relay looks again and, once first in line, switches
  // this relay off before its own dead time.
  record.turn.NotifyAll();
  return true;
}
