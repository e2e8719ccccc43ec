// The watch fan-out on its own: which changes mark a watcher, how marks fold
// and wake, and how a session's membership ends.
#include "Watchers.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <string>
#include <vector>

namespace {

bool Woken(const Watcher& watcher) {
  pollfd ready{watcher.WakeDescriptor(), POLLIN, 0};
  return poll(&ready, 1, 0) == 1;
}

struct MarkCase {
  const char* name;
  std::function<void(Watchers&)> changes;  // on two boards, both first told 0
  bool states;
  bool links;
};

TEST(Watchers, WhatMarksAWatcher) {
  const MarkCase cases[] = {
      {"a new state", [](Watchers& w) { w.StateSeen(0, 3); }, true, false},
      {"the state it knew", [](Watchers& w) { w.StateSeen(1, 0); }, false, false},
      {"a link", [](Watchers& w) { w.LinkSeen(1); }, false, true},
      {"both",
       [](Watchers& w) {
         w.LinkSeen(0);
         w.StateSeen(0, 9);
       },
       true, true},
      {"a change and back folds into one mark",
       [](Watchers& w) {
         w.StateSeen(0, 1);
         w.StateSeen(0, 0);
       },
       true, false},
      {"a board it does not have",
       [](Watchers& w) {
         w.StateSeen(2, 5);
         w.LinkSeen(-1);
       },
       false, false},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Watchers watchers(2);
    watchers.StateSeen(0, 0);
    watchers.StateSeen(1, 0);
    Watcher watcher;
    watchers.Add(&watcher);
    c.changes(watchers);
    EXPECT_EQ(Woken(watcher), c.states || c.links);
    const Watcher::Marks marks = watcher.Take();
    EXPECT_EQ(marks.states, c.states);
    EXPECT_EQ(marks.links, c.links);
    EXPECT_FALSE(Woken(watcher)) << "taking the marks ends the wake-up";
    watchers.Remove(&watcher);
  }
}

// The first state told for a board is what the boards hold as the watch
// begins, not a change.
TEST(Watchers, TheFirstStateOfABoardIsNoChange) {
  Watchers watchers(1);
  Watcher watcher;
  watchers.Add(&watcher);
  watchers.StateSeen(0, 7);
  EXPECT_FALSE(watcher.Take().states);
  watchers.StateSeen(0, 6);
  EXPECT_TRUE(watcher.Take().states);
  watchers.Remove(&watcher);
}

// A watcher that is never taken stays at one mark of each kind however many
// changes come: the backlog of a stalled session is bounded.
TEST(Watchers, AStalledWatcherHoldsOneMarkOfEachKind) {
  Watchers watchers(1);
  watchers.StateSeen(0, 0);
  Watcher stalled;
  Watcher other;
  watchers.Add(&stalled);
  watchers.Add(&other);
  for (int i = 1; i <= 100000; ++i) {
    watchers.StateSeen(0, static_cast<std::uint8_t>(i % 2));
    watchers.LinkSeen(0);
    if (i % 1000 == 0) {
      const Watcher::Marks marks = other.Take();
      ASSERT_TRUE(marks.states && marks.links);
    }
  }
  const Watcher::Marks marks = stalled.Take();
  EXPECT_TRUE(marks.states && marks.links);
  EXPECT_FALSE(Woken(stalled));
  const Watcher::Marks none = stalled.Take();
  EXPECT_FALSE(none.states || none.links);
  watchers.Remove(&stalled);
  watchers.Remove(&other);
}

TEST(SessionWatch, OnlyWhileOnAndNothingCarriesOverAnOff) {
  Watchers watchers(1);
  watchers.StateSeen(0, 0);
  SessionWatch watch(&watchers);
  EXPECT_EQ(watch.WakeDescriptor(), -1);
  watchers.StateSeen(0, 1);
  watch.Turn(true);
  EXPECT_FALSE(watch.Take().states) << "a change before the watch began";
  watchers.StateSeen(0, 2);
  watch.Turn(false);
  watch.Turn(true);
  EXPECT_FALSE(watch.Take().states) << "a change marked before the off";
  watchers.LinkSeen(0);
  EXPECT_TRUE(watch.Take().links);
  watch.Turn(false);
  watchers.LinkSeen(0);
  EXPECT_FALSE(watch.Take().links);
}

TEST(SessionWatch, WithoutWatchersNothingHappens) {
  SessionWatch watch(nullptr);
  watch.Turn(true);
  EXPECT_FALSE(watch.On());
  EXPECT_EQ(watch.WakeDescriptor(), -1);
}

// The session leaves when it goes: a change after that marks nothing that
// is gone (the sanitizers see any use of a freed watcher).
TEST(SessionWatch, LeavesWhenItGoes) {
  Watchers watchers(1);
  watchers.StateSeen(0, 0);
  {
    SessionWatch watch(&watchers);
    watch.Turn(true);
  }
  watchers.StateSeen(0, 1);
  watchers.LinkSeen(0);
}

}  // namespace
