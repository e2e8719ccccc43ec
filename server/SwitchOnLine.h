// SwitchOnLine: the line in which one board's switch-ons of interlocked
// relays wait for their turn. A switch-on may go ahead once no switch-on of a
// relay it conflicts with came before it, so that commands for the two
// directions of a motor take turns instead of one starving the other;
// switch-ons that share no group pass each other freely. The line is
// bounded: past kMaxWaiting switch-ons that share a group with a new one,
// the new one is refused.
//
// Holds only its tickets. Not thread-safe: the RelayKeeper guards each
// board's line with that board's control lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

class SwitchOnLine {
 public:
  using Ticket = std::uint64_t;
  static constexpr int kMaxWaiting = 16;

  // wants: the relays (bit n: relay n) the switch-on puts on; conflicts: the
  // other members of their groups. A ticket, or none when the line is full
  // for these relays.
  std::optional<Ticket> Join(unsigned char wants, unsigned char conflicts);
  void Leave(Ticket ticket);
  // True when no switch-on still in the line that came before the ticket
  // puts on a relay the ticket's switch-on conflicts with.
  bool First(Ticket ticket) const;
  // Switch-ons in the line.
  std::size_t Size() const { return waiting_.size(); }

 private:
  struct Place {
    Ticket ticket;
    unsigned char wants;
    unsigned char conflicts;
  };
  std::deque<Place> waiting_;  // in the order they came
  Ticket next_ = 0;
};
