// Failures inside one session, run in this process on real loopback
// connections: a missing random source and a failed allocation end that
// session only; other sessions and new logins go on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "Auth.h"
#include "CommanderOnSims.h"
#include "RawClient.h"
#include "main.h"

using namespace testsupport;

namespace {

// Allocations on a thread that sets this fail, as they would when the
// process has run out of memory.
thread_local bool failAllocations = false;

}  // namespace

void* operator new(std::size_t size) {
  if (failAllocations) throw std::bad_alloc();
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

bool NoRandomBytes(unsigned char*, std::size_t) { return false; }

// A listening socket in this process whose connections each run one session
// (HandleTCPClient) on a thread of their own, against a Commander with one
// simulated board.
class InProcessServer {
 public:
  InProcessServer() : listener_("127.0.0.1", 0, 16), boards_({SlotSpec{"Hall"}}) {
    password = "inside";
    ptrCommander = &boards_.TheCommander();
  }
  ~InProcessServer() {
    for (auto& thread : threads_) thread.join();
    ptrCommander = nullptr;
  }

  unsigned short Port() { return listener_.getLocalPort(); }

  // Accepts the next connection and runs its session; failAllocs makes every
  // allocation of the session fail.
  void Serve(bool failAllocs = false) {
    std::unique_ptr<TCPSocket> accepted(listener_.accept());
    threads_.emplace_back([socket = accepted.release(), failAllocs] {
      failAllocations = failAllocs;
      HandleTCPClient(socket);
      failAllocations = false;
      delete socket;
    });
  }

 private:
  TCPServerSocket listener_;
  CommanderOnSims boards_;
  std::vector<std::thread> threads_;
};

TEST(SessionFailure, MissingRandomSourceRefusesThatConnectionOnly) {
  InProcessServer server;
  RawClient before(server.Port());
  server.Serve();
  before.LogIn("inside");

  Auth_SetRandomSource(NoRandomBytes);
  RawClient refused(server.Port());
  server.Serve();
  EXPECT_TRUE(refused.ReadsEndOfStream()) << "no challenge without random bytes";
  Auth_SetRandomSource(nullptr);

  before.Send("GetCount\n");
  EXPECT_EQ(before.ReadUntil("\n"), "RepCount 1\n");
  RawClient after(server.Port());
  server.Serve();
  after.LogIn("inside");
}

TEST(SessionFailure, FailedAllocationEndsThatSessionOnly) {
  InProcessServer server;
  RawClient before(server.Port());
  server.Serve();
  before.LogIn("inside");

  RawClient starved(server.Port());
  server.Serve(true);
  EXPECT_TRUE(starved.ReadsEndOfStream());

  before.Send("GetCount\n");
  EXPECT_EQ(before.ReadUntil("\n"), "RepCount 1\n");
  RawClient after(server.Port());
  server.Serve();
  after.LogIn("inside");
}

}  // namespace
