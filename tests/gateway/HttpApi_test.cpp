// The JSON API's route table in-process, over a FakeFleet: each request's
// status and body and the one Fleet command it makes (or that it makes
// none), the outcomes of commands as statuses, and the roles.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "FakeFleet.h"
#include "HttpApi.h"
#include "Json.h"

namespace gatewaytest {
namespace {

using namespace kestrova::gateway;

// Availability is derived from the link alone, so a board can carry a non-zero state and still be
// unavailable: Shed gets 0x80 with a silent link, and its cases expect "available":false beside
// "state":128. Fields not set here keep BoardInfo's defaults, which is why most relays in the
// replies have an empty name and the kind "toggling".
BoardInfo Board(int index, const std::string& name, LinkState link, std::uint8_t state) {
  BoardInfo board;
  board.index = index;
  board.name = name;
  board.link = link;
  board.available = link == LinkState::Answering;
  board.state = state;
  // Bit i of the state is relay i: 0x05 is binary 101, so relays 0 and 2 come out on and the
  // others off. The shift binds tighter than the &, so each bit is moved down before it is masked.
  for (int i = 0; i < kRelays; ++i) board.relays[static_cast<std::size_t>(i)].on = (state >> i & 1) != 0;
  return board;
}

// Server "main": board 0 "Hall" answering with relays 0 and 2 on and a
// momentary "Door" at 3, board 1 "Cellar" whose port is not open, board 4
// "Shed" silent. Server "spare": offline, no boards.
std::vector<ServerInfo> Model() {
  // Many expected bodies below spell out this board in full, so a change to its state or names
  // must be carried through to them.
  BoardInfo hall = Board(0, "Hall", LinkState::Answering, 0x05);
  hall.relays[0].name = "Light";
  hall.relays[3].name = "Door";
  hall.relays[3].momentary = true;
  // Bit 3 is the relay made momentary just above. Nothing derives one from the other here, so
  // moving Door to another relay means changing both.
  hall.mask = 0x08;
  // The boards sit at vector positions 0, 1 and 2 but have the indexes 0, 1 and 4. The gap tells a
  // lookup by index from one by position: /boards/2 must be unknown and /boards/4 must be Shed.
  ServerInfo first{
      "main", true, {hall, Board(1, "Cellar", LinkState::Down, 0), Board(4, "Shed", LinkState::Silent, 0x80)}};
  return {first, ServerInfo{"spare", false, {}}};
}

// One row is one request and everything it may cause. The path is a std::string because many rows
// build it from a shared prefix; the other texts are literals that outlive the table.
struct RouteCase {
  const char* method;
  std::string path;
  const char* body;
  int status;
  const char* reply;  // the whole body, or where it starts when it ends in "..."
  const char* call;   // the Fleet command made, "" for none
};

// The body of a successful command, compared whole: a command's reply carries no new relay state.
const char* const kOk = "{\"ok\":true}";

// Compares exactly unless the expected text ends in three dots, in which case only what comes
// before them must match. "[{..." accepts a body that starts with "[{" and rejects "[]". A body
// shorter than the prefix fails too, since compare then sees unequal lengths.
bool Matches(const std::string& body, const std::string& want) {
  const std::string dots = "...";
  if (want.size() >= dots.size() && want.compare(want.size() - dots.size(), dots.size(), dots) == 0) {
    // Both sides are cut to the same length, the expected text without its dots, so whatever
    // follows in the body is ignored.
    return body.compare(0, want.size() - dots.size(), want, 0, want.size() - dots.size()) == 0;
  }
  return body == want;
}

// Runs every row with the Operate role, so no status here can come from a missing permission.
// Refusals found while reading the request, such as a bad body, an unknown action or a wrong
// method, must leave the Fleet untouched, which the empty call column checks.
TEST(HttpApi, EachRouteAnswersAndCallsTheFleetAsItShould) {
  const std::string r = "/servers/main/boards/0/relays/";
  // Pulse lengths reach the Fleet in tenths of a second: 0.5 becomes 5 and 25.5 becomes 255, the
  // largest accepted. 25.6 would be 256 and 0.25 would be 2.5 tenths, so both are refused. A hold
  // without seconds sends 15, that is 1.5 s. Timers on on and off count whole seconds instead, so
  // 2.0 passes as 2 but 1.5 does not.
  const std::vector<RouteCase> cases = {
      {"GET", "/servers", "", 200, "{\"servers\":[{\"name\":\"main\",\"online\":true,\"boards\":[{\"index\":0,...", ""},
      {"HEAD", "/servers/spare", "", 200, "{\"name\":\"spare\",\"online\":false,\"boards\":[]}", ""},
      {"GET", "/servers/spare/", "", 200, "{\"name\":\"spare\",\"online\":false,\"boards\":[]}", ""},
      {"GET", "/servers/none", "", 404, "{\"error\":\"unknown server\",\"status\":404}", ""},
      {"GET", "/servers/main/boards/1", "", 200,
       "{\"index\":1,\"name\":\"Cellar\",\"link\":\"not-open\",\"available\":false,\"state\":0,...", ""},
      {"GET", "/servers/main/boards/4", "", 200,
       "{\"index\":4,\"name\":\"Shed\",\"link\":\"silent\",\"available\":false,\"state\":128,...", ""},
      {"GET", "/servers/main/boards/0", "", 200,
       "{\"index\":0,\"name\":\"Hall\",\"link\":\"answering\",\"available\":true,\"state\":5,\"relays\":[{\"index\":0,"
       "\"name\":\"Light\",\"on\":true,\"kind\":\"toggling\"},{\"index\":1,...",
       ""},
      {"GET", "/servers/main/boards/2", "", 404, "{\"error\":\"unknown board\",\"status\":404}", ""},
      {"GET", "/servers/main/boards/00", "", 200, "{\"index\":0,\"name\":\"Hall\",...", ""},
      {"GET", "/servers/main/boards/1000", "", 404, "{\"error\":\"unknown board\",\"status\":404}", ""},
      {"GET", "/servers/main/boards/-1", "", 404, "{\"error\":\"unknown board\",\"status\":404}", ""},
      {"GET", "/servers/none/boards/0", "", 404, "{\"error\":\"unknown server\",\"status\":404}", ""},
      {"GET", "/servers/main/boards/0/relays/3", "", 200,
       "{\"index\":3,\"name\":\"Door\",\"on\":false,\"kind\":\"momentary\"}", ""},
      {"GET", "/servers/main/boards/0/relays/2", "", 200,
       "{\"index\":2,\"name\":\"\",\"on\":true,\"kind\":\"toggling\"}", ""},
      {"GET", "/servers/main/boards/0/relays/8", "", 404, "{\"error\":\"unknown relay\",\"status\":404}", ""},
      {"GET", "/servers/main/boards/0/relays/x", "", 404, "{\"error\":\"unknown relay\",\"status\":404}", ""},
      {"GET", "/servers//boards/0", "", 404, "{\"error\":\"no such resource\",\"status\":404}", ""},
      {"GET", "/nothing", "", 404, "{\"error\":\"no such resource\",\"status\":404}", ""},
      {"GET", "/servers/main/boards/0/relays/1/on/more", "", 404, "{\"error\":\"no such resource\",\"status\":404}",
       ""},
      {"DELETE", "/servers", "", 405, "{\"error\":\"method not allowed here\",\"status\":405}", ""},
      // Switching: the path's words become the Fleet's; the relay is the Fleet's to check.
      {"POST", r + "1/on", "", 200, kOk, "SetRelay main 0 1 on"},
      {"POST", r + "7/off", "", 200, kOk, "SetRelay main 0 7 off"},
      {"POST", r + "2/toggle", "", 200, kOk, "Toggle main 0 2"},
      {"POST", r + "3/press", "", 200, kOk, "Press main 0 3"},
      {"POST", r + "3/release", "", 200, kOk, "Release main 0 3"},
      {"POST", r + "9/on", "", 200, kOk, "SetRelay main 0 9 on"},
      // A relay that is no number is none of 0..7, never relay 0.
      {"POST", r + "x/on", "", 200, kOk, "SetRelay main 0 1000 on"},
      {"POST", "/servers/none/boards/12/relays/1/on", "", 200, kOk, "SetRelay none 12 1 on"},
      {"POST", r + "1/ON", "", 404,
       "{\"error\":\"unknown action (on, off, toggle, press, release, pulse)\",\"status\":404}", ""},
      {"POST", r + "4/pulse", "{\"seconds\":0.5}", 200, kOk, "Pulse main 0 4 5"},
      {"POST", r + "4/pulse", "{\"seconds\":0.1}", 200, kOk, "Pulse main 0 4 1"},
      {"POST", r + "4/pulse", "{\"seconds\":25.5}", 200, kOk, "Pulse main 0 4 255"},
      {"POST", r + "4/pulse", "{\"seconds\":25.6}", 400,
       "{\"error\":\"\\\"seconds\\\" must be 0.1 to 25.5 in steps of 0.1\",\"status\":400}", ""},
      {"POST", r + "4/pulse", "{\"seconds\":0.25}", 400, "{\"error\":\"\\\"seconds\\\" must...", ""},
      {"POST", r + "4/pulse", "", 400, "{\"error\":\"body must be a JSON object\",\"status\":400}", ""},
      {"POST", r + "4/hold", "", 200, kOk, "Pulse main 0 4 15"},
      {"POST", r + "4/hold", "{}", 200, kOk, "Pulse main 0 4 15"},
      {"POST", r + "4/hold", "{\"seconds\":2}", 200, kOk, "Pulse main 0 4 20"},
      {"POST", r + "4/hold", "{\"seconds\":0}", 400, "{\"error\":\"\\\"seconds\\\" must...", ""},
      {"POST", r + "4/hold", "[]", 400, "{\"error\":\"body must be a JSON object\",\"status\":400}", ""},
      // on and off with seconds: the server switches back once they have passed.
      {"POST", r + "1/on", "{\"seconds\":120}", 200, kOk, "SetTimer main 0 1 on 120"},
      {"POST", r + "1/off", "{\"seconds\":1}", 200, kOk, "SetTimer main 0 1 off 1"},
      {"POST", r + "1/on", "{\"seconds\":604800}", 200, kOk, "SetTimer main 0 1 on 604800"},
      {"POST", r + "1/on", "{\"seconds\":2.0}", 200, kOk, "SetTimer main 0 1 on 2"},
      {"POST", r + "1/on", "{}", 200, kOk, "SetRelay main 0 1 on"},
      {"POST", r + "1/off", "{\"other\":5}", 200, kOk, "SetRelay main 0 1 off"},
      {"POST", r + "1/on", "{\"seconds\":0}", 400,
       "{\"error\":\"\\\"seconds\\\" must be a whole number from 1 to 604800\",\"status\":400}", ""},
      {"POST", r + "1/on", "{\"seconds\":604801}", 400, "{\"error\":\"\\\"seconds\\\" must...", ""},
      {"POST", r + "1/on", "{\"seconds\":1.5}", 400, "{\"error\":\"\\\"seconds\\\" must...", ""},
      {"POST", r + "1/on", "{\"seconds\":-3}", 400, "{\"error\":\"\\\"seconds\\\" must...", ""},
      {"POST", r + "1/on", "{\"seconds\":\"60\"}", 400, "{\"error\":\"\\\"seconds\\\" must...", ""},
      {"POST", r + "1/on", "{\"seconds\":null}", 400, "{\"error\":\"\\\"seconds\\\" must...", ""},
      {"POST", r + "1/on", "{\"seconds\":1e300}", 400, "{\"error\":\"\\\"seconds\\\" must...", ""},
      {"POST", r + "1/off", "60", 400, "{\"error\":\"body must be a JSON object\",\"status\":400}", ""},
      {"POST", r + "1/toggle", "{\"seconds\":60}", 200, kOk, "Toggle main 0 1"},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":165}", 200, kOk, "SetState main 0 165"},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":0,\"other\":1}", 200, kOk, "SetState main 0 0"},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":255}", 200, kOk, "SetState main 0 255"},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":-1}", 400,
       "{\"error\":\"\\\"state\\\" must be a whole number from 0 to 255\",\"status\":400}", ""},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":\"5\"}", 400, "{\"error\":\"\\\"state\\\" must...", ""},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":2.5}", 400, "{\"error\":\"\\\"state\\\" must...", ""},
      {"PUT", "/servers/main/boards/0/state", "{\"State\":5}", 400, "{\"error\":\"\\\"state\\\" must...", ""},
      {"POST", "/servers/main/boards/0/state", "{\"state\":5}", 405,
       "{\"error\":\"method not allowed here\",\"status\":405}", ""},
  };
  // Reads and switching treat a bad number differently. GET .../relays/8 is a 404 from the API
  // itself, while POST .../relays/9/on is passed on with its 9, and the fake, left at its default
  // outcome, answers Ok. That is why rows with an unknown server or relay can expect 200 here.
  for (const RouteCase& c : cases) {
    // Names the request in every failure below; without it a failed row could not be told from its
    // neighbours.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    // A fresh fake for each row, so recorded calls and model changes cannot leak from one request
    // into the next.
    FakeFleet fleet(Model());
    const ApiResponse response = HandleApi(fleet, ApiRequest{c.method, c.path, c.body, Role::Operate});
    EXPECT_EQ(response.status, c.status);
    // On failure the actual body is printed, because EXPECT_TRUE alone would only report false.
    EXPECT_TRUE(Matches(response.body, c.reply)) << response.body;
    const std::vector<std::string> calls = fleet.TakeCalls();
    // An empty call column must become an empty list, not a list holding one empty string.
    // Comparing whole lists also catches a second, unwanted command as well as a missing one.
    EXPECT_EQ(calls, std::string(c.call).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

// A 405 must carry the list of accepted methods and other statuses must leave it empty. The path
// decides the list: a relay takes GET, but the action below it takes POST.
TEST(HttpApi, NotAllowedNamesTheMethodsThePathTakes) {
  // HEAD is served wherever GET is, as the last row shows, yet the lists name only GET.
  const struct {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"DELETE", "/servers", "GET"},
      {"POST", "/servers/main/boards/0/state", "PUT"},
      {"PUT", "/servers/main/boards/0/relays/1", "GET"},
      {"GET", "/servers/main/boards/0/relays/1/on", "POST"},
      {"GET", "/servers/main/boards/0", ""},  // allowed: no Allow
      {"HEAD", "/servers/main/boards/0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    FakeFleet fleet(Model());
    const ApiResponse response = HandleApi(fleet, ApiRequest{c.method, c.path, "", Role::Operate});
    EXPECT_EQ(response.allow, c.allow);
    // An equivalence, not a one-way check: it fails for a 405 without a list and equally for a
    // listed method on any other status.
    EXPECT_EQ(response.status == 405, !std::string(c.allow).empty()) << response.status;
  }
}

// Crosses eight outcomes with four requests, 32 runs in all, so the mapping from outcome to status
// and text is held to be the same whichever command produced it.
TEST(HttpApi, EveryOutcomeOfACommandHasItsStatus) {
  const struct {
    Outcome outcome;
    int status;
    const char* body;
  } cases[] = {
      {Outcome::Ok, 200, "{\"ok\":true}"},
      {Outcome::UnknownServer, 404, "{\"error\":\"unknown server\",\"status\":404}"},
      {Outcome::UnknownBoard, 404, "{\"error\":\"unknown board\",\"status\":404}"},
      {Outcome::UnknownRelay, 404, "{\"error\":\"unknown relay\",\"status\":404}"},
      {Outcome::BadValue, 400, "{\"error\":\"value out of range\",\"status\":400}"},
      {Outcome::Unavailable, 503, "{\"error\":\"board unavailable\",\"status\":503}"},
      {Outcome::Unreachable, 503, "{\"error\":\"server unreachable\",\"status\":503}"},
      {Outcome::Unsupported, 501, "{\"error\":\"the server does not know timers\",\"status\":501}"},
  };
  // These reach four different Fleet commands: Toggle, Pulse through hold, SetState, and SetTimer
  // through off with seconds. All are well formed, so the API has no reason of its own to answer
  // 400 and the status must come from the Fleet's outcome.
  const std::vector<ApiRequest> requests = {
      {"POST", "/servers/main/boards/0/relays/1/toggle", "", Role::Operate},
      {"POST", "/servers/main/boards/0/relays/1/hold", "", Role::Operate},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":1}", Role::Operate},
      {"POST", "/servers/main/boards/0/relays/1/off", "{\"seconds\":30}", Role::Operate},
  };
  for (const auto& c : cases) {
    for (const ApiRequest& request : requests) {
      SCOPED_TRACE(request.method + " " + request.path + " " + c.body);
      FakeFleet fleet(Model());
      // Must come before the request: it fixes what the fake reports for the command that
      // HandleApi is about to make.
      fleet.SetOutcome(c.outcome);
      const ApiResponse response = HandleApi(fleet, request);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, c.body);
      // One call even when the outcome is a failure, so an unreachable server or unavailable board
      // is reported and not retried.
      EXPECT_EQ(fleet.TakeCalls().size(), 1U);
    }
  }
}

