#include "HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "HttpApi.h"
#include "Json.h"
#include "Metrics.h"
#include "WebPage.h"
#include "SystemError.h"

namespace kestrova::gateway {

struct HttpServer::EventStream {
  HttpServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  std::mutex mutex;
  std::string pending;     // not yet handed to the library
  bool suspended = false;  // waiting for pending to fill
  bool closing = false;    // end the stream once pending is out
};

struct HttpServer::ConnectionState {
  ConnectionGuard::Connection* guarded = nullptr;
  FrontEndCounters* counters = nullptr;  // the server's, for each answer sent
  bool nulInTarget = false;              // the request's target had an escaped NUL
  bool requestLineSeen = false;          // the library split a request line of this connection
};

struct HttpServer::Request {
  std::string body;
  std::size_t discarded = 0;  // body bytes dropped past the limit
  bool answered = false;      // a response was queued before the body was complete
};

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kApiPrefix[] = "/api/v1";
constexpr std::size_t kApiPrefixLength = sizeof kApiPrefix - 1;
constexpr char kCookieName[] = "kestrova_session";
constexpr char kJson[] = "application/json; charset=utf-8";
constexpr char kPagePolicy[] =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

HttpServer::ConnectionState* StateOfConnection(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<HttpServer::ConnectionState*>(info->socket_context);
}

// Every answer is counted by its status once it is queued.
void CountAnswer(MHD_Connection* connection, unsigned status) {
  const HttpServer::ConnectionState* open = StateOfConnection(connection);
  if (open != nullptr && open->counters != nullptr) open->counters->HttpAnswered(status);
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                const Headers& headers = {}) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  for (const auto& header : headers) MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) CountAnswer(connection, status);
  return queued;
}

MHD_Result SendApi(MHD_Connection* connection, const ApiResponse& answer, Headers headers = {}) {
  if (!answer.allow.empty()) headers.emplace_back(MHD_HTTP_HEADER_ALLOW, answer.allow);
  return Send(connection, static_cast<unsigned>(answer.status), answer.body, kJson, headers);
}

std::string HeaderValue(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value == nullptr ? std::string() : std::string(value);
}

struct QueryCollector {
  std::vector<std::pair<std::string, std::string>>* into;
  bool tooMany = false;
};

MHD_Result CollectQuery(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* collector = static_cast<QueryCollector*>(cls);
  if (collector->into->size() >= kMaxQueryParameters) {
    collector->tooMany = true;
    return MHD_NO;
  }
  collector->into->emplace_back(key == nullptr ? "" : key, value == nullptr ? "" : value);
  return MHD_YES;
}

// The request's query parameters, in order (their size is bounded by the
// connection's memory); false when there are more than kMaxQueryParameters.
bool QueryOf(MHD_Connection* connection, std::vector<std::pair<std::string, std::string>>* query) {
  QueryCollector collector{query};
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &collector);
  return !collector.tooMany;
}

// The client's address as text; connections without one share "".
std::string PeerAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

MHD_Result SendTooMany(MHD_Connection* connection, std::chrono::seconds wait) {
  return SendApi(connection, ApiError(429, "too many wrong passwords; try again later"),
                 {{MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(wait.count())}});
}

// application/json, with or without parameters such as a charset.
bool IsJsonType(std::string type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "application/json";
}

bool IsRead(const std::string& method) { return method == "GET" || method == "HEAD"; }

MHD_Result CollectContentLength(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  if (key != nullptr && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    static_cast<std::vector<std::string>*>(cls)->emplace_back(value == nullptr ? "" : value);
  }
  return MHD_YES;
}

// Two different lengths: a proxy in front may have framed the body by the
// other one, so the request cannot be trusted at all.
bool ConflictingLengths(MHD_Connection* connection) {
  std::vector<std::string> lengths;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectContentLength, &lengths);
  for (const std::string& length : lengths) {
    if (length != lengths.front()) return true;
  }
  return false;
}

