// MqttTopics: see MqttTopics.h.
#include "MqttTopics.h"

#include <algorithm>
#include <ctime>

#include "JsonText.h"
#include "Protocol.h"

namespace kestrova::gateway {

namespace {

// Turns the live model into topic names and JSON payloads, and turns received topics and payloads
// back into board and relay numbers and calls on the fleet. Status, state and command topics all
// start with the root built here, and the two topic parsers strip that same root, so a change to
// the layout must be made in builders and parsers together. An incoming message goes through
// RunCommand, which reads the topic, then the payload, and then makes at most one fleet call.
// Discovery messages are joined from text fragments; the helpers for availability, device and
// origin start with a comma, so they fit only after an object's first member.
std::string ServerRoot(const MqttSettings& mqtt, const std::string& server) { return mqtt.topicPrefix + "/" + server; }

// Letters, digits, '_' and '-' stay; everything else becomes '_'.
std::string Plain(const std::string& text) {
  std::string plain = text;
  for (char& c : plain) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return plain;
}

// A decimal index of at most three digits below limit, the whole of text.
std::optional<int> Index(const std::string& text, int limit) {
  // The three-character limit also keeps the sum below from overflowing: value can't pass 999.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // A leading zero is refused so that each index has one spelling: "7" gives 7, "07" gives
  // nothing, and "0" alone is still 0. With a limit of 256, "255" passes and "256" doesn't.
  if (value >= limit || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  return value;
}

// Letters, digits and '-' stay; every other byte becomes '_' and its two
// lowercase hex digits, so that different texts stay different.
std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (char c : text) {
    // Unlike in Plain, '_' isn't kept, because it marks an escape here. "a/b" becomes "a_2fb",
    // while a literal "a_2fb" becomes "a_5f2fb", so the two can't meet.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      escaped += c;
    } else {
      // Where char is signed, a byte from 0x80 up would be negative, and the shift below would
      // index before the start of kHex; the cast gives 0 to 255.
      const auto byte = static_cast<unsigned char>(c);
      escaped += '_';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

std::string Availability(const std::string& topic) {
  return "{\"topic\":" + JsonString(topic) + ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"}";
}

std::string AvailabilityList(const std::vector<std::string>& topics) {
  // Mode "all" makes Home Assistant show the entity as available only while every listed topic
  // says "online".
  std::string json = ",\"availability_mode\":\"all\",\"availability\":[";
  for (std::size_t i = 0; i < topics.size(); ++i) json += (i == 0 ? "" : ",") + Availability(topics[i]);
  return json + "]";
}

// The device identifiers. Board devices keep the identifiers of earlier
// versions; the others hold a ':', which no board's identifier does.
std::string GatewayDevice(const MqttSettings& mqtt, const DiscoveryOrigin& origin) {
  return Escaped(mqtt.topicPrefix) + ":" + origin.gatewayId;
}
std::string ServerDevice(const MqttSettings& mqtt, const std::string& server) {
  return DiscoveryNode(mqtt, server) + ":server";
}
std::string BoardDevice(const MqttSettings& mqtt, const std::string& server, int board) {
  // Home Assistant ties registered devices and entities to these texts: for prefix "kestrova",
  // server "main" and board 2 this is "kestrova_main_b2". Changing the form would make existing
  // boards appear as new devices.
  return DiscoveryNode(mqtt, server) + "_b" + std::to_string(board);
}

// The null is written without quotes: a quoted one would be an entity called "null".
std::string OptionalString(const std::optional<std::string>& text) { return text ? JsonString(*text) : "null"; }

// A device block: identifiers, name, maker, model and the rest in order.
std::string Device(const std::string& id, const std::string& name, const std::string& model,
                   const DiscoveryOrigin& origin, const std::string& via) {
  // Home Assistant merges configs with the same identifier into one device, so all entities of a
  // board must pass the same id here. Empty optional values are left out below rather than sent as
  // empty strings.
  std::string json = ",\"device\":{\"identifiers\":[" + JsonString(id) + "],\"name\":" + JsonString(name);
  json += ",\"manufacturer\":\"Kestrova\",\"model\":" + JsonString(model);
  if (!origin.version.empty()) json += ",\"sw_version\":" + JsonString(origin.version);
  if (!via.empty()) json += ",\"via_device\":" + JsonString(via);
  if (!origin.pageUrl.empty()) json += ",\"configuration_url\":" + JsonString(origin.pageUrl);
  return json + "}";
}

std::string Origin(const DiscoveryOrigin& origin) {
  std::string json = ",\"origin\":{\"name\":\"kestrova-gateway\"";
  if (!origin.version.empty()) json += ",\"sw_version\":" + JsonString(origin.version);
  if (!origin.pageUrl.empty()) json += ",\"support_url\":" + JsonString(origin.pageUrl);
  return json + "}";
}

std::string BoardName(const std::string& server, const BoardInfo& board) {
  return board.name.empty() ? server + " board " + std::to_string(board.index) : board.name;
}

bool Separator(char c) { return c == ' ' || c == '-' || c == '_' || c == ':' || c == '/' || c == '.'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string StatusTopic(const MqttSettings& mqtt, const std::string& server) {
  return ServerRoot(mqtt, server) + "/status";
}

std::string AvailabilityTopic(const MqttSettings& mqtt, const std::string& server, int board) {
  return ServerRoot(mqtt, server) + "/" + std::to_string(board) + "/availability";
}

std::string LinkTopic(const MqttSettings& mqtt, const std::string& server, int board) {
  return ServerRoot(mqtt, server) + "/" + std::to_string(board) + "/link";
}

std::string GatewayTopic(const MqttSettings& mqtt, const std::string& server) {
  return ServerRoot(mqtt, server) + "/gateway";
}

std::optional<int> ParseAvailabilityTopic(const MqttSettings& mqtt, const std::string& server,
                                          const std::string& topic) {
  const std::string root = ServerRoot(mqtt, server) + "/";
  const std::string suffix = "/availability";
  // The size check comes first and refuses an empty middle part. It also keeps root and suffix
  // from overlapping in a short topic, so the unsigned subtractions here and below can't wrap
  // around.
  if (topic.size() <= root.size() + suffix.size() || topic.compare(0, root.size(), root) != 0 ||
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  // Index accepts digits only, so a deeper topic such as P/S/1/2/availability fails here on the
  // slash in "1/2".
  return Index(topic.substr(root.size(), topic.size() - root.size() - suffix.size()), 256);
}

std::string StateTopic(const MqttSettings& mqtt, const std::string& server, int board, int relay) {
  return ServerRoot(mqtt, server) + "/" + std::to_string(board) + "/" + std::to_string(relay) + "/state";
}

std::string CommandTopic(const MqttSettings& mqtt, const std::string& server, int board, int relay) {
  return ServerRoot(mqtt, server) + "/" + std::to_string(board) + "/" + std::to_string(relay) + "/set";
}

std::string AttributesTopic(const MqttSettings& mqtt, const std::string& server, int board, int relay) {
  return ServerRoot(mqtt, server) + "/" + std::to_string(board) + "/" + std::to_string(relay) + "/attributes";
}

std::string AvailabilityPattern(const MqttSettings& mqtt, const std::string& server) {
  return ServerRoot(mqtt, server) + "/+/availability";
}

std::string CommandPattern(const MqttSettings& mqtt, const std::string& server) {
  // Each '+' matches any text in one level, so the broker also delivers topics such as
  // P/S/x/y/set; ParseCommandTopic has to sort those out.
  return ServerRoot(mqtt, server) + "/+/+/set";
}

std::string HomeAssistantStatusTopic(const MqttSettings& mqtt) { return mqtt.discoveryPrefix + "/status"; }

std::optional<CommandAddress> ParseCommandTopic(const MqttSettings& mqtt, const std::string& server,
                                                const std::string& topic) {
  const std::string root = ServerRoot(mqtt, server) + "/";
  const std::string suffix = "/set";
  if (topic.size() <= root.size() + suffix.size() || topic.compare(0, root.size(), root) != 0 ||
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string middle = topic.substr(root.size(), topic.size() - root.size() - suffix.size());
  // Splits at the first slash: "3/5" gives board 3 and relay 5. In "3/5/1" the relay part is
  // "5/1", which Index refuses, so extra levels never pass.
  const std::size_t slash = middle.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto board = Index(middle.substr(0, slash), 256);
  const auto relay = Index(middle.substr(slash + 1), kRelays);
  if (!board || !relay) return std::nullopt;
  return CommandAddress{*board, *relay};
}

std::optional<Command> ParseCommand(const std::string& payload) {
  // The match is exact: lower case, surrounding spaces or a trailing newline make the payload no
  // command.
  if (payload == "ON") return Command::On;
  if (payload == "OFF") return Command::Off;
  if (payload == "TOGGLE") return Command::Toggle;
  if (payload == "PRESS") return Command::Press;
  return std::nullopt;
}

std::optional<TimedCommand> ParseTimedCommand(const std::string& payload) {
  TimedCommand command;
  std::string digits;
  // compare with a length is fine on payloads shorter than the prefix: it compares what is there
  // and reports a difference. The space belongs to the prefix, so "ON_FOR90" is refused.
  if (payload.compare(0, 7, "ON_FOR ") == 0) {
    command.value = true;
    digits = payload.substr(7);
  } else if (payload.compare(0, 8, "OFF_FOR ") == 0) {
    // value keeps its default of false here, which is the OFF case.
    digits = payload.substr(8);
  } else {
    return std::nullopt;
  }
  // Seven digits hold every duration there is; a leading zero is refused, as
  // in the topics, so that one duration has one spelling.
  if (digits.empty() || digits.size() > 7 || digits[0] == '0') return std::nullopt;
  long seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  // Seven digits can spell up to 9999999, which fits a long but may exceed the longest timer, so
  // the range is checked on the number before it is narrowed to int. "ON_FOR 90" ends as value
  // true and seconds 90.
  if (seconds < static_cast<long>(protocol::kMinTimerSeconds) ||
      seconds > static_cast<long>(protocol::kMaxTimerSeconds)) {
    return std::nullopt;
  }
  command.seconds = static_cast<int>(seconds);
  return command;
}

std::optional<Outcome> RunCommand(Fleet& fleet, const MqttSettings& mqtt, const std::string& server,
                                  const std::string& topic, const std::string& payload) {
  const auto address = ParseCommandTopic(mqtt, server, topic);
  if (!address) return std::nullopt;
  // The timed form is tried first, but the order doesn't matter: no payload matches both parsers.
  // A malformed duration such as "ON_FOR 0" falls through to ParseCommand, which refuses it too,
  // so the fleet isn't called.
  if (const auto timed = ParseTimedCommand(payload)) {
    return fleet.SetTimer(server, address->board, address->relay, timed->value, timed->seconds, kMqttActor);
  }
  const auto what = ParseCommand(payload);
  if (!what) return std::nullopt;
  switch (*what) {
    case Command::On: return fleet.SetRelay(server, address->board, address->relay, true, kMqttActor);
    case Command::Off: return fleet.SetRelay(server, address->board, address->relay, false, kMqttActor);
    case Command::Toggle: return fleet.Toggle(server, address->board, address->relay, kMqttActor);
    case Command::Press: return fleet.Pulse(server, address->board, address->relay, mqtt.pressTenths, kMqttActor);
  }
  return std::nullopt;
}

std::string RelayAttributes(const RelayInfo& relay, std::chrono::system_clock::time_point wallNow,
                            std::chrono::steady_clock::time_point steadyNow) {
  std::string json = std::string("{\"kind\":") + (relay.momentary ? "\"momentary\"" : "\"toggling\"");
  if (relay.timer) {
    // Read once, so that the end time and the seconds left below come from the same remainder.
    const std::uint32_t msLeft = MsLeft(*relay.timer, steadyNow);
    // Rounded to the nearest second: the end as the server keeps it, not as
    // this poll happened to see it.
    const auto endsAt = std::chrono::time_point_cast<std::chrono::seconds>(wallNow + std::chrono::milliseconds(msLeft) +
                                                                           std::chrono::milliseconds(500));
    // With the wall clock at 12:00:00.300 and 9400 ms left, the end is 12:00:09.700; adding 500 ms
    // and cutting to whole seconds gives 12:00:10. The seconds left are (9400 + 500) / 1000 = 9.
    const std::time_t when = std::chrono::system_clock::to_time_t(endsAt);
    std::tm utc{};
    char text[32] = "";
    // gmtime_r fills the caller's own struct, where gmtime would share one between threads. If the
    // conversion fails, text stays empty and the key is still written.
    if (gmtime_r(&when, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    json += std::string(",\"timer_value_after\":") + (relay.timer->valueAfter ? "\"ON\"" : "\"OFF\"");
    json += ",\"timer_ends_at\":" + JsonString(text);
    json += ",\"timer_seconds_left\":" + std::to_string((msLeft + 500) / 1000);
  }
  if (relay.lastChange) {
    json += ",\"last_changed\":" + JsonString(IsoTimeMs(relay.lastChange->atMs));
    json += ",\"last_cause\":" + JsonString(relay.lastChange->cause);
  }
  return json + "}";
}

std::string DiscoveryNode(const MqttSettings& mqtt, const std::string& server) {
  // Only the prefix is escaped; the server name goes in as it stands, so it must itself be fit for
  // a topic level.
  return Escaped(mqtt.topicPrefix) + "_" + server;
}

std::string DiscoveryPattern(const MqttSettings& mqtt, const std::string& server) {
  return mqtt.discoveryPrefix + "/+/" + DiscoveryNode(mqtt, server) + "/+/config";
}

std::string LegacyDiscoveryNode(const MqttSettings& mqtt, const std::string& server) {
  // Plain is lossy: prefixes "a/b" and "a_b" both give "a_b". For a prefix of only letters, digits
  // and '-', this node equals DiscoveryNode, so the legacy pattern then matches the current
  // configs as well.
  return Plain(mqtt.topicPrefix) + "_" + server;
}

std::string LegacyDiscoveryPattern(const MqttSettings& mqtt, const std::string& server) {
  return mqtt.discoveryPrefix + "/+/" + LegacyDiscoveryNode(mqtt, server) + "/+/config";
}

std::optional<std::string> NameInDevice(const std::string& device, const std::string& name) {
  // The length test must come before std::equal, which reads as many characters of name as device
  // has. The character after the match must be a separator or the end, so "Hallway" on "Hall"
  // keeps its full name. Case is ignored for ASCII letters only.
  const bool prefixed =
      !device.empty() && name.size() >= device.size() &&
      std::equal(device.begin(), device.end(), name.begin(), [](char a, char b) { return Lower(a) == Lower(b); }) &&
      (name.size() == device.size() || Separator(name[device.size()]));
  if (!prefixed) return name.empty() ? std::nullopt : std::optional<std::string>(name);
  // Skips a whole run of separators: "Hall - light" on "Hall" moves from 4 to 7 and leaves
  // "light".
  std::size_t start = device.size();
  while (start < name.size() && Separator(name[start])) ++start;
  if (start == name.size()) return std::nullopt;
  return name.substr(start);
}

DiscoveryMessage RelayDiscovery(const MqttSettings& mqtt, const DiscoveryOrigin& origin, const std::string& server,
                                const BoardInfo& board, int relay) {
  // The index isn't checked here; the caller must pass a relay that board.relays holds.
  const RelayInfo& info = board.relays[static_cast<std::size_t>(relay)];
  const std::string node = DiscoveryNode(mqtt, server);
  const std::string boardId = BoardDevice(mqtt, server, board.index);
  const std::string object = "b" + std::to_string(board.index) + "r" + std::to_string(relay);
  // The component is part of the config topic, so a relay whose kind changes gets a new topic, and
  // the config under the old component has to be cleared separately.
  const char* component = info.momentary ? "button" : "switch";
  const std::string boardName = BoardName(server, board);
  // Topics and ids count relays from 0, the fallback name from 1: relay 0 shows as "Relay 1".
  const std::string relayName = info.name.empty() ? "Relay " + std::to_string(relay + 1) : info.name;

  std::string json = "{\"name\":" + OptionalString(NameInDevice(boardName, relayName));
  json += ",\"unique_id\":" + JsonString(boardId + "_r" + std::to_string(relay));
  json += ",\"command_topic\":" + JsonString(CommandTopic(mqtt, server, board.index, relay));
  if (info.momentary) {
    json += ",\"payload_press\":\"PRESS\"";
  } else {
    json += ",\"state_topic\":" + JsonString(StateTopic(mqtt, server, board.index, relay));
    json += ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",\"state_on\":\"ON\",\"state_off\":\"OFF\"";
  }
  json += ",\"json_attributes_topic\":" + JsonString(AttributesTopic(mqtt, server, board.index, relay));
  // Home Assistant must not retain commands: the broker would hand a retained one over again on
  // each new subscription, and the relay would switch once more.
  json += ",\"retain\":false,\"qos\":1";
  json += AvailabilityList({StatusTopic(mqtt, server), AvailabilityTopic(mqtt, server, board.index)});
  json += Device(boardId, boardName, "8-relay board", origin, ServerDevice(mqtt, server));
  json += Origin(origin) + "}";
  return {mqtt.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config", json};
}

std::vector<DiscoveryMessage> ServerDiscovery(const MqttSettings& mqtt, const DiscoveryOrigin& origin,
                                              const ServerInfo& server) {
  const std::string node = DiscoveryNode(mqtt, server.name);
  const auto topic = [&](const char* component, const std::string& object) {
    return mqtt.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config";
  };
  // Names the gateway's device as parent even when this server's messages don't carry the
  // gateway's entity; the identifier is the same for all servers under one prefix and gateway id.
  const std::string serverDevice =
      Device(ServerDevice(mqtt, server.name), server.name, "Kestrova server", origin, GatewayDevice(mqtt, origin));
  std::vector<DiscoveryMessage> messages;
  if (origin.gatewayEntity) {
    // The gateway's device needs an entity of its own to be in Home
    // Assistant at all, and so to be shown above its servers.
    std::string json = "{\"name\":null,\"unique_id\":" + JsonString(GatewayDevice(mqtt, origin) + ":version");
    json += ",\"state_topic\":" + JsonString(GatewayTopic(mqtt, server.name));
    json += ",\"entity_category\":\"diagnostic\",\"icon\":\"mdi:router-network\",\"qos\":1";
    json += Device(GatewayDevice(mqtt, origin), origin.gatewayId, "Kestrova gateway", origin, "");
    json += Origin(origin) + "}";
    messages.push_back({topic("sensor", "gateway"), json});
  }
  {
    // The session is the server device's only entity: it goes by the device's name.
    std::string json = "{\"name\":null,\"unique_id\":" + JsonString(node + "_session");
    // The status topic is the state here and isn't listed as availability: otherwise "offline"
    // would show the session as unavailable instead of disconnected.
    json += ",\"state_topic\":" + JsonString(StatusTopic(mqtt, server.name));
    json += ",\"payload_on\":\"online\",\"payload_off\":\"offline\"";
    json += ",\"device_class\":\"connectivity\",\"entity_category\":\"diagnostic\",\"qos\":1";
    json += serverDevice + Origin(origin) + "}";
    messages.push_back({topic("binary_sensor", "session"), json});
  }
  for (const BoardInfo& board : server.boards) {
    const std::string b = std::to_string(board.index);
    const std::string boardId = BoardDevice(mqtt, server.name, board.index);
    const std::string device =
        Device(boardId, BoardName(server.name, board), "8-relay board", origin, ServerDevice(mqtt, server.name));
    // Known only while the gateway has the server.
    const std::string availability = AvailabilityList({StatusTopic(mqtt, server.name)});
    std::string link = "{\"name\":\"Link\",\"unique_id\":" + JsonString(boardId + "_link");
    link += ",\"state_topic\":" + JsonString(AvailabilityTopic(mqtt, server.name, board.index));
    link += ",\"payload_on\":\"online\",\"payload_off\":\"offline\"";
    link += ",\"device_class\":\"connectivity\",\"entity_category\":\"diagnostic\",\"qos\":1";
    link += availability;
    link += device;
    link += Origin(origin);
    link += "}";
    messages.push_back({topic("binary_sensor", "b" + b + "link"), link});
    std::string state = "{\"name\":\"Link state\",\"unique_id\":" + JsonString(boardId + "_link_state");
    state += ",\"state_topic\":" + JsonString(LinkTopic(mqtt, server.name, board.index));
    // Home Assistant accepts only listed options for an enum sensor, so these must match the texts
    // published on the link topic.
    state += ",\"device_class\":\"enum\",\"options\":[\"answering\",\"silent\",\"not-open\"]";
    state += ",\"entity_category\":\"diagnostic\",\"qos\":1";
    state += availability;
    state += device;
    state += Origin(origin);
    state += "}";
    messages.push_back({topic("sensor", "b" + b + "linkstate"), state});
    for (int relay = 0; relay < kRelays; ++relay)
      messages.push_back(RelayDiscovery(mqtt, origin, server.name, board, relay));
  }
  return messages;
}

}  // namespace kestrova::gateway
