// kestrovactl and its client library: reply decoding on its own, then the
// program as a separate process against the real kestrovad on simulated
// boards (the three-board layout of RawClient.h), and against small fake
// servers for the failures a real server does not produce on demand.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Auth.h"
#include "BoardOnSim.h"
#include "FakeServer.h"
#include "LoadSupport.h"
#include "KestrovaClient.h"
#include "PracticalSocket.h"
#include "Process.h"
#include "Protocol.h"
#include "RawClient.h"
#include "TempDir.h"

namespace {

using namespace std::string_literals;
using kestrova::ClientError;
using kestrova::ErrorKind;
using std::chrono::milliseconds;
using testsupport::KestrovactlPath;
using testsupport::Process;
using testsupport::RunningServer;
using testsupport::Stream;

// Reply decoding ----------------------------------------------------------

struct DecodeCase {
  const char* label;
  std::string line;
  bool valid;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class RepStateDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RepStateDecode, AcceptsOnlyWellFormedLines) {
  const DecodeCase& c = GetParam();
  if (c.valid) {
    EXPECT_NO_THROW(kestrova::ParseRepState(c.line));
  } else {
    try {
      kestrova::ParseRepState(c.line);
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Protocol);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, RepStateDecode,
                         ::testing::Values(DecodeCase{"two_pairs", "RepState\0 0 5 2 0"s, true},
                                           DecodeCase{"one_pair", "RepState\0 7 255"s, true},
                                           DecodeCase{"blank_not_nul", "RepState  0 5", false},
                                           DecodeCase{"word_only", "RepState", false},
                                           DecodeCase{"half_pair", "RepState\0 0"s, false},
                                           DecodeCase{"state_over_byte", "RepState\0 0 256"s, false},
                                           DecodeCase{"double_blank", "RepState\0  0 5"s, false},
                                           DecodeCase{"trailing_blank", "RepState\0 0 5 "s, false},
                                           DecodeCase{"carriage_return", "RepState\0 0 5\r"s, false},
                                           DecodeCase{"sign", "RepState\0 -1 5"s, false},
                                           DecodeCase{"other_word", "RepNames\0 0 5"s, false}),
                         [](const ::testing::TestParamInfo<DecodeCase>& param) { return param.param.label; });

TEST(RepStateDecodeValues, KeepsPairsInOrder) {
  const auto states = kestrova::ParseRepState("RepState\0 2 160 0 5 2 1"s);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].board, 2);
  EXPECT_EQ(states[0].state, 160);
  EXPECT_EQ(states[1].board, 0);
  EXPECT_EQ(states[1].state, 5);
  EXPECT_EQ(states[2].state, 1);
}

TEST(RepNamesDecode, SplitsBoardAndRelayNames) {
  const auto names = kestrova::ParseRepNames("RepNames 12 Front hall\0Light\0\0Fan\0d\0e\0f\0g\0Last one\0"s);
  EXPECT_EQ(names.board, 12);
  EXPECT_EQ(names.name, "Front hall");
  EXPECT_EQ(names.relays[0], "Light");
  EXPECT_EQ(names.relays[1], "");
  EXPECT_EQ(names.relays[7], "Last one");
}

TEST(RepNamesDecode, RefusesPiecesWithoutNineNames) {
  const std::vector<std::string> bad = {
      "RepNames 0 Hall\0a\0b\0c\0d\0e\0f\0g\0"s,        // seven relays
      "RepNames 0 Hall\0a\0b\0c\0d\0e\0f\0g\0h\0i\0"s,  // nine relays
      "RepNames 0 Hall\0a\0b\0c\0d\0e\0f\0g\0h"s,       // last NUL missing
      "RepNames x Hall\0a\0b\0c\0d\0e\0f\0g\0h\0"s,     // no index
      "RepNames 0\0a\0b\0c\0d\0e\0f\0g\0h\0"s,          // no blank before the name
  };
  for (const std::string& line : bad) {
    EXPECT_THROW(kestrova::ParseRepNames(line), ClientError) << line.size();
  }
}

TEST(LoginLinesDecode, CountAndChallenge) {
  EXPECT_EQ(kestrova::ParseRepCount("RepCount 3"), 3);
  EXPECT_THROW(kestrova::ParseRepCount("RepCount 3 "), ClientError);
  EXPECT_THROW(kestrova::ParseRepCount("RepCount"), ClientError);
  const std::string seed(128, 'A');
  EXPECT_EQ(kestrova::ParseChallenge("Hash " + seed), seed);
  EXPECT_THROW(kestrova::ParseChallenge("Hash " + seed + "0"), ClientError);
  EXPECT_THROW(kestrova::ParseChallenge("Hash " + std::string(127, 'A') + "G"), ClientError);
  EXPECT_EQ(kestrova::AnswerLine("pw", seed), "AuthHash " + Auth_GetHashFromString("pw" + seed));
}

// kestrovactl as a process ---------------------------------------------------

struct CtlResult {
  int status = -1;
  std::string out;
  std::string err;
};

CtlResult RunCtl(const std::vector<std::string>& args, const std::string& input = {}) {
  Process ctl(KestrovactlPath(), args);
  if (!input.empty()) {
    ctl.WriteStdin(input);
  }
  ctl.CloseStdin();
  CtlResult result;
  if (!ctl.Wait(milliseconds(20000))) {
    ADD_FAILURE() << "kestrovactl did not end";
    return result;
  }
  result.status = ctl.ExitCode();
  result.out = ctl.Output(Stream::Stdout);
  result.err = ctl.Output(Stream::Stderr);
  return result;
}

