/*
 * Answers HTTP requests on the fleet with JSON and renders the same model as server-sent events.
 * HandleApi splits the path, finds a route in a fixed table, checks the role where the route
 * switches something, and calls one handler with a Context. Handlers that read servers, boards,
 * relays or schedules work on a snapshot; history and commands go through a fleet call whose
 * Outcome becomes a status. Helpers returning an optional response hand back something to answer
 * at once, and an empty one means carry on. The Write functions serve both the answers and the
 * events, so a change to one shows in both.
 */
#include "HttpApi.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

#include "Json.h"

namespace kestrova::gateway {

namespace {

// {"value_after": bool, "ms_left": n}, as it stands now.
void WriteTimer(JsonWriter& json, const PendingTimer& timer) {
  // The time left is worked out while rendering, against the steady clock, so the same pending
  // timer gives a smaller ms_left each time it is written and a change of the wall clock does not
  // disturb it.
  json.BeginObject()
      .Key("value_after")
      .Bool(timer.valueAfter)
      .Key("ms_left")
      .Int(MsLeft(timer, std::chrono::steady_clock::now()))
      .EndObject();
}

// {"at", "at_ms", "value", "cause"}: a relay's newest history entry.
void WriteLastChange(JsonWriter& json, const LastChange& last) {
  json.BeginObject()
      .Key("at")
      .String(IsoTimeMs(last.atMs))
      .Key("at_ms")
      .Int(last.atMs)
      .Key("value")
      .Bool(last.value)
      .Key("cause")
      .String(last.cause)
      .EndObject();
}

// {"name", "at", "at_unix"}: a relay's soonest scheduled run.
void WriteNextRun(JsonWriter& json, const NextRun& next) {
  json.BeginObject()
      .Key("name")
      .String(next.name)
      .Key("at")
      .String(IsoTimeSeconds(next.atUnix))
      .Key("at_unix")
      .Int(next.atUnix)
      .EndObject();
}

// A schedule's time: ISO 8601 UTC and Unix seconds, both null for 0 (none,
// or never).
void WriteScheduleTime(JsonWriter& json, const char* key, std::int64_t atUnix) {
  json.Key(key);
  // Zero and negative times both count as no time. The two keys are written either way, so a
  // client finds them in every entry and tests for null, not for absence.
  if (atUnix > 0) {
    json.String(IsoTimeSeconds(atUnix));
  } else {
    json.Null();
  }
  // The second key is derived from the first: "next_run" is followed by "next_run_unix", and
  // "last_run" by "last_run_unix".
  json.Key(std::string(key) + "_unix");
  if (atUnix > 0) {
    json.Int(atUnix);
  } else {
    json.Null();
  }
}

// "timer" only while a switch is pending, and "next_run" only while a
// schedule of the relay has one, so that a relay without them reads as it
// always has.
void WriteRelay(JsonWriter& json, int index, const RelayInfo& relay) {
  json.BeginObject()
      .Key("index")
      .Int(index)
      .Key("name")
      .String(relay.name)
      .Key("on")
      .Bool(relay.on)
      .Key("kind")
      .String(relay.momentary ? "momentary" : "toggling");
  // The key is written while the argument is evaluated, before WriteTimer's body runs, so the
  // object it writes becomes that key's value. The next two lines work the same way; each key
  // stays inside its condition because a key without a value would break the JSON.
  if (relay.timer) WriteTimer(json.Key("timer"), *relay.timer);
  if (relay.lastChange) WriteLastChange(json.Key("last_change"), *relay.lastChange);
  if (relay.nextRun) WriteNextRun(json.Key("next_run"), *relay.nextRun);
  json.EndObject();
}

// The relays are written even when the board is unavailable, with the values the model holds, so a
// client has to read "available" and "link" before it relies on "on" or "state".
void WriteBoard(JsonWriter& json, const BoardInfo& board) {
  json.BeginObject()
      .Key("index")
      .Int(board.index)
      .Key("name")
      .String(board.name)
      .Key("link")
      .String(LinkName(board.link))
      .Key("available")
      .Bool(board.available)
      .Key("state")
      .Int(board.state)
      .Key("relays")
      .BeginArray();
  // A relay's index is its position in the array, the same number that GetRelay and the command
  // paths take.
  for (int i = 0; i < kRelays; ++i) WriteRelay(json, i, board.relays[static_cast<std::size_t>(i)]);
  json.EndArray().EndObject();
}

// Used for a single server and, through RenderServers, for the full list and the snapshot event,
// so all of them share one layout.
void WriteServer(JsonWriter& json, const ServerInfo& server) {
  json.BeginObject().Key("name").String(server.name).Key("online").Bool(server.online).Key("boards").BeginArray();
  for (const auto& board : server.boards) WriteBoard(json, board);
  json.EndArray().EndObject();
}

// The path's parts between slashes, values of {placeholders} included.
struct Params {
  std::string server;
  // -1 stays only where the route's pattern has no such part; Match otherwise stores 0 to 999, or
  // 1000 for text that is no index.
  int board = -1;
  int relay = -1;
  std::string action;
};

// Holds references to HandleApi's arguments and its local Params, so it is valid only during the
// handler's call and must not be kept.
struct Context {
  Fleet& fleet;
  const ApiRequest& request;
  const Params& params;
};

using Handler = ApiResponse (*)(const Context&);

// A path pattern: literal parts, "{server}", "{board}", "{relay}", "{action}".
struct Route {
  const char* method;
  std::vector<std::string> pattern;
  bool switches;  // needs the operate role
  Handler handler;
};

// The first character is taken to be the leading slash and is skipped unread. "/servers/a/" gives
// "servers", "a" and an empty last part, which is dropped; "/" and an empty path give no parts. An
// empty part in the middle is kept, so "/servers//boards/1" does not pass for a shorter path.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing slash
  return parts;
}

// The highest board a history request may name: as high as a path's board.
constexpr int kMaxBoardParameter = 999;

// A small decimal index (0..999); -1 when the text is anything else.
int ParseIndex(const std::string& text) {
  // "12" gives 12 and "007" gives 7, while "", "-1", "1a" and "1000" give -1. The length limit
  // also keeps atoi from overflowing.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(text.c_str());  // NOLINT(cert-err34-c): one to three digits, checked above
}

// Compares part by part and fills params only when the entire pattern fits, so a failed match
// leaves the caller's params as they were.
bool Match(const Route& route, const std::vector<std::string>& parts, Params& params) {
  if (route.pattern.size() != parts.size()) return false;
  Params found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& want = route.pattern[i];
    if (want == "{server}") {
      if (parts[i].empty()) return false;
      found.server = parts[i];
    } else if (want == "{board}") {
      found.board = ParseIndex(parts[i]);
      // 1000 is above anything ParseIndex returns, so it cannot be mistaken for an index the
      // client gave. A path such as "/servers/a/boards/x" thus reaches its handler and is answered
      // "unknown board" instead of "no such resource".
      if (found.board < 0) found.board = 1000;  // matches, then reported unknown
    } else if (want == "{relay}") {
      found.relay = ParseIndex(parts[i]);
      if (found.relay < 0) found.relay = 1000;
    } else if (want == "{action}") {
      found.action = parts[i];
    } else if (want != parts[i]) {
      return false;
    }
  }
  params = found;
  return true;
}

