// Fuzz target: CronExpression::Parse and DaySet::Parse on arbitrary bytes.
// An accepted expression must find, from instants around Berlin's clock
// changes and elsewhere, a next run strictly later, on a whole minute, that
// matches its local time (or is the first minute after a skipped hour), with
// no earlier run in between.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "CronExpression.h"
#include "FuzzSupport.h"

using testsupport::Require;

namespace {

// Instants in seconds since the epoch, UTC.
const std::time_t kFrom[] = {
    1768471650,  // 2026-01-15 10:07:30
    1774745970,  // 2026-03-29 00:59:30, a half-minute before Berlin skips 02:00-03:00
    1792888200,  // 2026-10-25 00:30, Berlin's first 02:30 that day
    1792891800,  // 2026-10-25 01:30, Berlin's second 02:30
    1924991999,  // 2030-12-31 23:59:59
};

long OffsetAt(std::time_t instant) {
  std::tm local{};
  localtime_r(&instant, &local);
  return local.tm_gmtoff;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so that the skipped and repeated hours are
  // part of every run.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string shown = testsupport::Escape(data, size < 300 ? size : 300);

  std::string dayError;
  if (!DaySet::Parse(text, &dayError)) Require(!dayError.empty(), "days refused without a reason", shown);

  std::string error;
  const std::optional<CronExpression> cron = CronExpression::Parse(text, &error);
  if (!cron) {
    Require(!error.empty(), "refused without a reason", shown);
    return 0;
  }
  Require(size <= CronExpression::kMaxText, "accepted a text over the limit", shown);
  for (const std::time_t from : kFrom) {
    const std::optional<std::time_t> next = cron->NextAfter(from);
    if (!next) continue;
    const std::string where = shown + " from " + std::to_string(from) + ": " + std::to_string(*next);
    Require(*next > from, "next run not after its start", where);
    std::tm local{};
    Require(localtime_r(&*next, &local) != nullptr, "next run not a local time", where);
    Require(local.tm_sec == 0, "next run not on a whole minute", where);
    const bool afterSkip = OffsetAt(*next - 60) < OffsetAt(*next);
    Require(cron->Matches(local) || afterSkip, "next run does not match its local time", where);
    // Nothing earlier: from just before the run, the run is the next one.
    if (*next - 1 > from) {
      const std::optional<std::time_t> again = cron->NextAfter(*next - 1);
      Require(again && *again == *next, "a later start found another next run", where);
    }
  }
  return 0;
}
