// StateKeeping: the start plan made from the settings and the store, and the
// store following a running Commander: what one run records is what the next
// run's plan starts from.
#include "StateKeeping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommanderOnSims.h"
#include "Eventually.h"
#include "LoadSupport.h"
#include "TempDir.h"

using namespace std::string_literals;
using std::chrono::milliseconds;
using Clock = RelayKeeper::Clock;
using testsupport::CommanderOnSims;

namespace {

// Checks the start plan on its own and then across two runs that share one store file. The first
// tests give PlanStart board records built here and a StoredState filled in by hand, then look at
// the policy, stored state and owed switches it plans. The last test drives a Commander on
// simulated boards, reads the file back, plans a second run from it and reads the file once more.
// An open StateStore holds its file, so each one is closed before the path is opened again.
std::vector<RBSettings*> Records(std::vector<std::unique_ptr<RBSettings>>& owned,
                                 const std::vector<std::optional<StartPolicy>>& policies) {
  std::vector<RBSettings*> records;
  for (const std::optional<StartPolicy>& policy : policies) {
    owned.push_back(std::make_unique<RBSettings>());
    owned.back()->Start = policy;
    // The raw pointer stays good while owned grows, since growth moves the unique_ptrs and not the
    // records. The caller's owned must outlive the returned vector.
    records.push_back(owned.back().get());
  }
  return records;
}

// ---------------------------------------------------------------------------
// The plan

struct PlanCase {
  const char* name;
  // Empty means the board has no policy of its own and the fallback decides.
  std::optional<StartPolicy> own;  // the board's StartState
  StartPolicy fallback;            // the server's
  bool store;                      // the store holds state 0x21 and a timer for the board
  StartPolicy policy;
  // Set only where the policy is Restore and a store exists; Keep leaves it empty because the
  // board's own state stands.
  std::optional<std::uint8_t> stored;
  // Counts owed switches for board 0 alone: 1 under Keep or Restore with a store, 0 under Init or
  // without one.
  std::size_t owed;
};

const PlanCase kPlanCases[] = {
    {"DefaultIsInit", std::nullopt, StartPolicy::Init, true, StartPolicy::Init, std::nullopt, 0},
    {"ServerDefault", std::nullopt, StartPolicy::Restore, true, StartPolicy::Restore, 0x21, 1},
    {"BoardOverridesServer", StartPolicy::Keep, StartPolicy::Restore, true, StartPolicy::Keep, std::nullopt, 1},
    {"InitDropsWhatWasOwed", StartPolicy::Init, StartPolicy::Keep, true, StartPolicy::Init, std::nullopt, 0},
    {"RestoreWithoutAStore", StartPolicy::Restore, StartPolicy::Init, false, StartPolicy::Restore, std::nullopt, 0},
    {"KeepWithoutAStore", StartPolicy::Keep, StartPolicy::Init, false, StartPolicy::Keep, std::nullopt, 0},
};

class StartPlanTable : public testing::TestWithParam<PlanCase> {};

TEST_P(StartPlanTable, TakesThePolicyAndWhatTheStoreHolds) {
  const PlanCase& c = GetParam();
  std::vector<std::unique_ptr<RBSettings>> owned;
  const std::vector<RBSettings*> records = Records(owned, {c.own});
  StoredState stored;
  // Only one record is configured, so the plan must hold one board; the rows for board 5 must
  // neither add a board nor leak into board 0.
  stored.boards = {{0, 0x21, WallNow()}, {5, 0xFF, WallNow()}};  // board 5 is no longer configured
  stored.deadlines = {{0, 3, false, WallNow() + 60000, DeadlineKind::Timer},
                      {5, 1, true, WallNow() + 1000, DeadlineKind::Pulse}};
  const StartPlan plan = statekeeping::PlanStart(records, c.fallback, c.store ? &stored : nullptr, nullptr);
  ASSERT_EQ(plan.boards.size(), 1u);
  EXPECT_EQ(plan.boards[0].policy, c.policy);
  EXPECT_EQ(plan.boards[0].stored, c.stored);
  EXPECT_EQ(plan.boards[0].owed.size(), c.owed);
}

// The row's name becomes part of the test name, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartPlanTable, testing::ValuesIn(kPlanCases),
                         [](const testing::TestParamInfo<PlanCase>& row) { return std::string(row.param.name); });

