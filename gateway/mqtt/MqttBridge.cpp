// MqttBridge: see MqttBridge.h.
#include "MqttBridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "GatewayLog.h"
#include "MqttTopics.h"
#include "ServerFleet.h"

namespace kestrova::gateway {

namespace {

constexpr int kQos = 1;
// Commands waiting for their server; more are dropped with a message.
constexpr std::size_t kMaxQueuedCommands = 256;
constexpr auto kOfflineFlushLimit = std::chrono::milliseconds(1000);
constexpr unsigned kReconnectMinSeconds = 1;
constexpr unsigned kReconnectMaxSeconds = 30;
// How often the worker looks for link changes the model reports no change
// for (silent to not-open and back leave the board unavailable throughout).
constexpr auto kLinkCheck = std::chrono::seconds(1);

#ifndef KESTROVA_VERSION  // set by the build
#define KESTROVA_VERSION ""
#endif

// The gateway's page, as a link that works from another machine: a page on
// every address is named by this machine's host name.
std::string PageUrl(const HttpSettings& http) {
  if (!http.enabled || http.port <= 0) return {};
  std::string host = http.address;
  if (host == "0.0.0.0") {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
    host = name;
  }
  return (http.Tls() ? "https://" : "http://") + host + ":" + std::to_string(http.port) + "/";
}

// The library's initialisation is process-wide, so the flag lets several bridges be built, even
// from different threads, with one call between them.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// An MQTT payload is counted bytes with no terminating zero, so the length decides the copy. A
// null or empty payload becomes an empty string.
std::string Payload(const mosquitto_message* message) {
  if (message->payload == nullptr || message->payloadlen <= 0) return {};
  return std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
}

// A pattern or topic that the library rejects as malformed counts as no match.
bool Matches(const std::string& pattern, const std::string& topic) {
  bool result = false;
  return mosquitto_topic_matches_sub(pattern.c_str(), topic.c_str(), &result) == MOSQ_ERR_SUCCESS && result;
}

}  // namespace

class MqttBridge::Link {
 public:
  Link(const GatewaySettings& settings, const std::string& server, bool first, Fleet& fleet, FrontEndCounters& counters)
      : broker_(settings.broker), mqtt_(settings.mqtt), server_(server), fleet_(fleet), counters_(counters) {
    origin_.gatewayId = settings.broker.clientId;
    origin_.version = KESTROVA_VERSION;
    origin_.pageUrl = PageUrl(settings.http);
    origin_.gatewayEntity = first;
  }
  ~Link() { Stop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Prepare sets the client up without touching the network; Connect starts
  // the worker and the network thread.
  void Prepare();
  void Connect();
  void Stop();
  void OnChange(const Change& change);

 private:
  struct Queued {
    std::string topic;
    std::string payload;
  };

  // The library calls back through plain function pointers; self is the this pointer that Prepare
  // gave to mosquitto_new, so a Link must not move in memory.
  static void OnConnect(mosquitto*, void* self, int rc) { static_cast<Link*>(self)->Connected(rc); }
  static void OnDisconnect(mosquitto*, void* self, int rc) { static_cast<Link*>(self)->Disconnected(rc); }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) { static_cast<Link*>(self)->Received(m); }
  static void OnPublish(mosquitto*, void* self, int mid) { static_cast<Link*>(self)->Published(mid); }

  void Connected(int rc);
  void Disconnected(int rc);
  void Received(const mosquitto_message* message);
  void Published(int mid);

  void Fail(const std::string& what, int rc);
  int Publish(const std::string& topic, const std::string& payload, bool retain = true);
  ServerInfo Server() const;
  void PublishAll();
  void PublishBoard(const ServerInfo& server, const BoardInfo& board);
  void PublishAttributes(const BoardInfo& board, int relay);
  void ClearStaleConfigs(const ServerInfo& server);
  void ClearStaleBoards(const ServerInfo& server);
  void PublishLinks();
  bool IsConfigTopic(const std::string& topic) const;
  void TakeCommand(const std::string& topic, const std::string& payload);
  void Work();
  void Execute(const Queued& command);

  const BrokerSettings& broker_;
  const MqttSettings& mqtt_;
  const std::string server_;
  Fleet& fleet_;
  FrontEndCounters& counters_;
  DiscoveryOrigin origin_;
  // Null before Prepare and again after Stop.
  mosquitto* mosq_ = nullptr;