ApiResponse Json(int status, const JsonWriter& json) { return ApiResponse{status, json.Text(), {}}; }

// Ok leaves the switch and reaches the success answer below. An outcome without a case of its own
// would get there too and be reported as a success, so a new Outcome value needs a case here.
ApiResponse FromOutcome(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: break;
    case Outcome::UnknownServer: return ApiError(404, "unknown server");
    case Outcome::UnknownBoard: return ApiError(404, "unknown board");
    case Outcome::UnknownRelay: return ApiError(404, "unknown relay");
    case Outcome::BadValue: return ApiError(400, "value out of range");
    case Outcome::Unavailable: return ApiError(503, "board unavailable");
    case Outcome::Unreachable: return ApiError(503, "server unreachable");
    // The text speaks of timers, so a caller for which Unsupported means something else handles it
    // before coming here, as GetHistory does.
    case Outcome::Unsupported: return ApiError(501, "the server does not know timers");
  }
  JsonWriter json;
  json.BeginObject().Key("ok").Bool(true).EndObject();
  return Json(200, json);
}

// Finds the server and board of params in a snapshot; an error otherwise.
struct Located {
  // server and board point into this vector, so it must stay unchanged for as long as they are
  // used. That is why Locate fills a Located owned by the handler instead of returning pointers
  // alone.
  std::vector<ServerInfo> servers;
  const ServerInfo* server = nullptr;
  const BoardInfo* board = nullptr;
};

