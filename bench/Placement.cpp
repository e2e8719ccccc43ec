#include "Placement.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchIo.h"

namespace bench {

namespace {

cpu_set_t OneProcessor(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

cpu_set_t OwnProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) ThrowSystemError("sched_getaffinity");
  return set;
}

// The thread ids of process pid.
std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) ThrowSystemError("opendir " + tasks);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') threads.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(dir);
  return threads;
}

bool ReadNumber(const std::string& text, int* number) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *number = std::atoi(text.c_str());
  return true;
}

}  // namespace

Processors ChooseProcessors() {
  const cpu_set_t own = OwnProcessors();
  Processors chosen;
  bool haveServer = false;
  for (int cpu = 0; cpu < CPU_SETSIZE && !chosen.other; ++cpu) {
    if (!CPU_ISSET(cpu, &own)) continue;
    if (!haveServer) {
      chosen.server = cpu;
      haveServer = true;
    } else {
      chosen.other = cpu;
    }
  }
  if (!haveServer) throw BenchError("this process may run on no processor");
  return chosen;
}

bool ParseProcessors(const std::string& text, Processors* processors) {
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  int server = 0;
  int other = 0;
  if (!ReadNumber(text.substr(0, comma), &server) || !ReadNumber(text.substr(comma + 1), &other)) return false;
  const cpu_set_t own = OwnProcessors();
  if (server == other || server >= CPU_SETSIZE || other >= CPU_SETSIZE || !CPU_ISSET(server, &own) ||
      !CPU_ISSET(other, &own)) {
    return false;
  }
  processors->server = server;
  processors->other = other;
  return true;
}

namespace {

void SetProcess(pid_t pid, const cpu_set_t& set) {
  for (const pid_t thread : Threads(pid)) {
    // A thread that ended meanwhile is no longer there to pin.
    if (::sched_setaffinity(thread, sizeof set, &set) != 0 && errno != ESRCH) {
      ThrowSystemError("sched_setaffinity of thread " + std::to_string(thread) + " of process " + std::to_string(pid));
    }
  }
}

}  // namespace

void PinProcess(pid_t pid, int cpu) { SetProcess(pid, OneProcessor(cpu)); }

void UnpinProcess(pid_t pid) { SetProcess(pid, OwnProcessors()); }

void PinThread(pthread_t thread, int cpu) {
  const cpu_set_t set = OneProcessor(cpu);
  const int failed = ::pthread_setaffinity_np(thread, sizeof set, &set);
  if (failed != 0) throw BenchError("pthread_setaffinity_np: " + std::string(std::strerror(failed)));
}

PinnedThread::PinnedThread(int cpu) {
  CPU_ZERO(&previous_);
  if (::sched_getaffinity(0, sizeof previous_, &previous_) != 0) ThrowSystemError("sched_getaffinity");
  const cpu_set_t set = OneProcessor(cpu);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) ThrowSystemError("sched_setaffinity");
}

PinnedThread::~PinnedThread() { ::sched_setaffinity(0, sizeof previous_, &previous_); }

std::string PlaceName(ClientPlace place) {
  return place == ClientPlace::SameProcessor ? "client on the server's CPU" : "client on another CPU";
}

}  // namespace bench
