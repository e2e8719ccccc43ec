/*
 * Writes query results and live changes to a stream, as lines for people or as one JSON object
 * ended by a newline. The Print functions branch on the format first; the private helpers below
 * them build the pieces that several outputs share, such as relay lists, headings and times. Names
 * and causes go through Printable in text and through JsonString in JSON, so a control character
 * in them cannot upset a text line. AttachPending has to run before PrintBoards if pending
 * switches are to be shown. No state is kept between calls, and stream errors are left for the
 * caller to check.
 */
#include "CtlOutput.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "JsonText.h"

namespace kestrova {

namespace {

// Takes an unsigned char so that bytes from 0x80 up, such as those of UTF-8 letters, do not turn
// negative and count as below 0x20.
bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Bit n stands for relay n: state 5 (binary 101) has relays 0 and 2 on. The momentary and
// interlocked masks use the same layout.
bool RelayOn(std::uint8_t state, int relay) { return ((state >> relay) & 1U) != 0; }

// Measures the names as Printable shows them, the same form TextRelay pads.
std::size_t WidestName(const std::array<std::string, kRelaysPerBoard>& relays) {
  std::size_t width = 0;
  for (const std::string& name : relays) {
    width = std::max(width, Printable(name).size());
  }
  return width;
}

// Leaves the line open, since callers add different endings: a bare line end, a note that the
// board is not connected, or its health.
void TextBoardHeading(std::ostream& out, int board, const std::string& name) {
  out << "Board " << board << ": " << Printable(name);
}

// "  relay 3  Door lock" padded to width, so that the on/off column lines up.
void TextRelay(std::ostream& out, int relay, const std::string& name, std::size_t width) {
  const std::string shown = Printable(name);
  out << "  relay " << relay << "  " << shown;
  // Besides skipping needless padding, this keeps the unsigned subtraction from wrapping round
  // when the name is longer than width. PrintNames passes 0 to get no padding.
  if (width > shown.size()) {
    out << std::string(width - shown.size(), ' ');
  }
}

// A null state gives the names alone. With a state, "on" is present for each relay, but
// "momentary", "interlocked" and the pair "switchTo" and "switchInMs" appear just when they apply,
// so a reader must take a missing key as false or none.
void JsonRelayNames(std::ostream& out, const std::array<std::string, kRelaysPerBoard>& relays, const BoardView* state) {
  out << "\"relays\":[";
  for (int relay = 0; relay < kRelaysPerBoard; ++relay) {
    out << (relay == 0 ? "" : ",") << "{\"relay\":" << relay
        << ",\"name\":" << JsonString(relays[static_cast<std::size_t>(relay)]);
    if (state != nullptr) {
      out << ",\"on\":" << (RelayOn(state->state, relay) ? "true" : "false");
      if (RelayOn(state->momentary, relay)) out << ",\"momentary\":true";
      if (RelayOn(state->interlocked, relay)) out << ",\"interlocked\":true";
      const std::optional<PendingSwitch>& pending = state->pending[static_cast<std::size_t>(relay)];
      if (pending) {
        out << ",\"switchTo\":" << (pending->valueAfter ? "true" : "false") << ",\"switchInMs\":" << pending->msLeft;
      }
    }
    out << "}";
  }
  out << "]";
}

// A board that is not connected has no "state" or "relays" keys at all, rather than values that
// could be mistaken for real ones.
void JsonBoard(std::ostream& out, const BoardView& view) {
  out << "{\"board\":" << view.board << ",\"name\":" << JsonString(view.name)
      << ",\"connected\":" << (view.present ? "true" : "false");
  if (view.present) {
    // The cast makes the byte print as a number; streamed as it is, a std::uint8_t comes out as a
    // character, 65 as "A". The comma at the end leads into the "relays" key written next.
    out << ",\"state\":" << static_cast<unsigned>(view.state) << ",";
    JsonRelayNames(out, view.relays, &view);
  }
  out << "}";
}

// Prints a heading and one line per relay, with notes after the on/off column, for example
// "momentary, interlocked  (off in 5s)". A board that is not connected gets the heading alone.
void TextBoard(std::ostream& out, const BoardView& view) {
  TextBoardHeading(out, view.board, view.name);
  if (!view.present) {
    out << " (not connected)\n";
    return;
  }
  out << "\n";
  const std::size_t width = WidestName(view.relays);
  for (int relay = 0; relay < kRelaysPerBoard; ++relay) {
    TextRelay(out, relay, view.relays[static_cast<std::size_t>(relay)], width);
    out << "  " << (RelayOn(view.state, relay) ? "on" : "off");
    const bool momentary = RelayOn(view.momentary, relay);
    const bool interlocked = RelayOn(view.interlocked, relay);
    std::string notes = std::string(momentary ? "momentary" : "") + (momentary && interlocked ? ", " : "") +
                        (interlocked ? "interlocked" : "");
    const std::optional<PendingSwitch>& pending = view.pending[static_cast<std::size_t>(relay)];
    if (pending) {
      notes += std::string(notes.empty() ? "" : "  ") + "(" + (pending->valueAfter ? "on" : "off") + " in " +
               TimeLeft(pending->msLeft) + ")";
    }
    if (!notes.empty()) {
      // "on" is one character shorter than "off", so one more blank keeps the notes in a column.
      // Relays without notes get no trailing blanks.
      out << (RelayOn(view.state, relay) ? "   " : "  ") << notes;
    }
    out << "\n";
  }
}

}  // namespace

// Replaces control bytes one for one, so the length is unchanged and widths computed from the
// result hold. Without it a line break in a name would split the output line.
std::string Printable(const std::string& text) {
  std::string shown = text;
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); }, '?');
  return shown;
}

