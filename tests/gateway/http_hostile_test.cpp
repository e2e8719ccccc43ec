// Requests an attacker or a broken client might send to the gateway's HTTP
// front end: each gets its error status as JSON, switches nothing, and the
// gateway goes on serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BoardOnSim.h"
#include "HttpGateway.h"
#include "HttpTls.h"
#include "PracticalSocket.h"
#include "RawClient.h"
#include "Users.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;

// The tests send raw bytes over loopback sockets to a running gateway whose server drives
// simulated boards, then judge it by the replies and by the packets that reached board 2. Tests on
// this fixture start once board 2 is connected and its packet log is emptied, so ExpectUnharmed
// can treat what the log holds later as the test's own doing. That check reads the log and state
// as accumulated since SetUp, so it has to run before a test switches anything on purpose. The
// start-up tests need no fixture: they write a configuration into a temporary folder, run a
// gateway on it and look at its exit code and error output.
class HttpHostileTest : public ::testing::Test {
 protected:
  HttpHostileTest() : server_(ThreeBoardOptions()), gateway_(server_) {}

  void SetUp() override {
    ASSERT_TRUE(gateway_.WaitForBoard(2, true)) << gateway_.Gateway().Output(Stream::Stderr);
    // The order matters: cleared before the board is connected, the log could still collect
    // start-up packets afterwards, and ExpectUnharmed would count them against the test.
    server_.Board(2).ClearLog();  // the server's start-up packets
  }

