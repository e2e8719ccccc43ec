#include "HttpBench.h"

#include <microhttpd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "SimBoard.h"
#include "TempDir.h"
#include "Users.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 250;  // the gateway's default
constexpr int kClientCounts[] = {1, 50};
// Every client comes from one address and connects before it sends; the
// gateway gives one address half of the share of connections not yet
// authenticated, three quarters of MaxClients, so the bench's gateway takes
// more than the 50 clients need.
constexpr int kMaxClients = 256;
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-secret";
constexpr char kAuth[] = "Authorization: Basic YmVuY2g6YmVuY2gtc2VjcmV0\r\n";  // bench:bench-secret

// One keep-alive HTTP connection that sends requests in turn and reads each
// whole answer (Content-Length bodies only, which is what both servers send).
class HttpWorker : public LoadWorker {
 public:
  HttpWorker(std::uint16_t port, std::vector<std::string> requests)
      : fd_(ConnectLoopback(port)), requests_(std::move(requests)) {}

  void Step() override {
    const std::string& request = requests_[next_++ % requests_.size()];
    SendAll(fd_.Get(), request.data(), request.size());
    const int status = ReadAnswer();
    if (status != 200) throw BenchError("HTTP status " + std::to_string(status) + " for " + request.substr(0, 60));
  }

 private:
  void Fill() {
    char chunk[4096];
    const std::size_t got = RecvSome(fd_.Get(), chunk, sizeof chunk);
    if (got == 0) throw BenchError("the HTTP server closed the connection");
    buffer_.append(chunk, got);
  }

  int ReadAnswer() {
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) Fill();
    const int status = std::atoi(buffer_.substr(9, 3).c_str());
    std::size_t length = 0;
    const std::size_t field = buffer_.find("Content-Length: ");
    if (field != std::string::npos && field < headEnd) length = std::strtoul(buffer_.c_str() + field + 16, nullptr, 10);
    while (buffer_.size() < headEnd + 4 + length) Fill();
    buffer_.erase(0, headEnd + 4 + length);
    return status;
  }

  Fd fd_;
  std::vector<std::string> requests_;
  std::size_t next_ = 0;
  std::string buffer_;
};

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + kAuth + "\r\n"; }

std::string Post(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\n" + kAuth + "Content-Length: 0\r\n\r\n";
}

double Rate(std::uint16_t port, int clients, const std::vector<std::string>& requests, const LoadPlan& plan) {
  return RunClosedLoop(
             clients, [&] { return std::make_unique<HttpWorker>(port, requests); }, plan)
      .PerSecond();
}

