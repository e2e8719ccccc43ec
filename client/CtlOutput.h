// CtlOutput: how kestrovactl shows boards, names, counts, relay changes, the
// switches the server still has to make and the server's history of relay
// changes and the schedules it runs, as text for people or as JSON.
//
// Pure formatting onto a given stream; it owns nothing and talks to no
// server. Names are shown as the server sends them, with control bytes
// replaced (text) or as JSON strings (JsonText.h). Safe from any thread on
// distinct streams.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "KestrovaClient.h"

namespace kestrova {

// Everything kestrovactl shows about one board.
struct BoardView {
  int board = 0;
  std::string name;
  std::array<std::string, kRelaysPerBoard> relays;
  bool present = false;    // its serial port is open at the server
  std::uint8_t state = 0;  // meaningful when present
  // Relay kinds, when the tool was given the server's settings (bit n: relay n).
  std::uint8_t momentary = 0;
  std::uint8_t interlocked = 0;
  // The switch the server owes each relay, if any (its board must be present).
  std::array<std::optional<PendingSwitch>, kRelaysPerBoard> pending;
};

// A switch the server owes a relay, with the names it is shown by.
struct TimerView {
  PendingSwitch pending;
  std::string boardName;
  std::string relayName;
};

// One relay that changed between two polls.
struct RelayChange {
  std::string time;  // local time, "YYYY-MM-DD HH:MM:SS.mmm"
  int board = 0;
  std::string boardName;
  int relay = 0;
  std::string relayName;
  bool on = false;
};

// A board that went away or came back between two polls.
struct PresenceChange {
  std::string time;  // as in RelayChange
  int board = 0;
  std::string boardName;
  bool connected = false;
};

// One entry of the server's history of relay changes, with the relay's name
// when the tool knows it.
struct HistoryView {
  AuditEntry entry;
  std::optional<std::string> relayName;
};

// One schedule the server runs, with its relay's name when the tool knows it.
struct ScheduleView {
  ScheduleRun run;
  std::optional<std::string> relayName;
};

// What GetBoard tells of one board, with its name.
struct HealthView {
  BoardLink health;
  std::string name;
};

enum class Format { Text, Json };

void PrintCount(std::ostream& out, Format format, int count, int connected);
void PrintNames(std::ostream& out, Format format, const std::vector<BoardNames>& boards);
void PrintBoards(std::ostream& out, Format format, const std::vector<BoardView>& boards);
// One line per change; JSON output is one object per line.
void PrintChange(std::ostream& out, Format format, const RelayChange& change);
void PrintPresence(std::ostream& out, Format format, const PresenceChange& change);
void PrintHealth(std::ostream& out, Format format, const std::vector<HealthView>& boards);
// One line per pending switch, or a line saying there is none.
void PrintTimers(std::ostream& out, Format format, const std::vector<TimerView>& timers);
// One line per history entry in the order given, or a line saying there is
// none; JSON output is one array.
void PrintHistory(std::ostream& out, Format format, const std::vector<HistoryView>& entries);
// One line per schedule in the order given, or a line saying there is none;
// JSON output is one array.
void PrintSchedules(std::ostream& out, Format format, const std::vector<ScheduleView>& schedules);
// Marks on each view the switches among pending that fall on its relays.
void AttachPending(BoardView& view, const std::vector<PendingSwitch>& pending);
// A reply line that the shell could not decode, or the lack of any reply.
void PrintRawReply(std::ostream& out, Format format, const std::string& line);
void PrintNoReply(std::ostream& out, Format format);

// Text with control bytes replaced by '?', for terminals.
std::string Printable(const std::string& text);
// Milliseconds since the epoch as local time, "YYYY-MM-DD HH:MM:SS.mmm", and
// as UTC in ISO 8601, "YYYY-MM-DDTHH:MM:SS.mmmZ"; nullopt for a time the
// system's calendar cannot show.
std::optional<std::string> LocalTimeText(std::int64_t ms);
std::optional<std::string> UtcTimeText(std::int64_t ms);
// Seconds since the epoch as local time to the minute, "YYYY-MM-DD HH:MM";
// nullopt as above.
std::optional<std::string> LocalMinuteText(std::int64_t seconds);
// Milliseconds left as people read them, in whole seconds rounded up so that
// a switch still to come never shows as due, parts that are zero left out:
// "14m 59s", "1h", "2d 3h 1s".
std::string TimeLeft(std::uint32_t ms);

}  // namespace kestrova
