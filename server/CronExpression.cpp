#include "CronExpression.h"

#include <limits>
#include <vector>

namespace {

const char* const kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char* const kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct Field {
  const char* name;
  int min;
  int max;
  const char* const* names;  // nullptr: numbers only
  int nameCount;
  int firstNamed;  // the value of names[0]
};

const Field kMinute = {"minute", 0, 59, nullptr, 0, 0};
const Field kHour = {"hour", 0, 23, nullptr, 0, 0};
const Field kMonthDay = {"day of month", 1, 31, nullptr, 0, 0};
const Field kMonth = {"month", 1, 12, kMonthNames, 12, 1};
// 7 is Sunday again, so that ranges such as 5-7 and MON-SUN read naturally.
const Field kWeekday = {"day of week", 0, 7, kDayNames, 7, 0};

// Numbers past this are out of every range; reading stops growing there so
// that a long run of digits cannot overflow.
constexpr int kNumberCap = 1000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

std::string RangeText(const Field& field) { return std::to_string(field.min) + "-" + std::to_string(field.max); }

// Reads a field's text into bits (bit n: value n). On refusal *reason says
// why, without the field's name.
class FieldReader {
 public:
  FieldReader(const std::string& text, const Field& field) : text_(text), field_(field) {}

  bool Read(std::uint64_t* bits, std::string* reason) {
    if (text_.empty()) return Refuse(reason, "empty");
    int elements = 0;
    for (;;) {
      if (++elements > CronExpression::kMaxListElements) {
        return Refuse(reason, "more than " + std::to_string(CronExpression::kMaxListElements) + " list elements");
      }
      if (!ReadElement(bits, reason)) return false;
      if (pos_ == text_.size()) return true;
      if (text_[pos_] != ',') return Refuse(reason, "unexpected " + Shown(text_[pos_]));
      ++pos_;
    }
  }

 private:
  bool Refuse(std::string* reason, const std::string& why) {
    *reason = why;
    return false;
  }

  bool AtEnd() const { return pos_ == text_.size(); }
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool ReadElement(std::uint64_t* bits, std::string* reason) {
    if (AtEnd() || At(',')) return Refuse(reason, "empty list element");
    const std::size_t start = pos_;
    int low = field_.min;
    int high = field_.max;
    if (At('*')) {
      ++pos_;
    } else {
      if (!ReadValue(false, &low, reason)) return false;
      if (At('-')) {
        ++pos_;
        if (!ReadValue(true, &high, reason)) return false;
        if (high < low) return Refuse(reason, "range " + text_.substr(start, pos_ - start) + " is reversed");
      } else if (!At('/')) {
        high = low;
      }
      // A single value with a step runs to the field's end, as cron reads it.
    }
    int step = 1;
    if (At('/')) {
      ++pos_;
      const std::size_t stepStart = pos_;
      if (!ReadNumber(&step)) return Refuse(reason, "step must be a number");
      if (step < 1 || step > field_.max) {
        return Refuse(reason, "step " + text_.substr(stepStart, pos_ - stepStart) + " is out of range 1-" +
                                  std::to_string(field_.max));
      }
    }
    for (int value = low; value <= high; value += step) *bits |= std::uint64_t{1} << value;
    return true;
  }

