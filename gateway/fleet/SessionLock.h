// SessionLock: a mutex whose waiters can give up after a time limit, for the
// one exchange at a time on a server session.
//
// std::timed_mutex would do, but its timed wait is a call the thread
// sanitizer does not follow (it then reports every unlock as wrong); this
// one is a plain mutex and a condition variable. It meets the standard's
// TimedLockable, so std::unique_lock and std::lock_guard take it.
//
// Thread-safety: any thread may lock; the thread that locked unlocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrova::gateway {

class SessionLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!freed_.wait_for(guard, limit, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

}  // namespace kestrova::gateway
