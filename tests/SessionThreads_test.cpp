// The session threads: a thread whose session ended takes the next one, and a
// burst leaves no more parked threads than the bound, in process.
#include "SessionThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "Eventually.h"
#include "LoadSupport.h"
#include "ProcFs.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// What the jobs of one test saw, and the gate that holds them running.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  int finished = 0;
  std::multiset<long> threads;  // the thread id each job ran on
  std::set<std::string> names;  // the thread name each job ran under
};
void RecordingJob(void* work) {
  Record& r = *static_cast<Record*>(work);
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::unique_lock<std::mutex> lock(r.mutex);
  r.threads.insert(static_cast<long>(::syscall(SYS_gettid)));
  r.names.insert(name);
  ++r.running;
  r.changed.notify_all();
  r.changed.wait(lock, [&] { return r.released; });
  --r.running;
  ++r.finished;
  r.changed.notify_all();
}

bool AwaitRunning(Record& r, int count) {
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.changed.wait_for(lock, Generous(milliseconds(10000)), [&] { return r.running == count; });
}

void Release(Record& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  r.released = true;
  r.changed.notify_all();
}

TEST(SessionThreads, ABurstLeavesAtMostTheBoundParkedAndTheNextJobsReuseThem) {
  constexpr std::size_t kBound = 3;
  constexpr int kBurst = 10;
  // Kept for the life of the test program: parked threads refer to it.
  static SessionThreads threads(RecordingJob, kBound);
  const int baseThreads = ThreadCount(getpid());
  Record burst;
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(threads.Run(&burst), 0);
  ASSERT_TRUE(AwaitRunning(burst, kBurst));
  EXPECT_EQ(burst.threads.size(), std::set<long>(burst.threads.begin(), burst.threads.end()).size())
      << "each running job has a thread of its own";
  EXPECT_EQ(threads.Parked(), 0u);
  Release(burst);
  // The threads beyond the bound end; the rest park.
  EXPECT_TRUE(Eventually([&] { return threads.Parked() == kBound; }, Generous(milliseconds(10000))));
  EXPECT_TRUE(Eventually([&] { return ThreadCount(getpid()) == baseThreads + static_cast<int>(kBound); },
                         Generous(milliseconds(10000))));
  EXPECT_EQ(ThreadsNamed(getpid(), kParkedThreadName), static_cast<int>(kBound));

  // The next jobs run on parked threads: no thread is made, and while
  // serving a thread carries its own name again.
  Record next;
  for (std::size_t i = 0; i < kBound; ++i) ASSERT_EQ(threads.Run(&next), 0);
  ASSERT_TRUE(AwaitRunning(next, static_cast<int>(kBound)));
  EXPECT_EQ(threads.Parked(), 0u);
  EXPECT_EQ(ThreadCount(getpid()), baseThreads + static_cast<int>(kBound));
  for (const long thread : next.threads) EXPECT_EQ(burst.threads.count(thread), 1u) << "thread " << thread;
  EXPECT_EQ(next.names.count(kParkedThreadName), 0u);
  Release(next);
  EXPECT_TRUE(Eventually([&] { return threads.Parked() == kBound; }, Generous(milliseconds(10000))));
}

TEST(SessionThreads, AThreadTakesTheNextJobAsSoonAsItsOwnHasEnded) {
  static SessionThreads threads(RecordingJob, 1);
  std::set<long> seen;
  for (int i = 0; i < 5; ++i) {
    Record one;
    one.released = true;
    ASSERT_EQ(threads.Run(&one), 0);
    ASSERT_TRUE(Eventually([&] { return threads.Parked() == 1; }, Generous(milliseconds(10000))));
    std::lock_guard<std::mutex> lock(one.mutex);
    ASSERT_EQ(one.finished, 1);
    seen.insert(one.threads.begin(), one.threads.end());
  }
  EXPECT_EQ(seen.size(), 1u) << "one thread served one job after another";
}

}  // namespace
