// DurationHistogram: how long something took, counted into fixed buckets for
// the gateway's metrics (the round trip of each command a session sends).
//
// The bucket bounds are fixed at compile time (kDurationBounds, in seconds,
// from half a millisecond to ten seconds), so that the metrics' size never
// depends on what is observed. Observe adds one duration with relaxed atomic
// increments; Read copies the counts out. Both may be called from any thread
// at any time; a Read during an Observe may see the bucket but not yet the sum.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestrova::gateway {

// Upper bounds (inclusive) of the buckets, in seconds, ascending; one more
// bucket beyond the last takes everything longer.
constexpr std::array<double, 14> kDurationBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};

// A copy of a histogram's counts. buckets[i] counts the durations in bucket i
// alone (not cumulative); the last entry counts those past every bound.
struct DurationCounts {
  std::array<std::uint64_t, kDurationBounds.size() + 1> buckets{};
  std::uint64_t sumNanoseconds = 0;

  std::uint64_t Count() const;
  double SumSeconds() const { return static_cast<double>(sumNanoseconds) / 1e9; }
};

class DurationHistogram {
 public:
  void Observe(std::chrono::nanoseconds duration);
  DurationCounts Read() const;

 private:
  std::array<std::atomic<std::uint64_t>, kDurationBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sumNanoseconds_{0};
};

}  // namespace kestrova::gateway
