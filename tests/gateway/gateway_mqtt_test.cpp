// The gateway's MQTT behaviour end to end: real broker, real server on
// simulated boards, real gateway process.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "BoardOnSim.h"
#include "GatewayRig.h"
#include "HttpGateway.h"

namespace {

using gatewaytest::GatewayRig;
using gatewaytest::Soon;
using gatewaytest::Topic;
using std::chrono::milliseconds;

std::string StateTopic(int board, int relay) {
  return Topic("home", std::to_string(board) + "/" + std::to_string(relay) + "/state");
}
std::string AttributesTopic(int board, int relay) {
  return Topic("home", std::to_string(board) + "/" + std::to_string(relay) + "/attributes");
}
std::string CommandTopic(int board, int relay) {
  return Topic("home", std::to_string(board) + "/" + std::to_string(relay) + "/set");
}

class GatewayMqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "status"), "online", Soon()));
    // A board is available once the server has had an answer from it.
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "0/availability"), "online", Soon()));
    ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "1/availability"), "online", Soon()));
    // The states follow a board's availability; relay 7's comes last.
    ASSERT_TRUE(rig.probe.WaitFor(StateTopic(0, 7), "OFF", Soon()));
    ASSERT_TRUE(rig.probe.WaitFor(StateTopic(1, 7), "OFF", Soon()));
  }

  // Sets the board's relays at the board and waits until MQTT shows them.
  void SetAtBoard(int board, unsigned char state) {
    rig.server.Board(board).SetStateAtBoard(state);
    for (int relay = 0; relay < 8; ++relay) {
      ASSERT_TRUE(rig.probe.WaitFor(StateTopic(board, relay), (state >> relay) & 1 ? "ON" : "OFF", Soon()))
          << "board " << board << " relay " << relay;
    }
  }

  GatewayRig rig;
};

TEST_F(GatewayMqttTest, EveryRelayStateAndAvailabilityIsRetainedAtStart) {
  // A client that subscribes later gets everything from the broker's retained store.
  testsupport::MqttProbe late(rig.broker.Port());
  for (int board = 0; board < 2; ++board) {
    ASSERT_TRUE(late.WaitFor(Topic("home", std::to_string(board) + "/availability"), "online", Soon()));
    for (int relay = 0; relay < 8; ++relay) {
      ASSERT_TRUE(late.WaitFor(StateTopic(board, relay), "OFF", Soon())) << board << "/" << relay;
    }
  }
  std::set<std::string> retained;
  for (const auto& message : late.Messages()) {
    if (message.retain) retained.insert(message.topic);
  }
  EXPECT_EQ(retained.count(Topic("home", "status")), 1U);
  for (int board = 0; board < 2; ++board) {
    EXPECT_EQ(retained.count(Topic("home", std::to_string(board) + "/availability")), 1U);
    for (int relay = 0; relay < 8; ++relay) EXPECT_EQ(retained.count(StateTopic(board, relay)), 1U);
  }
  // Each relay's attributes name its kind: Hall's relay 3 is momentary.
  EXPECT_TRUE(late.WaitFor(AttributesTopic(0, 3), "{\"kind\":\"momentary\"}", Soon()));
  EXPECT_TRUE(late.WaitFor(AttributesTopic(1, 3), "{\"kind\":\"toggling\"}", Soon()));
}

TEST_F(GatewayMqttTest, ChangeAtBoardReachesStateTopics) {
  rig.server.Board(1).SetStateAtBoard(0x05);
  EXPECT_TRUE(rig.probe.WaitFor(StateTopic(1, 0), "ON", Soon()));
  EXPECT_TRUE(rig.probe.WaitFor(StateTopic(1, 2), "ON", Soon()));
  EXPECT_EQ(rig.probe.Last(StateTopic(1, 1)), "OFF");
  rig.server.Board(1).SetStateAtBoard(0x04);
  EXPECT_TRUE(rig.probe.WaitFor(StateTopic(1, 0), "OFF", Soon()));
}

