// SessionThreads: the threads that client sessions run on. Each accepted
// connection has a thread of its own for its whole session, but threads are
// not made per connection: they wait ready. A waiting thread takes the next
// connection itself (Take, which blocks in accept), serves it (Job), and
// then waits again, so a login costs no thread creation and no hand-over
// from one thread to another. At most maxIdle threads wait; a thread that
// ends its session while that many wait ends too, so a burst of connections
// leaves at most maxIdle threads behind. The thread that starts new ones
// (the accept loop's, KeepOneWaiting) sees to it that one always waits.
//
// Owns the count of waiting threads; the threads themselves are detached and
// own the work they take until the job returns. Made once by the accept loop
// and kept for the life of the process, since its threads refer to it. Every
// member may be called from any thread; Take and Job run on the session
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "Mutex.h"

// Waiting threads kept beyond the sessions that are running: enough for the
// connection churn of a busy device (logins come and go in bursts of a few
// dozen), few enough that their stacks cost little while nobody connects.
constexpr std::size_t kMaxIdleSessionThreads = 32;

// The name (/proc/<pid>/task/<tid>/comm) a thread carries while it waits; it
// takes its own name back when it has taken work. What is left is the count
// of threads that serve someone.
constexpr char kParkedThreadName[] = "parked";

class SessionThreads {
 public:
  // Blocks until there is work and returns it; null: the thread is to end
  // (there will be no more work for it, as when the listening socket broke).
  using Take = std::function<void*()>;
  // One whole session on its argument; it owns the argument from the call on.
  using Job = void (*)(void* work);

  SessionThreads(Take take, Job job, std::size_t maxIdle);
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  // The threads refer to the object: it is only ever destroyed with the
  // process (or by a test once its threads can take no more work).
  ~SessionThreads() = default;

  // Waits until no thread waits for work, or until deadline; true when none
  // waits.
  bool AwaitNoneWaiting(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  // Starts one more waiting thread; 0 on success, else the error of its
  // creation.
  int StartOne() EXCLUDES(mutex_);
  // For ever: whenever no thread waits, starts one; onFailure(error) when one
  // cannot be started (it may wait before the next try). Returns when a
  // thread's Take gave null, so that no more will come.
  void KeepOneWaiting(const std::function<void(int)>& onFailure) EXCLUDES(mutex_);

  // Threads waiting for work right now (counted from before they call Take
  // until Take returns).
  std::size_t Waiting() EXCLUDES(mutex_);

 private:
  static void* ThreadEntry(void* threads);
  // Take and Job, over and over, until Take gives null or enough wait.
  void Serve() EXCLUDES(mutex_);
  // After Take returned: one waiting thread less.
  void TookWork(bool ended) EXCLUDES(mutex_);
  // After a job: true when the thread is to wait again (counted waiting).
  bool WaitAgain() EXCLUDES(mutex_);

  const Take take_;
  const Job job_;
  const std::size_t maxIdle_;
  Mutex mutex_;
  CondVar changed_;                  // waiting_ dropped to 0, or ended_ was set
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  bool ended_ GUARDED_BY(mutex_) = false;  // a Take gave null
};
