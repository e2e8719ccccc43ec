// MqttProbe: see MqttProbe.h.
#include "MqttProbe.h"

#include <mosquitto.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::milliseconds(10000);

// mosquitto_lib_init is not thread-safe, and probes may be built on several threads, hence the
// once_flag.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// Returns after the broker has acknowledged the subscription, so messages published from then on
// are not missed. The chain runs on the library's network thread: OnConnect subscribes, then
// OnSubscribe sets subscribed_ and wakes this wait. The callbacks get this object's address, so it
// must stay where it is.
MqttProbe::MqttProbe(unsigned short port, const std::string& pattern) : pattern_(pattern) {
  InitLibraryOnce();
  // A null client id makes the library generate one, which it allows only together with a clean
  // session (true).
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("the probe cannot connect to the broker");
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, kStartLimit, [this] { return subscribed_; })) {
    // mosquitto_loop_stop joins the network thread, whose callbacks take mutex_; joining with the
    // lock held could deadlock. The cleanup is repeated here because the destructor does not run
    // when a constructor throws.
    lock.unlock();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    throw std::runtime_error("the probe did not subscribe");
  }
}

MqttProbe::~MqttProbe() {
  // The order matters: without force, loop_stop waits for the network thread to finish, which
  // takes the disconnect first. The handle is freed once no callback can use it.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttProbe::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* probe = static_cast<MqttProbe*>(self);
  // Subscribing in the callback repeats it after each automatic reconnect, since a clean session
  // leaves no subscription on the broker.
  if (rc == 0) mosquitto_subscribe(mosq, nullptr, probe->pattern_.c_str(), 1);
  std::lock_guard<std::mutex> lock(probe->mutex_);
  probe->connectResult_ = rc;
}

void MqttProbe::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* probe = static_cast<MqttProbe*>(self);
  std::lock_guard<std::mutex> lock(probe->mutex_);
  probe->subscribed_ = true;
  probe->changed_.notify_all();
}

// The library frees the message after the callback, so everything is copied, outside the lock. An
// empty payload, as sent to clear a retained message, is stored as "" and so differs from a topic
// never seen.
void MqttProbe::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* probe = static_cast<MqttProbe*>(self);
  MqttMessage copy;
  copy.topic = message->topic != nullptr ? message->topic : "";
  if (message->payload != nullptr && message->payloadlen > 0) {
    copy.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  }
  copy.retain = message->retain;
  copy.received = Clock::now();
  std::lock_guard<std::mutex> lock(probe->mutex_);
  // Must come before the push_back, which moves copy away.
  probe->last_[copy.topic] = copy.payload;
  probe->messages_.push_back(std::move(copy));
  probe->changed_.notify_all();
}

// For the QoS 1 messages sent here, this runs when the broker's acknowledgement arrives.
void MqttProbe::OnPublish(mosquitto*, void* self, int mid) {
  auto* probe = static_cast<MqttProbe*>(self);
  std::lock_guard<std::mutex> lock(probe->mutex_);
  probe->published_.push_back(mid);
  probe->changed_.notify_all();
}

void MqttProbe::Publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  // The network thread's callback takes mutex_; publishing under it keeps
  // the mid from being confirmed before it is known here.
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain) !=
      MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("publish to " + topic + " failed");
  }
  // wait_for releases mutex_ while it sleeps, which lets OnPublish record the mid. Calling Publish
  // from a callback would block the very thread that has to deliver that confirmation.
  if (!changed_.wait_for(lock, kStartLimit,
                         [&] { return std::find(published_.begin(), published_.end(), mid) != published_.end(); })) {
    throw std::runtime_error("the broker did not take the message to " + topic);
  }
}

std::vector<MqttMessage> MqttProbe::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Indexes and marks taken from Count before this no longer fit messages_, which starts again at 0.
void MqttProbe::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
  last_.clear();
}

std::size_t MqttProbe::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

std::optional<std::string> MqttProbe::Last(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = last_.find(topic);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

// Compares the latest payload of the topic. A match that arrived earlier succeeds at once, while
// "ON" quickly followed by "OFF" can be missed; WaitForNew searches the whole log instead.
bool MqttProbe::WaitFor(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = last_.find(topic);
    return it != last_.end() && it->second == payload;
  });
}

MqttMessage MqttProbe::Message(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.at(index);
}

std::vector<std::string> MqttProbe::WaitForAll(const std::map<std::string, std::string>& expected,
                                               std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Reads last_ without locking, so it may run only while this function holds mutex_, as it does
  // inside the wait and in the loop below.
  const auto differs = [&](const std::pair<const std::string, std::string>& want) {
    auto it = last_.find(want.first);
    return it == last_.end() || it->second != want.second;
  };
  // The result can be ignored: the lock is held again afterwards and the differences are worked
  // out afresh, so an empty list means that everything matched.
  changed_.wait_for(lock, limit, [&] { return std::none_of(expected.begin(), expected.end(), differs); });
  std::vector<std::string> missing;
  for (const auto& want : expected) {
    if (!differs(want)) continue;
    auto it = last_.find(want.first);
    missing.push_back(want.first + ": expected " + want.second + ", last " +
                      (it == last_.end() ? std::string("nothing") : it->second));
  }
  return missing;
}

// Take mark from Count() before the action under test, so that older equal messages are passed
// over. With mark 5 and the match at index 6 it returns 6, which Message accepts; -1 means the
// limit passed.
long MqttProbe::WaitForNew(std::size_t mark, const std::string& topic, const std::string& payload,
                           std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  long found = -1;
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = mark; i < messages_.size(); ++i) {
      if (messages_[i].topic == topic && messages_[i].payload == payload) {
        found = static_cast<long>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace testsupport
