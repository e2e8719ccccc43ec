// Schedules that follow the sun: what Sun attributes and degrees are refused,
// the search for the next and the latest run with Days and offsets that cross
// midnight, polar day and night skipped, Berlin's clock changes, and calls
// from two threads at once. The times themselves are compared with an
// independent implementation in sun_oracle_test.py.
#include "SunTimes.h"
#include "ZoneGuard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

const Place kBerlin{52.52, 13.405};
const Place kTromso{69.65, 18.96};

// Local wall-clock time to an instant, in the current TZ.
std::time_t Local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::tm LocalOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string Shown(std::optional<std::time_t> t) {
  if (!t) return "none";
  const std::tm tm = LocalOf(*t);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %a", &tm);
  return text;
}

std::time_t EventAt(SunEvent event, const Place& place, int year, int month, int day) {
  const SunTime sun = SunEventOn(event, place, year, month, day);
  EXPECT_EQ(sun.day, SunDay::Normal) << year << "-" << month << "-" << day;
  return sun.at;
}

DaySet Days(const char* text) {
  std::string error;
  const std::optional<DaySet> days = DaySet::Parse(text, &error);
  EXPECT_TRUE(days) << text << ": " << error;
  return days.value_or(*DaySet::Parse("*", nullptr));
}

TEST(ParseSunSpec, ReadsEventAndOffset) {
  struct Case {
    const char* text;
    SunEvent event;
    int offset;
  };
  const Case cases[] = {
      {"sunrise", SunEvent::Sunrise, 0},         {"sunset", SunEvent::Sunset, 0},
      {"SunSet", SunEvent::Sunset, 0},           {"sunset-30m", SunEvent::Sunset, -30},
      {"sunrise+1h15m", SunEvent::Sunrise, 75},  {"sunset+45m", SunEvent::Sunset, 45},
      {"sunrise-2h", SunEvent::Sunrise, -120},   {"SUNRISE+1H5M", SunEvent::Sunrise, 65},
      {"sunset+90m", SunEvent::Sunset, 90},      {"sunset+0m", SunEvent::Sunset, 0},
      {"sunset+12h", SunEvent::Sunset, 720},     {"sunrise-720m", SunEvent::Sunrise, -720},
      {"sunset-11h59m", SunEvent::Sunset, -719}, {"sunrise+0012m", SunEvent::Sunrise, 12},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<SunSpec> spec = ParseSunSpec(c.text, &error);
    ASSERT_TRUE(spec) << c.text << ": " << error;
    EXPECT_EQ(spec->event, c.event) << c.text;
    EXPECT_EQ(spec->offsetMinutes, c.offset) << c.text;
  }
}

TEST(ParseSunSpec, RefusesWithReason) {
  const std::string tooLong = "sunrise+" + std::string(40, '1') + "m";
  const char* const texts[] = {
      "",
      "noon",
      "sun",
      "sunrises",
      "sun rise",
      "sunrise ",
      " sunset",
      "sunset\t",
      "sunset+",
      "sunset-",
      "sunset30m",
      "sunset 30m",
      "sunset+30",
      "sunset+m",
      "sunset+h30m",
      "sunset+30s",
      "sunset+15m1h",
      "sunset+1h1h",
      "sunset+5m5m",
      "sunset+1h60m",
      "sunset+12h1m",
      "sunset+721m",
      "sunset+99999m",
      "sunset--30m",
      "sunset+-30m",
      "sunset+1h 5m",
      "sunset+1.5h",
      "sunset+1h+5m",
      "sunset+30mx",
      "sunrise+\xc2\xbd"
      "h",
      tooLong.c_str(),
  };
  for (const char* text : texts) {
    std::string error;
    EXPECT_FALSE(ParseSunSpec(text, &error)) << "'" << text << "'";
    EXPECT_FALSE(error.empty()) << "'" << text << "'";
  }
  EXPECT_FALSE(ParseSunSpec("noon", nullptr));  // the reason is optional
}

TEST(ParseDegrees, ReadsDecimalDegreesWithinLimit) {
  struct Case {
    const char* text;
    double limit;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"52.52", 90, 52.52},
      {"-33.9", 90, -33.9},
      {"+13.405", 180, 13.405},
      {"0", 90, 0.0},
      {"90", 90, 90.0},
      {"-90", 90, -90.0},
      {"-180", 180, -180.0},
      {"179.999999", 180, 179.999999},
      {"007.5", 90, 7.5},
      {"90.0001", 90, {}},
      {"-180.5", 180, {}},
      {"100", 90, {}},
      {"", 90, {}},
      {" 52", 90, {}},
      {"52 ", 90, {}},
      {"52.", 90, {}},
      {".5", 90, {}},
      {"-", 90, {}},
      {"5e1", 90, {}},
      {"nan", 90, {}},
      {"inf", 90, {}},
      {"-inf", 180, {}},
      {"52.5x", 90, {}},
      {"0x10", 90, {}},
      {"--1", 90, {}},
      {"1,5", 90, {}},
      {"52.5.1", 90, {}},
      {"52,52", 90, {}},
      {"0.0000000000000000000000000000000000001", 90, {}},  // longer than any real coordinate
  };
  for (const Case& c : cases) {
    const std::optional<double> value = ParseDegrees(c.text, c.limit);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << "'" << c.text << "' limit " << c.limit;
    if (value) {
      EXPECT_DOUBLE_EQ(*value, *c.value) << c.text;
    }
  }
}

