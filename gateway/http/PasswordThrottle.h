// PasswordThrottle: slows password guessing at the HTTP front end, per peer
// address. Wrong passwords are counted per address and the count lapses a
// minute after its last failure. Once an address has kFreeFailures failures,
// its next check must wait 1 s after the last failure, twice as long with
// each further failure, at most 10 s; meanwhile its requests are refused at
// once with the time left, so no worker thread sleeps or hashes for it. An
// address with a failure counted also runs at most kChecksAtOnce checks at a
// time, so that a guesser's bursts cannot take every worker. Other addresses
// are never
// slowed. A correct password does not clear the count: one known password
// must not buy an address a fresh set of guesses.
//
// Holds at most kMaxAddresses addresses (lapsed and then the stalest idle
// ones go first). Every member may be called from any thread; the clock is
// passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "Mutex.h"

namespace kestrova::gateway {

class PasswordThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 5;
  static constexpr int kChecksAtOnce = 2;
  static constexpr std::size_t kMaxAddresses = 4096;
  static constexpr std::chrono::seconds kMemory{60};
  static constexpr std::chrono::milliseconds kFirstWait{1000};
  static constexpr std::chrono::milliseconds kLongestWait{10000};
  static constexpr std::chrono::milliseconds kBusyWait{1000};  // while the address's checks run

  PasswordThrottle() = default;
  PasswordThrottle(const PasswordThrottle&) = delete;
  PasswordThrottle& operator=(const PasswordThrottle&) = delete;

  // Zero when address may check a password at now; it then holds a check
  // until End. Otherwise how long it must wait before it asks again.
  std::chrono::milliseconds Begin(const std::string& address, Clock::time_point now) EXCLUDES(mutex_);
  // Ends a check that Begin allowed; wrong counts a failure at now.
  void End(const std::string& address, bool wrong, Clock::time_point now) EXCLUDES(mutex_);

 private:
  struct Record {
    int failures = 0;
    int running = 0;
    Clock::time_point lastFailure{};
  };

  bool MakeRoom(Clock::time_point now) REQUIRES(mutex_);

  Mutex mutex_;
  std::unordered_map<std::string, Record> records_ GUARDED_BY(mutex_);
};

}  // namespace kestrova::gateway