// Whether the peer sent something and got nothing back, as far as the
// kernel tells; nullopt where it does not (an old kernel, an emulator).
std::optional<bool> SentButGotNothing(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received > 0 && info.tcpi_bytes_sent == 0;
}

// The library closes a connection whose request line has no target without
// a word; the client deserves its 400 like any other malformed request.
void RefuseUnreadableRequest(int fd) {
  static const std::string body = "{\"error\":\"malformed request line\",\"status\":400}";
  const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: " + std::string(kJson) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                             body;
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Wipe(std::string& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

// The page's static files: path, type, content.
struct StaticFile {
  const char* path;
  const char* type;
  const std::string& (*content)();
};

const StaticFile kStaticFiles[] = {
    {"/", "text/html; charset=utf-8", PageHtml},
    {"/app.css", "text/css; charset=utf-8", PageCss},
    {"/app.js", "text/javascript; charset=utf-8", PageScript},
    {"/api/v1/openapi.json", kJson, OpenApiJson},
};

}  // namespace

struct HttpServer::Glue {
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* /*version*/, const char* uploadData, std::size_t* uploadSize, void** state) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* request = static_cast<Request*>(*state);
    ConnectionState* open = StateOf(connection);
    if (request == nullptr) {
      request = new Request;  // deleted in Completed
      *state = request;
      if (open != nullptr && open->nulInTarget) {
        request->answered = true;  // an error, sent at once: the deadline still runs
        return SendApi(connection, ApiError(400, "escaped NUL in the request target"), {{"Connection", "close"}});
      }
      if (ConflictingLengths(connection)) {
        request->answered = true;  // an error, sent at once: the deadline still runs
        return SendApi(connection, ApiError(400, "conflicting Content-Length headers"), {{"Connection", "close"}});
      }
      // A declared oversized body is refused before a byte of it is read.
      const std::string length = HeaderValue(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (!length.empty() && (length.size() > 9 || std::strtoul(length.c_str(), nullptr, 10) > kMaxRequestBody)) {
        request->answered = true;  // an error, sent at once: the deadline still runs
        return SendApi(connection, ApiError(413, "request body too large"));
      }
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      const std::size_t size = *uploadSize;
      *uploadSize = 0;
      if (request->answered) return MHD_YES;
      if (request->body.size() + size <= kMaxRequestBody) {
        request->body.append(uploadData, size);
        return MHD_YES;
      }
      // A body without a declared length that grows too large: the library
      // answers only once the body is in, so the rest is read and dropped,
      // up to a bound past which the connection is simply closed.
      request->discarded += size;
      request->body.clear();
      return request->discarded <= kMaxDiscardedBody ? MHD_YES : MHD_NO;
    }
    if (request->discarded > 0) {
      request->answered = true;  // an error, sent at once: the deadline still runs
      return SendApi(connection, ApiError(413, "request body too large"));
    }
    if (request->answered) return MHD_YES;
    server->BeginAnswer(connection, *request);
    return static_cast<MHD_Result>(server->Handle(connection, url, method, *request));
  }

  static void Completed(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode /*reason*/) {
    delete static_cast<Request*>(*state);
    *state = nullptr;
    if (ConnectionState* open = StateOf(connection)) {
      open->nulInTarget = false;
      static_cast<HttpServer*>(cls)->connections_.Answered(open->guarded);
    }
  }

  static ConnectionState* StateOf(MHD_Connection* connection) { return StateOfConnection(connection); }

  static void Notify(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      auto* open = new ConnectionState;  // deleted when the connection closes
      open->counters = &server->counters_;
      open->guarded = server->connections_.Opened(fd == nullptr ? -1 : fd->connect_fd,
                                                  address == nullptr ? nullptr : address->client_addr);
      *socketContext = open;
      return;
    }
    auto* open = static_cast<ConnectionState*>(*socketContext);
    if (open == nullptr) return;
    // Still open for writing here: the library closes the socket after this
    // call, and in turbo mode does not shut it down first.
    // Without the kernel's counts: the library answers every request line it
    // can split itself, and those are the ones it reports to RequestLine.
    if (fd != nullptr && !server->tls_ && !server->connections_.EverAnswered(open->guarded) &&
        !server->connections_.Dropped(open->guarded) &&
        SentButGotNothing(fd->connect_fd).value_or(!open->requestLineSeen)) {
      RefuseUnreadableRequest(fd->connect_fd);
      server->counters_.HttpAnswered(400);
    }
    server->connections_.Closed(open->guarded);
    delete open;
    *socketContext = nullptr;
  }

  static void* RequestLine(void* /*cls*/, const char* /*uri*/, MHD_Connection* connection) {
    if (ConnectionState* open = StateOf(connection)) open->requestLineSeen = true;
    return nullptr;  // Access starts each request from nothing
  }

  // The library's own unescaping, except that a target with an escaped NUL
  // is marked for a 400 rather than cut short at the NUL.
  static std::size_t Unescape(void* /*cls*/, MHD_Connection* connection, char* text) {
    const std::size_t size = MHD_http_unescape(text);
    if (std::memchr(text, '\0', size) != nullptr) {
      if (ConnectionState* open = StateOf(connection)) open->nulInTarget = true;
    }
    return size;
  }

  static ssize_t Reader(void* cls, std::uint64_t /*position*/, char* buffer, std::size_t max) {
    auto* stream = static_cast<EventStream*>(cls);
    std::lock_guard<std::mutex> lock(stream->mutex);
    if (!stream->pending.empty()) {
      const std::size_t count = std::min(max, stream->pending.size());
      // The library's buffer holds bytes, not a string: no terminator.
      std::memcpy(buffer, stream->pending.data(), count);  // NOLINT(bugprone-not-null-terminated-result)
      stream->pending.erase(0, count);
      return static_cast<ssize_t>(count);
    }
    if (stream->closing) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: park the connection until Broadcast wakes it.
    stream->suspended = true;
    MHD_suspend_connection(stream->connection);
    return 0;
  }

  static void Freed(void* cls) {
    auto* stream = static_cast<EventStream*>(cls);
    HttpServer* server = stream->server;
    std::shared_ptr<EventStream> owned;
    std::lock_guard<std::mutex> lock(server->streamsMutex_);
    for (const auto& candidate : server->streams_) {
      if (candidate.get() == stream) owned = candidate;
    }
    server->streams_.erase(owned);
  }
};