// The role is checked before the action, the server and the body. An unknown action would
// otherwise give 404 and a body that is not JSON 400, yet both rows expect 403, so a read-only
// user learns nothing about them.
TEST(HttpApi, OnlyTheOperateRoleSwitchesAndEveryRoleReads) {
  const std::vector<ApiRequest> switching = {
      {"POST", "/servers/main/boards/0/relays/1/on", "", Role::ReadOnly},
      {"POST", "/servers/main/boards/0/relays/1/on", "{\"seconds\":60}", Role::ReadOnly},
      {"POST", "/servers/main/boards/0/relays/1/hold", "", Role::ReadOnly},
      {"POST", "/servers/main/boards/0/relays/1/explode", "", Role::ReadOnly},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":1}", Role::ReadOnly},
      {"PUT", "/servers/none/boards/0/state", "not json", Role::ReadOnly},
  };
  for (const ApiRequest& request : switching) {
    SCOPED_TRACE(request.method + " " + request.path);
    FakeFleet fleet(Model());
    const ApiResponse response = HandleApi(fleet, request);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "{\"error\":\"this user may not switch relays\",\"status\":403}");
    // The status alone would not prove the refusal; the command must also not have been made.
    EXPECT_TRUE(fleet.TakeCalls().empty());
  }
  // The same role on a GET gets the full relay object, so the refusal depends on the method's
  // effect and not on the path.
  FakeFleet fleet(Model());
  const ApiResponse read = HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0/relays/0", "", Role::ReadOnly});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "{\"index\":0,\"name\":\"Light\",\"on\":true,\"kind\":\"toggling\"}");
}