std::string Describe(const CtlResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// The time zone of the programs this test starts, for as long as it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    setenv("TZ", zone, 1);
  }
  ~ScopedTimeZone() {
    if (was_) {
      setenv("TZ", was_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> was_;
};

// The actor kestrovactl names by default: the user the tests run as.
std::optional<std::string> LocalUserActor() {
  const struct passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_name == nullptr) return std::nullopt;
  const std::string actor = "cli:"s + entry->pw_name;
  if (!kestrova::protocol::IsActorText(actor)) return std::nullopt;
  return actor;
}

// The three-board server: 0 Hall (relays 0 and 2 on, relay 3 "Door"
// momentary), 1 Cellar (not connected), 2 Garden (all off).
class CtlAgainstServer : public ::testing::Test {
 protected:
  CtlAgainstServer() : server_(testsupport::ThreeBoardOptions()) {
    passwordFile_ = server_.Dir().WriteFile("password", server_.Password() + "\n");
  }

  std::vector<std::string> Args(std::vector<std::string> tail) const {
    std::vector<std::string> args = {"--port", std::to_string(server_.Port()), "--password-file", passwordFile_};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  CtlResult Ok(std::vector<std::string> tail, const std::string& input = {}) {
    CtlResult r = RunCtl(Args(std::move(tail)), input);
    EXPECT_EQ(r.status, 0) << Describe(r);
    return r;
  }

  bool BoardReaches(int board, unsigned char state) {
    return testsupport::Eventually([&] { return server_.Board(board).State() == state; }, milliseconds(5000));
  }

  RunningServer server_;
  std::string passwordFile_;
};

const char kHallText[] =
    "Board 0: Hall\n"
    "  relay 0  Light    on\n"
    "  relay 1  Relay 2  off\n"
    "  relay 2  Fan      on\n"
    "  relay 3  Door     off\n"
    "  relay 4  Relay 5  off\n"
    "  relay 5  Relay 6  off\n"
    "  relay 6  Relay 7  off\n"
    "  relay 7  Relay 8  off\n";

std::string GardenText(unsigned state) {
  std::string text = "Board 2: Garden\n";
  for (int relay = 0; relay < 8; ++relay) {
    text += "  relay " + std::to_string(relay) + "  Relay " + std::to_string(relay + 1) + "  " +
            (((state >> relay) & 1U) != 0 ? "on" : "off") + "\n";
  }
  return text;
}

TEST_F(CtlAgainstServer, CountInTextAndJson) {
  EXPECT_EQ(Ok({"count"}).out, "3 boards (2 connected)\n");
  EXPECT_EQ(Ok({"--json", "count"}).out, "{\"count\":3,\"connected\":2}\n");
}

TEST_F(CtlAgainstServer, NamesOfOneBoardAndOfAll) {
  EXPECT_EQ(Ok({"names", "1"}).out,
            "Board 1: Cellar\n"
            "  relay 0  Relay 1\n  relay 1  Relay 2\n  relay 2  Relay 3\n  relay 3  Relay 4\n"
            "  relay 4  Relay 5\n  relay 5  Relay 6\n  relay 6  Relay 7\n  relay 7  Relay 8\n");
  EXPECT_EQ(Ok({"--json", "names", "0"}).out,
            "{\"boards\":[{\"board\":0,\"name\":\"Hall\",\"relays\":["
            "{\"relay\":0,\"name\":\"Light\"},{\"relay\":1,\"name\":\"Relay 2\"},"
            "{\"relay\":2,\"name\":\"Fan\"},{\"relay\":3,\"name\":\"Door\"},"
            "{\"relay\":4,\"name\":\"Relay 5\"},{\"relay\":5,\"name\":\"Relay 6\"},"
            "{\"relay\":6,\"name\":\"Relay 7\"},{\"relay\":7,\"name\":\"Relay 8\"}]}]}\n");
  const std::string all = Ok({"names"}).out;
  EXPECT_NE(all.find("Board 0: Hall\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Board 1: Cellar\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Board 2: Garden\n"), std::string::npos) << all;
}

TEST_F(CtlAgainstServer, StateShowsEveryBoard) {
  EXPECT_EQ(Ok({"state"}).out, kHallText + "Board 1: Cellar (not connected)\n"s + GardenText(0));
  EXPECT_EQ(Ok({"state", "2", "0"}).out, GardenText(0) + kHallText);
  EXPECT_EQ(Ok({"--json", "state", "1", "2"}).out,
            "{\"boards\":[{\"board\":1,\"name\":\"Cellar\",\"connected\":false},"
            "{\"board\":2,\"name\":\"Garden\",\"connected\":true,\"state\":0,\"relays\":["
            "{\"relay\":0,\"name\":\"Relay 1\",\"on\":false},{\"relay\":1,\"name\":\"Relay 2\",\"on\":false},"
            "{\"relay\":2,\"name\":\"Relay 3\",\"on\":false},{\"relay\":3,\"name\":\"Relay 4\",\"on\":false},"
            "{\"relay\":4,\"name\":\"Relay 5\",\"on\":false},{\"relay\":5,\"name\":\"Relay 6\",\"on\":false},"
            "{\"relay\":6,\"name\":\"Relay 7\",\"on\":false},{\"relay\":7,\"name\":\"Relay 8\",\"on\":false}]}]}\n");
}

TEST_F(CtlAgainstServer, SetTakesDecimalAndBinaryStates) {
  EXPECT_EQ(Ok({"set", "2", "00000101"}).out, GardenText(5));
  EXPECT_TRUE(BoardReaches(2, 5));
  EXPECT_EQ(Ok({"set", "2", "160"}).out, GardenText(160));
  EXPECT_TRUE(BoardReaches(2, 160));
  const std::string json = Ok({"--json", "set", "2", "255"}).out;
  EXPECT_NE(json.find("\"board\":2,\"name\":\"Garden\",\"connected\":true,\"state\":255"), std::string::npos) << json;
}

TEST_F(CtlAgainstServer, PressAndReleaseMomentaryAndTogglingRelays) {
  // Door (board 0, relay 3) is held while pressed.
  EXPECT_NE(Ok({"press", "0", "3"}).out.find("relay 3  Door     on\n"), std::string::npos);
  EXPECT_TRUE(BoardReaches(0, 13));
  EXPECT_NE(Ok({"release", "0", "3"}).out.find("relay 3  Door     off\n"), std::string::npos);
  EXPECT_TRUE(BoardReaches(0, 5));
  // Garden's relays toggle on each press and ignore releases.
  EXPECT_EQ(Ok({"press", "2", "1"}).out, GardenText(2));
  EXPECT_EQ(Ok({"release", "2", "1"}).out, GardenText(2));
  EXPECT_EQ(Ok({"press", "2", "1"}).out, GardenText(0));
}

TEST_F(CtlAgainstServer, OnAndOffUseTheBoardsOwnPackets) {
  EXPECT_EQ(Ok({"on", "2", "6"}).out, GardenText(64));
  EXPECT_EQ(Ok({"on", "2", "6"}).out, GardenText(64));
  EXPECT_TRUE(BoardReaches(2, 64));
  EXPECT_EQ(Ok({"off", "2", "6"}).out, GardenText(0));
  EXPECT_TRUE(BoardReaches(2, 0));
  // The momentary Door stays on until it is switched off.
  EXPECT_NE(Ok({"on", "0", "3"}).out.find("relay 3  Door     on\n"), std::string::npos);
  EXPECT_TRUE(BoardReaches(0, 13));
  EXPECT_NE(Ok({"off", "0", "3"}).out.find("relay 3  Door     off\n"), std::string::npos);
  std::vector<std::pair<char, int>> garden;
  for (const auto& packet : server_.Board(2).Packets()) {
    if (packet[2] != 'G') garden.emplace_back(static_cast<char>(packet[2]), packet[3]);
  }
  // After the two 'S' packets of start-up.
  EXPECT_EQ(garden, (std::vector<std::pair<char, int>>{{'S', 0}, {'S', 0}, {'O', 6}, {'O', 6}, {'F', 6}}));
}

// One SetPulse: the tool returns at once with the relay on, and the server
// switches it off, with the board's off packet, whatever its kind.
TEST_F(CtlAgainstServer, PulseIsOneCommandTimedByTheServer) {
  EXPECT_EQ(Ok({"pulse", "2", "6", "0.25"}).out, GardenText(64));
  EXPECT_NE(Ok({"pulse", "0", "3", "0.05"}).out.find("relay 3  Door     on\n"), std::string::npos);
  EXPECT_TRUE(BoardReaches(2, 0));
  EXPECT_TRUE(BoardReaches(0, 5));
  bool sawOn = false;
  bool sawOff = false;
  for (const auto& packet : server_.Board(2).Packets()) {
    sawOn = sawOn || (packet[2] == 'O' && packet[3] == 6);
    sawOff = sawOff || (packet[2] == 'F' && packet[3] == 6);
    EXPECT_NE(packet[2], '^');
  }
  EXPECT_TRUE(sawOn && sawOff);
  const CtlResult tooShort = RunCtl(Args({"pulse", "2", "6", "0.04"}));
  EXPECT_EQ(tooShort.status, 2) << Describe(tooShort);
  EXPECT_NE(tooShort.err.find("SECONDS must be a number from 0.1 to 25.5"), std::string::npos) << tooShort.err;
}

// The client is killed as soon as the board has the relay on: the server
// still switches it off on time.
TEST_F(CtlAgainstServer, PulseEndsOnTimeWhenTheClientIsKilled) {
  constexpr milliseconds kPulse{1500};
  // The simulator stamps packets as its reader takes them, which a busy
  // machine may delay: the switch-on is known to have left after the program
  // started, so the pulse's least length is measured from then.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Process ctl(KestrovactlPath(), Args({"pulse", "2", "5", "1.5"}));
  ASSERT_TRUE(testsupport::Eventually([&] { return (server_.Board(2).State() & 0x20) != 0; }, milliseconds(10000)));
  ctl.Signal(SIGKILL);
  ASSERT_TRUE(ctl.Wait(milliseconds(5000)));
  ASSERT_TRUE(BoardReaches(2, 0));
  std::optional<std::chrono::steady_clock::time_point> on;
  std::optional<std::chrono::steady_clock::time_point> off;
  for (const sim::StateChange& change : server_.Board(2).History()) {
    if (change.packet[2] == 'O' && change.packet[3] == 5 && !on) on = change.at;
    if (change.packet[2] == 'F' && change.packet[3] == 5 && !off) off = change.at;
  }
  ASSERT_TRUE(on && off);
  const auto length = std::chrono::duration_cast<milliseconds>(*off - *on);
  EXPECT_GE(*off - started, kPulse) << std::chrono::duration_cast<milliseconds>(*off - started).count() << " ms";
  EXPECT_LE(length, kPulse + testsupport::Generous(milliseconds(250))) << length.count() << " ms";
}

// When the simulator took the packets that switched relay to first and then
// back, among the changes after the first skip of its log; each stamp is the
// simulator's own, taken as the packet arrived.
struct SwitchTimes {
  std::optional<std::chrono::steady_clock::time_point> first;
  std::optional<std::chrono::steady_clock::time_point> back;
};

SwitchTimes RelaySwitches(const std::vector<sim::StateChange>& history, std::size_t skip, int relay, bool first) {
  SwitchTimes times;
  bool was = skip > 0 && skip <= history.size() && ((history[skip - 1].state >> relay) & 1U) != 0;
  for (std::size_t i = skip; i < history.size(); ++i) {
    const bool on = ((history[i].state >> relay) & 1U) != 0;
    if (on != was && !times.first && on == first) times.first = history[i].at;
    if (on != was && times.first && !times.back && on != first) times.back = history[i].at;
    was = on;
  }
  return times;
}

// on-for and off-for are one SetTimer each: the tool returns at once with the
// board as the timer starts, and the server switches the relay back when the
// time is up, with nobody connected.
TEST_F(CtlAgainstServer, OnForAndOffForAreSwitchedBackByTheServer) {
  struct Case {
    const char* subcommand;
    int relay;
    const char* duration;
    milliseconds length;
    unsigned printed;  // Garden's state as the timer starts
    unsigned after;    // and once it has ended
  };
  const Case cases[] = {{"on-for", 3, "2s", milliseconds(2000), 0x18, 0x10},
                        {"off-for", 4, "1s", milliseconds(1000), 0x00, 0x10}};
  EXPECT_EQ(Ok({"on", "2", "4"}).out, GardenText(0x10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    const bool first = c.subcommand == std::string("on-for");
    const std::size_t skip = server_.Board(2).History().size();
    // The simulator's reader may stamp the first switch late on a busy
    // machine; it left after the program started, so the least length is
    // measured from then.
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    EXPECT_EQ(Ok({c.subcommand, "2", std::to_string(c.relay), c.duration}).out, GardenText(c.printed));
    if (first) {
      // Listed while it runs, unless a busy machine took the whole time.
      const std::string json = Ok({"--json", "timers", "2"}).out;
      std::smatch left;
      if (std::regex_search(json, left,
                            std::regex("\"relay\":3,\"relayName\":\"Relay 4\",\"switchTo\":false,"
                                       "\"switchInMs\":(\\d+)\\}"))) {
        EXPECT_LE(std::stoul(left[1].str()), 2000u) << json;
      } else {
        EXPECT_TRUE(RelaySwitches(server_.Board(2).History(), skip, c.relay, first).back) << json;
      }
    }
    SwitchTimes times;
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return (times = RelaySwitches(server_.Board(2).History(), skip, c.relay, first)).back.has_value(); },
        c.length + testsupport::Generous(milliseconds(5000))));
    ASSERT_TRUE(times.first && times.back);
    const auto length = std::chrono::duration_cast<milliseconds>(*times.back - *times.first);
    EXPECT_GE(*times.back - started, c.length)
        << std::chrono::duration_cast<milliseconds>(*times.back - started).count() << " ms";
    EXPECT_LE(length, c.length + testsupport::Generous(milliseconds(500))) << length.count() << " ms";
    EXPECT_TRUE(BoardReaches(2, static_cast<unsigned char>(c.after)));
  }
}

// A long timer shows in timers and beside its relay in state, until a later
// command on the relay cancels it.
TEST_F(CtlAgainstServer, TimersAndStateShowALongTimerUntilItIsCancelled) {
  EXPECT_EQ(Ok({"off-for", "2", "6", "15m"}).out, GardenText(0));
  EXPECT_TRUE(
      std::regex_match(Ok({"timers"}).out, std::regex("board 2 relay 6 \\(Relay 7\\): on in (15m|14m \\d+s)\n")));
  const std::string garden = Ok({"state", "2"}).out;
  EXPECT_TRUE(std::regex_search(garden, std::regex("\n  relay 6  Relay 7  off  \\(on in (15m|14m \\d+s)\\)\n")))
      << garden;
  std::string others = garden;
  others.erase(others.find("  (on in"), others.find(")\n") + 1 - others.find("  (on in"));
  EXPECT_EQ(others, GardenText(0));
  std::smatch left;
  const std::string json = Ok({"--json", "state", "2"}).out;
  ASSERT_TRUE(std::regex_search(json, left,
                                std::regex("\\{\"relay\":6,\"name\":\"Relay 7\",\"on\":false,\"switchTo\":true,"
                                           "\"switchInMs\":(\\d+)\\}")))
      << json;
  EXPECT_LE(std::stoul(left[1].str()), 900000u);
  EXPECT_GT(std::stoul(left[1].str()), 800000u);

  EXPECT_EQ(Ok({"off", "2", "6"}).out, GardenText(0));
  EXPECT_EQ(Ok({"timers"}).out, "no timers\n");
  EXPECT_EQ(Ok({"state", "2"}).out, GardenText(0));
}

