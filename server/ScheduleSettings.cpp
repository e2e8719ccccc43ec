/*
 * Turns the Schedule elements and three Server attributes of a parsed XML document into checked
 * values, or throws SettingsError at the first fault. ReadScheduleServerValues has to come first,
 * because ReadSchedules needs the place it yields to accept a Sun schedule. The parsers of
 * actions, cron, sun and days give nullopt and a reason; ReadSchedule puts the attribute's name
 * before the reason and ScheduleFault the schedule's, which makes the full message. Nothing is
 * kept between calls, so names are compared only within one ReadSchedules call.
 */
#include "ScheduleSettings.h"

#include <tinyxml2.h>

#include <set>
#include <string>

#include "Protocol.h"
#include "RBSettings.h"

namespace {

// Longest run of a timed action: a week, in seconds.
constexpr int kMaxActionSeconds = 604800;
// A pulse is as long as SetPulse takes it: one byte of tenths.
constexpr int kMaxPulseTenths = 255;
// A board's schedules are few; this bound keeps a runaway file from filling
// memory and the GetSched reply.
constexpr int kMaxSchedulesPerBoard = 256;

// text as a whole number from 1 to max: digits only, no sign or blanks.
std::optional<int> WholeNumber(const std::string& text, int max) {
  if (text.empty() || text.size() > 9) return std::nullopt;  // nine digits cannot overflow an int
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Leading zeros pass, so "007" is 7, while zero itself fails here.
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

// Lets a parser set the reason and return nullopt in one statement; error may be null when the
// caller wants no reason.
std::optional<ScheduleAction> Fail(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
  return std::nullopt;
}

// The amount after "<word>:" of a timed action.
std::optional<ScheduleAction> TimedAction(ScheduleActionKind kind, const std::string& amount, int max, const char* unit,
                                          const char* word, std::string* error) {
  // A missing amount ("pulse" or "pulse:") arrives empty and fails like a bad one, with the range
  // in the reason: "pulse takes tenths of a second from 1 to 255".
  const std::optional<int> value = WholeNumber(amount, max);
  if (!value) return Fail(error, std::string(word) + " takes " + unit + " from 1 to " + std::to_string(max));
  ScheduleAction action;
  action.kind = kind;
  action.amount = *value;
  return action;
}

// The fault of a schedule, with the schedule named as well as it can be.
class ScheduleFault {
 public:
  ScheduleFault(int board, int position) : board_(board), position_(position) {}
  void Named(const std::string& name) { name_ = name; }
  // Until Named is called the schedule is given by its position, as in "Schedule 3 of board 0:
  // Name is missing". Because this never returns, ReadSchedule may use a pointer or optional right
  // after checking it.
  [[noreturn]] void Throw(const std::string& fault) const {
    const std::string who = name_.empty() ? std::to_string(position_) : "\"" + name_ + "\"";
    throw SettingsError("Schedule " + who + " of board " + std::to_string(board_) + ": " + fault);
  }

 private:
  int board_;
  int position_;      // 1 for the board's first Schedule element
  std::string name_;  // empty until the Name has been checked
};

// Null when the attribute is absent, which the callers tell apart from an empty value. The
// characters belong to the XML document.
const char* Text(const tinyxml2::XMLElement* element, const char* name) { return element->Attribute(name); }

ScheduleSettings ReadSchedule(const tinyxml2::XMLElement* element, int board, int position,
                              const std::optional<Place>& place, std::set<std::string>* names) {
  ScheduleFault fault(board, position);
  ScheduleSettings schedule;
  schedule.board = board;

  const char* name = Text(element, "Name");
  if (name == nullptr) fault.Throw("Name is missing");
  if (!kestrova::protocol::IsScheduleName(name)) {
    fault.Throw("Name must be 1 to " + std::to_string(kestrova::protocol::kMaxScheduleNameLength) +
                " printable characters without blanks");
  }
  schedule.name = name;
  // Handed over only after the check above, so no message quotes a rejected name; the duplicate
  // fault on the next line already does quote it.
  fault.Named(schedule.name);
  if (!names->insert(schedule.name).second) fault.Throw("Name is taken by an earlier schedule of the board");

  const char* relay = Text(element, "Relay");
  if (relay == nullptr) fault.Throw("Relay is missing");
  const std::optional<int> idx = WholeNumber(relay, RBSettings::kRelayCount);
  if (!idx) fault.Throw("Relay must be a relay idx from 1 to " + std::to_string(RBSettings::kRelayCount));
  // The file counts relays from 1, the server from 0: Relay "8" becomes 7.
  schedule.relay = *idx - 1;

  const char* actionText = Text(element, "Action");
  if (actionText == nullptr) fault.Throw("Action is missing");
  std::string reason;
  const std::optional<ScheduleAction> action = ParseScheduleAction(actionText, &reason);
  if (!action) fault.Throw("Action: " + reason);
  schedule.action = *action;

  const char* cron = Text(element, "Cron");
  const char* sun = Text(element, "Sun");
  if (cron != nullptr && sun != nullptr) fault.Throw("Cron and Sun exclude each other: give one");
  if (cron == nullptr && sun == nullptr) fault.Throw("needs Cron or Sun");
  if (cron != nullptr) {
    schedule.cron = CronExpression::Parse(cron, &reason);
    if (!schedule.cron) fault.Throw("Cron: " + reason);
  } else {
    schedule.sun = ParseSunSpec(sun, &reason);
    if (!schedule.sun) fault.Throw("Sun: " + reason);
    // Without coordinates the Scheduler would find no run for this schedule and leave it idle, so
    // it is refused at start-up.
    if (!place) fault.Throw("Sun needs Latitude and Longitude on the Server element");
  }

  const char* days = Text(element, "Days");
  if (days != nullptr) {
    // Cron names its days in its own fields; two places would contradict.
    if (cron != nullptr) fault.Throw("Days goes only with Sun; Cron has its own day fields");
    schedule.days = DaySet::Parse(days, &reason);
    if (!schedule.days) fault.Throw("Days: " + reason);
  }

  // The words are compared exactly: "True" or "yes" is a fault and is not quietly taken as false.
  const char* catchUp = Text(element, "CatchUp");
  if (catchUp != nullptr) {
    const std::string word = catchUp;
    if (word == "true" || word == "1") {
      schedule.catchUp = true;
    } else if (word != "false" && word != "0") {
      fault.Throw("CatchUp must be true, false, 1 or 0");
    }
    // Catching up repeats a missed run late; only a state (on, off) is still
    // right then, a pulse or a timer long over is not.
    if (schedule.catchUp && !schedule.action.IsLevel()) fault.Throw("CatchUp goes only with Action on or off");
  }
  return schedule;
}

// A coordinate attribute; throws when present but not decimal degrees within limit.
std::optional<double> ReadDegrees(const tinyxml2::XMLElement* server, const char* name, double limit) {
  const char* text = server->Attribute(name);
  if (text == nullptr) return std::nullopt;
  const std::optional<double> value = ParseDegrees(text, limit);
  if (!value) {
    // The limits passed in are whole (90 and 180), so the cast loses nothing and the message reads
    // "from -90 to 90".
    const std::string bound = std::to_string(static_cast<int>(limit));
    throw SettingsError(std::string(name) + " must be decimal degrees from -" + bound + " to " + bound);
  }
  return value;
}

}  // namespace

std::optional<ScheduleAction> ParseScheduleAction(const std::string& text, std::string* error) {
  if (text == "on") return ScheduleAction{ScheduleActionKind::On, 0};
  if (text == "off") return ScheduleAction{ScheduleActionKind::Off, 0};
  // Splits "on-for:90" into "on-for" and "90". With no colon, word is the whole text, so a bare
  // "pulse" still gets the reason with its own range. "on:5" matches no timed word and ends in the
  // general reason at the bottom.
  const std::size_t colon = text.find(':');
  const std::string word = text.substr(0, colon);
  const std::string amount = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (word == "pulse") {
    return TimedAction(ScheduleActionKind::Pulse, amount, kMaxPulseTenths, "tenths of a second", "pulse", error);
  }
  if (word == "on-for") {
    return TimedAction(ScheduleActionKind::OnFor, amount, kMaxActionSeconds, "seconds", "on-for", error);
  }
  if (word == "off-for") {
    return TimedAction(ScheduleActionKind::OffFor, amount, kMaxActionSeconds, "seconds", "off-for", error);
  }
  return Fail(error, "must be on, off, pulse:<tenths>, on-for:<seconds> or off-for:<seconds>");
}

std::optional<ClockCheck> ParseClockCheck(const std::string& text) {
  if (text == "plausible") return ClockCheck::Plausible;
  if (text == "kernel") return ClockCheck::Kernel;
  if (text == "none") return ClockCheck::None;
  return std::nullopt;
}

ScheduleServerValues ReadScheduleServerValues(const tinyxml2::XMLElement* server) {
  ScheduleServerValues values;
  const std::optional<double> latitude = ReadDegrees(server, "Latitude", 90);
  const std::optional<double> longitude = ReadDegrees(server, "Longitude", 180);
  // One coordinate alone is a fault and not ignored; past these two checks latitude implies
  // longitude, so both can be dereferenced.
  if (latitude && !longitude) throw SettingsError("Latitude needs Longitude beside it");
  if (longitude && !latitude) throw SettingsError("Longitude needs Latitude beside it");
  if (latitude) values.place = Place{*latitude, *longitude};
  const char* clockCheck = server->Attribute("ClockCheck");
  if (clockCheck != nullptr) {
    const std::optional<ClockCheck> check = ParseClockCheck(clockCheck);
    if (!check) throw SettingsError("ClockCheck must be plausible, kernel or none");
    values.clockCheck = *check;
  }
  return values;
}

// Appends as it goes: when an element throws, the schedules read before it are already in the
// vector.
void ReadSchedules(const tinyxml2::XMLElement* relayBoard, int board, const std::optional<Place>& place,
                   std::vector<ScheduleSettings>* schedules) {
  std::set<std::string> names;
  int position = 0;
  for (const tinyxml2::XMLElement* element = relayBoard->FirstChildElement("Schedule"); element != nullptr;
       element = element->NextSiblingElement("Schedule")) {
    ++position;
    // Tested before the element is read, so the 257th ends the start by its position, whatever its
    // attributes hold.
    if (position > kMaxSchedulesPerBoard) {
      ScheduleFault(board, position)
          .Throw("a board takes at most " + std::to_string(kMaxSchedulesPerBoard) + " schedules");
    }
    schedules->push_back(ReadSchedule(element, board, position, place, &names));
  }
}
