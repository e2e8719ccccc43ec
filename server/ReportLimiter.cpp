/*
 * Rate-limits console lines: Report asks Allow under the mutex and writes after the mutex is
 * released, so slow output never holds it.
 */
#include "ReportLimiter.h"

#include <iostream>

ReportLimiter::ReportLimiter(Clock::duration period, int lines) noexcept
    : period_(period), lines_(lines > 0 ? lines : 1) {}

bool ReportLimiter::Allow(Clock::time_point now, unsigned long* heldBack) {
  const MutexLock hold(mutex_);
  // A period starts with the first call after the last one ran out, not on a fixed grid.
  if (!started_ || now - periodStart_ >= period_) {
    started_ = true;
    periodStart_ = now;
    linesInPeriod_ = 0;
  }
  if (linesInPeriod_ >= lines_) {
    ++heldBack_;
    return false;
  }
  ++linesInPeriod_;
  *heldBack = heldBack_;
  heldBack_ = 0;
  return true;
}

void ReportLimiter::Report(const char* text, const char* detail) noexcept {
  unsigned long heldBack = 0;
  if (!Allow(Clock::now(), &heldBack)) return;
  std::cerr << text << detail;
  if (heldBack != 0) std::cerr << " (repeated " << heldBack << " times)";
  std::cerr << std::endl;
}
