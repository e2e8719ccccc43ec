// SessionThreads: the threads that client sessions run on. Each accepted
// connection still has a thread of its own for its whole session, but the
// threads are not made per connection: a thread whose session has ended
// parks, and the next connection is handed to the most recently parked
// thread (whose stack is still warm). Only when none is parked is a new
// thread started. At most maxIdle threads stay parked; a thread that ends
// its session while that many are parked ends too, so a burst of
// connections leaves at most maxIdle threads behind.
//
// Owns the parking list; the threads themselves are detached and own the
// work they are handed until the job returns. Made once by the accept loop
// and kept for the life of the process, since parked threads refer to it.
// Run may be called from any thread; the job runs on the session threads.
#pragma once

#include <cstddef>
#include <vector>

#include "Mutex.h"

// Parked threads kept beyond the sessions that are running: enough for the
// connection churn of a busy device (logins come and go in bursts of a few
// dozen), few enough that their stacks cost little while nobody connects.
constexpr std::size_t kMaxIdleSessionThreads = 32;

// The name (/proc/<pid>/task/<tid>/comm) a thread carries while it is parked;
// it takes its own name back when it is handed a connection. What is left
// is the count of threads that serve someone.
constexpr char kParkedThreadName[] = "parked";

class SessionThreads {
 public:
  // One whole session on its argument; it owns the argument from the call on.
  using Job = void (*)(void* work);

  SessionThreads(Job job, std::size_t maxIdle);
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  // Parked threads refer to the object: it must outlive them, so it is only
  // ever destroyed with the process (or by a test that has stopped handing
  // out work and waited for nothing to be running).
  ~SessionThreads() = default;

  // Runs the job on work on a parked thread, or on a new one when none is
  // parked. work must not be null. 0 on success (the job owns work); else the
  // error of the thread's creation, and work is still the caller's.
  int Run(void* work) EXCLUDES(mutex_);

  // Threads parked right now.
  std::size_t Parked() EXCLUDES(mutex_);

 private:
  // A parked thread's mailbox, on that thread's stack while it is parked.
  struct Slot {
    CondVar handed;
    void* work = nullptr;  // set once, by Run, under the lock
  };
  struct Start;

  static void* ThreadEntry(void* start);
  // The job on first, then on whatever the thread is handed while parked.
  void Serve(void* first) EXCLUDES(mutex_);
  // Parks the calling thread until it is handed work (returned), or returns
  // null at once when maxIdle threads are already parked.
  void* Park() EXCLUDES(mutex_);

  const Job job_;
  const std::size_t maxIdle_;
  Mutex mutex_;
  std::vector<Slot*> parked_ GUARDED_BY(mutex_);  // the last one parked is at the back
};
