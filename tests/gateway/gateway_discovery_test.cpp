// Home Assistant discovery end to end: the configs a real gateway leaves on a
// real broker for a real server on simulated boards, checked against the keys
// Home Assistant's MQTT documentation lists for each component, and what is
// left of a board gone from the server's settings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "GatewayRig.h"
#include "HttpGateway.h"
#include "Json.h"

namespace {

using gatewaytest::Soon;
using gatewaytest::Topic;
using kestrova::gateway::JsonValue;
using kestrova::gateway::ParseJson;
using std::chrono::milliseconds;
using Keys = std::set<std::string>;

// The configuration variables Home Assistant documents for MQTT discovery
// (full names throughout, no abbreviations): those every entity component
// takes, then each component's own, and the device and origin blocks.
const Keys kEntityKeys = {"availability",
                          "availability_mode",
                          "availability_template",
                          "availability_topic",
                          "device",
                          "enabled_by_default",
                          "encoding",
                          "entity_category",
                          "entity_picture",
                          "icon",
                          "json_attributes_template",
                          "json_attributes_topic",
                          "name",
                          "object_id",
                          "origin",
                          "payload_available",
                          "payload_not_available",
                          "qos",
                          "unique_id"};
const std::map<std::string, Keys> kComponentKeys = {
    {"switch",
     {"command_template", "command_topic", "device_class", "optimistic", "payload_off", "payload_on", "retain",
      "state_off", "state_on", "state_topic", "value_template"}},
    {"button", {"command_template", "command_topic", "device_class", "payload_press", "retain"}},
    {"binary_sensor",
     {"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on", "state_topic",
      "value_template"}},
    {"sensor",
     {"device_class", "expire_after", "force_update", "last_reset_value_template", "options", "state_class",
      "state_topic", "suggested_display_precision", "unit_of_measurement", "value_template"}},
};
const Keys kDeviceKeys = {"configuration_url", "connections",    "hw_version", "identifiers",
                          "manufacturer",      "model",          "model_id",   "name",
                          "serial_number",     "suggested_area", "sw_version", "via_device"};
const Keys kOriginKeys = {"name", "sw_version", "support_url"};
const Keys kAvailabilityKeys = {"payload_available", "payload_not_available", "topic", "value_template"};

// Board 0 "Hall" with relays named as people name them (relay 3 momentary),
// board 1 "Garden" with R0 to R7.
testsupport::ServerOptions NamedBoards() {
  testsupport::ServerOptions options = gatewaytest::TwoBoardServer();
  std::string& relays = options.boards[0].relays;
  const std::pair<std::string, std::string> names[] = {
      {"R0", "Hall light"}, {"R1", "hall: fan"}, {"R2", "Hall"}, {"R4", "Hallway lamp"}};
  for (const auto& [from, to] : names) {
    const std::string attribute = "Name=\"" + from + "\"";
    relays.replace(relays.find(attribute), attribute.size(), "Name=\"" + to + "\"");
  }
  return options;
}

// A broker, the server above, a probe and the gateway; the gateway can be
// started again on the same broker.
struct DiscoveryRig {
  DiscoveryRig() : server(NamedBoards()), probe(broker.Port()) { StartGateway(); }
  void StartGateway() {
    gateway.reset();
    testsupport::GatewayOptions options;
    options.servers = {{"home", server.Port(), server.Password()}};
    options.brokerPort = broker.Port();
    gateway = std::make_unique<testsupport::RunningGateway>(options);
  }

  testsupport::MqttBroker broker;
  testsupport::RunningServer server;
  testsupport::MqttProbe probe;
  std::unique_ptr<testsupport::RunningGateway> gateway;
};

// The gateway's session, per board its link and link state, 16 relays.
constexpr std::size_t kConfigs = 1 + 1 + 2 * 2 + 16;

// Every retained config on the broker by topic, once there are kConfigs.
std::map<std::string, JsonValue> RetainedConfigs(unsigned short port) {
  testsupport::MqttProbe late(port, "homeassistant/#");
  std::map<std::string, JsonValue> configs;
  const bool complete = testsupport::Eventually(
      [&] {
        configs.clear();
        for (const auto& message : late.Messages()) {
          if (!message.retain || message.payload.empty()) continue;
          const auto json = ParseJson(message.payload);
          EXPECT_TRUE(json) << message.topic << ": " << message.payload;
          if (json) configs[message.topic] = *json;
        }
        return configs.size() >= kConfigs;
      },
      Soon());
  EXPECT_TRUE(complete) << configs.size() << " configs";
  return configs;
}

std::string Component(const std::string& topic) {
  const std::size_t start = topic.find('/') + 1;
  return topic.substr(start, topic.find('/', start) - start);
}

void ExpectOnlyKeys(const JsonValue& object, const Keys& known, const std::string& where) {
  ASSERT_EQ(object.type, JsonValue::Type::Object) << where;
  for (const auto& [key, value] : object.object) EXPECT_EQ(known.count(key), 1U) << where << ": unknown key " << key;
}

class GatewayDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "status"), "online", Soon()));
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "1/availability"), "online", Soon()));
  }
  DiscoveryRig rig;
};

