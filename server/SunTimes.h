// SunTimes: sunrise and sunset for schedules that follow the sun. Reads a
// schedule's Sun attribute ("sunset-30m") and the device's place (Latitude,
// Longitude in decimal degrees, north and east positive), finds the sunrise
// or sunset of a local calendar date, and the next (or latest) run of such a
// schedule.
//
// Sunrise and sunset are when the sun's upper edge meets a flat horizon, with
// the usual allowance for refraction: the sun's centre 0.8333 degrees below
// the horizon, as almanacs and NOAA's calculator give them. A date on which
// the sun does not rise (or set) at the place, near the poles, has no event
// and schedules skip it.
//
// Local time is the C library's: the TZ environment variable, else the system
// zone. The event of a date is the one whose local date is that date. A run's
// day is the local date of its sun event, before the offset is added: with
// Days MON, "sunset+3h" runs on Monday's sunset even when that pushes the run
// past midnight into Tuesday, and never on Sunday's.
//
// Everything here is a pure function or an immutable value owning no
// resources; any thread may call them at once (the astronomy library keeps
// caches of its own, so its calls are serialised inside). The local time
// conversions read the zone, so whoever changes TZ must call tzset before
// other threads ask again.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "CronExpression.h"

enum class SunEvent { Sunrise, Sunset };

// A Sun attribute: the event and the offset from it.
struct SunSpec {
  SunEvent event = SunEvent::Sunrise;
  int offsetMinutes = 0;  // -kMaxSunOffsetMinutes..kMaxSunOffsetMinutes
};

// The offset reaches at most 12 hours either way: past that the run belongs
// more to the other event's day than to its own.
constexpr int kMaxSunOffsetMinutes = 12 * 60;

// "sunrise", "sunset", "sunset-30m", "sunrise+1h15m", "sunset+45m",
// "sunrise-2h": the word (any case), then optionally a sign and the offset as
// hours "<n>h" and/or minutes "<n>m", hours first; minutes after hours stay
// below 60. No blanks. On refusal returns nullopt and, when error is given, a
// short reason.
std::optional<SunSpec> ParseSunSpec(const std::string& text, std::string* error);

struct Place {
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
};

// Decimal degrees such as "52.52" or "-33.9" (an optional sign, digits, and
// optionally a point and more digits) within -limit..limit: 90 for a
// latitude, 180 for a longitude. nullopt for anything else: empty, blanks,
// exponents, junk after the number, out of range.
std::optional<double> ParseDegrees(const std::string& text, double limit);

// PolarDay: the sun stays up all that date; PolarNight: it stays down.
enum class SunDay { Normal, PolarDay, PolarNight };

struct SunTime {
  SunDay day = SunDay::Normal;
  std::time_t at = 0;  // when Normal: the event, rounded to the whole second
};

// The event on the local calendar date year-month-day (month 1-12) at place,
// without offset. A date with no such event whose local date is that date is
// PolarDay or PolarNight by whether the sun is up at its local noon (near the
// start and end of a polar day the event can move past midnight into the
// neighbouring date for a day or two). A date past its month's end is read
// as mktime reads it (June 31 is July 1).
SunTime SunEventOn(SunEvent event, const Place& place, int year, int month, int day);

// How many local dates the searches below look at before giving up: more than
// a year, so that a schedule for days the sun skips for months (polar night)
// still finds its next run.
constexpr int kSearchDays = 400;

// The first run of spec strictly after `after` on a date in days (nullopt:
// every day): the event plus the offset, in whole seconds (the scheduler
// rounds as it needs). Dates without the event are skipped. nullopt when there
// is none within kSearchDays or the time is outside what the C library
// converts.
std::optional<std::time_t> NextSunRun(const SunSpec& spec, const Place& place, const std::optional<DaySet>& days,
                                      std::time_t after);

// The latest run at or before `at`, by the same rules, looking back at most
// kSearchDays: for catching up on a run missed while the device was off.
std::optional<std::time_t> LastSunRunAtOrBefore(const SunSpec& spec, const Place& place,
                                                const std::optional<DaySet>& days, std::time_t at);