// The runs of a fixed schedule around one local date, each case a starting
// instant and the run the search must land on; runs are sunset plus 4 hours
// on Mondays only, so Monday's run falls early on Tuesday.
TEST(SunRuns, DaysAndOffsetsAcrossMidnight) {
  ZoneGuard zone("Europe/Berlin");
  const SunSpec spec{SunEvent::Sunset, 4 * 60};
  const std::optional<DaySet> mondays = Days("MON");
  const std::time_t june22 = EventAt(SunEvent::Sunset, kBerlin, 2026, 6, 22) + 4 * 3600;
  const std::time_t june29 = EventAt(SunEvent::Sunset, kBerlin, 2026, 6, 29) + 4 * 3600;
  const std::time_t june15 = EventAt(SunEvent::Sunset, kBerlin, 2026, 6, 15) + 4 * 3600;
  // Monday's run is on Tuesday's date, and the search still finds it from
  // Tuesday just past midnight (from the day before).
  ASSERT_EQ(LocalOf(june22).tm_wday, 2) << Shown(june22);
  ASSERT_LT(LocalOf(june22).tm_hour, 3) << Shown(june22);

  struct Case {
    const char* what;
    std::time_t from;
    std::time_t next;  // strictly after `from`
    std::time_t last;  // at or before `from`
  };
  const Case cases[] = {
      {"Monday noon", Local(2026, 6, 22, 12, 0), june22, june15},
      {"Tuesday past midnight", Local(2026, 6, 23, 0, 30), june22, june15},
      {"the run itself", june22, june29, june22},
      {"a second before it", june22 - 1, june22, june15},
      {"Sunday evening", Local(2026, 6, 21, 22, 0), june22, june15},
      {"Wednesday", Local(2026, 6, 24, 9, 0), june29, june22},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shown(NextSunRun(spec, kBerlin, mondays, c.from)), Shown(c.next)) << c.what;
    EXPECT_EQ(Shown(LastSunRunAtOrBefore(spec, kBerlin, mondays, c.from)), Shown(c.last)) << c.what;
  }

  // Without Days every evening runs; a negative offset runs before its event.
  const SunSpec early{SunEvent::Sunrise, -90};
  const std::time_t sunrise23 = EventAt(SunEvent::Sunrise, kBerlin, 2026, 6, 23);
  EXPECT_EQ(Shown(NextSunRun(early, kBerlin, std::nullopt, Local(2026, 6, 22, 12, 0))), Shown(sunrise23 - 90 * 60));
  EXPECT_EQ(Shown(NextSunRun(spec, kBerlin, std::nullopt, june22)),
            Shown(EventAt(SunEvent::Sunset, kBerlin, 2026, 6, 23) + 4 * 3600));
}

// Tromsø has midnight sun from late May to late July and polar night from
// late November to mid January: the search skips to the first date that has
// the event, and the date before it has none.
TEST(SunRuns, PolarDatesAreSkipped) {
  ZoneGuard zone("Europe/Oslo");
  struct Case {
    const char* what;
    SunEvent event;
    std::time_t from;
    SunDay before;  // what the skipped dates are
    int monthAfter;
    int monthBefore;
  };
  const Case cases[] = {
      {"sunset after midnight sun", SunEvent::Sunset, Local(2026, 6, 25, 12, 0), SunDay::PolarDay, 7, 5},
      {"sunrise after polar night", SunEvent::Sunrise, Local(2026, 12, 15, 12, 0), SunDay::PolarNight, 1, 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SunEventOn(c.event, kTromso, LocalOf(c.from).tm_year + 1900, LocalOf(c.from).tm_mon + 1,
                         LocalOf(c.from).tm_mday)
                  .day,
              c.before)
        << c.what;
    const SunSpec spec{c.event, 0};
    const std::optional<std::time_t> next = NextSunRun(spec, kTromso, std::nullopt, c.from);
    ASSERT_TRUE(next) << c.what;
    const std::tm at = LocalOf(*next);
    EXPECT_EQ(at.tm_mon + 1, c.monthAfter) << c.what << ": " << Shown(next);
    const SunTime dayBefore = SunEventOn(c.event, kTromso, at.tm_year + 1900, at.tm_mon + 1, at.tm_mday - 1);
    EXPECT_EQ(dayBefore.day, c.before) << c.what << ": " << Shown(next);

    const std::optional<std::time_t> last = LastSunRunAtOrBefore(spec, kTromso, std::nullopt, c.from);
    ASSERT_TRUE(last) << c.what;
    const std::tm lastAt = LocalOf(*last);
    EXPECT_EQ(lastAt.tm_mon + 1, c.monthBefore) << c.what << ": " << Shown(last);
    const SunTime dayAfter = SunEventOn(c.event, kTromso, lastAt.tm_year + 1900, lastAt.tm_mon + 1, lastAt.tm_mday + 1);
    EXPECT_EQ(dayAfter.day, c.before) << c.what << ": " << Shown(last);
  }
  // Days that fall only inside the polar stretch are skipped too: the first
  // Thursday sunset comes after the midnight sun, as it does without Days.
  const std::optional<std::time_t> thursday =
      NextSunRun({SunEvent::Sunset, 0}, kTromso, Days("THU"), Local(2026, 6, 25, 12, 0));
  ASSERT_TRUE(thursday);
  EXPECT_EQ(LocalOf(*thursday).tm_wday, 4) << Shown(thursday);
  EXPECT_EQ(LocalOf(*thursday).tm_mon + 1, 7) << Shown(thursday);
}

