// BenchMqtt: what the benchmark's MQTT measurements share: finding and
// starting mosquitto and the gateway with their output in a file, a broker
// of the benchmark's own on a free loopback port, and a Watcher, an MQTT
// client that stamps each message as it arrives.
//
// A Watcher owns its libmosquitto client and its network thread; its waits
// and Publish may be called from the main thread while that thread
// delivers. A BenchBroker owns the broker process and its Watcher.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BenchIo.h"
#include "Process.h"
#include "TempDir.h"

namespace bench {

// The longest wait for one step of a measurement.
constexpr auto kStepLimit = std::chrono::milliseconds(10000);

// The path of a mosquitto program (mosquitto, mosquitto_pub); empty when
// it is not installed.
std::string FindMosquitto(const char* name);

// program in directory, its output written to the file logName there.
std::unique_ptr<testsupport::Process> Start(const std::string& program, const std::vector<std::string>& args,
                                            const testsupport::TempDir& directory, const std::string& logName);

// An MQTT client that keeps the last payload and arrival time per topic and
// counts the messages on one topic.
class Watcher {
 public:
  Watcher(std::uint16_t port, const std::string& counted) : counted_(counted) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) throw BenchError("mosquitto_new failed");
    mosquitto_message_callback_set(
        mosq_, [](mosquitto*, void* self, const mosquitto_message* m) { static_cast<Watcher*>(self)->Received(m); });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* watcher = static_cast<Watcher*>(self);
      std::lock_guard<std::mutex> lock(watcher->mutex_);
      watcher->subscribed_ = true;
      watcher->changed_.notify_all();
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw BenchError("cannot connect to the benchmark's broker");
    }
    mosquitto_subscribe(mosq_, nullptr, "#", 0);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kStepLimit, [this] { return subscribed_; })) {
      throw BenchError("the broker did not take the subscription");
    }
  }
  ~Watcher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void Publish(const std::string& topic, const std::string& payload) {
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false) !=
        MOSQ_ERR_SUCCESS) {
      throw BenchError("publish to " + topic + " failed");
    }
  }
  // Waits for payload to be the last on topic; its arrival time.
  std::optional<std::chrono::steady_clock::time_point> WaitFor(const std::string& topic, const std::string& payload) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool seen = changed_.wait_for(lock, kStepLimit, [&] {
      auto it = last_.find(topic);
      return it != last_.end() && it->second.first == payload;
    });
    if (!seen) return std::nullopt;
    return last_[topic].second;
  }
  // Waits until count messages arrived on the counted topic; the last one's time.
  std::optional<std::chrono::steady_clock::time_point> WaitForCount(std::size_t count,
                                                                    std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return countedMessages_ >= count; })) return std::nullopt;
    return lastCounted_;
  }
  std::size_t Counted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return countedMessages_;
  }

 private:
  void Received(const mosquitto_message* m) {
    const auto now = std::chrono::steady_clock::now();
    std::string payload;
    if (m->payload != nullptr && m->payloadlen > 0) {
      payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string topic = m->topic != nullptr ? m->topic : "";
    if (topic == counted_) {
      ++countedMessages_;
      lastCounted_ = now;
    } else {
      last_[topic] = {payload, now};
    }
    changed_.notify_all();
  }

  const std::string counted_;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> last_;
  bool subscribed_ = false;
  std::size_t countedMessages_ = 0;
  std::chrono::steady_clock::time_point lastCounted_;
};

// mosquitto (at brokerPath) on a free loopback port with set_tcp_nodelay, its
// files in directory, and a Watcher of every topic on it once it listens.
struct BenchBroker {
  std::uint16_t port = 0;
  std::unique_ptr<testsupport::Process> process;
  std::unique_ptr<Watcher> watcher;
};
BenchBroker StartBroker(const std::string& brokerPath, const testsupport::TempDir& directory,
                        const std::string& counted);

}  // namespace bench
