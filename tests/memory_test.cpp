// The server's memory end to end: the real kestrovad with a state file on
// simulated boards, killed with SIGKILL and started again. What each board
// receives at start and when a remembered deadline falls due is read from the
// board's own packet log (its arrival stamps), so that a loaded machine can
// only make the server look slower, never early.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaClient.h"
#include "LoadSupport.h"
#include "RawClient.h"
#include "StateStore.h"

using namespace testsupport;
using kestrova::ClientError;
using kestrova::KestrovaClient;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr unsigned char kInitRelay = 0x01;  // relay 0: InitState
constexpr unsigned char kMomentary = 0x08;  // relay 3: momentary
// The store commits within a second of a change; a kill this long after the
// last change must find it on disk.
constexpr milliseconds kCommitted{2000};

std::string StoreAttributes(const std::string& file, const std::string& policy) {
  return " StateFile=\"" + file + "\" StartState=\"" + policy + "\"";
}

// One board behind a link, so that it can lose power (be plugged in again
// with all relays off) while the server is down.
ServerOptions OneBoard(unsigned char momentary, unsigned char initial, const std::string& attributes) {
  ServerOptions options;
  BoardSpec board = RelayBoardSpec("Hall", momentary, initial);
  board.viaLink = true;
  options.boards = {board};
  options.serverAttributes = attributes;
  return options;
}

std::unique_ptr<KestrovaClient> LoggedIn(RunningServer& server) {
  auto client = std::make_unique<KestrovaClient>(static_cast<int>(Generous(milliseconds(3000)).count()));
  client->Open("127.0.0.1", server.Port(), server.Password());
  return client;
}

int ReportedState(RunningServer& server) {
  const std::vector<kestrova::BoardState> states = LoggedIn(server)->GetStateAll();
  return states.size() == 1 ? states[0].state : -1;
}

// Lines of the server's standard error that name text (a state file).
std::vector<std::string> LinesNaming(RunningServer& server, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : server.Server().Lines(Stream::Stderr)) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Waits until the board holds state and the server reports it.
bool SettlesAt(RunningServer& server, unsigned char state) {
  return Eventually([&] { return server.Board(0).State() == state && ReportedState(server) == state; },
                    Generous(milliseconds(5000)), milliseconds(50));
}

std::string PacketsText(const std::vector<sim::StateChange>& history) {
  std::string text;
  for (const sim::StateChange& change : history) text += PacketText(change.packet) + "; ";
  return text;
}

// The first change in history at or after from that leaves relay at on.
const sim::StateChange* FirstSwitch(const std::vector<sim::StateChange>& history, int relay, bool on,
                                    Clock::time_point from = Clock::time_point::min()) {
  for (const sim::StateChange& change : history) {
    if (change.at >= from && ((change.state >> relay) & 1) == (on ? 1 : 0)) return &change;
  }
  return nullptr;
}

