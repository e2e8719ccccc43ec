// HttpSettings: the Http element of the gateway's settings file, which turns
// on the web page and the HTTP API.
//
//   <Http Address="127.0.0.1" Port="8080" Users="/etc/kestrova/gateway-users"
//         KeepAlive="15" MaxClients="64" Certificate="cert.pem" Key="key.pem"/>
//
// Address defaults to loopback only, Port to 8080, KeepAlive (seconds between
// comment lines on an idle event stream) to 15. Without a Users file the
// HTTP front end stays off: it has no built-in user. With Certificate and Key
// (PEM files) it serves HTTPS only. A plain value record, filled once at
// start-up.
#pragma once

#include <string>

namespace tinyxml2 {
class XMLElement;
}

namespace kestrova::gateway {

struct HttpSettings {
  bool enabled = false;  // an Http element with a Users file
  std::string address = "127.0.0.1";
  int port = 8080;
  std::string usersFile;
  int keepAliveSeconds = 15;
  int maxClients = 64;
  std::string certificateFile;  // both or neither; HTTPS when set
  std::string keyFile;
  std::string certificatePem;  // their contents, read by LoadHttpSettings
  std::string keyPem;

  bool Tls() const { return !certificateFile.empty(); }
};

// Reads the Http child of root (the settings file's root element). Returns
// false with one clear message in *error when a value is out of range; a
// missing element leaves settings off and is no error.
bool ParseHttpSettings(const tinyxml2::XMLElement* root, HttpSettings& settings, std::string* error);

// The same, reading the settings file at path itself; relative Users,
// Certificate and Key paths are taken from the settings file's folder. Also
// reads and checks the certificate and key (HttpTls.h).
bool LoadHttpSettings(const std::string& path, HttpSettings& settings, std::string* error);

}  // namespace kestrova::gateway
