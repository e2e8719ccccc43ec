// Fleet: the gateway's live model of every Kestrova server it drives, and the
// one way its front ends (MQTT, HTTP) read and switch relays.
//
// A Fleet owns one session per configured server (each on its own thread,
// logged in through the client library, polling GetState and GetBoard,
// reconnecting with back-off). Front ends read consistent copies with
// Snapshot and learn of changes through listeners; they switch relays through
// the command methods, which send one command line on that server's session
// and return once the server has answered (or the limit has passed).
//
// Every command names who it is for (an actor: "http:anna", "mqtt"); the
// server records the relay changes it makes with that name. The history of
// changes is read through History; each relay's newest entry is in the model.
// The schedules a server runs are in the model as the server last told them,
// with each scheduled relay's soonest run.
//
// Thread-safety: every method may be called from any thread. Listeners are
// called on a session thread, in the order the changes were seen, never with
// the model's lock held; they must return quickly (queue, do not block).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DurationHistogram.h"
#include "Protocol.h"

namespace kestrova::gateway {

constexpr int kRelays = 8;

// A board's link as GetBoard reports it.
using protocol::LinkState;

// A switch the server owes a relay: the end of a pulse, an auto-off or a
// timer. Due on this process's steady clock, as estimated from the server's
// "milliseconds left" when its reply arrived; an estimate that moves by a
// second or less is not taken, so that the model only changes when the end
// itself does.
struct PendingTimer {
  bool valueAfter = false;
  std::chrono::steady_clock::time_point due{};
  bool operator==(const PendingTimer& other) const { return valueAfter == other.valueAfter && due == other.due; }
  bool operator!=(const PendingTimer& other) const { return !(*this == other); }
};

// Milliseconds until timer is due at now; 0 once it is.
inline std::uint32_t MsLeft(const PendingTimer& timer, std::chrono::steady_clock::time_point now) {
  if (timer.due <= now) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now).count());
}

// One entry of a server's history of relay changes.
using protocol::AuditEntry;

// A relay's newest change as the server's history has it.
struct LastChange {
  std::int64_t atMs = 0;  // Unix time, milliseconds, on the server's clock
  bool value = false;     // the relay's state after it
  std::string cause;      // "tcp 10.0.0.2:40312 SetRelay http:anna", "board", ...
  bool operator==(const LastChange& other) const {
    return atMs == other.atMs && value == other.value && cause == other.cause;
  }
  bool operator!=(const LastChange& other) const { return !(*this == other); }
};

// A time in Unix milliseconds as ISO 8601 UTC with milliseconds
// ("2026-12-18T07:03:11.250Z"); empty for a time the C library cannot show.
inline std::string IsoTimeMs(std::int64_t atMs) {
  const auto when = static_cast<std::time_t>(atMs / 1000);
  std::tm utc{};
  char text[48] = "";
  if (atMs < 0 || gmtime_r(&when, &utc) == nullptr) return "";
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  if (length == 0) return "";
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(atMs % 1000));
  return text;
}

// A time in Unix seconds as ISO 8601 UTC ("2026-12-18T16:05:00Z"); empty for
// a time the C library cannot show.
inline std::string IsoTimeSeconds(std::int64_t atUnix) {
  const auto when = static_cast<std::time_t>(atUnix);
  std::tm utc{};
  char text[48] = "";
  if (atUnix < 0 || static_cast<std::int64_t>(when) != atUnix || gmtime_r(&when, &utc) == nullptr) return "";
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return "";
  return text;
}

// One schedule the server runs: board, relay, name, next and last run in
// Unix seconds (0: none, or never).
using protocol::ScheduleRun;

// The soonest run of the schedules on one relay.
struct NextRun {
  std::string name;         // the schedule's name
  std::int64_t atUnix = 0;  // Unix seconds, on the server's clock
  bool operator==(const NextRun& other) const { return name == other.name && atUnix == other.atUnix; }
  bool operator!=(const NextRun& other) const { return !(*this == other); }
};

struct RelayInfo {
  std::string name;
  bool on = false;
  bool momentary = false;
  std::optional<PendingTimer> timer;     // only from a server that reports them
  std::optional<LastChange> lastChange;  // only from a server that keeps a history, once it has an entry
  std::optional<NextRun> nextRun;        // only from a server that runs schedules, while one here has a next run
};

struct BoardInfo {
  int index = 0;
  std::string name;
  LinkState link = LinkState::Down;
  // Server online and link Answering: the board's state can be trusted.
  bool available = false;
  std::uint8_t state = 0;  // bit n set: relay n on
  std::uint8_t mask = 0;   // bit n set: relay n momentary
  std::array<RelayInfo, kRelays> relays;
};