// Given the server's settings file, state marks the relays whose kind it
// learns there; the text and JSON of other relays stay as they were.
TEST_F(CtlAgainstServer, StateMarksMomentaryAndInterlockedRelaysFromTheSettings) {
  const std::string settings = server_.Dir().WriteFile(
      "kinds.xml",
      "<Kestrova><Server Password='p'/>"
      "<RelayBoard Name='Hall' Port='a'><Relay idx='4' Name='Door' Description='d' Astabile='true'/>"
      "<Interlock Relays='4 5' DeadTimeMs='100'/></RelayBoard>"
      "<RelayBoard Name='Cellar' Port='b'/>"
      "<RelayBoard Name='Garden' Port='c'><Interlock Relays='1,2'/></RelayBoard></Kestrova>");
  std::string hall = kHallText;
  hall.replace(hall.find("Door     off\n"), 13, "Door     off  momentary, interlocked\n");
  hall.replace(hall.find("Relay 5  off\n"), 13, "Relay 5  off  interlocked\n");
  EXPECT_EQ(Ok({"set", "2", "1"}).out, GardenText(1));
  std::string garden = GardenText(1);
  garden.replace(garden.find("Relay 1  on\n"), 12, "Relay 1  on   interlocked\n");
  garden.replace(garden.find("Relay 2  off\n"), 13, "Relay 2  off  interlocked\n");
  EXPECT_EQ(Ok({"--settings", settings, "state", "0", "2"}).out, hall + garden);
  const std::string json = Ok({"--settings", settings, "--json", "state", "0"}).out;
  EXPECT_NE(json.find("{\"relay\":3,\"name\":\"Door\",\"on\":false,\"momentary\":true,\"interlocked\":true},"
                      "{\"relay\":4,\"name\":\"Relay 5\",\"on\":false,\"interlocked\":true},"
                      "{\"relay\":5,\"name\":\"Relay 6\",\"on\":false}"),
            std::string::npos)
      << json;

  const std::string broken = server_.Dir().WriteFile("broken.xml", "<K><RelayBoard Name='x'/></K>");
  const CtlResult r = RunCtl(Args({"--settings", broken, "state"}));
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_NE(r.err.find("without a Port attribute"), std::string::npos) << r.err;
}

TEST_F(CtlAgainstServer, PasswordFromTheEnvironment) {
  ASSERT_EQ(setenv("KESTROVA_PASSWORD", server_.Password().c_str(), 1), 0);
  const CtlResult r = RunCtl({"--port", std::to_string(server_.Port()), "count"});
  unsetenv("KESTROVA_PASSWORD");
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "3 boards (2 connected)\n");
}

// Once the watcher has taken its first look, switches the Garden board's
// relay 0 at the board, on and off, one change per line the watcher prints,
// until it has printed changes lines; returns its output.
std::string WatchChanges(RunningServer& server, Process& watcher, int changes) {
  EXPECT_TRUE(watcher.WaitForLine(Stream::Stderr, "Watching", milliseconds(10000))) << watcher.Output(Stream::Stderr);
  for (int i = 0; i < changes; ++i) {
    server.Board(2).SetStateAtBoard(static_cast<unsigned char>((i + 1) % 2));
    EXPECT_TRUE(watcher.NextLine(Stream::Stdout, milliseconds(10000))) << "change " << i;
  }
  EXPECT_TRUE(watcher.Wait(milliseconds(10000))) << watcher.Output(Stream::Stderr);
  EXPECT_EQ(watcher.ExitCode(), 0) << watcher.Output(Stream::Stderr);
  return watcher.Output(Stream::Stdout);
}

TEST_F(CtlAgainstServer, BoardsShowsEachLinkInTextAndJson) {
  const std::string text =
      "Board 0: Hall  answering  momentary relays: 3\n"
      "Board 1: Cellar  not connected  momentary relays: none\n"
      "Board 2: Garden  answering  momentary relays: none\n";
  // Right after start the boards may not have been asked yet.
  EXPECT_TRUE(testsupport::Eventually([&] { return Ok({"boards"}).out == text; }, milliseconds(10000)))
      << Ok({"boards"}).out;
  EXPECT_EQ(Ok({"boards", "1", "0"}).out,
            "Board 1: Cellar  not connected  momentary relays: none\n"
            "Board 0: Hall  answering  momentary relays: 3\n");
  EXPECT_EQ(Ok({"--json", "boards", "0", "1"}).out,
            "{\"boards\":[{\"board\":0,\"name\":\"Hall\",\"link\":2,\"linkText\":\"answering\",\"momentaryMask\":8},"
            "{\"board\":1,\"name\":\"Cellar\",\"link\":0,\"linkText\":\"not connected\",\"momentaryMask\":0}]}\n");
  server_.Board(2).SetFault(sim::Fault::Silent);
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return Ok({"boards", "2"}).out == "Board 2: Garden  not answering  momentary relays: none\n";
      },
      milliseconds(10000)));
  EXPECT_EQ(RunCtl(Args({"boards", "3"})).status, 2);
}

// A board pulled and plugged in again: state shows it not connected while it
// is away, watch reports it going and coming back.
TEST(CtlBoardsComeAndGo, StateAndWatchFollowTheBoard) {
  testsupport::ServerOptions options;
  testsupport::BoardSpec porch{"Porch", true, {}, {}};
  porch.viaLink = true;
  options.boards = {porch, testsupport::BoardSpec{"Shed", true, {}, {}}};
  RunningServer server(options);
  const std::string passwordFile = server.Dir().WriteFile("password", server.Password() + "\n");
  const std::vector<std::string> base = {"--port", std::to_string(server.Port()), "--password-file", passwordFile};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = base;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };

  Process watcher(KestrovactlPath(), with({"watch", "--interval", "50", "--count", "2"}));
  ASSERT_TRUE(watcher.WaitForLine(Stream::Stderr, "Watching 2 boards", milliseconds(10000)))
      << watcher.Output(Stream::Stderr);
  server.Unplug(0, true);
  const auto gone = watcher.NextLine(Stream::Stdout, milliseconds(10000));
  ASSERT_TRUE(gone.has_value()) << watcher.Output(Stream::Stderr);
  EXPECT_TRUE(std::regex_match(*gone, std::regex(".{23}  board 0 Porch  not connected"))) << *gone;
  const CtlResult during = RunCtl(with({"state", "0"}));
  EXPECT_EQ(during.out, "Board 0: Porch (not connected)\n") << Describe(during);

  server.Replug(0, true);
  const auto back = watcher.NextLine(Stream::Stdout, milliseconds(15000));
  ASSERT_TRUE(back.has_value()) << watcher.Output(Stream::Stderr);
  EXPECT_TRUE(std::regex_match(*back, std::regex(".{23}  board 0 Porch  connected"))) << *back;
  EXPECT_TRUE(watcher.Wait(milliseconds(10000)));
  EXPECT_EQ(watcher.ExitCode(), 0) << watcher.Output(Stream::Stderr);
  EXPECT_EQ(RunCtl(with({"state", "0"})).out.rfind("Board 0: Porch\n", 0), 0u);
}

// With an interval of ten minutes, only the server's pushed lines can bring
// the changes within the helper's limits.
TEST_F(CtlAgainstServer, WatchReportsChangesMadeAtTheBoard) {
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}";
  for (const char* interval : {"50", "600000"}) {
    SCOPED_TRACE(interval);
    Process text(KestrovactlPath(), Args({"watch", "--interval", interval, "--count", "2"}));
    const std::string lines = WatchChanges(server_, text, 2);
    EXPECT_TRUE(std::regex_match(lines, std::regex(stamp + "  board 2 Garden  relay 0 Relay 1  on\n" + stamp +
                                                   "  board 2 Garden  relay 0 Relay 1  off\n")))
        << lines;
  }

  Process json(KestrovactlPath(), Args({"--json", "watch", "--interval=50", "--count=1"}));
  const std::string object = WatchChanges(server_, json, 1);
  EXPECT_TRUE(std::regex_match(object, std::regex("\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\","
                                                  "\"board\":2,\"boardName\":\"Garden\",\"relay\":0,"
                                                  "\"relayName\":\"Relay 1\",\"on\":true\\}\n")))
      << object;
}

TEST_F(CtlAgainstServer, ShellRunsSubcommandsAndProtocolLines) {
  const CtlResult r = Ok({"shell"},
                         "GetState 2\n"
                         "GetState 9\n"
                         "SetPress 2 7\n"
                         "GetCount\n"
                         "count\n"
                         "press 2 9\n"
                         "Hello\n"
                         "quit\n"
                         "count\n");
  EXPECT_EQ(r.out, GardenText(0) + "(no reply)\n" + kHallText + GardenText(128) +
                       "3 boards (2 connected)\n3 boards (2 connected)\n(no reply)\n");
  EXPECT_NE(r.err.find("relay must be 0 to 7"), std::string::npos) << r.err;
}

