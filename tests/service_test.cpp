// The service loop as a process: the start line, the listening port, failures
// of the listening socket, and clients that come and go without harm.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include <thread>

#include "ServerFixture.h"

using namespace testsupport;

namespace {

int OpenDescriptors(int pid) {
  int count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 2;
}

int Threads(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits up to a few seconds for value() to come back to expected.
template <typename F>
int Settles(F value, int expected) {
  int now = value();
  for (int i = 0; i < 200 && now != expected; ++i) {
    usleep(25000);
    now = value();
  }
  return now;
}

// The value once it has stayed the same for a quarter of a second.
template <typename F>
int Steady(F value) {
  int last = value();
  for (int same = 0, i = 0; same < 10 && i < 400; ++i) {
    usleep(25000);
    const int now = value();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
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
  ServerOptions options;
  options.serverElement = "<Server Password=\"secret\"/>";
  options.waitForStart = false;
  RunningServer server(options);
  const auto line = server.Server().WaitForLine(Stream::Stdout, "Server started", milliseconds(20000));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Server started on TCP port 0, connected to 1 devices.");
  std::vector<unsigned short> ports;
  for (int i = 0; i < 200 && ports.empty(); ++i) {
    usleep(25000);
    ports = ListeningPorts(server.Server().Pid());
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  RawClient client(ports[0]);
  client.LogIn("secret");
}

TEST(ServiceLoop, PortAbove65535ListensOnItsLow16Bits) {
  ServerOptions options;
  options.serverElement = "<Server Password=\"secret\" TCPPort=\"70000\"/>";
  options.waitForStart = false;
  RunningServer server(options);
  const auto line = server.Server().WaitForLine(Stream::Stdout, "Server started", milliseconds(20000));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Server started on TCP port 70000, connected to 1 devices.");
  std::vector<unsigned short> ports;
  for (int i = 0; i < 200 && ports.empty(); ++i) {
    usleep(25000);
    ports = ListeningPorts(server.Server().Pid());
  }
  if (ports.empty()) {
    // Port 4464 was taken by someone else on this machine.
    ASSERT_TRUE(server.Server().Wait(milliseconds(5000)));
    GTEST_SKIP() << "port 4464 is in use: " << server.Server().Output(Stream::Stderr);
  }
  EXPECT_EQ(ports, std::vector<unsigned short>{4464});
}

TEST(ServiceLoop, PortInUseEndsTheServerAfterTheStartLine) {
  TCPServerSocket holder("127.0.0.1", 0, 1);
  ServerOptions options;
  options.serverElement = "<Server Password=\"secret\" TCPPort=\"" + std::to_string(holder.getLocalPort()) + "\"/>";
  options.waitForStart = false;
  RunningServer server(options);
  ASSERT_TRUE(server.Server().Wait(milliseconds(20000)));
  EXPECT_EQ(server.Server().ExitCode(), 1);
  EXPECT_EQ(server.Server().Lines(Stream::Stdout),
            std::vector<std::string>{"Server started on TCP port " + std::to_string(holder.getLocalPort()) +
                                     ", connected to 1 devices."});
  EXPECT_EQ(server.Server().Lines(Stream::Stderr),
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
  const int threads = Steady([pid] { return Threads(pid); });
  ASSERT_GE(threads, 2);
  const int descriptors = Steady([pid] { return OpenDescriptors(pid); });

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
  EXPECT_EQ(Settles([pid] { return OpenDescriptors(pid); }, descriptors), descriptors);
  EXPECT_EQ(Settles([pid] { return Threads(pid); }, threads), threads);
  EXPECT_TRUE(server.Server().IsRunning());
}

}  // namespace
