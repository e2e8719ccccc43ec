/*
 * Runs the gateway process for a test and talks HTTP to it. The constructor builds the users file,
 * an optional certificate and the settings text, starts the process and returns once it has
 * printed the expected line about its HTTP side. Requests go out either over a plain socket,
 * through RawHttp, or through curl for HTTPS; both routes end in ParseHttpReply, so tests see one
 * HttpReply form. A status of 0 stands for no usable reply.
 */
#include "HttpGateway.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "BoardOnSim.h"
#include "Users.h"

namespace testsupport {

HttpGateway::HttpGateway(RunningServer& server, HttpGatewayOptions options) : options_(std::move(options)) {
  // Picked before the start because the settings text, BaseUrl and the requests all need the same
  // number.
  port_ = FreeTcpPort();
  std::string users;
  for (const auto& user : options_.users) {
    // The least stretching the file accepts, so that tests log in quickly.
    users += kestrova::gateway::FormatUser(kestrova::gateway::MakeUser(
                 user.name, *kestrova::gateway::ParseRole(user.role), user.password, 1000)) +
             "\n";
  }
  // Written even when withUsersFile is false; in that case only the Users attribute is left out of
  // the Http element below.
  const std::string usersFile = dir_.WriteFile("users", users);
  std::string tls;
  if (options_.https) {
    std::string error;
    // The certificate and key are made before the process starts, since its settings name both
    // files.
    if (!MakeTestCertificate(CertificateFile(), dir_.PathOf("key.pem"), &error)) throw std::runtime_error(error);
    tls = " Certificate=\"" + CertificateFile() + "\" Key=\"" + dir_.PathOf("key.pem") + "\"";
  }
  GatewayOptions gateway;
  gateway.servers = {GatewayServer{options_.serverName, server.Port(), server.Password()}};
  gateway.extraXml = "<Sessions PollMs=\"" + std::to_string(options_.pollMs) +
                     "\" RetryMinMs=\"100\" RetryMaxMs=\"1000\"/>\n  <Http Address=\"127.0.0.1\" Port=\"" +
                     std::to_string(port_) + "\"" + (options_.withUsersFile ? " Users=\"" + usersFile + "\"" : "") +
                     " KeepAlive=\"" + std::to_string(options_.keepAliveSeconds) + "\"" + tls + "/>";
  gateway_ = std::make_unique<RunningGateway>(gateway);
  // Without a users file the HTTP side stays off, so the line that ends the wait differs. Waiting
  // for it here lets a test connect as soon as the constructor returns.
  const char* expect = options_.withUsersFile ? "web page and API at" : "HTTP off";
  if (!Gateway().WaitForLine(Stream::Stdout, expect, std::chrono::milliseconds(20000))) {
    throw std::runtime_error("kestrova-gateway did not start its HTTP side: " + Gateway().Output(Stream::Stderr));
  }
}

// Members go in reverse order of declaration, so gateway_ is destroyed before dir_, which holds
// the files its settings name.
HttpGateway::~HttpGateway() = default;

void HttpGateway::ExpectCleanStop() {
  Gateway().Signal(SIGTERM);
  // A failed ASSERT leaves only this function, before the exit code of a process that is still
  // running is asked for; the calling test goes on.
  ASSERT_TRUE(Gateway().Wait(std::chrono::milliseconds(20000))) << "kestrova-gateway did not stop";
  EXPECT_EQ(Gateway().ExitCode(), 0) << Gateway().Output(Stream::Stderr);
  EXPECT_EQ(Gateway().Output(Stream::Stderr).find("Sanitizer"), std::string::npos) << Gateway().Output(Stream::Stderr);
}

// The result ends in a slash, so a path is appended without its own leading one, as WaitForBoard
// does with substr(1).
std::string HttpGateway::BaseUrl() const {
  return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

bool HttpGateway::WaitForBoard(int board, bool available, std::chrono::milliseconds limit) {
  // The closing comma keeps board 1 from matching "index":12.
  const std::string want = "\"index\":" + std::to_string(board) + ",";
  const std::string path = "/api/v1/servers/" + options_.serverName + "/boards/" + std::to_string(board);
  return testsupport::Eventually(
      [&] {
        // Each attempt sends a new request as the first user, so options_.users must not be empty.
        HttpReply reply =
            options_.https
                ? CurlRequest(BaseUrl() + path.substr(1), CertificateFile(),
                              {"-u", options_.users[0].name + ":" + options_.users[0].password})
                : HttpRequest(port_, "GET", path, BasicAuth(options_.users[0].name, options_.users[0].password));
        return reply.status == 200 && reply.body.find(want) != std::string::npos &&
               reply.body.find(std::string("\"available\":") + (available ? "true" : "false")) != std::string::npos;
      },
      limit);
}

bool MakeTestCertificate(const std::string& certificateFile, const std::string& keyFile, std::string* error) {
  Process::Options options;
  options.throughEmulator = false;
  // -nodes leaves the key without a passphrase, so nothing prompts for one. The subjectAltName is
  // needed because TLS clients match an IP address against it.
  Process openssl(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", keyFile, "-out",
       certificateFile, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      options);
  if (!openssl.Wait(std::chrono::milliseconds(30000)) || openssl.ExitCode() != 0) {
    *error = "openssl req failed: " + openssl.Output(Stream::Stderr);
    return false;
  }
  return true;
}

HttpReply CurlRequest(const std::string& url, const std::string& caFile, const std::vector<std::string>& args) {
  Process::Options options;
  options.throughEmulator = false;
  // -i puts the status line and headers on stdout, where ParseHttpReply needs them. The limit of
  // 10 seconds is shorter than the 20 of the Wait below, so a slow request normally ends with
  // curl's own message.
  std::vector<std::string> all = {"-sS", "-i", "--max-time", "10", "--cacert", caFile};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  Process curl("/usr/bin/curl", all, options);
  // The exit alone is not enough: output may still be on its way through the pipe, and a reply cut
  // short would be parsed as if whole.
  if (!curl.Wait(std::chrono::milliseconds(20000)) || !curl.WaitForOutputEnd(std::chrono::milliseconds(5000))) {
    return HttpReply{0, {}, "curl did not finish"};
  }
  if (curl.ExitCode() != 0) return HttpReply{0, {}, curl.Output(Stream::Stderr)};
  return ParseHttpReply(curl.Output(Stream::Stdout));
}

bool ServerAnswers(RunningServer& server, const std::string& line) {
  RawClient client(server.Port());
  (void)client.LogIn(server.Password());
  // GetCount is the end mark: an unknown line gets no reply, so without it the read would have
  // nothing to stop at. Text longer than the 8 characters of "RepCount" means that something came
  // first.
  client.Send(line + "\nGetCount\n");
  const std::string reply = client.ReadUntil("RepCount");
  return reply.size() > std::string("RepCount").size();
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string text = user + ":" + password;
  std::string out;
  // Three bytes become four characters of six bits each: "a:b" is 61 3A 62 in hex and gives
  // "YTpi". A last group of one byte, such as "x", gives "eA==", and one of two bytes gets a
  // single "=".
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The cast stops a byte above 127 from being sign-extended over the other bits where char is
    // signed.
    unsigned value = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) value |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) value |= static_cast<unsigned char>(text[i + 2]);
    out += table[(value >> 18) & 63];
    out += table[(value >> 12) & 63];
    out += i + 1 < text.size() ? table[(value >> 6) & 63] : '=';
    out += i + 2 < text.size() ? table[value & 63] : '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

namespace {

std::string Dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string::npos) break;
    // strtoul stops at the first character that is not a hex digit, so a chunk extension after the
    // size is ignored. A line with no digits gives 0 and ends the loop like the last chunk.
    const std::size_t size = std::strtoul(body.substr(pos, lineEnd - pos).c_str(), nullptr, 16);
    if (size == 0) break;
    out += body.substr(lineEnd + 2, size);
    // Skips the size line's end, the data and the data's own line end. For
    // "4\r\nWiki\r\n0\r\n\r\n", lineEnd is 1 and pos becomes 9, at the "0".
    pos = lineEnd + 2 + size + 2;
  }
  return out;
}

}  // namespace

