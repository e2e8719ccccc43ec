// The session threads, in process: waiting threads take work themselves, a
// thread whose job ended takes the next one, one thread is kept waiting, and
// a burst leaves no more waiting threads than the bound.
#include "SessionThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Eventually.h"
#include "LoadSupport.h"
#include "ProcFs.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// The work the threads take, and what the jobs saw. Lives as long as the
// test program, since the threads that wait for work refer to it.
struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<int> work;  // taken in order; 0 ends the taking thread
  bool released = false;
  int running = 0;
  std::multiset<long> threads;  // the thread id each job ran on
  std::set<std::string> names;  // the thread name each job ran under

  void Post(int item) {
    std::lock_guard<std::mutex> lock(mutex);
    work.push_back(item);
    changed.notify_all();
  }
  void* Take() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !work.empty(); });
    const int item = work.front();
    work.pop_front();
    return item == 0 ? nullptr : this;
  }
  bool AwaitRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, Generous(milliseconds(10000)), [&] { return running == count; });
  }
  void Release(bool release) {
    std::lock_guard<std::mutex> lock(mutex);
    released = release;
    changed.notify_all();
  }
};

void RecordingJob(void* work) {
  Board& board = *static_cast<Board*>(work);
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::unique_lock<std::mutex> lock(board.mutex);
  board.threads.insert(static_cast<long>(::syscall(SYS_gettid)));
  board.names.insert(name);
  ++board.running;
  board.changed.notify_all();
  board.changed.wait(lock, [&] { return board.released; });
  --board.running;
  board.changed.notify_all();
}

// The loop that keeps a thread waiting, on a thread of the test's.
class Keeper {
 public:
  explicit Keeper(SessionThreads& threads)
      : thread_([&threads] { threads.KeepOneWaiting([](int) { std::this_thread::sleep_for(milliseconds(10)); }); }) {}
  // Returns once a Take has given null, which the test posts.
  ~Keeper() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(SessionThreads, WaitingThreadsTakeABurstAndAtMostTheBoundWaitAfterIt) {
  constexpr std::size_t kBound = 3;
  constexpr int kBurst = 10;
  // Never destroyed: threads still wait on them when the program ends.
  static Board& board = *new Board;
  static SessionThreads& threads = *new SessionThreads([] { return board.Take(); }, RecordingJob, kBound);
  {
    Keeper keeper(threads);
    ASSERT_TRUE(Eventually([&] { return threads.Waiting() == 1; }, Generous(milliseconds(5000))));
    // This thread, the keeper's, the one waiting (and a sanitizer's own).
    const int baseThreads = ThreadCount(getpid());
    // Each item is taken by the waiting thread, and the keeper starts the next.
    for (int i = 0; i < kBurst; ++i) board.Post(1);
    ASSERT_TRUE(board.AwaitRunning(kBurst));
    EXPECT_EQ(board.threads.size(), std::set<long>(board.threads.begin(), board.threads.end()).size())
        << "each running job has a thread of its own";
    EXPECT_EQ(board.names.count(kParkedThreadName), 0u) << "a thread serving takes its own name back";
    EXPECT_TRUE(Eventually([&] { return threads.Waiting() == 1; }, Generous(milliseconds(5000))))
        << "one more thread waits for the next";
    board.Release(true);
    // The threads beyond the bound end; the rest wait, and are named so.
    EXPECT_TRUE(Eventually([&] { return threads.Waiting() == kBound; }, Generous(milliseconds(10000))));
    // ThreadSanitizer's runtime and the emulator may start a thread of their
    // own meanwhile.
    const int leeway = BuiltWithThreadSanitizer() || RunsUnderEmulation() ? 1 : 0;
    EXPECT_TRUE(Eventually([&] { return ThreadCount(getpid()) <= baseThreads + static_cast<int>(kBound) - 1 + leeway; },
                           Generous(milliseconds(10000))))
        << ThreadCount(getpid()) << " threads, " << baseThreads << " before the burst";
    EXPECT_EQ(ThreadsNamed(getpid(), kParkedThreadName), static_cast<int>(kBound));

    // The next items run on those threads: none is made.
    const int threadsBefore = ThreadCount(getpid());
    board.Release(false);
    {
      std::lock_guard<std::mutex> lock(board.mutex);
      board.threads.clear();
    }
    for (std::size_t i = 0; i < kBound - 1; ++i) board.Post(1);
    ASSERT_TRUE(board.AwaitRunning(static_cast<int>(kBound) - 1));
    EXPECT_EQ(ThreadCount(getpid()), threadsBefore);
    board.Release(true);
    EXPECT_TRUE(Eventually([&] { return threads.Waiting() == kBound; }, Generous(milliseconds(10000))));
    // A null item ends the taking thread and the keeper; the others stay
    // waiting on the board for the rest of the program.
    board.Post(0);
  }
  EXPECT_EQ(threads.Waiting(), kBound - 1);
}

}  // namespace