  // The gateway still answers a good request, and the Garden board saw no
  // switching packet (only queries).
  void ExpectUnharmed() {
    // The read-only user is enough here, and a GET cannot itself add a switching packet to the log
    // checked below.
    const HttpReply reply = HttpRequest(gateway_.Port(), "GET", "/api/v1/servers", BasicAuth("viewer", "view-secret"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(gateway_.Gateway().IsRunning());
    // Byte 2 of a packet is its command letter: 'G' asks for the state, while 'O' and 'F' switch a
    // relay on and off. The log shows even a relay that was switched on and off again, which the
    // final state alone would hide.
    for (const auto& packet : server_.Board(2).Packets()) EXPECT_EQ(packet[2], 'G') << "a switching packet came";
    EXPECT_EQ(server_.Board(2).State(), 0);
  }

  // Runs after a failed ASSERT too, so a gateway that a request has left unable to stop is
  // reported with the test that did it.
  void TearDown() override { gateway_.ExpectCleanStop(); }

  // Declared before gateway_ because members are built in this order: the gateway needs a running
  // server to connect to, and on destruction it goes first.
  RunningServer server_;
  HttpGateway gateway_;
};

// One request, byte for byte, with the answer it must get. The range includes both ends, so equal
// bounds demand one exact status; json false leaves the body unchecked, for answers that are not
// the gateway's own.
struct HostileCase {
  const char* what;
  std::string bytes;
  int low;  // accepted status range
  int high;
  bool json;  // the answer is the gateway's own JSON error
};

// Builds a POST whose extra headers must each end in CRLF. With an empty body no Content-Length is
// added, which lets a case declare its own: the oversized one announces 1000000 bytes and appends
// 8192 itself, without a second length header getting in the way.
std::string Post(const std::string& path, const std::string& headers, const std::string& body = {}) {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

TEST_F(HttpHostileTest, EachGetsItsErrorAndNothingSwitches) {
  // Relay 1 is bit 1 of the board's state, so if one of these requests got through, State() would
  // become 0x02 and ExpectUnharmed would fail.
  const std::string on = "/api/v1/servers/main/boards/2/relays/1/on";
  const std::string operate = BasicAuth("op", "op-secret");
  // Several cases depend on exact sizes. The chunk size 1400 is hexadecimal and matches the 0x1400
  // (5120) bytes sent. {"state":1} is 11 bytes, so of the two lengths 11 and 12 the first fits and
  // the second does not. The JSON with a NUL is built with its length, 13, because a string made
  // from the bare literal would end at the NUL and test something else.
  const std::vector<HostileCase> cases = {
      {"no credentials", Post(on, ""), 401, 401, true},
      {"wrong password", Post(on, BasicAuth("op", "op-secreT")), 401, 401, true},
      {"unknown user", Post(on, BasicAuth("root", "op-secret")), 401, 401, true},
      {"empty password", Post(on, BasicAuth("op", "")), 401, 401, true},
      {"not base64", Post(on, "Authorization: Basic !!!!\r\n"), 401, 401, true},
      {"other scheme", Post(on, "Authorization: Bearer op-secret\r\n"), 401, 401, true},
      {"read-only user switching", Post(on, BasicAuth("viewer", "view-secret")), 403, 403, true},
      {"read-only user setting a state",
       "PUT /api/v1/servers/main/boards/2/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           BasicAuth("viewer", "view-secret") + "Content-Length: 11\r\n\r\n{\"state\":1}",
       403, 403, true},
      {"declared oversized body", Post(on, operate + "Content-Length: 1000000\r\n") + std::string(8192, 'x'), 413, 413,
       true},
      {"chunked oversized body",
       "POST " + on + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + operate +
           "Transfer-Encoding: chunked\r\n\r\n1400\r\n" + std::string(0x1400, 'x') + "\r\n0\r\n\r\n",
       413, 413, true},
      {"oversized header", Post(on, operate + "X-Filler: " + std::string(64 * 1024, 'a') + "\r\n"), 431, 431, false},
      {"oversized path", Post(on + std::string(40 * 1024, 'a'), operate), 414, 414, false},
      {"bad JSON", Post("/api/v1/servers/main/boards/2/relays/1/pulse", operate, "{\"seconds\":1,}"), 400, 400, true},
      {"JSON too deep", Post("/api/v1/servers/main/boards/2/relays/1/pulse", operate, std::string(40, '[')), 400, 400,
       true},
      {"NUL in JSON",
       Post("/api/v1/servers/main/boards/2/relays/1/pulse", operate, std::string("{\"seconds\":\0}", 13)), 400, 400,
       true},
      {"wrong method", "PATCH " + on + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + operate + "\r\n", 405, 405,
       true},
      {"switching with GET", "GET " + on + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + operate + "\r\n", 405, 405,
       true},
      {"dot segments", "GET /api/v1/../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + operate + "\r\n",
       404, 404, true},
      {"garbage request line", "HELLO THERE\r\n\r\n", 400, 499, false},
      {"bare request line", "GET\r\n\r\n", 400, 400, true},
      // An escaped NUL must not cut the path short and run the shorter request.
      {"NUL cutting a switching path", Post(on + "%00/x", operate), 400, 404, true},
      {"NUL cutting a server name",
       "GET /api/v1/servers/main%00/boards/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + operate + "\r\n", 400, 404,
       true},
      // A proxy in front may have framed the body by the other length.
      {"two different lengths",
       "PUT /api/v1/servers/main/boards/2/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + operate +
           "Content-Length: 11\r\nContent-Length: 12\r\n\r\n{\"state\":1}",
       400, 400, true},
  };
  // The cases share one gateway, so damage done by one request can also show in the cases after
  // it.
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply reply = RawHttp(gateway_.Port(), c.bytes);
    // A connection closed without a reply parses as status 0, so silence fails at the lower bound
    // instead of passing as a refusal.
    EXPECT_GE(reply.status, c.low) << reply.body;
    EXPECT_LE(reply.status, c.high) << reply.body;
    if (c.json) {
      // The JSON error repeats the status of the reply line, for example "status":413, written
      // without a space after the colon.
      EXPECT_NE(reply.body.find("\"status\":" + std::to_string(reply.status)), std::string::npos) << reply.body;
    }
    if (reply.status == 401) {
      // These requests carry no page session, so a 401 must come with the Basic challenge. If the
      // header is missing, at() throws and the test fails.
      EXPECT_EQ(reply.headers.at("www-authenticate"), "Basic realm=\"Kestrova\", charset=\"UTF-8\"");
    }
  }
  // Once after the loop is enough, since the board's log has gathered the packets of the whole
  // run.
  ExpectUnharmed();
}

// Follows one session from a refused login through reading, a switch without the header, and
// logout, then a new session that does switch. The header's value is arbitrary here: "t" is
// accepted as the page's own value is, so its presence is what counts.
TEST_F(HttpHostileTest, PageSessionSwitchesOnlyWithItsHeader) {
  const std::string login = "{\"user\":\"op\",\"password\":\"op-secret\"}";
  const HttpReply wrong = HttpRequest(gateway_.Port(), "POST", "/api/v1/login", "X-Requested-With: t\r\n",
                                      "{\"user\":\"op\",\"password\":\"nope\"}");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.headers.count("www-authenticate"), 0u) << "a challenge would open the browser's own dialog";
  EXPECT_EQ(wrong.headers.count("set-cookie"), 0u);

  const HttpReply good = HttpRequest(gateway_.Port(), "POST", "/api/v1/login", "X-Requested-With: t\r\n", login);
  ASSERT_EQ(good.status, 200) << good.body;
  const std::string cookie = good.headers.at("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Keeps the name and value up to the first semicolon and drops the attributes, as a browser
  // does: "a=b; HttpOnly" is sent back as "Cookie: a=b".
  const std::string session = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";

  const std::string on = "/api/v1/servers/main/boards/2/relays/1/on";
  EXPECT_EQ(HttpRequest(gateway_.Port(), "GET", "/api/v1/me", session).status, 200);
  // A cross-site form could send the cookie, never the extra header.
  EXPECT_EQ(HttpRequest(gateway_.Port(), "POST", on, session).status, 403);
  // The test keeps sending the same cookie after this. The 401 replies below therefore show that
  // the gateway itself ended the session, not merely that a browser was told to forget it.
  EXPECT_EQ(HttpRequest(gateway_.Port(), "POST", "/api/v1/logout", session + "X-Requested-With: t\r\n").status, 200);
  const HttpReply after = HttpRequest(gateway_.Port(), "GET", "/api/v1/me", session);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.headers.count("www-authenticate"), 0u);
  // With the header present a live session could switch, so this 401 comes from the ended session
  // alone.
  EXPECT_EQ(HttpRequest(gateway_.Port(), "POST", on, session + "X-Requested-With: t\r\n").status, 401);
  // Has to stand before the successful switch below, which leaves an 'O' packet in the log and a
  // state other than 0.
  ExpectUnharmed();

  const HttpReply again = HttpRequest(gateway_.Port(), "POST", "/api/v1/login", "X-Requested-With: t\r\n", login);
  const std::string fresh =
      "Cookie: " + again.headers.at("set-cookie").substr(0, again.headers.at("set-cookie").find(';')) + "\r\n";
  EXPECT_EQ(HttpRequest(gateway_.Port(), "POST", on, fresh + "X-Requested-With: t\r\n").status, 200);
  // Polled, because the board's state may change a moment after the reply. Relay 1 on is 0x02.
  EXPECT_TRUE(testsupport::Eventually([&] { return server_.Board(2).State() == 0x02; }, milliseconds(5000)));
}

// Eight clients stop in the middle of their headers and a ninth in the middle of its body. A good
// request must be answered within 5 seconds while all nine are stalled, and the gateway must then
// close them by itself.
TEST_F(HttpHostileTest, SlowClientsAreDroppedWhileOthersAreServed) {
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(gateway_.Port()));
    slow.back()->Send("GET /api/v1/servers HTTP/1.1\r\nHost: x\r\n");  // and never the rest
  }
  // This client has valid credentials and names a real relay, but sends 1 byte of the 100 it
  // declares. The relay must stay off both while the body is awaited and after the connection is
  // dropped.
  RawClient trickle(gateway_.Port());
  trickle.Send("POST /api/v1/servers/main/boards/2/relays/1/on HTTP/1.1\r\nHost: x\r\n" + BasicAuth("op", "op-secret") +
               "Content-Length: 100\r\n\r\n{");
  const auto start = std::chrono::steady_clock::now();
  ExpectUnharmed();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  // The waits run one after another, but the clients stalled at nearly the same time, so the later
  // ones should find their connection already closed.
  for (auto& client : slow) EXPECT_TRUE(client->ReadsEndOfStream(milliseconds(30000)));
  EXPECT_TRUE(trickle.ReadsEndOfStream(milliseconds(30000)));
  ExpectUnharmed();
}