TEST_F(CtlAgainstServer, HelpForTheToolAndEachSubcommand) {
  const CtlResult help = RunCtl({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"count", "names [BOARD...]", "state [BOARD...]", "set BOARD STATE", "press BOARD RELAY",
                           "release BOARD RELAY", "on BOARD RELAY", "off BOARD RELAY", "pulse BOARD RELAY SECONDS",
                           "on-for BOARD RELAY DURATION", "off-for BOARD RELAY DURATION", "timers [BOARD...]",
                           "history [BOARD [RELAY]] [-n N]", "watch [--interval MS] [--count N]", "shell",
                           "--actor TEXT", "KESTROVA_PASSWORD", "6  wrong password", "7  no reply in time"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  EXPECT_NE(help.out.find("\n  schedules  "), std::string::npos);
  const CtlResult viaHelp = RunCtl({"help", "pulse"});
  const CtlResult viaFlag = RunCtl({"pulse", "--help"});
  EXPECT_EQ(viaHelp.status, 0);
  EXPECT_EQ(viaFlag.status, 0);
  EXPECT_EQ(viaHelp.out, viaFlag.out);
  EXPECT_NE(viaHelp.out.find("Usage: kestrovactl [OPTIONS] pulse BOARD RELAY SECONDS"), std::string::npos);
}

// Characters that a regular expression would read as its own.
std::string RegexEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Each change made through the tool is in the server's history with the
// tool's address and command, and the actor the session named: the user
// running it, another given with --actor, or none. A command that changes
// nothing records nothing.
TEST_F(CtlAgainstServer, HistoryShowsEachChangeWithItsClientAndActor) {
  const std::optional<std::string> user = LocalUserActor();
  if (!user) GTEST_SKIP() << "the user running the tests has no login name an actor can carry";
  const ScopedTimeZone tz("UTC0");
  const auto wallMs = [] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const long long before = wallMs();
  Ok({"on", "2", "6"});
  Ok({"on", "2", "6"});  // already on
  Ok({"off", "2", "6"});
  Ok({"on", "2", "1"});
  Ok({"--actor", "http:anna", "on", "0", "1"});
  Ok({"--actor", "", "off", "0", "0"});
  const long long after = wallMs();

  const std::string time = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}";
  const std::string byTool = "tcp 127\\.0\\.0\\.1:\\d+ SetRelay";
  const std::string byUser = byTool + " " + RegexEscaped(*user);
  const struct {
    std::vector<std::string> args;
    std::string lines;  // a regular expression
  } cases[] = {
      {{"history", "2", "6"},
       "(" + time + "  board 2 relay 6 \\(Relay 7\\)  off  " + byUser + "\n" + time +
           "  board 2 relay 6 \\(Relay 7\\)  on   " + byUser + "\n)" + "(" + time +
           "  board 2 relay 6 \\(Relay 7\\)  (on |off)  [^\n]+\n)*"},
      {{"history", "2", "-n", "3"},
       time + "  board 2 relay 1 \\(Relay 2\\)  on   " + byUser + "\n" + time +
           "  board 2 relay 6 \\(Relay 7\\)  off  " + byUser + "\n" + time + "  board 2 relay 6 \\(Relay 7\\)  on   " +
           byUser + "\n"},
      {{"history", "-n", "2", "0"},
       time + "  board 0 relay 0 \\(Light\\)  off  " + byTool + "\n" + time + "  board 0 relay 1 \\(Relay 2\\)  on   " +
           byTool + " http:anna\n"},
      {{"history", "-n=1"}, time + "  board 0 relay 0 \\(Light\\)  off  " + byTool + "\n"},
      {{"history", "2", "7"}, "no relay changes recorded\n"},
  };
  for (const auto& c : cases) {
    const std::string out = Ok(c.args).out;
    EXPECT_TRUE(std::regex_match(out, std::regex(c.lines))) << c.args[1] << "\n" << out;
  }

  // The JSON has the same entries, at the same times.
  const std::string json = Ok({"--json", "history", "2", "6", "-n", "2"}).out;
  std::smatch found;
  const std::string cause = "\"cause\":\"" + byUser + "\"\\}";
  ASSERT_TRUE(
      std::regex_match(json, found,
                       std::regex("\\{\"history\":\\[\\{\"atMs\":(\\d+),\"at\":\"([^\"]+)Z\",\"board\":2,\"relay\":6,"
                                  "\"value\":false," +
                                  cause +
                                  ",\\{\"atMs\":(\\d+),\"at\":\"([^\"]+)Z\",\"board\":2,\"relay\":6,"
                                  "\"value\":true," +
                                  cause + "\\]\\}\n")))
      << json;
  const long long offAt = std::stoll(found[1].str());
  const long long onAt = std::stoll(found[3].str());
  EXPECT_LE(onAt, offAt);
  // The server's clock is this machine's; a second either side leaves room
  // for a clock that is stepped meanwhile.
  EXPECT_GE(onAt, before - 1000);
  EXPECT_LE(offAt, after + 1000);
  // In UTC the text's local times are the JSON's.
  std::string text;
  for (int k : {2, 4}) {
    std::string at = found[k].str();
    at[10] = ' ';
    text += at + "\n";
  }
  std::string times;
  const std::string lines = Ok({"history", "2", "6", "-n", "2"}).out;
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find('\n', start);
    times += lines.substr(start, 23) + "\n";
    start = end + 1;
  }
  EXPECT_EQ(times, text);
}

struct FailureCase {
  const char* label;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

// Mistakes on the command line are found before anything is sent: the port
// given has nobody listening, which would end with status 3.
class CtlBadArguments : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CtlBadArguments, EndWithStatusTwoBeforeConnecting) {
  const FailureCase& c = GetParam();
  std::vector<std::string> args = {"--port", std::to_string(testsupport::FreeTcpPort())};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ASSERT_EQ(setenv("KESTROVA_PASSWORD", "x", 1), 0);
  const CtlResult r = RunCtl(args);
  unsetenv("KESTROVA_PASSWORD");
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << Describe(r);
  EXPECT_NE(r.err.find("Try 'kestrovactl --help'."), std::string::npos) << Describe(r);
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CtlBadArguments,
    ::testing::Values(
        FailureCase{"no_subcommand", {}, "no subcommand"},
        FailureCase{"unknown_subcommand", {"frobnicate"}, "unknown subcommand \"frobnicate\""},
        FailureCase{"unknown_option", {"--colour", "count"}, "unknown option \"--colour\""},
        FailureCase{"option_without_value", {"--timeout"}, "option --timeout needs a value"},
        FailureCase{"port_zero", {"--port", "0", "count"}, "--port must be a number from 1 to 65535"},
        FailureCase{"missing_argument", {"set", "0"}, "usage: kestrovactl set BOARD STATE"},
        FailureCase{"extra_argument", {"count", "0"}, "usage: kestrovactl count"},
        FailureCase{"board_not_a_number", {"names", "hall"}, "unknown board \"hall\""},
        FailureCase{"board_above_255", {"state", "256"}, "unknown board \"256\""},
        FailureCase{"relay_too_high", {"press", "0", "8"}, "relay must be 0 to 7, not \"8\""},
        FailureCase{"relay_negative", {"release", "0", "-1"}, "relay must be 0 to 7"},
        FailureCase{"state_too_high", {"set", "2", "256"}, "bad state \"256\""},
        FailureCase{"state_in_hex", {"set", "2", "0x05"}, "bad state \"0x05\""},
        FailureCase{"state_seven_bits", {"set", "2", "0101010x"}, "bad state"},
        FailureCase{"bad_seconds", {"pulse", "2", "0", "soon"}, "SECONDS must be a number"},
        FailureCase{"seconds_too_long", {"pulse", "2", "0", "25.6"}, "SECONDS must be a number from 0.1 to 25.5"},
        FailureCase{"on_relay_too_high", {"on", "0", "8"}, "relay must be 0 to 7, not \"8\""},
        FailureCase{"off_missing_relay", {"off", "0"}, "usage: kestrovactl off BOARD RELAY"},
        FailureCase{"bad_interval", {"watch", "--interval", "0"}, "--interval must be a number"},
        FailureCase{"on_for_without_duration", {"on-for", "0", "3"}, "usage: kestrovactl on-for BOARD RELAY DURATION"},
        FailureCase{"off_for_relay_too_high", {"off-for", "0", "8", "30s"}, "relay must be 0 to 7"},
        FailureCase{"off_for_too_long", {"off-for", "0", "5", "8d"}, "DURATION must be whole seconds"},
        FailureCase{"timers_board_not_a_number", {"timers", "all"}, "unknown board \"all\""},
        FailureCase{"help_on_nothing", {"help", "frobnicate"}, "no help on \"frobnicate\""},
        FailureCase{"actor_with_blank", {"--actor", "cli:anna b", "count"}, "--actor must be 1 to 64 printable"},
        FailureCase{"actor_too_long", {"--actor", std::string(65, 'a'), "count"}, "--actor must be 1 to 64"},
        FailureCase{"actor_with_control_byte", {"--actor", "cli:\x1b[2J", "count"}, "not \"cli:?[2J\""},
        FailureCase{"actor_not_ascii", {"--actor=cli:J\xc3\xb6rg", "count"}, "--actor must be 1 to 64"},
        FailureCase{"actor_without_value", {"--actor"}, "option --actor needs a value"},
        FailureCase{"history_count_zero", {"history", "-n", "0"}, "-n must be a number from 1 to 1000, not \"0\""},
        FailureCase{"history_count_1001", {"history", "-n", "1001"}, "-n must be a number from 1 to 1000"},
        FailureCase{"history_count_junk", {"history", "-n", "many"}, "-n must be a number from 1 to 1000"},
        FailureCase{"history_count_negative", {"history", "-n", "-5"}, "-n must be a number from 1 to 1000"},
        FailureCase{"history_count_missing", {"history", "0", "-n"}, "option -n needs a value"},
        FailureCase{"history_relay_8", {"history", "0", "8"}, "relay must be 0 to 7, not \"8\""},
        FailureCase{"history_board_junk", {"history", "hall"}, "unknown board \"hall\""},
        FailureCase{"history_three_numbers", {"history", "0", "1", "2"}, "usage: kestrovactl history [BOARD [RELAY]]"},
        FailureCase{"history_other_option", {"history", "--all"}, "usage: kestrovactl history [BOARD [RELAY]]"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.label; });

TEST_F(CtlAgainstServer, BoardsTheServerLacksOrCannotReach) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"state", "0", "7"}, "kestrovactl: unknown board 7: the server has 3 boards (0 to 2)\n"},
      {{"names", "3"}, "kestrovactl: unknown board 3: the server has 3 boards (0 to 2)\n"},
      {{"press", "1", "0"}, "kestrovactl: board 1 is not connected to the server\n"},
      {{"set", "1", "5"}, "kestrovactl: board 1 is not connected to the server\n"},
  };
  for (const auto& [args, message] : cases) {
    const CtlResult r = RunCtl(Args(args));
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CtlAgainstServer, WrongPasswordAndMissingPassword) {
  const std::string wrong = server_.Dir().WriteFile("wrong", "Secret\n");
  const std::string port = std::to_string(server_.Port());
  const CtlResult r = RunCtl({"--port", port, "--password-file", wrong, "count"});
  EXPECT_EQ(r.status, 6) << Describe(r);
  EXPECT_EQ(r.err, "kestrovactl: wrong password\n");

  unsetenv("KESTROVA_PASSWORD");
  const CtlResult none = RunCtl({"--port", port, "count"});
  EXPECT_EQ(none.status, 2) << Describe(none);
  EXPECT_NE(none.err.find("no password"), std::string::npos) << none.err;
}

TEST(CtlConnect, NobodyListening) {
  const unsigned short port = testsupport::FreeTcpPort();
  ASSERT_EQ(setenv("KESTROVA_PASSWORD", "x", 1), 0);
  const CtlResult r = RunCtl({"--port", std::to_string(port), "count"});
  unsetenv("KESTROVA_PASSWORD");
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("cannot connect to localhost:" + std::to_string(port)), std::string::npos) << r.err;
}

using testsupport::FakeServer;

const std::string kGreeting = "\xEF\xBB\xBFKestrova.Ver. 1.0.0\nHash " + std::string(128, 'C') + "\n";

struct FakeCase {
  const char* label;
  std::vector<FakeServer::Step> script;
  int status;
  const char* message;
};

void PrintTo(const FakeCase& c, std::ostream* os) { *os << c.label; }

class CtlAgainstFakeServer : public ::testing::TestWithParam<FakeCase> {};

