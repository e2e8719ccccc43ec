// The HTTP connection guard on its own, over socket pairs: which connection
// gives way when the shares are full, and the whole-request deadline.
#include "HttpConnections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"

namespace kestrova::gateway {
namespace {

using std::chrono::milliseconds;

// One end of a socket pair that the guard may shut down; the other end stays open.
class Peer {
 public:
  // The socket pair is local, and the IPv4 address is merely stored beside it, so the guard can be
  // shown many clients without any network. The port stays 0.
  explicit Peer(const char* address) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    address_.sin_family = AF_INET;
    inet_pton(AF_INET, address, &address_.sin_addr);
  }
  // The Peer owns both descriptors and closes them whether or not the guard has shut one down.
  ~Peer() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // A copy would close the same descriptors a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int Fd() const { return fds_[0]; }
  // Points into this object, so the Peer must stay in place while the pointer is used.
  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address_); }

 private:
  int fds_[2] = {-1, -1};
  sockaddr_in address_{};
};

struct GiveWayCase {
  const char* what;
  milliseconds grace;
  std::vector<const char*> addresses;  // opened in this order, a little apart
  std::vector<int> proven;             // of those, by index
  std::vector<int> answering;
  std::vector<bool> dropped;  // expected, by index
};

TEST(ConnectionGuardTest, WhoGivesWayWhenTheSharesAreFull) {
  const std::vector<GiveWayCase> cases = {
      {"an address over its share loses its longest waiting",
       milliseconds(0),
       {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.1"},
       {},
       {},
       {true, false, false, false}},
      {"within the grace the newcomer is refused",
       milliseconds(60000),
       {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
       {},
       {},
       {false, false, true}},
      {"the pool over all addresses",
       milliseconds(0),
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
       {},
       {},
       {true, false, false, false, false}},
      {"proven connections neither count nor give way",
       milliseconds(0),
       {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
       {0},
       {},
       {false, false, false}},
      {"a request being answered does not give way",
       milliseconds(0),
       {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
       {},
       {0},
       {false, true, false}},
  };
  for (const GiveWayCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionLimits limits;
    limits.unproven = 4;
    limits.perAddress = 2;
    limits.grace = c.grace;
    ConnectionGuard guard(limits);
    // Held by pointer so that a growing vector does not move the Peers.
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<ConnectionGuard::Connection*> connections;
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      peers.push_back(std::make_unique<Peer>(c.addresses[i]));
      std::this_thread::sleep_for(milliseconds(2));  // distinct ages
      connections.push_back(guard.Opened(peers.back()->Fd(), peers.back()->Address()));
      // Marked before the next connection opens, because the guard chooses who gives way at that
      // moment.
      for (int index : c.proven) {
        if (static_cast<std::size_t>(index) == i) guard.Proven(connections.back());
      }
      for (int index : c.answering) {
        if (static_cast<std::size_t>(index) == i) guard.Answering(connections.back());
      }
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      EXPECT_EQ(guard.Dropped(connections[i]), c.dropped[i]) << "connection " << i;
    }
    // Dropped connections are closed here too: a drop leaves the handle valid, and the count
    // reaches 0 only when each one is handed back.
    for (ConnectionGuard::Connection* connection : connections) guard.Closed(connection);
    EXPECT_EQ(guard.OpenCount(), 0u);
  }
}

// Two connections open together and only one is being answered, so the deadline must drop the
// first and spare the second.
TEST(ConnectionGuardTest, DeadlineCountsFromConnectionAndPausesWhileAnswering) {
  ConnectionLimits limits;
  limits.deadline = milliseconds(300);
  ConnectionGuard guard(limits);
  guard.Start();
  Peer waiting("10.0.0.1");
  Peer answering("10.0.0.1");
  ConnectionGuard::Connection* late = guard.Opened(waiting.Fd(), waiting.Address());
  ConnectionGuard::Connection* busy = guard.Opened(answering.Fd(), answering.Address());
  guard.Answering(busy);
  // Polls with a generous limit, so a slow machine delays the test without failing it.
  EXPECT_TRUE(testsupport::Eventually([&] { return guard.Dropped(late); }, milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(600));  // twice the deadline
  EXPECT_FALSE(guard.Dropped(busy));
  char byte = 0;
  // Zero means end of stream; an open socket without data would give -1 here. The descriptor
  // itself is still open, as the guard shuts down but does not close.
  EXPECT_EQ(::recv(waiting.Fd(), &byte, 1, MSG_DONTWAIT), 0) << "the dropped socket reads its end";
  guard.Answered(busy);  // the next request's deadline starts
  EXPECT_TRUE(testsupport::Eventually([&] { return guard.Dropped(busy); }, milliseconds(10000)));
  guard.Closed(late);
  guard.Closed(busy);
  guard.Stop();
}

}  // namespace
}  // namespace kestrova::gateway
