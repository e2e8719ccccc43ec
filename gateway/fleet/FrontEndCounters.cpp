// FrontEndCounters: see FrontEndCounters.h.
#include "FrontEndCounters.h"

namespace kestrova::gateway {

// Meant for a failed outcome only: Ok has no refusal of its own and would come out as Unreachable.
Refusal RefusalOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::UnknownServer: return Refusal::UnknownServer;
    case Outcome::UnknownBoard: return Refusal::UnknownBoard;
    case Outcome::UnknownRelay: return Refusal::UnknownRelay;
    case Outcome::BadValue: return Refusal::BadValue;
    case Outcome::Unavailable: return Refusal::Unavailable;
    case Outcome::Unsupported: return Refusal::Unsupported;
    case Outcome::Ok:
    case Outcome::Unreachable: break;
  }
  return Refusal::Unreachable;
}

// The texts are label values in the metrics, so changing one starts a new series. The return after
// the switch only serves a value outside the enum.
const char* RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::Unreadable: return "unreadable";
    case Refusal::Retained: return "retained";
    case Refusal::QueueFull: return "queue-full";
    case Refusal::UnknownServer: return "unknown-server";
    case Refusal::UnknownBoard: return "unknown-board";
    case Refusal::UnknownRelay: return "unknown-relay";
    case Refusal::BadValue: return "bad-value";
    case Refusal::Unavailable: return "unavailable";
    case Refusal::Unreachable: return "unreachable";
    case Refusal::Unsupported: return "unsupported";
  }
  return "unreachable";
}

void FrontEndCounters::HttpAnswered(unsigned status) {
  // This check also guards the index below: http_ has 500 slots, 404 lands in slot 304, and 99
  // would wrap round to a huge unsigned index.
  if (status < kLowestStatus || status > kHighestStatus) return;
  http_[status - kLowestStatus].fetch_add(1, std::memory_order_relaxed);
}

// Loads the counters one by one, so a copy taken while other threads count need not show a single
// instant.
FrontEndCounts FrontEndCounters::Read() const {
  FrontEndCounts counts;
  counts.mqttIn = mqttIn_.load(std::memory_order_relaxed);
  counts.mqttOut = mqttOut_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kRefusalCount; ++i) counts.refused[i] = refused_[i].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < http_.size(); ++i) {
    const std::uint64_t count = http_[i].load(std::memory_order_relaxed);
    // Slot 100 becomes status 200; walking the slots upwards gives the ascending order.
    if (count != 0) counts.httpAnswers.emplace_back(static_cast<unsigned>(i + kLowestStatus), count);
  }
  return counts;
}

}  // namespace kestrova::gateway
