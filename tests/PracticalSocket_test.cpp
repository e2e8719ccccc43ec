// Socket classes against real loopback sockets: connection set-up and
// teardown, failure texts, completion of sends under pressure and signals,
// UDP datagrams, and that no operation leaves a descriptor behind.
#include "PracticalSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Eventually.h"

namespace {

// Runs client and server ends within one process over loopback, with ports picked by the kernel so
// that tests do not collide with services. Helpers turn exceptions into texts or codes and wait
// with a bound before receiving. The fixture sets the signal handling once and compares the number
// of open descriptors before and after each test. Two scoped helpers create pressure: one
// interrupts a thread with signals, the other uses up the descriptor limit, and both undo their
// effect when they go out of scope.
constexpr int kEventWaitMs = 5000;  // bound for waiting on events, never expected to run out

// The count includes the entries "." and ".." and the descriptor opendir itself uses. That surplus
// is the same on each call, so two counts can be compared, but a single one is not the exact
// number of open descriptors.
int openDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (readdir(dir) != nullptr) {
    ++count;
  }
  closedir(dir);
  return count;
}

// The text of the SocketException that action throws, or a marker.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SocketException& e) {
    // The text is copied into the returned string before the exception object is gone. Exceptions
    // of other types pass through and fail the test.
    return e.what();
  }
  return "<no exception>";
}

// Gives -1 when nothing was thrown, which differs from the 0 of a SocketException without a system
// error.
int errorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SocketException& e) {
    return e.errorCode();
  }
  return -1;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // compare limits the count to what text holds, so a text shorter than the prefix is simply
  // unequal and nothing is read past its end.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Waits for data or end of stream before receiving, so a fault fails the
// test instead of hanging it.
int receiveWithin(CommunicatingSocket& socket, void* buffer, int length) {
  if (!socket.waitForData(kEventWaitMs)) {
    ADD_FAILURE() << "nothing arrived in time";
    return -1;
  }
  return socket.recv(buffer, length);
}