// Returns the 404 to answer, or nothing once where is filled. Only the server is looked up when
// wantBoard is false, and board then stays null. The relay number is not checked here.
std::optional<ApiResponse> Locate(const Context& context, Located& where, bool wantBoard) {
  where.servers = context.fleet.Snapshot();
  for (const auto& server : where.servers) {
    if (server.name == context.params.server) where.server = &server;
  }
  if (where.server == nullptr) return ApiError(404, "unknown server");
  if (!wantBoard) return std::nullopt;
  for (const auto& board : where.server->boards) {
    if (board.index == context.params.board) where.board = &board;
  }
  if (where.board == nullptr) return ApiError(404, "unknown board");
  return std::nullopt;
}

ApiResponse GetServers(const Context& context) { return ApiResponse{200, RenderServers(context.fleet.Snapshot()), {}}; }

ApiResponse GetServer(const Context& context) {
  Located where;
  if (auto error = Locate(context, where, false)) return *error;
  JsonWriter json;
  WriteServer(json, *where.server);
  return Json(200, json);
}

ApiResponse GetBoard(const Context& context) {
  Located where;
  if (auto error = Locate(context, where, true)) return *error;
  JsonWriter json;
  WriteBoard(json, *where.board);
  return Json(200, json);
}

ApiResponse GetRelay(const Context& context) {
  Located where;
  if (auto error = Locate(context, where, true)) return *error;
  // Has to come before the array is indexed: the path may have named any number up to 999, or
  // carry the 1000 that Match stores for bad text.
  if (context.params.relay < 0 || context.params.relay >= kRelays) return ApiError(404, "unknown relay");
  JsonWriter json;
  WriteRelay(json, context.params.relay, where.board->relays[static_cast<std::size_t>(context.params.relay)]);
  return Json(200, json);
}

// Who the server records the request's switching for; the session makes
// the name safe for the protocol.
std::string Actor(const Context& context) { return "http:" + context.request.user; }

// A query parameter given as a whole number within [low, high]: *value set
// when present; the 400 to answer when present but anything else, or given
// twice.
std::optional<ApiResponse> QueryNumber(const Context& context, const char* name, int low, int high,
                                       std::optional<int>* value) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  for (const auto& parameter : context.request.query) {
    // Parameters with other names are passed over without an error.
    if (parameter.first != name) continue;
    // *value must be empty when the function is called, since a value already there is taken as a
    // first occurrence. This test precedes the one on the text, so "limit=5&limit=x" is answered
    // as given twice.
    if (*value) return ApiError(400, std::string("\"") + name + "\" is given twice");
    const std::string& text = parameter.second;
    // Seven digits hold every bound here; more cannot be in range.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
      return ApiError(400, std::string("\"") + name + "\" must be a whole number from " + range);
    }
    // The text is at most 9999999 here, which fits an int, so the range can be tested after the
    // conversion.
    const int number = std::atoi(text.c_str());  // NOLINT(cert-err34-c): one to seven digits, checked above
    if (number < low || number > high) {
      return ApiError(400, std::string("\"") + name + "\" must be a whole number from " + range);
    }
    *value = number;
  }
  return std::nullopt;
}

