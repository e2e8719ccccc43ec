#include "SessionThreads.h"

#include <pthread.h>

#include <cassert>
#include <cerrno>
#include <new>

#include "DetachedThread.h"

// What a new thread is started with.
struct SessionThreads::Start {
  SessionThreads* threads;
  void* work;
};

SessionThreads::SessionThreads(Job job, std::size_t maxIdle) : job_(job), maxIdle_(maxIdle) {
  MutexLock lock(mutex_);
  parked_.reserve(maxIdle_);  // parking never allocates, so it cannot fail
}

int SessionThreads::Run(void* work) {
  assert(work != nullptr);  // a null hand-over would read as the end of the thread
  {
    MutexLock lock(mutex_);
    if (!parked_.empty()) {
      Slot* slot = parked_.back();
      parked_.pop_back();
      slot->work = work;
      slot->handed.NotifyOne();
      return 0;
    }
  }
  Start* start = new (std::nothrow) Start{this, work};
  if (start == nullptr) return ENOMEM;
  const int error = StartDetachedThread(ThreadEntry, start);
  if (error != 0) delete start;
  return error;
}

std::size_t SessionThreads::Parked() {
  MutexLock lock(mutex_);
  return parked_.size();
}

void* SessionThreads::ThreadEntry(void* start) {
  const Start begin = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  begin.threads->Serve(begin.work);
  return nullptr;
}

namespace {

// Thread names hold at most 15 bytes and their end.
constexpr std::size_t kThreadNameRoom = 16;
static_assert(sizeof(kParkedThreadName) <= kThreadNameRoom, "the parked name fits a thread name");

}  // namespace

void SessionThreads::Serve(void* first) {
  char name[kThreadNameRoom] = "";
  const bool named = pthread_getname_np(pthread_self(), name, sizeof name) == 0;
  for (void* work = first; work != nullptr;) {
    job_(work);
    pthread_setname_np(pthread_self(), kParkedThreadName);
    work = Park();
    if (work != nullptr && named) pthread_setname_np(pthread_self(), name);
  }
}

void* SessionThreads::Park() {
  MutexLock lock(mutex_);
  if (parked_.size() >= maxIdle_) return nullptr;
  Slot slot;
  assert(parked_.capacity() > parked_.size());
  parked_.push_back(&slot);
  while (slot.work == nullptr) slot.handed.Wait(mutex_);
  return slot.work;
}
