// The service loop as a process: the start line, the listening port, failures
// of the listening socket, and clients that come and go without harm.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "LoadSupport.h"
#include "RawClient.h"

using namespace testsupport;

namespace {

// The server with the given Server element, started without waiting for it.
std::unique_ptr<RunningServer> ServerWith(const std::string& serverElement) {
  ServerOptions options;
  options.serverElement = serverElement;
  options.waitForStart = false;
  return std::make_unique<RunningServer>(options);
}

// The TCP ports the server listens on, once it listens at all; empty when it
// does not within a few seconds.
std::vector<unsigned short> ListeningPortsOnceOpen(pid_t pid) {
  std::vector<unsigned short> ports;
  Eventually([&] { return !(ports = ListeningPorts(pid)).empty(); }, milliseconds(5000), milliseconds(25));
  return ports;
}

TEST(ServiceLoop, StartLineCountsOpenedBoardsButCommanderCountsAll) {
  RunningServer server(ThreeBoardOptions());
  const auto line = server.Server().WaitForLine(Stream::Stdout, "Server started", milliseconds(1000));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Server started on TCP port " + std::to_string(server.Port()) + ", connected to 2 devices.");
  RawClient client(server.Port());
  std::string count;
  client.LogIn(server.Password(), &count);
  EXPECT_EQ(count, "RepCount 3\n");
  EXPECT_TRUE(server.Server().WaitForLine(Stream::Stdout, "Handling client 127.0.0.1:", milliseconds(3000)));
}

TEST(ServiceLoop, PortZeroLetsTheSystemChoose) {
  const auto server = ServerWith("<Server Password=\"secret\"/>");
  const auto line = server->Server().WaitForLine(Stream::Stdout, "Server started", milliseconds(20000));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Server started on TCP port 0, connected to 1 devices.");
  const std::vector<unsigned short> ports = ListeningPortsOnceOpen(server->Server().Pid());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  RawClient client(ports[0]);
  client.LogIn("secret");
}

TEST(ServiceLoop, PortAbove65535ListensOnItsLow16Bits) {
  const auto server = ServerWith("<Server Password=\"secret\" TCPPort=\"70000\"/>");
  const auto line = server->Server().WaitForLine(Stream::Stdout, "Server started", milliseconds(20000));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Server started on TCP port 70000, connected to 1 devices.");
  const std::vector<unsigned short> ports = ListeningPortsOnceOpen(server->Server().Pid());
  if (ports.empty()) {
    // Port 4464 was taken by someone else on this machine.
    ASSERT_TRUE(server->Server().Wait(milliseconds(5000)));
    GTEST_SKIP() << "port 4464 is in use: " << server->Server().Output(Stream::Stderr);
  }
  EXPECT_EQ(ports, std::vector<unsigned short>{4464});
}

TEST(ServiceLoop, PortInUseEndsTheServerAfterTheStartLine) {
  TCPServerSocket holder("127.0.0.1", 0, 1);
  const std::string port = std::to_string(holder.getLocalPort());
  const auto server = ServerWith("<Server Password=\"secret\" TCPPort=\"" + port + "\"/>");
  ASSERT_TRUE(server->Server().Wait(milliseconds(20000)));
  EXPECT_EQ(server->Server().ExitCode(), 1);
  EXPECT_EQ(server->Server().Lines(Stream::Stdout),
            std::vector<std::string>{"Server started on TCP port " + port + ", connected to 1 devices."});
  EXPECT_EQ(server->Server().Lines(Stream::Stderr),
            std::vector<std::string>{"Set of local port failed (bind()): Address already in use"});
}

TEST(ServiceLoop, ClientsThatComeAndGoLeaveNoDescriptorOrThreadBehind) {
  RunningServer server;
  const int pid = server.Server().Pid();
  {
    RawClient warmup(server.Port());
    warmup.LogIn(server.Password());
  }
  // Once the warm-up session's thread has ended, its connection is closed too.
  // (Sanitizer runtimes may keep a thread of their own beside the main
  // thread and the poller.)
  const int threads = SteadyValue([pid] { return ServingThreads(pid); });
  ASSERT_GE(threads, 2);
  const int descriptors = SteadyValue([pid] { return OpenDescriptors(pid); });

  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&server, t] {
      for (int i = 0; i < 15; ++i) {
        RawClient client(server.Port());
        if ((i + t) % 3 == 0) {
          client.ReadChallenge();  // closes half-way through the login
        } else {
          client.LogIn(server.Password());
          client.Send("GetState 0\n");
          client.ReadUntil("\n");
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  Eventually([&] { return OpenDescriptors(pid) == descriptors; }, milliseconds(5000), milliseconds(25));
  EXPECT_EQ(OpenDescriptors(pid), descriptors);
  Eventually([&] { return ServingThreads(pid) == threads; }, milliseconds(5000), milliseconds(25));
  EXPECT_EQ(ServingThreads(pid), threads);
  EXPECT_TRUE(server.Server().IsRunning());
}

TEST(ServiceLoop, RunningOutOfDescriptorsDelaysClientsButDoesNotEndTheServer) {
  RunningServer server;
  const pid_t pid = server.Server().Pid();
  const int inUse = SteadyValue([pid] { return OpenDescriptors(pid); });
  // Room for two sessions; the third accept fails, and the oldest connection
  // still in its login phase is closed to make room for the newer ones.
  ASSERT_TRUE(LimitProcess(pid, RLIMIT_NOFILE, static_cast<unsigned long long>(inUse + 2))) << std::strerror(errno);
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(server.Server().WaitForLine(Stream::Stderr, "Accept failed (accept()): Too many open files",
                                            milliseconds(10000)))
        << server.Server().Output(Stream::Stderr);
    EXPECT_TRUE(clients[0]->ReadsEndOfStream()) << server.Server().Output(Stream::Stderr);
  }
  // Once those clients are gone and the server has taken and closed what was
  // left of them (several threads take connections at once, and one that
  // finds no descriptor makes room by closing a newer login), new ones are
  // served.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(pid) == inUse; }, milliseconds(20000), milliseconds(25)))
      << OpenDescriptors(pid) << " descriptors open, " << inUse << " before";
  RawClient client(server.Port());
  client.LogIn(server.Password());
  EXPECT_TRUE(server.Server().IsRunning());
}

TEST(ServiceLoop, AThreadThatCannotBeCreatedCostsOnlyItsOwnConnection) {
  if (BuiltWithSanitizer() || RunsUnderEmulation()) {
    GTEST_SKIP() << "an address-space limit also starves the sanitizer runtime and the emulator";
  }
  RunningServer server;
  const pid_t pid = server.Server().Pid();
  RawClient first(server.Port());
  first.LogIn(server.Password());
  // The thread that waits for the next connection is there before the limit.
  ASSERT_TRUE(Eventually([&] { return ParkedThreads(pid) == 1; }, milliseconds(5000)));
  // No room for another thread stack.
  const auto size = static_cast<unsigned long long>(StatusNumber(pid, "VmSize:")) * 1024;
  ASSERT_TRUE(LimitProcess(pid, RLIMIT_AS, size)) << std::strerror(errno);
  // The waiting thread serves this one; none can be made to wait after it.
  RawClient second(server.Port());
  second.LogIn(server.Password());
  {
    RawClient refused(server.Port());
    EXPECT_TRUE(server.Server().WaitForLine(Stream::Stderr, "Unable to create thread", milliseconds(10000)));
    EXPECT_TRUE(refused.ReadsEndOfStream());
  }
  ASSERT_TRUE(LimitProcess(pid, RLIMIT_AS, RLIM_INFINITY)) << std::strerror(errno);
  for (RawClient* client : {&first, &second}) {
    client->Send("GetState 0\n");
    EXPECT_EQ(client->ReadUntil("\n"), RepState({{0, 0}}));
  }
  RawClient later(server.Port());
  later.LogIn(server.Password());
}

}  // namespace
