// History: every change of a relay's known state, with the time, the new
// value and its cause, from the boards to GetAudit.
//
// Each board's state observer tells the history the board's new known
// state; the history compares it with the state it knew and records one
// entry per relay that changed, with the cause the changing thread named
// (ChangeCause). A command that changes nothing records nothing. The last
// kMemoryEntries entries are always kept in memory; with a state store the
// entries also go into the store's file, which answers the queries while it
// can be read, so that the history reaches back over restarts. A store that
// cannot be read costs the queries only their reach: the memory answers.
// Each change a client caused also gets one line on standard output, a few
// per second at most, so that the journal holds the same trail.
//
// Ownership: refers to the store (may be null), which must outlive it; owns
// its memory of entries and of each board's known state. Thread rules:
// every method may be called from any thread. Seen runs under the calling
// board's lock; the history's own lock comes after every board's lock and
// before the store's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "Mutex.h"
#include "Protocol.h"
#include "ReportLimiter.h"
#include "StateStore.h"

using HistoryEntry = kestrova::protocol::AuditEntry;

class History {
 public:
  static constexpr std::size_t kMemoryEntries = 1000;

  explicit History(StateStore* store);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // The state the board's relays had before this run of the server (as the
  // store remembers it), against which the start's changes are measured.
  // Without it a board counts as all off, as the server's cache starts.
  void Know(int board, std::uint8_t state) EXCLUDES(mutex_);
  // The board's known state is now state, changed by the calling thread.
  void Seen(int board, std::uint8_t state) EXCLUDES(mutex_);

  // The newest entries, newest first: count of them (clamped to 1 to
  // kMaxAuditCount); of one board when board >= 0, and of one relay of it
  // when relay >= 0 as well.
  std::vector<HistoryEntry> Newest(int count, int board, int relay) EXCLUDES(mutex_);

 private:
  void PrintClientChange(const HistoryEntry& entry);

  StateStore* const store_;
  Mutex mutex_;
  std::map<int, std::uint8_t> known_ GUARDED_BY(mutex_);
  std::deque<HistoryEntry> recent_ GUARDED_BY(mutex_);  // oldest first
  ReportLimiter console_;
};
