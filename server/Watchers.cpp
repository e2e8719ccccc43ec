// Watchers: see Watchers.h.
#include "Watchers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

int MakeWakeDescriptor() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Thrown while a Watcher is being constructed, so SessionWatch::Turn is left off with no
  // watcher, and a later Turn(true) tries again.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

Watcher::Watcher() : wake_(MakeWakeDescriptor()) {}

// One write per set of marks: the counter only needs to be non-zero, and a
// write to a non-blocking eventfd never waits.
void Watcher::WakeLocked() {
  const std::uint64_t one = 1;
  static_cast<void>(write(wake_.Get(), &one, sizeof one));
}

void Watcher::MarkStates() {
  MutexLock hold(mutex_);
  // The counter is raised only on the step from no marks to one: MarkStates then MarkLinks before
  // a Take makes one write.
  if (!marks_.states && !marks_.links) WakeLocked();
  marks_.states = true;
}

void Watcher::MarkLinks() {
  MutexLock hold(mutex_);
  if (!marks_.states && !marks_.links) WakeLocked();
  marks_.links = true;
}

Watcher::Marks Watcher::Take() {
  MutexLock hold(mutex_);
  std::uint64_t count = 0;
  // Reading resets the counter to zero; with nothing marked it fails at once instead of blocking.
  // Sharing the lock with the clearing of marks_ keeps a mark set meanwhile from losing its
  // wake-up.
  static_cast<void>(read(wake_.Get(), &count, sizeof count));
  const Marks taken = marks_;
  marks_ = Marks{};
  return taken;
}

Watchers::Watchers(int boardCount) : known_(static_cast<std::size_t>(std::max(boardCount, 0)), -1) {}

void Watchers::Add(Watcher* watcher) {
  MutexLock hold(mutex_);
  if (std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end()) watchers_.push_back(watcher);
}

void Watchers::Remove(Watcher* watcher) {
  // StateSeen and LinkSeen mark under this same lock, so once Remove returns neither still uses
  // the pointer and its owner may destroy the watcher.
  MutexLock hold(mutex_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

void Watchers::StateSeen(int board, std::uint8_t state) {
  MutexLock hold(mutex_);
  if (board < 0 || static_cast<std::size_t>(board) >= known_.size()) return;
  int& known = known_[static_cast<std::size_t>(board)];
  const bool first = known < 0;
  // For a board told 5, 5, 7, the first 5 replaces -1 silently, the second returns here, and 7
  // marks the watchers.
  if (known == state) return;
  known = state;
  if (first) return;
  for (Watcher* watcher : watchers_) watcher->MarkStates();
}

void Watchers::LinkSeen(int board) {
  MutexLock hold(mutex_);
  if (board < 0 || static_cast<std::size_t>(board) >= known_.size()) return;
  for (Watcher* watcher : watchers_) watcher->MarkLinks();
}

void WatchBoards(Watchers& watchers, RelayBoard** boards, int count) {
  for (int i = 0; i < count; ++i) {
    if (boards[i] == nullptr) continue;
    boards[i]->ChainStateObserver([&watchers, i](unsigned char state) { watchers.StateSeen(i, state); });
    boards[i]->SetLinkObserver([&watchers, i](LinkState) { watchers.LinkSeen(i); });
  }
}

SessionWatch::~SessionWatch() { Turn(false); }

void SessionWatch::Turn(bool on) {
  if (watchers_ == nullptr || on == on_) return;
  if (on) {
    if (watcher_ == nullptr) watcher_ = std::make_unique<Watcher>();
    watcher_->Take();  // nothing from an earlier watch carries over
    watchers_->Add(watcher_.get());
  } else {
    // Removing comes first: a mark arriving between a take and the removal would otherwise outlive
    // the watch.
    watchers_->Remove(watcher_.get());
    watcher_->Take();
  }
  on_ = on;
}