// Due times move from the wall clock to the steady clock whole: one past due
// stays past due, one ahead keeps its distance.
TEST(StartPlan, DueTimesKeepTheirDistanceFromNow) {
  std::vector<std::unique_ptr<RBSettings>> owned;
  const std::vector<RBSettings*> records = Records(owned, {StartPolicy::Keep});
  StoredState stored;
  stored.deadlines = {{0, 1, true, WallNow() - 3600000, DeadlineKind::Timer},
                      {0, 2, false, WallNow() + 900000, DeadlineKind::AutoOff}};
  // The two readings bracket the PlanStart call, so the bounds below hold however long it takes.
  const Clock::time_point before = Clock::now();
  const StartPlan plan = statekeeping::PlanStart(records, StartPolicy::Init, &stored, nullptr);
  const Clock::time_point after = Clock::now();
  ASSERT_EQ(plan.boards[0].owed.size(), 2u);
  const auto& [relay1, late] = plan.boards[0].owed[0];
  const auto& [relay2, ahead] = plan.boards[0].owed[1];
  EXPECT_EQ(relay1, 1);
  EXPECT_TRUE(late.valueAfter);
  EXPECT_EQ(late.kind, RelayKeeper::SwitchKind::Timer);
  EXPECT_LE(late.at, before);
  EXPECT_EQ(relay2, 2);
  EXPECT_EQ(ahead.kind, RelayKeeper::SwitchKind::AutoOff);
  // The 50 ms of slack on both sides allows for wall and steady time being read at different
  // moments.
  EXPECT_GE(ahead.at, before + milliseconds(900000 - 50));
  EXPECT_LE(ahead.at, after + milliseconds(900000 + 50));
}

// ---------------------------------------------------------------------------
// One run records, the next starts from it

std::optional<StoredState> LoadFile(const std::string& path) {
  StateStore::Opened opened = StateStore::Open(path);
  // A failed open and a failed Load both come back as nullopt. The store is local, so the file is
  // free again on return.
  if (opened.store == nullptr) return std::nullopt;
  return opened.store->Load();
}

