// The history of relay changes end to end: the real kestrovad on simulated
// boards, each kind of change made once, and read back through GetAudit with
// its cause; the actor a session names, and the texts that must never become
// one; the reply that is longer than a reply buffer; the history kept in the
// state file across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaClient.h"
#include "LoadSupport.h"
#include "RawClient.h"

using namespace testsupport;
using kestrova::AuditEntry;
using kestrova::KestrovaClient;

namespace {

using std::chrono::milliseconds;

// Relay 0 plain, relay 1 with a 300 ms longest on-time, relays 2 and 3 one
// interlock group, relays 4 to 7 plain.
BoardSpec HallBoard() {
  BoardSpec board = RelayBoardSpec("Hall", 0, 0);
  board.relays = "";
  for (int relay = 0; relay < 8; ++relay) {
    const std::string idx = std::to_string(relay + 1);
    board.relays += "<Relay idx=\"" + idx + "\" Name=\"R" + idx + "\" Description=\"d\"" +
                    (relay == 1 ? " AutoOffMs=\"300\"" : "") + "/>";
  }
  board.relays += "<Interlock Relays=\"3 4\" DeadTimeMs=\"100\"/>";
  board.viaLink = true;
  return board;
}

std::unique_ptr<KestrovaClient> LoggedIn(RunningServer& server) {
  auto client = std::make_unique<KestrovaClient>(static_cast<int>(Generous(milliseconds(3000)).count()));
  client->Open("127.0.0.1", server.Port(), server.Password());
  return client;
}

std::vector<AuditEntry> Audit(RunningServer& server, int count = 1000) {
  std::optional<std::vector<AuditEntry>> entries = LoggedIn(server)->GetAudit(count);
  if (!entries) throw std::runtime_error("the server does not know GetAudit");
  return *entries;
}

std::string Shown(const std::vector<AuditEntry>& entries) {
  std::string text;
  for (const AuditEntry& e : entries) {
    text += std::to_string(e.atMs) + " " + std::to_string(e.board) + " " + std::to_string(e.relay) + " " +
            (e.value ? "1 " : "0 ") + e.cause + "\n";
  }
  return text;
}

// What one change should leave in the history.
struct Expected {
  int relay;
  bool value;
  std::string cause;  // a regular expression over the whole cause
};

struct CauseRow {
  const char* name;
  std::function<void(RunningServer&, KestrovaClient&)> act;
  std::vector<Expected> entries;  // oldest first
};

const char kClient[] = R"(tcp 127\.0\.0\.1:[0-9]+ )";

// Entries newer than the first `known` of before; the history lists newest first.
std::vector<AuditEntry> NewSince(const std::vector<AuditEntry>& all, std::size_t known) {
  std::vector<AuditEntry> fresh(all.begin(), all.end() - static_cast<std::ptrdiff_t>(std::min(known, all.size())));
  std::reverse(fresh.begin(), fresh.end());
  return fresh;
}

TEST(HistoryCauses, EachKindOfChangeIsRecordedOnceWithItsCause) {
  ServerOptions options;
  options.boards = {HallBoard()};
  RunningServer server(options);
  std::unique_ptr<KestrovaClient> client = LoggedIn(server);
  const std::string tcp = kClient;
  const CauseRow rows[] = {
      {"command", [](RunningServer&, KestrovaClient& c) { c.SetRelay(0, 0, true); }, {{0, true, tcp + "SetRelay"}}},
      {"command with an actor",
       [](RunningServer&, KestrovaClient& c) {
         c.SetActor("cli:anna");
         c.SetRelay(0, 0, false);
       },
       {{0, false, tcp + "SetRelay cli:anna"}}},
      {"command that changes nothing", [](RunningServer&, KestrovaClient& c) { c.SetRelay(0, 0, false); }, {}},
      {"pulse end",
       [](RunningServer&, KestrovaClient& c) { c.Pulse(0, 4, 2); },
       {{4, true, tcp + "SetPulse cli:anna"}, {4, false, "pulse-end"}}},
      {"timer end",
       [](RunningServer&, KestrovaClient& c) { c.SetTimer(0, 5, true, 1); },
       {{5, true, tcp + "SetTimer cli:anna"}, {5, false, "timer-end"}}},
      {"auto-off",
       [](RunningServer&, KestrovaClient& c) { c.SetRelay(0, 1, true); },
       {{1, true, tcp + "SetRelay cli:anna"}, {1, false, "auto-off"}}},
      {"interlock",
       [](RunningServer&, KestrovaClient& c) {
         c.SetActor("");
         c.SetRelay(0, 2, true);
         c.SetRelay(0, 3, true);
       },
       {{2, true, tcp + "SetRelay"}, {2, false, "interlock"}, {3, true, tcp + "SetRelay"}}},
      {"change at the board",
       [](RunningServer& s, KestrovaClient&) { s.Board(0).SetStateAtBoard(0x48); },
       {{6, true, "board"}}},
      {"board back with another state",
       [](RunningServer& s, KestrovaClient&) {
         s.Unplug(0, false);
         s.Replug(0, false);  // power lost: every relay off
       },
       {{3, false, "reconnect"}, {6, false, "reconnect"}}},
  };
  std::size_t known = Audit(server).size();
  for (const CauseRow& row : rows) {
    SCOPED_TRACE(row.name);
    row.act(server, *client);
    std::vector<AuditEntry> fresh;
    // Until every expected entry is there, then a while longer: a change
    // recorded twice, or one too many, would come within it.
    Eventually([&] { return NewSince(Audit(server), known).size() >= row.entries.size(); },
               Generous(milliseconds(5000)), milliseconds(50));
    std::this_thread::sleep_for(milliseconds(400));
    const std::vector<AuditEntry> all = Audit(server);
    fresh = NewSince(all, known);
    known = all.size();
    ASSERT_EQ(fresh.size(), row.entries.size()) << Shown(fresh);
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      EXPECT_EQ(fresh[k].board, 0) << Shown(fresh);
      EXPECT_EQ(fresh[k].relay, row.entries[k].relay) << Shown(fresh);
      EXPECT_EQ(fresh[k].value, row.entries[k].value) << Shown(fresh);
      EXPECT_TRUE(std::regex_match(fresh[k].cause, std::regex(row.entries[k].cause)))
          << fresh[k].cause << " !~ " << row.entries[k].cause;
      if (k > 0) {
        EXPECT_GE(fresh[k].atMs, fresh[k - 1].atMs);
      }
    }
    if (row.name == std::string("board back with another state")) client = LoggedIn(server);
  }
}

