// Cron expressions: what is refused and why, which local times match, and the
// next runs, across month ends, leap days and the clock changes of
// Europe/Berlin and America/New_York.
#include "CronExpression.h"
#include "ZoneGuard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// "YYYY-MM-DD HH:MM[:SS] +HHMM" to an instant.
std::time_t Instant(const std::string& text) {
  // The fields are read with %d, so a leading zero does not mean octal and the offset "0200"
  // becomes the number 200. The sign is taken on its own by %c and applied further down.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char sign = '+';
  int offset = 0;
  // The form with seconds is tried first. For "2026-03-29 01:50 +0100" it stops at the missing
  // second colon with five values stored, so the count is not 8 and the shorter form reads the
  // text again from its start.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %c%d", &year, &month, &day, &hour, &minute, &second, &sign,
                  &offset) != 8) {
    second = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d %c%d", &year, &month, &day, &hour, &minute, &sign, &offset) != 7) {
      ADD_FAILURE() << "bad instant in the test: " << text;
      return 0;
    }
  }
  std::tm utc{};
  // A std::tm counts years from 1900 and months from 0, so 2026-03 is stored as 126 and 2.
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // The offset is split into hours and minutes: 530 gives 5 * 3600 + 30 * 60 = 19800 seconds. The
  // sign is applied last, to hours and minutes alike.
  const long offsetSeconds = (offset / 100 * 3600L + offset % 100 * 60L) * (sign == '-' ? -1 : 1);
  // timegm takes the fields as UTC whatever zone a ZoneGuard has set. Subtracting the offset then
  // gives the true instant: 12:00 -0500 is 12:00 plus 18000 seconds, 17:00 UTC.
  return timegm(&utc) - offsetSeconds;
}

