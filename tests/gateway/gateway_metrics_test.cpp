// The gateway's /metrics end to end: the real gateway in front of a real
// server on simulated boards and a real broker, scraped with and without
// credentials, checked by promtool, and read by a real Prometheus on
// loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BoardOnSim.h"
#include "GatewayRig.h"
#include "HttpGateway.h"
#include "Users.h"

namespace {

using gatewaytest::GatewayRig;
using gatewaytest::Soon;
using gatewaytest::Topic;
using std::chrono::milliseconds;
using testsupport::HttpReply;
using testsupport::Process;
using testsupport::Stream;

constexpr char kViewer[] = "viewer";
constexpr char kViewerPassword[] = "view-secret";
constexpr char kOperator[] = "op";
constexpr char kOperatorPassword[] = "op-secret";

std::string Users() {
  using namespace kestrova::gateway;
  // The least stretching the file accepts, so that each request's password check is quick.
  return FormatUser(MakeUser(kViewer, Role::ReadOnly, kViewerPassword, 1000)) + "\n" +
         FormatUser(MakeUser(kOperator, Role::Operate, kOperatorPassword, 1000)) + "\n";
}

// The two-board rig with the HTTP front end on; metrics is the Metrics
// attribute's value ("" for none).
class MetricsRig {
 public:
  explicit MetricsRig(const std::string& metrics)
      : port_(testsupport::FreeTcpPort()),
        usersFile_(dir_.WriteFile("users", Users())),
        rig_(
            "<Sessions PollMs=\"100\" RetryMinMs=\"100\" RetryMaxMs=\"1000\"/>\n  <Http Address=\"127.0.0.1\" Port=\"" +
            std::to_string(port_) + "\" Users=\"" + usersFile_ + "\"" +
            (metrics.empty() ? std::string() : " Metrics=\"" + metrics + "\"") + "/>") {
    if (!rig_.gateway->Gateway().WaitForLine(Stream::Stdout, "web page and API at", Soon())) {
      throw std::runtime_error("the gateway did not start its HTTP side: " +
                               rig_.gateway->Gateway().Output(Stream::Stderr));
    }
  }

  unsigned short Port() const { return port_; }
  GatewayRig& Rig() { return rig_; }

  HttpReply Get(const std::string& path, const std::string& headers = {}) {
    return testsupport::HttpRequest(port_, "GET", path, headers);
  }
  HttpReply Scrape() { return Get("/metrics", testsupport::BasicAuth(kViewer, kViewerPassword)); }