// The arrival of the packet that switched relay on, waiting for it to come.
std::optional<Clock::time_point> SwitchedOnAt(const sim::SimBoard& board, int relay) {
  std::optional<Clock::time_point> at;
  Eventually(
      [&] {
        const std::vector<sim::StateChange> history = board.History();
        const sim::StateChange* on = FirstSwitch(history, relay, true);
        if (on != nullptr) at = on->at;
        return at.has_value();
      },
      Generous(milliseconds(2000)));
  return at;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// ---- start policies -------------------------------------------------------

struct StartCase {
  const char* policy;
  bool powerLost;          // the board lost power while the server was down
  unsigned char expected;  // the board's state once the server has started
};

// Before the kill a client leaves relays 1 and 2 on, relay 0 (InitState) off
// and the momentary relay 3 pressed: 0x0E at the board and in the store.
const StartCase kStartCases[] = {
    {"init", false, kInitRelay}, {"init", true, kInitRelay},
    {"keep", false, 0x06},                                  // the board's own state, momentary relay off
    {"keep", true, 0x00},        {"restore", false, 0x06},  // the stored state, momentary relay off
    {"restore", true, 0x06},
};

// One row; its failures end the row, not the table.
void CheckStartPolicy(const StartCase& row) {
  SCOPED_TRACE(std::string(row.policy) + (row.powerLost ? ", board lost power" : ", board stayed powered"));
  RunningServer server(OneBoard(kMomentary, kInitRelay, StoreAttributes("state.db", row.policy)));
  // Nothing stored yet: keep takes the board as it is (all off), restore
  // acts as init.
  const bool keep = std::string(row.policy) == "keep";
  ASSERT_TRUE(SettlesAt(server, keep ? 0 : kInitRelay)) << server.OutputTail();
  {
    auto client = LoggedIn(server);
    client->SetState(0, 0x06);
    client->Press(0, 3);
  }
  ASSERT_TRUE(SettlesAt(server, 0x0E));
  std::this_thread::sleep_for(kCommitted);
  server.Crash();
  if (row.powerLost) server.Replug(0, false);
  server.Board(0).ClearLog();
  server.Start();

  ASSERT_TRUE(SettlesAt(server, row.expected))
      << "board " << int(server.Board(0).State()) << "; packets: " << PacketsText(server.Board(0).History());
  std::this_thread::sleep_for(milliseconds(500));  // anything more the start sends
  const std::vector<sim::StateChange> history = server.Board(0).History();
  if (std::string(row.policy) == "init") {
    // As without a store: the mask's all-off 'S', then the initial state's.
    std::vector<sim::PacketBytes> packets;
    for (const sim::StateChange& change : history) packets.push_back(change.packet);
    EXPECT_EQ(TallyDifference(StartUpPackets(kInitRelay), CommandTally(packets)), "") << PacketsText(history);
  } else {
    // One 'S' with the state to keep, and nothing that switches a relay
    // on only to switch it off again.
    for (const sim::StateChange& change : history) {
      EXPECT_EQ(PacketText(change.packet), PacketText(MakePacket(1, 'S', row.expected))) << PacketsText(history);
    }
  }
  if (keep) {
    const auto queries = server.Board(0).QueryTimes();
    ASSERT_FALSE(queries.empty()) << "keep took a state without asking the board";
    if (!history.empty()) {
      EXPECT_LT(queries.front(), history.front().at) << "switched before asking the board";
    }
  }
  EXPECT_EQ(Joined(LinesNaming(server, "state.db")), "");
}

TEST(Memory, EachStartPolicyAfterAKillWithAndWithoutPowerAtTheBoard) {
  for (const StartCase& row : kStartCases) CheckStartPolicy(row);
}

// A board's own StartState wins over the Server's default for it alone.
TEST(Memory, BoardStartStateOverridesTheServerDefault) {
  ServerOptions options = OneBoard(0, 0, StoreAttributes("state.db", "restore"));
  options.boards.push_back(options.boards[0]);
  options.boards[1].name = "Porch";
  options.boards[1].attributes = " StartState=\"keep\"";
  RunningServer server(options);
  {
    auto client = LoggedIn(server);
    client->SetState(0, 0x21);
    client->SetState(1, 0x21);
  }
  ASSERT_TRUE(Eventually([&] { return server.Board(0).State() == 0x21 && server.Board(1).State() == 0x21; },
                         Generous(milliseconds(5000))));
  std::this_thread::sleep_for(kCommitted);
  server.Crash();
  server.Replug(0, false);
  server.Replug(1, false);
  server.Start();
  EXPECT_TRUE(Eventually([&] { return server.Board(0).State() == 0x21; }, Generous(milliseconds(5000))))
      << "the default (restore) was not applied to board 0";
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(server.Board(1).State(), 0) << "board 1 (keep) was given the stored state";
}

// Settings the server cannot act on stop it before it touches a board.
TEST(Memory, UnknownStartStateIsRefusedAtStart) {
  struct Row {
    const char* name;
    std::string serverAttributes;
    std::string boardAttributes;
  };
  const Row rows[] = {
      {"on the Server", StoreAttributes("state.db", "sometimes"), ""},
      {"on a RelayBoard", StoreAttributes("state.db", "keep"), " StartState=\"Keep\""},
      {"empty", StoreAttributes("state.db", ""), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions options = OneBoard(0, 0, row.serverAttributes);
    options.boards[0].attributes = row.boardAttributes;
    options.waitForStart = false;
    RunningServer server(options);
    ASSERT_TRUE(server.Server().Wait(Generous(milliseconds(5000)))) << "the server runs on";
    EXPECT_EQ(server.Server().ExitCode(), 1) << server.Server().Describe();
    EXPECT_NE(server.Server().Output(Stream::Stderr).find("Error 102"), std::string::npos) << server.OutputTail();
    EXPECT_TRUE(server.Board(0).Packets().empty()) << "the server spoke to its board";
  }
}

// A stop by signal commits what is still pending: the second of two quick
// changes waits for the next commit round, and the signal comes before it.
TEST(Memory, StopBySignalCommitsWhatIsPending) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    RunningServer server(OneBoard(0, 0, StoreAttributes("state.db", "restore")));
    {
      auto client = LoggedIn(server);
      client->SetState(0, 0x11);
      client->SetState(0, 0x5A);
    }
    server.Server().Signal(signal);
    ASSERT_TRUE(server.Server().Wait(Generous(milliseconds(5000))));
    EXPECT_EQ(server.Server().TermSignal(), signal) << server.Server().Describe();
    server.Replug(0, false);
    server.Start();
    EXPECT_TRUE(SettlesAt(server, 0x5A)) << "restored " << int(server.Board(0).State());
  }
}