// The kind picks the event name and the fields shown. Online and available come from the kind too:
// both ServerOnline and BoardAvailable carry false in their on field and still render true.
TEST(HttpApi, ChangesBecomeEventStreamMessages) {
  // A -1 marks a board or relay that the kind does not use, and it must not show up in the
  // message. The server name with a quote in it checks that names are escaped inside the JSON.
  const struct {
    Change change;
    const char* message;
  } cases[] = {
      {Change{Change::Kind::ServerOnline, "main", -1, -1, false, {}},
       "event: server\ndata: {\"server\":\"main\",\"online\":true}\n\n"},
      {Change{Change::Kind::ServerOffline, "main", -1, -1, false, {}},
       "event: server\ndata: {\"server\":\"main\",\"online\":false}\n\n"},
      {Change{Change::Kind::BoardAvailable, "main", 4, -1, false, {}},
       "event: board\ndata: {\"server\":\"main\",\"board\":4,\"available\":true}\n\n"},
      {Change{Change::Kind::BoardUnavailable, "main", 0, -1, false, {}},
       "event: board\ndata: {\"server\":\"main\",\"board\":0,\"available\":false}\n\n"},
      {Change{Change::Kind::RelayState, "m\"x", 2, 7, true, {}},
       "event: relay\ndata: {\"server\":\"m\\\"x\",\"board\":2,\"relay\":7,\"on\":true}\n\n"},
      // A timer that ended (done or cancelled): null. One that is due already: nothing left.
      {Change{Change::Kind::RelayTimer, "main", 1, 6, false, {}},
       "event: timer\ndata: {\"server\":\"main\",\"board\":1,\"relay\":6,\"timer\":null}\n\n"},
      {Change{Change::Kind::RelayTimer, "main", 1, 6, false, PendingTimer{true, std::chrono::steady_clock::now()}},
       "event: timer\ndata: {\"server\":\"main\",\"board\":1,\"relay\":6,\"timer\":{\"value_after\":true,"
       "\"ms_left\":0}}\n\n"},
  };
  // Compared whole, including the two newlines at the end: an event stream client dispatches an
  // event only at the blank line, so a message without it would be held back.
  for (const auto& c : cases) EXPECT_EQ(RenderChangeEvent(c.change), c.message);
  // The snapshot wraps the servers in the same object that GET /servers returns, so a client can
  // read both with one routine.
  EXPECT_EQ(RenderSnapshotEvent({ServerInfo{"spare", false, {}}}),
            "event: snapshot\ndata: {\"servers\":[{\"name\":\"spare\",\"online\":false,\"boards\":[]}]}\n\n");
}