// The newest entries of the server's history of relay changes, newest first;
// board and relay narrow it, limit says how many (50 unless given).
ApiResponse GetHistory(const Context& context) {
  std::optional<int> limit;
  std::optional<int> board;
  std::optional<int> relay;
  if (auto error = QueryNumber(context, "limit", 1, protocol::kMaxAuditCount, &limit)) return *error;
  if (auto error = QueryNumber(context, "board", 0, kMaxBoardParameter, &board)) return *error;
  if (auto error = QueryNumber(context, "relay", 0, kRelays - 1, &relay)) return *error;
  // A board alone narrows the history to that board, but a relay number means nothing until its
  // board is known.
  if (relay && !board) return ApiError(400, "\"relay\" needs \"board\"");
  // The server is not looked up here: an unknown name comes back as an outcome and turns into the
  // 404 in FromOutcome.
  const History history =
      context.fleet.GetHistory(context.params.server, limit.value_or(protocol::kDefaultAuditCount), board, relay);
  switch (history.outcome) {
    case Outcome::Ok: break;
    case Outcome::Unsupported: return ApiError(501, "the server keeps no history");
    default: return FromOutcome(history.outcome);
  }
  JsonWriter json;
  // The answer is a bare array, and an empty history gives an empty array with status 200, not an
  // error.
  json.BeginArray();
  for (const AuditEntry& entry : history.entries) {
    json.BeginObject()
        .Key("at")
        .String(IsoTimeMs(entry.atMs))
        .Key("at_ms")
        .Int(entry.atMs)
        .Key("board")
        .Int(entry.board)
        .Key("relay")
        .Int(entry.relay)
        .Key("value")
        .Bool(entry.value)
        .Key("cause")
        .String(entry.cause)
        .EndObject();
  }
  json.EndArray();
  return Json(200, json);
}

// The schedules the server runs, in its settings' order, as the session last
// read them; the session asks again at least once a minute.
ApiResponse GetSchedules(const Context& context) {
  Located where;
  if (auto error = Locate(context, where, false)) return *error;
  // Tested before the schedules flag, so a server that is away gets the temporary 503 and neither
  // the lasting 501 nor a list read before it went. An online server with the flag set and no runs
  // gets an empty array.
  if (!where.server->online) return ApiError(503, "server unreachable");
  if (!where.server->schedules) return ApiError(501, "the server runs no schedules");
  JsonWriter json;
  json.BeginArray();
  for (const ScheduleRun& run : where.server->scheduleRuns) {
    json.BeginObject().Key("board").Int(run.board).Key("relay").Int(run.relay).Key("name").String(run.name);
    WriteScheduleTime(json, "next_run", run.nextRun);
    WriteScheduleTime(json, "last_run", run.lastRun);
    json.EndObject();
  }
  json.EndArray();
  return Json(200, json);
}

// The body as a JSON object, or the 400 to answer.
std::optional<ApiResponse> BodyObject(const Context& context, JsonValue& body) {
  // body is replaced only on success. Text that does not parse and JSON of another type, such as
  // an array or a number, get the same 400. Handlers whose body is optional test for an empty one
  // before they call this.
  auto parsed = ParseJson(context.request.body);
  if (!parsed || parsed->type != JsonValue::Type::Object) return ApiError(400, "body must be a JSON object");
  body = std::move(*parsed);
  return std::nullopt;
}