TEST_F(GatewayDiscoveryTest, EveryConfigHasOnlyDocumentedKeysAnOriginAndADeviceInTheTopology) {
  const auto configs = RetainedConfigs(rig.broker.Port());
  ASSERT_EQ(configs.size(), kConfigs);
  std::set<std::string> uniqueIds;
  std::map<std::string, std::string> parentOf;  // device identifier -> its via_device ("" for none)
  for (const auto& [topic, json] : configs) {
    SCOPED_TRACE(topic);
    const auto component = kComponentKeys.find(Component(topic));
    ASSERT_NE(component, kComponentKeys.end());
    Keys known = kEntityKeys;
    known.insert(component->second.begin(), component->second.end());
    ExpectOnlyKeys(json, known, "config");

    ASSERT_TRUE(json.Find("unique_id"));
    EXPECT_TRUE(uniqueIds.insert(json.Find("unique_id")->string).second) << "unique_id used twice";
    ASSERT_TRUE(json.Find("name")) << "a name, or null for the device's only entity";

    const JsonValue* origin = json.Find("origin");
    ASSERT_TRUE(origin);
    ExpectOnlyKeys(*origin, kOriginKeys, "origin");
    ASSERT_TRUE(origin->Find("name") && origin->Find("sw_version"));
    EXPECT_EQ(origin->Find("name")->string, "kestrova-gateway");
    EXPECT_FALSE(origin->Find("sw_version")->string.empty());

    const JsonValue* device = json.Find("device");
    ASSERT_TRUE(device);
    ExpectOnlyKeys(*device, kDeviceKeys, "device");
    ASSERT_TRUE(device->Find("identifiers") && device->Find("name") && device->Find("sw_version"));
    ASSERT_EQ(device->Find("identifiers")->array.size(), 1U);
    EXPECT_EQ(device->Find("configuration_url"), nullptr) << "no page: HTTP is off";
    const JsonValue* via = device->Find("via_device");
    parentOf[device->Find("identifiers")->array[0].string] = via ? via->string : "";

    if (const JsonValue* availability = json.Find("availability")) {
      for (const JsonValue& entry : availability->array) ExpectOnlyKeys(entry, kAvailabilityKeys, "availability");
    }
  }
  // Board devices hang below the server's, the server's below the gateway's,
  // which is itself a device with an entity of its own.
  const std::string board0 = "kestrova_home_b0";
  const std::string board1 = "kestrova_home_b1";
  ASSERT_EQ(parentOf.size(), 4U);
  ASSERT_EQ(parentOf.count(board0), 1U);
  const std::string server = parentOf[board0];
  EXPECT_EQ(parentOf[board1], server);
  ASSERT_EQ(parentOf.count(server), 1U);
  const std::string gateway = parentOf[server];
  ASSERT_EQ(parentOf.count(gateway), 1U);
  EXPECT_EQ(parentOf[gateway], "");
}