// An instant as local time with its offset, e.g. "2026-03-29 03:00 +0200".
std::string Local(std::time_t instant) {
  std::tm local{};
  // The conversion uses the process's time zone, so the zone of a case must be in force when this
  // is called.
  localtime_r(&instant, &local);
  char text[64];
  // Seconds are printed when they are not zero, so a run that misses the whole minute differs from
  // the expected text. %z tells apart the two passes of a repeated hour, such as 02:30 +0200 and
  // 02:30 +0100.
  std::strftime(text, sizeof text, local.tm_sec == 0 ? "%Y-%m-%d %H:%M %z" : "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// A calendar time's fields, weekday included.
std::tm Fields(const std::string& text) {
  std::tm fields{};
  // Reading and writing back in UTC returns the fields just as they were written, independent of
  // the zone, while gmtime_r works out tm_wday. "2026-01-04 00:00" comes back with weekday 0, a
  // Sunday.
  const std::time_t instant = Instant(text + " +0000");
  gmtime_r(&instant, &fields);
  return fields;
}

// Collects up to count runs by feeding each result back in as the next starting point. This relies
// on NextAfter being strictly later than its argument; otherwise the same run would be listed
// again and again.
std::vector<std::string> NextRuns(const CronExpression& cron, std::time_t from, std::size_t count) {
  std::vector<std::string> runs;
  while (runs.size() < count) {
    const std::optional<std::time_t> next = cron.NextAfter(from);
    // An expression without a further run ends the list early, so a result shorter than count
    // means the search found nothing more.
    if (!next) break;
    runs.push_back(Local(*next));
    from = *next;
  }
  return runs;
}

// Each text must be refused with exactly the expected message, which names the field and the
// offending value. The rows cover the field count, ranges, steps, reversed ranges, list elements,
// stray characters and names used in the wrong field.
TEST(CronExpression, RefusesWithTheFieldAndTheReason) {
  std::string tooManyElements = "0";
  // "0" plus 64 more gives 65 elements, one over the limit. k % 60 turns 60 to 64 into 0 to 4, so
  // every value is in range and the number of elements is the sole reason to refuse.
  for (int k = 1; k <= 64; ++k) tooManyElements += "," + std::to_string(k % 60);
  std::string longest = "* * * * *";
  // The padding brings a valid expression to exactly kMaxText bytes. The case that uses it appends
  // one more space, so length alone decides.
  longest.resize(CronExpression::kMaxText, ' ');
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "5 fields expected, found 0"},
      {"* * * *", "5 fields expected, found 4"},
      {"* * * * * *", "more than 5 fields"},
      {longest + " ", "longer than 256 bytes"},
      {"60 * * * *", "minute: 60 is out of range 0-59"},
      {"99999999999999 * * * *", "minute: 99999999999999 is out of range 0-59"},
      {"* 24 * * *", "hour: 24 is out of range 0-23"},
      {"* * 0 * *", "day of month: 0 is out of range 1-31"},
      {"* * 32 * *", "day of month: 32 is out of range 1-31"},
      {"* * * 13 *", "month: 13 is out of range 1-12"},
      {"* * * 0 *", "month: 0 is out of range 1-12"},
      {"* * * * 8", "day of week: 8 is out of range 0-7"},
      {"*/0 * * * *", "minute: step 0 is out of range 1-59"},
      {"*/60 * * * *", "minute: step 60 is out of range 1-59"},
      {"* 1-5/24 * * *", "hour: step 24 is out of range 1-23"},
      {"* * * * */8", "day of week: step 8 is out of range 1-7"},
      {"*/ * * * *", "minute: step must be a number"},
      {"*/MON * * * *", "minute: step must be a number"},
      {"5-1 * * * *", "minute: range 5-1 is reversed"},
      {"* * * * FRI-MON", "day of week: range FRI-MON is reversed"},
      {"* * * * 1-0", "day of week: range 1-0 is reversed"},
      {"1- * * * *", "minute: value missing at the end"},
      {"1,,2 * * * *", "minute: empty list element"},
      {"1, * * * *", "minute: empty list element"},
      {",1 * * * *", "minute: empty list element"},
      {tooManyElements + " * * * *", "minute: more than 64 list elements"},
      {"a * * * *", "minute: unexpected 'a'"},
      {"-1 * * * *", "minute: unexpected '-'"},
      {"+1 * * * *", "minute: unexpected '+'"},
      {"1-5-7 * * * *", "minute: unexpected '-'"},
      {"*-5 * * * *", "minute: unexpected '-'"},
      {"? * * * *", "minute: unexpected '?'"},
      {"1\n * * * *", "minute: unexpected byte 0x0A"},
      {"* * L * *", "day of month: unexpected 'L'"},
      {"* * 15W * *", "day of month: unexpected 'W'"},
      {"* * * * 5#3", "day of week: unexpected '#'"},
      {"* * * * *x", "day of week: unexpected 'x'"},
      {"* * * FOO *", "month: unknown name 'FOO'"},
      {"* * * JANUARY *", "month: unknown name 'JANUARY'"},
      {"* * * * MONDAY", "day of week: unknown name 'MONDAY'"},
      {"* * * MON *", "month: unknown name 'MON'"},
      {"* * * * JAN", "day of week: unknown name 'JAN'"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(CronExpression::Parse(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // The error pointer is optional: a refusal must work the same when the caller passes null.
    EXPECT_FALSE(CronExpression::Parse(c.text, nullptr)) << c.text;
  }
}

// The accepted side of the limits in the refusal test: the longest text, the fullest list and the
// largest step of each field, along with leading zeros and names in mixed case.
TEST(CronExpression, TakesWhatCronTakes) {
  std::string mostElements = "0";
  // "0" plus 63 more is 64 elements, the most a list may hold. The last four wrap round to 0 to 3,
  // so this also shows that repeated values are accepted.
  for (int k = 1; k < 64; ++k) mostElements += "," + std::to_string(k % 60);
  std::string longest = "  * * * * *\t";
  // Leading blanks and a tab count towards the length but do not add fields; the text ends up
  // exactly kMaxText bytes long.
  longest.resize(CronExpression::kMaxText, ' ');
  for (const std::string& text : {std::string("* * * * *"), longest, mostElements + " * * * *",
                                  std::string("0-59/59 0-23/23 1-31/31 1-12/12 */7"), std::string("00 09 01 01 07"),
                                  std::string("* * * jan-Dec sUn-sAt")}) {
    std::string error;
    EXPECT_TRUE(CronExpression::Parse(text, &error)) << text << ": " << error;
  }
}

// Matches is checked on calendar fields alone, without a time zone or a search, so a failure here
// points at parsing or at the rule for combining days rather than at NextAfter.
TEST(CronExpression, MatchesLocalTimes) {
  // 2026-01-04 was a Sunday, 2026-01-13 a Tuesday, 2026-01-16 and
  // 2026-01-23 Fridays.
  const struct {
    const char* cron;
    // Written without an offset, because Fields appends +0000 itself.
    const char* time;
    bool matches;
  } cases[] = {
      {"* * * * *", "2026-01-04 00:00", true},
      {"59 23 31 12 *", "2026-12-31 23:59", true},
      {"59 23 31 12 *", "2026-12-31 23:58", false},
      {"0-10/5 * * * *", "2026-01-04 10:05", true},
      {"0-10/5 * * * *", "2026-01-04 10:10", true},
      {"0-10/5 * * * *", "2026-01-04 10:07", false},
      {"0-10/5 * * * *", "2026-01-04 10:15", false},
      // a/n runs from a to the field's end.
      {"5/20 * * * *", "2026-01-04 10:45", true},
      {"5/20 * * * *", "2026-01-04 10:50", false},
      {"5/20 * * * *", "2026-01-04 10:00", false},
      {"0 */6 * * *", "2026-01-04 18:00", true},
      {"0 */6 * * *", "2026-01-04 19:00", false},
      {"0 1,13 * * *", "2026-01-04 13:00", true},
      {"0 1,13 * * *", "2026-01-04 12:00", false},
      {"* * * JAN,dec *", "2026-12-01 00:00", true},
      {"* * * JAN,dec *", "2026-06-01 00:00", false},
      {"* * * 2-4 *", "2026-04-30 00:00", true},
      // Sunday is 0, 7 and SUN; a range may end at SUN.
      {"0 8 * * 7", "2026-01-04 08:00", true},
      {"0 8 * * 0", "2026-01-04 08:00", true},
      {"0 8 * * sun", "2026-01-04 08:00", true},
      {"0 8 * * 5-7", "2026-01-04 08:00", true},
      {"0 8 * * 5-7", "2026-01-16 08:00", true},
      {"0 8 * * 5-7", "2026-01-13 08:00", false},
      {"0 8 * * Mon-Sun", "2026-01-04 08:00", true},
      {"0 8 * * MON-SAT", "2026-01-04 08:00", false},
      {"0 8 * * MON-FRI", "2026-01-13 08:00", true},
      // Both day fields restricted: either one will do.
      {"* * 13 * FRI", "2026-01-13 00:00", true},
      {"* * 13 * FRI", "2026-01-16 00:00", true},
      {"* * 13 * FRI", "2026-01-14 00:00", false},
      // One of them starting with '*': both must match (*/2 is odd days).
      {"* * */2 * FRI", "2026-01-23 00:00", true},
      {"* * */2 * FRI", "2026-01-16 00:00", false},
      {"* * */2 * FRI", "2026-01-13 00:00", false},
      {"* * 13 * */1", "2026-01-13 00:00", true},
      {"* * 13 * */1", "2026-01-16 00:00", false},
      {"* * 13 * *", "2026-02-13 00:00", true},
  };
  for (const auto& c : cases) {
    const std::optional<CronExpression> cron = CronExpression::Parse(c.cron, nullptr);
    // The assertion ends the test before an empty optional could be dereferenced below.
    ASSERT_TRUE(cron) << c.cron;
    EXPECT_EQ(cron->Matches(Fields(c.time)), c.matches) << c.cron << " at " << c.time;
  }
}

TEST(CronExpression, DaysOnTheirOwn) {
  const struct {
    const char* text;
    const char* days;  // Sunday to Saturday, '-' for a day left out
  } cases[] = {
      {"*", "SMTWTFS"},   {"MON-FRI", "-MTWTF-"}, {"sat,SUN", "S-----S"}, {"7", "S------"},     {"0", "S------"},
      {"*/2", "S-T-T-S"}, {"1/2", "SM-W-F-"},     {"fri-sun", "S----FS"}, {"1-3,5", "-MTW-F-"}, {"0-7", "SMTWTFS"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<DaySet> days = DaySet::Parse(c.text, &error);
    ASSERT_TRUE(days) << c.text << ": " << error;
    std::string shown;
    // The literal is indexed by weekday with Sunday at 0. T and S each stand for two days, so the
    // position in the text, not the letter, says which day is meant.
    for (int weekday = 0; weekday < 7; ++weekday) shown += days->Contains(weekday) ? "SMTWTFS"[weekday] : '-';
    EXPECT_EQ(shown, c.days) << c.text;
    // Weekdays run from 0 to 6. A number outside that is simply not contained, even 7, which the
    // parser does take for Sunday.
    EXPECT_FALSE(days->Contains(-1));
    EXPECT_FALSE(days->Contains(7));
  }
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"", "day of week: empty"},
      {"8", "day of week: 8 is out of range 0-7"},
      {"MON-", "day of week: value missing at the end"},
      {"XYZ", "day of week: unknown name 'XYZ'"},
      {"MON FRI", "day of week: unexpected ' '"},
  };
  // Here the text is one field, so an empty one has its own message instead of a field count, and
  // a blank is an unexpected character instead of a separator.
  for (const auto& c : refused) {
    std::string error;
    EXPECT_FALSE(DaySet::Parse(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// The start carries its own offset, so it names one instant even inside an hour the clock passes
// twice. The length of runs also decides how many runs are asked for.
struct NextCase {
  const char* zone;
  const char* cron;
  const char* from;
  std::vector<std::string> runs;  // local times with their offsets; none: never runs
};

void CheckRuns(const std::vector<NextCase>& cases) {
  for (const NextCase& c : cases) {
    // The guard comes before NextRuns because Local formats in the process's zone. It is made anew
    // for each case, so neighbouring rows can use different zones.
    ZoneGuard zone(c.zone);
    const std::optional<CronExpression> cron = CronExpression::Parse(c.cron, nullptr);
    // A failed assertion returns from this helper, not from the test that called it; the remaining
    // rows of the table are then not checked.
    ASSERT_TRUE(cron) << c.cron;
    // With an empty list, asking for zero runs would pass without any search. One run is asked for
    // instead, and it must not be found.
    EXPECT_EQ(NextRuns(*cron, Instant(c.from), c.runs.empty() ? 1 : c.runs.size()), c.runs)
        << c.zone << " \"" << c.cron << "\" after " << c.from;
  }
}

// UTC has no clock changes, so these rows test the calendar alone. For day 31, February, April and
// June are passed over; for days 28-31 of February, 2027 gives one run and 2028, a leap year,
// gives two.
TEST(CronExpression, NextRunsInTheCalendar) {
  CheckRuns({
      {"UTC",
       "*/15 * * * *",
       "2026-01-01 00:00 +0000",
       {"2026-01-01 00:15 +0000", "2026-01-01 00:30 +0000", "2026-01-01 00:45 +0000", "2026-01-01 01:00 +0000"}},
      // Strictly after, on whole minutes, whatever the seconds.
      {"UTC", "*/15 * * * *", "2026-01-01 00:14:59 +0000", {"2026-01-01 00:15 +0000"}},
      {"UTC", "*/15 * * * *", "2026-01-01 00:15:01 +0000", {"2026-01-01 00:30 +0000"}},
      {"UTC", "0 0 1 * *", "2026-12-31 23:59:30 +0000", {"2027-01-01 00:00 +0000", "2027-02-01 00:00 +0000"}},
      {"UTC",
       "0 0 31 * *",
       "2026-01-31 00:00 +0000",
       {"2026-03-31 00:00 +0000", "2026-05-31 00:00 +0000", "2026-07-31 00:00 +0000", "2026-08-31 00:00 +0000"}},
      {"UTC",
       "30 6 28-31 2 *",
       "2027-02-27 00:00 +0000",
       {"2027-02-28 06:30 +0000", "2028-02-28 06:30 +0000", "2028-02-29 06:30 +0000", "2029-02-28 06:30 +0000"}},
      {"UTC", "0 12 29 2 *", "2025-01-01 00:00 +0000", {"2028-02-29 12:00 +0000", "2032-02-29 12:00 +0000"}},
      {"UTC", "59 23 31 DEC *", "2026-06-01 00:00 +0000", {"2026-12-31 23:59 +0000", "2027-12-31 23:59 +0000"}},
      // Either day field: the 13th, and every Friday.
      {"UTC",
       "0 9 13 * FRI",
       "2026-01-10 00:00 +0000",
       {"2026-01-13 09:00 +0000", "2026-01-16 09:00 +0000", "2026-01-23 09:00 +0000", "2026-01-30 09:00 +0000",
        "2026-02-06 09:00 +0000", "2026-02-13 09:00 +0000", "2026-02-20 09:00 +0000"}},
      // The day of month starts with '*': Mondays that fall on the 1st,
      // 11th, 21st or 31st.
      {"UTC",
       "0 0 */10 * MON",
       "2026-01-01 00:00 +0000",
       {"2026-05-11 00:00 +0000", "2026-06-01 00:00 +0000", "2026-08-31 00:00 +0000"}},
      // Never: nothing within the years searched.
      {"UTC", "0 0 30 2 *", "2026-01-01 00:00 +0000", {}},
      {"UTC", "0 0 31 4,6,9,11 *", "2026-01-01 00:00 +0000", {}},
  });
}

// 2100 is divisible by 100 but not by 400 and has no leap day. From 2097 the next one is therefore
// in 2104, so the search must reach more than seven years ahead.
TEST(CronExpression, NextRunAcrossACenturyWithoutLeapDay) {
  // A 32-bit time_t ends in January 2038, and the instants of this test could not be represented.
  if (sizeof(std::time_t) < 8) GTEST_SKIP() << "time_t cannot hold 2104";
  CheckRuns({{"UTC", "0 0 29 2 *", "2097-01-01 00:00 +0000", {"2104-02-29 00:00 +0000"}}});
}

// Several matching times inside a skipped hour collapse into one run: after 01:50, the quarter
// hours from 02:00 to 02:45 and 03:00 itself all give 03:00 +0200. In autumn, 02:30 +0200 is 00:30
// UTC and 03:00 +0100 is 02:00 UTC, so two neighbouring half-hour runs lie 90 minutes apart.
TEST(CronExpression, NextRunsAcrossClockChanges) {
  CheckRuns({
      // Berlin skips 02:00-03:00 on 2026-03-29: a time in the skip runs once,
      // at 03:00, and the next day as usual.
      {"Europe/Berlin", "30 2 * * *", "2026-03-28 12:00 +0100", {"2026-03-29 03:00 +0200", "2026-03-30 02:30 +0200"}},
      {"Europe/Berlin", "*/15 * * * *", "2026-03-29 01:50 +0100", {"2026-03-29 03:00 +0200", "2026-03-29 03:15 +0200"}},
      {"Europe/Berlin", "0 2 * * *", "2026-03-29 03:00 +0200", {"2026-03-30 02:00 +0200"}},
      // Berlin passes 02:00-03:00 twice on 2026-10-25: only the first time.
      {"Europe/Berlin", "30 2 * * *", "2026-10-24 12:00 +0200", {"2026-10-25 02:30 +0200", "2026-10-26 02:30 +0100"}},
      {"Europe/Berlin",
       "*/30 * * * *",
       "2026-10-25 01:45 +0200",
       {"2026-10-25 02:00 +0200", "2026-10-25 02:30 +0200", "2026-10-25 03:00 +0100", "2026-10-25 03:30 +0100"}},
      {"Europe/Berlin", "0 * * * *", "2026-10-25 01:30 +0200", {"2026-10-25 02:00 +0200", "2026-10-25 03:00 +0100"}},
      // From within the second pass, its times have run already.
      {"Europe/Berlin", "*/30 * * * *", "2026-10-25 02:10 +0100", {"2026-10-25 03:00 +0100"}},
      {"Europe/Berlin", "45 2 * * *", "2026-10-25 02:50 +0200", {"2026-10-26 02:45 +0100"}},
      // New York skips 02:00-03:00 on 2026-03-08 and passes 01:00-02:00
      // twice on 2026-11-01.
      {"America/New_York",
       "30 2 * * *",
       "2026-03-07 12:00 -0500",
       {"2026-03-08 03:00 -0400", "2026-03-09 02:30 -0400"}},
      {"America/New_York",
       "0,59 1-3 8 3 *",
       "2026-03-08 00:00 -0500",
       {"2026-03-08 01:00 -0500", "2026-03-08 01:59 -0500", "2026-03-08 03:00 -0400", "2026-03-08 03:59 -0400"}},
      {"America/New_York",
       "30 1 * * *",
       "2026-10-31 12:00 -0400",
       {"2026-11-01 01:30 -0400", "2026-11-02 01:30 -0500"}},
      {"America/New_York", "0 2 * * *", "2026-11-01 00:00 -0400", {"2026-11-01 02:00 -0500"}},
      {"America/New_York", "*/20 * * * *", "2026-11-01 01:05 -0500", {"2026-11-01 02:00 -0500"}},
  });
}

}  // namespace