ApiResponse PutState(const Context& context) {
  JsonValue body;
  if (auto error = BodyObject(context, body)) return *error;
  const JsonValue* state = body.Find("state");
  // The tests run left to right, so the type is known before number is read. 3.0 passes as 3,
  // while 1.5, -1 and 256 are refused. The range must be settled before the cast below, because
  // converting a double that does not fit the byte is undefined.
  if (state == nullptr || state->type != JsonValue::Type::Number || state->number != std::floor(state->number) ||
      state->number < 0 || state->number > 255) {
    return ApiError(400, "\"state\" must be a whole number from 0 to 255");
  }
  const auto& p = context.params;
  // The board number goes to the fleet as the path gave it; an unknown one comes back as an
  // outcome.
  return FromOutcome(
      context.fleet.SetState(p.server, p.board, static_cast<std::uint8_t>(state->number), Actor(context)));
}

// "seconds" of a pulse body, in tenths; -1 when missing or out of range.
int PulseTenths(const JsonValue& body) {
  const JsonValue* seconds = body.Find("seconds");
  if (seconds == nullptr || seconds->type != JsonValue::Type::Number) return -1;
  // Most decimal tenths have no exact binary form, so the product may miss a whole number by a
  // hair; the tolerance below accepts that and still refuses finer steps. 2.5 gives 25 and is
  // accepted, while 0.25 gives 2.5, which lies 0.5 from its rounded value, and returns -1.
  const double tenths = seconds->number * 10;
  const double rounded = std::round(tenths);
  if (std::fabs(tenths - rounded) > 1e-6 || rounded < kMinPulseTenths || rounded > kMaxPulseTenths) return -1;
  return static_cast<int>(rounded);
}

// A hold is a pulse the caller renews: the server switches the relay off by
// itself once a lease passes without a renewal, so a client that goes away
// never leaves it on. The body is optional; without "seconds" the lease is
// the default one.
ApiResponse PostHold(const Context& context) {
  const auto& p = context.params;
  int tenths = kDefaultHoldTenths;
  if (!context.request.body.empty()) {
    JsonValue body;
    if (auto error = BodyObject(context, body)) return *error;
    // Only a missing "seconds" keeps the default. One that is present but of the wrong type or out
    // of range makes tenths -1 and is refused, so a client's mistake is not covered up by the
    // default lease.
    if (body.Find("seconds") != nullptr) tenths = PulseTenths(body);
    if (tenths < 0) return ApiError(400, "\"seconds\" must be 0.1 to 25.5 in steps of 0.1");
  }
  // The same fleet call as the pulse action makes; the two differ only in that a pulse must state
  // its seconds.
  return FromOutcome(context.fleet.Pulse(p.server, p.board, p.relay, tenths, Actor(context)));
}

// "seconds" of a timer body: a whole number within the server's bounds; -1
// otherwise.
int TimerSeconds(const JsonValue& body) {
  // The bounds are compared as doubles before the cast, so a huge number is refused here and does
  // not overflow the int. 90 gives 90; 1.5 and 0 give -1.
  const JsonValue* seconds = body.Find("seconds");
  if (seconds == nullptr || seconds->type != JsonValue::Type::Number ||
      seconds->number != std::floor(seconds->number) ||
      seconds->number < static_cast<double>(protocol::kMinTimerSeconds) ||
      seconds->number > static_cast<double>(protocol::kMaxTimerSeconds)) {
    return -1;
  }
  return static_cast<int>(seconds->number);
}

// on and off with {"seconds": n}: the server switches the relay back once
// they have passed. Without a body, or without "seconds", a plain switch.
std::optional<ApiResponse> PostTimed(const Context& context) {
  // An empty result means the request is a plain switch and PostRelay goes on with it; otherwise
  // it holds the final answer, be it a 400 or the outcome of the timed switch.
  const auto& p = context.params;
  if (context.request.body.empty()) return std::nullopt;
  JsonValue body;
  // A body that is sent must be a JSON object even for a plain switch, so malformed text is
  // refused before anything is switched.
  if (auto error = BodyObject(context, body)) return *error;
  if (body.Find("seconds") == nullptr) return std::nullopt;
  const int seconds = TimerSeconds(body);
  if (seconds < 0) return ApiError(400, "\"seconds\" must be a whole number from 1 to 604800");
  // PostRelay calls this for "on" and "off" only, so anything but "on" means off. "on" with 90
  // seconds switches on now and back after 90 seconds.
  return FromOutcome(context.fleet.SetTimer(p.server, p.board, p.relay, p.action == "on", seconds, Actor(context)));
}

