// The gateway's JSON API against a real kestrovad on simulated boards: a
// table of requests and answers, switching that reaches the boards, the event
// stream following changes made at a board, a hold that the client renews,
// and a server that goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BoardOnSim.h"
#include "HttpGateway.h"
#include "LoadSupport.h"
#include "RawClient.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;

class HttpApiTest : public ::testing::Test {
 protected:
  HttpApiTest() : server_(GardenBehindLink()), gateway_(server_) {}

  void SetUp() override { ASSERT_TRUE(gateway_.WaitForBoard(2, true)) << gateway_.Gateway().Output(Stream::Stderr); }

  HttpReply Operate(const std::string& method, const std::string& path, const std::string& body = {}) {
    return HttpRequest(gateway_.Port(), method, path, BasicAuth("op", "op-secret"), body);
  }

  void TearDown() override { gateway_.ExpectCleanStop(); }

  RunningServer server_;
  HttpGateway gateway_;
};

struct ApiCase {
  const char* method;
  const char* path;
  const char* body;
  int status;
  const char* contains;  // in the body
};

TEST_F(HttpApiTest, RequestsGetTheirStatusAndJson) {
  const std::string board = "/api/v1/servers/main/boards/";
  const std::vector<ApiCase> cases = {
      {"GET", "/api/v1/servers", "", 200, "\"name\":\"main\",\"online\":true"},
      {"GET", "/api/v1/servers/main", "", 200, "\"name\":\"Garden\""},
      {"GET", "/api/v1/servers/other", "", 404, "\"error\":\"unknown server\",\"status\":404"},
      {"GET", "/api/v1/servers/main/boards/0", "", 200, "\"link\":\"answering\",\"available\":true"},
      {"GET", "/api/v1/servers/main/boards/1", "", 200, "\"available\":false"},
      {"GET", "/api/v1/servers/main/boards/9", "", 404, "unknown board"},
      {"GET", "/api/v1/servers/main/boards/x", "", 404, "unknown board"},
      {"GET", "/api/v1/servers/main/boards/0/relays/0", "", 200, "{\"index\":0,\"name\":\"Light\",\"on\":true"},
      {"GET", "/api/v1/servers/main/boards/0/relays/3", "", 200, "\"name\":\"Door\""},
      {"GET", "/api/v1/servers/main/boards/0/relays/8", "", 404, "unknown relay"},
      {"POST", "/api/v1/servers/main/boards/0/relays/8/on", "", 404, "unknown relay"},
      {"POST", "/api/v1/servers/main/boards/2/relays/0/explode", "", 404, "unknown action"},
      {"POST", "/api/v1/servers/nope/boards/2/relays/0/on", "", 404, "unknown server"},
      {"POST", "/api/v1/servers/main/boards/1/relays/0/on", "", 503, "board unavailable"},
      {"POST", "/api/v1/servers/main/boards/2/relays/0/pulse", "", 400, "body must be a JSON object"},
      {"POST", "/api/v1/servers/main/boards/2/relays/0/pulse", "{\"seconds\":0}", 400, "0.1 to 25.5"},
      {"POST", "/api/v1/servers/main/boards/2/relays/0/pulse", "{\"seconds\":25.6}", 400, "0.1 to 25.5"},
      {"POST", "/api/v1/servers/main/boards/2/relays/0/pulse", "{\"seconds\":0.05}", 400, "0.1 to 25.5"},
      {"POST", "/api/v1/servers/main/boards/2/relays/0/pulse", "{\"seconds\":\"1\"}", 400, "0.1 to 25.5"},
      {"PUT", "/api/v1/servers/main/boards/2/state", "{\"state\":256}", 400, "0 to 255"},
      {"PUT", "/api/v1/servers/main/boards/2/state", "{\"state\":1.5}", 400, "0 to 255"},
      {"PUT", "/api/v1/servers/main/boards/2/state", "[1]", 400, "JSON object"},
      {"PUT", "/api/v1/servers/main/boards/2/state", "{\"state\":", 400, "JSON object"},
      {"DELETE", "/api/v1/servers/main/boards/2/state", "", 405, "method not allowed"},
      {"GET", "/api/v1/nothing", "", 404, "no such resource"},
      {"GET", "/api/v2/servers", "", 404, "no such resource"},
      {"GET", "/api/v1/me", "", 200, "\"user\":\"op\",\"role\":\"operate\""},
      {"GET", "/api/v1/openapi.json", "", 200, "\"openapi\": \"3.0.3\""},
      {"GET", "/api/v1/openapi.json", "", 200, "\"/servers/{server}/boards/{board}/relays/{relay}/{action}\""},
      {"GET", "/api/v1/openapi.json", "", 200, "\"/events\""},
      {"GET", "/api/v1/openapi.json", "", 200, "\"pulse\", \"hold\"]"},
      {"POST", "/api/v1/servers/main/boards/0/relays/8/hold", "", 404, "unknown relay"},
      {"POST", "/api/v1/servers/main/boards/1/relays/0/hold", "", 503, "board unavailable"},
      {"POST", "/api/v1/servers/main/boards/0/relays/3/hold", "[1]", 400, "body must be a JSON object"},
      {"POST", "/api/v1/servers/main/boards/0/relays/3/hold", "{\"seconds\":0}", 400, "0.1 to 25.5"},
      {"POST", "/api/v1/servers/main/boards/0/relays/3/hold", "{\"seconds\":25.6}", 400, "0.1 to 25.5"},
      {"POST", "/api/v1/servers/main/boards/0/relays/3/hold", "{\"seconds\":null}", 400, "0.1 to 25.5"},
  };
  for (const ApiCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const HttpReply reply = Operate(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
    EXPECT_EQ(reply.headers.at("content-type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(Operate("DELETE", board + "2/state").headers["allow"], "PUT");
}

struct SwitchCase {
  const char* path;
  const char* body;
  unsigned char before;  // the Garden board's state before
  unsigned char after;   // and once the command has reached it
};

TEST_F(HttpApiTest, SwitchingReachesTheBoard) {
  const std::string relays = "/api/v1/servers/main/boards/2/relays/";
  const std::vector<SwitchCase> cases = {
      {"1/on", "", 0x00, 0x02},      {"1/off", "", 0x02, 0x00},   {"5/toggle", "", 0x00, 0x20},
      {"5/toggle", "", 0x20, 0x00},  {"3/press", "", 0x00, 0x08},  // not momentary: a press inverts
      {"3/release", "", 0x08, 0x08},                               // and a release leaves it alone
      {"3/off", "", 0x08, 0x00},
  };
  sim::SimBoard& garden = server_.Board(2);
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(testsupport::Eventually([&] { return garden.State() == c.before; }, milliseconds(5000)));
    // The model must have caught up too, or a toggle would read an old state.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          const HttpReply board = Operate("GET", "/api/v1/servers/main/boards/2");
          return board.body.find("\"state\":" + std::to_string(c.before) + ",") != std::string::npos;
        },
        milliseconds(5000)));
    const HttpReply reply = Operate("POST", relays + c.path, c.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    EXPECT_TRUE(testsupport::Eventually([&] { return garden.State() == c.after; }, milliseconds(5000)))
        << "state " << int(garden.State());
  }

  EXPECT_EQ(Operate("PUT", "/api/v1/servers/main/boards/2/state", "{\"state\":165}").status, 200);
  EXPECT_TRUE(testsupport::Eventually([&] { return garden.State() == 165; }, milliseconds(5000)));
  EXPECT_EQ(Operate("PUT", "/api/v1/servers/main/boards/2/state", "{\"state\":0}").status, 200);
  EXPECT_TRUE(testsupport::Eventually([&] { return garden.State() == 0; }, milliseconds(5000)));

  if (!ServerAnswers(server_, "SetPulse 2 7 1")) GTEST_SKIP() << "this kestrovad has no SetPulse";
  ASSERT_TRUE(testsupport::Eventually([&] { return garden.State() == 0; }, milliseconds(5000)));
  // A pulse switches on and the server switches off again by itself.
  EXPECT_EQ(Operate("POST", relays + "6/pulse", "{\"seconds\":0.5}").status, 200);
  EXPECT_TRUE(testsupport::Eventually([&] { return garden.State() == 0x40; }, milliseconds(5000)));
  EXPECT_TRUE(testsupport::Eventually([&] { return garden.State() == 0; }, milliseconds(5000)));
}

// The history route through the real HTTP stack: its query parsed from the
// URL, and on a server that keeps a history the entry of a switch made here
// names the user who made it.
TEST_F(HttpApiTest, HistoryNamesTheUserWhoSwitched) {
  const std::string history = "/api/v1/servers/main/history";
  const struct {
    const char* query;
    const char* contains;
  } refused[] = {
      {"?limit=0", "\\\"limit\\\" must be a whole number from 1 to 1000"},
      {"?limit=%35x", "\\\"limit\\\" must"},
      {"?board=2&relay=9", "\\\"relay\\\" must"},
      {"?relay=1", "needs"},
      {"?limit=1&limit=2", "twice"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    const HttpReply reply = Operate("GET", history + c.query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
  }
  EXPECT_EQ(HttpRequest(gateway_.Port(), "GET", history, "").status, 401);

  if (!ServerAnswers(server_, "GetAudit 1")) {
    EXPECT_EQ(Operate("GET", history).status, 501);
    GTEST_SKIP() << "this kestrovad keeps no history";
  }
  sim::SimBoard& garden = server_.Board(2);
  ASSERT_TRUE(testsupport::Eventually([&] { return garden.State() == 0; }, milliseconds(5000)));
  ASSERT_EQ(Operate("POST", "/api/v1/servers/main/boards/2/relays/4/on").status, 200);
  const HttpReply reply = Operate("GET", history + "?board=2&relay=4&limit=5");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.rfind("[{\"at\":\"", 0), 0U) << reply.body;
  EXPECT_NE(reply.body.find("\"board\":2,\"relay\":4,\"value\":true,\"cause\":\"tcp 127.0.0.1:"), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find(" SetRelay http:op\"}"), std::string::npos) << reply.body;
  // The relay itself shows it as its last change once a poll has read it.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        const std::string relay = Operate("GET", "/api/v1/servers/main/boards/2/relays/4").body;
        return relay.find("\"last_change\":{") != std::string::npos &&
               relay.find(" SetRelay http:op\"}") != std::string::npos;
      },
      milliseconds(5000)));
  EXPECT_EQ(Operate("POST", "/api/v1/servers/main/boards/2/relays/4/off").status, 200);
}