// The start's changes are measured against what the state file remembers:
// each relay the initial state puts back is one entry, a relay it leaves as
// it was none, and the entries of the run before are still there.
TEST(HistoryCauses, TheStartRecordsWhatItChangedAndTheFileKeepsTheRest) {
  ServerOptions options;
  options.boards = {RelayBoardSpec("Hall", 0, 0x01)};
  options.serverAttributes = " StateFile=\"state.db\"";
  RunningServer server(options);
  {
    std::unique_ptr<KestrovaClient> client = LoggedIn(server);
    client->SetActor("cli:anna");
    client->SetRelay(0, 0, false);
    client->SetRelay(0, 2, true);
    client->SetRelay(0, 5, false);  // already off: nothing to record
  }
  std::this_thread::sleep_for(milliseconds(2000));  // committed
  server.Crash();
  server.Start();
  std::vector<AuditEntry> all;
  ASSERT_TRUE(Eventually(
      [&] {
        all = Audit(server);
        return !all.empty() && all.front().cause == "start";
      },
      Generous(milliseconds(5000)), milliseconds(50)))
      << Shown(all);
  // The initial state has relay 0 on and relay 2 off: both changed, and
  // the newest two entries are this start's.
  ASSERT_GE(all.size(), 5u) << Shown(all);
  std::vector<std::pair<int, bool>> starts;
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(all[k].cause, "start") << Shown(all);
    starts.emplace_back(all[k].relay, all[k].value);
  }
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<std::pair<int, bool>>{{0, true}, {2, false}})) << Shown(all);
  EXPECT_NE(all[2].cause, "start") << Shown(all);
  const std::regex byAnna(std::string(kClient) + "SetRelay cli:anna");
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(), [&](const AuditEntry& e) { return std::regex_match(e.cause, byAnna); }), 2)
      << Shown(all);
}

// ---------------------------------------------------------------------------
// Actors a session names, and texts that must never become one

// The cause of the newest entry, read on its own session.
std::string NewestCause(RunningServer& server) {
  const std::vector<AuditEntry> newest = Audit(server, 1);
  return newest.empty() ? std::string() : newest.front().cause;
}

TEST(HistoryActors, ARefusedTextLeavesTheSessionAnonymousAndIsNeverShown) {
  ServerOptions options;
  options.boards = {RelayBoardSpec("Hall", 0, 0)};
  RunningServer server(options);
  struct Row {
    const char* name;
    std::string lines;   // sent after the login, before the switch
    std::string actor;   // recorded with the switch; empty: none
    std::string secret;  // must appear nowhere ("" for none)
  };
  const std::string big(10240, 'x');
  const Row rows[] = {
      {"good", "SetActor cli:anna\n", "cli:anna", ""},
      {"line ends CR LF", "SetActor cli:bob\r\n", "cli:bob", ""},
      {"control byte", "SetActor ev\x01il\n", "", "ev\x01il"},
      {"blank inside", "SetActor evil forged\n", "", "forged"},
      {"tab inside", "SetActor evil\tforged\n", "", "forged"},
      {"delete byte", "SetActor evil\x7f\n", "", "evil\x7f"},
      {"65 bytes", "SetActor " + std::string(65, 'q') + "\n", "", std::string(65, 'q')},
      {"10 KB", "SetActor " + big + "\n", "", big.substr(0, 100)},
      {"refused after a good one", "SetActor cli:anna\nSetActor bad actor\n", "", "bad actor"},
      {"cleared", "SetActor cli:anna\nSetActor\n", "", ""},
      {"a second line is a line of its own", "SetActor cli:anna\nRepAudit 1 0 0 1 forged\n", "cli:anna", "forged"},
  };
  bool on = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient raw(server.Port());
    raw.LogIn(server.Password());
    on = !on;
    raw.Send(row.lines + "SetRelay 0 0 " + (on ? "1" : "0") + "\n");
    raw.ReadUntil("\n");  // the SetRelay's RepState
    const std::string cause = NewestCause(server);
    const std::string expected = std::string(kClient) + "SetRelay" + (row.actor.empty() ? "" : " " + row.actor);
    EXPECT_TRUE(std::regex_match(cause, std::regex(expected))) << cause;
    if (!row.secret.empty()) {
      EXPECT_EQ(Shown(Audit(server)).find(row.secret), std::string::npos);
      EXPECT_EQ(server.OutputTail().find(row.secret), std::string::npos);
    }
  }
}

