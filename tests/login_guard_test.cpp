// Connections that never log in, guessers and vanished peers, against the
// real server: the login deadline, the bound on connections in their login
// phase and its eviction order, an idle crowd beyond the descriptor limit,
// the failed-login slow-down per address, and keepalive on accepted sockets.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LoadSupport.h"
#include "ServerFixture.h"

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<RunningServer> ServerWithAttributes(const std::string& attributes) {
  ServerOptions options;
  options.serverAttributes = attributes;
  return std::make_unique<RunningServer>(options);
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The server's end of the connection is closed: the client reads the end of
// the stream, and nothing else, within limit.
bool ClosedWithoutReply(RawClient& client, milliseconds limit) {
  if (!client.Socket().waitForData(static_cast<int>(limit.count()))) return false;
  char byte = 0;
  return client.Socket().recv(&byte, 1) == 0;
}

TEST(LoginGuard, LoginDeadlineClosesSilentConnectionsButNotSessions) {
  const auto server = ServerWithAttributes(" LoginTimeout=\"1\"");
  RawClient session(server->Port());
  session.LogIn(server->Password());

  RawClient silent(server->Port());
  silent.ReadChallenge();
  RawClient halfway(server->Port());
  halfway.Send("AuthHash 0123");  // an answer that never ends
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(ClosedWithoutReply(silent, Generous(milliseconds(5000))));
  EXPECT_GE(SecondsSince(start), 0.5);
  halfway.ReadChallenge();
  EXPECT_TRUE(ClosedWithoutReply(halfway, Generous(milliseconds(5000))));

  // A logged-in session has no time limit.
  usleep(300000);
  session.Send("GetCount\n");
  EXPECT_EQ(session.ReadUntil("\n"), "RepCount 1\n");
  RawClient later(server->Port());
  later.LogIn(server->Password());
}

TEST(LoginGuard, NewConnectionBeyondTheBoundClosesTheOldestInItsLoginPhase) {
  const auto server = ServerWithAttributes(" PendingLogins=\"3\"");
  RawClient session(server->Port());
  session.LogIn(server->Password());  // logged in: never evicted
  std::vector<std::unique_ptr<RawClient>> waiting;
  std::vector<std::string> challenges;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server->Port()));
    challenges.push_back(waiting.back()->ReadChallenge());  // accepted in this order
  }
  waiting.push_back(std::make_unique<RawClient>(server->Port()));
  challenges.push_back(waiting.back()->ReadChallenge());
  EXPECT_TRUE(ClosedWithoutReply(*waiting[0], Generous(milliseconds(3000)))) << "the oldest goes first";
  waiting.push_back(std::make_unique<RawClient>(server->Port()));
  challenges.push_back(waiting.back()->ReadChallenge());
  EXPECT_TRUE(ClosedWithoutReply(*waiting[1], Generous(milliseconds(3000))));
  EXPECT_TRUE(waiting[2]->StaysQuiet());

  for (std::size_t i = 2; i < waiting.size(); ++i) {
    waiting[i]->Send(RawClient::AnswerLine(server->Password(), challenges[i]) + "\n");
    EXPECT_EQ(waiting[i]->ReadExactly(14), "AuthStatus OK\n") << "connection " << i;
  }
  session.Send("GetCount\n");
  EXPECT_EQ(session.ReadUntil("\n"), "RepCount 1\n");
}