HttpServer::HttpServer(Fleet& fleet, const UserStore& users, HttpSettings settings, TlsPem pem,
                       FrontEndCounters* counters)
    : fleet_(fleet),
      users_(users),
      settings_(std::move(settings)),
      pem_(std::move(pem)),
      counters_(counters != nullptr ? *counters : ownCounters_),
      connections_(LimitsFor(settings_.maxClients)) {}

std::string HttpServer::CookieAttributes() const {
  // Over HTTPS the browser must never send the cookie in the clear.
  return tls_ ? "; Path=/; HttpOnly; SameSite=Strict; Secure" : "; Path=/; HttpOnly; SameSite=Strict";
}

void HttpServer::BeginAnswer(MHD_Connection* connection, Request& request) {
  request.answered = true;
  if (ConnectionState* open = Glue::StateOf(connection)) connections_.Answering(open->guarded);
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(settings_.port));
  const std::string where = settings_.address + ":" + std::to_string(settings_.port);
  if (inet_pton(AF_INET, settings_.address.c_str(), &address.sin_addr) != 1) {
    *error = "HTTP address " + settings_.address + " is not an IPv4 address";
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot open a socket for HTTP: ") + SystemErrorText(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    const int cause = errno;
    ::close(fd);
    *error = "cannot listen for HTTP on " + where + ": " + SystemErrorText(cause) +
             (cause == EADDRINUSE ? " (another program uses this port; choose another Port in the Http element)" : "");
    return false;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(bound.sin_port);

  tls_ = settings_.Tls();
  // The library copies neither: pem_ keeps them alive while it runs.
  MHD_OptionItem tls[] = {
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(pem_.key.c_str())},
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(pem_.certificate.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  connections_.Start();
  // From here on the daemon owns the listening socket and closes it.
  // Turbo: among other things the library then closes a connection without
  // shutting its sending side down first, which leaves room for the 400 that
  // Notify sends for a request line the library could not split.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO |
          (tls_ ? MHD_USE_TLS : 0),
      0, nullptr, nullptr, &Glue::Access, this, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(kWorkerThreads), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(settings_.maxClients), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(kConnectionTimeoutSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<std::size_t>(kConnectionMemory), MHD_OPTION_NOTIFY_COMPLETED, &Glue::Completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Glue::Notify, this, MHD_OPTION_URI_LOG_CALLBACK, &Glue::RequestLine, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &Glue::Unescape, this, MHD_OPTION_ARRAY, tls_ ? tls : &tls[2], MHD_OPTION_END);
  if (daemon_ == nullptr) {
    connections_.Stop();
    ::close(fd);
    *error = "cannot start the HTTP server on " + where;
    return false;
  }
  subscription_ = fleet_.Subscribe([this](const Change& change) { OnChange(change); });
  keepAlive_ = std::thread([this] { KeepAliveLoop(); });
  return true;
}

void HttpServer::Stop() {
  if (daemon_ == nullptr) return;
  fleet_.Unsubscribe(subscription_);
  {
    std::lock_guard<std::mutex> lock(keepAliveMutex_);
    stopping_ = true;
  }
  keepAliveWake_.notify_all();
  keepAlive_.join();
  // Every stream ends; suspended ones are woken first, as the library asks.
  std::vector<MHD_Connection*> wake;
  {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    streamsClosed_ = true;
    for (const auto& stream : streams_) {
      std::lock_guard<std::mutex> streamLock(stream->mutex);
      stream->closing = true;
      if (stream->suspended) {
        stream->suspended = false;
        wake.push_back(stream->connection);
      }
    }
  }
  for (MHD_Connection* connection : wake) MHD_resume_connection(connection);
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  connections_.Stop();
}

int HttpServer::Handle(MHD_Connection* connection, const std::string& path, const std::string& method,
                       const Request& request) {
  for (const auto& file : kStaticFiles) {
    if (path != file.path) continue;
    if (!IsRead(method))
      return SendApi(connection, [] {
        ApiResponse answer = ApiError(405, "method not allowed here");
        answer.allow = "GET";
        return answer;
      }());
    return Send(connection, MHD_HTTP_OK, file.content(), file.type,
                {{"Content-Security-Policy", kPagePolicy}, {"X-Frame-Options", "DENY"}});
  }
  if (path == "/metrics") return ServeMetrics(connection, method);
  if (path.compare(0, kApiPrefixLength, kApiPrefix) != 0 ||
      (path.size() > kApiPrefixLength && path[kApiPrefixLength] != '/')) {
    return SendApi(connection, ApiError(404, "no such resource"));
  }
  const std::string below = path.substr(kApiPrefixLength);
  if (below == "/login") {
    if (method != "POST") {
      ApiResponse answer = ApiError(405, "method not allowed here");
      answer.allow = "POST";
      return SendApi(connection, answer);
    }
    return Login(connection, request);
  }

  bool hadCookie = false;
  std::chrono::seconds wait{0};
  std::optional<Caller> caller = Authenticate(connection, hadCookie, &wait);
  if (!caller) return Unauthorized(connection, hadCookie, wait);
  if (ConnectionState* open = Glue::StateOf(connection)) connections_.Proven(open->guarded);
  // A cookie goes with any request a browser makes, so a switching request on
  // a cookie must also carry a header that only the page's own script sends.
  if (caller->viaSession && !IsRead(method) && HeaderValue(connection, "X-Requested-With").empty()) {
    return SendApi(connection, ApiError(403, "missing X-Requested-With header"));
  }
  if (below == "/logout" && method == "POST") return Logout(connection);
  if (below == "/me" && IsRead(method)) {
    JsonWriter json;
    json.BeginObject().Key("user").String(caller->user).Key("role").String(RoleName(caller->role)).EndObject();
    return Send(connection, MHD_HTTP_OK, json.Text(), kJson);
  }
  if (below == "/events") {
    if (!IsRead(method)) {
      ApiResponse answer = ApiError(405, "method not allowed here");
      answer.allow = "GET";
      return SendApi(connection, answer);
    }
    return ServeEvents(connection);
  }
  ApiRequest api{method, below, request.body, caller->role, caller->user, {}};
  if (!QueryOf(connection, &api.query)) {
    return SendApi(connection, ApiError(400, "more than " + std::to_string(kMaxQueryParameters) + " query parameters"));
  }
  return SendApi(connection, HandleApi(fleet_, api));
}

int HttpServer::Unauthorized(MHD_Connection* connection, bool hadCookie, std::chrono::seconds wait) {
  if (wait.count() > 0) return SendTooMany(connection, wait);
  Headers headers;
  // The page handles its own login; a challenge would pop up the browser's dialog.
  if (!hadCookie && HeaderValue(connection, "X-Requested-With").empty()) {
    headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"Kestrova\", charset=\"UTF-8\"");
  }
  return SendApi(connection, ApiError(401, "wrong or missing credentials"), headers);
}

