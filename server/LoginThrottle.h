// LoginThrottle: slows down password guessing from one address. Wrong
// passwords are counted per peer address; a count lapses a minute after its
// last failure. Once an address has kFreeFailures failures, every further
// answer from it waits before its status is sent: 1 s, then twice as long
// with each further failure, at most 10 s. Other addresses are not slowed,
// and a correct login clears its address's count.
//
// Holds at most kMaxAddresses addresses (the stalest goes first). Every
// member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "Mutex.h"

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 5;
  static constexpr std::size_t kMaxAddresses = 4096;
  static constexpr std::chrono::seconds kMemory{60};
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kLongestDelay{10000};

  LoginThrottle() = default;
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // How long an answer from address must wait at now before its status goes.
  std::chrono::milliseconds Delay(const std::string& address, Clock::time_point now) EXCLUDES(mutex_);
  // A wrong password from address at now.
  void Failed(const std::string& address, Clock::time_point now) EXCLUDES(mutex_);
  // A correct login from address: its count is cleared.
  void Succeeded(const std::string& address) EXCLUDES(mutex_);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last{};
  };

  void MakeRoom(Clock::time_point now) REQUIRES(mutex_);

  Mutex mutex_;
  std::unordered_map<std::string, Record> records_ GUARDED_BY(mutex_);
};
