// A thread that has served one connection serves the next: nothing of the
// first session (its unfinished line, its login, its actor, its watch) is
// seen by the second, and a thread that parked after a failed login logs the
// next client in as a new thread would. With one thread parked and none
// busy, the next connection is certainly served by that thread.
#include <gtest/gtest.h>

#include <string>

#include "Eventually.h"
#include "LoadSupport.h"
#include "RawClient.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// Waits until exactly the one thread of the connection that just ended is
// parked; the next connection then runs on it.
void AwaitOneParked(RunningServer& server) {
  const pid_t pid = server.Server().Pid();
  ASSERT_TRUE(Eventually([&] { return ParkedThreads(pid) == 1; }, Generous(milliseconds(5000))))
      << ParkedThreads(pid) << " threads parked";
}

// The connection's session took the parked thread.
void ExpectOnParkedThread(RunningServer& server) {
  EXPECT_EQ(ParkedThreads(server.Server().Pid()), 0) << "the session runs on the thread that was parked";
}

TEST(SessionReuse, NothingOfASessionReachesTheNextOneOnItsThread) {
  RunningServer server;
  {
    RawClient first(server.Port());
    first.LogIn(server.Password());
    first.Send("SetActor cli:anna\nSetWatch 1\n");
    first.Send("SetPress 0 1\n");
    first.ReadUntil("\n");
    first.Send("SetState 0 255");  // unfinished when the client goes
  }
  AwaitOneParked(server);

  {
    // A login of its own: greeting and a challenge, and a command line in
    // place of the answer is a malformed answer.
    RawClient next(server.Port());
    next.ReadChallenge();
    ExpectOnParkedThread(server);
    next.Send("GetState 0\n");
    EXPECT_EQ(next.ReadUntil("\n"), "AuthStatus ERROR\n");
    EXPECT_TRUE(next.ReadsEndOfStream());
  }
  AwaitOneParked(server);

  RawClient second(server.Port());
  second.LogIn(server.Password());
  ExpectOnParkedThread(server);
  // The first session's unfinished line is not the front of this one's.
  second.Send("\nSetPress 0 2\n");
  EXPECT_EQ(second.ReadUntil("\n"), RepState({{0, 0x06}}));
  // Not watching: no pushed line follows the reply.
  EXPECT_TRUE(second.StaysQuiet());
  // The change is this session's, without the first session's actor.
  second.Send("GetAudit 1\n");
  const std::string entry = second.ReadUntil("\n");
  EXPECT_NE(entry.find(" 0 2 1 tcp 127.0.0.1:"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("anna"), std::string::npos) << entry;
  EXPECT_EQ(second.ReadUntil("\n"), "RepAudit\n");
}

TEST(SessionReuse, AThreadParkedAfterAFailedLoginLogsTheNextClientIn) {
  RunningServer server;
  std::string refusedChallenge;
  {
    RawClient guesser(server.Port());
    refusedChallenge = guesser.ReadChallenge();
    guesser.Send(RawClient::AnswerLine("not the password", refusedChallenge) + "\n");
    EXPECT_EQ(guesser.ReadUntil("\n"), "AuthStatus Wrong Password\n");
    EXPECT_TRUE(guesser.ReadsEndOfStream());
  }
  AwaitOneParked(server);

  RawClient client(server.Port());
  const std::string challenge = client.ReadChallenge();
  ExpectOnParkedThread(server);
  EXPECT_NE(challenge, refusedChallenge);
  client.Send(RawClient::AnswerLine(server.Password(), challenge) + "\n");
  EXPECT_EQ(client.ReadExactly(14), "AuthStatus OK\n");
  EXPECT_EQ(client.ReadUntil("\n"), "RepCount 1\n");
  EXPECT_EQ(client.ReadUntil("\n"), RepState({{0, 0}}));
  client.Send("GetState 0\n");
  EXPECT_EQ(client.ReadUntil("\n"), RepState({{0, 0}}));
}

}  // namespace