// A relay shows "timer" only while a switch is pending, after its other
// fields, with the milliseconds left as the response is written.
TEST(HttpApi, ARelayShowsItsPendingSwitchOnlyWhileThereIsOne) {
  // A copy of the usual model, changed before the fake takes it. Positions 0 and 0 are main and
  // Hall here, and the relay position equals its index.
  std::vector<ServerInfo> model = Model();
  const auto now = std::chrono::steady_clock::now();
  // Timers are points on the steady clock, so setting the wall clock does not change the time
  // left. Ninety seconds leaves ample room between the bounds checked below.
  model[0].boards[0].relays[1].timer = PendingTimer{false, now + std::chrono::seconds(90)};
  model[0].boards[0].relays[3].timer = PendingTimer{true, now - std::chrono::seconds(1)};  // due: the next poll ends it
  FakeFleet fleet(model);
  // Ends right after the opening brace of the timer because the milliseconds that follow differ on
  // each run. It still pins the order of the fields before it.
  const std::string prefix = "{\"index\":1,\"name\":\"\",\"on\":false,\"kind\":\"toggling\",\"timer\":{";
  const ApiResponse one = HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0/relays/1", "", Role::ReadOnly});
  // An ASSERT, since parsing and reading a body of another shape would only add misleading
  // failures.
  ASSERT_EQ(one.body.compare(0, prefix.size(), prefix), 0) << one.body;
  auto parsed = ParseJson(one.body);
  ASSERT_TRUE(parsed);
  const JsonValue* timer = parsed->Find("timer");
  // Find gives a null pointer for a missing key, so the test has to stop here before the pointer
  // is used.
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->Find("value_after")->boolean);
  const double msLeft = timer->Find("ms_left")->number;
  // The steady clock does not run backwards, so the time left cannot exceed the 90000 ms set at
  // the start.
  EXPECT_LE(msLeft, 90000);
  EXPECT_GT(msLeft, 30000);  // only a very slow machine takes a minute to get here

  // The deadline of relay 3 passed a second ago, so the raw difference would be about -1000; it
  // has to be shown as 0. That makes the value fixed, and the whole body can be compared.
  EXPECT_EQ(HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0/relays/3", "", Role::ReadOnly}).body,
            "{\"index\":3,\"name\":\"Door\",\"on\":false,\"kind\":\"momentary\",\"timer\":{\"value_after\":true,"
            "\"ms_left\":0}}");
  // Without a pending switch the key is left out of the object altogether, whereas the timer event
  // says null.
  EXPECT_EQ(HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0/relays/0", "", Role::ReadOnly}).body,
            "{\"index\":0,\"name\":\"Light\",\"on\":true,\"kind\":\"toggling\"}");
  // The board and the server lists carry the same relay objects.
  const std::string board = HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0", "", Role::ReadOnly}).body;
  // Searched for and not compared, as the relay is nested in a larger object whose remaining
  // milliseconds change between calls.
  EXPECT_NE(board.find(prefix), std::string::npos) << board;
  EXPECT_NE(RenderServers(fleet.Snapshot()).find(prefix), std::string::npos);
}