// The metrics take the API's credentials unless the settings open them; any
// user may read them, whatever the role.
int HttpServer::ServeMetrics(MHD_Connection* connection, const std::string& method) {
  if (!settings_.metricsOpen) {
    bool hadCookie = false;
    std::chrono::seconds wait{0};
    if (!Authenticate(connection, hadCookie, &wait)) return Unauthorized(connection, hadCookie, wait);
    if (ConnectionState* open = Glue::StateOf(connection)) connections_.Proven(open->guarded);
  }
  if (!IsRead(method)) {
    ApiResponse answer = ApiError(405, "method not allowed here");
    answer.allow = "GET";
    return SendApi(connection, answer);
  }
  return Send(connection, MHD_HTTP_OK, RenderMetrics(fleet_.Snapshot(), fleet_.Counts(), counters_.Read()),
              kMetricsContentType);
}

std::optional<HttpServer::Caller> HttpServer::Authenticate(MHD_Connection* connection, bool& hadCookie,
                                                           std::chrono::seconds* wait) {
  const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kCookieName);
  hadCookie = cookie != nullptr;
  if (cookie != nullptr) {
    if (auto holder = sessions_.Find(cookie, std::chrono::steady_clock::now())) {
      return Caller{holder->user, holder->role, true};
    }
  }
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  if (user == nullptr) {
    if (password != nullptr) MHD_free(password);
    return std::nullopt;
  }
  std::string name(user);
  std::string secret(password == nullptr ? "" : password);
  MHD_free(user);
  if (password != nullptr) {
    std::memset(password, 0, std::strlen(password));
    MHD_free(password);
  }
  std::optional<Role> role = CheckPassword(connection, name, secret, wait);
  Wipe(secret);
  if (!role) return std::nullopt;
  return Caller{name, *role, false};
}

