/*
 * Prepares the HTTP side in order, files first and listening last, so a bad certificate or users
 * file is reported before a port is opened.
 */
#include "HttpFrontEnd.h"

#include <cstring>

namespace kestrova::gateway {

// server_ keeps a reference to users_, so users_ must stay declared before it: built first,
// destroyed only after the server has stopped.
HttpFrontEnd::HttpFrontEnd(Fleet& fleet, HttpSettings settings, TlsPem pem, FrontEndCounters* counters)
    : settings_(std::move(settings)), server_(fleet, users_, settings_, std::move(pem), counters) {}

bool HttpFrontEnd::Start(const HttpSettings& settings, Fleet& fleet, std::unique_ptr<HttpFrontEnd>* started,
                         std::string* error, FrontEndCounters* counters) {
  started->reset();
  if (!settings.enabled) return true;
  TlsPem pem;
  if (!LoadTlsFiles(settings, &pem, error)) return false;
  auto frontEnd = std::make_unique<HttpFrontEnd>(fleet, settings, std::move(pem), counters);
  // Fills the store the server already refers to; done before server_.Start, so no request meets
  // an empty store.
  if (!frontEnd->users_.Load(settings.usersFile, error)) return false;
  if (frontEnd->users_.Users().empty()) {
    *error = "users file " + settings.usersFile + " has no user; add one with --add-user";
    return false;
  }
  if (!frontEnd->server_.Start(error)) return false;
  *started = std::move(frontEnd);
  return true;
}

std::string HttpFrontEnd::Url() const {
  return (settings_.Tls() ? "https://" : "http://") + settings_.address + ":" + std::to_string(Port()) + "/";
}

bool RunAddUser(int argc, char** argv, int* status) {
  if (argc < 2 || std::strcmp(argv[1], "--add-user") != 0) return false;
  // Five counts the program name, the option, FILE, NAME and the role; a wrong count still returns
  // true, with status 1.
  if (argc != 5) {
    std::fputs(
        "Usage: kestrova-gateway --add-user FILE NAME read-only|operate\n"
        "  (the password is read from standard input)\n",
        stderr);
    *status = 1;
    return true;
  }
  *status = AddUserCommand(argv[2], argv[3], argv[4], stdin, stderr);
  return true;
}

}  // namespace kestrova::gateway