TEST_P(CtlAgainstFakeServer, EndsWithTheStatusOfTheFailure) {
  const FakeCase& c = GetParam();
  FakeServer fake(FakeServer::Script(c.script));
  ASSERT_EQ(setenv("KESTROVA_PASSWORD", "x", 1), 0);
  const CtlResult r =
      RunCtl({"--host", "127.0.0.1", "--port", std::to_string(fake.Port()), "--timeout", "1000", "state"});
  unsetenv("KESTROVA_PASSWORD");
  EXPECT_EQ(r.status, c.status) << Describe(r);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << Describe(r);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, CtlAgainstFakeServer,
    ::testing::Values(
        FakeCase{"not_kestrova", {{false, "SSH-2.0-OpenSSH\r\n"}}, 4, "did not greet as a Kestrova server"},
        FakeCase{"says_nothing", {}, 4, "did not greet"},
        FakeCase{"silent_after_greeting", {{false, kGreeting}}, 7, "no reply from the server within 1000 ms"},
        FakeCase{"auth_error", {{false, kGreeting}, {true, "AuthStatus ERROR\n"}}, 5, "AuthStatus ERROR"},
        FakeCase{"odd_status", {{false, kGreeting}, {true, "AuthStatus Maybe\n"}}, 8, "unexpected login status"},
        FakeCase{"silent_after_login",
                 {{false, kGreeting}, {true, "AuthStatus OK\nRepCount 1\n" + "RepState\0 0 0\n"s}},
                 7,
                 "no reply from the server within 1000 ms"},
        FakeCase{
            "garbled_state",
            {{false, kGreeting}, {true, "AuthStatus OK\nRepCount 1\n" + "RepState\0 0 0\n"s}, {true, "RepState 0 0\n"}},
            8,
            "malformed RepState reply"}),
    [](const ::testing::TestParamInfo<FakeCase>& param) { return param.param.label; });

// Timers against a scripted server ---------------------------------------------

// A server of two present boards that answers what kestrovactl asks as
// kestrovad does, with the pending switches and the history the test gives
// it, or, as an older server, without GetTimer, GetAudit or GetSched at all.
// It notes every line it hears; read them once the server has stopped.
class TimerKeepingFake {
 public:
  static constexpr int kBoards = 2;

  // timerReply: the RepTimer line without its line feed; nullopt for a
  // server that does not know GetTimer. auditReply: the whole answer to
  // every GetAudit, line feeds included; nullopt for a server that does not
  // know GetAudit. schedReply: likewise for GetSched.
  TimerKeepingFake(std::optional<std::string> timerReply, std::vector<unsigned> states, int connections = 16,
                   std::optional<std::string> auditReply = std::nullopt,
                   std::optional<std::string> schedReply = std::nullopt)
      : heard_(std::make_shared<std::vector<std::string>>()),
        fake_(testsupport::FakeServer::Answering("x", kBoards,
                                                 Answerer(std::move(timerReply), std::move(auditReply),
                                                          std::move(schedReply), std::move(states), heard_)),
              connections) {}