 private:
  testsupport::TempDir dir_;
  unsigned short port_;
  std::string usersFile_;
  GatewayRig rig_;
};

// Each sample of a metrics text by its name and labels, as written.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

double Value(const std::map<std::string, std::string>& samples, const std::string& key) {
  const auto found = samples.find(key);
  return found == samples.end() ? -1 : std::strtod(found->second.c_str(), nullptr);
}

std::string Relay(int board, int relay) {
  return "kestrova_relay_on{server=\"home\",board=\"" + std::to_string(board) + "\",relay=\"" + std::to_string(relay) +
         "\"}";
}

std::string CommandTopic(int board, int relay) {
  return Topic("home", std::to_string(board) + "/" + std::to_string(relay) + "/set");
}

// Without Metrics="open" the metrics take the API's credentials and refuse
// as the API does; with it, anyone reads them. Either way only GET and HEAD.
TEST(GatewayMetrics, CredentialsAsTheSettingsAsk) {
  struct Case {
    const char* metrics;
    const char* what;
    std::string method;
    std::string headers;
    int status;
  };
  const std::string viewer = testsupport::BasicAuth(kViewer, kViewerPassword);
  const std::string wrong = testsupport::BasicAuth(kViewer, "guess");
  const std::vector<Case> cases = {
      {"login", "no credentials", "GET", "", 401},
      {"login", "a wrong password", "GET", wrong, 401},
      {"login", "a read-only user", "GET", viewer, 200},
      {"login", "an operator", "GET", testsupport::BasicAuth(kOperator, kOperatorPassword), 200},
      {"login", "a read-only user's HEAD", "HEAD", viewer, 200},
      {"login", "a POST", "POST", viewer, 405},
      {"login", "a POST without credentials", "POST", "", 401},
      {"open", "no credentials", "GET", "", 200},
      {"open", "a wrong password", "GET", wrong, 200},
      {"open", "a POST", "POST", "", 405},
  };
  for (const char* metrics : {"login", "open"}) {
    MetricsRig gateway(metrics);
    // The API's own refusal, for comparison.
    HttpReply api = gateway.Get("/api/v1/servers");
    ASSERT_EQ(api.status, 401);
    for (const Case& c : cases) {
      if (std::string(c.metrics) != metrics) continue;
      SCOPED_TRACE(std::string("Metrics=\"") + metrics + "\", " + c.what);
      HttpReply reply = testsupport::HttpRequest(gateway.Port(), c.method, "/metrics", c.headers);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (c.status == 200) {
        EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
        if (c.method == "GET") {
          EXPECT_NE(reply.body.find("kestrova_server_online{server=\"home\"} 1\n"), std::string::npos);
        }
        if (c.method == "HEAD") {
          EXPECT_TRUE(reply.body.empty()) << reply.body;
        }
      } else if (c.status == 401) {
        EXPECT_EQ(reply.body, api.body);
        EXPECT_EQ(reply.headers["www-authenticate"], api.headers["www-authenticate"]);
      } else {
        EXPECT_EQ(reply.headers["allow"], "GET");
      }
    }
  }
}

// promtool's verdict on a metrics text: its exit status and what it said.
std::pair<int, std::string> Promtool(const std::string& text) {
  Process::Options options;
  options.throughEmulator = false;
  Process promtool("/usr/bin/promtool", {"check", "metrics"}, options);
  promtool.WriteStdin(text);
  promtool.CloseStdin();
  if (!promtool.Wait(testsupport::Generous(milliseconds(30000)))) return {-1, "promtool did not end"};
  return {promtool.ExitCode(), promtool.Output(Stream::Stdout) + promtool.Output(Stream::Stderr)};
}

// Commands over HTTP and MQTT, refused ones, a board pulled and the server
// restarted: each shows in the scrape, and the whole text passes promtool.
TEST(GatewayMetrics, ScrapeFollowsTheGatewayAndPassesPromtool) {
  MetricsRig gateway("");
  GatewayRig& rig = gateway.Rig();
  ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "1/availability"), "online", Soon()));
  EXPECT_EQ(gateway.Get("/metrics").status, 401);  // counted as a 401

  const std::string op = testsupport::BasicAuth(kOperator, kOperatorPassword);
  ASSERT_EQ(testsupport::HttpRequest(gateway.Port(), "POST", "/api/v1/servers/home/boards/0/relays/1/on", op).status,
            200);
  rig.probe.Publish(CommandTopic(0, 2), "ON");
  rig.probe.Publish(CommandTopic(0, 2), "SIDEWAYS");
  rig.server.Unplug(1, true);
  ASSERT_TRUE(rig.probe.WaitFor(Topic("home", "1/availability"), "offline", Soon()));
  rig.probe.Publish(CommandTopic(1, 0), "ON");

  std::map<std::string, std::string> samples;
  const bool seen = testsupport::Eventually(
      [&] {
        const HttpReply reply = gateway.Scrape();
        samples = Samples(reply.body);
        return reply.status == 200 && Value(samples, Relay(0, 1)) == 1 && Value(samples, Relay(0, 2)) == 1 &&
               Value(samples, "kestrova_commands_refused_total{reason=\"unreadable\"}") == 1 &&
               Value(samples, "kestrova_commands_refused_total{reason=\"unavailable\"}") == 1 &&
               Value(samples, "kestrova_board_link{server=\"home\",board=\"1\",state=\"answering\"}") == 0;
      },
      Soon(), milliseconds(100));
  ASSERT_TRUE(seen) << gateway.Scrape().body;
  EXPECT_EQ(Value(samples, "kestrova_server_online{server=\"home\"}"), 1);
  EXPECT_EQ(Value(samples, Relay(0, 0)), 0);
  EXPECT_EQ(Value(samples, "kestrova_board_link{server=\"home\",board=\"0\",state=\"answering\"}"), 1);
  EXPECT_EQ(samples.count(Relay(1, 0)), 0U) << "a pulled board's relays are unknown";
  EXPECT_GE(Value(samples, "kestrova_mqtt_messages_total{direction=\"in\"}"), 3);
  EXPECT_GE(Value(samples, "kestrova_mqtt_messages_total{direction=\"out\"}"), 16);  // at least each relay's state
  EXPECT_GE(Value(samples, "kestrova_http_requests_total{code=\"200\"}"), 1);  // the switch; a scrape counts once sent
  EXPECT_GE(Value(samples, "kestrova_http_requests_total{code=\"401\"}"), 1);
  EXPECT_EQ(Value(samples, "kestrova_session_reconnects_total{server=\"home\"}"), 0);

  // Two commands reached the server (the HTTP one and the MQTT one).
  const std::string histogram = "kestrova_command_duration_seconds";
  const double count = Value(samples, histogram + "_count{server=\"home\"}");
  EXPECT_GE(count, 2);
  EXPECT_GT(Value(samples, histogram + "_sum{server=\"home\"}"), 0);
  EXPECT_EQ(Value(samples, histogram + "_bucket{server=\"home\",le=\"+Inf\"}"), count);
  double previous = 0;
  for (const char* le : {"0.0005", "0.001", "0.005", "0.05", "0.5", "1", "10", "+Inf"}) {
    const double bucket = Value(samples, histogram + "_bucket{server=\"home\",le=\"" + std::string(le) + "\"}");
    EXPECT_GE(bucket, previous) << le;
    previous = bucket;
  }

  const auto verdict = Promtool(gateway.Scrape().body);
  EXPECT_EQ(verdict.first, 0) << verdict.second;

  // A server that goes away and comes back is one reconnection.
  rig.server.Restart();
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        samples = Samples(gateway.Scrape().body);
        return Value(samples, "kestrova_session_reconnects_total{server=\"home\"}") == 1 &&
               Value(samples, "kestrova_server_online{server=\"home\"}") == 1;
      },
      testsupport::Generous(milliseconds(15000)), milliseconds(100)))
      << gateway.Scrape().body;
}