// On the days the clock changes the event keeps its place in the sky: a day
// apart in real time (give or take the few minutes the season moves it), an
// hour apart on the wall clock.
TEST(SunRuns, ClockChangesInBerlin) {
  ZoneGuard zone("Europe/Berlin");
  struct Case {
    const char* what;
    SunEvent event;
    int month, dayBefore;  // the day before the change; the change is the day after
    int wallShiftMinutes;  // how the wall clock moves the event
  };
  const Case cases[] = {
      {"spring sunrise", SunEvent::Sunrise, 3, 28, 60},
      {"spring sunset", SunEvent::Sunset, 3, 28, 60},
      {"autumn sunrise", SunEvent::Sunrise, 10, 24, -60},
      {"autumn sunset", SunEvent::Sunset, 10, 24, -60},
  };
  for (const Case& c : cases) {
    const std::time_t before = EventAt(c.event, kBerlin, 2026, c.month, c.dayBefore);
    const std::time_t after = EventAt(c.event, kBerlin, 2026, c.month, c.dayBefore + 1);
    EXPECT_LT(std::abs((after - before) - 86400), 5 * 60) << c.what << ": " << Shown(before) << " " << Shown(after);
    const std::tm a = LocalOf(before), b = LocalOf(after);
    const int wall = (b.tm_hour * 60 + b.tm_min) - (a.tm_hour * 60 + a.tm_min);
    EXPECT_LT(std::abs(wall - c.wallShiftMinutes), 5) << c.what << ": " << Shown(before) << " " << Shown(after);
    EXPECT_EQ(b.tm_mday, c.dayBefore + 1) << c.what;
  }
  // Sunday's sunrise six hours early lands on Saturday's date, 29 March a
  // little after the skipped hour: it runs once, on Sunday's account.
  const SunSpec early{SunEvent::Sunrise, -6 * 60};
  const std::time_t sunday = EventAt(SunEvent::Sunrise, kBerlin, 2026, 3, 29) - 6 * 3600;
  EXPECT_EQ(Shown(NextSunRun(early, kBerlin, Days("SUN"), Local(2026, 3, 27, 12, 0))), Shown(sunday));
  EXPECT_EQ(LocalOf(sunday).tm_wday, 6) << Shown(sunday);
  EXPECT_EQ(Shown(NextSunRun(early, kBerlin, Days("SUN"), sunday)),
            Shown(EventAt(SunEvent::Sunrise, kBerlin, 2026, 4, 5) - 6 * 3600));
}

TEST(SunRuns, EndsOutsideTheCalendar) {
  const SunSpec spec{SunEvent::Sunrise, 0};
  EXPECT_FALSE(NextSunRun(spec, kBerlin, std::nullopt, std::numeric_limits<std::time_t>::max()));
  EXPECT_FALSE(LastSunRunAtOrBefore(spec, kBerlin, std::nullopt, std::numeric_limits<std::time_t>::min()));
}

// The astronomy library keeps caches in static variables; two threads asking
// at once must get what one thread alone gets.
TEST(SunRuns, TwoThreadsAgreeWithOne) {
  ZoneGuard zone("UTC");
  const Place places[] = {kBerlin, {-33.92, 18.42}};
  std::vector<std::time_t> alone[2], together[2];
  for (int p = 0; p < 2; ++p) {
    for (int day = 1; day <= 60; ++day) alone[p].push_back(SunEventOn(SunEvent::Sunset, places[p], 2026, 1, day).at);
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      for (int day = 1; day <= 60; ++day) {
        together[p].push_back(SunEventOn(SunEvent::Sunset, places[p], 2026, 1, day).at);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(alone[0], together[0]);
  EXPECT_EQ(alone[1], together[1]);
}

}  // namespace