  CtlResult Run(std::vector<std::string> tail, const std::string& input = {}) {
    return RunCtl(ArgsFor(std::move(tail)), input);
  }
  // kestrovactl's arguments for this server, then tail.
  std::vector<std::string> ArgsFor(std::vector<std::string> tail) const {
    std::vector<std::string> args = {"--host",          "127.0.0.1",   "--port", std::to_string(fake_.Port()),
                                     "--password-file", PasswordFile()};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  // Every line heard; stops the server.
  std::vector<std::string> Heard() {
    fake_.Stop();
    return *heard_;
  }
  // The lines heard that start with word; stops the server.
  std::vector<std::string> Heard(const std::string& word) {
    std::vector<std::string> lines;
    for (const std::string& line : Heard()) {
      if (line.compare(0, word.size(), word) == 0) lines.push_back(line);
    }
    return lines;
  }
  int Connections() const { return fake_.Connections(); }

 private:
  std::string PasswordFile() const { return dir_.WriteFile("password", "x\n"); }

  static std::vector<int> Numbers(const std::string& line) {
    std::vector<int> numbers;
    std::istringstream words(line.substr(std::min<std::size_t>(line.size(), 8)));
    for (int n = 0; words >> n;) numbers.push_back(n);
    return numbers;
  }

  static testsupport::FakeServer::Answer Answerer(std::optional<std::string> timerReply,
                                                  std::optional<std::string> auditReply,
                                                  std::optional<std::string> schedReply, std::vector<unsigned> states,
                                                  std::shared_ptr<std::vector<std::string>> heard) {
    return [timerReply, auditReply, schedReply, states, heard](const std::string& line) mutable -> std::string {
      heard->push_back(line);
      const std::vector<int> numbers = Numbers(line);
      auto stateOf = [&](const std::vector<int>& boards) {
        std::string reply = "RepState\0"s;
        for (int board : boards) reply += " " + std::to_string(board) + " " + std::to_string(states.at(board));
        return reply + "\n";
      };
      const std::string word = line.substr(0, 8);
      if (word == "GetCount") return "RepCount " + std::to_string(kBoards) + "\n";
      if (word == "GetState") return stateOf(numbers);
      if (word == "GetTimer") return timerReply ? *timerReply + "\n" : "";
      if (word == "GetAudit") return auditReply.value_or("");
      if (word == "GetSched") return schedReply.value_or("");
      if (word == "SetTimer" && numbers.size() == 4) {
        unsigned& state = states.at(static_cast<std::size_t>(numbers[0]));
        state = numbers[2] == 1 ? state | (1U << numbers[1]) : state & ~(1U << numbers[1]);
        return stateOf({0, 1});
      }
      if (word == "GetNames") {
        const char* hall[] = {"Light", "Relay 2", "Fan", "Pump", "Relay 5", "Modem", "Relay 7", "Relay 8"};
        std::string reply;
        for (int board : numbers) {
          reply += "RepNames " + std::to_string(board) + " " + (board == 0 ? "Hall" : "Garden") + '\0';
          for (int relay = 0; relay < 8; ++relay) {
            reply += (board == 0 ? std::string(hall[relay]) : "Relay " + std::to_string(relay + 1)) + '\0';
          }
          reply += "\n";
        }
        return reply;
      }
      return "";
    };
  }

  testsupport::TempDir dir_;
  std::shared_ptr<std::vector<std::string>> heard_;
  testsupport::FakeServer fake_;
};

// A server without SetWatch ignores it, and watch goes on asking for the
// states every interval.
TEST(CtlWatchOnAnOlderServer, KeepsPollingEveryInterval) {
  TimerKeepingFake fake(std::nullopt, {0, 0});
  Process watcher(KestrovactlPath(), fake.ArgsFor({"watch", "--interval", "50"}));
  ASSERT_TRUE(watcher.WaitForLine(Stream::Stderr, "Watching 2 boards every 50 ms", milliseconds(10000)))
      << watcher.Output(Stream::Stderr);
  // Twenty intervals; load can only make fewer polls fit.
  std::this_thread::sleep_for(testsupport::Generous(milliseconds(1000)));
  watcher.Kill();
  EXPECT_EQ(fake.Heard("SetWatch"), std::vector<std::string>{"SetWatch 1"});
  EXPECT_GE(fake.Heard("GetState").size(), 3U);
}

struct DurationCase {
  const char* text;
  int seconds;  // 0: a usage error
};

// Each DURATION the tool takes becomes one SetTimer of that many seconds;
// each one it refuses is a usage error before anything is sent.
TEST(CtlDurations, BecomeWholeSecondsOrAUsageError) {
  const DurationCase cases[] = {
      {"90", 90},
      {"90s", 90},
      {"15m", 900},
      {"2h", 7200},
      {"1d", 86400},
      {"1h30m", 5400},
      {"2m30s", 150},
      {"1s", 1},
      {"1", 1},
      {"7d", 604800},
      {"604800", 604800},
      {"6d23h59m59s", 604799},
      {"1d1h1m1s", 90061},
      {"90m", 5400},
      {"0000090", 90},
      {"0", 0},
      {"0s", 0},
      {"0h0m", 0},
      {"7d1s", 0},
      {"604801", 0},
      {"8d", 0},
      {"1h30", 0},
      {"30m1h", 0},
      {"1s1s", 0},
      {"1H", 0},
      {"1.5h", 0},
      {"-5", 0},
      {" 5", 0},
      {"5 m", 0},
      {"", 0},
      {"m", 0},
      {"h1", 0},
      {"0x10", 0},
      {"99999999s", 0},
      {"1w", 0},
  };
  TimerKeepingFake fake(std::string("RepTimer\0"s), {0, 0}, 40);
  std::vector<std::string> expected;
  for (const DurationCase& c : cases) {
    const CtlResult r = fake.Run({"on-for", "0", "3", c.text});
    if (c.seconds == 0) {
      EXPECT_EQ(r.status, 2) << c.text << "\n" << Describe(r);
      EXPECT_NE(r.err.find("DURATION must be whole seconds from 1s to 7d"), std::string::npos) << c.text << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << c.text << "\n" << Describe(r);
      expected.push_back("SetTimer 0 3 1 " + std::to_string(c.seconds));
    }
  }
  const CtlResult off = fake.Run({"off-for", "1", "5", "30s"});
  EXPECT_EQ(off.status, 0) << Describe(off);
  expected.push_back("SetTimer 1 5 0 30");
  EXPECT_EQ(fake.Heard("SetTimer"), expected);
}

std::string HallText(const std::vector<std::string>& notes) {
  const char* names[] = {"Light  ", "Relay 2", "Fan    ", "Pump   ", "Relay 5", "Modem  ", "Relay 7", "Relay 8"};
  std::string text = "Board 0: Hall\n";
  for (int relay = 0; relay < 8; ++relay) {
    text +=
        "  relay " + std::to_string(relay) + "  " + names[relay] + "  " + notes[static_cast<std::size_t>(relay)] + "\n";
  }
  return text;
}

TEST(CtlTimers, OnForAndOffForPrintTheBoardAsTheTimerStarts) {
  TimerKeepingFake fake(std::string("RepTimer\0"s), {0, 0});
  EXPECT_EQ(fake.Run({"on-for", "0", "3", "15m"}).out,
            HallText({"off", "off", "off", "on", "off", "off", "off", "off"}));
  const CtlResult json = fake.Run({"--json", "off-for", "0", "3", "30s"});
  EXPECT_NE(json.out.find("{\"board\":0,\"name\":\"Hall\",\"connected\":true,\"state\":0,"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"relay\":3,\"name\":\"Pump\",\"on\":false}"), std::string::npos) << json.out;
  EXPECT_EQ(fake.Run({"on-for", "2", "3", "15m"}).status, 2);  // no board 2
  EXPECT_EQ(fake.Heard("SetTimer"), (std::vector<std::string>{"SetTimer 0 3 1 900", "SetTimer 0 3 0 30"}));
}

// Times left are shown in whole seconds rounded up, parts that are zero left
// out; the JSON gives the server's milliseconds as they are.
TEST(CtlTimers, ListEachPendingSwitchWithItsRelaysName) {
  TimerKeepingFake fake("RepTimer\0 0 3 0 899000 0 5 1 30000 1 0 1 1 1 7 0 90061000 1 6 1 0 1 2 0 604800000"s,
                        {8, 128});
  EXPECT_EQ(fake.Run({"timers"}).out,
            "board 0 relay 3 (Pump): off in 14m 59s\n"
            "board 0 relay 5 (Modem): on in 30s\n"
            "board 1 relay 0 (Relay 1): on in 1s\n"
            "board 1 relay 7 (Relay 8): off in 1d 1h 1m 1s\n"
            "board 1 relay 6 (Relay 7): on in 0s\n"
            "board 1 relay 2 (Relay 3): off in 7d\n");
  EXPECT_EQ(fake.Run({"--json", "timers", "0"}).out,
            "{\"timers\":[{\"board\":0,\"boardName\":\"Hall\",\"relay\":3,\"relayName\":\"Pump\",\"switchTo\":false,"
            "\"switchInMs\":899000},{\"board\":0,\"boardName\":\"Hall\",\"relay\":5,\"relayName\":\"Modem\","
            "\"switchTo\":true,\"switchInMs\":30000},{\"board\":1,\"boardName\":\"Garden\",\"relay\":0,"
            "\"relayName\":\"Relay 1\",\"switchTo\":true,\"switchInMs\":1},{\"board\":1,\"boardName\":\"Garden\","
            "\"relay\":7,\"relayName\":\"Relay 8\",\"switchTo\":false,\"switchInMs\":90061000},{\"board\":1,"
            "\"boardName\":\"Garden\",\"relay\":6,\"relayName\":\"Relay 7\",\"switchTo\":true,\"switchInMs\":0},"
            "{\"board\":1,\"boardName\":\"Garden\",\"relay\":2,\"relayName\":\"Relay 3\",\"switchTo\":false,"
            "\"switchInMs\":604800000}]}\n");
  EXPECT_EQ(fake.Run({"timers", "2"}).status, 2);  // no board 2
  EXPECT_EQ(fake.Heard("GetTimer"), (std::vector<std::string>{"GetTimer 0 1", "GetTimer 0"}));
}

TEST(CtlTimers, NonePendingAndAServerWithoutTimers) {
  TimerKeepingFake none(std::string("RepTimer\0"s), {0, 0});
  EXPECT_EQ(none.Run({"timers"}).out, "no timers\n");
  EXPECT_EQ(none.Run({"--json", "timers"}).out, "{\"timers\":[]}\n");

  TimerKeepingFake older(std::nullopt, {0, 0});
  const CtlResult r = older.Run({"timers"});
  EXPECT_EQ(r.status, 8) << Describe(r);
  EXPECT_EQ(r.err, "kestrovactl: the server keeps no timers: it does not know GetTimer\n");
  EXPECT_EQ(r.out, "");

  // The shell decodes a RepTimer reply typed for as it decodes the others.
  EXPECT_EQ(none.Run({"shell"}, "GetTimer\n").out, "no timers\n");
  EXPECT_EQ(older.Run({"shell"}, "GetTimer\n").out, "(no reply)\n");
  // The shell goes on after a subcommand the server cannot carry out.
  const CtlResult shell = older.Run({"shell"}, "timers\ncount\n");
  EXPECT_EQ(shell.status, 0) << Describe(shell);
  EXPECT_EQ(shell.out, "2 boards (2 connected)\n");
  EXPECT_EQ(shell.err, "kestrovactl: the server keeps no timers: it does not know GetTimer\n");
}

// state shows the time left beside each relay that will switch; with nothing
// pending, and against a server that keeps no timers, its output is what it
// always was.
TEST(CtlTimers, StateShowsTheTimeLeftBesideTheRelay) {
  TimerKeepingFake fake("RepTimer\0 0 3 0 899000 0 5 1 30000 0 5 1 90000 1 0 1 1500"s, {9, 0});
  EXPECT_EQ(fake.Run({"state", "0"}).out,
            HallText({"on", "off", "off", "on   (off in 14m 59s)", "off", "off  (on in 30s)", "off", "off"}));
  const std::string json = fake.Run({"--json", "state", "0"}).out;
  EXPECT_NE(json.find("{\"relay\":2,\"name\":\"Fan\",\"on\":false},"
                      "{\"relay\":3,\"name\":\"Pump\",\"on\":true,\"switchTo\":false,\"switchInMs\":899000},"
                      "{\"relay\":4,\"name\":\"Relay 5\",\"on\":false},"
                      "{\"relay\":5,\"name\":\"Modem\",\"on\":false,\"switchTo\":true,\"switchInMs\":30000},"),
            std::string::npos)
      << json;
  const testsupport::TempDir dir;
  const std::string settings =
      dir.WriteFile("kinds.xml",
                    "<Kestrova><Server Password='p'/><RelayBoard Name='Hall' Port='a'>"
                    "<Relay idx='4' Name='Pump' Description='d' Astabile='true'/></RelayBoard></Kestrova>");
  EXPECT_EQ(
      fake.Run({"--settings", settings, "state", "0"}).out,
      HallText({"on", "off", "off", "on   momentary  (off in 14m 59s)", "off", "off  (on in 30s)", "off", "off"}));
  EXPECT_EQ(fake.Heard("GetTimer"), std::vector<std::string>(3, "GetTimer 0"));
}

TEST(CtlTimers, StateIsUnchangedWithoutPendingSwitchesOrWithoutTheWord) {
  TimerKeepingFake idle(std::string("RepTimer\0"s), {9, 0});
  TimerKeepingFake older(std::nullopt, {9, 0});
  const std::string text = HallText({"on", "off", "off", "on", "off", "off", "off", "off"});
  for (TimerKeepingFake* fake : {&idle, &older}) {
    EXPECT_EQ(fake->Run({"state", "0"}).out, text);
    const std::string json = fake->Run({"--json", "state"}).out;
    EXPECT_EQ(json.find("switch"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"relay\":3,\"name\":\"Pump\",\"on\":true},"), std::string::npos) << json;
  }
  // Within one session the older server is asked once.
  const CtlResult shell = older.Run({"shell"}, "state 0\nstate 0\n");
  EXPECT_EQ(shell.status, 0) << Describe(shell);
  EXPECT_EQ(shell.out, text + text);
  EXPECT_EQ(older.Heard("GetTimer").size(), 3u);  // one for each of the two runs, one for the shell
}

// History and actor against a scripted server ------------------------------

// Newest first, as the server sends them: a change by a client, one by a
// timer on a board the tool has no names for, one made at the board.
const std::string kThreeEntries =
    "RepAudit 1766042102123 0 3 1 tcp 127.0.0.1:40312 SetRelay cli:anna\n"
    "RepAudit 1766042100000 5 7 0 timer-end\n"
    "RepAudit 1766041980005 1 0 0 board\n"
    "RepAudit\n";

// The entries are shown in the order the server sent them, each with its
// relay's name when the board is one the server has; the text's time is
// local, the JSON's "at" UTC whatever the zone.
TEST(CtlHistory, ShowsEachEntryInLocalTimeAndAsJson) {
  TimerKeepingFake fake(std::string("RepTimer\0"s), {0, 0}, 16, kThreeEntries);
  const struct {
    const char* zone;
    const char* first;
    const char* second;
    const char* third;
  } zones[] = {
      {"UTC0", "2025-12-18 07:15:02.123", "2025-12-18 07:15:00.000", "2025-12-18 07:13:00.005"},
      {"EET-2", "2025-12-18 09:15:02.123", "2025-12-18 09:15:00.000", "2025-12-18 09:13:00.005"},
      {"XST+10", "2025-12-17 21:15:02.123", "2025-12-17 21:15:00.000", "2025-12-17 21:13:00.005"},
  };
  const std::string json =
      "{\"history\":[{\"atMs\":1766042102123,\"at\":\"2025-12-18T07:15:02.123Z\",\"board\":0,\"relay\":3,\"value\":"
      "true,"
      "\"cause\":\"tcp 127.0.0.1:40312 SetRelay cli:anna\"},"
      "{\"atMs\":1766042100000,\"at\":\"2025-12-18T07:15:00.000Z\",\"board\":5,\"relay\":7,\"value\":false,"
      "\"cause\":\"timer-end\"},"
      "{\"atMs\":1766041980005,\"at\":\"2025-12-18T07:13:00.005Z\",\"board\":1,\"relay\":0,\"value\":false,"
      "\"cause\":\"board\"}]}\n";
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.zone);
    const ScopedTimeZone tz(zone.zone);
    const CtlResult text = fake.Run({"history"});
    EXPECT_EQ(text.status, 0) << Describe(text);
    EXPECT_EQ(text.out, zone.first + "  board 0 relay 3 (Pump)  on   tcp 127.0.0.1:40312 SetRelay cli:anna\n"s +
                            zone.second + "  board 5 relay 7  off  timer-end\n" + zone.third +
                            "  board 1 relay 0 (Relay 1)  off  board\n");
    EXPECT_EQ(fake.Run({"--json", "history"}).out, json);
  }
}