  // Serialises publishing, so that a full republish and a change never
  // interleave into a stale retained state. Guards seenConfigs_ too.
  std::mutex publishMutex_;
  std::set<std::string> seenConfigs_;  // retained config topics of this server seen on the broker
  std::set<int> seenBoards_;           // boards with a retained availability seen on the broker
  std::map<int, LinkState> links_;     // each board's link as last published
  bool connected_ = false;             // connected to the broker at least once

  std::mutex queueMutex_;  // guards queue_, stopping_, the published mid and connection notes
  std::condition_variable queueChanged_;
  std::deque<Queued> queue_;
  // Set once by Stop and not cleared again, so a stopped link cannot be restarted.
  bool stopping_ = false;
  // Message id of the final "offline"; -1 while there is none to wait for.
  int awaitedMid_ = -1;
  bool awaitedDone_ = false;
  bool connectedOnce_ = false;
  bool reportedLoss_ = false;
  std::thread worker_;
};

// Does not return: callers rely on the throw and carry on without checking rc again.
void MqttBridge::Link::Fail(const std::string& what, int rc) {
  throw MqttError("server " + server_ + ": " + what + ": " + mosquitto_strerror(rc));
}

void MqttBridge::Link::Prepare() {
  // A broker drops an existing client when another connects with the same id, so the server name
  // keeps the links apart: client id "gw" and server "garage" give "gw-garage".
  const std::string clientId = broker_.clientId + "-" + server_;
  // The true asks for a clean session: the broker forgets subscriptions on disconnect, which is
  // why Connected subscribes again each time.
  mosq_ = mosquitto_new(clientId.c_str(), true, this);
  if (mosq_ == nullptr) throw MqttError("server " + server_ + ": cannot create an MQTT client");
  // The retain-as-published subscription option used in Connected exists only in MQTT 5.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  const std::string status = StatusTopic(mqtt_, server_);
  // The broker itself publishes this retained "offline" if the connection breaks without a
  // disconnect. The will travels in the connect packet, so it has to be set before connecting.
  int rc = mosquitto_will_set_v5(mosq_, status.c_str(), static_cast<int>(std::char_traits<char>::length(kOffline)),
                                 kOffline, kQos, true, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) Fail("last will", rc);
  if (!broker_.user.empty()) {
    // An empty password is passed as null, which sends the user name with no password field at
    // all.
    rc = mosquitto_username_pw_set(mosq_, broker_.user.c_str(),
                                   broker_.password.empty() ? nullptr : broker_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) Fail("user and password", rc);
  }
  if (!broker_.caFile.empty()) {
    // The broker's certificate is checked against this CA file; the null arguments mean that the
    // client presents no certificate of its own.
    rc = mosquitto_tls_set(mosq_, broker_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) Fail("TLS with CA file " + broker_.caFile, rc);
  }
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_reconnect_delay_set(mosq_, kReconnectMinSeconds, kReconnectMaxSeconds, true);
}

void MqttBridge::Link::Connect() {
  worker_ = std::thread([this] { Work(); });
  int rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, broker_.keepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The network loop keeps trying with its back-off.
    Complain("broker " + broker_.host + ":" + std::to_string(broker_.port) + ": " + mosquitto_strerror(rc) +
             "; retrying");
  }
  // From here callbacks can arrive on the network thread. If this throws, the worker is already
  // running; MqttBridge::Start catches the error and calls Stop, which joins it.
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) Fail("network thread", rc);
}

void MqttBridge::Link::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit Stop.
  if (mosq_ == nullptr && !worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  // Joined without holding queueMutex_, which Work needs in order to see stopping_. A command
  // already running is finished first; those still queued are discarded.
  if (worker_.joinable()) worker_.join();
  if (mosq_ == nullptr) return;
  // A clean disconnect does not send the will, so say "offline" first and
  // give the broker a moment to take it.
  int mid = -1;
  {
    std::lock_guard<std::mutex> publishLock(publishMutex_);
    const std::string status = StatusTopic(mqtt_, server_);
    std::lock_guard<std::mutex> lock(queueMutex_);
    awaitedDone_ = false;
    // queueMutex_ is held across the publish and the storing of its id. Otherwise the
    // acknowledgement could reach Published before awaitedMid_ is set, and the wait below would
    // run its full time.
    if (mosquitto_publish(mosq_, &mid, status.c_str(), static_cast<int>(std::char_traits<char>::length(kOffline)),
                          kOffline, kQos, true) == MOSQ_ERR_SUCCESS) {
      awaitedMid_ = mid;
    }
  }
  {
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Ends on the acknowledgement, at once if the publish failed and left the id at -1, or after
    // 1000 ms when the broker does not answer.
    queueChanged_.wait_for(lock, kOfflineFlushLimit, [this] { return awaitedDone_ || awaitedMid_ < 0; });
  }
  // The order matters: the disconnect lets the network loop end, loop_stop waits for its thread,
  // and only then can the client be destroyed with no callback still using it.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

void MqttBridge::Link::Published(int mid) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (mid == awaitedMid_) {
    awaitedDone_ = true;
    queueChanged_.notify_all();
  }
}

