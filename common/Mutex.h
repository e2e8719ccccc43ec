// Mutex: a std::mutex that clang's thread-safety analysis knows as a lock,
// with its scoped holder MutexLock and the condition variable CondVar that
// waits on it.
//
// libstdc++'s std::mutex carries no annotations, so a field marked
// GUARDED_BY one would go unchecked; these thin wrappers add the attributes
// and nothing else: each call is the std::mutex or std::condition_variable
// call it wraps.
// Thread-safety: a Mutex, like std::mutex, is unlocked by the thread that
// locked it. A MutexLock belongs to the thread that made it. A CondVar may
// be notified from any thread; a waiter holds the Mutex it waits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ThreadAnnotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // For code the analysis cannot follow (a lambda run under the lock): states
  // that the caller holds the lock. Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let go of
// it for a while and take it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// std::condition_variable over a Mutex. The waits are those of
// std::condition_variable: the lock is let go while waiting and held again
// on return; a wake-up may be spurious, so callers test their condition in
// a loop.
class CondVar {
 public:
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> hold(mutex.mutex_, std::adopt_lock);
    condition_.wait(hold);
    hold.release();
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> hold(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = condition_.wait_until(hold, deadline);
    hold.release();
    return status;
  }
  // As std::condition_variable::wait_for: a wait until now plus limit.
  template <class Rep, class Period>
  std::cv_status WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& limit) REQUIRES(mutex) {
    return WaitUntil(mutex,
                     std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(limit));
  }
  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};
