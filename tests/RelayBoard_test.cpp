#include "RelayBoard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardOnSim.h"
#include "SimBoard.h"
#include "TempDir.h"

namespace {

using sim::Fault;
using sim::PacketBytes;
using testsupport::BoardOnSim;
using testsupport::Eventually;
using testsupport::MakePacket;
using R = BoardResult;

// Upper bound for waiting on an event that should come within milliseconds.
constexpr std::chrono::milliseconds kEventWait{5000};
// No result yet: a query that never returned shows as this.
constexpr BoardResult kNotSet = static_cast<BoardResult>(0xFF);

std::string Hex(const PacketBytes& packet) {
  std::string text;
  char byte[4];
  for (unsigned char b : packet) {
    std::snprintf(byte, sizeof byte, "%02X ", b);
    text += byte;
  }
  return text;
}

sim::SimOptions WithState(unsigned char state) {
  sim::SimOptions options;
  options.initialState = state;
  return options;
}

// ---------------------------------------------------------------- packets

struct PacketCase {
  const char* name;
  unsigned char stateBefore;  // put on board and cache with a Set first
  std::function<void(RelayBoard&)> action;
  PacketBytes wire;
  unsigned char stateAfter;  // of the cache and of the board
};

TEST(RelayBoardPackets, EachOperationSendsItsPacketAndUpdatesTheCache) {
  const PacketCase cases[] = {
      {"Set", 0xFF, [](RelayBoard& b) { b.Set(1, 0x00); }, {0x55, 0x01, 0x53, 0x00, 0x89}, 0x00},
      {"On", 0x00, [](RelayBoard& b) { b.On(1, 3); }, {0x55, 0x01, 0x4F, 0x03, 0xCA}, 0x08},
      {"Off", 0xFF, [](RelayBoard& b) { b.Off(1, 3); }, {0x55, 0x01, 0x46, 0x03, 0x78}, 0xF7},
      {"Inv", 0x0F, [](RelayBoard& b) { b.Inv(1, 3); }, {0x55, 0x01, 0x5E, 0x03, 0xE2}, 0x07},
      {"OnPastLastRelay", 0x00, [](RelayBoard& b) { b.On(1, 8); }, {0x55, 0x01, 0x4F, 0x08, 0xEA}, 0x00},
      {"SetAstabileMask", 0xFF, [](RelayBoard& b) { b.SetAstabileMask(0x0F); }, {0x55, 0x01, 0x53, 0xF0, 0xFD}, 0xF0},
      {"Query",
       0x21,
       [](RelayBoard& b) {
         unsigned char out = 0;
         EXPECT_EQ(b.Get(1, &out), BoardResult::Ok);
       },
       {0x55, 0x01, 0x47, 0x47, 0x9B},
       0x21},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoardOnSim f;
    ASSERT_TRUE(f.Opened());
    f.Board().Set(1, c.stateBefore);
    ASSERT_TRUE(Eventually([&] { return f.Sim().Packets().size() >= 1; }, kEventWait));
    f.Sim().ClearLog();

    c.action(f.Board());
    ASSERT_TRUE(Eventually([&] { return f.Sim().Packets().size() >= 1; }, kEventWait));
    const std::vector<PacketBytes> packets = f.Sim().Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(Hex(packets[0]), Hex(c.wire));
    EXPECT_EQ(f.Board().State(), c.stateAfter);
    EXPECT_EQ(f.Sim().State(), c.stateAfter);
  }
}

TEST(RelayBoardPackets, SetAstabileMaskKeepsTheMask) {
  BoardOnSim f;
  ASSERT_TRUE(f.Opened());
  f.Board().SetAstabileMask(0x81);
  EXPECT_EQ(f.Board().AstabileMask(), 0x81);
}

TEST(RelayBoardPackets, DebugTracesShowPacketsAndMismatches) {
  BoardOnSim f;
  ASSERT_TRUE(f.Opened());
  f.Sim().SetFault(Fault::BadCrc, 1);
  const PacketBytes good = MakePacket(1, 'R', 0x00);
  const unsigned char badCrc = static_cast<unsigned char>(good[4] ^ 0x5A);
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "Debug: Sending packet:\n\t0x55,0x01,0x53,0x00,0x89,\n"
                "Debug: Sending packet:\n\t0x55,0x01,0x47,0x47,0x9B,\n"
                "Debug: Received 5 bytes:\n\t0x55,0x01,0x52,0x00,0x%02X,\n"
                "Debug: CRC Mismatch: \n\t%d != %d (counted != recived)\n"
                "Debug: Sending packet:\n\t0x55,0x01,0x47,0x47,0x9B,\n"
                "Debug: Received 5 bytes:\n\t0x55,0x01,0x52,0x00,0x%02X,\n",
                badCrc, good[4], badCrc, good[4]);

