// FrontEndCounters: what the gateway's front ends count for its metrics: MQTT
// messages in and out, MQTT commands refused (by reason) and HTTP answers (by
// status code).
//
// One object is shared by the front ends of one gateway: the program owns it
// and it outlives them. Every label has a fixed, small set of values (the
// reasons below, the status codes 100 to 599), so that nothing a client sends
// can grow the metrics. Counting is a relaxed atomic increment; any thread may
// count or read at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "Fleet.h"

namespace kestrova::gateway {

// Why an MQTT command was not carried out.
enum class Refusal {
  Unreadable,     // a topic or payload that is no command
  Retained,       // a retained message on a command topic
  QueueFull,      // too many commands waiting for their server
  UnknownServer,  // the rest: the Fleet's outcomes
  UnknownBoard,
  UnknownRelay,
  BadValue,
  Unavailable,
  Unreachable,
  Unsupported,
};
constexpr std::size_t kRefusalCount = static_cast<std::size_t>(Refusal::Unsupported) + 1;

// The refusal of a command whose outcome is not Ok.
Refusal RefusalOf(Outcome outcome);
// The label value of a refusal: "unreadable", "unknown-server", ...
const char* RefusalName(Refusal refusal);

constexpr unsigned kLowestStatus = 100;
constexpr unsigned kHighestStatus = 599;

// A copy of the counts, for rendering.
struct FrontEndCounts {
  std::uint64_t mqttIn = 0;
  std::uint64_t mqttOut = 0;
  std::array<std::uint64_t, kRefusalCount> refused{};
  std::vector<std::pair<unsigned, std::uint64_t>> httpAnswers;  // status, count; only those seen, ascending
};

class FrontEndCounters {
 public:
  void MqttIn() { mqttIn_.fetch_add(1, std::memory_order_relaxed); }
  void MqttOut() { mqttOut_.fetch_add(1, std::memory_order_relaxed); }
  void Refused(Refusal refusal) { refused_[static_cast<std::size_t>(refusal)].fetch_add(1, std::memory_order_relaxed); }
  // A status outside 100..599 (none the gateway sends) is not counted.
  void HttpAnswered(unsigned status);

  FrontEndCounts Read() const;

 private:
  std::atomic<std::uint64_t> mqttIn_{0};
  std::atomic<std::uint64_t> mqttOut_{0};
  std::array<std::atomic<std::uint64_t>, kRefusalCount> refused_{};
  std::array<std::atomic<std::uint64_t>, kHighestStatus - kLowestStatus + 1> http_{};
};

}  // namespace kestrova::gateway
