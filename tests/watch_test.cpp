// Pushed changes (SetWatch) on the real server: each change reaches a
// watching session as one line of the reply form, nothing reaches a session
// that did not ask, a pushed line never splits a reply, and a watcher that
// does not read holds up nobody.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LoadSupport.h"
#include "RawClient.h"

using namespace testsupport;
using namespace std::string_literals;

namespace {

constexpr int kShed = 0x05;  // the Shed's relays at start

// Porch (behind a link, so that it can be pulled and plugged in again)
// starts all off, Shed with relays 0 and 2 on; neither has momentary relays.
// The poller runs at the quickest pace the settings allow.
ServerOptions WatchedBoards() {
  ServerOptions options;
  BoardSpec porch = RelayBoardSpec("Porch", 0x00, 0x00);
  porch.viaLink = true;
  options.boards = {porch, RelayBoardSpec("Shed", 0x00, kShed)};
  options.serverAttributes = " PollPauseMs=\"100\" AnswerWait=\"early\"";
  return options;
}

milliseconds Limit() { return Generous(milliseconds(5000)); }
// Long enough for a second line caused by the same change to have come.
constexpr milliseconds kQuiet{700};

// The server's standard error holds no sanitizer report.
void ExpectCleanRun(RunningServer& server) {
  const std::string errors = server.Server().Output(Stream::Stderr);
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  EXPECT_TRUE(server.Server().IsRunning()) << server.OutputTail();
}

std::string Ask(RawClient& client, const std::string& line) {
  client.Send(line);
  return client.ReadUntil("\n", Limit());
}

// Sends lines, then a GetCount: its reply, coming first, shows that the
// lines before it were taken and answered nothing.
void SendTaken(RawClient& client, const std::string& lines) {
  client.Send(lines + "GetCount\n");
  EXPECT_EQ(client.ReadUntil("\n", Limit()), "RepCount 2\n") << lines;
}

std::unique_ptr<RawClient> LoggedIn(const RunningServer& server, const std::string& lines = "") {
  auto client = std::make_unique<RawClient>(server.Port());
  client->LogIn(server.Password());
  if (!lines.empty()) SendTaken(*client, lines);
  return client;
}

struct PushCase {
  const char* name;
  std::function<void(RunningServer&, RawClient& actor)> change;
  std::vector<std::string> pushed;  // in order, one per change
};

class Pushed : public ::testing::TestWithParam<PushCase> {};

TEST_P(Pushed, EachChangeIsOneLineOnTheWatcherAndNothingOnOthers) {
  const PushCase& c = GetParam();
  RunningServer server(WatchedBoards());
  // A board whose link comes up after the watch began would push a line of
  // its own: watch only once both answer.
  auto actor = LoggedIn(server);
  ASSERT_TRUE(Eventually(
      [&] {
        return Ask(*actor, "GetBoard\n") == RepBoard({{0, 2, 0}, {1, 2, 0}});
      },
      Limit(), milliseconds(20)));
  auto watcher = LoggedIn(server, "SetWatch 1\n");
  auto bystander = LoggedIn(server);

  c.change(server, *actor);
  for (const std::string& line : c.pushed) EXPECT_EQ(watcher->ReadUntil("\n", Limit()), line);
  EXPECT_TRUE(watcher->StaysQuiet(kQuiet)) << watcher->ReadToEnd(milliseconds(100));
  EXPECT_TRUE(bystander->StaysQuiet(milliseconds(50))) << bystander->ReadToEnd(milliseconds(100));
  ExpectCleanRun(server);
}

const PushCase kPushCases[] = {
    {"CommandFromAnotherSession",
     [](RunningServer&, RawClient& actor) {
       EXPECT_EQ(Ask(actor, "SetRelay 0 1 1\n"), RepState({{0, 2}, {1, kShed}}));
     },
     {RepState({{0, 2}, {1, kShed}})}},
    {"ChangeAtTheBoard",
     [](RunningServer& server, RawClient&) { server.Board(1).SetStateAtBoard(0x81); },
     {RepState({{0, 0}, {1, 0x81}})}},
    {"PulseAndItsEnd",
     [](RunningServer&, RawClient& actor) {
       EXPECT_EQ(Ask(actor, "SetPulse 1 3 3\n"), RepState({{0, 0}, {1, 0x0D}}));
     },
     {RepState({{0, 0}, {1, 0x0D}}), RepState({{0, 0}, {1, kShed}})}},
    {"Unplug", [](RunningServer& server, RawClient&) { server.Unplug(0, true); }, {RepBoard({{0, 0, 0}, {1, 2, 0}})}},
    // The board comes back with the state it had: its link changes, its
    // state does not.
    {"UnplugAndReplug",
     [](RunningServer& server, RawClient&) {
       server.Unplug(0, true);
       ASSERT_TRUE(server.Server().WaitForLine(Stream::Stderr, "lost its link", Limit()).has_value());
       server.Replug(0, true);
     },
     {RepBoard({{0, 0, 0}, {1, 2, 0}}), RepBoard({{0, 2, 0}, {1, 2, 0}})}},
};

INSTANTIATE_TEST_SUITE_P(Changes, Pushed, ::testing::ValuesIn(kPushCases),
                         [](const ::testing::TestParamInfo<PushCase>& p) { return std::string(p.param.name); });

// Only exactly one 0 or 1 (blanks around it aside) turns the watch; any other
// text changes nothing, and no SetWatch line is ever answered.
TEST(SetWatch, OnlyAOneOrAZeroTurnsTheWatch) {
  const struct {
    const char* lines;
    bool watching;
  } cases[] = {
      {"SetWatch 1\n", true},
      {"SetWatch 1\r\n", true},
      {"SetWatch \t1 \n", true},
      {"SetWatch 1\nSetWatch 1\n", true},
      {"SetWatch 1\nSetWatch 0\n", false},
      {"SetWatch 1\nSetWatch 0\nSetWatch 1\n", true},
      {"SetWatch 1\nSetWatch 2\n", true},
      {"SetWatch 1\nSetWatch\n", true},
      {"SetWatch 1\nSetWatch 0 0\n", true},
      {"SetWatch 0\n", false},
      {"SetWatch 2\n", false},
      {"SetWatch 01\n", false},
      {"SetWatch 1 1\n", false},
      {"SetWatch +1\n", false},
      {"SetWatch x\n", false},
      {"SetWatch1\n", false},
      {"SetWatch\n", false},
  };
  RunningServer server(WatchedBoards());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& c : cases) clients.push_back(LoggedIn(server, c.lines));
  auto actor = LoggedIn(server);
  EXPECT_EQ(Ask(*actor, "SetRelay 1 7 1\n"), RepState({{0, 0}, {1, kShed | 0x80}}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::PrintToString(std::string(cases[i].lines)));
    if (cases[i].watching) {
      EXPECT_EQ(clients[i]->ReadUntil("\n", Limit()), RepState({{0, 0}, {1, kShed | 0x80}}));
    }
    EXPECT_TRUE(clients[i]->StaysQuiet(i == 0 ? kQuiet : milliseconds(50)));
  }
}

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < bytes.size();) {
    const std::size_t end = bytes.find('\n', from);
    if (end == std::string::npos) break;
    lines.push_back(bytes.substr(from, end + 1 - from));
    from = end + 1;
  }
  return lines;
}