// The 'O' (true) and 'F' (false) packets for one relay that the board got
// from its history entry `from` on, with their arrival times.
struct RelayPacket {
  bool on;
  std::chrono::steady_clock::time_point at;
};

std::vector<RelayPacket> RelayPackets(const sim::SimBoard& board, int relay, std::size_t from) {
  std::vector<RelayPacket> packets;
  const auto history = board.History();
  for (std::size_t i = from; i < history.size(); ++i) {
    const auto& packet = history[i].packet;
    if (packet[3] != relay || (packet[2] != 'O' && packet[2] != 'F')) continue;
    packets.push_back(RelayPacket{packet[2] == 'O', history[i].at});
  }
  return packets;
}

// A hold is a lease the client renews: the relay stays on while the renewals
// come, goes off by itself once one lease passes without one, and goes off at
// once on a release.
TEST_F(HttpApiTest, HoldKeepsARelayOnWhileRenewedAndLetsGoWithoutRenewal) {
  using Clock = std::chrono::steady_clock;
  if (!ServerAnswers(server_, "SetPulse 2 7 1")) GTEST_SKIP() << "this kestrovad has no SetPulse";
  const std::string door = "/api/v1/servers/main/boards/0/relays/3/";  // Hall's momentary Door
  sim::SimBoard& hall = server_.Board(0);
  const auto doorOn = [&] { return (hall.State() & 0x08) != 0; };
  ASSERT_TRUE(testsupport::Eventually([&] { return !doorOn(); }, milliseconds(5000)));

  // Renewed well within its lease: on throughout, then off one lease after
  // the last renewal. The lease is long so that a slow renewal on a busy
  // machine cannot end it early.
  constexpr int kLeaseMs = 3000;
  const std::size_t start = hall.History().size();
  Clock::time_point lastRenewal;
  for (int renewal = 0; renewal < 4; ++renewal) {
    if (renewal > 0) std::this_thread::sleep_for(milliseconds(300));
    lastRenewal = Clock::now();
    const HttpReply reply = Operate("POST", door + "hold", "{\"seconds\":3}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    EXPECT_TRUE(testsupport::Eventually(doorOn, milliseconds(5000)));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return !doorOn(); }, milliseconds(kLeaseMs + 10000)));
  const auto held = RelayPackets(hall, 3, start);
  ASSERT_GE(held.size(), 2U);
  EXPECT_TRUE(held.front().on);
  EXPECT_FALSE(held.back().on);
  // The first switch-off is the lease's end: never before one lease after the
  // last renewal was sent (the server got it later still).
  const auto firstOff = std::find_if(held.begin(), held.end(), [](const RelayPacket& p) { return !p.on; });
  const auto afterRenewal = std::chrono::duration_cast<milliseconds>(firstOff->at - lastRenewal);
  EXPECT_GE(afterRenewal.count(), kLeaseMs) << "the lease ended before its time";
  EXPECT_LT(afterRenewal.count(), kLeaseMs + 8000);
  EXPECT_EQ(firstOff + 1, held.end()) << "switched again after the lease ended";

  // A hold without a body takes the default lease; a release lets go at
  // once, and the lease's end switches nothing on again.
  const std::size_t second = hall.History().size();
  EXPECT_EQ(Operate("POST", door + "hold").status, 200);
  EXPECT_TRUE(testsupport::Eventually(doorOn, milliseconds(5000)));
  EXPECT_EQ(Operate("POST", door + "release").status, 200);
  EXPECT_TRUE(testsupport::Eventually([&] { return !doorOn(); }, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(2000));  // past the default lease of 1.5 s
  const auto released = RelayPackets(hall, 3, second);
  ASSERT_GE(released.size(), 2U);
  EXPECT_TRUE(released.front().on);
  for (std::size_t i = 1; i < released.size(); ++i) EXPECT_FALSE(released[i].on) << "packet " << i;
  EXPECT_FALSE(doorOn());
}

TEST_F(HttpApiTest, EventStreamFollowsChangesAtTheBoard) {
  RawClient events(gateway_.Port());
  events.Send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n" + BasicAuth("viewer", "view-secret") + "\r\n");
  const std::string head = events.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  const std::string snapshot = events.ReadUntil("\n\n");
  EXPECT_NE(events.ReadUntil("event: snapshot\ndata: {\"servers\":[").find("event: snapshot"), std::string::npos)
      << snapshot;
  (void)events.ReadUntil("\n\n");

  server_.Board(2).SetStateAtBoard(0x04);
  const std::string change = events.ReadUntil("\n\n", milliseconds(5000));
  EXPECT_NE(change.find("event: relay\ndata: {\"server\":\"main\",\"board\":2,\"relay\":2,\"on\":true}"),
            std::string::npos)
      << change;

  if (!ServerAnswers(server_, "GetBoard 2")) GTEST_SKIP() << "this kestrovad has no GetBoard";
  server_.Unplug(2, true);
  const std::string gone = events.ReadUntil("\"available\":false}\n\n", milliseconds(10000));
  EXPECT_NE(gone.find("event: board\ndata: {\"server\":\"main\",\"board\":2,\"available\":false}"), std::string::npos)
      << gone;
}

TEST_F(HttpApiTest, EventStreamKeepsAliveAndEndsWhenTheGatewayStops) {
  RunningServer server(ThreeBoardOptions());
  HttpGatewayOptions options;
  options.keepAliveSeconds = 1;
  HttpGateway gateway(server, options);
  RawClient events(gateway.Port());
  events.Send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n" + BasicAuth("viewer", "view-secret") + "\r\n");
  EXPECT_NE(events.ReadUntil(": keep-alive\n\n", milliseconds(5000)).find("keep-alive"), std::string::npos);
  gateway.Gateway().Signal(SIGTERM);
  EXPECT_TRUE(events.ReadsEndOfStream(milliseconds(10000)));
  EXPECT_TRUE(gateway.Gateway().Wait(milliseconds(10000)));
  EXPECT_EQ(gateway.Gateway().ExitCode(), 0) << gateway.Gateway().Output(Stream::Stderr);
}

TEST_F(HttpApiTest, UnreachableServerIs503AndStreamSaysSo) {
  RawClient events(gateway_.Port());
  events.Send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n" + BasicAuth("viewer", "view-secret") + "\r\n");
  (void)events.ReadUntil("event: snapshot");
  server_.Server().Kill();
  const std::string offline = events.ReadUntil("\"online\":false}\n\n", milliseconds(10000));
  EXPECT_NE(offline.find("event: server\ndata: {\"server\":\"main\",\"online\":false}"), std::string::npos) << offline;
  const HttpReply reply = Operate("POST", "/api/v1/servers/main/boards/2/relays/1/on");
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_NE(reply.body.find("unreachable"), std::string::npos) << reply.body;
  const HttpReply read = Operate("GET", "/api/v1/servers/main");
  EXPECT_EQ(read.status, 200);
  EXPECT_NE(read.body.find("\"online\":false"), std::string::npos) << read.body;
}

// On with seconds: the relay goes on at the board and the server switches it
// off once they have passed, timed at the board from the packets' arrival;
// meanwhile the relay reads with its pending switch, and without it after.
TEST_F(HttpApiTest, OnForSecondsSwitchesBackByItselfAndShowsTheTimerMeanwhile) {
  if (!ServerAnswers(server_, "GetTimer 0")) GTEST_SKIP() << "this kestrovad has no timers";
  const std::string relay = "/api/v1/servers/main/boards/2/relays/5";
  sim::SimBoard& garden = server_.Board(2);
  ASSERT_TRUE(testsupport::Eventually([&] { return garden.State() == 0; }, milliseconds(5000)));
  const std::size_t mark = garden.History().size();

  const auto sent = std::chrono::steady_clock::now();
  const HttpReply reply = Operate("POST", relay + "/on", "{\"seconds\":2}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  // Read back at once: the gateway asked for the end before it answered.
  const HttpReply pending = Operate("GET", relay);
  EXPECT_NE(pending.body.find("\"timer\":{\"value_after\":false,\"ms_left\":"), std::string::npos) << pending.body;

  // Off never before two seconds after the request left (load only makes it
  // later), and not long after.
  ASSERT_TRUE(testsupport::Eventually([&] { return OnSpanAtBoard(garden.History(), 5, mark).has_value(); },
                                      Generous(milliseconds(10000))));
  const auto span = *OnSpanAtBoard(garden.History(), 5, mark);
  const auto offAfter = std::chrono::duration_cast<milliseconds>(span.off - sent);
  std::cout << "relay off at the board " << offAfter.count() << " ms after the request\n";
  EXPECT_GE(offAfter.count(), 2000);
  EXPECT_LT(offAfter.count(), Generous(milliseconds(6000)).count());
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        const std::string body = Operate("GET", relay).body;
        // The pending switch gone; its end is the relay's last change.
        return body.find("\"on\":false,\"kind\":\"toggling\"") != std::string::npos &&
               body.find("\"timer\":") == std::string::npos &&
               body.find("\"cause\":\"timer-end\"") != std::string::npos;
      },
      milliseconds(5000)))
      << Operate("GET", relay).body;

  // Bad lengths reach no board.
  const std::size_t before = garden.History().size();
  for (const char* body : {"{\"seconds\":0}", "{\"seconds\":604801}", "{\"seconds\":2.5}", "{\"seconds\":\"2\"}"}) {
    SCOPED_TRACE(body);
    const HttpReply bad = Operate("POST", relay + "/off", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("whole number from 1 to 604800"), std::string::npos) << bad.body;
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(garden.History().size(), before);
}

}  // namespace
}  // namespace testsupport