ApiResponse PostRelay(const Context& context) {
  const auto& p = context.params;
  Fleet& fleet = context.fleet;
  // hold, pulse and the timed forms of on and off read the body and are dealt with first; plain on
  // and off fall through to the table with toggle, press and release, which do not look at it.
  if (p.action == "hold") return PostHold(context);
  if (p.action == "on" || p.action == "off") {
    if (auto timed = PostTimed(context)) return *timed;
  }
  if (p.action == "pulse") {
    JsonValue body;
    if (auto error = BodyObject(context, body)) return *error;
    const int tenths = PulseTenths(body);
    if (tenths < 0) return ApiError(400, "\"seconds\" must be 0.1 to 25.5 in steps of 0.1");
    return FromOutcome(fleet.Pulse(p.server, p.board, p.relay, tenths, Actor(context)));
  }
  using Action = std::function<Outcome(Fleet&, const Params&, const std::string&)>;
  // Built once, on the first request that gets here, and shared by later ones. The functions
  // capture nothing and take the request's data as arguments, because the table outlives each
  // request.
  static const std::vector<std::pair<std::string, Action>> actions = {
      {"on",
       [](Fleet& f, const Params& q, const std::string& a) { return f.SetRelay(q.server, q.board, q.relay, true, a); }},
      {"off", [](Fleet& f, const Params& q,
                 const std::string& a) { return f.SetRelay(q.server, q.board, q.relay, false, a); }},
      {"toggle",
       [](Fleet& f, const Params& q, const std::string& a) { return f.Toggle(q.server, q.board, q.relay, a); }},
      {"press", [](Fleet& f, const Params& q, const std::string& a) { return f.Press(q.server, q.board, q.relay, a); }},
      {"release",
       [](Fleet& f, const Params& q, const std::string& a) { return f.Release(q.server, q.board, q.relay, a); }},
  };
  for (const auto& action : actions) {
    if (action.first == p.action) return FromOutcome(action.second(fleet, p, Actor(context)));
  }
  return ApiError(404, "unknown action (on, off, toggle, press, release, pulse)");
}

// The first route that fits both path and method wins. No path here fits two patterns, so the
// order is free; it would start to matter if a placeholder were added beside a literal at the same
// place, as next to "history" and "schedules".
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"GET", {"servers"}, false, GetServers},
      {"GET", {"servers", "{server}"}, false, GetServer},
      {"GET", {"servers", "{server}", "history"}, false, GetHistory},
      {"GET", {"servers", "{server}", "schedules"}, false, GetSchedules},
      {"GET", {"servers", "{server}", "boards", "{board}"}, false, GetBoard},
      {"PUT", {"servers", "{server}", "boards", "{board}", "state"}, true, PutState},
      {"GET", {"servers", "{server}", "boards", "{board}", "relays", "{relay}"}, false, GetRelay},
      {"POST", {"servers", "{server}", "boards", "{board}", "relays", "{relay}", "{action}"}, true, PostRelay},
  };
  return routes;
}

}  // namespace

// The status stands in the body as well as in the response, so a client that keeps only the text
// still has it.
ApiResponse ApiError(int status, const std::string& message) {
  JsonWriter json;
  json.BeginObject().Key("error").String(message).Key("status").Int(status).EndObject();
  return ApiResponse{status, json.Text(), {}};
}