HttpReply ParseHttpReply(const std::string& raw) {
  HttpReply reply;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  const std::string head = raw.substr(0, headEnd);
  std::size_t pos = head.find("\r\n");
  // pos stands on the line end before the next header, hence the steps of 2. The first one found
  // ends the status line, which is thereby skipped.
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Lower-case keys let the lookup of transfer-encoding below work however the sender spells
      // it. A name that comes twice keeps its last value.
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  // A head cut short still yields its status and the headers that were read, with an empty body.
  if (headEnd == std::string::npos) return reply;
  reply.body = raw.substr(headEnd + 4);
  auto encoding = reply.headers.find("transfer-encoding");
  if (encoding != reply.headers.end() && encoding->second == "chunked") reply.body = Dechunk(reply.body);
  return reply;
}

HttpReply HttpRequest(unsigned short port, const std::string& method, const std::string& path,
                      const std::string& headers, const std::string& body) {
  // RawHttp reads until the connection ends, so without "Connection: close" it would wait for the
  // keep-alive time to run out.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return RawHttp(port, request + "\r\n" + body);
}

HttpReply RawHttp(unsigned short port, const std::string& bytes, std::chrono::milliseconds limit,
                  const std::string& fromAddress) {
  RawClient client = fromAddress.empty() ? RawClient(port) : RawClient(port, fromAddress);
  client.Send(bytes);
  return ParseHttpReply(client.ReadToEnd(limit));
}

ServerOptions GardenBehindLink() {
  ServerOptions options = ThreeBoardOptions();
  options.boards[2].viaLink = true;
  return options;
}

}  // namespace testsupport