TEST_F(GatewayDiscoveryTest, NamesLeaveOutTheDeviceAndDiagnosticsSayWhatTheyAre) {
  const auto configs = RetainedConfigs(rig.broker.Port());
  const struct {
    const char* topic;
    std::optional<std::string> name;
    const char* category;     // "" for none
    const char* deviceClass;  // "" for none
    const char* stateTopic;   // "" for none
  } cases[] = {
      {"switch/kestrova_home/b0r0", "light", "", "", "kestrova/home/0/0/state"},
      {"switch/kestrova_home/b0r1", "fan", "", "", "kestrova/home/0/1/state"},
      {"switch/kestrova_home/b0r2", std::nullopt, "", "", "kestrova/home/0/2/state"},  // named as its board
      {"button/kestrova_home/b0r3", "R3", "", "", ""},
      {"switch/kestrova_home/b0r4", "Hallway lamp", "", "", "kestrova/home/0/4/state"},
      {"switch/kestrova_home/b1r7", "R7", "", "", "kestrova/home/1/7/state"},
      {"binary_sensor/kestrova_home/b0link", "Link", "diagnostic", "connectivity", "kestrova/home/0/availability"},
      {"binary_sensor/kestrova_home/b1link", "Link", "diagnostic", "connectivity", "kestrova/home/1/availability"},
      {"sensor/kestrova_home/b1linkstate", "Link state", "diagnostic", "enum", "kestrova/home/1/link"},
      // The server device's only entity goes by the device's name.
      {"binary_sensor/kestrova_home/session", std::nullopt, "diagnostic", "connectivity", "kestrova/home/status"},
  };
  for (const auto& c : cases) {
    const std::string topic = std::string("homeassistant/") + c.topic + "/config";
    SCOPED_TRACE(topic);
    const auto found = configs.find(topic);
    ASSERT_NE(found, configs.end());
    const JsonValue& json = found->second;
    const JsonValue* name = json.Find("name");
    ASSERT_TRUE(name);
    if (c.name) {
      EXPECT_EQ(name->string, *c.name);
    } else {
      EXPECT_EQ(name->type, JsonValue::Type::Null);
    }
    const auto text = [&](const char* key) { return json.Find(key) ? json.Find(key)->string : std::string(); };
    EXPECT_EQ(text("entity_category"), c.category);
    EXPECT_EQ(text("device_class"), c.deviceClass);
    EXPECT_EQ(text("state_topic"), c.stateTopic);
  }
  // What the diagnostic entities read is on the broker.
  EXPECT_TRUE(rig.probe.WaitFor(Topic("home", "0/link"), "answering", Soon()));
  EXPECT_TRUE(rig.probe.WaitFor(Topic("home", "1/link"), "answering", Soon()));
  const auto& options = configs.at("homeassistant/sensor/kestrova_home/b1linkstate/config").Find("options")->array;
  std::set<std::string> states;
  for (const JsonValue& option : options) states.insert(option.string);
  EXPECT_EQ(states, (std::set<std::string>{"answering", "silent", "not-open"}));
}

// A board whose port goes away: its link state on the broker follows the
// server's report to not-open, where its availability stays offline
// throughout, and back to answering.
TEST_F(GatewayDiscoveryTest, LinkStateFollowsTheBoardsPort) {
  if (!testsupport::ServerAnswers(rig.server, "GetBoard 0")) GTEST_SKIP() << "this kestrovad has no GetBoard";
  rig.server.Unplug(1, true);
  EXPECT_TRUE(rig.probe.WaitFor(Topic("home", "1/availability"), "offline", Soon()));
  EXPECT_TRUE(rig.probe.WaitFor(Topic("home", "1/link"), "not-open", testsupport::Generous(milliseconds(15000))));
  EXPECT_EQ(rig.probe.Last(Topic("home", "0/link")), "answering");
  rig.server.Replug(1, true);
  EXPECT_TRUE(rig.probe.WaitFor(Topic("home", "1/link"), "answering", testsupport::Generous(milliseconds(15000))));
  EXPECT_TRUE(rig.probe.WaitFor(Topic("home", "1/availability"), "online", Soon()));
}

// Left on the broker by a run when the server had a board 5: the gateway
// started again clears its availability, link, states and attributes, and
// keeps those of the boards the server has.
TEST_F(GatewayDiscoveryTest, ABoardGoneFromTheServerLeavesNothingRetained) {
  std::vector<std::string> stale = {Topic("home", "5/availability"), Topic("home", "5/link")};
  for (const int relay : {0, 7}) {
    stale.push_back(Topic("home", "5/" + std::to_string(relay) + "/state"));
    stale.push_back(Topic("home", "5/" + std::to_string(relay) + "/attributes"));
  }
  rig.probe.Publish(Topic("home", "5/availability"), "online", /*retain=*/true);
  rig.probe.Publish(Topic("home", "5/link"), "answering", /*retain=*/true);
  for (const int relay : {0, 7}) {
    rig.probe.Publish(Topic("home", "5/" + std::to_string(relay) + "/state"), "ON", /*retain=*/true);
    rig.probe.Publish(Topic("home", "5/" + std::to_string(relay) + "/attributes"), "{\"kind\":\"toggling\"}",
                      /*retain=*/true);
  }
  const std::size_t mark = rig.probe.Count();
  rig.StartGateway();
  for (const std::string& topic : stale) EXPECT_GE(rig.probe.WaitForNew(mark, topic, "", Soon()), 0) << topic;

  testsupport::MqttProbe late(rig.broker.Port(), "kestrova/#");
  ASSERT_TRUE(late.WaitFor(Topic("home", "1/7/state"), "OFF", Soon()));
  ASSERT_TRUE(late.WaitFor(Topic("home", "0/availability"), "online", Soon()));
  std::this_thread::sleep_for(milliseconds(300));  // any stale message would have come with the others
  for (const std::string& topic : stale) EXPECT_FALSE(late.Last(topic).has_value()) << topic;
}

}  // namespace
