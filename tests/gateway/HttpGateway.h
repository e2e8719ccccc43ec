// HttpGateway: the real kestrova-gateway process with its HTTP front end on,
// in front of a real kestrovad on simulated boards, and a small HTTP client
// that sends exactly the bytes a test gives it.
//
// HttpGateway owns the users file (in a temporary directory of its own) and
// a RunningGateway (RunningGateway.h) whose settings turn HTTP on;
// RunningServer (RunningServer.h) owns the server. Not shared between threads, except that separate HTTP
// requests may run on separate threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RunningGateway.h"
#include "Process.h"
#include "RawClient.h"
#include "TempDir.h"

namespace testsupport {

struct HttpUser {
  std::string name;
  std::string password;
  std::string role;  // "operate" or "read-only"
};

struct HttpGatewayOptions {
  std::string serverName = "main";
  std::vector<HttpUser> users = {{"op", "op-secret", "operate"}, {"viewer", "view-secret", "read-only"}};
  int keepAliveSeconds = 15;
  int pollMs = 100;
  bool withUsersFile = true;
  bool https = false;  // a certificate of its own (TestCertificate), HTTPS only
};

class HttpGateway {
 public:
  HttpGateway(RunningServer& server, HttpGatewayOptions options = {});
  ~HttpGateway();
  HttpGateway(const HttpGateway&) = delete;
  HttpGateway& operator=(const HttpGateway&) = delete;

  unsigned short Port() const { return port_; }
  std::string BaseUrl() const;  // http://... or https://...
  // With https: the certificate, which is its own CA, for clients to trust.
  std::string CertificateFile() const { return dir_.PathOf("cert.pem"); }
  Process& Gateway() { return gateway_->Gateway(); }
  // Stops the gateway with SIGTERM and checks that it ends cleanly (exit
  // status 0, no sanitizer report), which is how sanitizer builds see faults
  // in the gateway process.
  void ExpectCleanStop();
  // Waits until the gateway reports the server online with board's link answering.
  bool WaitForBoard(int board, bool available, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  HttpGatewayOptions options_;
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<RunningGateway> gateway_;
};

// Makes a self-signed certificate for 127.0.0.1 (its own CA) and its key
// with the openssl command; false with its message in *error when it fails.
bool MakeTestCertificate(const std::string& certificateFile, const std::string& keyFile, std::string* error);

// Whether the server answers line (a command of a newer protocol than it may
// speak): logs in, sends line and a GetCount, and looks for a reply before
// the RepCount. Commands it does not know get none.
bool ServerAnswers(RunningServer& server, const std::string& line);

struct HttpReply {
  int status = 0;                              // 0: no status line came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
};

// "Authorization: Basic ...\r\n" for user and password.
std::string BasicAuth(const std::string& user, const std::string& password);
// Parses a whole response (status line, headers, body).
HttpReply ParseHttpReply(const std::string& raw);
// Sends method path with the extra header lines (each ending in "\r\n"), a
// Content-Length body when body is not empty, and "Connection: close", then
// reads the whole answer.
HttpReply HttpRequest(unsigned short port, const std::string& method, const std::string& path,
                      const std::string& headers = {}, const std::string& body = {});
// Sends raw bytes as they are and reads until the gateway closes; from
// another loopback address (such as 127.0.0.2) when fromAddress is given.
HttpReply RawHttp(unsigned short port, const std::string& bytes,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(15000),
                  const std::string& fromAddress = {});
// A request through curl, trusting only caFile: curl's own arguments (method,
// credentials, body) in args. status 0 when curl failed (its message in body).
HttpReply CurlRequest(const std::string& url, const std::string& caFile, const std::vector<std::string>& args = {});
// The three-board layout with board 2 ("Garden") behind a link, so that the
// tests can pull it with RunningServer::Unplug(2, true): a board pulled by
// closing its pty alone leaves the server retrying a pty number that the
// kernel hands out again at once, to another test's board.
ServerOptions GardenBehindLink();

}  // namespace testsupport