// TCP keeps no message borders, so even four bytes may come in pieces and are gathered in a loop.
// The result is shorter than size after end of stream or a timeout, and may be longer if more was
// already waiting; comparing with the expected text catches both.
std::string receiveExactly(CommunicatingSocket& socket, std::size_t size) {
  std::string text;
  char buffer[256];
  while (text.size() < size) {
    const int n = receiveWithin(socket, buffer, static_cast<int>(sizeof buffer));
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Each end has its own owner, so a test can close one side with reset() and watch the other.
struct Connection {
  std::unique_ptr<TCPSocket> client;
  std::unique_ptr<TCPSocket> accepted;
};

// One thread can do both steps because the kernel completes the connection while it waits in the
// listener's queue. The two ends belong together as long as no earlier connection is still queued.
Connection connectTo(TCPServerSocket& server) {
  Connection c;
  c.client = std::make_unique<TCPSocket>("127.0.0.1", server.getLocalPort());
  c.accepted.reset(server.accept());
  return c;
}

// An empty handler is needed: an ignored signal would not interrupt a blocked call, and the
// default action of SIGUSR1 would end the process.
void noOpHandler(int) {}

// Sends SIGUSR1 to one thread about every millisecond; the suite's handler
// does not restart calls, so blocked calls see EINTR or return short.
class SignalStorm {
 public:
  // The target thread must stay alive as long as the storm does. The tests ensure this by aiming
  // it at the thread whose scope holds it.
  explicit SignalStorm(pthread_t target) {
    thread_ = std::thread([this, target] {
      while (!stop_.load()) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~SignalStorm() {
    // The flag is set before the join, or the loop would never end. Without the join, destroying a
    // running std::thread would terminate the process.
    stop_.store(true);
    thread_.join();
  }
  // The thread holds this object's address, so the object must stay where it is and cannot be
  // copied.
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Lowers the descriptor limit so that the next descriptor cannot be opened.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // open returns the lowest free number. If 0 to 6 are taken it returns 7, and a limit of 7
    // allows just the numbers 0 to 6, all in use. Descriptors that are already open keep working.
    const int lowestFree = open("/dev/null", O_RDONLY);
    close(lowestFree);
    rlimit lowered = saved_;
    // Just the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Every test checks that it leaves no descriptor open. SIGPIPE is ignored
// as the server ignores it; SIGUSR1 interrupts calls for the signal tests and
// keeps its handler to the end, so that a late signal is harmless.
class PracticalSocketTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. With SIGPIPE ignored, writing to a closed
  // connection gives an error that can be thrown, where the default action would end the process.
  static void SetUpTestSuite() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = noOpHandler;
    // Without SA_RESTART the kernel does not resume an interrupted call by itself, so the socket
    // classes have to cope with EINTR.
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, nullptr);
  }
  void SetUp() override { descriptorsBefore_ = openDescriptorCount(); }
  // The sockets of a test are locals of its body and are already destroyed when this runs, so a
  // difference means a descriptor that nobody closed.
  void TearDown() override { EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "descriptor leaked"; }

 private:
  int descriptorsBefore_ = 0;
};

TEST_F(PracticalSocketTest, BothEndsReportLoopbackAddressesAndPorts) {
  TCPServerSocket server(0);
  const unsigned short serverPort = server.getLocalPort();
  // Port 0 asks the kernel for a free port; the real number has to be read back before a client
  // can connect.
  ASSERT_NE(serverPort, 0);
  Connection c = connectTo(server);

  EXPECT_EQ(c.accepted->getForeignAddress(), "127.0.0.1");
  EXPECT_EQ(c.accepted->getForeignPort(), c.client->getLocalPort());
  EXPECT_EQ(c.client->getForeignAddress(), "127.0.0.1");
  EXPECT_EQ(c.client->getForeignPort(), serverPort);
  EXPECT_EQ(c.client->getLocalAddress(), "127.0.0.1");
  // An accepted socket keeps the listener's port; connections are told apart by the client's
  // address and port.
  EXPECT_EQ(c.accepted->getLocalPort(), serverPort);
}

TEST_F(PracticalSocketTest, RecvReturnsZeroOnceThePeerHasClosed) {
  TCPServerSocket server(0);
  Connection c = connectTo(server);
  c.client->send("ping", 4);
  // Closing after the send puts the end of stream behind the four bytes, so the reader gets "ping"
  // first and 0 after it.
  c.client.reset();

  EXPECT_EQ(receiveExactly(*c.accepted, 4), "ping");
  char buffer[16];
  EXPECT_EQ(receiveWithin(*c.accepted, buffer, sizeof buffer), 0);
  EXPECT_EQ(c.accepted->recv(buffer, sizeof buffer), 0);  // stays at end of stream
}

TEST_F(PracticalSocketTest, DeletingOneAcceptedSocketClosesOnlyItsConnection) {
  TCPServerSocket server(0);
  Connection first = connectTo(server);
  Connection second = connectTo(server);
  ASSERT_NE(first.accepted->getDescriptor(), second.accepted->getDescriptor());
  EXPECT_NE(first.accepted->getForeignPort(), second.accepted->getForeignPort());

  first.accepted.reset();

  char buffer[16];
  EXPECT_EQ(receiveWithin(*first.client, buffer, sizeof buffer), 0);
  // A wait of 0 just looks. The first client has seen its end of stream by now, so had the second
  // connection been closed with it, this would most likely show it.
  EXPECT_FALSE(second.client->waitForData(0));
  second.client->send("still", 5);
  EXPECT_EQ(receiveExactly(*second.accepted, 5), "still");
  second.accepted->send("here", 4);
  EXPECT_EQ(receiveExactly(*second.client, 4), "here");
}

TEST_F(PracticalSocketTest, WaitForDataSeesBytesAndEndOfStream) {
  TCPServerSocket server(0);
  Connection c = connectTo(server);
  EXPECT_FALSE(c.accepted->waitForData(20));

  c.client->send("x", 1);
  EXPECT_TRUE(c.accepted->waitForData(kEventWaitMs));
  char byte = 0;
  EXPECT_EQ(c.accepted->recv(&byte, 1), 1);

  c.client.reset();
  // End of stream counts as readable too. A caller that waits first is therefore woken by a closed
  // peer and learns of it from recv returning 0.
  EXPECT_TRUE(c.accepted->waitForData(kEventWaitMs));
}

// Ports in known states for the failure table.
struct Ports {
  unsigned short heldTcp;
  unsigned short heldUdp;
  unsigned short closedTcp;
};

// The action is run twice per case, once for the text and once for the code, so it must fail the
// same way each time and create its own sockets.
struct FailureCase {
  const char* name;
  std::function<void(const Ports&)> action;
  const char* expected;
  bool exact;  // otherwise expected is followed by a system text
};

TEST_F(PracticalSocketTest, FailuresCarryTheirTextsAndLeaveNoDescriptor) {
  TCPServerSocket heldTcp(0);
  UDPSocket heldUdp("127.0.0.1", 0);
  unsigned short closedTcp = 0;
  {
    // The listener gives its port back at the end of this block. Nobody listens there afterwards,
    // so connecting is refused at once.
    TCPServerSocket gone(0);
    closedTcp = gone.getLocalPort();
  }
  const Ports ports{heldTcp.getLocalPort(), heldUdp.getLocalPort(), closedTcp};

  const std::vector<FailureCase> cases = {
      {"server on a held port", [](const Ports& p) { TCPServerSocket s(p.heldTcp); },
       "Set of local port failed (bind()): ", false},
      {"server on a held address and port", [](const Ports& p) { TCPServerSocket s("127.0.0.1", p.heldTcp); },
       "Set of local address and port failed (bind()): ", false},
      {"UDP on a held port", [](const Ports& p) { UDPSocket s(p.heldUdp); },
       "Set of local port failed (bind()): ", false},
      {"connect to a closed port", [](const Ports& p) { TCPSocket s("127.0.0.1", p.closedTcp); },
       "Connect failed (connect()): Connection refused", true},
      {"connect to an unknown name", [](const Ports&) { TCPSocket s("no-such-host.invalid", 80); },
       "Failed to resolve name (gethostbyname())", true},
      {"bind to an unknown name", [](const Ports&) { TCPServerSocket s("no-such-host.invalid", 0); },
       "Failed to resolve name (gethostbyname())", true},
      {"datagram to an unknown name",
       [](const Ports&) {
         // Names under .invalid are reserved and do not resolve, so the failure comes from the
         // lookup, before any datagram is sent.
         UDPSocket s;
         s.sendTo("x", 1, "no-such-host.invalid", 9);
       },
       "Failed to resolve name (gethostbyname())", true},
      {"foreign address of an unconnected socket", [](const Ports&) { TCPSocket().getForeignAddress(); },
       "Fetch of foreign address failed (getpeername()): Transport endpoint is not connected", true},
      {"foreign port of an unconnected socket", [](const Ports&) { TCPSocket().getForeignPort(); },
       "Fetch of foreign port failed (getpeername()): Transport endpoint is not connected", true},
      {"receive on an unconnected socket",
       [](const Ports&) {
         char b[4];
         TCPSocket().recv(b, sizeof b);
       },
       "Received failed (recv()): Transport endpoint is not connected", true},
      {"send on an unconnected socket", [](const Ports&) { TCPSocket().send("x", 1); },
       "Send failed (send()): ", false},
      {"join a group that is no multicast group", [](const Ports&) { UDPSocket().joinGroup("127.0.0.1"); },
       "Multicast group join failed (setsockopt()): ", false},
      {"leave a group never joined", [](const Ports&) { UDPSocket().leaveGroup("239.255.42.42"); },
       "Multicast group leave failed (setsockopt()): ", false},
  };

  for (const FailureCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    const int before = openDescriptorCount();
    const std::string message = failureOf([&] { fc.action(ports); });
    const bool hasSystemText = message.find(": ") != std::string::npos;
    // A message with ": " carries a system text and must come with a nonzero code; name lookup
    // failures have neither. An action that throws nothing fails here as well: its code is -1, but
    // the marker text has no ": ".
    EXPECT_EQ(errorCodeOf([&] { fc.action(ports); }) != 0, hasSystemText);
    if (fc.exact) {
      EXPECT_EQ(message, fc.expected);
    } else {
      EXPECT_TRUE(startsWith(message, fc.expected)) << message;
      // The prefix alone is not enough: something must follow it, though the wording may depend on
      // the system.
      EXPECT_GT(message.size(), std::strlen(fc.expected)) << "system text missing";
    }
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

TEST_F(PracticalSocketTest, RunningOutOfDescriptorsIsReportedWithTheSystemText) {
  TCPServerSocket server(0);
  // Connected while descriptors are still free, so that accept has a connection waiting and fails
  // for want of a descriptor instead of blocking.
  TCPSocket pending("127.0.0.1", server.getLocalPort());
  std::string socketFailure;
  std::string acceptFailure;
  // A sanitizer checks a type with the help of a pipe the first time it meets
  // it; meet the exception once while descriptors are still free.
  failureOf([] { TCPSocket().getForeignPort(); });
  {
    // The limit is confined to this block. The assertions and the second accept below need
    // descriptors again.
    DescriptorLimit limit;
    socketFailure = failureOf([] { TCPSocket s; });
    // Should accept succeed against expectation, delete frees the returned socket and the missing
    // text fails the test.
    acceptFailure = failureOf([&] { delete server.accept(); });
  }
  EXPECT_EQ(socketFailure, "Socket creation failed (socket()): Too many open files");
  EXPECT_EQ(acceptFailure, "Accept failed (accept()): Too many open files");
  std::unique_ptr<TCPSocket> accepted(server.accept());  // the connection waited in the queue
  EXPECT_EQ(accepted->getForeignPort(), pending.getLocalPort());
}

TEST_F(PracticalSocketTest, SendToAPeerThatHasGoneThrowsInsteadOfEndingTheProcess) {
  TCPServerSocket server(0);
  Connection c = connectTo(server);
  c.accepted.reset();

  // The first sends may still be taken; the peer's reset makes a later one fail.
  const std::string chunk(1024, 'z');
  std::string message;
  // Sends are repeated until one throws, because the time at which the reset arrives is not fixed.
  // The text is kept outside the lambda for the checks that follow.
  testsupport::Eventually(
      [&] {
        try {
          c.client->send(chunk.data(), static_cast<int>(chunk.size()));
          return false;
        } catch (const SocketException& e) {
          message = e.what();
          return true;
        }
      },
      std::chrono::milliseconds(kEventWaitMs), std::chrono::milliseconds(5));
  // Depending on timing the system may report a broken pipe or a reset, so just the beginning of
  // the text is fixed.
  EXPECT_TRUE(startsWith(message, "Send failed (send()): ")) << message;
  EXPECT_GT(message.size(), std::strlen("Send failed (send()): "));
}

// Small buffers, a reader that takes small bites and signals hitting the
// sender make the kernel accept partial sends; all bytes must still arrive
// in order.
TEST_F(PracticalSocketTest, LargeSendArrivesWholeAtASlowReaderDespiteSignals) {
  TCPServerSocket server(0);
  Connection c = connectTo(server);
  const int small = 16 * 1024;
  // Six megabytes are far more than both small buffers hold together, so the send has to block and
  // go on in many parts as the reader drains them.
  setsockopt(c.client->getDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(c.accepted->getDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  std::vector<unsigned char> data(6 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256
    // is 1. Lost or swapped blocks then show up in the comparison.
    data[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
  }

  std::vector<unsigned char> received;
  received.reserve(data.size());
  // The reader needs its own thread, since send does not return until nearly all the data has been
  // taken.
  std::thread reader([&] {
    unsigned char bite[4096];
    for (int pass = 0;; ++pass) {
      const int n = c.accepted->recv(bite, sizeof bite);
      if (n <= 0) {
        return;
      }
      received.insert(received.end(), bite, bite + n);
      if (pass % 64 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });

  std::string failure;
  {
    // The signals go to the sending thread, not to the reader, and stop at the end of this block.
    SignalStorm storm(pthread_self());
    // An exception is caught as text so that control still reaches the join; leaving with the
    // reader unjoined would terminate the process.
    failure = failureOf([&] { c.client->send(data.data(), static_cast<int>(data.size())); });
  }
  c.client.reset();  // end of stream lets the reader finish
  // The reader fills received without a lock, so the vector may be looked at only after the join.
  reader.join();

  EXPECT_EQ(failure, "<no exception>");
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST_F(PracticalSocketTest, AcceptAndRecvWaitThroughSignals) {
  TCPServerSocket server(0);
  const unsigned short port = server.getLocalPort();
  std::unique_ptr<TCPSocket> client;
  std::unique_ptr<TCPSocket> accepted;
  {
    SignalStorm storm(pthread_self());
    std::thread connector([&] {
      // The delay gives accept time to block, so that many signals hit it before the client
      // connects.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client = std::make_unique<TCPSocket>("127.0.0.1", port);
    });
    const std::string failure = failureOf([&] { accepted.reset(server.accept()); });
    // The join comes before client is read, because the other thread assigns it.
    connector.join();
    EXPECT_EQ(failure, "<no exception>");
  }
  ASSERT_TRUE(accepted && client);
  {
    // A second storm for recv: the data comes late, so the interrupted call must go on waiting and
    // must not report an error or an early end.
    SignalStorm storm(pthread_self());
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client->send("late", 4);
    });
    char buffer[8] = {};
    int n = 0;
    const std::string failure = failureOf([&] { n = accepted->recv(buffer, sizeof buffer); });
    sender.join();
    EXPECT_EQ(failure, "<no exception>");
    // The check on n keeps a negative result from turning into a huge length.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "late");
  }
}

TEST_F(PracticalSocketTest, UdpDatagramsTravelBothWaysOnLoopback) {
  UDPSocket receiver("127.0.0.1", 0);
  UDPSocket sender;
  const unsigned short receiverPort = receiver.getLocalPort();
  // The setting concerns multicast alone and does not affect the loopback datagrams below; the
  // call just has to succeed.
  sender.setMulticastTTL(2);

  sender.sendTo("hello", 5, "127.0.0.1", receiverPort);
  char buffer[32] = {};
  std::string from;
  unsigned short fromPort = 0;
  ASSERT_TRUE(receiver.waitForData(kEventWaitMs));
  ASSERT_EQ(receiver.recvFrom(buffer, sizeof buffer, from, fromPort), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(from, "127.0.0.1");
  // The sender was never bound explicitly; the kernel gave it a port at the first sendTo, so its
  // port is read after that.
  EXPECT_EQ(fromPort, sender.getLocalPort());

  // The answer goes to the address and port recvFrom filled in, which shows that they can be used
  // as a destination.
  receiver.sendTo("back", 4, from, fromPort);
  ASSERT_TRUE(sender.waitForData(kEventWaitMs));
  EXPECT_EQ(sender.recvFrom(buffer, sizeof buffer, from, fromPort), 4);
  EXPECT_EQ(fromPort, receiverPort);

  // A connected datagram socket uses send and recv, and disconnect drops the peer.
  sender.connect("127.0.0.1", receiverPort);
  EXPECT_EQ(sender.getForeignPort(), receiverPort);
  sender.send("via send", 8);
  ASSERT_TRUE(receiver.waitForData(kEventWaitMs));
  EXPECT_EQ(receiver.recv(buffer, sizeof buffer), 8);
  sender.disconnect();
  EXPECT_TRUE(
      startsWith(failureOf([&] { sender.getForeignPort(); }), "Fetch of foreign port failed (getpeername()): "));
}

struct ServiceCase {
  const char* service;
  const char* protocol;
  unsigned short port;
  bool named;  // needs the services database
};

// Ports are expected in host byte order. "70000" does not fit into 16 bits and wraps to 70000 -
// 65536 = 4464, and a name that is neither known nor a number gives 0.
TEST_F(PracticalSocketTest, ResolveServiceByNameOrNumber) {
  const ServiceCase cases[] = {
      {"echo", "tcp", 7, true}, {"echo", "udp", 7, true},      {"http", "tcp", 80, true},
      {"80", "tcp", 80, false}, {"70000", "tcp", 4464, false}, {"no-such-service", "tcp", 0, false},
  };
  const bool haveServices = access("/etc/services", R_OK) == 0;
  for (const ServiceCase& sc : cases) {
    SCOPED_TRACE(sc.service);
    // Without a readable services file the known names cannot be looked up and are skipped; the
    // numbers and the unknown name are still checked.
    if (sc.named && !haveServices) {
      continue;
    }
    EXPECT_EQ(Socket::resolveService(sc.service, sc.protocol), sc.port);
  }
}

}  // namespace