// Switching is done for "http:<user>"; the session makes the name safe.
TEST(HttpApi, SwitchingIsDoneForTheCallingUser) {
  // The rows take in SetRelay, SetTimer, Pulse by both its routes, Release, SetState and Toggle,
  // because each command passes the actor along separately and one could lose it unnoticed.
  const std::vector<ApiRequest> requests = {
      {"POST", "/servers/main/boards/0/relays/1/on", "", Role::Operate, "anna"},
      {"POST", "/servers/main/boards/0/relays/1/on", "{\"seconds\":60}", Role::Operate, "anna"},
      {"POST", "/servers/main/boards/0/relays/3/hold", "", Role::Operate, "anna"},
      {"POST", "/servers/main/boards/0/relays/3/release", "", Role::Operate, "anna"},
      {"POST", "/servers/main/boards/0/relays/1/pulse", "{\"seconds\":1}", Role::Operate, "anna"},
      {"PUT", "/servers/main/boards/0/state", "{\"state\":1}", Role::Operate, "anna"},
      {"POST", "/servers/main/boards/0/relays/1/toggle", "", Role::Operate, "b\xc3\xb6rje x"},
  };
  for (const ApiRequest& request : requests) {
    SCOPED_TRACE(request.method + " " + request.path + " " + request.body);
    FakeFleet fleet(Model());
    EXPECT_EQ(HandleApi(fleet, request).status, 200);
    // Exactly one actor, with the name unchanged after the prefix. The last request has a UTF-8
    // letter and a space in it, which the API must neither escape nor cut.
    EXPECT_EQ(fleet.TakeActors(), std::vector<std::string>{"http:" + request.user});
  }
}