void PrintCount(std::ostream& out, Format format, int count, int connected) {
  if (format == Format::Json) {
    out << "{\"count\":" << count << ",\"connected\":" << connected << "}\n";
    return;
  }
  // 1 takes the singular; 0 reads "0 boards".
  out << count << (count == 1 ? " board" : " boards") << " (" << connected << " connected)\n";
}

void PrintNames(std::ostream& out, Format format, const std::vector<BoardNames>& boards) {
  if (format == Format::Json) {
    out << "{\"boards\":[";
    for (std::size_t i = 0; i < boards.size(); ++i) {
      out << (i == 0 ? "" : ",") << "{\"board\":" << boards[i].board << ",\"name\":" << JsonString(boards[i].name)
          << ",";
      // A null state, because BoardNames says nothing about which relays are on.
      JsonRelayNames(out, boards[i].relays, nullptr);
      out << "}";
    }
    out << "]}\n";
    return;
  }
  for (const BoardNames& board : boards) {
    TextBoardHeading(out, board.board, board.name);
    out << "\n";
    for (int relay = 0; relay < kRelaysPerBoard; ++relay) {
      TextRelay(out, relay, board.relays[static_cast<std::size_t>(relay)], 0);
      out << "\n";
    }
  }
}

void PrintBoards(std::ostream& out, Format format, const std::vector<BoardView>& boards) {
  if (format == Format::Json) {
    out << "{\"boards\":[";
    for (std::size_t i = 0; i < boards.size(); ++i) {
      out << (i == 0 ? "" : ",");
      JsonBoard(out, boards[i]);
    }
    out << "]}\n";
    return;
  }
  for (const BoardView& view : boards) {
    TextBoard(out, view);
  }
}

void PrintChange(std::ostream& out, Format format, const RelayChange& change) {
  if (format == Format::Json) {
    std::string time = change.time;
    // Puts a T between date and time, as ISO 8601 has it. The time is otherwise passed on as
    // received, with no zone added.
    std::replace(time.begin(), time.end(), ' ', 'T');
    out << "{\"time\":" << JsonString(time) << ",\"board\":" << change.board
        << ",\"boardName\":" << JsonString(change.boardName) << ",\"relay\":" << change.relay
        << ",\"relayName\":" << JsonString(change.relayName) << ",\"on\":" << (change.on ? "true" : "false") << "}\n";
    return;
  }
  out << change.time << "  board " << change.board << " " << Printable(change.boardName) << "  relay " << change.relay
      << " " << Printable(change.relayName) << "  " << (change.on ? "on" : "off") << "\n";
}

