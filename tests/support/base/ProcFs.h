// ProcFs: what /proc shows about a running process (its listening ports, its
// descriptors, the lines of its status file, its open-file limit), for the
// tests and the benchmark that watch the server they started.
//
// Free functions without state; each reads /proc afresh and may be called
// from any thread. A process that has gone reads as empty or -1.
#pragma once

#include <sys/types.h>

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
// The soft limit of open files of process pid; -1 when unlimited or unknown.
long OpenFilesLimit(pid_t pid);

}  // namespace testsupport
