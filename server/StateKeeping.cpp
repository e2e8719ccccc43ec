// StateKeeping: see StateKeeping.h.
#include "StateKeeping.h"

#include <chrono>
#include <cstddef>

namespace statekeeping {

namespace {

using Clock = RelayKeeper::Clock;
using SwitchKind = RelayKeeper::SwitchKind;

// Pulse leaves the switch by break, so the return after it also serves a value outside the
// enumerators.
SwitchKind KindOf(DeadlineKind kind) {
  switch (kind) {
    case DeadlineKind::AutoOff: return SwitchKind::AutoOff;
    case DeadlineKind::Timer: return SwitchKind::Timer;
    case DeadlineKind::Pulse: break;
  }
  return SwitchKind::Pulse;
}

DeadlineKind KindOf(SwitchKind kind) {
  switch (kind) {
    case SwitchKind::AutoOff: return DeadlineKind::AutoOff;
    case SwitchKind::Timer: return DeadlineKind::Timer;
    case SwitchKind::Pulse: break;
  }
  return DeadlineKind::Pulse;
}

// One reading of both clocks, so that a due time moves between them whole.
struct ClockPair {
  Clock::time_point steady = Clock::now();
  WallMillis wall = WallNow();
};

// A due time already past gives a point before now.steady: dueAt 2000 ms below now.wall lands two
// seconds before it.
Clock::time_point SteadyAt(WallMillis dueAt, const ClockPair& now) {
  return now.steady + std::chrono::milliseconds(dueAt - now.wall);
}

// Inverse of SteadyAt given the same pair; the cast drops fractions of a millisecond, so 1500.7 ms
// ahead becomes now.wall + 1500.
WallMillis WallAt(Clock::time_point at, const ClockPair& now) {
  return now.wall + std::chrono::duration_cast<std::chrono::milliseconds>(at - now.steady).count();
}

}  // namespace

// Policies are settled for every board first, because the later loops decide by them which stored
// states and deadlines enter the plan.
StartPlan PlanStart(const std::vector<RBSettings*>& settings, StartPolicy serverDefault, const StoredState* stored,
                    StateStore* store) {
  StartPlan plan;
  plan.boards.resize(settings.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const RBSettings* record = settings[i];
    plan.boards[i].policy = record != nullptr && record->Start ? *record->Start : serverDefault;
  }
  if (stored == nullptr) return plan;
  for (const StoredBoard& board : stored->boards) {
    // The negative test must precede the cast, which would turn -1 into a huge index.
    if (board.board < 0 || static_cast<std::size_t>(board.board) >= plan.boards.size()) continue;
    BoardStart& start = plan.boards[static_cast<std::size_t>(board.board)];
    if (start.policy == StartPolicy::Restore) start.stored = board.state;
  }
  // One reading serves all deadlines, so the distances between them stay as stored.
  const ClockPair now;
  for (const Deadline& deadline : stored->deadlines) {
    // Removal precedes both checks, so deadlines of boards outside the settings or under Init
    // leave the store too; the others live on only in the plan's owed list.
    if (store != nullptr) store->RemoveDeadline(deadline.board, deadline.relay);
    if (deadline.board < 0 || static_cast<std::size_t>(deadline.board) >= plan.boards.size()) continue;
    BoardStart& start = plan.boards[static_cast<std::size_t>(deadline.board)];
    if (start.policy == StartPolicy::Init) continue;
    start.owed.emplace_back(deadline.relay, RelayKeeper::OwedSwitch{SteadyAt(deadline.dueAt, now), deadline.valueAfter,
                                                                    KindOf(deadline.kind)});
  }
  return plan;
}

// The observers hold store and history without owning them, so both must outlive the observers; i
// is copied because the loop variable ends first.
void FollowBoards(StateStore* store, History& history, const StoredState* stored, RelayBoard** boards, int count) {
  if (stored != nullptr) {
    for (const StoredBoard& board : stored->boards) history.Know(board.board, board.state);
  }
  for (int i = 0; i < count; ++i) {
    if (boards[i] == nullptr) continue;
    boards[i]->SetStateObserver([store, &history, i](unsigned char state) {
      if (store != nullptr) store->RecordState(i, state);
      history.Seen(i, state);
    });
  }
}

void RecordStartStates(RelayBoard** boards, int count) {
  for (int i = 0; i < count; ++i) {
    if (boards[i] != nullptr && boards[i]->Present()) boards[i]->TellState();
  }
}

RelayKeeper::SwitchObserver SwitchRecorder(StateStore& store) {
  return [&store](int board, int relay, const std::optional<RelayKeeper::OwedSwitch>& owed) {
    if (!owed) {
      store.RemoveDeadline(board, relay);
      return;
    }
    // Each call reads the clocks afresh, so the wall time written reflects the wall clock as it
    // stands at that switch.
    store.AddDeadline(Deadline{board, relay, owed->valueAfter, WallAt(owed->at, ClockPair()), KindOf(owed->kind)});
  };
}

}  // namespace statekeeping