int MqttBridge::Link::Publish(const std::string& topic, const std::string& payload, bool retain) {
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.empty() ? nullptr : payload.data(), kQos, retain);
  if (rc == MOSQ_ERR_SUCCESS) counters_.MqttOut();
  return rc;
}

void MqttBridge::Link::Connected(int rc) {
  if (rc != 0) {
    Complain("broker refused server " + server_ + "'s connection: " + mosquitto_connack_string(rc));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!connectedOnce_ || reportedLoss_) {
      Say("server " + server_ + " connected to broker " + broker_.host + ":" + std::to_string(broker_.port));
    }
    connectedOnce_ = true;
    reportedLoss_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    connected_ = true;
  }
  // Retained commands are still seen as retained, so that they can be ignored.
  mosquitto_subscribe_v5(mosq_, nullptr, CommandPattern(mqtt_, server_).c_str(), kQos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                         nullptr);
  // The retained availability of every board published under this server,
  // so that a board gone from its settings is cleared. Not retained as
  // published: only the broker's stored messages arrive with the flag.
  mosquitto_subscribe(mosq_, nullptr, AvailabilityPattern(mqtt_, server_).c_str(), kQos);
  if (mqtt_.discovery) {
    mosquitto_subscribe_v5(mosq_, nullptr, DiscoveryPattern(mqtt_, server_).c_str(), kQos,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    if (LegacyDiscoveryPattern(mqtt_, server_) != DiscoveryPattern(mqtt_, server_)) {
      mosquitto_subscribe_v5(mosq_, nullptr, LegacyDiscoveryPattern(mqtt_, server_).c_str(), kQos,
                             MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    }
    mosquitto_subscribe(mosq_, nullptr, HomeAssistantStatusTopic(mqtt_).c_str(), kQos);
  }
  PublishAll();
}

void MqttBridge::Link::Disconnected(int rc) {
  if (rc == 0) return;  // our own disconnect
  std::lock_guard<std::mutex> lock(queueMutex_);
  // One message per outage: the flag stays set until Connected clears it.
  if (!reportedLoss_ && !stopping_) {
    Complain("server " + server_ + " lost the broker; reconnecting");
    reportedLoss_ = true;
  }
}

// An unknown server yields a default ServerInfo with just the name filled in, so callers need no
// special case.
ServerInfo MqttBridge::Link::Server() const {
  for (ServerInfo& info : fleet_.Snapshot()) {
    if (info.name == server_) return std::move(info);
  }
  ServerInfo none;
  none.name = server_;
  return none;
}

void MqttBridge::Link::PublishBoard(const ServerInfo& server, const BoardInfo& board) {
  Publish(AvailabilityTopic(mqtt_, server_, board.index), board.available ? kOnline : kOffline);
  if (server.online) {
    Publish(LinkTopic(mqtt_, server_, board.index), LinkName(board.link));
    links_[board.index] = board.link;
  }
  if (!server.online || !board.available) return;
  for (int relay = 0; relay < kRelays; ++relay) {
    Publish(StateTopic(mqtt_, server_, board.index, relay),
            board.relays[static_cast<std::size_t>(relay)].on ? "ON" : "OFF");
    PublishAttributes(board, relay);
  }
}

void MqttBridge::Link::PublishAttributes(const BoardInfo& board, int relay) {
  Publish(AttributesTopic(mqtt_, server_, board.index, relay),
          RelayAttributes(board.relays[static_cast<std::size_t>(relay)], std::chrono::system_clock::now(),
                          std::chrono::steady_clock::now()));
}

// Config messages on the broker for relays this server no longer has (a
// board removed, a relay that changed kind) are cleared.
void MqttBridge::Link::ClearStaleConfigs(const ServerInfo& server) {
  if (!server.online) return;
  std::set<std::string> current;
  for (const DiscoveryMessage& message : ServerDiscovery(mqtt_, origin_, server)) current.insert(message.topic);
  for (auto it = seenConfigs_.begin(); it != seenConfigs_.end();) {
    if (current.count(*it) != 0) {
      ++it;
      continue;
    }
    Publish(*it, "");
    it = seenConfigs_.erase(it);
  }
}

// A board gone from the server's settings leaves nothing retained: its
// availability, link, states and attributes are cleared like its configs.
void MqttBridge::Link::ClearStaleBoards(const ServerInfo& server) {
  if (!server.online) return;
  for (auto it = seenBoards_.begin(); it != seenBoards_.end();) {
    const int board = *it;
    if (std::any_of(server.boards.begin(), server.boards.end(), [&](const BoardInfo& b) { return b.index == board; })) {
      ++it;
      continue;
    }
    Publish(AvailabilityTopic(mqtt_, server_, board), "");
    Publish(LinkTopic(mqtt_, server_, board), "");
    for (int relay = 0; relay < kRelays; ++relay) {
      Publish(StateTopic(mqtt_, server_, board, relay), "");
      Publish(AttributesTopic(mqtt_, server_, board, relay), "");
    }
    links_.erase(board);
    it = seenBoards_.erase(it);
  }
}

// The link states the model has and the broker does not; silent to not-open
// and back come with no change of the model's.
void MqttBridge::Link::PublishLinks() {
  std::lock_guard<std::mutex> lock(publishMutex_);
  if (!connected_) return;
  const ServerInfo server = Server();
  if (!server.online) return;
  for (const BoardInfo& board : server.boards) {
    const auto known = links_.find(board.index);
    if (known != links_.end() && known->second == board.link) continue;
    Publish(LinkTopic(mqtt_, server_, board.index), LinkName(board.link));
    links_[board.index] = board.link;
  }
}

bool MqttBridge::Link::IsConfigTopic(const std::string& topic) const {
  return Matches(DiscoveryPattern(mqtt_, server_), topic) || Matches(LegacyDiscoveryPattern(mqtt_, server_), topic);
}

void MqttBridge::Link::PublishAll() {
  std::lock_guard<std::mutex> lock(publishMutex_);
  const ServerInfo server = Server();
  if (server.online && mqtt_.discovery) {
    for (const DiscoveryMessage& message : ServerDiscovery(mqtt_, origin_, server)) {
      Publish(message.topic, message.payload);
    }
    ClearStaleConfigs(server);
  }
  Publish(GatewayTopic(mqtt_, server_), origin_.version.empty() ? "unknown" : origin_.version);
  ClearStaleBoards(server);
  for (const BoardInfo& board : server.boards) PublishBoard(server, board);
  Publish(StatusTopic(mqtt_, server_), server.online ? kOnline : kOffline);
}

void MqttBridge::Link::OnChange(const Change& change) {
  if (change.server != server_) return;
  {
    // Until the first connection there is nothing to publish to; that
    // connection publishes the whole model.
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (!connected_) return;
  }
  switch (change.kind) {
    case Change::Kind::ServerOnline:
    case Change::Kind::ServerOffline: PublishAll(); return;
    case Change::Kind::BoardAvailable:
    case Change::Kind::BoardUnavailable: {
      std::lock_guard<std::mutex> lock(publishMutex_);
      const ServerInfo server = Server();
      // The snapshot may be newer than the change, so the index is checked against it: board 2 is
      // skipped if the model now holds two boards.
      if (change.board >= 0 && static_cast<std::size_t>(change.board) < server.boards.size()) {
        PublishBoard(server, server.boards[static_cast<std::size_t>(change.board)]);
      }
      return;
    }
    case Change::Kind::RelayState: {
      std::lock_guard<std::mutex> lock(publishMutex_);
      Publish(StateTopic(mqtt_, server_, change.board, change.relay), change.on ? "ON" : "OFF");
      return;
    }
    case Change::Kind::RelayTimer:
    case Change::Kind::RelayHistory: {
      // The model, not the change: a later change of the same relay may
      // already be in it, and the retained message must end as the model is.
      std::lock_guard<std::mutex> lock(publishMutex_);
      const ServerInfo server = Server();
      if (change.board >= 0 && static_cast<std::size_t>(change.board) < server.boards.size() && change.relay >= 0 &&
          change.relay < kRelays) {
        PublishAttributes(server.boards[static_cast<std::size_t>(change.board)], change.relay);
      }
      return;
    }
    case Change::Kind::RelaySchedule: return;  // the relays' attributes carry no schedules
  }
}

void MqttBridge::Link::Received(const mosquitto_message* message) {
  counters_.MqttIn();
  if (message->topic == nullptr) return;
  const std::string topic = message->topic;
  const std::string payload = Payload(message);
  if (mqtt_.discovery && topic == HomeAssistantStatusTopic(mqtt_)) {
    // Home Assistant came (back): it wants every config and state again.
    if (!message->retain && payload == kOnline) PublishAll();
    return;
  }
  if (const auto board = ParseAvailabilityTopic(mqtt_, server_, topic)) {
    if (!message->retain || payload.empty()) return;
    std::lock_guard<std::mutex> lock(publishMutex_);
    seenBoards_.insert(*board);
    ClearStaleBoards(Server());
    return;
  }
  if (mqtt_.discovery && IsConfigTopic(topic)) {
    if (!message->retain || payload.empty()) return;
    std::lock_guard<std::mutex> lock(publishMutex_);
    seenConfigs_.insert(topic);
    ClearStaleConfigs(Server());
    return;
  }
  if (message->retain) {
    counters_.Refused(Refusal::Retained);
    Complain("ignoring retained command on " + Shown(topic));
    return;
  }
  TakeCommand(topic, payload);
}

void MqttBridge::Link::TakeCommand(const std::string& topic, const std::string& payload) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (stopping_) return;
  if (queue_.size() >= kMaxQueuedCommands) {
    counters_.Refused(Refusal::QueueFull);
    Complain("server " + server_ + ": too many commands waiting; dropped one on " + Shown(topic));
    return;
  }
  queue_.push_back({topic, payload});
  queueChanged_.notify_all();
}

