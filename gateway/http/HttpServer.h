// HttpServer: the gateway's web page and JSON API over libmicrohttpd.
//
// Owns the listening socket, the library's daemon (a small pool of worker
// threads polling all connections), the logged-in page sessions and the open
// event streams. Event streams are suspended connections woken when a change
// arrives from the Fleet, so a waiting browser costs no thread; a keep-alive
// thread writes a comment line on every stream now and then, which also finds
// clients that went away. Access: the page and the API description are open;
// everything else needs HTTP Basic credentials or the page's session cookie,
// and switching needs the operate role. /metrics (Prometheus text) takes any
// user, or nobody when the settings open it. With a certificate in the settings it
// serves HTTPS only and the cookie is Secure. Connection slots and request
// deadlines are the ConnectionGuard's (HttpConnections.h). Password checks
// are slowed per client address (PasswordThrottle); page sessions live in
// PageSessions.
//
// Thread-safety: Start and Stop on one thread; the rest is internal. The Fleet
// and the UserStore must outlive the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Fleet.h"
#include "FrontEndCounters.h"
#include "HttpConnections.h"
#include "GatewaySettings.h"
#include "HttpTls.h"
#include "PageSessions.h"
#include "PasswordThrottle.h"
#include "Users.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kestrova::gateway {

constexpr std::size_t kMaxRequestBody = 4096;
constexpr std::size_t kMaxDiscardedBody = std::size_t{64} * 1024;   // read and dropped before a 413
constexpr std::size_t kMaxPendingEvents = std::size_t{256} * 1024;  // a stream that falls further behind is closed
constexpr unsigned kWorkerThreads = 4;
constexpr unsigned kConnectionTimeoutSeconds = 10;                 // slow or idle clients
constexpr std::size_t kConnectionMemory = std::size_t{32} * 1024;  // headers and buffers per connection

class HttpServer {
 public:
  // counters: where the answers are counted and the MQTT side's counts are
  // read for /metrics; null for counts of the server's own.
  HttpServer(Fleet& fleet, const UserStore& users, HttpSettings settings, TlsPem pem,
             FrontEndCounters* counters = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; false with a clear message in *error (address
  // in use, address not available, ...).
  bool Start(std::string* error);
  // Ends every event stream and stops serving. Idempotent.
  void Stop();

  unsigned short Port() const { return port_; }

  struct EventStream;      // one open event stream
  struct Request;          // one request being read
  struct ConnectionState;  // one open connection

 private:
  struct Glue;  // the library's callbacks
  friend struct Glue;

  struct Caller {
    std::string user;
    Role role = Role::ReadOnly;
    bool viaSession = false;  // the page's cookie rather than Basic credentials
  };

  // Marks the whole request in and being answered: its connection is out of
  // the request deadline until the answer is complete (an event stream: for
  // as long as it runs).
  void BeginAnswer(MHD_Connection* connection, Request& request);
  // What follows the session cookie's value in Set-Cookie.
  std::string CookieAttributes() const;
  int Handle(MHD_Connection* connection, const std::string& path, const std::string& method, const Request& request);
  int Login(MHD_Connection* connection, const Request& request);
  int Logout(MHD_Connection* connection);
  // The 429 or 401 for a request without a caller (see Authenticate).
  int Unauthorized(MHD_Connection* connection, bool hadCookie, std::chrono::seconds wait);
  int ServeMetrics(MHD_Connection* connection, const std::string& method);
  int ServeEvents(MHD_Connection* connection);
  // Who calls, from the session cookie or Basic credentials; hadCookie tells
  // whether a (perhaps stale) cookie came, and *wait is set when the
  // caller's address must wait before its password is checked.
  std::optional<Caller> Authenticate(MHD_Connection* connection, bool& hadCookie, std::chrono::seconds* wait);
  // The password check for a request from connection's address, unless
  // that address must wait first (then *wait is set).
  std::optional<Role> CheckPassword(MHD_Connection* connection, const std::string& user, const std::string& password,
                                    std::chrono::seconds* wait);
  std::string NewSession(const std::string& user, Role role);

  void Broadcast(const std::string& message);
  void KeepAliveLoop();
  void OnChange(const Change& change);

  Fleet& fleet_;
  const UserStore& users_;
  HttpSettings settings_;
  TlsPem pem_;  // empty for plain HTTP
  FrontEndCounters ownCounters_;
  FrontEndCounters& counters_;  // ownCounters_ unless the constructor was given some
  ConnectionGuard connections_;
  MHD_Daemon* daemon_ = nullptr;
  unsigned short port_ = 0;
  bool tls_ = false;
  int subscription_ = -1;

  PageSessions sessions_;
  PasswordThrottle passwords_;

  std::mutex streamsMutex_;
  std::set<std::shared_ptr<EventStream>> streams_;
  bool streamsClosed_ = false;  // under streamsMutex_

  std::mutex keepAliveMutex_;
  bool stopping_ = false;  // under keepAliveMutex_
  std::condition_variable keepAliveWake_;
  std::thread keepAlive_;
};

}  // namespace kestrova::gateway