// Connections that send a request line and then a header line now and then,
// so that they never fall idle: each is dropped within the request deadline
// counted from its connection, and others get in meanwhile, from another
// address at once and from the same address soon.
TEST_F(HttpHostileTest, TricklingClientsLoseTheirSlotsAndOthersGetIn) {
  using Clock = std::chrono::steady_clock;
  // closed stays empty while the connection is open, which tells the loop whom to keep feeding and
  // shows at the end who kept a slot.
  struct Trickler {
    std::unique_ptr<RawClient> client;
    Clock::time_point connected;
    std::optional<Clock::time_point> closed;
  };
  std::vector<Trickler> tricklers;
  for (int i = 0; i < 64; ++i) {  // the MaxClients default
    Trickler trickler;
    // Taken before connecting, so the measured lifetime can come out slightly too long but not too
    // short.
    trickler.connected = Clock::now();
    trickler.client = std::make_unique<RawClient>(gateway_.Port());
    // The gateway may close a connection before this send. That counts as a close at this moment,
    // not as a test error.
    try {
      trickler.client->Send("GET /api/v1/servers HTTP/1.1\r\nHost: x\r\n");
    } catch (const SocketException&) {
      trickler.closed = Clock::now();  // refused at once
    }
    tricklers.push_back(std::move(trickler));
  }
  const auto floodStart = tricklers.front().connected;
  const std::string request =
      "GET /api/v1/servers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + BasicAuth("viewer", "view-secret") + "\r\n";
  EXPECT_EQ(RawHttp(gateway_.Port(), request, milliseconds(5000), "127.0.0.2").status, 200)
      << "another address is kept out";

  std::optional<Clock::duration> sameAddressIn;
  int round = 0;
  // 24 seconds outlasts the 16 allowed below, so a connection that is still open at the end has
  // clearly missed its deadline.
  while (Clock::now() - floodStart < std::chrono::seconds(24)) {
    for (auto& trickler : tricklers) {
      if (trickler.closed) continue;
      // A poll of 1 ms keeps a sweep over 64 open clients near 64 ms, so the pace is set by the
      // sleep below.
      if (trickler.client->ReadsEndOfStream(milliseconds(1))) {
        trickler.closed = Clock::now();
        continue;
      }
      try {
        // A complete header line, such as "X-Trickle-0: y", keeps the connection active, but the
        // blank line that would end the headers is not sent. A limit on idle time alone would
        // therefore not catch it.
        trickler.client->Send("X-Trickle-" + std::to_string(round) + ": y\r\n");
      } catch (const SocketException&) {
        trickler.closed = Clock::now();
      }
    }
    ++round;
    // Tried once a round until it first succeeds. The time noted can be late by the 1.5 second
    // pause and by earlier tries of up to 2 seconds.
    if (!sameAddressIn && RawHttp(gateway_.Port(), request, milliseconds(2000)).status == 200) {
      sameAddressIn = Clock::now() - floodStart;
    }
    std::this_thread::sleep_for(milliseconds(1500));
  }
  // Must be fatal, since the value is dereferenced right after it.
  ASSERT_TRUE(sameAddressIn) << "a request from the flood's own address never got in";
  RecordProperty("same_address_in_ms",
                 static_cast<int>(std::chrono::duration_cast<milliseconds>(*sameAddressIn).count()));
  // Well within the deadline: stalled connections past a short grace give way.
  EXPECT_LT(*sameAddressIn, std::chrono::seconds(8));
  for (const auto& trickler : tricklers) {
    // Also guards the dereference below. A drop at 10 seconds is noticed in the next round, about
    // 1.6 seconds later, which leaves over 4 seconds of the 16 for a loaded machine.
    ASSERT_TRUE(trickler.closed) << "a trickling client kept its slot for 24 s";
    // The 10 s deadline, plus this loop's round and a margin for load.
    EXPECT_LT(*trickler.closed - trickler.connected, std::chrono::seconds(16));
  }
  ExpectUnharmed();
}

