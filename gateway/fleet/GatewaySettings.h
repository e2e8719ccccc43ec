// GatewaySettings: the gateway's settings file, read once at start.
//
// LoadGatewaySettings reads the XML file (tinyxml2) into a plain record for
// every layer of the gateway (sessions, MQTT, HTTP) and reads the password
// files it names; any fault throws GatewaySettingsError with one line that
// says what is wrong and where. Numbers are whole decimal numbers within a
// range; a relative file name is taken from the settings file's folder.
// Elements it does not know (and comments) are ignored. The HTTP layer reads
// the users, certificate and key files that the Http element names itself.
// The record is filled once and only read afterwards, so any number of
// threads may share it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::gateway {

class GatewaySettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One Kestrova server the gateway drives.
struct ServerSettings {
  std::string name;  // in topics and front ends: letters, digits, '_' and '-'
  std::string host;
  unsigned short port = 0;
  std::string password;  // read from the server's PasswordFile
};

struct BrokerSettings {
  std::string host = "127.0.0.1";
  unsigned short port = 1883;
  std::string clientId = "kestrova-gateway";
  std::string user;      // empty: no login
  std::string password;  // read from PasswordFile; empty: none
  std::string caFile;    // set: TLS, checked against this CA
  int keepAliveSeconds = 30;
};

struct MqttSettings {
  bool enabled = false;  // true when the file has a Broker element
  std::string topicPrefix = "kestrova";
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  int pressTenths = 5;  // length of the pulse a PRESS command gives, 1..255
};

// A server that pushes its changes is still polled this often, in case a
// change went unreported.
constexpr int kWatchCheckMs = 30000;

struct SessionSettings {
  int pollMs = 250;                  // between two polls of a server
  int timeoutMs = 2000;              // for one answer from a server
  int retryMinMs = 500;              // first pause before reconnecting
  int retryMaxMs = 30000;            // longest pause before reconnecting
  bool watch = true;                 // ask servers to push their changes (SetWatch)
  int watchCheckMs = kWatchCheckMs;  // between two polls of a server that pushes
};

// The Http element, which turns on the web page and the HTTP API:
//
//   <Http Address="127.0.0.1" Port="8080" Users="/etc/kestrova/gateway-users"
//         KeepAlive="15" MaxClients="64" Certificate="cert.pem" Key="key.pem"/>
//
// Without a Users file the HTTP front end stays off: it has no built-in user.
// With Certificate and Key (PEM files) it serves HTTPS only. Metrics="open"
// lets anyone read /metrics (Prometheus text) without logging in; with
// Metrics="login", the default, it takes any user's credentials.
struct HttpSettings {
  bool enabled = false;               // an Http element with a Users file
  std::string address = "127.0.0.1";  // IPv4; loopback only unless set
  int port = 8080;
  std::string usersFile;
  int keepAliveSeconds = 15;  // between comment lines on an idle event stream
  int maxClients = 64;
  std::string certificateFile;  // both or neither; HTTPS when set
  std::string keyFile;
  bool metricsOpen = false;  // /metrics without credentials

  bool Tls() const { return !certificateFile.empty(); }
};

struct GatewaySettings {
  std::string path;  // the file the settings came from
  std::vector<ServerSettings> servers;
  BrokerSettings broker;
  MqttSettings mqtt;
  SessionSettings sessions;
  HttpSettings http;
};

// The default file, in the working directory, when no argument names one.
constexpr const char* kDefaultGatewaySettings = "gateway.xml";

// Throws GatewaySettingsError.
GatewaySettings LoadGatewaySettings(const std::string& path);

// Whether text may stand as one level of an MQTT topic and a front end's name:
// 1..64 of letters, digits, '_' and '-'.
bool IsPlainName(const std::string& text);

}  // namespace kestrova::gateway
