// Placement: which processor each party of a measurement runs on. A wake-up
// on the same processor costs a few microseconds, one on another processor
// of a virtual machine tens of them, so a figure and its floor compare only
// when both are placed alike. The benchmark puts the server's threads and
// each floor's peer on one processor (the "server processor") and runs the
// client once there and once on another.
//
// Affinity is a property of each thread; a new thread starts with its
// creator's. PinProcess therefore pins every thread a process has now, and
// so every thread its threads make later. PinnedThread pins the calling
// thread for its scope, and every thread it starts meanwhile.
//
// Thread-safety: no shared state; a PinnedThread belongs to its thread.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace bench {

// Where the client runs, relative to the server and the floors.
enum class ClientPlace { SameProcessor, OtherProcessor };

// The processors a run uses: from those this process may run on, the first
// for the server and the floors, the second (when there is one) for a client
// placed apart. Either may be chosen on the command line.
struct Processors {
  int server = 0;
  std::optional<int> other;  // none on a one-processor machine
  // The processor a client placed so runs on; none: it cannot be placed so.
  std::optional<int> For(ClientPlace place) const {
    return place == ClientPlace::SameProcessor ? std::optional<int>(server) : other;
  }
};

// The first two processors this process may run on. Throws BenchError when
// the affinity cannot be read.
Processors ChooseProcessors();
// "2,3": the server processor, then the other; false on anything else, or a
// processor this process may not run on.
bool ParseProcessors(const std::string& text, Processors* processors);

// Every thread of process pid on processor cpu. Throws BenchError naming
// the thread that could not be pinned.
void PinProcess(pid_t pid, int cpu);
// Every thread of process pid back on every processor this process may use.
void UnpinProcess(pid_t pid);
// One thread of this process on processor cpu. Throws BenchError.
void PinThread(pthread_t thread, int cpu);

// The calling thread on cpu until the end of the scope, when its previous
// affinity comes back.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu);
  ~PinnedThread();
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  cpu_set_t previous_;
};

// The row label of a placement: "client on the server's CPU" or "client on
// another CPU".
std::string PlaceName(ClientPlace place);

}  // namespace bench
