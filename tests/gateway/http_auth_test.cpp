// Who may log in to the gateway's HTTP front end, how often, and for how
// long: password guessing from one address is refused for a while without
// slowing the logins of another, one user's logins never end another user's
// page session, the login takes only the page's own JSON request, and
// --add-user keeps the users file's owner, group and mode and every user
// when several run at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardOnSim.h"
#include "HttpGateway.h"
#include "RawClient.h"
#include "Users.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A whole request from a given loopback address, so that the gateway sees
// another peer.
HttpReply RequestFrom(const std::string& from, unsigned short port, const std::string& method, const std::string& path,
                      const std::string& headers, const std::string& body = {}) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  RawClient client(port, from);
  client.Send(request + "\r\n" + body);
  return ParseHttpReply(client.ReadToEnd(milliseconds(20000)));
}

std::string LoginBody(const std::string& user, const std::string& password) {
  return "{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}";
}

constexpr char kPageHeader[] = "X-Requested-With: kestrova-page\r\n";

// "Cookie: ...\r\n" for the session a login reply set.
std::string SessionOf(const HttpReply& login) {
  const auto found = login.headers.find("set-cookie");
  if (found == login.headers.end()) return {};
  return "Cookie: " + found->second.substr(0, found->second.find(';')) + "\r\n";
}

class HttpAuthTest : public ::testing::Test {
 protected:
  HttpAuthTest() : server_(ThreeBoardOptions()), gateway_(server_) {}

  void SetUp() override { ASSERT_TRUE(gateway_.WaitForBoard(2, true)) << gateway_.Gateway().Output(Stream::Stderr); }
  void TearDown() override { gateway_.ExpectCleanStop(); }

  HttpReply Login(const std::string& user, const std::string& password, const std::string& from = "127.0.0.1") {
    return RequestFrom(from, gateway_.Port(), "POST", "/api/v1/login", kPageHeader, LoginBody(user, password));
  }

  RunningServer server_;
  HttpGateway gateway_;
};

// Guessers on one address, by both ways of giving a password; meanwhile
// the operator logs in from another address, each login timed by the
// client that sends it.
TEST_F(HttpAuthTest, GuessingIsRefusedForItsAddressAloneAndOthersLogInPromptly) {
  struct Way {
    const char* what;
    std::string from;
    bool basic;  // Basic credentials on an API request rather than the page's login
  };
  const std::vector<Way> ways = {{"page login", "127.0.0.2", false}, {"Basic credentials", "127.0.0.3", true}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    constexpr int kGuessers = 6;  // connections at once from one address: few, as a client may have
    constexpr int kGuessesEach = 8;
    std::atomic<int> checked{0};  // answered 401: the password was really checked
    std::atomic<int> refused{0};  // answered 429 with a Retry-After
    std::atomic<int> other{0};
    std::vector<std::thread> guessers;
    for (int g = 0; g < kGuessers; ++g) {
      guessers.emplace_back([&, g] {
        for (int i = 0; i < kGuessesEach; ++i) {
          const std::string password = "guess-" + std::to_string(g) + "-" + std::to_string(i);
          const HttpReply reply =
              way.basic ? RequestFrom(way.from, gateway_.Port(), "GET", "/api/v1/servers", BasicAuth("op", password))
                        : RequestFrom(way.from, gateway_.Port(), "POST", "/api/v1/login", kPageHeader,
                                      LoginBody("op", password));
          if (reply.status == 401) {
            ++checked;
          } else if (reply.status == 429 && reply.headers.count("retry-after") != 0 &&
                     std::atoi(reply.headers.at("retry-after").c_str()) >= 1) {
            ++refused;
          } else {
            ++other;
          }
        }
      });
    }
    std::vector<milliseconds> took;
    std::thread legitimate([&] {
      // Once the guessing is under way.
      EXPECT_TRUE(Eventually([&] { return checked + refused + other >= kGuessers; }, milliseconds(20000)));
      for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const HttpReply reply =
            way.basic ? RequestFrom("127.0.0.1", gateway_.Port(), "GET", "/api/v1/me", BasicAuth("op", "op-secret"))
                      : Login("op", "op-secret");
        took.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
        EXPECT_EQ(reply.status, 200) << reply.body;
      }
    });
    legitimate.join();
    for (auto& guesser : guessers) guesser.join();

    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(refused.load(), 1);
    // A first burst before any failure counts, then two checks at once,
    // five free failures and a window that doubles: in any run shorter
    // than half a minute only a few more were checked.
    EXPECT_LE(checked.load(), kGuessers + 10) << "refused " << refused.load();
    // Generous: a login alone takes milliseconds.
    for (const milliseconds& t : took) EXPECT_LT(t, milliseconds(5000));
  }
  // A page session is no password check: it goes on for the guessing address.
  const HttpReply login = Login("viewer", "view-secret");
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(RequestFrom("127.0.0.2", gateway_.Port(), "GET", "/api/v1/me", SessionOf(login)).status, 200);
}

