/*
 * Runs the simulated relay board in two ways: as an object inside the test, fed through its pty,
 * and as the separate kestrova-sim program, driven by commands on its standard input. The first
 * tests send packets, whole or broken, and then check what the board logged, counted and did to
 * its relay state. The SimProgram tests start the program, read one announcement per board, and
 * then exchange one command for one answer line while a RelayBoard talks to the same board through
 * its link. State is therefore seen from both sides. The last tests cover how the program ends and
 * what it leaves on disk.
 */
#include "SimBoard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BoardOnSim.h"
#include "Process.h"
#include "RelayBoard.h"
#include "TempDir.h"
#include "rs232.h"

namespace {

using testsupport::Eventually;
using testsupport::MakePacket;
using testsupport::ReferenceCrc;

// The board and the program work alongside the test, so results are waited for with this bound,
// not read straight after sending.
constexpr std::chrono::milliseconds kEventWait{5000};

// ---------------------------------------------------------------- the board

// Bytes written straight to the board's pty, in pieces as a line delivers
// them: the board reassembles packets, skips strays and resynchronises.
TEST(SimBoardStream, ReassemblesPacketsAndCountsWhatIsWrong) {
  sim::SimBoard board;
  ComPort line(board.DevicePath().c_str(), 57600);
  ASSERT_EQ(line.Open(), 0);

  const sim::PacketBytes on3 = MakePacket(1, 'O', 3);
  const sim::PacketBytes on5 = MakePacket(1, 'O', 5);
  const sim::PacketBytes forOther = MakePacket(2, 'S', 0xFF);
  sim::PacketBytes badCrc = MakePacket(1, 'S', 0xFF);
  // One flipped bit in the last byte is enough to make the checksum wrong while address, command
  // and data stay intact.
  badCrc[4] = static_cast<unsigned char>(badCrc[4] ^ 0x01);
  // A start byte inside a bad packet begins the next one.
  const unsigned char resync[] = {0x55, 0x55, 0x01, 0x4F, 0x01, MakePacket(1, 'O', 1)[4]};
  // Makes sure the first five bytes really are a bad packet: if the checksum over 55 01 4F
  // happened to be 01, the packet would be valid and nothing would need to resynchronise.
  ASSERT_NE(ReferenceCrc(resync + 1, 3), resync[4]);

  const unsigned char stray[] = {0x00, 0x13};
  ASSERT_EQ(line.SendBuf(stray, 2), 0);
  // Only the first two bytes of the packet; the other three follow once the strays have been
  // counted. Neither the gap nor the strays before it may cost the board this packet.
  ASSERT_EQ(line.SendBuf(on3.data(), 2), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return board.StrayBytes() == 2; }, kEventWait));
  ASSERT_EQ(line.SendBuf(on3.data() + 2, 3), 0);
  ASSERT_EQ(line.SendBuf(badCrc.data(), 5), 0);
  ASSERT_EQ(line.SendBuf(forOther.data(), 5), 0);
  ASSERT_EQ(line.SendBuf(resync, sizeof resync), 0);
  ASSERT_EQ(line.SendBuf(on5.data(), 5), 0);

  ASSERT_TRUE(Eventually([&] { return board.Packets().size() >= 6; }, kEventWait));
  const std::vector<sim::PacketBytes> packets = board.Packets();
  // The wait above ends at six or more, so the exact number is checked separately: on3, badCrc,
  // forOther, the two read from the resync bytes, and on5.
  ASSERT_EQ(packets.size(), 6u);
  EXPECT_EQ(packets[0], on3);
  EXPECT_EQ(packets[1], badCrc);
  EXPECT_EQ(packets[2], forOther);
  EXPECT_EQ(packets[4], MakePacket(1, 'O', 1));
  EXPECT_EQ(packets[5], on5);
  // badCrc and the first five resync bytes. The packet for address 2 has a good checksum, so it is
  // logged but not counted as bad.
  EXPECT_EQ(board.BadPackets(), 2u);
  EXPECT_EQ(board.StrayBytes(), 2u);
  // Relays 1, 3 and 5 set bits 0x02, 0x08 and 0x20, together 0x2A. The bad packets and the one for
  // the other address left no mark on the state.
  EXPECT_EQ(board.State(), 0x2A);
  EXPECT_EQ(board.Queries(), 0u);

  board.ClearLog();
  EXPECT_TRUE(board.Packets().empty());
  EXPECT_EQ(board.BadPackets(), 0u);
  EXPECT_EQ(board.StrayBytes(), 0u);
}

