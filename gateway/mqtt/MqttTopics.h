// MqttTopics: the gateway's MQTT topic names, command payloads and Home
// Assistant discovery messages, as pure functions of the settings and the
// live model.
//
// Topics under the prefix P for server S:
//   P/S/status                  "online" / "offline" (retained; the will)
//   P/S/gateway                 the gateway's version (retained)
//   P/S/<board>/availability    "online" / "offline" (retained)
//   P/S/<board>/link            "answering" / "silent" / "not-open": the
//                               board's link as the server reports it (retained)
//   P/S/<board>/<relay>/state   "ON" / "OFF" (retained)
//   P/S/<board>/<relay>/attributes  JSON: the relay's kind and its pending
//                               switch, if any (retained)
//   P/S/<board>/<relay>/set     commands: ON, OFF, TOGGLE, PRESS,
//                               ON_FOR <seconds>, OFF_FOR <seconds>
// Discovery: <discovery prefix>/<component>/<node>/<object>/config, where
// node is the prefix, escaped into a topic level, and the server name; one
// config per relay (switch or button, b<board>r<relay>), per board a link
// binary_sensor (b<board>link) and sensor (b<board>linkstate), per server a
// session binary_sensor (session), and from the first server the gateway's
// own version sensor (gateway). Devices nest gateway > server > board.
//
// No state; safe from any thread (RunCommand as safe as the Fleet, which is).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Fleet.h"
#include "GatewaySettings.h"

namespace kestrova::gateway {

constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";

std::string StatusTopic(const MqttSettings& mqtt, const std::string& server);
std::string AvailabilityTopic(const MqttSettings& mqtt, const std::string& server, int board);
std::string LinkTopic(const MqttSettings& mqtt, const std::string& server, int board);
std::string GatewayTopic(const MqttSettings& mqtt, const std::string& server);
std::string StateTopic(const MqttSettings& mqtt, const std::string& server, int board, int relay);
std::string CommandTopic(const MqttSettings& mqtt, const std::string& server, int board, int relay);
std::string AttributesTopic(const MqttSettings& mqtt, const std::string& server, int board, int relay);
// Subscription pattern for every board availability topic of a server.
std::string AvailabilityPattern(const MqttSettings& mqtt, const std::string& server);
// Subscription pattern for every command topic of a server.
std::string CommandPattern(const MqttSettings& mqtt, const std::string& server);
// Home Assistant's own status topic, whose "online" asks for everything again.
std::string HomeAssistantStatusTopic(const MqttSettings& mqtt);

// The board of server's availability topic, when topic is one.
std::optional<int> ParseAvailabilityTopic(const MqttSettings& mqtt, const std::string& server,
                                          const std::string& topic);

// The command topic's board and relay, when topic is one of server's.
struct CommandAddress {
  int board = 0;
  int relay = 0;
};
std::optional<CommandAddress> ParseCommandTopic(const MqttSettings& mqtt, const std::string& server,
                                                const std::string& topic);

enum class Command { On, Off, Toggle, Press };
std::optional<Command> ParseCommand(const std::string& payload);
// "ON_FOR <seconds>" / "OFF_FOR <seconds>": the relay to value now, back
// once seconds (1 to 604800, plain decimal) have passed.
struct TimedCommand {
  bool value = false;
  int seconds = 0;
};
std::optional<TimedCommand> ParseTimedCommand(const std::string& payload);

// Carries out one message from server's command topics on the fleet (a press
// is a pulse of mqtt.pressTenths) and returns what it came to; nothing, and
// no call on the fleet, when the topic or the payload is not a command.
std::optional<Outcome> RunCommand(Fleet& fleet, const MqttSettings& mqtt, const std::string& server,
                                  const std::string& topic, const std::string& payload);

// Who the server records an MQTT command's switching for. The broker does
// not tell which client published a message, so every MQTT client is one.
constexpr char kMqttActor[] = "mqtt";

// A relay's attributes message: {"kind": "momentary"|"toggling"}, and while
// a switch is pending "timer_value_after" ("ON"/"OFF"), "timer_ends_at" (UTC,
// ISO 8601, whole seconds) and "timer_seconds_left", as they stand at now
// (the wall clock and the steady clock read at the same moment); once the
// server's history has an entry for the relay, "last_changed" (as IsoTimeMs)
// and "last_cause" (the entry's cause) of the newest.
std::string RelayAttributes(const RelayInfo& relay, std::chrono::system_clock::time_point wallNow,
                            std::chrono::steady_clock::time_point steadyNow);

// Discovery: the identifier part shared by one server's entities (the topic
// prefix escaped so that two prefixes never give one node: letters, digits
// and '-' stay, every other byte becomes '_' and two hex digits; then '_' and
// the server), the subscription pattern for all its config topics, and the
// node and pattern that gateways before the escaping used, whose configs are
// cleared.
std::string DiscoveryNode(const MqttSettings& mqtt, const std::string& server);
std::string DiscoveryPattern(const MqttSettings& mqtt, const std::string& server);
std::string LegacyDiscoveryNode(const MqttSettings& mqtt, const std::string& server);
std::string LegacyDiscoveryPattern(const MqttSettings& mqtt, const std::string& server);

// Where the discovery messages come from and what they link to.
struct DiscoveryOrigin {
  std::string gatewayId;       // the gateway's broker client id
  std::string version;         // the gateway's version
  std::string pageUrl;         // the gateway's web page; empty when HTTP is off
  bool gatewayEntity = false;  // this server's configs carry the gateway's own entity
};

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // JSON
};

// An entity's name inside its device: the relay's name without the board's
// name in front ("Hall light" on "Hall" is "light"); none (JSON null) when
// nothing is left, so that Home Assistant shows the device's name alone.
std::optional<std::string> NameInDevice(const std::string& device, const std::string& name);

DiscoveryMessage RelayDiscovery(const MqttSettings& mqtt, const DiscoveryOrigin& origin, const std::string& server,
                                const BoardInfo& board, int relay);
// Every config message for a server: the gateway's entity (when origin says
// so), the session, then per board its link entities and relays, in board
// and relay order, so that every device's parent comes before it.
std::vector<DiscoveryMessage> ServerDiscovery(const MqttSettings& mqtt, const DiscoveryOrigin& origin,
                                              const ServerInfo& server);

}  // namespace kestrova::gateway
