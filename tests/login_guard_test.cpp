// Connections that never log in, guessers and vanished peers, against the
// real server: the login deadline, the bound on connections in their login
// phase (refusal, the grace time, shares per address) and what it closes, a
// churning flood against slow real clients, an idle crowd beyond the
// descriptor limit, the failed-login slow-down per address, and keepalive on
// accepted sockets.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LoadSupport.h"
#include "RawClient.h"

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

// True when the server closed the connection without sending anything: the
// login gate refused it.
bool Refused(RawClient& client, milliseconds limit) {
  if (!client.Socket().waitForData(static_cast<int>(limit.count()))) return false;
  char byte = 0;
  return ::recv(client.Socket().getDescriptor(), &byte, 1, MSG_PEEK) <= 0;
}

// A new connection from 127.0.0.1, again every 100 ms while the gate refuses
// it, until one is let in (its greeting arrives) or limit has passed.
std::unique_ptr<RawClient> AdmittedClient(unsigned short port, milliseconds limit, int* attempts) {
  const Clock::time_point start = Clock::now();
  *attempts = 0;
  for (;;) {
    ++*attempts;
    auto client = std::make_unique<RawClient>(port);
    if (!Refused(*client, Generous(milliseconds(2000))) || Clock::now() - start > limit) return client;
    usleep(100000);
  }
}

TEST(LoginGuard, NewConnectionBeyondTheBoundIsRefusedUntilTheOldestHasHadItsGrace) {
  const auto server = ServerWithAttributes(" PendingLogins=\"3\"");
  RawClient session(server->Port());
  session.LogIn(server->Password());  // logged in: never evicted
  std::vector<std::unique_ptr<RawClient>> waiting;
  std::vector<std::string> challenges;
  const Clock::time_point firstConnected = Clock::now();
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server->Port()));
    challenges.push_back(waiting.back()->ReadChallenge());  // accepted in this order
  }
  RawClient beyond(server->Port());
  EXPECT_TRUE(Refused(beyond, Generous(milliseconds(3000)))) << "nobody in the gate may go yet";
  EXPECT_TRUE(waiting[0]->StaysQuiet(milliseconds(100)));

  int attempts = 0;
  waiting.push_back(AdmittedClient(server->Port(), Generous(milliseconds(10000)), &attempts));
  const double waited = SecondsSince(firstConnected);
  challenges.push_back(waiting.back()->ReadChallenge());
  EXPECT_GE(waited, 4.9) << "let in before the oldest had its grace time, after " << attempts << " attempts";
  EXPECT_TRUE(ClosedWithoutReply(*waiting[0], Generous(milliseconds(3000)))) << "the oldest goes first";
  EXPECT_TRUE(waiting[1]->StaysQuiet());

  for (std::size_t i = 1; i < waiting.size(); ++i) {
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
  const int threads = SteadyValue([pid] { return ServingThreads(pid); });
  const int descriptors = SteadyValue([pid] { return OpenDescriptors(pid); });
  ASSERT_TRUE(LimitProcess(pid, RLIMIT_NOFILE, kServerLimit));

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawClient>(server.Port()));
  // The crowd fills the gate and the rest of it is refused; the real client
  // is let in once the oldest of the crowd has had its grace time.
  const Clock::time_point start = Clock::now();
  int attempts = 0;
  const std::unique_ptr<RawClient> admitted = AdmittedClient(server.Port(), Generous(milliseconds(10000)), &attempts);
  RawClient& real = *admitted;
  const double admittedSeconds = SecondsSince(start);
  const Clock::time_point admittedAt = Clock::now();
  const std::string challenge = ReadChallengeWithin(real, Generous(milliseconds(1000)));
  real.Send(RawClient::AnswerLine(server.Password(), challenge) + "\n");
  EXPECT_EQ(real.ReadExactly(14, Generous(milliseconds(1000))), "AuthStatus OK\n");
  const double loginSeconds = SecondsSince(admittedAt);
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
  std::cout << "idle crowd: " << kIdle << " connections, " << closed
            << " closed by the server; real client let in after " << admittedSeconds << " s and " << attempts
            << " attempts, logged in " << loginSeconds << " s later; " << errorLines << " console error lines"
            << std::endl;

  idle.clear();
  real.Send("GetState 0\n");
  EXPECT_EQ(real.ReadUntil("\n"), RepState({{0, 0}}));
  real.Close();
  Eventually([&] { return ServingThreads(pid) == threads; }, Generous(milliseconds(5000)), milliseconds(25));
  EXPECT_EQ(ServingThreads(pid), threads);
  Eventually([&] { return OpenDescriptors(pid) == descriptors; }, Generous(milliseconds(5000)), milliseconds(25));
  EXPECT_EQ(OpenDescriptors(pid), descriptors);
  RawClient after(server.Port());
  after.LogIn(server.Password());
}

