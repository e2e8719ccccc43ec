// A thread that has served one connection serves a later one: nothing of the
// first session (its unfinished line, its login, its actor, its watch) is
// seen by the later one, and a thread that parked after a failed login logs
// the next client in as a new thread would. Threads are told apart by their
// ids in /proc: a parked thread is named so, a serving one is not.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LoadSupport.h"
#include "RawClient.h"
#include "SessionThreads.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// The one thread that serves now and did not before.
pid_t NewServingThread(pid_t pid, const std::set<pid_t>& before) {
  pid_t found = 0;
  int count = 0;
  Eventually([&] {
    count = 0;
    for (const pid_t thread : ServingThreadIds(pid)) {
      if (before.count(thread) == 0) {
        found = thread;
        ++count;
      }
    }
    return count == 1;
  },
             Generous(milliseconds(5000)));
  EXPECT_EQ(count, 1) << "one more thread serves";
  return found;
}

// Connections until one is served by thread; the others stay open in held,
// so that each next one is taken by another parked thread. The returned
// client has read its greeting and challenge (into *challenge).
std::unique_ptr<RawClient> ConnectOnThread(RunningServer& server, pid_t thread,
                                           std::vector<std::unique_ptr<RawClient>>& held, std::string* challenge) {
  const pid_t pid = server.Server().Pid();
  EXPECT_TRUE(Eventually([&] { return ServingThreadIds(pid).count(thread) == 0; }, Generous(milliseconds(5000))))
      << "thread " << thread << " parks once its session has ended";
  for (std::size_t i = 0; i <= kMaxIdleSessionThreads + 1; ++i) {
    const std::set<pid_t> before = ServingThreadIds(pid);
    auto client = std::make_unique<RawClient>(server.Port());
    *challenge = client->ReadChallenge();
    if (NewServingThread(pid, before) == thread) return client;
    held.push_back(std::move(client));
  }
  ADD_FAILURE() << "no connection was served by thread " << thread;
  return nullptr;
}

TEST(SessionReuse, NothingOfASessionReachesALaterOneOnItsThread) {
  RunningServer server;
  const pid_t pid = server.Server().Pid();
  std::vector<std::unique_ptr<RawClient>> held;
  pid_t thread = 0;
  {
    const std::set<pid_t> before = ServingThreadIds(pid);
    RawClient first(server.Port());
    first.LogIn(server.Password());
    thread = NewServingThread(pid, before);
    first.Send("SetActor cli:anna\nSetWatch 1\n");
    first.Send("SetPress 0 1\n");
    first.ReadUntil("\n");
    first.Send("SetState 0 255");  // unfinished when the client goes
  }
  std::string challenge;
  {
    // A login of its own: greeting and a challenge, and a command line in
    // place of the answer is a malformed answer.
    const std::unique_ptr<RawClient> next = ConnectOnThread(server, thread, held, &challenge);
    ASSERT_NE(next, nullptr);
    next->Send("GetState 0\n");
    EXPECT_EQ(next->ReadUntil("\n"), "AuthStatus ERROR\n");
    EXPECT_TRUE(next->ReadsEndOfStream());
  }
  const std::unique_ptr<RawClient> later = ConnectOnThread(server, thread, held, &challenge);
  ASSERT_NE(later, nullptr);
  later->Send(RawClient::AnswerLine(server.Password(), challenge) + "\n");
  EXPECT_EQ(later->ReadExactly(14), "AuthStatus OK\n");
  later->ReadUntil("\n");
  later->ReadUntil("\n");
  // The first session's unfinished line is not the front of this one's.
  later->Send("\nSetPress 0 2\n");
  EXPECT_EQ(later->ReadUntil("\n"), RepState({{0, 0x06}}));
  // Not watching: no pushed line follows the reply.
  EXPECT_TRUE(later->StaysQuiet());
  // The change is this session's, without the first session's actor.
  later->Send("GetAudit 1\n");
  const std::string entry = later->ReadUntil("\n");
  EXPECT_NE(entry.find(" 0 2 1 tcp 127.0.0.1:"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("anna"), std::string::npos) << entry;
  EXPECT_EQ(later->ReadUntil("\n"), "RepAudit\n");
}

TEST(SessionReuse, AThreadParkedAfterAFailedLoginLogsTheNextClientIn) {
  RunningServer server;
  const pid_t pid = server.Server().Pid();
  std::vector<std::unique_ptr<RawClient>> held;
  std::string refusedChallenge;
  pid_t thread = 0;
  {
    const std::set<pid_t> before = ServingThreadIds(pid);
    RawClient guesser(server.Port());
    refusedChallenge = guesser.ReadChallenge();
    thread = NewServingThread(pid, before);
    guesser.Send(RawClient::AnswerLine("not the password", refusedChallenge) + "\n");
    EXPECT_EQ(guesser.ReadUntil("\n"), "AuthStatus Wrong Password\n");
    EXPECT_TRUE(guesser.ReadsEndOfStream());
  }
  std::string challenge;
  const std::unique_ptr<RawClient> client = ConnectOnThread(server, thread, held, &challenge);
  ASSERT_NE(client, nullptr);
  EXPECT_NE(challenge, refusedChallenge);
  client->Send(RawClient::AnswerLine(server.Password(), challenge) + "\n");
  EXPECT_EQ(client->ReadExactly(14), "AuthStatus OK\n");
  EXPECT_EQ(client->ReadUntil("\n"), "RepCount 1\n");
  EXPECT_EQ(client->ReadUntil("\n"), RepState({{0, 0}}));
  client->Send("GetState 0\n");
  EXPECT_EQ(client->ReadUntil("\n"), RepState({{0, 0}}));
}

}  // namespace