// Idle connections far beyond MaxClients: none keeps a good request out for
// long, each costs its slot for at most the deadline from its connection,
// and a connection that has already proven its credentials keeps its place.
TEST_F(HttpHostileTest, IdleFloodBeyondTheLimitKeepsNoOneOut) {
  using Clock = std::chrono::steady_clock;
  // Without "Connection: close" an HTTP/1.1 connection stays open after the answer, which lets
  // known ask twice on the same one.
  const std::string request =
      "GET /api/v1/servers HTTP/1.1\r\nHost: x\r\n" + BasicAuth("viewer", "view-secret") + "\r\n";
  // One answer on a kept-alive connection: its status, the body read by its length.
  const auto ask = [&request](RawClient& client) {
    client.Send(request);
    const HttpReply head = ParseHttpReply(client.ReadUntil("\r\n\r\n"));
    const auto length = head.headers.find("content-length");
    // The body has to be read in full, or the next ask on this connection would take its remains
    // for the start of a reply.
    if (length != head.headers.end()) client.ReadExactly(std::stoul(length->second));
    return head.status;
  };
  RawClient known(gateway_.Port());
  // Proves the credentials before the flood begins, so known holds its slot as a proven connection
  // when the idle ones arrive.
  ASSERT_EQ(ask(known), 200);

  std::vector<std::unique_ptr<RawClient>> idle;
  // These send nothing at all, and 200 is more than three times the 64 slots.
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawClient>(gateway_.Port()));
  // Taken after the last connect, so for each idle connection a limit counted from here is no
  // stricter than one counted from its own start.
  const auto floodEnd = Clock::now();

  const std::string once =
      "GET /api/v1/servers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + BasicAuth("viewer", "view-secret") + "\r\n";
  EXPECT_EQ(RawHttp(gateway_.Port(), once, milliseconds(5000), "127.0.0.2").status, 200);
  // Past the grace, idle connections give way to newcomers, a proven one does not.
  std::this_thread::sleep_until(floodEnd + milliseconds(2500));
  EXPECT_EQ(ask(known), 200) << "a proven connection was dropped";
  const auto start = Clock::now();
  int status = 0;
  // Keeps trying for longer than the 8 seconds allowed below, so that a late success is still
  // recorded with its time.
  while (status != 200 && Clock::now() - start < std::chrono::seconds(20)) {
    status = RawHttp(gateway_.Port(), once, milliseconds(3000)).status;
    if (status != 200) std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(status, 200);
  // Includes the 2.5 second pause, so about 5.5 of the 8 seconds remain for the tries.
  const auto waited = Clock::now() - floodEnd;
  RecordProperty("good_request_in_ms", static_cast<int>(std::chrono::duration_cast<milliseconds>(waited).count()));
  EXPECT_LT(waited, std::chrono::seconds(8)) << "the idle flood kept a good request out";

  int open = 0;
  for (auto& client : idle) {
    // The idle clients share one end time, 16 seconds after the flood, instead of getting 16
    // seconds each. Once it has passed, left is negative, and the minimum of 1 ms still lets a
    // connection that is already closed be seen as such.
    const auto left = floodEnd + std::chrono::seconds(16) - Clock::now();
    if (!client->ReadsEndOfStream(std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(left)))) ++open;
  }
  EXPECT_EQ(open, 0) << "idle connections kept their slots beyond the deadline";
  ExpectUnharmed();
}