struct CommandCase {
  const char* name;
  const char* payload;
  int board;
  int relay;
  unsigned char before;  // set at the board first
  unsigned char after;   // the board's state once the command is done
  bool pulse;            // the relay goes on, then off again by itself
};

TEST_F(GatewayMqttTest, CommandsReachTheBoardAsPacketsForThatRelayOnly) {
  const CommandCase cases[] = {
      {"on", "ON", 1, 2, 0x00, 0x04, false},
      {"on, already on", "ON", 1, 0, 0x01, 0x01, false},
      {"off", "OFF", 1, 2, 0x05, 0x01, false},
      {"toggle to on", "TOGGLE", 1, 5, 0x01, 0x21, false},
      {"toggle to off", "TOGGLE", 1, 5, 0x21, 0x01, false},
      {"press a momentary relay", "PRESS", 0, 3, 0x00, 0x00, true},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimBoard& board = rig.server.Board(c.board);
    SetAtBoard(c.board, c.before);
    board.ClearLog();
    rig.probe.Publish(CommandTopic(c.board, c.relay), c.payload);
    const unsigned char bit = static_cast<unsigned char>(1U << c.relay);
    if (c.pulse) {
      EXPECT_TRUE(rig.probe.WaitFor(StateTopic(c.board, c.relay), "ON", Soon()));
      EXPECT_TRUE(testsupport::Eventually([&] { return board.State() == c.after; }, Soon()));
    } else {
      // The board may already be in the state asked for: wait for the packet itself.
      testsupport::WaitForCommandPackets(board, 1, testsupport::Generous(milliseconds(2000)));
      EXPECT_TRUE(testsupport::Eventually([&] { return board.State() == c.after; }, Soon()));
    }
    EXPECT_TRUE(rig.probe.WaitFor(StateTopic(c.board, c.relay), (c.after & bit) ? "ON" : "OFF", Soon()));
    // Every command packet left the other relays as they were.
    const auto states = gatewaytest::StatesAfterPackets(board.Packets(), c.before);
    EXPECT_FALSE(states.empty());
    bool sawOn = false;
    for (unsigned char s : states) {
      EXPECT_EQ(s & ~bit, c.before & ~bit) << "a packet switched another relay";
      sawOn = sawOn || (s & bit) != 0;
    }
    if (c.pulse) {
      EXPECT_TRUE(sawOn) << "the pulse never switched the relay on";
    }
  }
}

TEST_F(GatewayMqttTest, RetainedCommandsAreIgnoredLiveAndAfterARestart) {
  sim::SimBoard& board = rig.server.Board(1);
  board.ClearLog();
  rig.probe.Publish(CommandTopic(1, 6), "ON", /*retain=*/true);
  ASSERT_TRUE(rig.gateway->Gateway().WaitForLine(testsupport::Stream::Stderr, "ignoring retained command", Soon()));

  // A gateway started anew gets the stale retained command from the broker.
  rig.StartGateway();
  ASSERT_TRUE(rig.gateway->Gateway().WaitForLine(testsupport::Stream::Stderr, "ignoring retained command", Soon()));
  const auto tally = testsupport::CommandTally(board.Packets());
  EXPECT_EQ(testsupport::TallyTotal(tally), 0U) << "a retained command reached the board";
  EXPECT_EQ(board.State(), 0);

  // A plain command on the same topic still works.
  rig.probe.Publish(CommandTopic(1, 6), "ON");
  EXPECT_TRUE(testsupport::Eventually([&] { return board.State() == 0x40; }, Soon()));
}