// libmicrohttpd with the gateway's threading, answering every request with a
// small fixed JSON body: what the library itself costs.
class MinimalServer {
 public:
  MinimalServer() {
    Fd listener = ListenLoopback(0, 128);
    port_ = LocalPort(listener.Get());
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr, &Answer, nullptr,
                               MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener.Get()),
                               MHD_OPTION_THREAD_POOL_SIZE, 4u, MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_END);
    if (daemon_ == nullptr) throw BenchError("cannot start libmicrohttpd's minimal handler");
    listener.Release();  // the daemon closes it
  }
  ~MinimalServer() { MHD_stop_daemon(daemon_); }
  MinimalServer(const MinimalServer&) = delete;
  MinimalServer& operator=(const MinimalServer&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  static MHD_Result Answer(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                           std::size_t* uploadSize, void** state) {
    if (*state == nullptr) {  // headers only: wait for the body
      *state = &started_;
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    MHD_Response* response =
        MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  static constexpr char kBody[] = "{\"ok\":true}";
  static inline int started_ = 0;  // marks a request whose headers are in
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
};

class GatewayUnderTest {
 public:
  GatewayUnderTest(ServerUnderTest& server, const std::string& gatewayPath) {
    port_ = testsupport::FreeTcpPort();
    dir_.WriteFile("server.pass", server.Password() + "\n");
    dir_.WriteFile("users", kestrova::gateway::FormatUser(
                                kestrova::gateway::MakeUser(kUser, kestrova::gateway::Role::Operate, kPassword)) +
                                "\n");
    dir_.WriteFile("gateway.xml", "<Gateway>\n  <Server Name=\"bench\" Host=\"127.0.0.1\" Port=\"" +
                                      std::to_string(server.Port()) +
                                      "\" PasswordFile=\"server.pass\"/>\n"
                                      "  <Sessions PollMs=\"" +
                                      std::to_string(kPollMs) +
                                      "\"/>\n"
                                      "  <Http Port=\"" +
                                      std::to_string(port_) + "\" Users=\"users\" MaxClients=\"" +
                                      std::to_string(kMaxClients) + "\"/>\n</Gateway>\n");
    testsupport::Process::Options options;
    options.workingDirectory = dir_.Path();
    options.output = testsupport::Process::Options::Output::ToFile;
    options.outputFile = dir_.PathOf("gateway.log");
    child_ = StartChild(gatewayPath, {dir_.PathOf("gateway.xml")}, options);
    AwaitBoards();
  }
  std::uint16_t Port() const { return port_; }

 private:
  // Until both boards read as available through the API.
  void AwaitBoards() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (!child_->IsRunning()) throw BenchError("kestrova-gateway ended at start");
      try {
        Fd fd = ConnectLoopback(port_);
        const std::string request =
            "GET /api/v1/servers HTTP/1.1\r\nHost: b\r\nConnection: close\r\n" + std::string(kAuth) + "\r\n";
        SendAll(fd.Get(), request.data(), request.size());
        std::string answer;
        char chunk[4096];
        std::size_t got;
        while ((got = RecvSome(fd.Get(), chunk, sizeof chunk)) > 0) answer.append(chunk, got);
        std::size_t count = 0;
        for (std::size_t at = 0; (at = answer.find("\"available\":true", at)) != std::string::npos; ++at) ++count;
        if (count == 2) return;
      } catch (const BenchError&) {
        // not listening yet
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw BenchError("kestrova-gateway did not report both boards within 20 s");
  }

  testsupport::TempDir dir_{kTempDirPrefix};
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> child_;
};

// Reads the stream on fd into pending until text appears; returns what came
// up to and including it.
std::string ReadUntil(int fd, std::string& pending, const std::string& text) {
  std::size_t at;
  while ((at = pending.find(text)) == std::string::npos) {
    char chunk[4096];
    const std::size_t got = RecvSome(fd, chunk, sizeof chunk);
    if (got == 0) throw BenchError("the event stream ended");
    pending.append(chunk, got);
  }
  std::string head = pending.substr(0, at + text.size());
  pending.erase(0, at + text.size());
  return head;
}

Percentiles EventLatency(ServerUnderTest& server, std::uint16_t port, std::size_t samples) {
  Fd fd = ConnectLoopback(port);
  const std::string request = Get("/api/v1/events");
  SendAll(fd.Get(), request.data(), request.size());
  std::string pending;
  ReadUntil(fd.Get(), pending, "event: snapshot");
  ReadUntil(fd.Get(), pending, "\n\n");
  sim::SimBoard& board = server.Board(0);
  std::vector<double> ms;
  for (std::size_t i = 0; i < samples; ++i) {
    const bool on = (board.State() & 0x80) == 0;
    const std::string want = "\"board\":0,\"relay\":7,\"on\":" + std::string(on ? "true" : "false") + "}";
    // Spread the changes over the poll period, as changes at a board come.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 7)));
    const auto start = Clock::now();
    board.SetStateAtBoard(static_cast<unsigned char>(board.State() ^ 0x80));
    ReadUntil(fd.Get(), pending, want);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Summarize(ms);
}

}  // namespace

HttpFigures MeasureHttp(ServerUnderTest& server, const std::string& gatewayPath, bool quick, const LoadPlan& plan) {
  HttpFigures figures;
  figures.pollMs = kPollMs;
  GatewayUnderTest gateway(server, gatewayPath);
  figures.eventSamples = quick ? 3 : 60;
  figures.eventMs = EventLatency(server, gateway.Port(), figures.eventSamples);

  const std::vector<std::string> read = {Get("/api/v1/servers")};
  const std::vector<std::string> toggle = {Post("/api/v1/servers/bench/boards/1/relays/0/on"),
                                           Post("/api/v1/servers/bench/boards/1/relays/0/off")};
  MinimalServer minimal;
  for (const int clients : kClientCounts) {
    figures.gateway[{"read", clients}] = Rate(gateway.Port(), clients, read, plan);
    figures.gateway[{"switch", clients}] = Rate(gateway.Port(), clients, toggle, plan);
    figures.minimal[clients] = Rate(minimal.Port(), clients, read, plan);
  }
  return figures;
}

void AddHttpRows(Table& table, const HttpFigures& figures) {
  table.Section(
      "kestrova-gateway HTTP requests per second, closed loop, one keep-alive connection per client; "
      "reference: libmicrohttpd's minimal handler (fixed body) in the same run");
  for (const int clients : kClientCounts) {
    const std::string who = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    table.Add(Row{"GET /servers (all states), " + who, figures.gateway.at({"read", clients}),
                  figures.minimal.at(clients), Goal::None(), 0, ""});
    table.Add(Row{"POST relay on/off, " + who, figures.gateway.at({"switch", clients}), figures.minimal.at(clients),
                  Goal::None(), 0, ""});
  }
  table.Section("change at a simulated board to its event on the HTTP stream, ms (" +
                std::to_string(figures.eventSamples) + " changes; gateway poll period " +
                std::to_string(figures.pollMs) + " ms; the server's own poll period is in the MQTT rows)");
  table.Add(Row{"change at board -> HTTP event p50", figures.eventMs.p50, std::nullopt, Goal::None(), 1, ""});
  table.Add(Row{"change at board -> HTTP event p99", figures.eventMs.p99, std::nullopt, Goal::None(), 1, ""});
}

}  // namespace bench
