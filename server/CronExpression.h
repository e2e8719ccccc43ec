// CronExpression: a schedule in cron's five fields (minute, hour, day of
// month, month, day of week) read from text, the test whether a local time
// matches it, and the search for its next run. DaySet is the day-of-week
// field on its own, for schedules that name only their days.
//
// Each field takes `*`, numbers, ranges `a-b`, lists `a,b,c` and steps
// `*/n`, `a-b/n` and `a/n` (a to the field's end). Months also take JAN-DEC,
// days of the week SUN-SAT (any case); day of week 0 and 7 are both Sunday.
// When both day fields are restricted (neither starts with `*`) a day matches
// if either matches, otherwise only if both do, as cron has it.
//
// Local time is the C library's: the TZ environment variable, else the
// system zone. A local time that the clock skips (moving forward) runs once
// at the first minute after the skip; one that it passes twice (moving back)
// runs once, the first time.
//
// Both types are immutable values owning no resources; any thread may use
// them. NextAfter reads the zone through localtime_r, so whoever changes TZ
// must call tzset before other threads ask again.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

class DaySet {
 public:
  // The day-of-week syntax alone, e.g. "MON-FRI" or "0,6". On refusal
  // returns nullopt and, when error is given, a short reason.
  static std::optional<DaySet> Parse(const std::string& text, std::string* error);

  // weekday as std::tm's tm_wday: 0 Sunday to 6 Saturday.
  bool Contains(int weekday) const { return weekday >= 0 && weekday < 7 && (bits_ >> weekday & 1u) != 0; }

 private:
  friend class CronExpression;
  explicit DaySet(std::uint8_t bits) : bits_(bits) {}
  std::uint8_t bits_;
};

class CronExpression {
 public:
  // Texts longer than this are refused unread.
  static constexpr std::size_t kMaxText = 256;
  // A list holds at most this many elements.
  static constexpr int kMaxListElements = 64;
  // NextAfter looks this far ahead: long enough for a February 29 across a
  // century year that is no leap year (2096 to 2104).
  static constexpr int kSearchYears = 9;

  // Five fields separated by blanks or tabs. On refusal returns nullopt and,
  // when error is given, a short reason naming the field, such as
  // "hour: 24 is out of range 0-23".
  static std::optional<CronExpression> Parse(const std::string& text, std::string* error);

  // Whether a broken-down local time (minute, hour, day, month, weekday)
  // falls on the schedule; seconds are not looked at.
  bool Matches(const std::tm& local) const;

  // The first whole minute strictly after `after` at which the schedule
  // runs, with the clock changes handled as above; nullopt when there is
  // none within kSearchYears or the time is outside what the C library can
  // convert.
  std::optional<std::time_t> NextAfter(std::time_t after) const;

 private:
  CronExpression() = default;
  bool DayMatches(int monthDay, int month, int weekday) const;

  std::uint64_t minutes_ = 0;    // bit n: minute n
  std::uint32_t hours_ = 0;      // bit n: hour n
  std::uint32_t monthDays_ = 0;  // bit n: day n, 1-31
  std::uint16_t months_ = 0;     // bit n: month n, 1-12
  std::uint8_t weekdays_ = 0;    // bit n: tm_wday n
  // The day fields as written: either starting with `*` makes both apply.
  bool monthDayStar_ = false;
  bool weekdayStar_ = false;
};
