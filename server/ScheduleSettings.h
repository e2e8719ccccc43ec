// ScheduleSettings: the schedules of the settings file (Schedule elements
// inside a RelayBoard element) and the Server element's values they use
// (Latitude, Longitude, ClockCheck), read and checked at start-up.
//
// A schedule switches one relay of its board, by a calendar expression
// (Cron) or at sunrise or sunset with an offset (Sun, optionally only on some
// Days). Every value is checked here, so that a schedule the server keeps
// can always be run: a bad one ends the start with Error 102 and a line
// naming the schedule and the fault.
//
// Values only: filled once on the main thread during start-up, read by any
// thread afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CronExpression.h"
#include "SunTimes.h"

namespace tinyxml2 {
class XMLElement;
}

// What a schedule does to its relay when it runs.
enum class ScheduleActionKind {
  On,      // "on"
  Off,     // "off"
  Pulse,   // "pulse:<tenths>", 1-255 tenths of a second, as SetPulse
  OnFor,   // "on-for:<seconds>", 1-604800, as SetTimer with 1
  OffFor,  // "off-for:<seconds>", 1-604800, as SetTimer with 0
};

struct ScheduleAction {
  ScheduleActionKind kind = ScheduleActionKind::On;
  int amount = 0;  // tenths for Pulse, seconds for OnFor and OffFor, else 0
  // On and Off leave the relay in a state (they may catch up); the others
  // end by themselves.
  bool IsLevel() const { return kind == ScheduleActionKind::On || kind == ScheduleActionKind::Off; }
};

// "on", "off", "pulse:<tenths>", "on-for:<seconds>", "off-for:<seconds>";
// nullopt and a short reason in *error otherwise.
std::optional<ScheduleAction> ParseScheduleAction(const std::string& text, std::string* error);

struct ScheduleSettings {
  int board = 0;     // index of its RelayBoard element, 0 for the first
  std::string name;  // unique on its board; passes protocol::IsScheduleName
  int relay = 0;     // 0-7 (the Relay attribute is the relay's idx, 1-8)
  ScheduleAction action;
  // Exactly one of cron and sun.
  std::optional<CronExpression> cron;
  std::optional<SunSpec> sun;
  std::optional<DaySet> days;  // Sun only; none: every day
  bool catchUp = false;        // level actions only
};

// When the server trusts the wall clock enough to run schedules.
enum class ClockCheck {
  Plausible,  // not before the program's build date (the default)
  Kernel,     // once the kernel says the clock is synchronised
  None,       // always
};

// "plausible", "kernel", "none"; nullopt for anything else.
std::optional<ClockCheck> ParseClockCheck(const std::string& text);

// What the server's schedules need beyond themselves.
struct ScheduleServerValues {
  std::optional<Place> place;  // both Latitude and Longitude given
  ClockCheck clockCheck = ClockCheck::Plausible;
};

// Reads Latitude, Longitude and ClockCheck of the Server element; throws
// SettingsError naming the attribute and the fault (one coordinate without
// the other, a value out of range, an unknown ClockCheck).
ScheduleServerValues ReadScheduleServerValues(const tinyxml2::XMLElement* server);

// Appends the Schedule elements of the RelayBoard element of index board to
// schedules, in document order; throws SettingsError with a line naming the
// schedule and the fault ("Schedule \"lights\" of board 0: Cron: hour: 24 is
// out of range 0-23"). place: the Server's coordinates, needed by any Sun
// schedule.
void ReadSchedules(const tinyxml2::XMLElement* relayBoard, int board, const std::optional<Place>& place,
                   std::vector<ScheduleSettings>* schedules);
