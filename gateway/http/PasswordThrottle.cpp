#include "PasswordThrottle.h"

#include <algorithm>
#include <iterator>

namespace kestrova::gateway {

static_assert(PasswordThrottle::kFirstWait <= PasswordThrottle::kLongestWait, "the wait grows from the first");
static_assert(PasswordThrottle::kFreeFailures > 0, "a single mistyped password is never slowed");

namespace {

constexpr int kMostCounted = PasswordThrottle::kFreeFailures + 100;

}  // namespace

std::chrono::milliseconds PasswordThrottle::Begin(const std::string& address, Clock::time_point now) {
  const MutexLock lock(mutex_);
  auto found = records_.find(address);
  if (found == records_.end()) {
    if (!MakeRoom(now)) return kBusyWait;
    found = records_.emplace(address, Record{}).first;
  }
  Record& record = found->second;
  if (record.failures > 0 && now - record.lastFailure >= kMemory) record.failures = 0;
  if (record.failures >= kFreeFailures) {
    // Doubling stops at the longest wait long before the shift could overflow.
    const int doublings = std::min(record.failures - kFreeFailures, 8);
    const auto wait = std::min(kFirstWait * (1 << doublings), kLongestWait);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(record.lastFailure + wait - now);
    if (left.count() > 0) return left;
  }
  // Addresses without a failure are not held to it, so that an API client's
  // parallel requests with good credentials go through.
  if (record.failures > 0 && record.running >= kChecksAtOnce) return kBusyWait;
  ++record.running;
  return std::chrono::milliseconds(0);
}

void PasswordThrottle::End(const std::string& address, bool wrong, Clock::time_point now) {
  const MutexLock lock(mutex_);
  const auto found = records_.find(address);
  if (found == records_.end()) return;
  Record& record = found->second;
  if (record.running > 0) --record.running;
  if (wrong) {
    if (now - record.lastFailure >= kMemory) record.failures = 0;
    if (record.failures < kMostCounted) ++record.failures;
    record.lastFailure = now;
  }
  if (record.running == 0 && record.failures == 0) records_.erase(found);
}

// Lapsed idle records go first, then the stalest idle one; a record with a
// check running stays, and with no room left the caller waits.
bool PasswordThrottle::MakeRoom(Clock::time_point now) {
  if (records_.size() < kMaxAddresses) return true;
  for (auto it = records_.begin(); it != records_.end();) {
    const bool lapsed = it->second.running == 0 && now - it->second.lastFailure >= kMemory;
    it = lapsed ? records_.erase(it) : std::next(it);
  }
  if (records_.size() < kMaxAddresses) return true;
  auto stalest = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.running == 0 && (stalest == records_.end() || it->second.lastFailure < stalest->second.lastFailure))
      stalest = it;
  }
  if (stalest == records_.end()) return false;
  records_.erase(stalest);
  return true;
}

}  // namespace kestrova::gateway