  // Digits only; false when there are none.
  bool ReadNumber(int* value) {
    if (AtEnd() || !IsDigit(text_[pos_])) return false;
    int number = 0;
    while (!AtEnd() && IsDigit(text_[pos_])) {
      if (number < kNumberCap) number = number * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    *value = number;
    return true;
  }

  // A number or, where the field has them, a name. rangeEnd: the upper end
  // of a range, where Sunday's name stands for 7 (so MON-SUN is a range).
  bool ReadValue(bool rangeEnd, int* value, std::string* reason) {
    const std::size_t start = pos_;
    if (ReadNumber(value)) {
      if (*value < field_.min || *value > field_.max) {
        return Refuse(reason, text_.substr(start, pos_ - start) + " is out of range " + RangeText(field_));
      }
      return true;
    }
    if (AtEnd()) return Refuse(reason, "value missing at the end");
    if (field_.names == nullptr || !IsLetter(text_[pos_])) return Refuse(reason, "unexpected " + Shown(text_[pos_]));
    while (!AtEnd() && IsLetter(text_[pos_])) ++pos_;
    const std::string word = text_.substr(start, pos_ - start);
    for (int k = 0; k < field_.nameCount; ++k) {
      const char* name = field_.names[k];
      if (word.size() == 3 && Upper(word[0]) == name[0] && Upper(word[1]) == name[1] && Upper(word[2]) == name[2]) {
        *value = field_.firstNamed + k;
        if (rangeEnd && *value == 0 && field_.max == 7) *value = 7;
        return true;
      }
    }
    return Refuse(reason, "unknown name '" + word + "'");
  }

  const std::string& text_;
  const Field& field_;
  std::size_t pos_ = 0;
};

bool ReadField(const std::string& text, const Field& field, std::uint64_t* bits, std::string* error) {
  std::string reason;
  *bits = 0;
  if (FieldReader(text, field).Read(bits, &reason)) return true;
  if (error != nullptr) *error = std::string(field.name) + ": " + reason;
  return false;
}

// Weekday bits with 7 folded onto Sunday's 0.
std::uint8_t FoldWeekdays(std::uint64_t bits) { return static_cast<std::uint8_t>((bits | bits >> 7) & 0x7F); }

// --- Civil time: proleptic Gregorian dates counted in days from 1970-01-01,
// and "naive" seconds: a local wall-clock time counted as if it were UTC.

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Counting years from March puts the leap day at a year's end.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yearOfEra = y - era * 400;
  const int shiftedMonth = month > 2 ? month - 3 : month + 9;
  const std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;  // 719468: days from 0000-03-01 to 1970-01-01
}

bool IsLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(std::int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

std::int64_t NaiveOf(const std::tm& local) {
  return DaysFromCivil(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
         std::int64_t{local.tm_hour} * 3600 + std::int64_t{local.tm_min} * 60 + local.tm_sec;
}

bool LocalTime(std::int64_t instant, std::tm* local) {
  if (instant < std::numeric_limits<std::time_t>::min() || instant > std::numeric_limits<std::time_t>::max()) {
    return false;
  }
  const auto t = static_cast<std::time_t>(instant);
  return localtime_r(&t, local) != nullptr;
}

bool LocalNaive(std::int64_t instant, std::int64_t* naive) {
  std::tm local{};
  if (!LocalTime(instant, &local)) return false;
  *naive = NaiveOf(local);
  return true;
}

// The zone's offset from UTC at an instant, in seconds.
bool OffsetAt(std::int64_t instant, std::int64_t* offset) {
  std::int64_t naive = 0;
  if (!LocalNaive(instant, &naive)) return false;
  *offset = naive - instant;
  return true;
}

enum class Mapping { kFound, kNone, kOutOfRange };

// The instant at which a local wall-clock time runs: its first occurrence or,
// when the clock skips it, the first whole minute after the skip. Looks at
// the offsets a day either side, so it assumes one change of the clock
// within that span, as every zone has. kNone when it cannot tell.
Mapping RunInstant(std::int64_t naive, std::int64_t* instant) {
  std::int64_t offsets[3];
  const std::int64_t probes[3] = {-86400, 0, 86400};
  for (int k = 0; k < 3; ++k) {
    if (!OffsetAt(naive + probes[k], &offsets[k])) return Mapping::kOutOfRange;
  }
  bool found = false;
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  for (int k = 0; k < 3; ++k) {
    if (k == 0 || offsets[k] < lowest) lowest = offsets[k];
    if (k == 0 || offsets[k] > highest) highest = offsets[k];
    const std::int64_t candidate = naive - offsets[k];
    std::int64_t back = 0;
    if (!LocalNaive(candidate, &back)) return Mapping::kOutOfRange;
    if (back == naive && (!found || candidate < *instant)) {
      *instant = candidate;
      found = true;
    }
  }
  if (found) return Mapping::kFound;

  // Skipped: the clock moved from the lowest offset to the highest between
  // these two instants; find the first instant on the new offset.
  std::int64_t before = naive - highest;
  std::int64_t after = naive - lowest;
  std::int64_t offsetBefore = 0;
  std::int64_t offsetAfter = 0;
  if (before >= after || !OffsetAt(before, &offsetBefore) || !OffsetAt(after, &offsetAfter) ||
      offsetBefore == offsetAfter) {
    return Mapping::kNone;
  }
  while (after - before > 1) {
    const std::int64_t middle = before + (after - before) / 2;
    std::int64_t offset = 0;
    if (!OffsetAt(middle, &offset)) return Mapping::kNone;
    (offset == offsetBefore ? before : after) = middle;
  }
  std::int64_t startNaive = 0;
  if (!LocalNaive(after, &startNaive)) return Mapping::kOutOfRange;
  const std::int64_t second = startNaive - FloorDiv(startNaive, 60) * 60;
  *instant = second == 0 ? after : after + (60 - second);
  return Mapping::kFound;
}

}  // namespace

std::optional<DaySet> DaySet::Parse(const std::string& text, std::string* error) {
  std::uint64_t bits = 0;
  if (!ReadField(text, kWeekday, &bits, error)) return std::nullopt;
  return DaySet(FoldWeekdays(bits));
}

std::optional<CronExpression> CronExpression::Parse(const std::string& text, std::string* error) {
  auto refuse = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (text.size() > kMaxText) return refuse("longer than " + std::to_string(kMaxText) + " bytes");
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos == text.size()) break;
    if (fields.size() == 5) return refuse("more than 5 fields");
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
    fields.push_back(text.substr(start, pos - start));
  }
  if (fields.size() < 5) return refuse("5 fields expected, found " + std::to_string(fields.size()));