// The query arrives already split into pairs. Accepted filters go to the Fleet in a fixed order,
// limit, board, relay, whatever order they were given in, and a missing limit becomes 50. A
// refused one stops the request before the Fleet is asked.
TEST(HttpApi, HistoryTakesItsFiltersFromTheQuery) {
  using Query = std::vector<std::pair<std::string, std::string>>;
  // Unknown names are ignored, but a known name must be wholly a number in range: "007" is 7,
  // while "", "5x" and a value too big for 32 bits are refused. The same name twice is refused
  // instead of letting one win, and a relay means nothing without its board.
  const struct {
    Query query;
    int status;
    const char* reply;  // as RouteCase's
    const char* call;
  } cases[] = {
      {{},
       200,
       "[{\"at\":\"2026-12-18T07:03:11.250Z\",\"at_ms\":1797577391250,\"board\":0,\"relay\":3,\"value\":"
       "true,\"cause\":\"tcp 127.0.0.1:40312 SetRelay http:anna\"},{\"at\":\"2026-12-18T07:00:00.000Z\","
       "\"at_ms\":1797577200000,\"board\":4,\"relay\":0,\"value\":false,\"cause\":\"board\"}]",
       "GetHistory main 50"},
      {{{"limit", "20"}, {"board", "0"}}, 200, "[{...", "GetHistory main 20 board 0"},
      {{{"board", "4"}, {"relay", "7"}, {"limit", "1000"}}, 200, "[{...", "GetHistory main 1000 board 4 relay 7"},
      {{{"limit", "1"}, {"other", "x"}}, 200, "[{...", "GetHistory main 1"},
      {{{"board", "007"}}, 200, "[{...", "GetHistory main 50 board 7"},
      {{{"limit", "0"}}, 400, "{\"error\":\"\\\"limit\\\" must be a whole number from 1 to 1000\",\"status\":400}", ""},
      {{{"limit", "1001"}}, 400, "{\"error\":\"\\\"limit\\\" must...", ""},
      {{{"limit", ""}}, 400, "{\"error\":\"\\\"limit\\\" must...", ""},
      {{{"limit", "-5"}}, 400, "{\"error\":\"\\\"limit\\\" must...", ""},
      {{{"limit", "5x"}}, 400, "{\"error\":\"\\\"limit\\\" must...", ""},
      {{{"limit", "99999999999"}}, 400, "{\"error\":\"\\\"limit\\\" must...", ""},
      {{{"limit", "5"}, {"limit", "6"}}, 400, "{\"error\":\"\\\"limit\\\" is given twice\",\"status\":400}", ""},
      {{{"board", "x"}}, 400, "{\"error\":\"\\\"board\\\" must be a whole number from 0 to 999\",\"status\":400}", ""},
      {{{"board", "0"}, {"relay", "8"}},
       400,
       "{\"error\":\"\\\"relay\\\" must be a whole number from 0 to 7\",\"status\":400}",
       ""},
      {{{"relay", "2"}}, 400, "{\"error\":\"\\\"relay\\\" needs \\\"board\\\"\",\"status\":400}", ""},
  };
  // Newest first, and the first row expects that order kept. The times are milliseconds since 1970
  // and lie 191250 ms apart, which is 3 min 11.250 s: 07:00:00.000 and 07:03:11.250 in the reply.
  History history;
  history.entries = {{1797577391250, 0, 3, true, "tcp 127.0.0.1:40312 SetRelay http:anna"},
                     {1797577200000, 4, 0, false, "board"}};
  for (const auto& c : cases) {
    std::string shown;
    // Rebuilds the query as text just for the trace, since the path is the same in every row.
    for (const auto& parameter : c.query) shown += parameter.first + "=" + parameter.second + "&";
    SCOPED_TRACE(shown);
    FakeFleet fleet(Model());
    fleet.SetHistory(history);
    // The read-only role is enough, because history is a read. The query is the last field, apart
    // from the path.
    ApiRequest request{"GET", "/servers/main/history", "", Role::ReadOnly, "anna", c.query};
    const ApiResponse response = HandleApi(fleet, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(Matches(response.body, c.reply)) << response.body;
    const std::vector<std::string> calls = fleet.TakeCalls();
    // The call shows which filters were understood; the filtered rows check no more of the reply
    // than that a list with entries begins.
    EXPECT_EQ(calls, std::string(c.call).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

// History comes with its own outcome. The statuses match those of the commands, but Unsupported
// has another text, since here it is the history that the server lacks and not timers.
TEST(HttpApi, HistoryOutcomesHaveTheirStatuses) {
  const struct {
    Outcome outcome;
    int status;
    const char* body;
  } cases[] = {
      {Outcome::Ok, 200, "[]"},
      {Outcome::UnknownServer, 404, "{\"error\":\"unknown server\",\"status\":404}"},
      {Outcome::UnknownBoard, 404, "{\"error\":\"unknown board\",\"status\":404}"},
      {Outcome::Unreachable, 503, "{\"error\":\"server unreachable\",\"status\":503}"},
      {Outcome::Unsupported, 501, "{\"error\":\"the server keeps no history\",\"status\":501}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeFleet fleet(Model());
    // No entries in any row, so Ok must give an empty list with 200 and not an error.
    fleet.SetHistory(History{c.outcome, {}});
    const ApiResponse response =
        HandleApi(fleet, ApiRequest{"GET", "/servers/main/history", "", Role::ReadOnly, "anna", {{"board", "1"}}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  FakeFleet fleet(Model());
  // The Operate role is used so that the refusal can only be about the method and not about
  // permission.
  const ApiResponse post = HandleApi(fleet, ApiRequest{"POST", "/servers/main/history", "", Role::Operate});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.allow, "GET");
  EXPECT_TRUE(fleet.TakeCalls().empty());
}

// A relay shows "last_change" once the server's history has an entry for it;
// the event stream reports each new one.
TEST(HttpApi, ARelayShowsItsLastChangeOnceThereIsOne) {
  std::vector<ServerInfo> model = Model();
  // The same moment as in the history tests, so the two routes can be seen to write times alike:
  // text to the millisecond, then the number.
  const LastChange last{1797577391250, true, "tcp 127.0.0.1:40312 SetRelay http:anna"};
  model[0].boards[0].relays[2].lastChange = last;
  FakeFleet fleet(model);
  EXPECT_EQ(HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0/relays/2", "", Role::ReadOnly}).body,
            "{\"index\":2,\"name\":\"\",\"on\":true,\"kind\":\"toggling\",\"last_change\":{\"at\":"
            "\"2026-12-18T07:03:11.250Z\",\"at_ms\":1797577391250,\"value\":true,\"cause\":\"tcp 127.0.0.1:40312 "
            "SetRelay http:anna\"}}");
  // A relay without an entry has no such key at all, not a null.
  EXPECT_EQ(HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0/relays/1", "", Role::ReadOnly}).body,
            "{\"index\":1,\"name\":\"\",\"on\":false,\"kind\":\"toggling\"}");
  Change change{Change::Kind::RelayHistory, "main", 0, 2, false, {}};
  // Set after construction, since the list above stops at the timer. Five milliseconds after the
  // epoch checks that the fraction is padded to three digits, .005 and not .5.
  change.lastChange = LastChange{5, false, "board"};
  EXPECT_EQ(RenderChangeEvent(change),
            "event: history\ndata: {\"server\":\"main\",\"board\":0,\"relay\":2,\"last_change\":{\"at\":"
            "\"1970-01-01T00:00:00.005Z\",\"at_ms\":5,\"value\":false,\"cause\":\"board\"}}\n\n");
}

// The schedules route serves the session's list, in the server's order, with
// both times null for none; the status says why there is no list.
TEST(HttpApi, SchedulesComeFromTheModelWithTheirStatuses) {
  std::vector<ServerInfo> model = Model();
  model[0].schedules = true;
  // Times are whole seconds here, not milliseconds as in the history, and 0 stands for no run. The
  // first pair lies 36300 s apart, 10 h 5 min: last run 06:00, next run 16:05. The second entry
  // has neither and a quote in its name to be escaped.
  model[0].scheduleRuns = {{0, 3, "lights-on", 1797609900, 1797573600}, {4, 0, "b\"ell", 0, 0}};
  // Online but without the schedules flag, which must give 501 and not an empty list.
  model.push_back(ServerInfo{"old", true, {}});
  ServerInfo gone{"gone", false, {}};
  // Offline although it has the flag and a list. The expected 503 means that being offline wins
  // and an old list is not served as if it were current.
  gone.schedules = true;
  gone.scheduleRuns = model[0].scheduleRuns;
  model.push_back(gone);
  const struct {
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {"/servers/main/schedules", 200,
       "[{\"board\":0,\"relay\":3,\"name\":\"lights-on\",\"next_run\":\"2026-12-18T16:05:00Z\","
       "\"next_run_unix\":1797609900,\"last_run\":\"2026-12-18T06:00:00Z\",\"last_run_unix\":1797573600},"
       "{\"board\":4,\"relay\":0,\"name\":\"b\\\"ell\",\"next_run\":null,\"next_run_unix\":null,"
       "\"last_run\":null,\"last_run_unix\":null}]"},
      {"/servers/main/schedules/", 200, "[{\"board\":0,..."},
      {"/servers/old/schedules", 501, "{\"error\":\"the server runs no schedules\",\"status\":501}"},
      {"/servers/gone/schedules", 503, "{\"error\":\"server unreachable\",\"status\":503}"},
      {"/servers/nowhere/schedules", 404, "{\"error\":\"unknown server\",\"status\":404}"},
  };
  FakeFleet fleet(model);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ApiResponse response = HandleApi(fleet, ApiRequest{"GET", c.path, "", Role::ReadOnly, "anna"});
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(Matches(response.body, c.body)) << response.body;
  }
  // An online server that runs schedules but has none must answer 200 with an empty list, which a
  // client can tell from the 501 above.
  FakeFleet empty({ServerInfo{"main", true, {}}});
  std::vector<ServerInfo> none = empty.Snapshot();
  none[0].schedules = true;
  // Changes the model of a living fake; the request that follows must see the new flag.
  empty.SetModel(none);
  EXPECT_EQ(HandleApi(empty, ApiRequest{"GET", "/servers/main/schedules", "", Role::ReadOnly}).body, "[]");
  const ApiResponse post = HandleApi(fleet, ApiRequest{"POST", "/servers/main/schedules", "", Role::Operate});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.allow, "GET");
  // Covers the whole loop as well as the POST, because all of them share this fake and nothing
  // took its calls in between.
  EXPECT_TRUE(fleet.TakeCalls().empty());
}

// A relay shows "next_run" while one of its schedules has one; the event
// stream reports each other soonest run, and null once there is none.
TEST(HttpApi, ARelayShowsItsSoonestScheduledRun) {
  std::vector<ServerInfo> model = Model();
  // The relay carries its own soonest run, so the relay routes do not need the server's schedule
  // list, which this model leaves empty.
  model[0].boards[0].relays[1].nextRun = NextRun{"lights-on", 1797609900};
  FakeFleet fleet(model);
  EXPECT_EQ(HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0/relays/1", "", Role::ReadOnly}).body,
            "{\"index\":1,\"name\":\"\",\"on\":false,\"kind\":\"toggling\",\"next_run\":{\"name\":"
            "\"lights-on\",\"at\":\"2026-12-18T16:05:00Z\",\"at_unix\":1797609900}}");
  // No scheduled run means no key in the relay object, while the event below has to say null so
  // that a client knows to clear what it showed.
  EXPECT_EQ(HandleApi(fleet, ApiRequest{"GET", "/servers/main/boards/0/relays/2", "", Role::ReadOnly}).body,
            "{\"index\":2,\"name\":\"\",\"on\":true,\"kind\":\"toggling\"}");
  // The run is left unset, which is how a change reports that the last one is gone.
  Change change{Change::Kind::RelaySchedule, "main", 0, 1, false, {}};
  EXPECT_EQ(RenderChangeEvent(change),
            "event: schedule\ndata: {\"server\":\"main\",\"board\":0,\"relay\":1,\"next_run\":null}\n\n");
  change.nextRun = NextRun{"<b>", 60};
  EXPECT_EQ(RenderChangeEvent(change),
            "event: schedule\ndata: {\"server\":\"main\",\"board\":0,\"relay\":1,\"next_run\":{\"name\":"
            "\"\\u003cb>\",\"at\":\"1970-01-01T00:01:00Z\",\"at_unix\":60}}\n\n");
}

}  // namespace
}  // namespace gatewaytest