TEST_F(GatewayMqttTest, BadCommandsChangeNothing) {
  const std::pair<std::string, std::string> bad[] = {
      {CommandTopic(1, 0), "on"},         {CommandTopic(1, 0), "1"},         {CommandTopic(1, 0), ""},
      {CommandTopic(1, 8), "ON"},         {CommandTopic(7, 0), "ON"},        {Topic("home", "01/0/set"), "ON"},
      {Topic("home", "1/0/x/set"), "ON"}, {Topic("other", "1/0/set"), "ON"},
  };
  sim::SimBoard& board = rig.server.Board(1);
  board.ClearLog();
  for (const auto& [topic, payload] : bad) rig.probe.Publish(topic, payload);
  // A good command behind them shows they have all been handled.
  rig.probe.Publish(CommandTopic(1, 1), "ON");
  ASSERT_TRUE(testsupport::Eventually([&] { return board.State() == 0x02; }, Soon()));
  const auto states = gatewaytest::StatesAfterPackets(board.Packets(), 0);
  for (unsigned char s : states) EXPECT_EQ(s & ~0x02, 0) << "a bad command switched a relay";
  EXPECT_TRUE(rig.gateway->Gateway().IsRunning());
}

// ON_FOR: on at the board now, off about two seconds later by the server's
// own timing (from the packets' arrival at the board), and the relay's
// attributes show the pending switch while it lasts and are published again
// only when it ends, not on every poll.
TEST_F(GatewayMqttTest, OnForSwitchesBackByItselfAndTheAttributesFollow) {
  if (!testsupport::ServerAnswers(rig.server, "GetTimer 0")) GTEST_SKIP() << "this kestrovad has no timers";
  sim::SimBoard& board = rig.server.Board(1);
  const std::size_t history = board.History().size();
  const std::size_t mark = rig.probe.Count();
  const auto attributes = [&] { return rig.probe.Last(AttributesTopic(1, 4)).value_or(""); };
  const auto sent = std::chrono::steady_clock::now();
  rig.probe.Publish(CommandTopic(1, 4), "ON_FOR 2");

  EXPECT_TRUE(testsupport::Eventually(
      [&] { return attributes().find("\"timer_value_after\":\"OFF\",\"timer_ends_at\":\"") != std::string::npos; },
      Soon()))
      << attributes();
  EXPECT_NE(attributes().find("\"kind\":\"toggling\""), std::string::npos);
  EXPECT_GE(rig.probe.WaitForNew(mark, StateTopic(1, 4), "ON", Soon()), 0);
  // Off never before two seconds after the command left (load only makes it
  // later), and not long after.
  ASSERT_TRUE(
      testsupport::Eventually([&] { return testsupport::OnSpanAtBoard(board.History(), 4, history).has_value(); },
                              testsupport::Generous(milliseconds(10000))));
  const auto offAfter =
      std::chrono::duration_cast<milliseconds>(testsupport::OnSpanAtBoard(board.History(), 4, history)->off - sent);
  EXPECT_GE(offAfter.count(), 2000);
  EXPECT_LT(offAfter.count(), testsupport::Generous(milliseconds(6000)).count());
  EXPECT_TRUE(rig.probe.WaitFor(StateTopic(1, 4), "OFF", Soon()));
  // The switch done, its end is the relay's last change.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        const std::string now = attributes();
        return now.find("timer_") == std::string::npos && now.find("\"last_cause\":\"timer-end\"") != std::string::npos;
      },
      Soon()))
      << attributes();

  std::size_t published = 0;
  const auto messages = rig.probe.Messages();
  for (std::size_t i = mark; i < messages.size(); ++i) published += messages[i].topic == AttributesTopic(1, 4) ? 1 : 0;
  EXPECT_GE(published, 2U);
  // The switch's start and its end, each perhaps twice: the pending switch
  // comes with the poll, the last change with the history read after it.
  EXPECT_LE(published, 4U) << "the attributes went out on polls that changed nothing";

  // Durations out of range change nothing.
  board.ClearLog();
  for (const char* payload : {"ON_FOR 0", "ON_FOR 604801", "OFF_FOR 1.5", "ON_FOR"}) {
    rig.probe.Publish(CommandTopic(1, 4), payload);
  }
  rig.probe.Publish(CommandTopic(1, 1), "ON");  // behind them: all handled once it is done
  ASSERT_TRUE(testsupport::Eventually([&] { return board.State() == 0x02; }, Soon()));
  for (const unsigned char s : gatewaytest::StatesAfterPackets(board.Packets(), 0)) EXPECT_EQ(s & ~0x02, 0);
}

