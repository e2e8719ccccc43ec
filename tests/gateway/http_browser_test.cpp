// The gateway's page in a real headless Chromium: log in, switch a relay by
// clicking (the packet reaches the simulated board), follow a change made at
// the board, switch by keyboard, press a momentary relay, and mark a vanished
// board gone. The browser
// side is browser_test.py; the screenshots stay in the build's
// tests/artifacts folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "BoardFixture.h"
#include "HttpFixture.h"
#include "HttpTls.h"
#include "ServerFixture.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;

TEST(HttpBrowserTest, PageSwitchesFollowsAndMarksGone) {
  if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0) {
    GTEST_FAIL() << "needs Debian's chromium and chromium-driver (scripts/setup installs them)";
  }
  RunningServer server(GardenBehindLink());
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

  ASSERT_EQ(next(), "STEP board-change");
  garden.SetStateAtBoard(0x06);
  browser.WriteStdin("OK\n");

  ASSERT_EQ(next(), "STEP keyboard");
  EXPECT_TRUE(testsupport::Eventually([&] { return garden.State() == 0x04; }, milliseconds(5000)));
  browser.WriteStdin("OK\n");

  ASSERT_EQ(next(), "STEP pressed");
  // Press and release of the momentary relay 3 of Hall: 'O' 3, then 'F' 3.
  const auto pressed = [&] {
    bool on = false;
    for (const auto& packet : server.Board(0).Packets()) {
      if (packet[2] == 'O' && packet[3] == 3) on = true;
      if (packet[2] == 'F' && packet[3] == 3 && on) return true;
    }
    return false;
  };
  EXPECT_TRUE(testsupport::Eventually(pressed, milliseconds(5000)));
  browser.WriteStdin("OK\n");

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
