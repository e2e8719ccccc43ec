// Topic and payload parsing of the MQTT front end, the Fleet command each
// message makes (over a FakeFleet), and the JSON text of names.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "FakeFleet.h"
#include "Json.h"
#include "JsonText.h"
#include "MqttTopics.h"
#include "ServerSession.h"

namespace {

using namespace kestrova::gateway;
using kestrova::JsonString;

// A topic is the prefix, the server's name, board, relay and "set". The prefix here has a slash of
// its own, so a parser that counted levels from the start would fail. The "homes" row shows that
// the name must match as a whole level, not as a beginning.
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
    // Both conditions are needed: the first guards the dereference, and the second keeps the
    // filler zeros of a refused row out of the comparison when the check above has already failed.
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
  // Near misses in case, trailing characters and length, so a parser that trims, ignores case or
  // compares only the beginning fails here.
  for (const char* bad : {"", "on", "ON ", "1", "true", "ONN", "PRESS\n"}) EXPECT_FALSE(ParseCommand(bad)) << bad;
}

TEST(MqttTopics, TimedCommandsTakeOneWholeDurationWithinSevenDays) {
  // The limit is 7 * 24 * 3600 = 604800 seconds, accepted itself and refused one above. Seconds
  // must be plain digits with no sign, leading zero, fraction or exponent, after exactly one
  // space.
  const struct {
    const char* payload;
    bool valid;
    bool value;
    int seconds;
  } cases[] = {
      {"ON_FOR 1", true, true, 1},
      {"ON_FOR 2", true, true, 2},
      {"OFF_FOR 90", true, false, 90},
      {"ON_FOR 604800", true, true, 604800},
      {"OFF_FOR 604799", true, false, 604799},
      {"ON_FOR 0", false, false, 0},
      {"ON_FOR 604801", false, false, 0},
      {"ON_FOR 99999999999", false, false, 0},  // would not fit an int, must not wrap into range
      {"ON_FOR 05", false, false, 0},
      {"ON_FOR -5", false, false, 0},
      {"ON_FOR +5", false, false, 0},
      {"ON_FOR 1.5", false, false, 0},
      {"ON_FOR 1e3", false, false, 0},
      {"ON_FOR  5", false, false, 0},
      {"ON_FOR 5 ", false, false, 0},
      {"ON_FOR 5\n", false, false, 0},
      {"ON_FOR", false, false, 0},
      {"ON_FOR ", false, false, 0},
      {"ON_FOR5", false, false, 0},
      {"on_for 5", false, false, 0},
      {"ON FOR 5", false, false, 0},
      {"TOGGLE_FOR 5", false, false, 0},
      {"ON", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = ParseTimedCommand(c.payload);
    ASSERT_EQ(parsed.has_value(), c.valid);
    // The assertion above has made parsed and c.valid agree, so an empty result here is a row that
    // was meant to be refused.
    if (!parsed) continue;
    EXPECT_EQ(parsed->value, c.value);
    EXPECT_EQ(parsed->seconds, c.seconds);
  }
}

TEST(MqttTopics, CommandMessagesMakeOneFleetCallOrNone) {
  MqttSettings mqtt;
  mqtt.topicPrefix = "house";
  // A length that shows up in the expected call: PRESS on relay 5 of board 3 must give "Pulse home
  // 3 5 7".
  mqtt.pressTenths = 7;
  // The refused rows spoil either the topic or the payload and leave the other half good, so each
  // half is seen to be checked by itself. Timed and plain commands both have rows for a relay of 8
  // and for another server.
  const struct {
    const char* topic;
    const char* payload;
    const char* call;  // "" when the message is refused
  } cases[] = {
      {"house/home/0/0/set", "ON", "SetRelay home 0 0 on"},
      {"house/home/255/7/set", "OFF", "SetRelay home 255 7 off"},
      {"house/home/3/5/set", "TOGGLE", "Toggle home 3 5"},
      {"house/home/3/5/set", "PRESS", "Pulse home 3 5 7"},  // a press is a pulse of the set length
      {"house/home/3/5/set", "ON_FOR 2", "SetTimer home 3 5 on 2"},
      {"house/home/255/0/set", "OFF_FOR 604800", "SetTimer home 255 0 off 604800"},
      {"house/home/3/8/set", "ON_FOR 2", ""},
      {"house/other/3/5/set", "OFF_FOR 2", ""},
      {"house/home/3/5/set", "ON_FOR 0", ""},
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
    // A new fleet for each row, so that the recorded calls and actors belong to this message
    // alone.
    gatewaytest::FakeFleet fleet;
    // An answer other than success, so a RunCommand that reported success on its own account would
    // not pass.
    fleet.SetOutcome(Outcome::Unavailable);
    const auto outcome = RunCommand(fleet, mqtt, "home", c.topic, c.payload);
    const auto calls = fleet.TakeCalls();
    // A refused message has to give no outcome and also leave the fleet untouched; either check
    // alone would miss a command that was sent and then reported as refused.
    if (std::string(c.call).empty()) {
      EXPECT_FALSE(outcome);
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(outcome, Outcome::Unavailable);  // the Fleet's answer, passed on
      // Comparing the whole list also catches a command sent twice.
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
      // The broker does not tell who published: every MQTT client is "mqtt".
      EXPECT_EQ(fleet.TakeActors(), std::vector<std::string>{"mqtt"});
    }
  }
}

// The attributes a relay's entity shows: its kind always, its pending switch
// while there is one, with the end on the wall clock rounded to the second.
TEST(MqttTopics, AttributesCarryTheKindAndThePendingSwitch) {
  using std::chrono::milliseconds;
  // 2026-12-18T03:00:00Z on the wall clock, the same moment on the steady one.
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1797562800));
  // Any steady moment will do, because only a timer's distance from it counts: that distance is
  // added to the fixed wall time, which keeps the expected texts constant.
  const auto steady = std::chrono::steady_clock::now();
  // The end time and the seconds left must round the same way: 1400 ms gives 1 and 03:00:01, while
  // 59500 ms gives 60 and 03:01:00. A timer 300 ms overdue shows 0, not a negative number. The
  // time of a last change is not rounded: 1797562798007 is 1.993 seconds before the wall time and
  // keeps its .007.
  const struct {
    const char* name;
    bool momentary;
    std::optional<PendingTimer> timer;
    const char* json;
    // The default lets rows without a history entry leave this field out.
    std::optional<LastChange> last = std::nullopt;
  } cases[] = {
      {"plain", false, std::nullopt, "{\"kind\":\"toggling\"}"},
      {"momentary", true, std::nullopt, "{\"kind\":\"momentary\"}"},
      {"off in two seconds", false, PendingTimer{false, steady + milliseconds(2000)},
       "{\"kind\":\"toggling\",\"timer_value_after\":\"OFF\",\"timer_ends_at\":\"2026-12-18T03:00:02Z\","
       "\"timer_seconds_left\":2}"},
      {"on in a week", false, PendingTimer{true, steady + milliseconds(604800000)},
       "{\"kind\":\"toggling\",\"timer_value_after\":\"ON\",\"timer_ends_at\":\"2026-12-25T03:00:00Z\","
       "\"timer_seconds_left\":604800}"},
      {"rounded to the second, as the end is", true, PendingTimer{false, steady + milliseconds(1400)},
       "{\"kind\":\"momentary\",\"timer_value_after\":\"OFF\",\"timer_ends_at\":\"2026-12-18T03:00:01Z\","
       "\"timer_seconds_left\":1}"},
      {"rounded up from the half", false, PendingTimer{true, steady + milliseconds(59500)},
       "{\"kind\":\"toggling\",\"timer_value_after\":\"ON\",\"timer_ends_at\":\"2026-12-18T03:01:00Z\","
       "\"timer_seconds_left\":60}"},
      {"due already", false, PendingTimer{false, steady - milliseconds(300)},
       "{\"kind\":\"toggling\",\"timer_value_after\":\"OFF\",\"timer_ends_at\":\"2026-12-18T03:00:00Z\","
       "\"timer_seconds_left\":0}"},
      // The newest history entry: its time to the millisecond, its cause as the server wrote it.
      {"last changed by a user", false, std::nullopt,
       "{\"kind\":\"toggling\",\"last_changed\":\"2026-12-18T02:59:58.007Z\","
       "\"last_cause\":\"tcp 127.0.0.1:40312 SetRelay http:anna\"}",
       LastChange{1797562798007, true, "tcp 127.0.0.1:40312 SetRelay http:anna"}},
      {"last changed at the board, switch pending", true, PendingTimer{true, steady + milliseconds(2000)},
       "{\"kind\":\"momentary\",\"timer_value_after\":\"ON\",\"timer_ends_at\":\"2026-12-18T03:00:02Z\","
       "\"timer_seconds_left\":2,\"last_changed\":\"1970-01-01T00:00:00.000Z\",\"last_cause\":\"board\"}",
       LastChange{0, false, "board"}},
      {"a cause with a quote stays inside its string", false, std::nullopt,
       "{\"kind\":\"toggling\",\"last_changed\":\"2026-12-18T03:00:00.999Z\","
       "\"last_cause\":\"schedule \\\"x\\\\\"}",
       LastChange{1797562800999, false, "schedule \"x\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayInfo relay;
    relay.momentary = c.momentary;
    relay.timer = c.timer;
    relay.lastChange = c.last;
    // The whole text is compared, so the order of the members is fixed too, and a member without a
    // value must be absent, not null.
    EXPECT_EQ(RelayAttributes(relay, wall, steady), c.json);
  }
  MqttSettings mqtt;
  mqtt.topicPrefix = "house";
  // Command topics end in "set" and this one in "attributes", after the same prefix, server, board
  // and relay.
  EXPECT_EQ(AttributesTopic(mqtt, "home", 2, 7), "house/home/2/7/attributes");
}

// Switches and buttons alike point Home Assistant at their attributes topic.
TEST(MqttTopics, DiscoveryNamesTheAttributesTopicOfEveryEntity) {
  BoardInfo board;
  board.index = 1;
  board.relays[3].momentary = true;
  for (int relay : {0, 3}) {
    const auto message = RelayDiscovery(MqttSettings{}, DiscoveryOrigin{}, "home", board, relay);
    const std::string want = "\"json_attributes_topic\":\"kestrova/home/1/" + std::to_string(relay) + "/attributes\"";
    EXPECT_NE(message.payload.find(want), std::string::npos) << message.payload;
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
  const auto message = RelayDiscovery(MqttSettings{}, DiscoveryOrigin{}, "home", board, 1);
  EXPECT_EQ(message.topic, "homeassistant/switch/kestrova_home/b2r1/config");
  EXPECT_NE(message.payload.find("\"unique_id\":\"kestrova_home_b2_r1\""), std::string::npos);
  EXPECT_EQ(message.payload.find("\"unique_id\":\"x"), std::string::npos);
}

// A relay's name inside its board's device: the board's name in front of it
// goes, whole words only, any case; nothing left is no name at all.
TEST(MqttTopics, EntityNamesDoNotRepeatTheirDevicesName) {
  const struct {
    const char* device;
    const char* name;
    std::optional<std::string> shown;
  } cases[] = {
      {"Hall", "Hall light", "light"},
      {"Hall", "hall: fan", "fan"},
      {"Hall", "HALL-door", "door"},
      {"Hall", "Hall", std::nullopt},
      {"Hall", "Hall  ", std::nullopt},
      {"Hall", "Hallway", "Hallway"},  // a longer word, not the device's name
      {"Hall", "Porch lamp", "Porch lamp"},
      {"Hall", "The Hall light", "The Hall light"},
      {"", "R0", "R0"},
      {"Garden", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " / " + c.name);
    EXPECT_EQ(NameInDevice(c.device, c.name), c.shown);
  }
}

// Prefixes that differ give nodes, unique ids and config topics that differ,
// also where the topic-safe forms of earlier versions were one; the default
// prefix keeps the ids Home Assistant already has.
TEST(MqttTopics, DiscoveryNodesOfDifferentPrefixesNeverMeet) {
  const auto node = [](const std::string& prefix) {
    MqttSettings mqtt;
    mqtt.topicPrefix = prefix;
    return DiscoveryNode(mqtt, "home");
  };
  EXPECT_EQ(node("kestrova"), "kestrova_home");
  EXPECT_EQ(node("site-2"), "site-2_home");
  EXPECT_EQ(node("house/relays"), "house_2frelays_home");
  const std::pair<const char*, const char*> pairs[] = {
      {"kestrova/a", "kestrova_a"}, {"a/b", "a.b"}, {"site 1", "site_1"}, {"x_2f", "x/"}, {"Kestrova", "kestrova"},
  };
  for (const auto& [one, other] : pairs) {
    SCOPED_TRACE(std::string(one) + " / " + other);
    EXPECT_NE(node(one), node(other));
    MqttSettings a;
    a.topicPrefix = one;
    MqttSettings b;
    b.topicPrefix = other;
    BoardInfo board;
    EXPECT_NE(RelayDiscovery(a, DiscoveryOrigin{}, "home", board, 0).topic,
              RelayDiscovery(b, DiscoveryOrigin{}, "home", board, 0).topic);
  }
  // What earlier versions left is found by its old node, to be cleared.
  MqttSettings slashed;
  slashed.topicPrefix = "house/relays";
  EXPECT_EQ(LegacyDiscoveryPattern(slashed, "home"), "homeassistant/+/house_relays_home/+/config");
}

// With the page on, every device links to it and the origin names it for
// support; with it off, neither key is there. The version is in the origin
// and every device.
TEST(MqttTopics, DevicesLinkToTheGatewaysPageWhenThereIsOne) {
  ServerInfo server;
  server.name = "home";
  server.boards.resize(1);
  for (const std::string page : {"", "http://relays.lan:8080/"}) {
    SCOPED_TRACE(page);
    DiscoveryOrigin origin;
    origin.gatewayId = "gw";
    origin.version = "9.8.7";
    origin.pageUrl = page;
    origin.gatewayEntity = true;
    const auto messages = ServerDiscovery(MqttSettings{}, origin, server);
    ASSERT_EQ(messages.size(), 1U + 1U + 2U + 8U);
    for (const auto& message : messages) {
      SCOPED_TRACE(message.topic);
      const auto json = ParseJson(message.payload);
      ASSERT_TRUE(json) << message.payload;
      const JsonValue* device = json->Find("device");
      const JsonValue* from = json->Find("origin");
      ASSERT_TRUE(device && from);
      EXPECT_EQ(device->Find("sw_version")->string, "9.8.7");
      EXPECT_EQ(from->Find("sw_version")->string, "9.8.7");
      EXPECT_EQ(from->Find("name")->string, "kestrova-gateway");
      if (page.empty()) {
        EXPECT_EQ(device->Find("configuration_url"), nullptr);
        EXPECT_EQ(from->Find("support_url"), nullptr);
      } else {
        ASSERT_TRUE(device->Find("configuration_url") && from->Find("support_url"));
        EXPECT_EQ(device->Find("configuration_url")->string, page);
        EXPECT_EQ(from->Find("support_url")->string, page);
      }
    }
  }
}

}  // namespace
