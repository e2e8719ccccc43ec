// A thousand logged-in sessions held at once, each with its own thread in the
// server: every one of them is still answered, and a client arriving on top
// of them can still log in and command.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "LoadSupport.h"
#include "RawClient.h"

using namespace testsupport;

namespace {

constexpr int kGroups = 4;
// A thousand natively and on the target; ThreadSanitizer's bookkeeping for
// each live thread makes that many too slow to be worth its time there.
const int kSessions = BuiltWithThreadSanitizer() ? 300 : 1000;

// The clients of one thread, all logged in and held open.
using Group = std::vector<std::unique_ptr<RawClient>>;

milliseconds Limit() { return Generous(milliseconds(15000)); }

// Each client of group sends request; then every reply is read and compared.
int AskAll(const Group& group, const std::string& request, const std::string& expected) {
  for (const auto& client : group) client->Send(request);
  int matching = 0;
  for (const auto& client : group) matching += client->ReadUntil("\n", Limit()) == expected ? 1 : 0;
  return matching;
}

template <typename Step>
void InParallel(std::vector<Group>& groups, Step step) {
  std::vector<std::thread> threads;
  for (Group& group : groups) {
    threads.emplace_back([&group, &step] { Guarded([&] { step(group); }); });
  }
  for (auto& thread : threads) thread.join();
}

std::string StatusOf(pid_t pid, const std::string& key) {
  const std::string line = StatusLine(pid, key);
  return line.empty() ? key + " ?" : line;
}

TEST(Capacity, AThousandSessionsAtOnceAreAllAnswered) {
  const long limit = RaiseOpenFileLimit();
  if (limit < kSessions + 200) {
    GTEST_SKIP() << "the open-file limit is " << limit << ", " << kSessions << " sessions need " << kSessions + 200;
  }
  ServerOptions options;
  options.boards = {RelayBoardSpec("Upper", 0x80, 0x05), RelayBoardSpec("Lower", 0x00, 0x00)};
  // All of them are in their login phase at once.
  options.serverAttributes = " PendingLogins=\"" + std::to_string(kSessions + 100) + "\"";
  RunningServer server(options);
  const int pid = server.Server().Pid();
  const int baseThreads = ServingThreads(pid);

  std::vector<Group> groups(kGroups);
  std::atomic<int> loggedIn{0};
  InParallel(groups, [&](Group& group) {
    for (int i = 0; i < kSessions / kGroups; ++i) group.push_back(std::make_unique<RawClient>(server.Port()));
    loggedIn += static_cast<int>(LogInAll(group, server.Password(), Limit()));
  });
  ASSERT_EQ(loggedIn.load(), kSessions);
  Eventually([&] { return ServingThreads(pid) == baseThreads + kSessions; }, Limit(), milliseconds(25));
  EXPECT_EQ(ServingThreads(pid), baseThreads + kSessions);
  std::cout << "capacity: " << kSessions << " sessions held; server " << StatusOf(pid, "Threads:") << ", "
            << StatusOf(pid, "VmSize:") << ", " << StatusOf(pid, "VmRSS:") << std::endl;

  std::atomic<int> answered{0};
  InParallel(groups, [&](Group& group) { answered += AskAll(group, "GetState 0 1\n", RepState({{0, 5}, {1, 0}})); });
  EXPECT_EQ(answered.load(), kSessions);

  RawClient latecomer(server.Port());
  EXPECT_EQ(latecomer.LogIn(server.Password()), RepState({{0, 5}, {1, 0}}));
  latecomer.Send("SetPress 1 6\n");
  EXPECT_EQ(latecomer.ReadUntil("\n", Limit()), RepState({{0, 5}, {1, 64}}));
  const PacketTally atBoard = WaitForCommandPackets(server.Board(1), 3, Limit());
  EXPECT_EQ(atBoard.count({'^', 6}), 1u) << TallyDifference({}, atBoard);
  // The held sessions see the change too.
  EXPECT_EQ(AskAll(groups.front(), "GetState 1\n", RepState({{1, 64}})), static_cast<int>(groups.front().size()));

  InParallel(groups, [](Group& group) { group.clear(); });
  latecomer.Close();
  Eventually([&] { return ServingThreads(pid) == baseThreads; }, Limit(), milliseconds(25));
  EXPECT_EQ(ServingThreads(pid), baseThreads);
  EXPECT_TRUE(server.Server().IsRunning()) << server.Server().Describe();
}

}  // namespace
