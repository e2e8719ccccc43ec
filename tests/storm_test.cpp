// A storm of connections arriving at once: some clients log in and command,
// some connect and hold without answering the challenge, some give up half-way
// through the login, some answer wrongly. The server takes them all, serves
// every logged-in client, and once they are gone holds no descriptor or thread
// more than before.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "LoadSupport.h"
#include "RawClient.h"
#include "SessionThreads.h"

using namespace testsupport;

namespace {

enum class Role {
  Commanding,    // logs in and sends commands
  Idle,          // reads the greeting and the challenge, then holds the connection
  LeavesAtOnce,  // closes right after connecting
  LeavesAfterChallenge,
  LeavesMidAnswer,  // sends half of its answer line, then closes
  WrongPassword,
};

// Roles in the proportions of the storm, taken in turn by the connections.
const Role kRoles[] = {Role::Commanding,           Role::Idle,       Role::Commanding,
                       Role::LeavesAtOnce,         Role::Commanding, Role::Idle,
                       Role::LeavesAfterChallenge, Role::Commanding, Role::Idle,
                       Role::LeavesMidAnswer,      Role::Commanding, Role::WrongPassword};
constexpr int kRoleCount = sizeof kRoles / sizeof kRoles[0];

bool HoldsSession(Role role) { return role == Role::Commanding || role == Role::Idle; }

struct Connection {
  Role role;
  std::unique_ptr<RawClient> client;
  std::string challenge;
};

// The connections of one storm thread, and what became of them.
class StormGroup {
 public:
  StormGroup(unsigned short port, const std::string& password, int first, int count)
      : port_(port), password_(password), first_(first), count_(count) {}

  // Connects every client at once, then takes each through its role's login.
  void Arrive() {
    for (int i = 0; i < count_; ++i) {
      connections_.push_back({kRoles[(first_ + i) % kRoleCount], std::make_unique<RawClient>(port_), {}});
    }
    for (Connection& c : connections_) {
      if (c.role == Role::LeavesAtOnce) {
        c.client->Close();
      } else {
        c.challenge = ReadChallengeWithin(*c.client, Limit());
      }
    }
    for (Connection& c : connections_) Answer(&c);
    for (Connection& c : connections_) Conclude(&c);
  }

  // Every commanding client sends each command in turn; all replies are read
  // after all commands went out, so the server has many to answer at once.
  void Command() {
    const char* const commands[] = {"GetState 0 1\n", "SetPress 1 2\n", "GetCount\n", "SetRelea 0 0\n"};
    for (const char* command : commands) {
      for (Connection& c : connections_) {
        if (c.role == Role::Commanding && c.client) c.client->Send(command);
      }
      for (Connection& c : connections_) {
        if (c.role != Role::Commanding || !c.client) continue;
        const std::string reply = c.client->ReadUntil("\n", Limit());
        if (reply.size() > 8 && reply.back() == '\n') ++answered_;
      }
    }
  }

  void Leave() { connections_.clear(); }

  int Holding() const { return holding_; }
  int Commanding() const { return commanding_; }
  int Answered() const { return answered_; }

 private:
  static milliseconds Limit() { return Generous(milliseconds(10000)); }

  void Answer(Connection* c) {
    if (c->challenge.empty()) return;
    const std::string line = RawClient::AnswerLine(password_, c->challenge) + "\n";
    switch (c->role) {
      case Role::Commanding: c->client->Send(line); break;
      case Role::LeavesAfterChallenge: c->client->Close(); break;
      case Role::LeavesMidAnswer:
        c->client->Send(line.substr(0, line.size() / 2));
        c->client->Close();
        break;
      case Role::WrongPassword: c->client->Send(RawClient::AnswerLine(password_ + "x", c->challenge) + "\n"); break;
      default: break;
    }
  }

  void Conclude(Connection* c) {
    if (c->role == Role::Commanding) {
      if (c->client->ReadExactly(14, Limit()) == "AuthStatus OK\n") {
        c->client->ReadUntil("\n", Limit());
        c->client->ReadUntil("\n", Limit());
        ++commanding_;
      }
    } else if (c->role == Role::WrongPassword) {
      EXPECT_EQ(c->client->ReadExactly(26, Limit()), "AuthStatus Wrong Password\n");
      EXPECT_TRUE(c->client->ReadsEndOfStream(Limit()));
      c->client->Close();
    }
    if (HoldsSession(c->role) && c->client) ++holding_;
  }