// What each argument asks the server for, and the reply the tool refuses.
TEST(CtlHistory, AsksForTheCountAndFiltersGiven) {
  TimerKeepingFake fake(std::string("RepTimer\0"s), {0, 0}, 16, kThreeEntries);
  const std::vector<std::vector<std::string>> runs = {
      {"history"},
      {"history", "1"},
      {"history", "0", "7"},
      {"history", "-n", "1000", "1", "0"},
      {"history", "1", "-n=1"},
      {"history", "-n", "007"},
  };
  for (const std::vector<std::string>& args : runs) {
    const CtlResult r = fake.Run(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
  }
  // Boards are checked against the server's before anything is asked.
  const CtlResult unknown = fake.Run({"history", "2"});
  EXPECT_EQ(unknown.status, 2) << Describe(unknown);
  EXPECT_EQ(unknown.err, "kestrovactl: unknown board 2: the server has 2 boards (0 to 1)\n");
  EXPECT_EQ(fake.Heard("GetAudit"), (std::vector<std::string>{"GetAudit 50", "GetAudit 50 1", "GetAudit 50 0 7",
                                                              "GetAudit 1000 1 0", "GetAudit 1 1", "GetAudit 7"}));
}

TEST(CtlHistory, EmptyMalformedAndUnknown) {
  TimerKeepingFake none(std::string("RepTimer\0"s), {0, 0}, 16, "RepAudit\n"s);
  EXPECT_EQ(none.Run({"history"}).out, "no relay changes recorded\n");
  EXPECT_EQ(none.Run({"--json", "history", "0"}).out, "{\"history\":[]}\n");

  const struct {
    const char* label;
    std::string reply;
    const char* message;
  } broken[] = {
      {"value 2", "RepAudit 1 0 3 2 board\nRepAudit\n", "malformed RepAudit reply"},
      {"no end mark", "RepAudit 1 0 3 1 board\n", "a GetAudit reply without its end mark"},
      {"end mark first", "RepAudit\nRepAudit 1 0 3 1 board\nRepAudit\n", "a RepAudit end mark before the last line"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.label);
    TimerKeepingFake fake(std::string("RepTimer\0"s), {0, 0}, 16, c.reply);
    const CtlResult r = fake.Run({"history"});
    EXPECT_EQ(r.status, 8) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << Describe(r);
  }

  TimerKeepingFake older(std::nullopt, {0, 0});
  const CtlResult r = older.Run({"history", "0", "3"});
  EXPECT_EQ(r.status, 8) << Describe(r);
  EXPECT_EQ(r.err, "kestrovactl: the server keeps no history of relay changes: it does not know GetAudit\n");
  EXPECT_EQ(r.out, "");
  // The shell goes on after it, and decodes a GetAudit typed as it is.
  const CtlResult shell = older.Run({"shell"}, "history\ncount\nGetAudit 5\n");
  EXPECT_EQ(shell.status, 0) << Describe(shell);
  EXPECT_EQ(shell.out, "2 boards (2 connected)\n(no reply)\n");
  EXPECT_EQ(shell.err, "kestrovactl: the server keeps no history of relay changes: it does not know GetAudit\n");
  const ScopedTimeZone tz("UTC0");
  TimerKeepingFake keeping(std::string("RepTimer\0"s), {0, 0}, 16, kThreeEntries);
  EXPECT_EQ(keeping.Run({"shell"}, "GetAudit 3\n").out,
            "2025-12-18 07:15:02.123  board 0 relay 3 (Pump)  on   tcp 127.0.0.1:40312 SetRelay cli:anna\n"
            "2025-12-18 07:15:00.000  board 5 relay 7  off  timer-end\n"
            "2025-12-18 07:13:00.005  board 1 relay 0 (Relay 1)  off  board\n");
}

// Settings order, as the server sends them: one that ran and runs again, one
// that never ran, one with no next run on a board the tool has no names for.
const std::string kThreeSchedules =
    "RepSched 0 3 lights-on 1797609900 1797573600\n"
    "RepSched 1 0 bell 1797640200 0\n"
    "RepSched 5 7 heating-night 0 1797573600\n"
    "RepSched\n";

// Each schedule in the order the server sent it, with its relay's name when
// the board is one the server has; the text's times are local to the minute,
// the JSON's Unix seconds, null for none.
TEST(CtlSchedules, ShowsEachScheduleInLocalTimeAndAsJson) {
  TimerKeepingFake fake(std::string("RepTimer\0"s), {0, 0}, 16, std::nullopt, kThreeSchedules);
  const struct {
    const char* zone;
    const char* lightsNext;
    const char* lightsLast;
    const char* bellNext;
  } zones[] = {
      {"UTC0", "2026-12-18 16:05", "2026-12-18 06:00", "2026-12-19 00:30"},
      {"EET-2", "2026-12-18 18:05", "2026-12-18 08:00", "2026-12-19 02:30"},
      {"XST+10", "2026-12-18 06:05", "2026-12-17 20:00", "2026-12-18 14:30"},
  };
  const std::string json =
      "{\"schedules\":[{\"board\":0,\"relay\":3,\"name\":\"lights-on\",\"nextRun\":1797609900,"
      "\"lastRun\":1797573600},{\"board\":1,\"relay\":0,\"name\":\"bell\",\"nextRun\":1797640200,"
      "\"lastRun\":null},{\"board\":5,\"relay\":7,\"name\":\"heating-night\",\"nextRun\":null,"
      "\"lastRun\":1797573600}]}\n";
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.zone);
    const ScopedTimeZone tz(zone.zone);
    const CtlResult text = fake.Run({"schedules"});
    EXPECT_EQ(text.status, 0) << Describe(text);
    EXPECT_EQ(text.out, "board 0 relay 3 (Pump)  lights-on  next "s + zone.lightsNext + "  last " + zone.lightsLast +
                            "\nboard 1 relay 0 (Relay 1)  bell  next " + zone.bellNext +
                            "  last never\nboard 5 relay 7  heating-night  next not scheduled  last " +
                            zone.lightsLast + "\n");
    EXPECT_EQ(fake.Run({"--json", "schedules"}).out, json);
  }
  // The shell decodes a GetSched typed as it is.
  const ScopedTimeZone tz("UTC0");
  EXPECT_EQ(fake.Run({"shell"}, "GetSched\n").out,
            "board 0 relay 3 (Pump)  lights-on  next 2026-12-18 16:05  last 2026-12-18 06:00\n"
            "board 1 relay 0 (Relay 1)  bell  next 2026-12-19 00:30  last never\n"
            "board 5 relay 7  heating-night  next not scheduled  last 2026-12-18 06:00\n");
  const CtlResult extra = fake.Run({"schedules", "0"});
  EXPECT_EQ(extra.status, 2) << Describe(extra);
  EXPECT_EQ(fake.Heard("GetSched"), (std::vector<std::string>(7, "GetSched")));
}

TEST(CtlSchedules, NoneMalformedAndAnOlderServer) {
  TimerKeepingFake none(std::string("RepTimer\0"s), {0, 0}, 16, std::nullopt, "RepSched\n"s);
  EXPECT_EQ(none.Run({"schedules"}).out, "no schedules\n");
  EXPECT_EQ(none.Run({"--json", "schedules"}).out, "{\"schedules\":[]}\n");

  const struct {
    const char* label;
    std::string reply;
    const char* message;
  } broken[] = {
      {"relay 8", "RepSched 0 8 x 0 0\nRepSched\n", "malformed RepSched reply"},
      {"no last run", "RepSched 0 1 x 5\nRepSched\n", "malformed RepSched reply"},
      {"no end mark", "RepSched 0 1 x 0 0\n", "a GetSched reply without its end mark"},
      {"end mark first", "RepSched\nRepSched 0 1 x 0 0\nRepSched\n", "a RepSched end mark before the last line"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.label);
    TimerKeepingFake fake(std::string("RepTimer\0"s), {0, 0}, 16, std::nullopt, c.reply);
    const CtlResult r = fake.Run({"schedules"});
    EXPECT_EQ(r.status, 8) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << Describe(r);
  }

  TimerKeepingFake older(std::string("RepTimer\0"s), {0, 0});
  for (const char* format : {"--json", "--timeout=3000"}) {
    const CtlResult r = older.Run({format, "schedules"});
    EXPECT_EQ(r.status, 8) << Describe(r);
    EXPECT_EQ(r.err, "kestrovactl: the server runs no schedules: it does not know GetSched\n");
    EXPECT_EQ(r.out, "");
  }
  // The shell goes on after it.
  const CtlResult shell = older.Run({"shell"}, "schedules\ncount\nGetSched\n");
  EXPECT_EQ(shell.status, 0) << Describe(shell);
  EXPECT_EQ(shell.out, "2 boards (2 connected)\n(no reply)\n");
  EXPECT_EQ(shell.err, "kestrovactl: the server runs no schedules: it does not know GetSched\n");
}

// The real server: a schedule that runs every minute has its next run within
// the minute, one on New Year's morning its next 1 January 03:00 (the server's
// zone is the test's), neither has run yet unless a minute began meanwhile;
// both in settings order, in text and JSON. A server whose settings hold no
// schedule lists none.
TEST(CtlSchedulesOnServer, ListsTheServersSchedulesWithTheirNextRuns) {
  const ScopedTimeZone tz("UTC0");
  testsupport::ServerOptions options;
  options.boards = {testsupport::BoardSpec{"Hall",
                                           true,
                                           R"(<Relay idx="4" Name="Pump" Description="Well"/>)"
                                           R"(<Schedule Name="every-minute" Relay="4" Action="off" Cron="* * * * *"/>)"
                                           R"(<Schedule Name="new-year" Relay="8" Action="off" Cron="0 3 1 1 *"/>)",
                                           {}}};
  options.serverAttributes = R"( ClockCheck="none")";
  RunningServer server(options);
  const std::string passwordFile = server.Dir().WriteFile("password", server.Password() + "\n");
  const auto run = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = {"--port", std::to_string(server.Port()), "--password-file", passwordFile};
    args.insert(args.end(), tail.begin(), tail.end());
    const CtlResult r = RunCtl(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    return r.out;
  };
  const auto wallNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const long long before = wallNow();
  const std::string json = run({"--json", "schedules"});
  const long long after = wallNow();
  std::smatch found;
  ASSERT_TRUE(std::regex_match(json, found,
                               std::regex("\\{\"schedules\":\\[\\{\"board\":0,\"relay\":3,\"name\":\"every-minute\","
                                          "\"nextRun\":(\\d+),\"lastRun\":(null|\\d+)\\},\\{\"board\":0,\"relay\":7,"
                                          "\"name\":\"new-year\",\"nextRun\":(\\d+),\"lastRun\":null\\}\\]\\}\n")))
      << json;
  const long long minute = std::stoll(found[1].str());
  EXPECT_EQ(minute % 60, 0);
  EXPECT_GE(minute, before);
  EXPECT_LE(minute, after + 60);
  // The next 1 January 03:00 UTC after the question.
  const std::time_t now = static_cast<std::time_t>(after);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  std::tm newYear{};
  newYear.tm_year = parts.tm_year + 1;
  newYear.tm_mday = 1;
  newYear.tm_hour = 3;
  long long expected = static_cast<long long>(::timegm(&newYear));
  newYear.tm_year = parts.tm_year;
  if (static_cast<long long>(::timegm(&newYear)) > before) expected = static_cast<long long>(::timegm(&newYear));
  EXPECT_EQ(std::stoll(found[3].str()), expected);

  const std::string text = run({"schedules"});
  EXPECT_TRUE(std::regex_match(text, std::regex("board 0 relay 3 \\(Pump\\)  every-minute  next \\d{4}-\\d\\d-\\d\\d "
                                                "\\d\\d:\\d\\d  last (never|\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)\n"
                                                "board 0 relay 7 \\(Relay 8\\)  new-year  next \\d{4}-01-01 03:00  "
                                                "last never\n")))
      << text;

  RunningServer plain;
  const std::string plainPassword = plain.Dir().WriteFile("password", plain.Password() + "\n");
  const CtlResult none =
      RunCtl({"--port", std::to_string(plain.Port()), "--password-file", plainPassword, "schedules"});
  EXPECT_EQ(none.status, 0) << Describe(none);
  EXPECT_EQ(none.out, "no schedules\n");
}