// ---- timers across a kill -------------------------------------------------

// Two servers side by side, each with a 60 s timer that a kill at 20 s
// interrupts: restarted with keep the timer runs on to its wall-clock due
// time; restarted with init the initial state wins and the timer is dropped.
TEST(Memory, SixtySecondTimerRunsOnAcrossAKillUnderKeepAndIsDroppedUnderInit) {
  constexpr int kRelay = 3;
  constexpr seconds kTimer{60};
  constexpr seconds kKillAfter{20};
  constexpr milliseconds kTolerance{1000};
  struct Run {
    const char* policy;
    std::unique_ptr<RunningServer> server;
    Clock::time_point onAt;
    Clock::time_point restartedAt;
  };
  Run runs[] = {{"keep", nullptr, {}, {}}, {"init", nullptr, {}, {}}};
  for (Run& run : runs) {
    run.server = std::make_unique<RunningServer>(OneBoard(0, 0, StoreAttributes("state.db", "keep")));
    LoggedIn(*run.server)->SetTimer(0, kRelay, true, static_cast<int>(kTimer.count()));
    const std::optional<Clock::time_point> on = SwitchedOnAt(run.server->Board(0), kRelay);
    ASSERT_TRUE(on) << "SetTimer did not switch the relay on";
    run.onAt = *on;
  }
  for (Run& run : runs) {
    std::this_thread::sleep_until(run.onAt + kKillAfter);
    run.server->Crash();
    run.server->SetServerAttributes(StoreAttributes("state.db", run.policy));
    run.restartedAt = Clock::now();
    run.server->Start();
  }

  Run& keep = runs[0];
  EXPECT_TRUE(keep.server->Board(0).State() & (1 << kRelay)) << "keep switched the relay at start";
  const Clock::time_point asked = Clock::now();
  const std::vector<kestrova::protocol::PendingSwitch> pending = LoggedIn(*keep.server)->GetTimers();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].board, 0);
  EXPECT_EQ(pending[0].relay, kRelay);
  EXPECT_FALSE(pending[0].valueAfter);
  // At most what was left when the request went out; a slow machine only
  // makes it smaller.
  const auto mostLeft = std::chrono::duration_cast<milliseconds>(keep.onAt + kTimer - asked) + kTolerance;
  EXPECT_LE(pending[0].msLeft, static_cast<std::uint32_t>(mostLeft.count()));
  EXPECT_GE(pending[0].msLeft, static_cast<std::uint32_t>((mostLeft - seconds(15)).count()));

  Run& init = runs[1];
  EXPECT_TRUE(SettlesAt(*init.server, 0)) << "init did not put the initial state";
  EXPECT_TRUE(LoggedIn(*init.server)->GetTimers().empty()) << "init kept a remembered timer";

  std::this_thread::sleep_until(std::max(keep.onAt, init.onAt) + kTimer + 2 * kTolerance);
  const std::vector<sim::StateChange> keepHistory = keep.server->Board(0).History();
  const sim::StateChange* off = FirstSwitch(keepHistory, kRelay, false, keep.restartedAt);
  ASSERT_NE(off, nullptr) << "the timer never switched the relay off: " << PacketsText(keepHistory);
  EXPECT_NEAR(Seconds(off->at - keep.onAt), Seconds(kTimer), Seconds(kTolerance));
  EXPECT_EQ(keep.server->Board(0).State() & (1 << kRelay), 0);

  for (const sim::StateChange& change : init.server->Board(0).History()) {
    EXPECT_LT(change.at, init.onAt + kTimer - seconds(5))
        << "a packet at " << Seconds(change.at - init.onAt)
        << " s after the timer was set: " << PacketText(change.packet);
  }
}