std::optional<Role> HttpServer::CheckPassword(MHD_Connection* connection, const std::string& user,
                                              const std::string& password, std::chrono::seconds* wait) {
  const std::string address = PeerAddress(connection);
  const auto left = passwords_.Begin(address, std::chrono::steady_clock::now());
  if (left.count() > 0) {
    *wait = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
    return std::nullopt;
  }
  std::optional<Role> role = users_.Check(user, password);
  passwords_.End(address, !role, std::chrono::steady_clock::now());
  return role;
}

std::string HttpServer::NewSession(const std::string& user, Role role) {
  return sessions_.Open(user, role, std::chrono::steady_clock::now());
}

int HttpServer::Login(MHD_Connection* connection, const Request& request) {
  // Only the page's own script sends this header and a JSON body; a form
  // on another site could otherwise log the browser in as its own user.
  if (HeaderValue(connection, "X-Requested-With").empty()) {
    return SendApi(connection, ApiError(403, "missing X-Requested-With header"));
  }
  if (!IsJsonType(HeaderValue(connection, MHD_HTTP_HEADER_CONTENT_TYPE))) {
    return SendApi(connection, ApiError(415, "body must be application/json"));
  }
  auto body = ParseJson(request.body);
  const JsonValue* user = body ? body->Find("user") : nullptr;
  const JsonValue* password = body ? body->Find("password") : nullptr;
  if (user == nullptr || password == nullptr || user->type != JsonValue::Type::String ||
      password->type != JsonValue::Type::String) {
    return SendApi(connection, ApiError(400, "body must be {\"user\": ..., \"password\": ...}"));
  }
  std::chrono::seconds wait{0};
  std::optional<Role> role = CheckPassword(connection, user->string, password->string, &wait);
  if (wait.count() > 0) return SendTooMany(connection, wait);
  if (!role) return SendApi(connection, ApiError(401, "wrong user name or password"));
  const std::string token = NewSession(user->string, *role);
  if (token.empty()) return SendApi(connection, ApiError(503, "too many page sessions"));
  JsonWriter json;
  json.BeginObject().Key("user").String(user->string).Key("role").String(RoleName(*role)).EndObject();
  return Send(connection, MHD_HTTP_OK, json.Text(), kJson,
              {{MHD_HTTP_HEADER_SET_COOKIE, std::string(kCookieName) + "=" + token + CookieAttributes()}});
}

