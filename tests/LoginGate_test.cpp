// The login gate on real loopback connections: the bound, the order in which
// connections are shut down to make room, and leaving.
#include "LoginGate.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "PracticalSocket.h"

namespace {

// A loopback connection: the server's end (which the gate sees) and the
// client's end (which tells whether the server's end was shut down).
struct Connection {
  std::unique_ptr<TCPSocket> client;
  std::unique_ptr<TCPSocket> server;

  // True when the server's end has been shut down: the client reads the end
  // of the stream at once.
  bool ShutDown() {
    if (!client->waitForData(200)) return false;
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

TEST(LoginGate, FullGateShutsTheOldestDownFirst) {
  TCPServerSocket listener("127.0.0.1", 0, 16);
  std::vector<Connection> c = Connect(listener, 6);
  LoginGate gate(3);
  for (int i = 0; i < 3; ++i) gate.Enter(c[static_cast<std::size_t>(i)].server.get());
  EXPECT_EQ(gate.Pending(), 3u);
  EXPECT_FALSE(c[0].ShutDown());

  gate.Enter(c[3].server.get());  // 0 goes
  EXPECT_TRUE(c[0].ShutDown());
  EXPECT_FALSE(c[1].ShutDown());

  gate.Leave(c[1].server.get());  // 1 logged in: no longer a candidate
  gate.Enter(c[4].server.get());  // room without eviction
  EXPECT_FALSE(c[2].ShutDown());
  gate.Enter(c[5].server.get());  // 2 goes, 1 is left alone
  EXPECT_TRUE(c[2].ShutDown());
  EXPECT_FALSE(c[1].ShutDown());
  EXPECT_EQ(gate.Pending(), 3u);

  EXPECT_TRUE(gate.EvictOldest());  // 3
  EXPECT_TRUE(c[3].ShutDown());
  gate.Leave(c[3].server.get());  // already forgotten: nothing happens
  EXPECT_EQ(gate.Pending(), 2u);
  EXPECT_TRUE(gate.EvictOldest());
  EXPECT_TRUE(gate.EvictOldest());
  EXPECT_FALSE(gate.EvictOldest());
  EXPECT_TRUE(c[4].ShutDown());
  EXPECT_TRUE(c[5].ShutDown());
  EXPECT_FALSE(c[1].ShutDown());
}

TEST(LoginGate, MakeRoomWaitsForAConnectionStillClosing) {
  TCPServerSocket listener("127.0.0.1", 0, 16);
  std::vector<Connection> c = Connect(listener, 3);
  LoginGate gate(3);
  for (auto& connection : c) gate.Enter(connection.server.get());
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
}

}  // namespace
