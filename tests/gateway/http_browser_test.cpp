// The gateway's page in a real headless Chromium: log in, switch a relay by
// clicking (the packet reaches the simulated board), follow a change made at
// the board, switch by keyboard, switch on for a few seconds with the
// countdown running and the server switching back, press a momentary relay (also in a quick tap
// whose press the network delays), let go of a held one when the page loses
// its network or its tab is closed, and mark a vanished board gone. The
// browser side is browser_test.py; the screenshots stay in the build's
// tests/artifacts folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BoardOnSim.h"
#include "HttpGateway.h"
#include "HttpTls.h"
#include "KestrovaClient.h"
#include "LoadSupport.h"
#include "RawClient.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;

struct DoorPacket {
  bool on;  // 'O', else 'F'
  std::chrono::steady_clock::time_point at;
};

// The 'O' and 'F' packets for relay 3 that board got from its history entry
// `from` on.
std::vector<DoorPacket> DoorPackets(const sim::SimBoard& board, std::size_t from) {
  std::vector<DoorPacket> packets;
  const auto history = board.History();
  for (std::size_t i = from; i < history.size(); ++i) {
    const auto& packet = history[i].packet;
    if (packet[3] == 3 && (packet[2] == 'O' || packet[2] == 'F')) packets.push_back({packet[2] == 'O', history[i].at});
  }
  return packets;
}

std::string DoorText(const std::vector<DoorPacket>& packets) {
  std::string text = "door packets:";
  for (const DoorPacket& packet : packets) text += packet.on ? " O" : " F";
  return text;
}