  CronExpression cron;
  std::uint64_t bits = 0;
  if (!ReadField(fields[0], kMinute, &bits, error)) return std::nullopt;
  cron.minutes_ = bits;
  if (!ReadField(fields[1], kHour, &bits, error)) return std::nullopt;
  cron.hours_ = static_cast<std::uint32_t>(bits);
  if (!ReadField(fields[2], kMonthDay, &bits, error)) return std::nullopt;
  cron.monthDays_ = static_cast<std::uint32_t>(bits);
  if (!ReadField(fields[3], kMonth, &bits, error)) return std::nullopt;
  cron.months_ = static_cast<std::uint16_t>(bits);
  if (!ReadField(fields[4], kWeekday, &bits, error)) return std::nullopt;
  cron.weekdays_ = FoldWeekdays(bits);
  cron.monthDayStar_ = fields[2][0] == '*';
  cron.weekdayStar_ = fields[4][0] == '*';
  return cron;
}

bool CronExpression::DayMatches(int monthDay, int month, int weekday) const {
  if ((months_ >> month & 1u) == 0) return false;
  const bool byMonthDay = (monthDays_ >> monthDay & 1u) != 0;
  const bool byWeekday = (weekdays_ >> weekday & 1u) != 0;
  if (monthDayStar_ || weekdayStar_) return byMonthDay && byWeekday;
  return byMonthDay || byWeekday;
}

bool CronExpression::Matches(const std::tm& local) const {
  if (local.tm_min < 0 || local.tm_min > 59 || local.tm_hour < 0 || local.tm_hour > 23 || local.tm_mday < 1 ||
      local.tm_mday > 31 || local.tm_mon < 0 || local.tm_mon > 11 || local.tm_wday < 0 || local.tm_wday > 6) {
    return false;
  }
  return (minutes_ >> local.tm_min & 1u) != 0 && (hours_ >> local.tm_hour & 1u) != 0 &&
         DayMatches(local.tm_mday, local.tm_mon + 1, local.tm_wday);
}

std::optional<std::time_t> CronExpression::NextAfter(std::time_t after) const {
  std::tm start{};
  if (!LocalTime(after, &start)) return std::nullopt;
  // Wall-clock times up to the one of `after` run at or before it (the
  // first occurrence counts), so the search starts behind it; later times
  // that the clock passed twice are weeded out by their instant.
  const std::int64_t afterNaive = NaiveOf(start);
  std::int64_t year = std::int64_t{start.tm_year} + 1900;
  int month = start.tm_mon + 1;
  int monthDay = start.tm_mday;
  std::int64_t day = DaysFromCivil(year, month, monthDay);
  const std::int64_t lastDay = day + std::int64_t{kSearchYears} * 366;
  for (; day <= lastDay; ++day) {
    const int weekday = static_cast<int>(day - FloorDiv(day + 4, 7) * 7 + 4);  // 1970-01-01 was a Thursday
    if (DayMatches(monthDay, month, weekday)) {
      for (int hour = 0; hour < 24; ++hour) {
        if ((hours_ >> hour & 1u) == 0) continue;
        const std::int64_t hourNaive = day * 86400 + std::int64_t{hour} * 3600;
        if (hourNaive + 3599 <= afterNaive) continue;
        for (int minute = 0; minute < 60; ++minute) {
          if ((minutes_ >> minute & 1u) == 0) continue;
          const std::int64_t naive = hourNaive + std::int64_t{minute} * 60;
          if (naive <= afterNaive) continue;
          std::int64_t instant = 0;
          const Mapping mapping = RunInstant(naive, &instant);
          if (mapping == Mapping::kOutOfRange) return std::nullopt;
          if (mapping == Mapping::kFound && instant > after) return static_cast<std::time_t>(instant);
        }
      }
    }
    if (++monthDay > DaysInMonth(year, month)) {
      monthDay = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  return std::nullopt;
}
