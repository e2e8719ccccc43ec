// History: see History.h.
#include "History.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ChangeCause.h"

namespace {

constexpr int kRelays = kestrova::protocol::kRelaysPerBoard;

// A negative number leaves that filter open. The two are tested apart, so board -1 with relay 3
// matches relay 3 of every board.
bool Matches(const HistoryEntry& entry, int board, int relay) {
  if (board >= 0 && entry.board != board) return false;
  return relay < 0 || entry.relay == relay;
}

}  // namespace

// As many change lines a second as failed-login lines.
History::History(StateStore* store) : store_(store), console_(std::chrono::seconds(1), 5) {}

// Sets the baseline without recording an entry, so it has to come before the board's first Seen to
// have its effect.
void History::Know(int board, std::uint8_t state) {
  MutexLock hold(mutex_);
  known_[board] = state;
}

void History::Seen(int board, std::uint8_t state) {
  std::vector<HistoryEntry> entries;
  {
    MutexLock hold(mutex_);
    std::uint8_t& known = known_[board];  // a board not known yet counts as all off
    // XOR leaves a 1 for each relay that differs: known 0101 and state 0110 give 0011, so relay 0
    // is recorded as off and relay 1 as on.
    const unsigned changed = static_cast<unsigned>(known ^ state);
    known = state;
    if (changed == 0) return;
    const WallMillis now = WallNow();
    const std::string cause = CurrentCause();
    for (int relay = 0; relay < kRelays; ++relay) {
      if (((changed >> relay) & 1U) == 0) continue;
      entries.push_back(HistoryEntry{now, board, relay, ((state >> relay) & 1U) != 0, cause});
      recent_.push_back(entries.back());
      if (recent_.size() > kMemoryEntries) recent_.pop_front();
      if (store_ != nullptr) store_->AddHistory(entries.back());
    }
  }
  // Printing works on the local copies with mutex_ released, so a slow standard output does not
  // keep the history from other threads.
  if (!CurrentCauseIsClient()) return;
  for (const HistoryEntry& entry : entries) PrintClientChange(entry);
}

void History::PrintClientChange(const HistoryEntry& entry) {
  unsigned long heldBack = 0;
  if (!console_.Allow(ReportLimiter::Clock::now(), &heldBack)) return;
  // Holds the stream over all the pieces, so that no other thread's output lands inside the line.
  flockfile(stdout);
  std::printf("Relay %d of board %d switched %s by %s", entry.relay, entry.board, entry.value ? "on" : "off",
              entry.cause.c_str());
  if (heldBack != 0) std::printf(" (%lu changes not shown before it)", heldBack);
  std::printf("\n");
  std::fflush(stdout);
  funlockfile(stdout);
}

std::vector<HistoryEntry> History::Newest(int count, int board, int relay) {
  const int wanted = std::clamp(count, 1, kestrova::protocol::kMaxAuditCount);
  if (store_ != nullptr) {
    std::optional<std::vector<HistoryEntry>> stored = store_->ReadHistory(wanted, board, relay);
    // A result that is present but empty is still the answer; only a missing one falls through to
    // the memory.
    if (stored) return std::move(*stored);
  }
  std::vector<HistoryEntry> newest;
  MutexLock hold(mutex_);
  for (auto it = recent_.rbegin(); it != recent_.rend() && static_cast<int>(newest.size()) < wanted; ++it) {
    if (Matches(*it, board, relay)) newest.push_back(*it);
  }
  return newest;
}