// A real Prometheus on a loopback port of its own, with its storage in a
// temporary directory, scraping the gateway every second.
class Prometheus {
 public:
  // password empty: no credentials.
  Prometheus(unsigned short target, const std::string& user, const std::string& password)
      : port_(testsupport::FreeTcpPort()) {
    std::string config =
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: kestrova\n    static_configs:\n      - targets: ['127.0.0.1:" +
        std::to_string(target) + "']\n";
    if (!password.empty()) {
      config += "    basic_auth:\n      username: " + user +
                "\n      password_file: " + dir_.WriteFile("password", password) + "\n";
    }
    Process::Options options;
    options.throughEmulator = false;
    options.workingDirectory = dir_.Path();
    process_ = std::make_unique<Process>(
        "/usr/bin/prometheus",
        std::vector<std::string>{"--config.file=" + dir_.WriteFile("prometheus.yml", config),
                                 "--storage.tsdb.path=" + dir_.MakeDir("data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        options);
  }
  ~Prometheus() { process_->Kill(); }

  // The answer of its query API to query (a plain metric name); status 0
  // until it listens.
  HttpReply Query(const std::string& query) {
    try {
      return testsupport::HttpRequest(port_, "GET", "/api/v1/query?query=" + query);
    } catch (const std::exception& e) {
      HttpReply none;
      none.body = e.what();
      return none;
    }
  }
  std::string Log() const { return process_->Output(Stream::Stderr); }

 private:
  testsupport::TempDir dir_{"kestrova-prometheus-"};
  unsigned short port_;
  std::unique_ptr<Process> process_;
};

TEST(GatewayMetrics, RealPrometheusReadsTheGatewaysServers) {
  for (const char* metrics : {"open", "login"}) {
    SCOPED_TRACE(std::string("Metrics=\"") + metrics + "\"");
    MetricsRig gateway(metrics);
    const bool open = std::string(metrics) == "open";
    Prometheus prometheus(gateway.Port(), kViewer, open ? "" : kViewerPassword);
    HttpReply reply;
    const bool shown = testsupport::Eventually(
        [&] {
          reply = prometheus.Query("kestrova_server_online");
          return reply.status == 200 && reply.body.find("\"server\":\"home\"") != std::string::npos &&
                 reply.body.find(",\"1\"]") != std::string::npos;
        },
        testsupport::Generous(milliseconds(60000)), milliseconds(250));
    EXPECT_TRUE(shown) << reply.status << " " << reply.body << "\n" << prometheus.Log();
    // Its scrapes were the gateway's 200s, not refusals.
    reply = prometheus.Query("up");
    EXPECT_NE(reply.body.find("\"job\":\"kestrova\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(",\"1\"]"), std::string::npos) << reply.body;
  }
}

}  // namespace