void PrintPresence(std::ostream& out, Format format, const PresenceChange& change) {
  if (format == Format::Json) {
    std::string time = change.time;
    // Same T form as in PrintChange, so both kinds of event carry times alike.
    std::replace(time.begin(), time.end(), ' ', 'T');
    out << "{\"time\":" << JsonString(time) << ",\"board\":" << change.board
        << ",\"boardName\":" << JsonString(change.boardName)
        << ",\"connected\":" << (change.connected ? "true" : "false") << "}\n";
    return;
  }
  out << change.time << "  board " << change.board << " " << Printable(change.boardName) << "  "
      << (change.connected ? "connected" : "not connected") << "\n";
}

namespace {

// Down and a value outside the enumeration both end at the final return.
const char* LinkText(LinkState link) {
  switch (link) {
    case LinkState::Answering: return "answering";
    case LinkState::Silent: return "not answering";
    case LinkState::Down: break;
  }
  return "not connected";
}

// Lists the set bits in rising order: mask 10 (binary 1010) gives "1,3", and 0 gives "none".
std::string MomentaryRelays(std::uint8_t mask) {
  std::string relays;
  for (int relay = 0; relay < kRelaysPerBoard; ++relay) {
    if (((mask >> relay) & 1U) == 0) continue;
    relays += (relays.empty() ? "" : ",") + std::to_string(relay);
  }
  return relays.empty() ? "none" : relays;
}

}  // namespace

void PrintHealth(std::ostream& out, Format format, const std::vector<HealthView>& boards) {
  if (format == Format::Json) {
    out << "{\"boards\":[";
    for (std::size_t i = 0; i < boards.size(); ++i) {
      const BoardLink& h = boards[i].health;
      // JSON carries the link both as its number and as the words the text form uses, and the mask
      // undecoded.
      out << (i == 0 ? "" : ",") << "{\"board\":" << h.board << ",\"name\":" << JsonString(boards[i].name)
          << ",\"link\":" << static_cast<int>(h.link) << ",\"linkText\":" << JsonString(LinkText(h.link))
          << ",\"momentaryMask\":" << static_cast<unsigned>(h.mask) << "}";
    }
    out << "]}\n";
    return;
  }
  for (const HealthView& view : boards) {
    TextBoardHeading(out, view.health.board, view.name);
    out << "  " << LinkText(view.health.link) << "  momentary relays: " << MomentaryRelays(view.health.mask) << "\n";
  }
}

void PrintTimers(std::ostream& out, Format format, const std::vector<TimerView>& timers) {
  if (format == Format::Json) {
    out << "{\"timers\":[";
    for (std::size_t i = 0; i < timers.size(); ++i) {
      const PendingSwitch& p = timers[i].pending;
      // JSON keeps the exact milliseconds and the board's name; the text form below rounds the
      // time up to seconds and names the relay alone.
      out << (i == 0 ? "" : ",") << "{\"board\":" << p.board << ",\"boardName\":" << JsonString(timers[i].boardName)
          << ",\"relay\":" << p.relay << ",\"relayName\":" << JsonString(timers[i].relayName)
          << ",\"switchTo\":" << (p.valueAfter ? "true" : "false") << ",\"switchInMs\":" << p.msLeft << "}";
    }
    out << "]}\n";
    return;
  }
  // Text says so when there is nothing to list; JSON has returned above with an empty array.
  if (timers.empty()) {
    out << "no timers\n";
    return;
  }
  for (const TimerView& timer : timers) {
    const PendingSwitch& p = timer.pending;
    out << "board " << p.board << " relay " << p.relay << " (" << Printable(timer.relayName)
        << "): " << (p.valueAfter ? "on" : "off") << " in " << TimeLeft(p.msLeft) << "\n";
  }
}

