#include "SessionThreads.h"

#include <pthread.h>

#include <cstdlib>
#include <utility>

#include "DetachedThread.h"

namespace {

// Thread names hold at most 15 bytes and their end.
constexpr std::size_t kThreadNameRoom = 16;
static_assert(sizeof(kParkedThreadName) <= kThreadNameRoom, "the parked name fits a thread name");

}  // namespace

SessionThreads::SessionThreads(Take take, Job job, std::size_t maxIdle)
    : take_(std::move(take)), job_(job), maxIdle_(maxIdle) {}

bool SessionThreads::AwaitNoneWaiting(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  while (waiting_ > 0 && !ended_) {
    if (changed_.WaitUntil(mutex_, deadline) == std::cv_status::timeout) break;
  }
  return waiting_ == 0;
}

int SessionThreads::StartOne() {
  {
    // Counted before it starts, so that nobody starts another meanwhile.
    MutexLock lock(mutex_);
    ++waiting_;
  }
  const int error = StartDetachedThread(ThreadEntry, this);
  if (error != 0) {
    MutexLock lock(mutex_);
    --waiting_;
  }
  return error;
}

void SessionThreads::KeepOneWaiting(const std::function<void(int)>& onFailure) {
  for (;;) {
    {
      MutexLock lock(mutex_);
      while (waiting_ > 0 && !ended_) changed_.Wait(mutex_);
      if (ended_) return;
    }
    const int error = StartOne();
    if (error != 0) onFailure(error);
  }
}

std::size_t SessionThreads::Waiting() {
  MutexLock lock(mutex_);
  return waiting_;
}

void* SessionThreads::ThreadEntry(void* threads) {
  static_cast<SessionThreads*>(threads)->Serve();
  return nullptr;
}

void SessionThreads::Serve() {
  // The C library gives a thread its memory arena at its first allocation,
  // which maps memory. Done now, a thread made while memory was plentiful can
  // still serve when the process runs short of it.
  void* volatile first = std::malloc(1);
  std::free(first);
  char name[kThreadNameRoom] = "";
  const bool named = pthread_getname_np(pthread_self(), name, sizeof name) == 0;
  for (;;) {
    pthread_setname_np(pthread_self(), kParkedThreadName);
    void* work = take_();
    TookWork(work == nullptr);
    if (work == nullptr) return;
    if (named) pthread_setname_np(pthread_self(), name);
    job_(work);
    if (!WaitAgain()) return;
  }
}

void SessionThreads::TookWork(bool ended) {
  MutexLock lock(mutex_);
  --waiting_;
  if (ended) ended_ = true;
  if (waiting_ == 0 || ended_) changed_.NotifyAll();
}

bool SessionThreads::WaitAgain() {
  MutexLock lock(mutex_);
  if (ended_ || waiting_ >= maxIdle_) return false;
  ++waiting_;
  return true;
}