TEST(LoginGuard, IdleCrowdBeyondTheDescriptorLimitCannotKeepARealClientOut) {
  // More idle connections than the server has descriptors; fewer under
  // ThreadSanitizer, whose threads are slow to start.
  const int kIdle = Scaled(1100, 330);
  const int kServerLimit = Scaled(1024, 300);
  if (RaiseOpenFileLimit() < kIdle + 200) GTEST_SKIP() << "this process cannot hold " << kIdle << " connections";
  RunningServer server;
  const pid_t pid = server.Server().Pid();
  {
    RawClient warmup(server.Port());
    warmup.LogIn(server.Password());
  }
  const int threads = SteadyValue([pid] { return ThreadCount(pid); });
  const int descriptors = SteadyValue([pid] { return OpenDescriptors(pid); });
  ASSERT_TRUE(LimitProcess(pid, RLIMIT_NOFILE, kServerLimit));

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawClient>(server.Port()));
  const Clock::time_point start = Clock::now();
  RawClient real(server.Port());
  const std::string challenge = ReadChallengeWithin(real, Generous(milliseconds(1000)));
  real.Send(RawClient::AnswerLine(server.Password(), challenge) + "\n");
  EXPECT_EQ(real.ReadExactly(14, Generous(milliseconds(1000))), "AuthStatus OK\n");
  const double loginSeconds = SecondsSince(start);
  EXPECT_LT(loginSeconds, Generous(milliseconds(1000)).count() / 1000.0);
  EXPECT_EQ(real.ReadUntil("\n"), "RepCount 1\n");
  EXPECT_EQ(real.ReadUntil("\n"), RepState({{0, 0}}));

  // Two looks: the threads of the last connections shut down may still be
  // closing them at the first.
  int closed = 0;
  std::vector<RawClient*> open;
  for (auto& client : idle) {
    if (client->ReadsEndOfStream(milliseconds(20))) {
      ++closed;
    } else {
      open.push_back(client.get());
    }
  }
  usleep(static_cast<useconds_t>(Generous(milliseconds(300)).count()) * 1000);
  for (RawClient* client : open) closed += client->ReadsEndOfStream(milliseconds(20)) ? 1 : 0;
  EXPECT_GE(closed, kIdle - 64) << "all but the newest connections in their login phase are closed";
  const std::size_t errorLines = server.Server().Lines(Stream::Stderr).size();
  EXPECT_LE(errorLines, 10u) << server.Server().Output(Stream::Stderr);
  std::cout << "idle crowd: " << kIdle << " connections, " << closed << " closed by the server; real login in "
            << loginSeconds << " s; " << errorLines << " console error lines" << std::endl;

  idle.clear();
  real.Send("GetState 0\n");
  EXPECT_EQ(real.ReadUntil("\n"), RepState({{0, 0}}));
  real.Close();
  Eventually([&] { return ThreadCount(pid) == threads; }, Generous(milliseconds(5000)), milliseconds(25));
  EXPECT_EQ(ThreadCount(pid), threads);
  Eventually([&] { return OpenDescriptors(pid) == descriptors; }, Generous(milliseconds(5000)), milliseconds(25));
  EXPECT_EQ(OpenDescriptors(pid), descriptors);
  RawClient after(server.Port());
  after.LogIn(server.Password());
}

// Sends an answer and measures how long its status takes.
double StatusSeconds(RawClient& client, const std::string& answer, std::string* status) {
  client.Send(answer + "\n");
  const Clock::time_point sent = Clock::now();
  *status = client.ReadUntil("\n", Generous(milliseconds(15000)));
  return SecondsSince(sent);
}

TEST(LoginGuard, RepeatedWrongPasswordsSlowThatAddressOnly) {
  RunningServer server;
  std::string status;
  for (int i = 0; i < 5; ++i) {
    RawClient guesser(server.Port());
    StatusSeconds(guesser, RawClient::AnswerLine("guess", guesser.ReadChallenge()), &status);
    EXPECT_EQ(status, "AuthStatus Wrong Password\n");
  }
  RawClient slowed(server.Port());
  const double slowedSeconds =
      StatusSeconds(slowed, RawClient::AnswerLine(server.Password(), slowed.ReadChallenge()), &status);
  EXPECT_EQ(status, "AuthStatus OK\n");
  EXPECT_GE(slowedSeconds, 0.9) << "the sixth answer from a guessing address waits";

  RawClient other(server.Port(), "127.0.0.2");
  const double otherSeconds =
      StatusSeconds(other, RawClient::AnswerLine(server.Password(), other.ReadChallenge()), &status);
  EXPECT_EQ(status, "AuthStatus OK\n");
  EXPECT_LT(otherSeconds, slowedSeconds) << "another address is not slowed";
  EXPECT_TRUE(
      server.Server().WaitForLine(Stream::Stderr, "Failed login from 127.0.0.1: wrong password", milliseconds(1000)));
}

TEST(LoginGuard, AcceptedConnectionsUseKeepalive) {
  RunningServer server;
  RawClient client(server.Port());
  client.LogIn(server.Password());
  // ss shows the server's end with its keepalive timer, once no other timer
  // (an acknowledgement still to come) is running on it.
  Process::Options options;
  options.throughEmulator = false;
  std::string shown;
  bool ran = true;
  Eventually(
      [&] {
        Process ss("ss", {"-Htno", "state", "established", "( sport = :" + std::to_string(server.Port()) + " )"},
                   options);
        ran = ss.Wait(milliseconds(10000));
        if (!ran) return true;  // reported below
        shown = ss.Output(Stream::Stdout);
        return shown.find("timer:(keepalive,") != std::string::npos;
      },
      Generous(milliseconds(5000)), milliseconds(100));
  ASSERT_TRUE(ran);
  EXPECT_NE(shown.find("timer:(keepalive,"), std::string::npos) << shown;
}

}  // namespace