TEST(SimBoardStream, LogsOneLinePerPacket) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  sim::SimOptions options;
  options.initialState = 0x05;
  options.log = log;
  options.name = "hall";
  {
    // The inner block ends the board before the file is read back and closed, since the board
    // writes to this FILE while it runs.
    testsupport::BoardOnSim f(options);
    ASSERT_TRUE(f.Opened());
    f.Board().On(1, 3);
    unsigned char out = 0;
    EXPECT_EQ(f.Board().Get(1, &out), BoardResult::Ok);
    ASSERT_TRUE(Eventually([&] { return f.Sim().Packets().size() >= 2; }, kEventWait));
  }
  std::rewind(log);
  std::string text;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, log) != nullptr) {
    text += chunk;
  }
  std::fclose(log);
  // The state starts at 0x05, and relay 3 adds 0x08, which gives the 0x0D seen in both lines. The
  // checksum of the answer is computed with MakePacket instead of being written out.
  EXPECT_EQ(
      text,
      "hall: 55 01 4F 03 CA  On relay 3 -> state 0x0D\n"
      "hall: 55 01 47 47 9B  Query -> answer 55 01 52 0D " +
          [] {
            char crc[4];
            std::snprintf(crc, sizeof crc, "%02X", MakePacket(1, 'R', 0x0D)[4]);
            return std::string(crc);
          }() +
          "\n");
}

TEST(SimBoardStream, ButtonPressShowsInTheNextAnswer) {
  testsupport::BoardOnSim f;
  ASSERT_TRUE(f.Opened());
  f.Sim().SetStateAtBoard(0x81);
  EXPECT_EQ(f.Sim().State(), 0x81);
  unsigned char out = 0;
  EXPECT_EQ(f.Board().Get(1, &out), BoardResult::Ok);
  EXPECT_EQ(out, 0x81);
}

// ---------------------------------------------------------------- the program

// kestrova-sim with its standard input and output on pipes.
class SimProgram : public testing::Test {
 protected:
  // Replaces an earlier process, so one test can start the program several times in turn.
  void Start(const std::vector<std::string>& arguments) {
    process_ = std::make_unique<testsupport::Process>(testsupport::SimPath(), arguments);
  }

  testsupport::Process& Sim() { return *process_; }

  // A timeout gives an empty string, so the comparison in the test fails instead of blocking.
  std::string NextLine() { return process_->NextLine(testsupport::Stream::Stdout, kEventWait).value_or(""); }

  // Relies on exactly one answer line per command. An answer left unread would be taken for that
  // of the next command, so input without an answer must go through WriteStdin directly.
  std::string Ask(const std::string& command) { return process_->WriteStdin(command + "\n") ? NextLine() : ""; }

  // Exit status once the program has ended, -1 otherwise.
  int ExitCode() { return process_->Wait(kEventWait) ? process_->ExitCode() : -1; }

  testsupport::TempDir dir_;

 private:
  // Declared after dir_ and therefore destroyed before it, so the process object goes while the
  // directory with its links still exists.
  std::unique_ptr<testsupport::Process> process_;
};