namespace {

// The calendar time of ms with its milliseconds: local with a blank between
// the date and the time, or UTC with a T.
std::optional<std::string> CalendarText(std::int64_t ms, bool local) {
  // Floor division, so that a time before the epoch still has 0-999 ms.
  std::int64_t seconds = ms / 1000;
  // Division truncates toward zero, so -1 ms first gives 0 s and -1 ms; the correction makes it -1
  // s and 999 ms, one millisecond before the epoch.
  std::int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(time) != seconds) return std::nullopt;  // beyond a 32-bit time_t
  std::tm parts{};
  // Both calls return null when the year does not fit the tm structure, which a wild millisecond
  // count can cause.
  if ((local ? ::localtime_r(&time, &parts) : ::gmtime_r(&time, &parts)) == nullptr) return std::nullopt;
  char text[64] = {};
  if (std::strftime(text, sizeof text, local ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    return std::nullopt;
  }
  char fraction[8] = {};
  // Padding to three digits matters: 7 ms must read ".007", not ".7". With millis in 0 to 999 the
  // text takes four characters and its terminator.
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  return std::string(text) + fraction;
}

}  // namespace

// Carries no zone mark, so it suits display rather than exchange.
std::optional<std::string> LocalTimeText(std::int64_t ms) { return CalendarText(ms, true); }

// The Z marks the time as UTC, so a program reading it does not depend on this machine's time
// zone.
std::optional<std::string> UtcTimeText(std::int64_t ms) {
  const std::optional<std::string> text = CalendarText(ms, false);
  if (!text) return std::nullopt;
  return *text + "Z";
}

void PrintHistory(std::ostream& out, Format format, const std::vector<HistoryView>& entries) {
  if (format == Format::Json) {
    out << "{\"history\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const AuditEntry& e = entries[i].entry;
      const std::optional<std::string> at = UtcTimeText(e.atMs);
      // "atMs" is written in any case; "at" becomes null when the value has no calendar form, so
      // an odd entry does not spoil the whole list.
      out << (i == 0 ? "" : ",") << "{\"atMs\":" << e.atMs << ",\"at\":" << (at ? JsonString(*at) : "null")
          << ",\"board\":" << e.board << ",\"relay\":" << e.relay << ",\"value\":" << (e.value ? "true" : "false")
          << ",\"cause\":" << JsonString(e.cause) << "}";
    }
    out << "]}\n";
    return;
  }
  if (entries.empty()) {
    out << "no relay changes recorded\n";
    return;
  }
  for (const HistoryView& view : entries) {
    const AuditEntry& e = view.entry;
    const std::optional<std::string> at = LocalTimeText(e.atMs);
    // Falls back to the raw count when there is no calendar form, so the entry still shows.
    out << (at ? *at : std::to_string(e.atMs) + " ms") << "  board " << e.board << " relay " << e.relay;
    // Two cases leave the name out: none is known, or it is empty, which would print as "()".
    if (view.relayName && !view.relayName->empty()) out << " (" << Printable(*view.relayName) << ")";
    // Both words are padded to five characters so that the causes line up.
    out << "  " << (e.value ? "on   " : "off  ") << Printable(e.cause) << "\n";
  }
}

// Takes seconds, unlike LocalTimeText, which takes milliseconds. The seconds within the minute are
// dropped, not rounded.
std::optional<std::string> LocalMinuteText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(time) != seconds) return std::nullopt;
  std::tm parts{};
  if (::localtime_r(&time, &parts) == nullptr) return std::nullopt;
  char text[64] = {};
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) return std::nullopt;
  return std::string(text);
}

namespace {

// A schedule's time for people: 0 says there is none, which word says why.
std::string ScheduleTime(std::int64_t seconds, const char* none) {
  // Must come before the conversion, which would show 0 as a date at the epoch.
  if (seconds == 0) return none;
  return LocalMinuteText(seconds).value_or(std::to_string(seconds) + " s");
}

// Returns a bare JSON token, not a string: null for 0, so that a reader does not take 0 for a
// moment in time.
std::string JsonSeconds(std::int64_t seconds) { return seconds == 0 ? "null" : std::to_string(seconds); }

}  // namespace