// A timer that fell due while the server was down is carried out as soon as
// the server is back, under both policies that honour remembered deadlines.
void CheckOverdueTimer(const char* policy) {
  constexpr int kRelay = 3;
  SCOPED_TRACE(policy);
  RunningServer server(OneBoard(0, 0, StoreAttributes("state.db", policy)));
  LoggedIn(server)->SetTimer(0, kRelay, true, 3);
  const std::optional<Clock::time_point> on = SwitchedOnAt(server.Board(0), kRelay);
  ASSERT_TRUE(on) << "SetTimer did not switch the relay on";
  const Clock::time_point onAt = *on;
  std::this_thread::sleep_until(onAt + kCommitted);
  server.Crash();
  std::this_thread::sleep_until(onAt + seconds(4));
  ASSERT_TRUE(server.Board(0).State() & (1 << kRelay));
  server.Board(0).ClearLog();
  server.Start();

  ASSERT_TRUE(SettlesAt(server, 0)) << "the overdue switch did not come: " << PacketsText(server.Board(0).History());
  const std::vector<sim::StateChange> history = server.Board(0).History();
  const sim::StateChange* off = FirstSwitch(history, kRelay, false);
  ASSERT_NE(off, nullptr);
  // Measured from the first packet the new server sent to the board.
  Clock::time_point firstPacket = history.front().at;
  const auto queries = server.Board(0).QueryTimes();
  if (!queries.empty()) firstPacket = std::min(firstPacket, queries.front());
  EXPECT_LT(off->at - firstPacket, Generous(milliseconds(1000))) << "the overdue switch was not carried out at once";
  EXPECT_TRUE(LoggedIn(server)->GetTimers().empty());
}

TEST(Memory, TimerDueWhileTheServerWasDownIsCarriedOutAtStart) {
  for (const char* policy : {"keep", "restore"}) CheckOverdueTimer(policy);
}

// ---- kills in the middle of a command storm -------------------------------

// A client that storms board 0 with SetRelay commands as fast as the server
// answers, while the board's state walks slowly through a Gray code over
// relays 0-6: one relay flips every kStep, and every other command sets a
// relay to the value it already has. So the board holds each of 128 states
// in turn, and none twice within 128 steps, which tells a state of the last
// second from an older one. It can be held still between two commands.
class RelayStorm {
 public:
  static constexpr int kRelays = 7;
  static constexpr milliseconds kStep{50};

  RelayStorm(unsigned short port, std::string password)
      : port_(port), password_(std::move(password)), thread_([this] { Guarded([this] { Run(); }); }) {}
  ~RelayStorm() {
    stop_ = true;
    thread_.join();
  }

  // Returns once no command is under way, or false after limit.
  bool Hold(milliseconds limit) {
    idle_ = false;
    hold_ = true;
    return Eventually([this] { return idle_.load(); }, limit);
  }
  void Release() { hold_ = false; }
  int Commands() const { return commands_.load(); }

 private:
  // The walk's state at step; it comes back to 0 after 128 steps.
  static int Gray(int step) {
    const int position = step % (1 << kRelays);
    return position ^ (position >> 1);
  }