int HttpServer::Logout(MHD_Connection* connection) {
  if (const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kCookieName)) {
    sessions_.Close(cookie);
  }
  JsonWriter json;
  json.BeginObject().Key("ok").Bool(true).EndObject();
  return Send(connection, MHD_HTTP_OK, json.Text(), kJson,
              {{MHD_HTTP_HEADER_SET_COOKIE, std::string(kCookieName) + "=" + CookieAttributes() + "; Max-Age=0"}});
}

int HttpServer::ServeEvents(MHD_Connection* connection) {
  auto stream = std::make_shared<EventStream>();
  stream->server = this;
  stream->connection = connection;
  {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    if (streamsClosed_) return SendApi(connection, ApiError(503, "shutting down"));
    streams_.insert(stream);
  }
  // Registered before the snapshot is taken, so no change falls between the
  // two; one queued meanwhile comes after the snapshot and is already in it.
  const std::string start = "retry: 2000\n\n" + RenderSnapshotEvent(fleet_.Snapshot());
  {
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->pending.insert(0, start);
  }
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Glue::Reader, stream.get(), &Glue::Freed);
  if (response == nullptr) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    streams_.erase(stream);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Accel-Buffering", "no");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);  // Freed runs when the library lets go of it
  if (queued == MHD_YES) CountAnswer(connection, MHD_HTTP_OK);
  return queued;
}

void HttpServer::Broadcast(const std::string& message) {
  std::vector<MHD_Connection*> wake;
  {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (const auto& stream : streams_) {
      std::lock_guard<std::mutex> streamLock(stream->mutex);
      if (stream->closing) continue;
      if (stream->pending.size() + message.size() > kMaxPendingEvents) {
        stream->closing = true;  // a client this far behind reconnects and starts afresh
        stream->pending.clear();
      } else {
        stream->pending += message;
      }
      if (stream->suspended) {
        stream->suspended = false;
        wake.push_back(stream->connection);
      }
    }
  }
  // Outside the locks: a connection stays parked (and so alive) until resumed.
  for (MHD_Connection* connection : wake) MHD_resume_connection(connection);
}

void HttpServer::KeepAliveLoop() {
  std::unique_lock<std::mutex> lock(keepAliveMutex_);
  while (!stopping_) {
    keepAliveWake_.wait_for(lock, std::chrono::seconds(settings_.keepAliveSeconds));
    if (stopping_) break;
    lock.unlock();
    Broadcast(": keep-alive\n\n");
    lock.lock();
  }
}

void HttpServer::OnChange(const Change& change) {
  std::string message = RenderChangeEvent(change);
  if (change.kind == Change::Kind::ServerOnline) message += RenderSnapshotEvent(fleet_.Snapshot());
  Broadcast(message);
}

}  // namespace kestrova::gateway