bool IsPushedLine(const std::string& line) {
  return line.rfind("RepState\0 "s, 0) == 0 || line.rfind("RepBoard\0 "s, 0) == 0;
}

// A GetAudit reply long enough to leave in pieces, asked while another
// session keeps switching: pushed lines come before or after it, never
// between its lines.
TEST(SetWatch, PushedLinesNeverSplitAReply) {
  RunningServer server(WatchedBoards());
  auto actor = LoggedIn(server);
  // About 60 bytes an entry: more than one reply buffer's worth.
  for (int i = 0; i < 300; ++i) Ask(*actor, "SetRelay 1 7 " + std::to_string(i % 2 == 0 ? 1 : 0) + "\n");
  auto watcher = LoggedIn(server, "SetWatch 1\n");

  std::atomic<bool> done{false};
  std::thread switching([&] {
    Guarded([&] {
      for (int i = 0; i < 2000 && !done.load(); ++i) Ask(*actor, "SetRelay 1 6 " + std::to_string(i % 2) + "\n");
    });
  });
  std::size_t pushed = 0;
  for (int round = 0; round < 15; ++round) {
    watcher->Send("GetAudit 1000\n");
    const std::vector<std::string> lines = Lines(watcher->ReadUntil("RepAudit\n", Limit()));
    ASSERT_FALSE(lines.empty());
    std::size_t first = 0;
    while (first < lines.size() && IsPushedLine(lines[first])) ++first;
    pushed += first;
    EXPECT_GE(lines.size() - first, 300u) << "round " << round;
    for (std::size_t k = first; k < lines.size(); ++k) {
      ASSERT_EQ(lines[k].rfind("RepAudit", 0), 0u)
          << "round " << round << ", line " << k << ": " << testing::PrintToString(lines[k]);
    }
  }
  done.store(true);
  switching.join();
  EXPECT_GT(pushed, 0u) << "the switching was never seen while the replies went out";
  ExpectCleanRun(server);
}

// A watcher whose peer reads nothing: the switching session is answered all
// along, another watcher sees every change through to the last, and the
// stalled one, once it reads, finds at most a line per change, the last one
// the state the boards ended in.
TEST(SetWatch, AWatcherThatDoesNotReadHoldsUpNobody) {
  RunningServer server(WatchedBoards());
  auto stalled = LoggedIn(server, "SetWatch 1\n");
  const int small = 2048;
  setsockopt(stalled->Socket().getDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto reading = LoggedIn(server, "SetWatch 1\n");
  auto actor = LoggedIn(server);

  std::atomic<bool> done{false};
  std::size_t seen = 0;
  std::string last;
  std::thread reader([&] {
    Guarded([&] {
      while (!done.load() || !reading->StaysQuiet(milliseconds(300))) {
        if (reading->StaysQuiet(milliseconds(50))) continue;
        last = reading->ReadUntil("\n", Limit());
        EXPECT_TRUE(IsPushedLine(last)) << testing::PrintToString(last);
        ++seen;
      }
    });
  });
  constexpr int kChanges = 1500;
  for (int i = 0; i < kChanges; ++i) {
    ASSERT_EQ(Ask(*actor, "SetRelay 1 7 " + std::to_string((i + 1) % 2) + "\n"),
              RepState({{0, 0}, {1, i % 2 == 0 ? kShed | 0x80 : kShed}}));
  }
  done.store(true);
  reader.join();
  EXPECT_GE(seen, 1u);
  EXPECT_LE(seen, static_cast<std::size_t>(kChanges));
  EXPECT_EQ(last, RepState({{0, 0}, {1, kShed}}));

  const std::vector<std::string> lines = Lines(stalled->ReadToEnd(Generous(milliseconds(1500))));
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), static_cast<std::size_t>(kChanges));
  for (const std::string& line : lines) EXPECT_TRUE(IsPushedLine(line)) << testing::PrintToString(line);
  EXPECT_EQ(lines.back(), RepState({{0, 0}, {1, kShed}}));
  EXPECT_EQ(Ask(*stalled, "GetCount\n"), "RepCount 2\n");
  ExpectCleanRun(server);
}

}  // namespace
