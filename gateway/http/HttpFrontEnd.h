// HttpFrontEnd: the gateway's HTTP side as the program starts it: from the
// Http settings, the certificate and key, the users file and the server; and
// the --add-user command.
//
// Owns the UserStore and the HttpServer; destroying it stops the server.
// Start-up and shutdown happen on the gateway's main thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "Fleet.h"
#include "FrontEndCounters.h"
#include "GatewaySettings.h"
#include "HttpServer.h"
#include "HttpTls.h"
#include "Users.h"

namespace kestrova::gateway {

class HttpFrontEnd {
 public:
  // When the settings name a users file: reads the certificate and key (if
  // any) and the users file, and starts serving. Returns false with one line
  // in *error on a fault (unreadable or mismatched PEM files, unreadable or
  // empty users file, port taken). *started is null when the settings leave
  // HTTP off.
  // counters: the front ends' shared counts, which must outlive the front
  // end; null for counts of its own.
  static bool Start(const HttpSettings& settings, Fleet& fleet, std::unique_ptr<HttpFrontEnd>* started,
                    std::string* error, FrontEndCounters* counters = nullptr);

  HttpFrontEnd(Fleet& fleet, HttpSettings settings, TlsPem pem, FrontEndCounters* counters = nullptr);
  unsigned short Port() const { return server_.Port(); }
  // Where the page is, "http://address:port/" or "https://...".
  std::string Url() const;

 private:
  HttpSettings settings_;
  UserStore users_;
  HttpServer server_;
};

// "kestrova-gateway --add-user FILE NAME ROLE": handles argv when it asks for
// that command and stores the exit status in *status; false otherwise.
bool RunAddUser(int argc, char** argv, int* status);

}  // namespace kestrova::gateway
