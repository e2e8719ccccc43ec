// ReportLimiter: keeps a console message that can repeat quickly (a failing
// accept, failed logins) to a few lines: at most `lines` per `period`; the
// lines held back are counted, and the count goes out with the next line
// that is let through.
//
// Owns nothing but its counters; every member may be called from any thread.
#pragma once

#include <chrono>

#include "Mutex.h"

class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  ReportLimiter(Clock::duration period, int lines) noexcept;
  ReportLimiter(const ReportLimiter&) = delete;
  ReportLimiter& operator=(const ReportLimiter&) = delete;

  // True when a line may be written at now. *heldBack then holds how many
  // lines were held back since the last one let through.
  bool Allow(Clock::time_point now, unsigned long* heldBack) EXCLUDES(mutex_);

  // Writes text and detail as one line, with " (repeated N times)" for N
  // lines held back before it, to standard error when Allow lets it through.
  // Allocates nothing, so it may report a want of memory.
  void Report(const char* text, const char* detail = "") noexcept EXCLUDES(mutex_);

 private:
  const Clock::duration period_;
  const int lines_;
  Mutex mutex_;
  Clock::time_point periodStart_ GUARDED_BY(mutex_){};
  bool started_ GUARDED_BY(mutex_) = false;
  int linesInPeriod_ GUARDED_BY(mutex_) = 0;
  unsigned long heldBack_ GUARDED_BY(mutex_) = 0;
};