  unsigned short port_;
  std::string password_;
  int first_;
  int count_;
  std::vector<Connection> connections_;
  int holding_ = 0;
  int commanding_ = 0;
  int answered_ = 0;
};

TEST(Storm, ThousandsOfConnectionsAtOnceAreServedAndLeaveNothingBehind) {
  const long wanted = Scaled(2000, 300);
  const long limit = RaiseOpenFileLimit();
  // Each end of each connection is a descriptor of this process or the server's.
  if (limit < wanted + 200) {
    GTEST_SKIP() << "the open-file limit is " << limit << ", a storm of " << wanted << " connections needs "
                 << wanted + 200;
  }
  ServerOptions options;
  options.boards = {RelayBoardSpec("East", 0x01, 0x00), RelayBoardSpec("West", 0x00, 0x80)};
  // The whole storm is in its login phase at once, the idle clients held there.
  options.serverAttributes = " PendingLogins=\"" + std::to_string(wanted + 100) + "\"";
  RunningServer server(options);
  const int pid = server.Server().Pid();
  const int baseThreads = ServingThreads(pid);
  {
    RawClient warmup(server.Port());
    warmup.LogIn(server.Password());
  }
  Eventually([&] { return ServingThreads(pid) == baseThreads; }, Generous(milliseconds(5000)), milliseconds(25));
  ASSERT_EQ(ServingThreads(pid), baseThreads);
  const int baseDescriptors = OpenDescriptors(pid);

  constexpr int kGroups = 4;
  const int perGroup = static_cast<int>(wanted) / kGroups;
  std::vector<std::unique_ptr<StormGroup>> groups;
  for (int g = 0; g < kGroups; ++g) {
    groups.push_back(std::make_unique<StormGroup>(server.Port(), server.Password(), g * perGroup, perGroup));
  }
  auto inParallel = [&groups](void (StormGroup::*step)()) {
    std::vector<std::thread> threads;
    for (auto& group : groups) {
      StormGroup* g = group.get();
      threads.emplace_back([g, step] { Guarded([g, step] { (g->*step)(); }); });
    }
    for (auto& thread : threads) thread.join();
  };

  inParallel(&StormGroup::Arrive);
  int holding = 0, commanding = 0;
  for (const auto& group : groups) {
    holding += group->Holding();
    commanding += group->Commanding();
  }
  int expectedCommanding = 0, expectedHolding = 0;
  for (int i = 0; i < kGroups * perGroup; ++i) {
    expectedCommanding += kRoles[i % kRoleCount] == Role::Commanding ? 1 : 0;
    expectedHolding += HoldsSession(kRoles[i % kRoleCount]) ? 1 : 0;
  }
  EXPECT_EQ(commanding, expectedCommanding) << "clients logged in";
  EXPECT_EQ(holding, expectedHolding);
  // One thread per session still open, and the sessions that ended are gone.
  Eventually([&] { return ServingThreads(pid) == baseThreads + holding; }, Generous(milliseconds(10000)),
             milliseconds(25));
  EXPECT_EQ(ServingThreads(pid), baseThreads + holding);

  inParallel(&StormGroup::Command);
  int answered = 0;
  for (const auto& group : groups) answered += group->Answered();
  EXPECT_EQ(answered, commanding * 4) << "every command of every logged-in client is answered";

  {
    RawClient latecomer(server.Port());
    EXPECT_EQ(latecomer.LogIn(server.Password()).substr(0, 9), std::string("RepState\0", 9));
  }
  inParallel(&StormGroup::Leave);
  std::cout << "storm: " << kGroups * perGroup << " connections, " << commanding << " logged in and sent " << answered
            << " commands, " << holding - commanding << " idle" << std::endl;

  Eventually([&] { return ServingThreads(pid) == baseThreads; }, Generous(milliseconds(10000)), milliseconds(25));
  EXPECT_EQ(ServingThreads(pid), baseThreads);
  // Of the thousands of threads the storm needed, a few dozen wait parked.
  EXPECT_LE(ParkedThreads(pid), static_cast<int>(kMaxIdleSessionThreads));
  EXPECT_GT(ParkedThreads(pid), 0);
  Eventually([&] { return OpenDescriptors(pid) == baseDescriptors; }, Generous(milliseconds(10000)), milliseconds(25));
  EXPECT_EQ(OpenDescriptors(pid), baseDescriptors);
  EXPECT_TRUE(server.Server().IsRunning()) << server.Server().Describe();
}

}  // namespace
