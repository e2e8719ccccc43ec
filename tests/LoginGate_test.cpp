// The login gate on real loopback connections, on a clock of the test's own:
// the bound, which connection is shut down to make room (the oldest once it
// has had its grace time, else the newest of the address holding the most),
// refusal when nothing may go, leaving, and room for a want of descriptors.
#include "LoginGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "PracticalSocket.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kGrace = seconds(5);
const LoginGate::Clock::time_point kStart = LoginGate::Clock::time_point() + std::chrono::hours(1);

// A loopback connection: the server's end (which the gate sees) and the
// client's end (which tells whether the server's end was shut down).
struct Connection {
  std::unique_ptr<TCPSocket> client;
  std::unique_ptr<TCPSocket> server;

  // True when the server's end has been shut down: the client reads the end
  // of the stream within wait.
  bool ShutDown(int waitMs = 200) {
    if (!client->waitForData(waitMs)) return false;
    char byte = 0;
    return client->recv(&byte, 1) == 0;
  }
};

std::vector<Connection> Connect(TCPServerSocket& listener, int count) {
  std::vector<Connection> connections;
  for (int i = 0; i < count; ++i) {
    Connection c;
    c.client = std::make_unique<TCPSocket>("127.0.0.1", listener.getLocalPort());
    c.server.reset(listener.accept());
    connections.push_back(std::move(c));
  }
  return connections;
}

// One step of a scenario: connection `who` enters from `from` at `at`
// (expecting `admitted`), or leaves (from == nullptr); `goes` is the
// connection the step shuts down, -1 for none.
struct Step {
  int who;
  const char* from;
  milliseconds at;
  bool admitted;
  int goes;
};

struct Scenario {
  const char* name;
  std::size_t limit;
  std::vector<Step> steps;
};

constexpr const char* kLeaves = nullptr;
constexpr const char* kA = "127.0.0.1";
constexpr const char* kB = "127.0.0.2";

const Scenario kScenarios[] = {
    {"a full gate refuses newcomers until the oldest has had its grace, then shuts the oldest first",
     3,
     {{0, kA, seconds(0), true, -1},
      {1, kA, seconds(1), true, -1},
      {2, kA, seconds(2), true, -1},
      {3, kA, seconds(3), false, -1},  // nobody may go yet
      {4, kA, milliseconds(4999), false, -1},
      {5, kA, seconds(5), true, 0},        // 0 has had its grace
      {1, kLeaves, seconds(5), true, -1},  // 1 logged in: no longer a candidate
      {6, kA, seconds(5), true, -1},       // room without eviction
      {7, kA, seconds(6), false, -1},      // the oldest is now 2, entered at 2 s
      {8, kA, seconds(7), true, 2},
      {9, kA, seconds(8), false, -1}}},
    {"a crowded address gives way to another, newest first, down to an even share",
     4,
     {{0, kA, seconds(0), true, -1},
      {1, kA, seconds(0), true, -1},
      {2, kA, seconds(0), true, -1},
      {3, kA, seconds(0), true, -1},
      {4, kA, seconds(1), false, -1},  // the crowded address itself is refused
      {5, kB, seconds(1), true, 3},    // another address takes the newest of the crowd
      {6, kB, seconds(1), true, 2},
      {7, kB, seconds(1), false, -1},  // two each: even
      {8, kA, seconds(1), false, -1},
      {5, kLeaves, seconds(2), true, -1},
      {9, kA, seconds(2), true, -1},    // room again
      {10, "", seconds(2), true, 9},    // an unknown address counts as one of its own
      {11, kB, seconds(3), false, -1},  // A holds 2, B 1: not two more than B's
      {12, kB, seconds(5), true, 0}}},  // the oldest has had its grace: it goes first
};

TEST(LoginGate, ScenariosOfAFullGate) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    TCPServerSocket listener("127.0.0.1", 0, 32);
    int count = 0;
    for (const Step& step : scenario.steps) count = std::max(count, step.who + 1);
    std::vector<Connection> c = Connect(listener, count);
    LoginGate gate(scenario.limit, kGrace);
    std::set<int> gone;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      TCPSocket* socket = c[static_cast<std::size_t>(step.who)].server.get();
      if (step.from == kLeaves) {
        gate.Leave(socket);
      } else {
        EXPECT_EQ(gate.Enter(socket, step.from, kStart + step.at), step.admitted);
      }
      if (step.goes >= 0) {
        EXPECT_TRUE(c[static_cast<std::size_t>(step.goes)].ShutDown());
        gate.Leave(c[static_cast<std::size_t>(step.goes)].server.get());  // its thread goes
        gone.insert(step.goes);
      }
      EXPECT_LE(gate.Pending(), scenario.limit);
    }
    // Shutdowns arrive at once on loopback; the expected ones have been seen.
    for (int i = 0; i < count; ++i) {
      if (gone.count(i) == 0) {
        EXPECT_FALSE(c[static_cast<std::size_t>(i)].ShutDown(0)) << "connection " << i;
      }
    }
  }
}

TEST(LoginGate, MakeRoomWaitsForAConnectionStillClosing) {
  TCPServerSocket listener("127.0.0.1", 0, 16);
  std::vector<Connection> c = Connect(listener, 3);
  LoginGate gate(3, kGrace);
  for (auto& connection : c) EXPECT_TRUE(gate.Enter(connection.server.get(), kA, kStart));
  // Without descriptors nobody can be let in: the oldest goes, grace or not.
  EXPECT_TRUE(gate.MakeRoom());
  EXPECT_TRUE(c[0].ShutDown());
  // 0 has not left yet: its descriptor is on its way, nothing else goes.
  EXPECT_TRUE(gate.MakeRoom());
  EXPECT_FALSE(c[1].ShutDown());
  gate.Leave(c[0].server.get());
  EXPECT_TRUE(gate.MakeRoom());
  EXPECT_TRUE(c[1].ShutDown());
  gate.Leave(c[1].server.get());
  gate.Leave(c[2].server.get());  // logged in
  EXPECT_FALSE(gate.MakeRoom()) << "nothing to close";
  gate.Leave(c[2].server.get());  // already forgotten: nothing happens
  EXPECT_EQ(gate.Pending(), 0u);
}

}  // namespace