// ---------------------------------------------------------------------------
// Home Assistant discovery

struct DiscoveryCase {
  int board;
  int relay;
  const char* component;
  const char* uniqueId;
  const char* device;
  const char* name;
};

TEST_F(GatewayMqttTest, DiscoveryMessagesCarryHomeAssistantsFields) {
  const DiscoveryCase cases[] = {
      {0, 0, "switch", "kestrova_home_b0_r0", "kestrova_home_b0", "R0"},
      {0, 3, "button", "kestrova_home_b0_r3", "kestrova_home_b0", "R3"},
      {0, 7, "switch", "kestrova_home_b0_r7", "kestrova_home_b0", "R7"},
      {1, 0, "switch", "kestrova_home_b1_r0", "kestrova_home_b1", "R0"},
      {1, 3, "switch", "kestrova_home_b1_r3", "kestrova_home_b1", "R3"},
  };
  const std::string availability =
      "\"availability_mode\":\"all\",\"availability\":[{\"topic\":\"kestrova/home/status\","
      "\"payload_available\":\"online\",\"payload_not_available\":\"offline\"},";
  for (const DiscoveryCase& c : cases) {
    const std::string b = std::to_string(c.board);
    const std::string r = std::to_string(c.relay);
    const std::string topic =
        std::string("homeassistant/") + c.component + "/kestrova_home/b" + b + "r" + r + "/config";
    SCOPED_TRACE(topic);
    ASSERT_TRUE(testsupport::Eventually([&] { return rig.probe.Last(topic).has_value(); }, Soon()));
    const std::string json = *rig.probe.Last(topic);
    auto has = [&](const std::string& field) {
      EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
    };
    has(std::string("\"unique_id\":\"") + c.uniqueId + "\"");
    has(std::string("\"name\":\"") + c.name + "\"");
    has("\"command_topic\":\"kestrova/home/" + b + "/" + r + "/set\"");
    has(std::string("\"device\":{\"identifiers\":[\"") + c.device + "\"],\"name\":\"" +
        (c.board == 0 ? "Hall" : "Garden") + "\"");
    has(availability + "{\"topic\":\"kestrova/home/" + b + "/availability\"");
    has("\"retain\":false");
    has("\"json_attributes_topic\":\"kestrova/home/" + b + "/" + r + "/attributes\"");
    if (std::string(c.component) == "switch") {
      has("\"state_topic\":\"kestrova/home/" + b + "/" + r + "/state\"");
      has("\"payload_on\":\"ON\",\"payload_off\":\"OFF\"");
    } else {
      has("\"payload_press\":\"PRESS\"");
      EXPECT_EQ(json.find("state_topic"), std::string::npos);
    }
  }
  // One config per entity, each with its own unique_id; nothing under the other component.
  std::set<std::string> configs;
  std::set<std::string> ids;
  for (const auto& m : rig.probe.Messages()) {
    if (m.topic.rfind("homeassistant/", 0) != 0 || m.payload.empty()) continue;
    configs.insert(m.topic);
    const std::size_t at = m.payload.find("\"unique_id\":\"");
    ASSERT_NE(at, std::string::npos);
    ids.insert(m.payload.substr(at, m.payload.find('"', at + 13) - at));
  }
  // Beside the 16 relays: the gateway's own entity, the session, and each
  // board's link and link state.
  EXPECT_EQ(configs.size(), 16U + 2U + 2U * 2U);
  EXPECT_EQ(ids.size(), configs.size());
  EXPECT_EQ(configs.count("homeassistant/switch/kestrova_home/b0r3/config"), 0U);
}

