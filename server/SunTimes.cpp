#include "SunTimes.h"

#include <libnova/precession.h>
#include <libnova/rise_set.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <cmath>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>

namespace {

constexpr double kUnixEpochJulianDay = 2440587.5;
constexpr double kSecondsPerDay = 86400;
// The sun's centre this far below the horizon: its radius plus refraction.
constexpr double kSunriseAltitude = -0.8333;
// Texts longer than any valid one are refused unread.
constexpr std::size_t kMaxSpecText = 32;
constexpr std::size_t kMaxDegreesText = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Refuse(std::string* error, const char* reason) {
  if (error) *error = reason;
  return false;
}

// Reads "<n>" at *pos into *value; at most four digits, so that no count
// overflows and every longer number is refused as too far anyway.
bool ReadNumber(const std::string& text, std::size_t* pos, int* value) {
  std::size_t end = *pos;
  int number = 0;
  while (end < text.size() && IsDigit(text[end])) {
    if (end - *pos == 4) return false;
    number = number * 10 + (text[end] - '0');
    ++end;
  }
  if (end == *pos) return false;
  *pos = end;
  *value = number;
  return true;
}

// The offset after the word: "+1h15m", "-30m", "+2h".
bool ReadOffset(const std::string& text, std::size_t pos, int* minutes, std::string* error) {
  if (text[pos] != '+' && text[pos] != '-') return Refuse(error, "expected + or - after the event");
  const int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  int hours = 0, mins = 0, number = 0;
  bool hadHours = false, hadMinutes = false;
  while (pos < text.size()) {
    if (!ReadNumber(text, &pos, &number)) return Refuse(error, "offset: expected a number of hours or minutes");
    if (pos == text.size()) return Refuse(error, "offset: a number needs h or m after it");
    const char unit = Lower(text[pos++]);
    if (unit == 'h' && !hadHours && !hadMinutes) {
      hadHours = true;
      hours = number;
    } else if (unit == 'm' && !hadMinutes) {
      hadMinutes = true;
      mins = number;
    } else {
      return Refuse(error, "offset: hours (h) then minutes (m), each at most once");
    }
  }
  if (!hadHours && !hadMinutes) return Refuse(error, "offset: expected hours or minutes after the sign");
  if (hadHours && mins >= 60) return Refuse(error, "offset: minutes after hours must be below 60");
  const int total = hours * 60 + mins;
  if (total > kMaxSunOffsetMinutes) return Refuse(error, "offset: more than 12 hours");
  *minutes = sign * total;
  return true;
}

// libnova's solar position is referred to the mean equinox of J2000, while
// its rise and set search compares it with the sidereal time of the date:
// taken as it is, every time comes out early by the precession since 2000
// (about a minute and a half in the 2020s). Precessed to the date it agrees
// with the almanacs.
void SunOfDate(double julianDay, ln_equ_posn* position) {
  ln_equ_posn meanJ2000{};
  ln_get_solar_equ_coords(julianDay, &meanJ2000);
  ln_get_equ_prec(&meanJ2000, julianDay, position);
}

// libnova caches its last planetary and nutation terms in static variables,
// so concurrent calls would mix them up.
std::mutex& AstronomyMutex() {
  static std::mutex mutex;
  return mutex;
}

double ToJulianDay(std::time_t t) { return static_cast<double>(t) / kSecondsPerDay + kUnixEpochJulianDay; }

std::optional<std::time_t> FromJulianDay(double julianDay) {
  const double seconds = std::round((julianDay - kUnixEpochJulianDay) * kSecondsPerDay);
  // Within what both time_t and the C library's calendar handle comfortably.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return std::nullopt;
  if (seconds > static_cast<double>(std::numeric_limits<std::time_t>::max()) ||
      seconds < static_cast<double>(std::numeric_limits<std::time_t>::min())) {
    return std::nullopt;
  }
  return static_cast<std::time_t>(seconds);
}

// A local calendar date, normalised, with its noon as an instant.
struct LocalDate {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int weekday = 0;  // 0 Sunday
  std::time_t noon = 0;

  bool operator==(const LocalDate& other) const {
    return year == other.year && month == other.month && day == other.day;
  }
};

// The date year-month-day, with days past the month's end carried over as
// mktime does; nullopt when the C library cannot convert it.
std::optional<LocalDate> DateOf(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const std::time_t noon = std::mktime(&tm);
  if (noon == static_cast<std::time_t>(-1)) return std::nullopt;
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday, noon};
}

