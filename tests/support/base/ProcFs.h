// ProcFs: what /proc shows about a running process (its listening ports, its
// descriptors, the lines of its status file, its open-file limit, its I/O
// counters), for the
// tests and the benchmark that watch the server they started.
//
// Free functions without state; each reads /proc afresh and may be called
// from any thread. A process that has gone reads as empty or -1.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace testsupport {

// The TCP ports on which process pid listens.
std::vector<unsigned short> ListeningPorts(int pid);
// What each descriptor of process pid refers to ("/dev/pts/3", "socket:[..]").
std::vector<std::string> OpenFiles(int pid);
// Entries of /proc/<pid>/fd, or -1 when the process is gone.
int OpenDescriptors(pid_t pid);
// The line of /proc/<pid>/status that begins with key ("VmRSS:"), or "".
std::string StatusLine(pid_t pid, const std::string& key);
// The number on that line (kB for the memory lines), or -1.
long StatusNumber(pid_t pid, const std::string& key);
// The Threads: line of /proc/<pid>/status, or -1.
int ThreadCount(pid_t pid);
// The threads of process pid whose name (/proc/<pid>/task/<tid>/comm) is
// name; 0 when the process is gone.
int ThreadsNamed(pid_t pid, const std::string& name);
// The ids of the threads of process pid whose name is not name.
std::set<pid_t> ThreadsNotNamed(pid_t pid, const std::string& name);
// CPU time process pid has spent, in user and system mode together (utime
// and stime of /proc/<pid>/stat, all its threads), in seconds; -1 when it
// is gone.
double CpuSeconds(pid_t pid);
// The soft limit of open files of process pid; -1 when unlimited or unknown.
long OpenFilesLimit(pid_t pid);

// The counters of /proc/<pid>/io: wchar counts every byte handed to write
// calls (sockets and terminals too), writeBytes only what the process sent
// towards the block layer (0 on file systems without one, such as tmpfs).
struct IoCounters {
  long long rchar = 0;
  long long wchar = 0;
  long long syscr = 0;
  long long syscw = 0;
  long long readBytes = 0;
  long long writeBytes = 0;
  long long cancelledWriteBytes = 0;
};
// False when the file cannot be read (the process is gone, or /proc/<pid>/io
// is not permitted).
bool ReadIoCounters(pid_t pid, IoCounters* counters);

}  // namespace testsupport
