/*
 * Keeps waiting switch-ons in arrival order as relay bit masks: Join appends, First checks only
 * the entries ahead of a ticket, and Leave removes one so later conflicting ones can proceed.
 */
#include "SwitchOnLine.h"

#include <algorithm>

std::optional<SwitchOnLine::Ticket> SwitchOnLine::Join(unsigned char wants, unsigned char conflicts) {
  const unsigned char group = static_cast<unsigned char>(wants | conflicts);
  // With wants 1 and conflicts 2, entries wanting relay bits 1 or 2 count towards the bound; one
  // wanting 4 does not.
  const auto sharing = std::count_if(waiting_.begin(), waiting_.end(),
                                     [group](const Place& place) { return (place.wants & group) != 0; });
  if (sharing >= kMaxWaiting) return std::nullopt;
  const Ticket ticket = next_++;
  waiting_.push_back(Place{ticket, wants, conflicts});
  return ticket;
}

void SwitchOnLine::Leave(Ticket ticket) {
  // An unknown or already removed ticket erases nothing.
  waiting_.erase(
      std::remove_if(waiting_.begin(), waiting_.end(), [ticket](const Place& place) { return place.ticket == ticket; }),
      waiting_.end());
}

bool SwitchOnLine::First(Ticket ticket) const {
  const auto mine =
      std::find_if(waiting_.begin(), waiting_.end(), [ticket](const Place& place) { return place.ticket == ticket; });
  // A ticket no longer in the line has nothing to wait for.
  if (mine == waiting_.end()) return true;
  return std::none_of(waiting_.begin(), mine,
                      [&mine](const Place& earlier) { return (earlier.wants & mine->conflicts) != 0; });
}
