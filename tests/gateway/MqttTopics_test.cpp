// Topic and payload parsing of the MQTT front end, the Fleet command each
// message makes (over a FakeFleet), and the JSON text of names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeFleet.h"
#include "JsonText.h"
#include "MqttTopics.h"
#include "ServerSession.h"

namespace {

using namespace kestrova::gateway;
using kestrova::JsonString;

TEST(MqttTopics, CommandTopicsNameOneRelayOfThisServerExactly) {
  MqttSettings mqtt;
  mqtt.topicPrefix = "house/relays";
  struct Case {
    const char* topic;
    bool valid;
    int board;
    int relay;
  } cases[] = {
      {"house/relays/home/0/0/set", true, 0, 0},
      {"house/relays/home/255/7/set", true, 255, 7},
      {"house/relays/home/12/3/set", true, 12, 3},
      {"house/relays/home/256/0/set", false, 0, 0},  // boards are numbered in a byte
      {"house/relays/home/0/8/set", false, 0, 0},
      {"house/relays/home/01/0/set", false, 0, 0},  // one spelling per board
      {"house/relays/home/-1/0/set", false, 0, 0},
      {"house/relays/home/0/0/state", false, 0, 0},
      {"house/relays/home/0/set", false, 0, 0},
      {"house/relays/home/0/0/0/set", false, 0, 0},
      {"house/relays/other/0/0/set", false, 0, 0},
      {"house/relays/homes/0/0/set", false, 0, 0},
      {"kestrova/home/0/0/set", false, 0, 0},
      {"house/relays/home//0/set", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto address = ParseCommandTopic(mqtt, "home", c.topic);
    EXPECT_EQ(address.has_value(), c.valid) << c.topic;
    if (address && c.valid) {
      EXPECT_EQ(address->board, c.board) << c.topic;
      EXPECT_EQ(address->relay, c.relay) << c.topic;
    }
  }
}

TEST(MqttTopics, CommandPayloadsAreExact) {
  EXPECT_EQ(ParseCommand("ON"), Command::On);
  EXPECT_EQ(ParseCommand("OFF"), Command::Off);
  EXPECT_EQ(ParseCommand("TOGGLE"), Command::Toggle);
  EXPECT_EQ(ParseCommand("PRESS"), Command::Press);
  for (const char* bad : {"", "on", "ON ", "1", "true", "ONN", "PRESS\n"}) EXPECT_FALSE(ParseCommand(bad)) << bad;
}

TEST(MqttTopics, CommandMessagesMakeOneFleetCallOrNone) {
  MqttSettings mqtt;
  mqtt.topicPrefix = "house";
  mqtt.pressTenths = 7;
  const struct {
    const char* topic;
    const char* payload;
    const char* call;  // "" when the message is refused
  } cases[] = {
      {"house/home/0/0/set", "ON", "SetRelay home 0 0 on"},
      {"house/home/255/7/set", "OFF", "SetRelay home 255 7 off"},
      {"house/home/3/5/set", "TOGGLE", "Toggle home 3 5"},
      {"house/home/3/5/set", "PRESS", "Pulse home 3 5 7"},  // a press is a pulse of the set length
      {"house/home/3/5/set", "on", ""},
      {"house/home/3/5/set", "", ""},
      {"house/home/3/5/set", "RELEASE", ""},
      {"house/home/3/8/set", "ON", ""},
      {"house/home/3/5/state", "ON", ""},
      {"house/other/3/5/set", "ON", ""},
      {"kestrova/home/3/5/set", "ON", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
    gatewaytest::FakeFleet fleet;
    fleet.SetOutcome(Outcome::Unavailable);
    const auto outcome = RunCommand(fleet, mqtt, "home", c.topic, c.payload);
    const auto calls = fleet.TakeCalls();
    if (std::string(c.call).empty()) {
      EXPECT_FALSE(outcome);
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(outcome, Outcome::Unavailable);  // the Fleet's answer, passed on
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
  }
}

TEST(MqttTopics, NamesFromTheServerStayInsideTheirJsonStrings) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("say \"hi\" \\ bye"), "\"say \\\"hi\\\" \\\\ bye\"");
  EXPECT_EQ(JsonString(std::string("a\nb\x01", 4)), "\"a\\nb\\u0001\"");
  BoardInfo board;
  board.index = 2;
  board.name = "Shed \"north\"";
  board.relays[1].name = "Pump\",\"unique_id\":\"x";
  const auto message = RelayDiscovery(MqttSettings{}, "home", board, 1);
  EXPECT_EQ(message.topic, "homeassistant/switch/kestrova_home/b2r1/config");
  EXPECT_NE(message.payload.find("\"unique_id\":\"kestrova_home_b2_r1\""), std::string::npos);
  EXPECT_EQ(message.payload.find("\"unique_id\":\"x"), std::string::npos);
}

}  // namespace