TEST_F(GatewayMqttTest, HomeAssistantComingOnlineGetsConfigsAndStatesAgain) {
  const std::string config = "homeassistant/switch/kestrova_home/b1r1/config";
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.probe.Last(config).has_value(); }, Soon()));
  const std::size_t mark = rig.probe.Count();
  rig.probe.Publish("homeassistant/status", "online");
  EXPECT_GE(rig.probe.WaitForNew(mark, config, *rig.probe.Last(config), Soon()), 0);
  EXPECT_GE(rig.probe.WaitForNew(mark, StateTopic(1, 1), "OFF", Soon()), 0);
}

TEST_F(GatewayMqttTest, ConfigsOfRelaysTheServerNoLongerHasAreCleared) {
  // Left on the broker by an earlier run: a third board, and relay 3 when it was not momentary.
  const std::string stale[] = {"homeassistant/switch/kestrova_home/b2r0/config",
                               "homeassistant/switch/kestrova_home/b0r3/config"};
  const std::string kept = "homeassistant/button/kestrova_home/b0r3/config";
  const std::size_t mark = rig.probe.Count();
  for (const std::string& topic : stale) rig.probe.Publish(topic, "{\"name\":\"old\"}", /*retain=*/true);
  for (const std::string& topic : stale) EXPECT_GE(rig.probe.WaitForNew(mark, topic, "", Soon()), 0) << topic;
  // What is left retained on the broker: the current configs only.
  testsupport::MqttProbe late(rig.broker.Port(), "homeassistant/#");
  ASSERT_TRUE(testsupport::Eventually([&] { return late.Count() >= 16 && late.Last(kept).has_value(); }, Soon()));
  std::this_thread::sleep_for(milliseconds(300));
  for (const std::string& topic : stale) EXPECT_FALSE(late.Last(topic).has_value()) << topic;
}

}  // namespace

// Who switched what, as kestrovactl lists it: an MQTT command, a client's
// command and a change at the board itself, each with its cause.
TEST_F(GatewayMqttTest, HistoryNamesTheMqttCommandTheClientAndTheBoard) {
  if (!testsupport::ServerAnswers(rig.server, "GetAudit 1")) GTEST_SKIP() << "this kestrovad keeps no history";
  sim::SimBoard& board = rig.server.Board(1);
  rig.probe.Publish(CommandTopic(1, 2), "ON");
  ASSERT_TRUE(testsupport::Eventually([&] { return (board.State() & 0x04) != 0; }, Soon()));

  const std::string passwordFile = rig.server.Dir().WriteFile("ctl-password", rig.server.Password() + "\n");
  const std::vector<std::string> login = {"--port", std::to_string(rig.server.Port()), "--password-file", passwordFile};
  const auto ctl = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = login;
    args.insert(args.end(), tail.begin(), tail.end());
    testsupport::Process process(testsupport::KestrovactlPath(), args);
    process.CloseStdin();
    EXPECT_TRUE(process.Wait(milliseconds(20000)));
    EXPECT_EQ(process.ExitCode(), 0) << process.Output(testsupport::Stream::Stderr);
    return process.Output(testsupport::Stream::Stdout);
  };
  ctl({"--actor", "cli:anna", "on", "1", "5"});
  ASSERT_TRUE(testsupport::Eventually([&] { return (board.State() & 0x20) != 0; }, Soon()));
  board.SetStateAtBoard(static_cast<unsigned char>(board.State() | 0x40));

  const std::regex expected(
      ".*board 1 relay 6 \\(R6\\)  on   board\n"
      ".*board 1 relay 5 \\(R5\\)  on   tcp 127\\.0\\.0\\.1:[0-9]+ SetRelay cli:anna\n"
      ".*board 1 relay 2 \\(R2\\)  on   tcp 127\\.0\\.0\\.1:[0-9]+ Set[A-Za-z]+ mqtt\n");
  std::string listed;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        listed = ctl({"history", "1", "-n", "3"});
        return std::regex_match(listed, expected);
      },
      testsupport::Generous(milliseconds(5000)), milliseconds(200)))
      << listed;
}
