// A server started again at once on the same port, as systemd and procd do
// after a crash: connections of the last run in TIME_WAIT must not stop it.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

#include "LoadSupport.h"
#include "RawClient.h"

using namespace testsupport;

namespace {

// Starts kestrovad again in the server's directory (same settings, same
// simulated boards) and logs in once it listens.
void RestartAndLogIn(RunningServer& server) {
  Process again(KestrovadPath(), {}, server.Dir().Path());
  ASSERT_TRUE(again.WaitForLine(Stream::Stdout, "Server started", Generous(milliseconds(5000))));
  std::vector<unsigned short> ports;
  Eventually([&] { return !(ports = ListeningPorts(again.Pid())).empty() || !again.IsRunning(); }, milliseconds(5000),
             milliseconds(25));
  ASSERT_EQ(ports, std::vector<unsigned short>{server.Port()})
      << again.Describe() << ": " << again.Output(Stream::Stderr);
  RawClient client(server.Port());
  client.LogIn(server.Password());
}

TEST(Restart, AtOnceAfterAFailedLogin) {
  RunningServer server;
  {
    RawClient wrong(server.Port());
    wrong.Send(RawClient::AnswerLine("wrong", wrong.ReadChallenge()) + "\n");
    ASSERT_EQ(wrong.ReadExactly(26), "AuthStatus Wrong Password\n");
    ASSERT_TRUE(wrong.ReadsEndOfStream());  // the server closed first: its end waits in TIME_WAIT
  }
  server.Server().Kill();
  RestartAndLogIn(server);
}

TEST(Restart, AtOnceAfterKillNineWithSessionsOpen) {
  RunningServer server;
  std::vector<std::unique_ptr<RawClient>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<RawClient>(server.Port()));
    sessions.back()->LogIn(server.Password());
  }
  server.Server().Signal(SIGKILL);
  ASSERT_TRUE(server.Server().Wait(milliseconds(5000)));
  RestartAndLogIn(server);
}

}  // namespace