ApiResponse HandleApi(Fleet& fleet, const ApiRequest& request) {
  // HEAD is routed as GET and gets the same response, text included.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  const auto parts = SplitPath(request.path);
  std::string allow;
  for (const auto& route : Routes()) {
    Params params;
    if (!Match(route, parts, params)) continue;
    if (method != route.method) {
      // The path is known but not with this method, so the method it does take is noted and the
      // search goes on. POST to "/servers" ends with allow set to "GET" and a 405.
      allow += allow.empty() ? route.method : std::string(", ") + route.method;
      continue;
    }
    // Checked after path and method but before the handler, so a refused user has no body parsed
    // and nothing switched, and gets this 403 even for an unknown action. Routes that only read
    // are open to either role.
    if (route.switches && request.role != Role::Operate) return ApiError(403, "this user may not switch relays");
    return route.handler(Context{fleet, request, params});
  }
  // A noted method proves that the path exists, which separates a 405 from the 404 below.
  if (!allow.empty()) {
    ApiResponse response = ApiError(405, "method not allowed here");
    response.allow = allow;
    return response;
  }
  return ApiError(404, "no such resource");
}

std::string RenderServers(const std::vector<ServerInfo>& servers) {
  JsonWriter json;
  json.BeginObject().Key("servers").BeginArray();
  for (const auto& server : servers) WriteServer(json, server);
  json.EndArray().EndObject();
  return json.Text();
}

std::string RenderSnapshotEvent(const std::vector<ServerInfo>& servers) {
  // The empty line ends the event. The JSON has to stay on one line, since a raw line break in it
  // would end the data field early.
  return "event: snapshot\ndata: " + RenderServers(servers) + "\n\n";
}

std::string RenderChangeEvent(const Change& change) {
  JsonWriter json;
  json.BeginObject().Key("server").String(change.server);
  // The name for RelayState, which does not set one; the other kinds replace it. The event line
  // comes first in the result but is known only after the switch, so the text is put together at
  // the end.
  const char* event = "relay";
  switch (change.kind) {
    case Change::Kind::ServerOnline:
    case Change::Kind::ServerOffline:
      event = "server";
      json.Key("online").Bool(change.kind == Change::Kind::ServerOnline);
      break;
    case Change::Kind::BoardAvailable:
    case Change::Kind::BoardUnavailable:
      event = "board";
      json.Key("board").Int(change.board).Key("available").Bool(change.kind == Change::Kind::BoardAvailable);
      break;
    case Change::Kind::RelayState:
      json.Key("board").Int(change.board).Key("relay").Int(change.relay).Key("on").Bool(change.on);
      break;
    case Change::Kind::RelayHistory:
      event = "history";
      // The key is already written, so both branches below must write a value. Null tells the
      // client that the relay has no such entry any more, where WriteRelay would leave the key
      // out; the schedule and timer events do the same.
      json.Key("board").Int(change.board).Key("relay").Int(change.relay).Key("last_change");
      if (change.lastChange) {
        WriteLastChange(json, *change.lastChange);
      } else {
        json.Null();
      }
      break;
    case Change::Kind::RelaySchedule:
      event = "schedule";
      json.Key("board").Int(change.board).Key("relay").Int(change.relay).Key("next_run");
      if (change.nextRun) {
        WriteNextRun(json, *change.nextRun);
      } else {
        json.Null();
      }
      break;
    case Change::Kind::RelayTimer:
      event = "timer";
      json.Key("board").Int(change.board).Key("relay").Int(change.relay).Key("timer");
      if (change.timer) {
        // ms_left is taken when the event is rendered, not when the change was seen, so it is
        // right only for an event that is sent without delay.
        WriteTimer(json, *change.timer);
      } else {
        json.Null();
      }
      break;
  }
  json.EndObject();
  return std::string("event: ") + event + "\ndata: " + json.Text() + "\n\n";
}

}  // namespace kestrova::gateway