void PrintSchedules(std::ostream& out, Format format, const std::vector<ScheduleView>& schedules) {
  if (format == Format::Json) {
    out << "{\"schedules\":[";
    for (std::size_t i = 0; i < schedules.size(); ++i) {
      const ScheduleRun& r = schedules[i].run;
      out << (i == 0 ? "" : ",") << "{\"board\":" << r.board << ",\"relay\":" << r.relay
          << ",\"name\":" << JsonString(r.name) << ",\"nextRun\":" << JsonSeconds(r.nextRun)
          << ",\"lastRun\":" << JsonSeconds(r.lastRun) << "}";
    }
    out << "]}\n";
    return;
  }
  if (schedules.empty()) {
    out << "no schedules\n";
    return;
  }
  for (const ScheduleView& view : schedules) {
    const ScheduleRun& r = view.run;
    out << "board " << r.board << " relay " << r.relay;
    if (view.relayName && !view.relayName->empty()) out << " (" << Printable(*view.relayName) << ")";
    // A next run of 0 means none is due, or the server does not trust its
    // clock enough to fire; either way nothing is scheduled.
    out << "  " << Printable(r.name) << "  next " << ScheduleTime(r.nextRun, "not scheduled") << "  last "
        << ScheduleTime(r.lastRun, "never") << "\n";
  }
}

// The list may hold entries for other boards; they are skipped. Slots already filled are not
// cleared, so start from a view without pending entries unless results are to be merged.
void AttachPending(BoardView& view, const std::vector<PendingSwitch>& pending) {
  for (const PendingSwitch& entry : pending) {
    // The relay number indexes view.pending, so one outside the board's range has to be dropped
    // before the access.
    if (entry.board != view.board || entry.relay < 0 || entry.relay >= kRelaysPerBoard) continue;
    std::optional<PendingSwitch>& slot = view.pending[static_cast<std::size_t>(entry.relay)];
    // The one due first is the one that will be seen.
    if (!slot || entry.msLeft < slot->msLeft) slot = entry;
  }
}

// Gives the time in falling units without the zero ones: 90061000 ms reads "1d 1h 1m 1s", and
// 3605000 ms reads "1h 5s".
std::string TimeLeft(std::uint32_t ms) {
  struct Unit {
    const char* letter;
    std::uint32_t seconds;
  };
  static constexpr Unit kUnits[] = {{"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}};
  // Rounds up, so a switch still to come does not show as 0s: 1 ms gives 1 s, 4200 ms give 5 s.
  // Adding 999 before dividing could overflow near the top of 32 bits.
  std::uint32_t seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  // Without this the loop would skip all units and return empty text.
  if (seconds == 0) return "0s";
  std::string text;
  for (const Unit& unit : kUnits) {
    const std::uint32_t count = seconds / unit.seconds;
    // What is left over passes to the next smaller unit.
    seconds %= unit.seconds;
    if (count == 0) continue;
    text += (text.empty() ? "" : " ") + std::to_string(count) + unit.letter;
  }
  return text;
}

void PrintRawReply(std::ostream& out, Format format, const std::string& line) {
  if (format == Format::Json) {
    out << "{\"reply\":" << JsonString(line) << "}\n";
    return;
  }
  std::string shown;
  for (char c : line) {
    // A zero byte is spelled out as a backslash and 0 before Printable runs, which would otherwise
    // turn it into the same '?' as other control bytes.
    shown += (c == '\0') ? std::string("\\0") : std::string(1, c);
  }
  out << Printable(shown) << "\n";
}

// JSON uses the same "reply" key as PrintRawReply with null in it, so a script can tell no reply
// from an empty one.
void PrintNoReply(std::ostream& out, Format format) {
  out << (format == Format::Json ? "{\"reply\":null}\n" : "(no reply)\n");
}

}  // namespace kestrova