  void Run() {
    std::minstd_rand random(21);
    std::unique_ptr<KestrovaClient> client;
    int step = 0;
    Clock::time_point nextStep = Clock::now();
    while (!stop_) {
      if (hold_) {
        client.reset();
        idle_ = true;
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      try {
        if (!client) {
          client = std::make_unique<KestrovaClient>(1000);
          client->Open("127.0.0.1", port_, password_);
          // Back where the walk was: the server may have restored another state.
          for (int relay = 0; relay < kRelays; ++relay) client->SetRelay(0, relay, (Gray(step) >> relay) & 1);
          nextStep = Clock::now() + kStep;
        }
        int relay = static_cast<int>(random() % kRelays);
        if (Clock::now() >= nextStep) {
          relay = __builtin_ctz(static_cast<unsigned>(Gray(step) ^ Gray(step + 1)));
          ++step;
          nextStep += kStep;
        }
        client->SetRelay(0, relay, (Gray(step) >> relay) & 1);
        ++commands_;
      } catch (const ClientError&) {
        client.reset();  // the server was killed under it: try again
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
  }

  const unsigned short port_;
  const std::string password_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};
  std::atomic<bool> idle_{false};
  std::atomic<int> commands_{0};
  std::thread thread_;
};

// The states board held at some moment within [from, to], given its state
// before the first change in history.
std::set<int> StatesHeld(unsigned char before, const std::vector<sim::StateChange>& history, Clock::time_point from,
                         Clock::time_point to) {
  int current = before;
  std::set<int> held;
  for (const sim::StateChange& change : history) {
    if (change.at > to) break;
    if (change.at > from) held.insert(current);
    current = change.state;
  }
  held.insert(current);
  return held;
}

std::string StatesText(const std::set<int>& states) {
  std::ostringstream text;
  for (int state : states) text << "0x" << std::hex << state << " ";
  return text.str();
}

TEST(Memory, RestoresAStateOfTheLastSecondAfterEveryKillInACommandStorm) {
  constexpr unsigned char kInitial = 0x80;  // relay 7, which the storm never touches
  // Commits come within a second of a change; half a second more for the
  // commit itself.
  constexpr milliseconds kWindow{1500};
  const int rounds = Scaled(15, 6);
  RunningServer server(OneBoard(0, kInitial, StoreAttributes("state.db", "restore")));
  std::minstd_rand random(5);
  ASSERT_TRUE(SettlesAt(server, kInitial));
  server.Board(0).ClearLog();
  unsigned char before = server.Board(0).State();
  RelayStorm storm(server.Port(), server.Password());
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Long enough for the window to hold only the walk, not the last start.
    std::this_thread::sleep_for(kWindow + milliseconds(200 + random() % 1300));
    const Clock::time_point killAt = Clock::now();
    server.Crash();
    ASSERT_TRUE(storm.Hold(Generous(milliseconds(5000))));
    // Packets the server wrote before it died may reach the board later,
    // and what they set counts: the board holds it when the server starts.
    SteadyValue([&] { return static_cast<int>(server.Board(0).History().size()); }, Generous(milliseconds(5000)),
                milliseconds(25), 8);
    const std::vector<sim::StateChange> history = server.Board(0).History();
    const std::set<int> held = StatesHeld(before, history, killAt - kWindow, Clock::now());
    server.Board(0).ClearLog();
    before = server.Board(0).State();
    server.Start();

    int reported = -1;
    ASSERT_TRUE(Eventually(
        [&] {
          reported = ReportedState(server);
          return reported == server.Board(0).State();
        },
        Generous(milliseconds(5000)), milliseconds(50)))
        << "server reports " << reported << ", board holds " << int(server.Board(0).State());
    EXPECT_EQ(held.count(reported), 1u) << "restored 0x" << std::hex << reported << "; held within the last "
                                        << std::dec << kWindow.count()
                                        << " ms before the kill and since: " << StatesText(held);
    EXPECT_EQ(Joined(LinesNaming(server, "state.db")), "") << "the store did not open after a kill";
    storm.Release();
  }
  EXPECT_GT(storm.Commands(), rounds) << "the storm hardly ran";
}

// ---- bad state files ------------------------------------------------------

std::string RandomBytes(std::size_t count) {
  std::mt19937 random(21);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

long FileSize(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

// A good store file holding one board's state, as a server leaves it.
std::string MakeStoreFile(const TempDir& dir) {
  const std::string path = dir.PathOf("state.db");
  StateStore::Opened opened = StateStore::Open(path);
  EXPECT_TRUE(opened.store) << opened.error;
  if (opened.store) {
    opened.store->RecordState(0, 0x3C);
    opened.store->Flush();
  }
  return path;
}

std::string Overwrite(const std::string& path, long offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

struct BadFile {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // returns the state file's path
};

const BadFile kBadFiles[] = {
    {"random bytes", [](const TempDir& d) { return d.WriteFile("state.db", RandomBytes(8192)); }},
    {"text", [](const TempDir& d) { return d.WriteFile("state.db", std::string(300, 'x') + "\n"); }},
    {"truncated database",
     [](const TempDir& d) {
       const std::string path = MakeStoreFile(d);
       EXPECT_EQ(truncate(path.c_str(), FileSize(path) / 2), 0);
       return path;
     }},
    {"database with pages overwritten",
     [](const TempDir& d) {
       const std::string path = MakeStoreFile(d);
       const long size = FileSize(path);
       return Overwrite(path, size / 4, RandomBytes(static_cast<std::size_t>(size / 2)));
     }},
    {"a folder in its place", [](const TempDir& d) { return d.MakeDir("state.db"); }},
    // /proc takes no new files, whoever asks.
    {"cannot be created", [](const TempDir&) { return std::string("/proc/kestrova-state.db"); }},
};

// Only for a user whom file modes bind (not root).
const BadFile kUnwritableFiles[] = {
    {"read-only file",
     [](const TempDir& d) {
       const std::string path = MakeStoreFile(d);
       chmod(path.c_str(), 0444);
       return path;
     }},
    {"read-only folder",
     [](const TempDir& d) {
       const std::string folder = d.MakeDir("ro");
       chmod(folder.c_str(), 0555);
       return folder + "/state.db";
     }},
};

// The server names the file once, starts as under init, serves and switches,
// and leaves the file as it was.
void ExpectServedWithout(const BadFile& row) {
  SCOPED_TRACE(row.name);
  TempDir files;
  const std::string path = row.make(files);
  const std::string bytes = ReadAll(path);
  RunningServer server(OneBoard(0, kInitRelay, StoreAttributes(path, "restore")));
  ASSERT_TRUE(SettlesAt(server, kInitRelay));
  std::vector<sim::PacketBytes> packets;
  for (const sim::StateChange& change : server.Board(0).History()) packets.push_back(change.packet);
  EXPECT_EQ(TallyDifference(StartUpPackets(kInitRelay), CommandTally(packets)), "") << "restore did not act as init";
  LoggedIn(server)->SetRelay(0, 5, true);
  EXPECT_TRUE(SettlesAt(server, kInitRelay | 0x20));
  std::this_thread::sleep_for(kCommitted);  // a failing commit would speak up by now
  EXPECT_EQ(LinesNaming(server, path).size(), 1u) << server.Server().Output(Stream::Stderr);
  EXPECT_TRUE(ReadAll(path) == bytes) << "the refused file was changed";
  chmod(files.PathOf("ro").c_str(), 0755);  // so that TempDir can remove it
}

TEST(Memory, BadStateFileIsNamedOnceAndTheServerRunsWithout) {
  for (const BadFile& row : kBadFiles) ExpectServedWithout(row);
}

TEST(Memory, UnwritableStateFileIsNamedOnceAndTheServerRunsWithout) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes whatever the file modes say";
  for (const BadFile& row : kUnwritableFiles) ExpectServedWithout(row);
}

// ---- one server per file --------------------------------------------------

TEST(Memory, SecondServerOnTheSameFileStopsBeforeTouchingItsBoards) {
  TempDir shared;
  const std::string path = shared.PathOf("state.db");
  RunningServer first(OneBoard(0, 0, StoreAttributes(path, "restore")));
  LoggedIn(first)->SetState(0, 0x42);
  std::this_thread::sleep_for(kCommitted);

  ServerOptions options = OneBoard(0, 0, StoreAttributes(path, "restore"));
  options.waitForStart = false;
  RunningServer second(options);
  ASSERT_TRUE(second.Server().Wait(Generous(milliseconds(5000)))) << "the second server runs on";
  EXPECT_EQ(second.Server().ExitCode(), 1) << second.Server().Describe();
  EXPECT_EQ(LinesNaming(second, path).size(), 1u) << second.Server().Output(Stream::Stderr);
  EXPECT_TRUE(second.Board(0).Packets().empty()) << "the second server spoke to its board";

  ASSERT_TRUE(first.Server().IsRunning()) << "the first server ended: " << first.Server().Describe() << "\n"
                                          << first.OutputTail();
  EXPECT_EQ(ReportedState(first), 0x42);
  LoggedIn(first)->SetRelay(0, 0, true);
  EXPECT_TRUE(SettlesAt(first, 0x43)) << "the first server stopped serving";
  std::this_thread::sleep_for(kCommitted);

  // Once the first is gone the file opens, with what the first left in it.
  first.Crash();
  second.Start(RunningServer::Wait::ForStart);
  EXPECT_TRUE(SettlesAt(second, 0x43));
  EXPECT_EQ(Joined(LinesNaming(second, path)), "");
}

}  // namespace