  debugOn = true;
  testing::internal::CaptureStdout();
  f.Board().Set(1, 0x00);
  unsigned char out = 0xEE;
  const BoardResult code = f.Board().Get(1, &out);
  const std::string traces = testing::internal::GetCapturedStdout();
  debugOn = false;

  EXPECT_EQ(code, BoardResult::Ok);
  EXPECT_EQ(traces, expected);
}

// ---------------------------------------------------------------- queries

struct GetCase {
  const char* name;
  Fault fault;
  int faultCount;  // -1: every query
  BoardResult code;
  std::size_t queries;  // seen at the board
};

// Boards answer at 0x3C; the cache starts at 0 and *out at 0xEE. An early
// read of the answer comes to the same verdicts as the fixed wait.
class RelayBoardGetWaits : public ::testing::TestWithParam<RelayBoard::AnswerWait> {};

TEST_P(RelayBoardGetWaits, ResultCodesAndAttemptsPerFault) {
  const GetCase cases[] = {
      {"answer", Fault::None, -1, R::Ok, 1},
      {"silent", Fault::Silent, -1, R::NothingReceived, 5},
      {"wrong address", Fault::WrongAddress, -1, R::OtherAddress, 5},
      {"bad crc", Fault::BadCrc, -1, R::CrcMismatch, 5},
      {"noise byte first", Fault::NoiseByte, -1, R::NoStartByte, 5},
      {"four bytes only", Fault::ShortAnswer, -1, R::NothingReceived, 5},
      {"not an R packet", Fault::NotR, -1, R::NotReport, 5},
      {"garbage", Fault::Garbage, -1, R::NoStartByte, 5},
      {"silent twice, then answers", Fault::Silent, 2, R::Ok, 3},
      {"bad crc four times, then answers", Fault::BadCrc, 4, R::Ok, 5},
  };
  struct Outcome {
    BoardResult code = kNotSet;
    unsigned char out = 0xEE;
  };
  const std::size_t n = std::size(cases);
  std::vector<std::unique_ptr<BoardOnSim>> fixtures;
  std::vector<Outcome> outcomes(n);
  std::vector<std::thread> threads;
  // The cases wait out their attempts side by side.
  for (std::size_t i = 0; i < n; ++i) {
    fixtures.push_back(std::make_unique<BoardOnSim>(WithState(0x3C)));
    ASSERT_TRUE(fixtures[i]->Opened());
    fixtures[i]->Board().SetAnswerWait(GetParam());
    fixtures[i]->Sim().SetFault(cases[i].fault, cases[i].faultCount);
  }
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { outcomes[i].code = fixtures[i]->Board().Get(1, &outcomes[i].out); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < n; ++i) {
    const GetCase& c = cases[i];
    SCOPED_TRACE(c.name);
    sim::SimBoard& board = fixtures[i]->Sim();
    EXPECT_EQ(outcomes[i].code, c.code);
    EXPECT_TRUE(testsupport::Eventually([&] { return board.Queries() >= c.queries; }, kEventWait));
    EXPECT_EQ(board.Queries(), c.queries);
    const bool delivered = c.code == BoardResult::Ok;
    EXPECT_EQ(outcomes[i].out, delivered ? 0x3C : 0xEE);
    EXPECT_EQ(fixtures[i]->Board().State(), delivered ? 0x3C : 0x00);
    for (const PacketBytes& packet : board.Packets()) {
      EXPECT_EQ(Hex(packet), Hex(MakePacket(1, 'G', 'G')));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, RelayBoardGetWaits,
                         ::testing::Values(RelayBoard::AnswerWait::Fixed, RelayBoard::AnswerWait::Early),
                         [](const ::testing::TestParamInfo<RelayBoard::AnswerWait>& p) {
                           return std::string(p.param == RelayBoard::AnswerWait::Early ? "Early" : "Fixed");
                         });

// Timed by the caller around each query: a fixed wait never ends before its
// 100 ms, whatever the load; an early one takes an answer that is there
// before that (on a busy machine not every time, hence one of ten).
TEST(RelayBoardGet, EarlyAnswersAreTakenBeforeTheFixedWaitEnds) {
  using Clock = std::chrono::steady_clock;
  const auto fixedWait = std::chrono::microseconds(RelayBoard::kAnswerWaitUs);
  for (const RelayBoard::AnswerWait wait : {RelayBoard::AnswerWait::Fixed, RelayBoard::AnswerWait::Early}) {
    const bool early = wait == RelayBoard::AnswerWait::Early;
    SCOPED_TRACE(early ? "early" : "fixed");
    BoardOnSim f(WithState(0x5A));
    ASSERT_TRUE(f.Opened());
    f.Board().SetAnswerWait(wait);
    int beforeTheWait = 0;
    for (int i = 0; i < 10; ++i) {
      unsigned char out = 0;
      const Clock::time_point start = Clock::now();
      ASSERT_EQ(f.Board().Get(1, &out), BoardResult::Ok);
      if (Clock::now() - start < fixedWait) ++beforeTheWait;
      EXPECT_EQ(out, 0x5A);
    }
    if (early) {
      EXPECT_GE(beforeTheWait, 1);
    } else {
      EXPECT_EQ(beforeTheWait, 0);
    }
  }
}

// An answer that comes in pieces is gathered until it is whole.
TEST(RelayBoardGet, EarlyAnswerAtLineSpeedIsGatheredWhole) {
  sim::SimOptions options = WithState(0x33);
  options.lineSpeed = true;
  BoardOnSim f(options);
  ASSERT_TRUE(f.Opened());
  f.Board().SetAnswerWait(RelayBoard::AnswerWait::Early);
  for (int i = 0; i < 5; ++i) {
    unsigned char out = 0;
    EXPECT_EQ(f.Board().Get(1, &out), BoardResult::Ok);
    EXPECT_EQ(out, 0x33);
  }
  EXPECT_EQ(f.Sim().Queries(), 5u) << "each query answered by its first attempt";
}

// The link observer hears each new link once: answering, silent, answering
// again, then the loss.
TEST(RelayBoardLink, EachNewLinkIsToldOnce) {
  BoardOnSim f;
  ASSERT_TRUE(f.Opened());
  std::vector<LinkState> told;
  f.Board().SetLinkObserver([&told](LinkState link) { told.push_back(link); });
  unsigned char out = 0;
  EXPECT_EQ(f.Board().Get(1, &out), BoardResult::Ok);
  EXPECT_EQ(f.Board().Get(1, &out), BoardResult::Ok);
  f.Sim().SetFault(Fault::Silent, RelayBoard::kQueryAttempts);
  EXPECT_EQ(f.Board().Get(1, &out), BoardResult::NothingReceived);
  EXPECT_EQ(f.Board().Get(1, &out), BoardResult::Ok);
  f.Board().TellLink();
  testing::internal::CaptureStderr();
  f.Sim().Unplug();
  f.Board().On(1, 2);
  f.Board().On(1, 3);
  f.Board().TellLink();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(told,
            (std::vector<LinkState>{LinkState::Answering, LinkState::Silent, LinkState::Answering, LinkState::Down}));
}

// A chained state observer comes after the one installed before it, hears
// the state at once, and then every change.
TEST(RelayBoardLink, ChainedStateObserverFollowsTheFirst) {
  BoardOnSim f;
  ASSERT_TRUE(f.Opened());
  std::vector<std::string> heard;
  f.Board().Set(1, 0x11);
  f.Board().SetStateObserver([&heard](unsigned char s) { heard.push_back("first " + std::to_string(s)); });
  f.Board().ChainStateObserver([&heard](unsigned char s) { heard.push_back("next " + std::to_string(s)); });
  f.Board().On(1, 1);
  EXPECT_EQ(heard, (std::vector<std::string>{"next 17", "first 19", "next 19"}));
}

struct DuringWaitCase {
  const char* name;
  std::function<void(RelayBoard&)> command;
  unsigned char expected;
};

// The board reports 0xA0 (changed at its buttons) while the cache holds 0;
// a command sent while the query waits keeps the cache, even one that leaves
// the cached byte as it was.
TEST(RelayBoardGet, CommandDuringTheWaitWinsOverTheAnswer) {
  const DuringWaitCase cases[] = {
      {"on", [](RelayBoard& b) { b.On(1, 3); }, 0x08},
      {"set to the cached value", [](RelayBoard& b) { b.Set(1, 0x00); }, 0x00},
      {"two toggles",
       [](RelayBoard& b) {
         b.Inv(1, 3);
         b.Inv(1, 3);
       },
       0x00},
  };
  for (const DuringWaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoardOnSim f(WithState(0xA0));
    ASSERT_TRUE(f.Opened());
    unsigned char out = 0xEE;
    BoardResult code = kNotSet;
    std::thread query([&] { code = f.Board().Get(1, &out); });
    const bool queried = Eventually([&] { return f.Sim().Packets().size() >= 1; }, kEventWait);
    c.command(f.Board());
    query.join();
    ASSERT_TRUE(queried);
    EXPECT_EQ(code, BoardResult::Ok);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(f.Board().State(), c.expected);
    EXPECT_EQ(f.Sim().Queries(), 1u);
  }
}

// Reads count bytes from fd within kEventWait; fewer when it runs out.
std::vector<unsigned char> ReadBytes(int fd, std::size_t count) {
  std::vector<unsigned char> bytes;
  Eventually(
      [&] {
        unsigned char byte = 0;
        while (bytes.size() < count && read(fd, &byte, 1) == 1) bytes.push_back(byte);
        return bytes.size() >= count;
      },
      kEventWait, std::chrono::milliseconds(1));
  return bytes;
}

// The first query gets no answer in time; a command follows; the answer that
// comes during the second attempt may be the late one to the first query and
// show the state from before the command, which must not undo it.
TEST(RelayBoardGet, LateAnswerToAnEarlierAttemptDoesNotUndoACommand) {
  const testsupport::PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  RelayBoard board(pty.SerialPath().c_str());
  ASSERT_EQ(board.Open(), 0);
  const PacketBytes query = MakePacket(1, 'G', 'G');
  const PacketBytes on = MakePacket(1, 'O', 3);
  unsigned char out = 0xEE;
  BoardResult code = kNotSet;
  std::thread poll([&] { code = board.Get(1, &out); });
  const std::vector<unsigned char> first = ReadBytes(pty.Controller(), 5);
  board.On(1, 3);
  const std::vector<unsigned char> next = ReadBytes(pty.Controller(), 10);
  const PacketBytes late = MakePacket(1, 'R', 0x00);
  const bool written = write(pty.Controller(), late.data(), late.size()) == static_cast<ssize_t>(late.size());
  poll.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(first, std::vector<unsigned char>(query.begin(), query.end()));
  std::vector<unsigned char> expected(on.begin(), on.end());
  expected.insert(expected.end(), query.begin(), query.end());
  EXPECT_EQ(next, expected);
  EXPECT_EQ(code, BoardResult::Ok);
  EXPECT_EQ(out, 0x08);
  EXPECT_EQ(board.State(), 0x08);
}

// A port that failed is tried again 1 s later, then after 2 s, 4 s, ...;
// never before it is due, quietly, and the board is present only once it has
// answered: its own state is taken, its momentary relays switched off.
TEST(RelayBoardReopen, BackOffDoublesAndTheBoardResumesWithItsOwnState) {
  testsupport::TempDir dir;
  const std::string link = dir.PathOf("ttyUSB0");
  RelayBoard board(link.c_str());
  board.SetLabel(4, "Loft");
  testing::internal::CaptureStderr();
  ASSERT_EQ(board.Open(), 1);
  testing::internal::GetCapturedStderr();
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;

  testing::internal::CaptureStderr();
  EXPECT_FALSE(board.Reopen(t0 + milliseconds(1000))) << "due, but there is no device yet";
  sim::SimBoard sim(WithState(0x0F));
  ASSERT_EQ(symlink(sim.DevicePath().c_str(), link.c_str()), 0);
  EXPECT_FALSE(board.Reopen(t0 + milliseconds(2900))) << "the next attempt is 2 s after the first";
  EXPECT_TRUE(board.Reopen(t0 + milliseconds(3000)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(board.Link(), LinkState::Silent);
  EXPECT_FALSE(board.Present());

  board.StoreAstabileMask(0x03);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(board.Resume(1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Board 4 \"Loft\" (" + link + ") is back, relay state 12\n");
  EXPECT_TRUE(board.Present());
  EXPECT_EQ(board.Link(), LinkState::Answering);
  EXPECT_EQ(board.State(), 0x0C);
  EXPECT_TRUE(testsupport::Eventually([&] { return sim.State() == 0x0C; }, kEventWait));
}

// ---------------------------------------------------------------- ReadPacket

struct ReadCase {
  const char* name;
  Fault fault;
  BoardResult code;
  PacketBytes packet;  // when code is Ok
};

TEST(RelayBoardReadPacket, FindsOneValidPacketInASingleRead) {
  const ReadCase cases[] = {
      {"answer", Fault::None, R::Ok, MakePacket(1, 'R', 0x3C)},
      {"after a noise byte", Fault::NoiseByte, R::Ok, MakePacket(1, 'R', 0x3C)},
      {"any address", Fault::WrongAddress, R::Ok, MakePacket(2, 'R', 0x3C)},
      {"bad crc", Fault::BadCrc, R::NoValidPacket, {}},
      {"four bytes", Fault::ShortAnswer, R::NoValidPacket, {}},
      {"garbage", Fault::Garbage, R::NoValidPacket, {}},
      {"nothing", Fault::Silent, R::NothingReceived, {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoardOnSim f(WithState(0x3C));
    ASSERT_TRUE(f.Opened());
    f.Sim().SetFault(c.fault);
    f.Board().SendPacket(1, 'G', 'G');
    ASSERT_TRUE(Eventually([&] { return f.Sim().Packets().size() >= 1; }, kEventWait));
    // The board answers as soon as it has the query; give the answer time
    // to cross the pty before the single read.
    usleep(50000);
    Packet_t packet{};
    BoardResult code = f.Board().ReadPacket(&packet);
    if (c.code != BoardResult::NothingReceived) {
      testsupport::Eventually(
          [&] {
            if (code == BoardResult::NothingReceived) {
              code = f.Board().ReadPacket(&packet);
            }
            return code != BoardResult::NothingReceived;
          },
          kEventWait);
    }
    EXPECT_EQ(code, c.code);
    if (c.code == BoardResult::Ok) {
      const PacketBytes got{packet.start, packet.address, packet.command, packet.value, packet.crc};
      EXPECT_EQ(Hex(got), Hex(c.packet));
    }
  }
}

// ---------------------------------------------------------------- opening

TEST(ComPortOpen, FailuresPrintTheirMessage) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string missing = dir.Path() + "/ttyUSB9";
  const std::string plainFile = dir.Path() + "/not-a-tty";
  std::FILE* file = std::fopen(plainFile.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "Error: unable to open " + missing + "\n"},
      {plainFile, "Error: unable to read port settings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RelayBoard board(c.path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(board.Open(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(ComPortOpen, BaudRateChoosesTheSpeed) {
  struct Case {
    int rate;
    bool valid;
    speed_t speed;
  };
  const Case cases[] = {
      {57600, true, B57600},
      {50, true, B50},
      {1000000, true, B1000000},
      {12345, false, B0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    testing::internal::CaptureStderr();
    ComPort port("/dev/null", c.rate);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.valid ? "" : "Error: invalid baudrate\n");
    EXPECT_EQ(port.HasSpeed(), c.valid);
    if (c.valid) {
      EXPECT_EQ(port.Speed(), c.speed);
    }
    EXPECT_EQ(port.Path(), "/dev/null");
  }
}

TEST(ComPortOpen, LongDevicePathOpens) {
  sim::SimBoard board;
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string link = dir.Path() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  ASSERT_GT(link.size(), 31u);
  ASSERT_EQ(symlink(board.DevicePath().c_str(), link.c_str()), 0);

  RelayBoard relays(link.c_str());
  ASSERT_EQ(relays.Open(), 0);
  relays.On(1, 2);
  ASSERT_TRUE(Eventually([&] { return board.Packets().size() >= 1; }, kEventWait));
  EXPECT_EQ(board.State(), 0x04);
}

// ---------------------------------------------------------------- the line

// Several client threads command one board while the poller queries it, on a
// line paced like the real one, so that writes wait for the line.
TEST(RelayBoardLine, ConcurrentCommandsAndQueriesKeepPacketsWholeAndStateRight) {
  sim::SimOptions options;
  options.lineSpeed = true;
  BoardOnSim f(options);
  ASSERT_TRUE(f.Opened());
  RelayBoard& board = f.Board();

  constexpr int kThreads = 3;
  constexpr int kCommandsPerThread = 150;
  std::atomic<bool> commandsDone{false};
  std::size_t queriesAnsweredAtOnce = 0;  // Get calls that succeeded at their first attempt
  std::size_t getCalls = 0;
  std::thread poller([&] {
    unsigned char scratch = 0;
    while (!commandsDone.load()) {
      const std::size_t before = f.Sim().Queries();
      const bool delivered = board.Get(1, &scratch) == BoardResult::Ok;
      ++getCalls;
      if (delivered && f.Sim().Queries() == before + 1) {
        ++queriesAnsweredAtOnce;
      }
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&board, t] {
      unsigned int seed = 7u + static_cast<unsigned int>(t);
      for (int i = 0; i < kCommandsPerThread; ++i) {
        seed = seed * 1103515245u + 12345u;
        const auto relay = static_cast<unsigned char>((seed >> 8) % 8);
        switch ((seed >> 16) % 4) {
          case 0: board.On(1, relay); break;
          case 1: board.Off(1, relay); break;
          case 2: board.Inv(1, relay); break;
          default: board.Set(1, static_cast<unsigned char>(seed >> 20)); break;
        }
        // Well below what the line carries, so that answers normally come
        // within the query's wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  commandsDone.store(true);
  poller.join();

  const std::size_t commands = kThreads * kCommandsPerThread;
  auto commandPackets = [&] {
    std::size_t count = 0;
    for (const PacketBytes& packet : f.Sim().Packets()) {
      count += packet[2] != 'G' ? 1 : 0;
    }
    return count;
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return commandPackets() >= commands; }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(commandPackets(), commands);
  EXPECT_GT(f.Sim().Queries(), 0u);
  EXPECT_EQ(f.Sim().BadPackets(), 0u);
  EXPECT_EQ(f.Sim().StrayBytes(), 0u);
  // An answer that comes after its query's wait cannot be told from the next
  // query's answer, so a late one may be taken over by a later attempt; the
  // cache is only bound to match when every query was answered in time.
  if (queriesAnsweredAtOnce == getCalls) {
    EXPECT_EQ(board.State(), f.Sim().State());
  } else {
    std::printf("late answers: %zu of %zu queries answered at once; state %02X board %02X\n", queriesAnsweredAtOnce,
                getCalls, board.State(), f.Sim().State());
  }
}

// More packets than the pty holds: every write waits for room and completes.
// The writer is far faster than the paced board, so by the time the board has
// taken half a second of packets the line has been full for most of it.
TEST(RelayBoardLine, BurstLargerThanTheLineBufferArrivesWhole) {
  sim::SimOptions options;
  options.lineSpeed = true;
  BoardOnSim f(options);
  ASSERT_TRUE(f.Opened());

  constexpr std::size_t kReceivedAtLeast = 600;  // 3000 bytes, about 0.5 s of line
  constexpr std::size_t kSafetyLimit = 200000;   // more than any pty holds
  std::size_t sent = 0;
  testing::internal::CaptureStderr();
  while (sent < kSafetyLimit && (sent % 16 != 3 || f.Sim().Packets().size() < kReceivedAtLeast)) {
    f.Board().Inv(1, static_cast<unsigned char>(sent % 8));
    ++sent;
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  f.Sim().SetLineSpeed(false);

  EXPECT_LT(sent, kSafetyLimit);
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(Eventually([&] { return f.Sim().Packets().size() >= sent; }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(f.Sim().Packets().size(), sent);
  EXPECT_EQ(f.Sim().BadPackets(), 0u);
  EXPECT_EQ(f.Sim().StrayBytes(), 0u);
  // Each relay toggled an even number of times, relays 0 to 2 once more.
  EXPECT_EQ(f.Board().State(), 0x07);
  EXPECT_EQ(f.Sim().State(), 0x07);
}

// A command to a board whose adapter is gone fails: the cache keeps the state
// the board really has, the port is closed at once with one line naming the
// reason, and later commands and queries send nothing and print nothing.
TEST(RelayBoardLine, UnpluggedBoardIsNoticedByTheFailedWrite) {
  BoardOnSim f;
  ASSERT_TRUE(f.Opened());
  f.Board().SetLabel(3, "Porch");
  f.Sim().Unplug();

  testing::internal::CaptureStderr();
  f.Board().On(1, 1);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "Error: board 3 \"Porch\" (" + f.Sim().DevicePath() +
                        ") lost its link: write failed: Input/output error\n");
  EXPECT_EQ(f.Board().State(), 0x00);
  EXPECT_FALSE(f.Board().Present());
  EXPECT_FALSE(f.Board().PortOpen());
  EXPECT_EQ(f.Board().Link(), LinkState::Down);

  unsigned char out = 0xEE;
  testing::internal::CaptureStderr();
  f.Board().Set(1, 0xFF);
  f.Board().Inv(1, 2);
  EXPECT_EQ(f.Board().Get(1, &out), BoardResult::NothingReceived);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out, 0xEE);
  EXPECT_EQ(f.Board().State(), 0x00);
}

// Nobody reads the line: the write gives up after its bound instead of
// hanging, and says so.
TEST(RelayBoardLine, WriteToABlockedLineGivesUp) {
  const testsupport::PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ComPort port(pty.SerialPath().c_str(), 57600);
  ASSERT_EQ(port.Open(), 0);
  const std::vector<unsigned char> flood(testsupport::PtyCapacity() + 4096, 0x00);

  testing::internal::CaptureStderr();
  EXPECT_EQ(port.SendBuf(flood.data(), static_cast<int>(flood.size())), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: unable to write to " + pty.SerialPath() + "\n");
}

}  // namespace