// Every session names its actor right after the login, before any command
// whose changes would otherwise be recorded without it.
TEST(CtlActor, NamedRightAfterTheLogin) {
  const std::optional<std::string> user = LocalUserActor();
  if (!user) GTEST_SKIP() << "the user running the tests has no login name an actor can carry";
  const struct {
    std::vector<std::string> options;
    std::optional<std::string> line;  // the SetActor line sent, if any
  } cases[] = {
      {{}, "SetActor " + *user},
      {{"--actor", "http:anna"}, "SetActor http:anna"},
      {{"--actor=ops/42"}, "SetActor ops/42"},
      {{"--actor", std::string(64, 'a')}, "SetActor " + std::string(64, 'a')},
      {{"--actor", ""}, std::nullopt},
      {{"--actor="}, std::nullopt},
  };
  for (const auto& c : cases) {
    TimerKeepingFake fake(std::string("RepTimer\0"s), {0, 0});
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"state", "0"});
    const CtlResult r = fake.Run(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    std::vector<std::string> heard;
    for (const std::string& line : fake.Heard()) {
      if (line != "GetCount") heard.push_back(line);  // a fence may come first
    }
    ASSERT_FALSE(heard.empty());
    if (c.line) {
      EXPECT_EQ(heard.front(), *c.line);
    }
    const auto actors = std::count_if(heard.begin(), heard.end(),
                                      [](const std::string& line) { return line.compare(0, 8, "SetActor") == 0; });
    EXPECT_EQ(actors, c.line ? 1 : 0) << heard.front();
  }
}

// A server that logs the client in and then answers its first request with
// lines that never end the reply: long ones as fast as it can, short ones as
// fast as it can, or short ones slowly. Each stream is capped (bytes, time)
// far above what the client may take, so that the test ends either way.
struct EndlessReply {
  const char* label;
  std::string line;
  std::chrono::milliseconds pause;  // between lines; 0: as fast as the socket takes them
};

constexpr std::uint64_t kStreamCap = 64ULL * 1024 * 1024;
constexpr auto kStreamTime = milliseconds(10000);
// What a client that gives up at its bounds lets the server send: its own
// bound plus what the sockets' buffers hold.
constexpr std::uint64_t kBoundedBytes = 16ULL * 1024 * 1024;

FakeServer::Handler Endless(const EndlessReply& reply) {
  return [reply](testsupport::FakeConnection& connection, int) {
    if (!connection.LogIn("x", 1) || !connection.ReadLine()) return;
    if (reply.pause.count() == 0) {
      connection.Stream(reply.line, kStreamTime, kStreamCap);
      return;
    }
    const auto end = std::chrono::steady_clock::now() + kStreamTime;
    while (std::chrono::steady_clock::now() < end && connection.Send(reply.line)) {
      std::this_thread::sleep_for(reply.pause);
    }
  };
}

const EndlessReply kEndlessReplies[] = {
    {"long_lines", "RepNames 0 " + std::string(16000, 'n') + "\n", milliseconds(0)},
    {"short_lines", "RepState\0 0 0\n"s, milliseconds(0)},
    {"trickle", "RepState\0 0 0\n"s, milliseconds(50)},
};

// The client gives up on a reply that does not end within its bounds: too
// many lines or bytes is a protocol error, too long a timeout, and it keeps
// only a bounded part of what the server sent.
TEST(ClientReplyBounds, AReplyThatNeverEndsFailsWithinItsBounds) {
  for (const EndlessReply& reply : kEndlessReplies) {
    SCOPED_TRACE(reply.label);
    FakeServer fake(Endless(reply));
    kestrova::KestrovaClient client(1000);
    client.Open("127.0.0.1", fake.Port(), "x");
    const auto start = std::chrono::steady_clock::now();
    std::optional<ErrorKind> kind;
    try {
      client.Exchange("GetNames 0");
    } catch (const ClientError& e) {
      kind = e.kind();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(kind.has_value()) << "the reply was taken as complete";
    EXPECT_EQ(*kind, reply.pause.count() == 0 ? ErrorKind::Protocol : ErrorKind::Timeout)
        << kestrova::ErrorKindName(*kind);
    // The request's own time limit, with room for a busy machine; the stream
    // itself lasts ten seconds.
    EXPECT_LT(took, testsupport::Generous(milliseconds(5000)));
    fake.Stop();
    EXPECT_LT(fake.BytesSent(), kBoundedBytes);
  }
}

TEST(CtlReplyBounds, EndsWithAProtocolErrorAgainstAReplyThatNeverEnds) {
  for (const EndlessReply& reply : {kEndlessReplies[0], kEndlessReplies[1]}) {
    SCOPED_TRACE(reply.label);
    FakeServer fake(Endless(reply));
    ASSERT_EQ(setenv("KESTROVA_PASSWORD", "x", 1), 0);
    const CtlResult r =
        RunCtl({"--host", "127.0.0.1", "--port", std::to_string(fake.Port()), "--timeout", "1000", "boards"});
    unsetenv("KESTROVA_PASSWORD");
    EXPECT_EQ(r.status, 8) << Describe(r);
    EXPECT_NE(r.err.find("a reply longer than"), std::string::npos) << Describe(r);
    fake.Stop();
    EXPECT_LT(fake.BytesSent(), kBoundedBytes);
  }
}

// Names long enough that the server cannot answer all boards in one reply:
// the client must ask again for the boards left out.
TEST(CtlNames, BoardsWhoseNamesFillMoreThanOneReply) {
  testsupport::ServerOptions options;
  std::string relays;
  for (int idx = 1; idx <= 8; ++idx) {
    relays += "<Relay idx=\"" + std::to_string(idx) + "\" Name=\"" + std::string(400, static_cast<char>('a' + idx)) +
              "\" Description=\"d\"/>";
  }
  options.boards = {{"First", true, relays, {}}, {"Second", false, relays, {}}, {"Third", false, relays, {}}};
  RunningServer server(options);
  const std::string password = server.Dir().WriteFile("password", server.Password());
  const CtlResult r = RunCtl({"--port", std::to_string(server.Port()), "--password-file", password, "--json", "names"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  std::size_t at = 0;
  for (const char* board :
       {"{\"board\":0,\"name\":\"First\"", "{\"board\":1,\"name\":\"Second\"", "{\"board\":2,\"name\":\"Third\""}) {
    at = r.out.find(board, at);
    EXPECT_NE(at, std::string::npos) << board;
  }
  EXPECT_EQ(r.out.find("{\"board\":3"), std::string::npos);
  EXPECT_NE(r.out.find(std::string(400, 'i')), std::string::npos);
}

// The password prompt on a real terminal ------------------------------------

// A pseudo-terminal on which kestrovactl runs in a foreground process group
// of its own, below a session leader (forked from this test) that waits for
// it, as a shell would: then Ctrl-C and Ctrl-Z typed on the terminal reach it
// as they do for a user.
class PromptOnTerminal {
 public:
  PromptOnTerminal() {
    controller_.Reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!controller_.IsOpen() || ::grantpt(controller_.Get()) != 0 || ::unlockpt(controller_.Get()) != 0) return;
    const char* name = ::ptsname(controller_.Get());
    if (name == nullptr) return;
    const std::string terminal = name;
    const std::string program = KestrovactlPath();
    leader_ = ::fork();
    if (leader_ == 0) RunLeader(terminal, program);  // never returns
  }
  ~PromptOnTerminal() {
    if (leader_ > 0) {
      ::kill(-leader_, SIGKILL);
      ::kill(leader_, SIGKILL);
      ::waitpid(leader_, nullptr, 0);
    }
  }

  bool Started() const { return leader_ > 0; }
  // Waits for text among what the terminal shows.
  bool Shows(const std::string& text) {
    for (int i = 0; i < 200 && shown_.find(text) == std::string::npos; ++i) {
      pollfd entry{controller_.Get(), POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      char bytes[256];
      const ssize_t n = ::read(controller_.Get(), bytes, sizeof bytes);
      if (n > 0) shown_.append(bytes, static_cast<std::size_t>(n));
    }
    return shown_.find(text) != std::string::npos;
  }
  void Type(const std::string& bytes) { kestrova::WriteAll(controller_.Get(), bytes.data(), bytes.size()); }
  bool Echoes() const {
    termios settings{};
    return ::tcgetattr(controller_.Get(), &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }
  // The leader's exit status: how kestrovactl ended (128 + signal, or 200 when it stopped).
  int LeaderStatus() {
    int status = 0;
    if (::waitpid(leader_, &status, 0) != leader_) return -1;
    leader_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Only async-signal-safe calls from here on: this is a forked copy of the test.
  [[noreturn]] static void RunLeader(const std::string& terminal, const std::string& program) {
    ::setsid();
    const int fd = ::open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0) ::_exit(90);
    const pid_t child = ::fork();
    if (child == 0) {
      // Until the leader has made this group the foreground, taking the
      // terminal from a background group would stop the child (SIGTTOU);
      // both sides hand it over, whichever comes first.
      ::signal(SIGTTOU, SIG_IGN);
      ::setpgid(0, 0);
      ::tcsetpgrp(fd, ::getpgrp());
      ::signal(SIGTTOU, SIG_DFL);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::unsetenv("KESTROVA_PASSWORD");
      const char* const args[] = {program.c_str(), "--port", "1", "count", nullptr};
      ::execv(program.c_str(), const_cast<char* const*>(args));
      ::_exit(91);
    }
    ::setpgid(child, child);
    ::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(fd, child);
    int status = 0;
    if (::waitpid(child, &status, WUNTRACED) != child) ::_exit(92);
    if (WIFSTOPPED(status)) {
      // Stays stopped until the test has looked at the terminal.
      ::pause();
    }
    ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 93);
  }

  kestrova::UniqueFd controller_;
  pid_t leader_ = -1;
  std::string shown_;
};

TEST(CtlPrompt, CtrlCAndCtrlZLeaveTheTerminalAsItWas) {
  if (testsupport::RunsUnderEmulation()) GTEST_SKIP() << "kestrovactl runs through the emulator here";
  // The terminal's session leader is a forked copy of this multithreaded test,
  // and the thread sanitizer's interceptors in such a copy can wait for ever
  // on a lock another thread held at the fork; the other builds cover it.
  if (testsupport::BuiltWithThreadSanitizer()) GTEST_SKIP() << "fork without exec under ThreadSanitizer";
  {
    PromptOnTerminal terminal;
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.Shows("Password: "));
    ASSERT_FALSE(terminal.Echoes()) << "the prompt turns the echo off";
    terminal.Type("\x03");  // Ctrl-C
    EXPECT_EQ(terminal.LeaderStatus(), 128 + SIGINT);
    EXPECT_TRUE(terminal.Echoes());
  }
  {
    PromptOnTerminal terminal;
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.Shows("Password: "));
    ASSERT_FALSE(terminal.Echoes());
    terminal.Type("\x1a");  // Ctrl-Z
    EXPECT_TRUE(testsupport::Eventually([&] { return terminal.Echoes(); }, milliseconds(5000)))
        << "a stopped prompt gives the echo back";
  }
}

TEST_F(CtlAgainstServer, PasswordFileReadableByOthersIsWarnedAbout) {
  ::chmod(passwordFile_.c_str(), 0644);
  const CtlResult r = Ok({"count"});
  EXPECT_NE(r.err.find("kestrovactl: warning: password file"), std::string::npos) << r.err;
  ::chmod(passwordFile_.c_str(), 0600);
  EXPECT_EQ(Ok({"count"}).err, "");
}

}  // namespace