// The first gateway holds the port that the second one's configuration names. The users file is
// rewritten for each case, and a wrong one must be reported before the port is.
TEST(HttpStartTest, PortTakenIsAClearStartUpError) {
  RunningServer server(ThreeBoardOptions());
  HttpGateway first(server);
  TempDir dir;
  dir.WriteFile("server.pass", server.Password() + "\n");
  dir.WriteFile("users", "");
  dir.WriteFile("gateway.xml", "<Gateway><Server Name=\"main\" Host=\"127.0.0.1\" Port=\"" +
                                   std::to_string(server.Port()) + "\" PasswordFile=\"server.pass\"/><Http Port=\"" +
                                   std::to_string(first.Port()) + "\" Users=\"users\"/></Gateway>");
  struct Case {
    const char* users;  // the users file's content
    const char* message;
  };
  // A line of the right form, name:role:iterations:salt:hash, so that loading the users succeeds
  // and start-up gets as far as the taken port. No one logs in with it.
  const std::string op = "op:operate:1000:" + std::string(32, '0') + ":" + std::string(128, '0') + "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {op, "cannot listen for HTTP on 127.0.0.1:" + std::to_string(first.Port()) + ": Address already in use"},
      {"", "has no user"},
      {"op:admin:1000:00:00\n", "line 1: not name:role:iterations:salt:hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    dir.WriteFile("users", c.first);
    Process second(GatewayPath(), {dir.PathOf("gateway.xml")}, dir.Path());
    // The gateway must give up by itself: one that kept running, or went on retrying the port,
    // would fail here.
    ASSERT_TRUE(second.Wait(milliseconds(20000)));
    EXPECT_EQ(second.ExitCode(), 1);
    EXPECT_NE(second.Output(Stream::Stderr).find(c.second), std::string::npos) << second.Output(Stream::Stderr);
  }
}

