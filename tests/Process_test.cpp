// The shared child-process owner: where a child's output goes, the descriptor
// handed to it, and its open-file limit. Collected output is what every
// process test relies on; these are the ways the benchmark starts its peers.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Descriptor.h"
#include "Process.h"
#include "TempDir.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Process;
using testsupport::Stream;

constexpr milliseconds kLimit{10000};

// sh -c script, a program of the build machine itself.
Process::Options ShellOptions() {
  Process::Options options;
  options.throughEmulator = false;
  return options;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Process, OutputToAFileTakesBothStreamsAndCollectsNothing) {
  testsupport::TempDir dir;
  Process::Options options = ShellOptions();
  options.output = Process::Options::Output::ToFile;
  options.outputFile = dir.PathOf("console.log");
  Process child("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, options);
  ASSERT_TRUE(child.Wait(kLimit));
  EXPECT_EQ(child.ExitCode(), 3);
  EXPECT_EQ(ReadFile(dir.PathOf("console.log")), "out\nerr\n");
  EXPECT_EQ(child.Output(Stream::Stdout), "");
  EXPECT_FALSE(child.WaitForLine(Stream::Stdout, "out", milliseconds(0)));
}

// A reader that pauses between reads still takes everything, from a child
// that writes far more than a pipe holds meanwhile, and in order.
TEST(Process, PausingReaderCollectsAChattyChildWhole) {
  Process::Options options = ShellOptions();
  options.readPause = milliseconds(20);
  Process child("/bin/sh", {"-c", "i=0; while [ $i -lt 20000 ]; do echo line $i; i=$((i+1)); done; echo done >&2"},
                options);
  ASSERT_TRUE(child.Wait(kLimit)) << "the child blocked on a full pipe";
  ASSERT_TRUE(child.WaitForOutputEnd(kLimit));
  const std::vector<std::string> lines = child.Lines(Stream::Stdout);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines[12345], "line 12345");
  EXPECT_EQ(lines.back(), "line 19999");
  EXPECT_EQ(child.Output(Stream::Stderr), "done\n");
}

TEST(Process, PassedDescriptorIsThreeAndNoOtherOneFollows) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  kestrova::UniqueFd readEnd(ends[0]);
  kestrova::UniqueFd writeEnd(ends[1]);
  // A descriptor without close-on-exec, as a careless fixture leaves one.
  kestrova::UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray.IsOpen());
  Process::Options options = ShellOptions();
  options.passedFd = writeEnd.Get();
  // Descriptor 4 and the stray one must be closed in the child.
  const std::string script = "echo passed >&3; for fd in 4 " + std::to_string(stray.Get()) +
                             "; do if [ -e /proc/$$/fd/$fd ]; then echo open $fd; fi; done";
  Process child("/bin/sh", {"-c", script}, options);
  writeEnd.Reset();
  ASSERT_TRUE(child.Wait(kLimit)) << child.Describe();
  EXPECT_EQ(child.ExitCode(), 0) << child.Output(Stream::Stderr);
  char received[16] = {};
  ASSERT_EQ(::read(readEnd.Get(), received, sizeof received), 7);
  EXPECT_EQ(std::string(received, 7), "passed\n");
  EXPECT_EQ(child.Output(Stream::Stdout), "");
}

TEST(Process, FileLimitIsTheChilds) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, rlim_t{100});
  Process::Options options = ShellOptions();
  options.fileLimit = rlimit{100, own.rlim_max};
  Process child("/bin/sh", {"-c", "ulimit -n"}, options);
  ASSERT_TRUE(child.Wait(kLimit));
  EXPECT_EQ(child.Output(Stream::Stdout), "100\n");
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, own.rlim_cur) << "only the child's limit changes";
}

}  // namespace
