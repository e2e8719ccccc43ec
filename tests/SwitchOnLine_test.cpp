// SwitchOnLine: which waiting switch-on may go ahead, and when the line is
// full. Relays by bit; the groups of each case are given as the conflicts of
// each switch-on.
#include "SwitchOnLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Arrival {
  unsigned char wants;
  unsigned char conflicts;
  bool first;  // may go ahead right after all arrivals of its case
};

struct LineCase {
  const char* what;
  std::vector<Arrival> arrivals;
};

TEST(SwitchOnLine, EachGoesAheadOnceNoEarlierConflictingOneWaits) {
  // Group {0, 1}: relay 0 conflicts with 1. Groups {0, 1} and {1, 2}: relays
  // 0 and 2 do not conflict with each other.
  const LineCase cases[] = {
      {"alone", {{0x01, 0x02, true}}},
      {"the other direction waits behind", {{0x01, 0x02, true}, {0x02, 0x01, false}}},
      {"the same relay goes together", {{0x01, 0x02, true}, {0x01, 0x02, true}}},
      {"behind a later other direction, the same relay waits too",
       {{0x01, 0x02, true}, {0x02, 0x01, false}, {0x01, 0x02, false}}},
      {"another group passes", {{0x01, 0x02, true}, {0x10, 0x20, true}}},
      {"overlapping groups: no conflict, no wait", {{0x01, 0x02, true}, {0x04, 0x02, true}, {0x02, 0x05, false}}},
      {"a state byte waits for each of its relays", {{0x02, 0x01, true}, {0x11, 0x22, false}}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchOnLine line;
    std::vector<SwitchOnLine::Ticket> tickets;
    for (const Arrival& arrival : c.arrivals) {
      const auto ticket = line.Join(arrival.wants, arrival.conflicts);
      ASSERT_TRUE(ticket);
      tickets.push_back(*ticket);
    }
    for (std::size_t i = 0; i < tickets.size(); ++i) EXPECT_EQ(line.First(tickets[i]), c.arrivals[i].first) << i;
    // Once the first has gone, the second of a pair of directions goes ahead.
    line.Leave(tickets[0]);
    if (tickets.size() > 1) {
      EXPECT_TRUE(line.First(tickets[1]));
    }
    EXPECT_EQ(line.Size(), tickets.size() - 1);
  }
}

TEST(SwitchOnLine, IsFullPerGroupAndTakesMoreOnceOneHasLeft) {
  SwitchOnLine line;
  std::vector<SwitchOnLine::Ticket> tickets;
  for (int i = 0; i < SwitchOnLine::kMaxWaiting; ++i) {
    const auto ticket = line.Join(i % 2 == 0 ? 0x01 : 0x02, i % 2 == 0 ? 0x02 : 0x01);
    ASSERT_TRUE(ticket);
    tickets.push_back(*ticket);
  }
  EXPECT_FALSE(line.Join(0x01, 0x02));
  EXPECT_FALSE(line.Join(0x02, 0x01));
  EXPECT_TRUE(line.Join(0x10, 0x20)) << "another group has room of its own";
  line.Leave(tickets[3]);
  EXPECT_TRUE(line.Join(0x02, 0x01));
}

}  // namespace