void MqttBridge::Link::Work() {
  for (;;) {
    Queued command;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      const bool woken = queueChanged_.wait_for(lock, kLinkCheck, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      if (!woken) {
        lock.unlock();
        PublishLinks();
        continue;
      }
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    Execute(command);
  }
}

void MqttBridge::Link::Execute(const Queued& command) {
  const auto outcome = RunCommand(fleet_, mqtt_, server_, command.topic, command.payload);
  if (!outcome) {
    counters_.Refused(Refusal::Unreadable);
    Complain("ignoring command \"" + Shown(command.payload, 32) + "\" on " + Shown(command.topic));
    return;
  }
  if (*outcome != Outcome::Ok) {
    counters_.Refused(RefusalOf(*outcome));
    Complain(command.payload + " on " + command.topic + ": " + OutcomeName(*outcome));
  }
}

// ---------------------------------------------------------------------------

MqttBridge::MqttBridge(const GatewaySettings& settings, Fleet& fleet, FrontEndCounters* counters) : fleet_(fleet) {
  InitLibraryOnce();
  for (const ServerSettings& server : settings.servers) {
    links_.push_back(std::make_unique<Link>(settings, server.name, links_.empty(), fleet,
                                            counters != nullptr ? *counters : ownCounters_));
  }
}

MqttBridge::~MqttBridge() { Stop(); }

void MqttBridge::Prepare() {
  if (prepared_) return;
  try {
    for (auto& link : links_) link->Prepare();
  } catch (...) {
    // Releases the clients already created. prepared_ stays false.
    Stop();
    throw;
  }
  prepared_ = true;
}

void MqttBridge::Start() {
  // Does nothing if the caller has already prepared the bridge, which lets configuration errors
  // surface before any network use.
  Prepare();
  // Listening before connecting: a change is either in the model that a
  // connection publishes whole when it comes up, or published after it.
  listener_ = fleet_.Subscribe([this](const Change& change) {
    for (auto& link : links_) link->OnChange(change);
  });
  try {
    for (auto& link : links_) link->Connect();
  } catch (...) {
    Stop();
    throw;
  }
}

void MqttBridge::Stop() {
  // Unsubscribes before the links stop, because OnChange publishes through clients that Link::Stop
  // destroys. Zero means that there is no subscription.
  if (listener_ != 0) {
    fleet_.Unsubscribe(listener_);
    listener_ = 0;
  }
  for (auto& link : links_) link->Stop();
}

}  // namespace kestrova::gateway
