// SessionLock: a mutex whose waiters can give up after a time limit, for the
// one exchange at a time on a server session; SessionHold holds one for a
// scope.
//
// std::timed_mutex would do, but its timed wait is a call the thread
// sanitizer does not follow (it then reports every unlock as wrong); this
// one is a plain mutex and a condition variable. It meets the standard's
// TimedLockable, and is a lock to clang's thread-safety analysis.
//
// Thread-safety: any thread may lock; the thread that locked unlocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Mutex.h"

namespace kestrova::gateway {

class CAPABILITY("mutex") SessionLock {
 public:
  void lock() ACQUIRE() {
    MutexLock guard(mutex_);
    while (held_) freed_.Wait(mutex_);
    held_ = true;
  }

  bool try_lock() TRY_ACQUIRE(true) {
    MutexLock guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Gives up once limit has passed with the lock still held by another.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) TRY_ACQUIRE(true) {
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(limit);
    MutexLock guard(mutex_);
    while (held_) {
      if (freed_.WaitUntil(mutex_, deadline) == std::cv_status::timeout && held_) return false;
    }
    held_ = true;
    return true;
  }

  void unlock() RELEASE() {
    {
      MutexLock guard(mutex_);
      held_ = false;
    }
    freed_.NotifyAll();
  }

 private:
  Mutex mutex_;
  CondVar freed_;
  bool held_ GUARDED_BY(mutex_) = false;
};

// Holds a SessionLock until the end of its scope.
class SCOPED_CAPABILITY SessionHold {
 public:
  explicit SessionHold(SessionLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  // Takes over a lock the caller has just taken (with try_lock_for).
  SessionHold(SessionLock& lock, std::adopt_lock_t) REQUIRES(lock) : lock_(lock) {}
  ~SessionHold() RELEASE() { lock_.unlock(); }
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;

 private:
  SessionLock& lock_;
};

}  // namespace kestrova::gateway
