/*
 * Counts wrong passwords per address and turns the count into a waiting time. Failed raises the
 * count and stamps its time, Delay reads both without changing them, and Succeeded drops the
 * record, all on one map under one mutex. For a failure to count towards its own wait, Failed has
 * to be called before Delay.
 */
#include "LoginThrottle.h"

#include <algorithm>

static_assert(LoginThrottle::kFirstDelay <= LoginThrottle::kLongestDelay, "the delay grows from the first");
static_assert(LoginThrottle::kFreeFailures > 0, "a single mistyped password is never slowed");

std::chrono::milliseconds LoginThrottle::Delay(const std::string& address, Clock::time_point now) {
  const MutexLock hold(mutex_);
  const auto found = records_.find(address);
  if (found == records_.end()) return std::chrono::milliseconds(0);
  const Record& record = found->second;
  if (now - record.last >= kMemory || record.failures < kFreeFailures) return std::chrono::milliseconds(0);
  // Doubling stops at the longest delay long before the shift could overflow.
  const int doublings = std::min(record.failures - kFreeFailures, 8);
  // The fifth failure gives no doubling and 1 s, the sixth 2 s, the eighth 8 s; the ninth would
  // give 16 s and is cut to 10 s.
  return std::min(kFirstDelay * (1 << doublings), kLongestDelay);
}

void LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  const MutexLock hold(mutex_);
  auto found = records_.find(address);
  if (found == records_.end()) {
    MakeRoom(now);
    found = records_.emplace(address, Record{}).first;
  }
  Record& record = found->second;
  if (now - record.last >= kMemory) record.failures = 0;
  // The count stops at 105, where the delay has long stopped growing, so it cannot overflow.
  if (record.failures < kFreeFailures + 100) ++record.failures;
  record.last = now;
}

void LoginThrottle::Succeeded(const std::string& address) {
  const MutexLock hold(mutex_);
  records_.erase(address);
}

// Lapsed records go first; when every record is still fresh, the stalest.
void LoginThrottle::MakeRoom(Clock::time_point now) {
  if (records_.size() < kMaxAddresses) return;
  for (auto it = records_.begin(); it != records_.end();) {
    it = now - it->second.last >= kMemory ? records_.erase(it) : std::next(it);
  }
  if (records_.size() < kMaxAddresses) return;
  const auto stalest = std::min_element(records_.begin(), records_.end(),
                                        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  records_.erase(stalest);
}