TEST(HttpBrowserTest, PageSwitchesFollowsAndMarksGone) {
  if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0) {
    GTEST_FAIL() << "needs Debian's chromium and chromium-driver (scripts/setup installs them)";
  }
  // A schedule that stays months ahead, so it never switches in the test.
  ServerOptions scheduled = GardenBehindLink();
  scheduled.boards[2].relays += R"(<Schedule Name="new-year" Relay="8" Action="off" Cron="0 3 1 1 *"/>)";
  scheduled.serverAttributes += R"( ClockCheck="none")";
  RunningServer server(scheduled);
  HttpGateway gateway(server);
  ASSERT_TRUE(gateway.WaitForBoard(2, true));
  sim::SimBoard& garden = server.Board(2);
  const bool boardLinks = ServerAnswers(server, "GetBoard 2");

  Process::Options options;
  options.throughEmulator = false;
  Process browser("/usr/bin/python3",
                  {std::string(KESTROVA_SOURCE_DIR) + "/tests/gateway/browser_test.py", gateway.BaseUrl(), "op",
                   "op-secret", KESTROVA_ARTIFACT_DIR},
                  options);
  const auto next = [&]() -> std::string {
    auto line = browser.NextLine(Stream::Stdout, milliseconds(90000));
    return line ? *line : "(none: " + browser.Output(Stream::Stderr) + ")";
  };

  ASSERT_EQ(next(), "STEP clicked");
  EXPECT_TRUE(testsupport::Eventually([&] { return garden.State() == 0x02; }, milliseconds(5000)));
  browser.WriteStdin("OK\n");

  // The server recorded the click for the page's user.
  ASSERT_EQ(next(), "STEP history");
  const bool history = ServerAnswers(server, "GetAudit 1");
  if (history) {
    kestrova::KestrovaClient client(5000);
    client.Open("127.0.0.1", server.Port(), server.Password());
    const auto entries = client.GetAudit(5, 2, 1);
    ASSERT_TRUE(entries);
    ASSERT_FALSE(entries->empty());
    const std::string& cause = entries->front().cause;
    EXPECT_TRUE(entries->front().value);
    EXPECT_TRUE(cause.size() > 8 && cause.compare(cause.size() - 8, 8, " http:op") == 0) << cause;
  }
  browser.WriteStdin(history ? "OK\n" : "SKIP\n");

  // The page shows the schedule's next run when the server runs schedules.
  ASSERT_EQ(next(), "STEP schedule");
  browser.WriteStdin(ServerAnswers(server, "GetSched") ? "OK\n" : "SKIP\n");

  ASSERT_EQ(next(), "STEP board-change");
  garden.SetStateAtBoard(0x06);
  browser.WriteStdin("OK\n");

  ASSERT_EQ(next(), "STEP keyboard");
  EXPECT_TRUE(testsupport::Eventually([&] { return garden.State() == 0x04; }, milliseconds(5000)));
  browser.WriteStdin("OK\n");

  // "On for" six seconds on relay 5: on at the board, and off again by the
  // server once they have passed, as the board's packet stamps show.
  ASSERT_EQ(next(), "STEP on-for");
  const bool timers = ServerAnswers(server, "GetTimer 0");
  const std::size_t beforeOnFor = garden.History().size();
  // The click comes after this answer: the switch-off cannot reach the board
  // sooner than six seconds after it.
  const auto answered = std::chrono::steady_clock::now();
  browser.WriteStdin(timers ? "OK\n" : "SKIP\n");
  if (timers) {
    ASSERT_EQ(next(), "STEP on-for-done");
    const auto span = OnSpanAtBoard(garden.History(), 5, beforeOnFor);
    ASSERT_TRUE(span);
    const auto offAfter = std::chrono::duration_cast<milliseconds>(span->off - answered);
    std::cout << "relay off at the board " << offAfter.count() << " ms after the step\n";
    EXPECT_GE(offAfter.count(), 6000);
    EXPECT_EQ(garden.State(), 0x04);
    browser.WriteStdin("OK\n");
  }

  // The momentary relay 3 of Hall, from the board's packets since mark.
  sim::SimBoard& hall = server.Board(0);
  std::size_t mark = 0;
  const auto doorPackets = [&] { return DoorPackets(hall, mark); };
  const auto pressedAndReleased = [&] {
    const auto packets = doorPackets();
    const auto on = std::find_if(packets.begin(), packets.end(), [](const DoorPacket& p) { return p.on; });
    return on != packets.end() && !packets.back().on;
  };
  const auto leftOff = [&] {
    const auto packets = doorPackets();
    return !packets.empty() && !packets.back().on && (hall.State() & 0x08) == 0;
  };

  ASSERT_EQ(next(), "STEP pressed");
  // Press and release: 'O' 3, then 'F' 3.
  EXPECT_TRUE(testsupport::Eventually(pressedAndReleased, milliseconds(5000)));
  mark = hall.History().size();
  browser.WriteStdin("OK\n");

  ASSERT_EQ(next(), "STEP tapped");
  // The press went out late; the release still comes after it, and the last
  // word is 'F', also once the late request has had time to arrive.
  EXPECT_TRUE(testsupport::Eventually(pressedAndReleased, milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(leftOff()) << DoorText(doorPackets());
  mark = hall.History().size();
  browser.WriteStdin("OK\n");

  // Held while the page goes away (its network, then its tab): held means
  // renewed, and gone means off within about one lease of the loss, timed
  // from the moment the page began to go to the switch-off's arrival at the
  // board, which a busy machine can only make look later.
  for (const char* loss : {"offline", "closed"}) {
    SCOPED_TRACE(loss);
    ASSERT_EQ(next(), "STEP holding");
    const auto renewed = [&] {
      const auto packets = doorPackets();
      return std::count_if(packets.begin(), packets.end(), [](const DoorPacket& p) { return p.on; }) >= 3 &&
             (hall.State() & 0x08) != 0;
    };
    EXPECT_TRUE(testsupport::Eventually(renewed, milliseconds(15000))) << DoorText(doorPackets());
    browser.WriteStdin("OK\n");

    const std::string line = next();
    const std::string prefix = std::string("STEP ") + loss + " ";
    ASSERT_EQ(line.rfind(prefix, 0), 0U) << line;
    const double lostAt = std::stod(line.substr(prefix.size()));
    EXPECT_TRUE(testsupport::Eventually(leftOff, milliseconds(15000))) << DoorText(doorPackets());
    const auto packets = doorPackets();
    if (!packets.empty() && !packets.back().on) {
      const double offAfter = std::chrono::duration<double>(packets.back().at.time_since_epoch()).count() - lostAt;
      std::cout << "door off " << offAfter << " s after the page was " << loss << "\n";
      EXPECT_LT(offAfter, 6.0);
    }
    mark = hall.History().size();
    browser.WriteStdin("OK\n");
  }

  ASSERT_EQ(next(), "STEP unplug");
  if (boardLinks) {
    server.Unplug(2, true);
  } else {
    server.Server().Kill();  // a server without GetBoard: the whole server goes
  }
  browser.WriteStdin("OK\n");

  EXPECT_EQ(next(), "DONE");
  ASSERT_TRUE(browser.Wait(milliseconds(30000)));
  EXPECT_EQ(browser.ExitCode(), 0) << browser.Output(Stream::Stderr);
}

// The page over HTTPS, with a certificate the test makes and Chromium
// trusting that certificate alone: log in (the cookie is Secure) and switch.
TEST(HttpBrowserTest, PageWorksOverHttps) {
  if (!kestrova::gateway::TlsAvailable()) GTEST_SKIP() << "this build's libmicrohttpd has no TLS (as on the target)";
  if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0) {
    GTEST_FAIL() << "needs Debian's chromium and chromium-driver (scripts/setup installs them)";
  }
  RunningServer server(GardenBehindLink());
  HttpGatewayOptions gatewayOptions;
  gatewayOptions.https = true;
  HttpGateway gateway(server, gatewayOptions);
  ASSERT_TRUE(gateway.WaitForBoard(2, true));

  Process::Options options;
  options.throughEmulator = false;
  Process browser("/usr/bin/python3",
                  {std::string(KESTROVA_SOURCE_DIR) + "/tests/gateway/browser_test.py", gateway.BaseUrl(), "op",
                   "op-secret", KESTROVA_ARTIFACT_DIR, "--https", gateway.CertificateFile()},
                  options);
  const auto next = [&]() -> std::string {
    auto line = browser.NextLine(Stream::Stdout, milliseconds(90000));
    return line ? *line : "(none: " + browser.Output(Stream::Stderr) + ")";
  };
  ASSERT_EQ(next(), "STEP clicked");
  EXPECT_TRUE(testsupport::Eventually([&] { return server.Board(2).State() == 0x02; }, milliseconds(5000)));
  browser.WriteStdin("OK\n");
  EXPECT_EQ(next(), "DONE");
  ASSERT_TRUE(browser.Wait(milliseconds(30000)));
  EXPECT_EQ(browser.ExitCode(), 0) << browser.Output(Stream::Stderr);
  gateway.ExpectCleanStop();
}

}  // namespace
}  // namespace testsupport