bool IsSymlink(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself. stat would follow it and report a dangling link as missing.
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string LinkTarget(const std::string& path) {
  char target[256] = {};
  // readlink does not add a terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

TEST_F(SimProgram, ServesBoardsThroughLinksAndAnswersCommands) {
  const std::string link0 = dir_.PathOf("ttyUSB0");
  const std::string link1 = dir_.PathOf("ttyUSB1");
  ASSERT_EQ(symlink("/nonexistent", link1.c_str()), 0);  // a stale link is replaced

  Start({"--state", "0x10", link0, link1});
  // Both announcements have to be read before the first Ask, or they would be taken for answers.
  const std::string first = NextLine();
  const std::string second = NextLine();
  ASSERT_EQ(first.rfind("board 0: /dev/pts/", 0), 0u) << first;
  ASSERT_EQ(second.rfind("board 1: /dev/pts/", 0), 0u) << second;
  EXPECT_EQ(first, "board 0: " + LinkTarget(link0) + " -> " + link0);
  EXPECT_EQ(second, "board 1: " + LinkTarget(link1) + " -> " + link1);

  RelayBoard relays(link1.c_str());
  ASSERT_EQ(relays.Open(), 0);
  relays.On(1, 2);
  // On returns nothing to wait for, so the packet count is polled. In "packets 1" the 1 is the
  // program's index of the board; in On(1, 2) it is the address in the packet.
  EXPECT_TRUE(testsupport::Eventually([&] { return Ask("packets 1") == "packets 1 1"; }, kEventWait));
  // 0x10 from --state plus 0x04 for relay 2. Board 0 keeps 0x10, so the two boards share no state.
  EXPECT_EQ(Ask("state 1"), "state 1 0x14");
  EXPECT_EQ(Ask("state 0"), "state 0 0x10");
  EXPECT_EQ(Ask("set 1 0x81"), "ok");
  unsigned char out = 0;
  EXPECT_EQ(relays.Get(1, &out), BoardResult::Ok);
  EXPECT_EQ(out, 0x81);

  EXPECT_EQ(Ask("fault 1 wrong-address 1"), "ok");
  EXPECT_EQ(relays.Get(1, &out), BoardResult::Ok);
  // The On and the first Get make two packets. The Get under the fault adds two more, because it
  // asks again after the answer with the wrong address and still returns Ok.
  EXPECT_EQ(Ask("packets 1"), "packets 1 4");
  EXPECT_EQ(Ask("speed 1 line"), "ok");
  ASSERT_TRUE(Sim().WriteStdin("   \n"));  // blank lines get no answer
  EXPECT_EQ(Ask("state 0"), "state 0 0x10");

  const char* const refused[][2] = {
      {"bogus 1", "error unknown command: bogus"},       {"state 2", "error no such board"},
      {"set 0 256", "error bad arguments for set"},      {"fault 0 sometimes", "error bad arguments for fault"},
      {"speed 0 fast", "error bad arguments for speed"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Ask(c[0]), c[1]);
  }

  EXPECT_EQ(Ask("unplug 1"), "ok");
  EXPECT_FALSE(IsSymlink(link1));
  testing::internal::CaptureStderr();
  // Writing to the unplugged board reports an error and closes the port, so the test has to call
  // Open again after the replug.
  relays.On(1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error: ", 0), 0u);
  EXPECT_FALSE(relays.PortOpen());

  // Plugged in again behind the same link: relays kept, or all off.
  EXPECT_EQ(Ask("set 1 0x42"), "ok");
  // The state was set to 0x42 while the board was unplugged, and "keep" has to bring it back
  // unchanged.
  EXPECT_EQ(Ask("replug 1 keep"), "ok");
  ASSERT_TRUE(IsSymlink(link1));
  ASSERT_EQ(relays.Open(), 0);
  EXPECT_EQ(relays.Get(1, &out), BoardResult::Ok);
  EXPECT_EQ(out, 0x42);
  EXPECT_EQ(Ask("replug 1 clear"), "ok");
  EXPECT_EQ(Ask("state 1"), "state 1 0x00");
  EXPECT_EQ(Ask("replug 1 later"), "error bad arguments for replug");
  const std::string hungUp = Ask("hangup 0");
  // Whether a hangup is permitted depends on the rights the test runs with, so both answers are
  // accepted.
  EXPECT_TRUE(hungUp == "ok" || hungUp == "error hanging up needs CAP_SYS_ADMIN") << hungUp;

  EXPECT_EQ(Ask("quit"), "bye");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_FALSE(IsSymlink(link0));
  EXPECT_FALSE(IsSymlink(link1));
}

TEST_F(SimProgram, StopsCleanlyOnEndOfInputAndOnSignals) {
  struct Case {
    const char* name;
    int signal;  // 0: end of input
  };
  for (const Case& c : {Case{"end of input", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    SCOPED_TRACE(c.name);
    // The signal number in the name gives each case a link of its own, so a link left by one
    // cannot affect the next.
    const std::string link = dir_.PathOf(std::string("board-") + std::to_string(c.signal));
    Start({link});
    // Reading the announcement first makes sure the program is up before it is told to stop.
    ASSERT_EQ(NextLine().rfind("board 0: ", 0), 0u);
    ASSERT_TRUE(IsSymlink(link));
    if (c.signal == 0) {
      Sim().CloseStdin();
    } else {
      Sim().Signal(c.signal);
    }
    EXPECT_EQ(ExitCode(), 0);
    EXPECT_FALSE(IsSymlink(link));
  }
}

TEST_F(SimProgram, RefusesToReplaceAFileAndBadOptions) {
  const std::string file = dir_.WriteFile("ttyUSB0", "keep me\n");
  Start({file});
  // Status 1 stands for a path that cannot be used and 2, below, for bad options. The file has to
  // survive with its content, unlike the stale link in the earlier test, which is replaced.
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_FALSE(IsSymlink(file));
  std::ifstream kept(file);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");

  for (const char* bad : {"--fault", "--state"}) {
    Start({bad, "sometimes", dir_.PathOf("x")});
    EXPECT_EQ(ExitCode(), 2) << bad;
  }
  Start({"--help"});
  EXPECT_EQ(NextLine().rfind("usage: kestrova-sim", 0), 0u);
  EXPECT_EQ(ExitCode(), 0);
}

}  // namespace
