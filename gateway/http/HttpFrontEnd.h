// HttpFrontEnd: the gateway's HTTP side as the program starts it: the Http
// settings, the users file and the server, and the --add-user command.
//
// Owns the UserStore and the HttpServer; destroying it stops the server.
// Start-up and shutdown happen on the gateway's main thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "Fleet.h"
#include "HttpServer.h"
#include "HttpSettings.h"
#include "Users.h"

namespace kestrova::gateway {

class HttpFrontEnd {
 public:
  // Reads the Http element of the settings file and, when it names a users
  // file, loads it and starts serving. Returns false with one line in *error
  // on a fault (bad value, unreadable users file, port taken). *started is
  // null when the settings leave HTTP off.
  static bool Start(const std::string& settingsPath, Fleet& fleet, std::unique_ptr<HttpFrontEnd>* started,
                    std::string* error);

  HttpFrontEnd(Fleet& fleet, HttpSettings settings);
  unsigned short Port() const { return server_.Port(); }
  // Where the page is, "http://address:port/" or "https://...".
  std::string Url() const;
  const HttpSettings& Settings() const { return settings_; }

 private:
  HttpSettings settings_;
  UserStore users_;
  HttpServer server_;
};

// "kestrova-gateway --add-user FILE NAME ROLE": handles argv when it asks for
// that command and stores the exit status in *status; false otherwise.
bool RunAddUser(int argc, char** argv, int* status);

}  // namespace kestrova::gateway
