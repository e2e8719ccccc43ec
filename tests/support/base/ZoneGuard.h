// ZoneGuard: sets the TZ environment variable (and calls tzset) for the life
// of one test, then puts the previous value back, so that local-time code can
// be checked in chosen zones.
//
// Owns nothing but the remembered value. TZ is process-wide: use it only on
// the test's own thread while no other thread converts local times.
#pragma once

#include <optional>
#include <string>

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone);
  ~ZoneGuard();
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};