TEST(HttpStartTest, CertificateFaultsAreClearStartUpErrors) {
  RunningServer server(ThreeBoardOptions());
  TempDir dir;
  dir.WriteFile("server.pass", server.Password() + "\n");
  // A well-formed user, so that the certificate settings are the one thing left to stop the start.
  dir.WriteFile("users", "op:operate:1000:" + std::string(32, '0') + ":" + std::string(128, '0') + "\n");
  dir.MakeDir("folder");
  std::string error;
  ASSERT_TRUE(MakeTestCertificate(dir.PathOf("cert.pem"), dir.PathOf("key.pem"), &error)) << error;
  // A second complete pair gives a key that is valid in itself but belongs to another certificate,
  // so the mismatch is found by comparing the two.
  ASSERT_TRUE(MakeTestCertificate(dir.PathOf("other.pem"), dir.PathOf("other-key.pem"), &error)) << error;
  struct Case {
    std::string attributes;
    std::string message;
  };
  // This case applies with or without TLS in the build. The rest depend on it: without TLS even a
  // matching pair must be refused.
  std::vector<Case> cases = {{"Certificate=\"cert.pem\"", "Http Certificate and Key go together"}};
  if (kestrova::gateway::TlsAvailable()) {
    cases.push_back({"Certificate=\"missing.pem\" Key=\"key.pem\"",
                     "cannot read Http Certificate " + dir.PathOf("missing.pem") + ": No such file or directory"});
    cases.push_back(
        {"Certificate=\"cert.pem\" Key=\"folder\"", "cannot read Http Key " + dir.PathOf("folder") + ": not a file"});
    cases.push_back(
        {"Certificate=\"cert.pem\" Key=\"users\"", "Http Key " + dir.PathOf("users") + " is not a PEM file"});
    cases.push_back(
        {"Certificate=\"cert.pem\" Key=\"other-key.pem\"",
         "Http Key " + dir.PathOf("other-key.pem") + " does not belong to Certificate " + dir.PathOf("cert.pem")});
  } else {
    cases.push_back({"Certificate=\"cert.pem\" Key=\"key.pem\"", "this build's HTTP library lacks"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    // A free port is chosen for each case, so that a port in use does not become the reported
    // error.
    dir.WriteFile("gateway.xml", "<Gateway><Server Name=\"main\" Host=\"127.0.0.1\" Port=\"" +
                                     std::to_string(server.Port()) + "\" PasswordFile=\"server.pass\"/><Http Port=\"" +
                                     std::to_string(FreeTcpPort()) + "\" Users=\"users\" " + c.attributes +
                                     "/></Gateway>");
    Process gateway(GatewayPath(), {dir.PathOf("gateway.xml")}, dir.Path());
    ASSERT_TRUE(gateway.Wait(milliseconds(20000)));
    EXPECT_EQ(gateway.ExitCode(), 1);
    const std::string errors = gateway.Output(Stream::Stderr);
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    // One newline means one line of errors: the fault is reported once, with no follow-up
    // messages.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
}

// HTTPS with a certificate the test makes: curl trusting that certificate
// alone reads and switches, a client trusting another refuses it, the login
// cookie is Secure, and plain HTTP on the port gets no HTTP answer.
TEST(HttpsTest, ServesOnlyHttpsWithASecureCookie) {
  // A build without TLS has nothing to test and is skipped, while a missing curl fails, so that a
  // machine set up incompletely does not pass unnoticed.
  if (!kestrova::gateway::TlsAvailable()) GTEST_SKIP() << "this build's libmicrohttpd has no TLS (as on the target)";
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_FAIL() << "needs curl (scripts/setup installs it)";
  RunningServer server(ThreeBoardOptions());
  HttpGatewayOptions options;
  options.https = true;
  HttpGateway gateway(server, options);
  ASSERT_TRUE(gateway.WaitForBoard(2, true)) << gateway.Gateway().Output(Stream::Stderr);
  // The gateway is already connected to the board, so the line is expected to be out and 1 ms is
  // enough.
  EXPECT_TRUE(gateway.Gateway().WaitForLine(Stream::Stdout, "web page and API at https://127.0.0.1:", milliseconds(1)));
  const std::string api = gateway.BaseUrl() + "api/v1";

  const HttpReply servers = CurlRequest(api + "/servers", gateway.CertificateFile(), {"-u", "viewer:view-secret"});
  EXPECT_EQ(servers.status, 200) << servers.body;
  EXPECT_NE(servers.body.find("\"name\":\"Garden\""), std::string::npos) << servers.body;
  const HttpReply on = CurlRequest(api + "/servers/main/boards/2/relays/1/on", gateway.CertificateFile(),
                                   {"-u", "op:op-secret", "-X", "POST"});
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(Eventually([&] { return server.Board(2).State() == 0x02; }, milliseconds(5000)));

  const HttpReply login = CurlRequest(api + "/login", gateway.CertificateFile(),
                                      {"-H", "Content-Type: application/json", "-H", "X-Requested-With: t", "--data",
                                       "{\"user\":\"op\",\"password\":\"op-secret\"}"});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.headers.at("set-cookie").find("; Secure"), std::string::npos) << login.headers.at("set-cookie");

  TempDir other;
  std::string error;
  ASSERT_TRUE(MakeTestCertificate(other.PathOf("cert.pem"), other.PathOf("key.pem"), &error)) << error;
  // The user and password are right, so the certificate is the one reason to refuse. curl ends the
  // connection before any HTTP reply, which leaves the status at 0.
  const HttpReply untrusted = CurlRequest(api + "/servers", other.PathOf("cert.pem"), {"-u", "viewer:view-secret"});
  EXPECT_EQ(untrusted.status, 0) << "a client trusting another certificate got through";
  // Status 0 again means that no HTTP reply could be read, not even an error or a redirect to
  // HTTPS.
  EXPECT_EQ(RawHttp(gateway.Port(), "GET /api/v1/servers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    milliseconds(5000))
                .status,
            0)
      << "plain HTTP was answered";
  gateway.ExpectCleanStop();
}

// Runs the command as an administrator would, with the password on standard input, then loads the
// file it wrote with UserStore and checks passwords against it.
TEST(HttpStartTest, AddUserStoresOnlyAHash) {
  TempDir dir;
  const std::string file = dir.PathOf("users");
  Process add(GatewayPath(), {"--add-user", file, "anna", "operate"});
  add.WriteStdin("correct horse\n");
  add.CloseStdin();
  ASSERT_TRUE(add.Wait(milliseconds(20000)));
  EXPECT_EQ(add.ExitCode(), 0) << add.Output(Stream::Stderr);
  kestrova::gateway::UserStore store;
  std::string error;
  ASSERT_TRUE(store.Load(file, &error)) << error;
  ASSERT_EQ(store.Users().size(), 1u);
  EXPECT_EQ(store.Users()[0].name, "anna");
  EXPECT_EQ(store.Check("anna", "correct horse"), kestrova::gateway::Role::Operate);
  // One letter short, and asked right after a success, so a remembered login must not let a
  // different password through.
  EXPECT_EQ(store.Check("anna", "correct hors"), std::nullopt);
  EXPECT_EQ(store.Check("anna", "correct horse"), kestrova::gateway::Role::Operate);  // from the cache
  Process bad(GatewayPath(), {"--add-user", file, "anna", "admin"});
  // No password is written. Closing the input keeps the command from waiting for one, whichever it
  // looks at first, the role or the password.
  bad.CloseStdin();
  ASSERT_TRUE(bad.Wait(milliseconds(20000)));
  EXPECT_EQ(bad.ExitCode(), 1);
  EXPECT_NE(bad.Output(Stream::Stderr).find("role must be read-only or operate"), std::string::npos);
}

}  // namespace
}  // namespace testsupport
