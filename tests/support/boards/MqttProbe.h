// MqttProbe: a libmosquitto client for the tests that records what the
// broker delivers and publishes as a test tells it.
//
// MqttProbe owns one libmosquitto client with its network thread; its
// accessors may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::chrono::steady_clock::time_point received;
};

class MqttProbe {
 public:
  // Connects to the broker on 127.0.0.1:port and subscribes to pattern;
  // throws when it cannot within a few seconds.
  MqttProbe(unsigned short port, const std::string& pattern = "#");
  ~MqttProbe();
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  // Publishes at QoS 1 and waits until the broker has taken it.
  void Publish(const std::string& topic, const std::string& payload, bool retain = false);

  std::vector<MqttMessage> Messages() const;
  void Clear();
  // The last payload received on topic, if any.
  std::optional<std::string> Last(const std::string& topic) const;
  // Waits until the last payload on topic equals payload.
  bool WaitFor(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit) const;
  // Waits until a message on topic with payload arrives after mark (an index
  // into Messages()); returns its index, or -1.
  long WaitForNew(std::size_t mark, const std::string& topic, const std::string& payload,
                  std::chrono::milliseconds limit) const;
  std::size_t Count() const;
  // The message with that index into Messages(), without copying them all.
  MqttMessage Message(std::size_t index) const;
  // Waits until the last payload on each topic of expected is the one given
  // there; returns what still differs at the end ("topic: expected X, last
  // Y"), empty when everything arrived.
  std::vector<std::string> WaitForAll(const std::map<std::string, std::string>& expected,
                                      std::chrono::milliseconds limit) const;

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);

  std::string pattern_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<MqttMessage> messages_;
  std::map<std::string, std::string> last_;  // the last payload per topic in messages_
  bool subscribed_ = false;
  int connectResult_ = -1;
  std::vector<int> published_;
};

}  // namespace testsupport
