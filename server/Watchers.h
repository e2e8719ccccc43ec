// Watchers: the fan-out of pushed changes to the sessions that asked for
// them with SetWatch.
//
// A watching session owns a Watcher: two marks, "the relay states changed"
// and "a link changed", and a wake-up descriptor (an eventfd) that its read
// loop polls beside its socket. The boards' observers mark every watcher, under
// the board's lock, and never wait on a session: a mark is a flag and a
// non-blocking eventfd write. The session's own thread takes the marks
// between two replies and sends one fresh line per mark (RepBoard, then
// RepState), built from the boards as they are then, so a pushed line never
// lands inside a reply. A session that cannot keep up loses no memory: the
// changes that arrive while a mark is still set fold into it, and the line
// it finally gets is the whole current state instead of a backlog.
//
// Watchers marks on a change of a board's known state only when the state
// differs from the last one it was told for that board (a board that comes
// back with the state it had pushes no RepState), and on every link change
// the board tells (RelayBoard tells each link value once).
//
// Ownership: Watchers refers to the watchers in it, which their sessions own
// (through SessionWatch) and take out before they go; it lives for the
// process. Thread rules: every method may be called from any thread. Lock
// order: a board's lock, then the Watchers' lock, then a Watcher's lock;
// nothing here calls back into a board.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Descriptor.h"
#include "Mutex.h"
#include "RelayBoard.h"

class Watcher {
 public:
  struct Marks {
    bool states = false;
    bool links = false;
  };

  // Throws std::system_error when no eventfd can be made.
  Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Readable while a mark is set.
  int WakeDescriptor() const { return wake_.Get(); }
  void MarkStates() EXCLUDES(mutex_);
  void MarkLinks() EXCLUDES(mutex_);
  // The marks set since the last take, which are cleared.
  Marks Take() EXCLUDES(mutex_);

 private:
  void WakeLocked() REQUIRES(mutex_);

  Mutex mutex_;
  Marks marks_ GUARDED_BY(mutex_);
  const kestrova::UniqueFd wake_;
};

class Watchers {
 public:
  explicit Watchers(int boardCount);
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  void Add(Watcher* watcher) EXCLUDES(mutex_);
  void Remove(Watcher* watcher) EXCLUDES(mutex_);

  // Board's known state is now state: every watcher is marked when it
  // differs from the state last told for the board. The first state told
  // for a board only sets what is known.
  void StateSeen(int board, std::uint8_t state) EXCLUDES(mutex_);
  // Board's link changed: every watcher is marked.
  void LinkSeen(int board) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::vector<int> known_ GUARDED_BY(mutex_);  // by board; -1: none told yet
  std::vector<Watcher*> watchers_ GUARDED_BY(mutex_);
};

// Chains watchers' observers after the boards' state observers and installs
// their link observers. Each board tells its current state and link at once,
// so that only later changes push a line. Runs once, before any session
// watches; null slots are skipped.
void WatchBoards(Watchers& watchers, RelayBoard** boards, int count);

// A session's membership: owns its Watcher, made on the first Turn(true);
// leaves the Watchers when turned off and when it goes. Used on the session's
// thread only.
class SessionWatch {
 public:
  explicit SessionWatch(Watchers* watchers) : watchers_(watchers) {}
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // On: the session is marked from now on. Off: it leaves, and what was
  // marked and not yet taken is dropped. Without a Watchers nothing happens.
  void Turn(bool on);
  bool On() const { return on_; }
  // -1 while off.
  int WakeDescriptor() const { return on_ ? watcher_->WakeDescriptor() : -1; }
  Watcher::Marks Take() { return on_ ? watcher_->Take() : Watcher::Marks{}; }

 private:
  Watchers* const watchers_;
  std::unique_ptr<Watcher> watcher_;
  bool on_ = false;
};