// A board's link as the front ends name it (the API, the link topic, the
// metrics): "answering", "silent", "not-open".
const char* LinkName(LinkState link);

struct ServerInfo {
  std::string name;                         // the name given in the gateway's settings
  bool online = false;                      // logged in and answering
  std::vector<BoardInfo> boards;            // every configured board, in index order
  bool timers = false;                      // the server knows SetTimer and reports pending switches
  bool history = false;                     // the server keeps a history of relay changes (GetAudit)
  bool schedules = false;                   // the server runs schedules (GetSched)
  std::vector<ScheduleRun> scheduleRuns{};  // as the server last told them, in its settings' order
};

// What a command came to. Front ends map these to their own replies.
enum class Outcome {
  Ok,
  UnknownServer,
  UnknownBoard,  // no such configured board
  UnknownRelay,  // relay outside 0..7
  BadValue,      // duration or state out of range
  Unavailable,   // board configured but not present (link down)
  Unreachable,   // server offline, busy past the time limit, or no answer in time
  Unsupported,   // the server does not know the word (a timer or the history on an older server)
};

// A part of a server's history: its entries, newest first, when outcome is Ok.
struct History {
  Outcome outcome = Outcome::Ok;
  std::vector<AuditEntry> entries;
};

// One change seen by a session.
struct Change {
  enum class Kind {
    ServerOnline,      // logged in again; boards may have changed: re-read Snapshot
    ServerOffline,     // session lost; every board of it is unavailable
    BoardAvailable,    // board: link back to Answering
    BoardUnavailable,  // board: link lost or server gone
    RelayState,        // board, relay, on
    RelayTimer,        // board, relay, timer: a pending switch appeared, ended or moved
    RelayHistory,      // board, relay, lastChange: the relay's newest history entry is another
    RelaySchedule,     // board, relay, nextRun: the relay's soonest scheduled run is another
  };
  Kind kind = Kind::RelayState;
  std::string server;
  int board = -1;
  int relay = -1;
  bool on = false;
  std::optional<PendingTimer> timer;       // RelayTimer: the pending switch; none once it ended
  std::optional<LastChange> lastChange{};  // RelayHistory
  std::optional<NextRun> nextRun{};        // RelaySchedule; none once no schedule of the relay has a next run
};

using Listener = std::function<void(const Change&)>;

// What one server's session has counted since the gateway started.
struct SessionCounts {
  std::string server;
  std::uint64_t reconnects = 0;  // logins after the first one
  DurationCounts commands;       // each command's exchange with the server, sent to answered
};

class Fleet {
 public:
  virtual ~Fleet() = default;

  virtual std::vector<ServerInfo> Snapshot() const = 0;
  // Returns an id for Unsubscribe. After Unsubscribe returns, the listener is
  // never called again.
  virtual int Subscribe(Listener listener) = 0;
  virtual void Unsubscribe(int id) = 0;

  // Switches through the server's own words: SetRelay, SetPulse, SetPress,
  // SetRelea, SetState, SetTimer. Toggle reads the relay's state from the server and
  // sends SetRelay with its opposite, both in one hold of the session, so
  // that concurrent toggles compose. tenths: 1..255. actor: who the command
  // is for ("http:<user>", "mqtt"); empty for nobody.
  virtual Outcome SetRelay(const std::string& server, int board, int relay, bool on, const std::string& actor) = 0;
  virtual Outcome Toggle(const std::string& server, int board, int relay, const std::string& actor) = 0;
  virtual Outcome Press(const std::string& server, int board, int relay, const std::string& actor) = 0;
  virtual Outcome Release(const std::string& server, int board, int relay, const std::string& actor) = 0;
  virtual Outcome Pulse(const std::string& server, int board, int relay, int tenths, const std::string& actor) = 0;
  virtual Outcome SetState(const std::string& server, int board, std::uint8_t state, const std::string& actor) = 0;
  // Switches the relay to value now; the server switches it back once
  // seconds (1..604800) have passed. Unsupported on a server without timers.
  virtual Outcome SetTimer(const std::string& server, int board, int relay, bool value, int seconds,
                           const std::string& actor) = 0;
  // The newest count (1..protocol::kMaxAuditCount) entries of the server's
  // history, of every relay, of one board, or of one relay of it (a relay
  // only with a board). Unsupported on a server that keeps none; BadValue
  // for a count out of range.
  virtual History GetHistory(const std::string& server, int count, std::optional<int> board,
                             std::optional<int> relay) = 0;
  // Each server's counts, in the order of Snapshot; none from a Fleet that
  // keeps no counts.
  virtual std::vector<SessionCounts> Counts() const { return {}; }
};

}  // namespace kestrova::gateway
