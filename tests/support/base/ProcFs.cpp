// ProcFs: see ProcFs.h.
#include "ProcFs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace testsupport {

namespace {

// Picks the socket descriptors out of OpenFiles: a link target such as "socket:[48213]" yields
// inode 48213, while a path or a pipe fails the match. A set, because duplicated descriptors share
// one inode.
std::set<unsigned long> SocketInodes(int pid) {
  std::set<unsigned long> inodes;
  for (const std::string& target : OpenFiles(pid)) {
    unsigned long inode = 0;
    if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

}  // namespace

// The process's inodes are read before the table, so a socket opened between the two reads is left
// out until the next call. A port appears twice when two listening sockets of the process share
// it, for example on different local addresses.
std::vector<unsigned short> ListeningPorts(int pid) {
  const std::set<unsigned long> inodes = SocketInodes(pid);
  std::vector<unsigned short> ports;
  // This table covers the IPv4 sockets of the whole network namespace, other processes' included,
  // and does not say who owns them; the inode is what ties a row to pid.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    unsigned localAddress = 0, localPort = 0, state = 0;
    unsigned long inode = 0;
    char rest[64];
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu %63s", &localAddress,
                    &localPort, &state, &inode, rest) < 4) {
      // Conversions marked * are not counted, so four means that address, port, state and inode
      // were all read; rest may be missing.
      continue;
    }
    // The port is printed in hexadecimal: a local address of 0100007F:1F90 gives 0x1F90, port
    // 8080.
    if (state == 0x0A && inodes.count(inode) != 0) ports.push_back(static_cast<unsigned short>(localPort));
  }
  return ports;
}

std::vector<std::string> OpenFiles(int pid) {
  std::vector<std::string> files;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    const ssize_t length = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // A descriptor closed since readdir listed it has no link to read and is skipped.
    if (length <= 0) continue;
    // readlink writes no terminating zero, so the length has to be passed along; targets beyond
    // 255 bytes are cut.
    files.emplace_back(target, static_cast<std::size_t>(length));
  }
  closedir(dir);
  return files;
}

// When pid is the calling process, the count includes the descriptor that opendir itself holds
// open here.
int OpenDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches at position 0 only, so a key that occurs further along a line does not count.
    if (line.rfind(key, 0) == 0) return line;
  }
  return std::string();
}

// key must include the colon, because the number is parsed from right behind it: for "VmRSS:
// 5120 kB" stol skips the blanks and stops before "kB", giving 5120. Text that is not a number
// makes stol throw.
long StatusNumber(pid_t pid, const std::string& key) {
  const std::string line = StatusLine(pid, key);
  return line.empty() ? -1 : std::stol(line.substr(key.size()));
}

int ThreadCount(pid_t pid) { return static_cast<int>(StatusNumber(pid, "Threads:")); }

namespace {

// Each thread of process pid with whether its name is name.
std::vector<std::pair<pid_t, bool>> ThreadNames(pid_t pid, const std::string& name) {
  std::vector<std::pair<pid_t, bool>> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string line;
    // A thread that ended meanwhile has no name to read.
    if (std::getline(comm, line)) threads.emplace_back(static_cast<pid_t>(std::atoi(entry->d_name)), line == name);
  }
  ::closedir(dir);
  return threads;
}

}  // namespace

// The kernel keeps at most 15 characters of a thread's name, so a longer name matches no thread
// here, and ThreadsNotNamed would then return them all.
int ThreadsNamed(pid_t pid, const std::string& name) {
  int count = 0;
  for (const auto& [thread, named] : ThreadNames(pid, name)) count += named ? 1 : 0;
  return count;
}

std::set<pid_t> ThreadsNotNamed(pid_t pid, const std::string& name) {
  std::set<pid_t> threads;
  for (const auto& [thread, named] : ThreadNames(pid, name)) {
    if (!named) threads.insert(thread);
  }
  return threads;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The command name in parentheses may hold blanks: count the fields from
  // its closing parenthesis, after which state is the third field.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  long long utime = -1;
  long long stime = -1;
  // For "71 (my prog) S 1 ..." the first field read is "S", numbered 3, which makes utime 14 and
  // stime 15.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  // Both are in clock ticks: at 100 ticks a second, 250 + 50 gives 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long OpenFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  const std::string name = "Max open files";
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) != 0) continue;
    // The row continues with the soft limit, the hard limit and the unit, so the first word after
    // the name is the soft one.
    std::istringstream fields(line.substr(name.size()));
    std::string soft;
    fields >> soft;
    return soft == "unlimited" ? -1 : std::strtol(soft.c_str(), nullptr, 10);
  }
  return -1;
}

bool ReadIoCounters(pid_t pid, IoCounters* counters) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  const std::pair<const char*, long long IoCounters::*> fields[] = {
      {"rchar:", &IoCounters::rchar},
      {"wchar:", &IoCounters::wchar},
      {"syscr:", &IoCounters::syscr},
      {"syscw:", &IoCounters::syscw},
      {"read_bytes:", &IoCounters::readBytes},
      {"write_bytes:", &IoCounters::writeBytes},
      {"cancelled_write_bytes:", &IoCounters::cancelledWriteBytes},
  };
  IoCounters read;
  int found = 0;
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    for (const auto& [name, member] : fields) {
      if (key == name) {
        read.*member = value;
        ++found;
      }
    }
  }
  // All the listed counters must have been found; otherwise the caller's struct stays untouched,
  // as the values were gathered in a local copy. Unknown keys are passed over.
  if (found != static_cast<int>(sizeof fields / sizeof fields[0])) return false;
  *counters = read;
  return true;
}

}  // namespace testsupport