// Where a flood of connections comes from and where the real client logs in
// from: the same address, or one of its own.
struct AddressCase {
  const char* name;
  const char* floodFrom;
  const char* clientFrom;
};

const AddressCase kAddressCases[] = {
    {"same address", "127.0.0.1", "127.0.0.1"},
    {"another address", "127.0.0.1", "127.0.0.2"},
};

TEST(LoginGuard, ClientInTheMiddleOfItsLoginSurvivesAChurningFlood) {
  // Each flood connection stays a second, so far more of them are open at
  // once than the gate holds; each real client takes 300 ms to answer.
  constexpr int kLogins = 4;
  const milliseconds kRoundTrip(300);
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.name);
    RunningServer server;
    ConnectionFlood::Options options;
    options.port = server.Port();
    options.fromAddress = c.floodFrom;
    options.perSecond = 400;
    options.lifetime = milliseconds(1000);
    options.duration = milliseconds(15000);
    ConnectionFlood flood(options);
    ASSERT_TRUE(Eventually([&] { return flood.Opened() >= 200; }, Generous(milliseconds(5000))))
        << "the flood did not get going";

    std::map<LoginOutcome, int> outcomes;
    int loggedIn = 0;
    int lost = 0;
    while (loggedIn < kLogins && lost < kLogins && flood.Running()) {
      const LoginOutcome outcome =
          LogInSlowly(server.Port(), c.clientFrom, server.Password(), kRoundTrip, Generous(milliseconds(3000)));
      ++outcomes[outcome];
      if (outcome == LoginOutcome::LoggedIn) ++loggedIn;
      if (outcome == LoginOutcome::DroppedMidLogin || outcome == LoginOutcome::Failed) ++lost;
      if (outcome == LoginOutcome::Refused) usleep(20000);
    }
    const bool floodWentOn = flood.Running();
    const int floodConnections = flood.Opened();
    flood.Stop();
    std::string summary;
    for (const auto& entry : outcomes)
      summary += std::string(OutcomeName(entry.first)) + ": " + std::to_string(entry.second) + "; ";
    std::cout << c.name << ": " << floodConnections << " flood connections; " << summary << std::endl;
    EXPECT_EQ(loggedIn, kLogins) << summary;
    EXPECT_EQ(outcomes[LoginOutcome::DroppedMidLogin], 0) << summary;
    EXPECT_EQ(outcomes[LoginOutcome::Failed], 0) << summary;
    EXPECT_TRUE(floodWentOn) << "the flood ended before the logins did";
    RawClient after(server.Port());
    after.LogIn(server.Password());
  }
}

TEST(LoginGuard, NewClientGetsInWhileIdleConnectionsSitOutTheDeadline) {
  constexpr int kIdle = 8;
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.name);
    const auto server = ServerWithAttributes(" PendingLogins=\"8\" LoginTimeout=\"60\"");
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<RawClient>(server->Port(), c.floodFrom));
      idle.back()->ReadChallenge();
    }
    const Clock::time_point start = Clock::now();
    LoginOutcome outcome = LoginOutcome::Failed;
    int attempts = 0;
    // Well inside the idle ones' login deadline.
    while (SecondsSince(start) < 30) {
      ++attempts;
      outcome =
          LogInSlowly(server->Port(), c.clientFrom, server->Password(), milliseconds(0), Generous(milliseconds(3000)));
      if (outcome != LoginOutcome::Refused) break;
      usleep(100000);
    }
    const double waited = SecondsSince(start);
    EXPECT_EQ(outcome, LoginOutcome::LoggedIn) << OutcomeName(outcome) << " after " << attempts << " attempts";
    int closed = 0;
    for (auto& client : idle) closed += client->ReadsEndOfStream(milliseconds(50)) ? 1 : 0;
    EXPECT_EQ(closed, 1) << "one idle connection made room, the others still sit out their deadline";
    std::cout << c.name << ": in after " << waited << " s and " << attempts << " attempts" << std::endl;
  }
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