std::optional<LocalDate> DateAt(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return DateOf(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The date `days` after date (before it when negative).
std::optional<LocalDate> DateAfter(const LocalDate& date, int days) {
  return DateOf(date.year, date.month, date.day + days);
}

SunTime EventOn(SunEvent event, const Place& place, const LocalDate& date) {
  ln_lnlat_posn observer{};
  observer.lng = place.longitude;
  observer.lat = place.latitude;
  std::optional<std::time_t> earliest;
  int circumpolar = 0;

  std::lock_guard<std::mutex> lock(AstronomyMutex());
  // Each search finds the events of the 24 hours from the instant it is
  // given; from 13 and 1 hours before local noon the two cover the whole
  // local date, even one of 25 hours or at a zone far from its meridian.
  for (const double hoursBeforeNoon : {13.0, 1.0}) {
    const double start = ToJulianDay(date.noon) - hoursBeforeNoon / 24;
    ln_rst_time rst{};
    const int found = ln_get_body_rst_horizon(start, &observer, SunOfDate, kSunriseAltitude, &rst);
    if (found != 0) {
      if (circumpolar == 0) circumpolar = found;
      continue;
    }
    const std::optional<std::time_t> at = FromJulianDay(event == SunEvent::Sunrise ? rst.rise : rst.set);
    if (!at) continue;
    const std::optional<LocalDate> itsDate = DateAt(*at);
    if (!itsDate || !(*itsDate == date)) continue;
    if (!earliest || *at < *earliest) earliest = at;
  }
  if (earliest) return SunTime{SunDay::Normal, *earliest};
  if (circumpolar != 0) return SunTime{circumpolar > 0 ? SunDay::PolarDay : SunDay::PolarNight, 0};

  // The sun rises and sets around this date, but this event falls on a
  // neighbouring one.
  const double noon = ToJulianDay(date.noon);
  ln_equ_posn sun{};
  SunOfDate(noon, &sun);
  ln_hrz_posn sky{};
  ln_get_hrz_from_equ(&sun, &observer, noon, &sky);
  return SunTime{sky.alt >= kSunriseAltitude ? SunDay::PolarDay : SunDay::PolarNight, 0};
}

// The run of spec on date, if the date is in days and has the event.
std::optional<std::time_t> RunOn(const SunSpec& spec, const Place& place, const std::optional<DaySet>& days,
                                 const LocalDate& date) {
  if (days && !days->Contains(date.weekday)) return std::nullopt;
  const SunTime sun = EventOn(spec.event, place, date);
  if (sun.day != SunDay::Normal) return std::nullopt;
  return sun.at + static_cast<std::time_t>(spec.offsetMinutes) * 60;
}

}  // namespace

std::optional<SunSpec> ParseSunSpec(const std::string& text, std::string* error) {
  if (text.empty()) {
    Refuse(error, "empty");
    return std::nullopt;
  }
  if (text.size() > kMaxSpecText) {
    Refuse(error, "too long");
    return std::nullopt;
  }
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != '+' && text[pos] != '-') word += Lower(text[pos++]);
  SunSpec spec;
  if (word == "sunrise") {
    spec.event = SunEvent::Sunrise;
  } else if (word == "sunset") {
    spec.event = SunEvent::Sunset;
  } else {
    Refuse(error, "expected sunrise or sunset, optionally with an offset such as -30m or +1h15m");
    return std::nullopt;
  }
  if (pos < text.size() && !ReadOffset(text, pos, &spec.offsetMinutes, error)) return std::nullopt;
  return spec;
}

std::optional<double> ParseDegrees(const std::string& text, double limit) {
  if (text.empty() || text.size() > kMaxDegreesText) return std::nullopt;
  std::size_t pos = text[0] == '+' || text[0] == '-' ? 1 : 0;
  const std::size_t integerStart = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  if (pos == integerStart) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t fractionStart = ++pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    if (pos == fractionStart) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The classic locale: the decimal point is a point whatever the process's
  // locale says.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0;
  if (!(in >> value) || !std::isfinite(value)) return std::nullopt;
  if (!(value >= -limit && value <= limit)) return std::nullopt;
  return value;
}

SunTime SunEventOn(SunEvent event, const Place& place, int year, int month, int day) {
  const std::optional<LocalDate> date = DateOf(year, month, day);
  // A date the C library cannot place has no event to offer.
  if (!date) return SunTime{SunDay::PolarNight, 0};
  return EventOn(event, place, *date);
}

std::optional<std::time_t> NextSunRun(const SunSpec& spec, const Place& place, const std::optional<DaySet>& days,
                                      std::time_t after) {
  if (after < std::numeric_limits<std::time_t>::min() + static_cast<std::time_t>(kSecondsPerDay)) return std::nullopt;
  // The event of the day before can still run after `after`: its offset
  // reaches 12 hours past a sunset late in the evening.
  const std::optional<LocalDate> first = DateAt(after - static_cast<std::time_t>(kSecondsPerDay));
  if (!first) return std::nullopt;
  for (int k = 0; k < kSearchDays; ++k) {
    const std::optional<LocalDate> date = DateAfter(*first, k);
    if (!date) return std::nullopt;
    const std::optional<std::time_t> run = RunOn(spec, place, days, *date);
    if (run && *run > after) return run;
  }
  return std::nullopt;
}

std::optional<std::time_t> LastSunRunAtOrBefore(const SunSpec& spec, const Place& place,
                                                const std::optional<DaySet>& days, std::time_t at) {
  if (at > std::numeric_limits<std::time_t>::max() - static_cast<std::time_t>(kSecondsPerDay)) return std::nullopt;
  const std::optional<LocalDate> first = DateAt(at + static_cast<std::time_t>(kSecondsPerDay));
  if (!first) return std::nullopt;
  for (int k = 0; k < kSearchDays; ++k) {
    const std::optional<LocalDate> date = DateAfter(*first, -k);
    if (!date) return std::nullopt;
    const std::optional<std::time_t> run = RunOn(spec, place, days, *date);
    if (run && *run <= at) return run;
  }
  return std::nullopt;
}