TEST_F(HttpAuthTest, OneUsersLoginsNeverEndAnotherUsersSession) {
  const HttpReply operatorLogin = Login("op", "op-secret");
  ASSERT_EQ(operatorLogin.status, 200) << operatorLogin.body;
  const std::string operatorSession = SessionOf(operatorLogin);
  std::vector<std::string> viewerSessions;
  for (int i = 0; i < 300; ++i) {
    const HttpReply reply = Login("viewer", "view-secret");
    ASSERT_EQ(reply.status, 200) << "login " << i << ": " << reply.body;
    viewerSessions.push_back(SessionOf(reply));
  }
  const HttpReply me = HttpRequest(gateway_.Port(), "GET", "/api/v1/me", operatorSession);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"user\":\"op\""), std::string::npos) << me.body;
  // The viewer's newest session works, its oldest made room.
  EXPECT_EQ(HttpRequest(gateway_.Port(), "GET", "/api/v1/me", viewerSessions.back()).status, 200);
  EXPECT_EQ(HttpRequest(gateway_.Port(), "GET", "/api/v1/me", viewerSessions.front()).status, 401);
}

// The login takes the page's own request only: JSON with the header that
// no cross-site form or simple request can carry.
TEST_F(HttpAuthTest, LoginTakesOnlyThePagesJsonRequest) {
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain-text form", std::string(kPageHeader) + "Content-Type: text/plain\r\n", 415},
      {"url-encoded form", std::string(kPageHeader) + "Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"no type", kPageHeader, 415},
      {"JSON look-alike", std::string(kPageHeader) + "Content-Type: application/jsonx\r\n", 415},
      {"JSON without the page's header", "Content-Type: application/json\r\n", 403},
      {"plain text without the header", "Content-Type: text/plain\r\n", 403},
      {"the page's request", std::string(kPageHeader) + "Content-Type: application/json\r\n", 200},
      {"with a charset", std::string(kPageHeader) + "Content-Type: Application/JSON; charset=utf-8\r\n", 200},
  };
  const std::string body = LoginBody("op", "op-secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply reply =
        RawHttp(gateway_.Port(), "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.headers +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.headers.count("set-cookie"), c.status == 200 ? 1u : 0u);
  }
}

// An owner and group for the users file other than the ones a new file of
// this process gets, where the test may give them: root gives any, another
// user a supplementary group it is in (its own primary group otherwise).
struct Owner {
  uid_t user;
  gid_t group;
};

Owner SomeOtherOwner() {
  if (::geteuid() == 0) return Owner{65534, 65534};
  std::vector<gid_t> groups(256);
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] != ::getegid())
      return Owner{::geteuid(), groups[static_cast<std::size_t>(i)]};
  }
  return Owner{::geteuid(), ::getegid()};
}

TEST(HttpUsersFileTest, ConcurrentAddUsersKeepEveryUserAndTheFilesOwnerAndMode) {
  TempDir dir;
  const std::string file = dir.PathOf("users");
  {
    Process first(GatewayPath(), {"--add-user", file, "first", "operate"});
    first.WriteStdin("first-secret\n");
    first.CloseStdin();
    ASSERT_TRUE(first.Wait(milliseconds(30000)));
    ASSERT_EQ(first.ExitCode(), 0) << first.Output(Stream::Stderr);
  }
  const Owner owner = SomeOtherOwner();
  ASSERT_EQ(::chown(file.c_str(), owner.user, owner.group), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  constexpr int kAdders = 20;
  std::vector<std::unique_ptr<Process>> adders;
  for (int i = 0; i < kAdders; ++i) {
    adders.push_back(std::make_unique<Process>(
        GatewayPath(), std::vector<std::string>{"--add-user", file, "user" + std::to_string(i), "read-only"}));
  }
  // Every password is handed over before any is read to the end, so that
  // the writes overlap as much as they can.
  for (int i = 0; i < kAdders; ++i)
    adders[static_cast<std::size_t>(i)]->WriteStdin("secret-" + std::to_string(i) + "\n");
  for (auto& adder : adders) adder->CloseStdin();
  for (int i = 0; i < kAdders; ++i) {
    Process& adder = *adders[static_cast<std::size_t>(i)];
    ASSERT_TRUE(adder.Wait(milliseconds(120000)));
    EXPECT_EQ(adder.ExitCode(), 0) << "user" << i << ": " << adder.Output(Stream::Stderr);
  }

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, owner.user);
  EXPECT_EQ(after.st_gid, owner.group);

  kestrova::gateway::UserStore store;
  std::string error;
  ASSERT_TRUE(store.Load(file, &error)) << error;
  EXPECT_EQ(store.Users().size(), static_cast<std::size_t>(kAdders + 1));
  EXPECT_EQ(store.Check("first", "first-secret"), kestrova::gateway::Role::Operate);
  for (int i = 0; i < kAdders; ++i) {
    EXPECT_EQ(store.Check("user" + std::to_string(i), "secret-" + std::to_string(i)), kestrova::gateway::Role::ReadOnly)
        << "user" << i;
  }
  // Nothing is left beside it but the lock.
  for (const char* leftover : {".new", ".tmp"}) EXPECT_NE(::access((file + leftover).c_str(), F_OK), 0) << leftover;
}

}  // namespace
}  // namespace testsupport