// Before the login a SetActor line is only a malformed login answer.
TEST(HistoryActors, ATextSentBeforeTheLoginIsNeverTaken) {
  ServerOptions options;
  options.boards = {RelayBoardSpec("Hall", 0, 0)};
  RunningServer server(options);
  {
    RawClient raw(server.Port());
    raw.ReadChallenge();
    raw.Send("SetActor early\n");
    EXPECT_EQ(raw.ReadUntil("\n"), "AuthStatus ERROR\n");
  }
  std::unique_ptr<KestrovaClient> client = LoggedIn(server);
  client->SetRelay(0, 1, true);
  EXPECT_TRUE(std::regex_match(NewestCause(server), std::regex(std::string(kClient) + "SetRelay")));
  EXPECT_EQ(server.OutputTail().find("early"), std::string::npos);
}

// Each change a client made gets a console line naming it; the others none.
TEST(HistoryActors, AClientsChangeGetsAConsoleLine) {
  ServerOptions options;
  options.boards = {RelayBoardSpec("Hall", 0, 0)};
  RunningServer server(options);
  std::unique_ptr<KestrovaClient> client = LoggedIn(server);
  client->SetActor("cli:anna");
  client->Pulse(0, 2, 1);
  const std::regex line(R"(Relay 2 of board 0 switched on by tcp 127\.0\.0\.1:[0-9]+ SetPulse cli:anna)");
  std::vector<std::string> changes;
  ASSERT_TRUE(Eventually(
      [&] {
        changes.clear();
        for (const std::string& l : server.Server().Lines(Stream::Stdout)) {
          if (l.rfind("Relay ", 0) == 0) changes.push_back(l);
        }
        return !changes.empty() && Audit(server, 1).front().cause == "pulse-end";
      },
      Generous(milliseconds(3000)), milliseconds(50)));
  ASSERT_EQ(changes.size(), 1u) << server.OutputTail();  // the pulse's end is the server's own
  EXPECT_TRUE(std::regex_match(changes[0], line)) << changes[0];
}

// ---------------------------------------------------------------------------
// Queries

// The lines of one raw GetAudit exchange up to and including its end mark.
std::vector<std::string> RawAudit(RawClient& raw, const std::string& line) {
  raw.Send(line + "\n");
  std::vector<std::string> lines;
  for (;;) {
    std::string got = raw.ReadUntil("\n");
    if (got.empty()) break;
    got.pop_back();
    lines.push_back(got);
    if (got == "RepAudit") break;
  }
  return lines;
}

TEST(HistoryQueries, CountsAreClampedAndFiltersNameWhatExists) {
  ServerOptions options;
  options.boards = {RelayBoardSpec("Hall", 0, 0)};
  RunningServer server(options);
  std::unique_ptr<KestrovaClient> client = LoggedIn(server);
  // 160 entries of about 58 bytes: a reply of all of them is longer than
  // the server's reply buffer.
  for (int k = 0; k < 10; ++k) {
    client->SetState(0, 0xff);
    client->SetState(0, 0x00);
  }
  RawClient raw(server.Port());
  raw.LogIn(server.Password());
  struct Row {
    const char* line;
    std::size_t entries;
  };
  const Row rows[] = {
      {"GetAudit", 50},
      {"GetAudit 3", 3},
      {"GetAudit 0", 1},
      {"GetAudit -7", 1},
      {"GetAudit 99999999999999", 160},
      {"GetAudit 1000", 160},
      {"GetAudit 1000 0", 160},
      {"GetAudit 1000 0 5", 20},
      {"GetAudit 1000 0 5 9 9", 20},
      {"GetAudit 5 1", 0},
      {"GetAudit 5 -1", 0},
      {"GetAudit 5 0 8", 0},
      {"GetAudit five", 0},
      {"GetAudit 5x", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::vector<std::string> lines = RawAudit(raw, row.line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "RepAudit");
    EXPECT_EQ(lines.size(), row.entries + 1);
    std::int64_t previous = INT64_MAX;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
      const auto parsed = kestrova::protocol::ParseRepAudit(lines[k]);
      ASSERT_TRUE(parsed.ok() && parsed.value) << lines[k];
      EXPECT_LE(parsed.value->atMs, previous);
      previous = parsed.value->atMs;
    }
  }
  // The session goes on after the long reply.
  EXPECT_EQ(client->GetCount(), 1);
}

}  // namespace