TEST(StateKeeping, WhatARunRecordsIsWhereTheNextStarts) {
  testsupport::TempDir dir;
  const std::string path = dir.PathOf("state.db");
  {
    StateStore::Opened opened = StateStore::Open(path);
    ASSERT_NE(opened.store, nullptr) << opened.error;
    StateStore& store = *opened.store;
    StartPlan plan;
    // The observer has to be in the plan before the plan is moved into the fixture.
    plan.switchObserver = statekeeping::SwitchRecorder(store);
    std::vector<testsupport::SlotSpec> slots = testsupport::ThreeBoardSlots();
    // With this set, switching relay 5 on is enough to leave an AutoOff deadline, with no timer
    // command.
    slots[2].configure = [](RBSettings& record) { record.Relays[5].AutoOffMs = 3600000; };
    CommanderOnSims fixture(slots, std::move(plan));
    // Entries are indexed by board number, so the null keeps board 2 in its place; the file later
    // holds only boards 0 and 2.
    RelayBoard* boards[] = {&fixture.Line(0).Board(), nullptr, &fixture.Line(2).Board()};
    History history(&store);
    statekeeping::FollowBoards(&store, history, nullptr, boards, 3);
    statekeeping::RecordStartStates(boards, 3);
    // Each group is board, relay, value, seconds: relay 1 goes on and is due off after 900 s,
    // relay 2 goes off and is due on after 30 s.
    fixture.Run("SetTimer 0 1 1 900 0 2 0 30\n");
    // The length counts tenths of a second: 200 gives the 20000 ms expected below.
    fixture.Run("SetPulse 2 0 200\n");
    fixture.Run("SetRelay 2 5 1\n");
    fixture.Run("SetTimer 2 6 1 60\n");
    fixture.Run("SetRelay 2 6 0\n");  // cancels that timer
    ASSERT_TRUE(store.Flush());
  }
  const std::optional<StoredState> stored = LoadFile(path);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->boards.size(), 2u);
  EXPECT_EQ(stored->boards[0].board, 0);
  EXPECT_EQ(stored->boards[0].state, 0x03);
  EXPECT_EQ(stored->boards[1].board, 2);
  // 0x21 is bits 0 and 5: the pulsed relay 0 and relay 5. Relay 6 was switched off again.
  EXPECT_EQ(stored->boards[1].state, 0x21);
  const WallMillis now = WallNow();
  struct Expected {
    int board, relay;
    bool after;
    DeadlineKind kind;
    WallMillis in;
  };
  // Rows are in board, then relay order, matched by index. Board 2 relay 6 is absent because its
  // timer was cancelled.
  const Expected expected[] = {{0, 1, false, DeadlineKind::Timer, 900000},
                               {0, 2, true, DeadlineKind::Timer, 30000},
                               {2, 0, false, DeadlineKind::Pulse, 20000},
                               {2, 5, false, DeadlineKind::AutoOff, 3600000}};
  ASSERT_EQ(stored->deadlines.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Deadline& d = stored->deadlines[i];
    EXPECT_EQ(d.board, expected[i].board);
    EXPECT_EQ(d.relay, expected[i].relay);
    EXPECT_EQ(d.valueAfter, expected[i].after) << i;
    EXPECT_EQ(d.kind, expected[i].kind) << i;
    // now is read after the commands ran, so a due time can't lie beyond now plus the full delay.
    // The lower bound leaves room for a slow run: the 30000 ms timer may have used up 5000 ms, or
    // whatever Generous makes of that.
    EXPECT_LE(d.dueAt, now + expected[i].in) << i;
    EXPECT_GT(d.dueAt, now + expected[i].in - testsupport::Generous(milliseconds(5000)).count()) << i;
  }

  // The next run keeps board 0 and restores board 2: the owed switches run on
  // under both, and each is recorded again as the new run takes it over.
  std::vector<std::unique_ptr<RBSettings>> owned;
  const std::vector<RBSettings*> records = Records(owned, {StartPolicy::Keep, StartPolicy::Init, StartPolicy::Restore});
  StateStore::Opened opened = StateStore::Open(path);
  ASSERT_NE(opened.store, nullptr) << opened.error;
  StartPlan plan = statekeeping::PlanStart(records, StartPolicy::Init, &*stored, opened.store.get());
  plan.switchObserver = statekeeping::SwitchRecorder(*opened.store);
  EXPECT_EQ(plan.boards[2].stored, 0x21);
  std::vector<testsupport::SlotSpec> slots = testsupport::ThreeBoardSlots();
  // Keep does not write a state, so the simulated board must already stand where the first run
  // left it.
  slots[0].sim.initialState = 0x03;
  CommanderOnSims fixture(slots, std::move(plan));
  // Board 2 gets no initial state here; 0x21 reaches it through the plan's Restore.
  EXPECT_EQ(fixture.Line(2).Sim().State(), 0x21);
  std::string owedNow = fixture.Run("GetTimer\n");
  // Four spaces belong to each group, so 16 means all four owed switches are pending.
  EXPECT_EQ(std::count(owedNow.begin(), owedNow.end(), ' '), 16) << owedNow;  // four groups
  ASSERT_TRUE(opened.store->Flush());
  // LoadFile opens the same path, which would be refused while this store still holds it.
  opened.store.reset();
  const std::optional<StoredState> again = LoadFile(path);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->deadlines.size(), stored->deadlines.size());
  for (std::size_t i = 0; i < stored->deadlines.size(); ++i) {
    Deadline moved = again->deadlines[i];
    // Due times pass from wall to steady clock and back, so they may shift by a few milliseconds.
    // Copying the old due time in afterwards lets the remaining fields be compared exactly.
    EXPECT_NEAR(static_cast<double>(moved.dueAt), static_cast<double>(stored->deadlines[i].dueAt), 5.0) << i;
    moved.dueAt = stored->deadlines[i].dueAt;
    EXPECT_EQ(moved, stored->deadlines[i]) << i;
  }
}

}  // namespace
