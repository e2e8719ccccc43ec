// DurationHistogram: see DurationHistogram.h.
#include "DurationHistogram.h"

namespace kestrova::gateway {

std::uint64_t DurationCounts::Count() const {
  std::uint64_t count = 0;
  for (std::uint64_t bucket : buckets) count += bucket;
  return count;
}

void DurationHistogram::Observe(std::chrono::nanoseconds duration) {
  if (duration.count() < 0) duration = std::chrono::nanoseconds(0);  // a clock never runs back, but be sure
  // Compared in whole nanoseconds: a bound such as 0.001 s then holds a
  // duration of exactly one millisecond, as "less or equal" means.
  std::size_t bucket = 0;
  while (bucket < kDurationBounds.size() &&
         static_cast<double>(duration.count()) > kDurationBounds[bucket] * 1e9 + 0.5) {
    ++bucket;
  }
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanoseconds_.fetch_add(static_cast<std::uint64_t>(duration.count()), std::memory_order_relaxed);
}

DurationCounts DurationHistogram::Read() const {
  DurationCounts counts;
  for (std::size_t i = 0; i < buckets_.size(); ++i) counts.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  counts.sumNanoseconds = sumNanoseconds_.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace kestrova::gateway
