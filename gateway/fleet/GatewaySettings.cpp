// GatewaySettings: see GatewaySettings.h.
#include "GatewaySettings.h"
#include "SystemError.h"

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace kestrova::gateway {

namespace {

using tinyxml2::XMLElement;

// The limit in bytes for IsPlainName. ReadServer's error text spells out the 64 itself, so change
// both together.
constexpr std::size_t kMaxNameLength = 64;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never leads to
// fclose(nullptr).
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
constexpr std::size_t kMaxSecretLength = 1024;

// Always throws, which lets callers go on as if their check had passed. With a null element the
// message carries no place.
[[noreturn]] void Fail(const XMLElement* element, const std::string& what) {
  std::string where;
  if (element != nullptr) {
    where = std::string(element->Name()) + " element (line " + std::to_string(element->GetLineNum()) + "): ";
  }
  throw GatewaySettingsError(where + what);
}

// Null means the attribute is missing, "" that it is present but empty; the readers below keep a
// default only for null. The text belongs to the XML document, so whatever must outlive it has to
// be copied.
const char* Text(const XMLElement* element, const char* name) { return element->Attribute(name); }

std::string RequiredText(const XMLElement* element, const char* name) {
  const char* text = Text(element, name);
  if (text == nullptr || *text == '\0') Fail(element, std::string("the ") + name + " attribute is required");
  return text;
}

// A whole decimal number within [low, high]; fallback when the attribute is missing.
long Number(const XMLElement* element, const char* name, long low, long high, long fallback) {
  const char* text = Text(element, name);
  // The fallback is returned without a range check, so a caller may pass one outside low..high.
  if (text == nullptr) return fallback;
  // strtol sets errno on overflow but never clears it, so a value left from an earlier call would
  // look like a failure here.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // end == text catches text with no number, such as ""; *end catches a tail, as in "80x"; errno
  // catches a number too large for long.
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) {
    Fail(element, std::string(name) + "=\"" + text + "\" is not a number from " + std::to_string(low) + " to " +
                      std::to_string(high));
  }
  return value;
}

// Matches exactly, so "True" or an empty value is an error and does not fall back to the default.
bool Boolean(const XMLElement* element, const char* name, bool fallback) {
  const char* text = Text(element, name);
  if (text == nullptr) return fallback;
  const std::string value = text;
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  Fail(element, std::string(name) + "=\"" + value + "\" is neither true nor false");
}

// A path from the file, taken relative to the settings file's folder: base
// is the settings file's own path, and without a folder in it the working
// directory is that folder.
std::string Resolve(const std::string& base, const std::string& path) {
  // With base "/etc/kestrova/gateway.xml" the last slash is at 13, so "secret" becomes
  // "/etc/kestrova/secret". An empty path stays empty and does not turn into the folder.
  const std::size_t slash = base.rfind('/');
  if (path.empty() || path[0] == '/' || slash == std::string::npos) return path;
  return base.substr(0, slash + 1) + path;
}

// An optional file attribute, resolved; empty when missing.
std::string FileText(const XMLElement* element, const char* name, const std::string& base) {
  const char* text = Text(element, name);
  return text == nullptr ? std::string() : Resolve(base, text);
}

// The first line of a password file, without its line end.
std::string ReadSecret(const XMLElement* element, const std::string& path) {
  std::ifstream file(path);
  if (!file) Fail(element, "cannot read the password file \"" + path + "\"");
  std::string line;
  std::getline(file, line);
  // getline removes only the '\n', so a file with CRLF line ends would otherwise leave '\r' in the
  // password. The empty check comes after this, so a first line of just "\r\n" is refused too.
  // Spaces are kept.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) Fail(element, "the password file \"" + path + "\" is empty");
  if (line.size() > kMaxSecretLength) Fail(element, "the password in \"" + path + "\" is too long");
  return line;
}

// Accepts several levels, as in "home/relays", but no empty one: a slash at either end or a double
// slash is refused.
bool IsTopicText(const std::string& text) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // be refused as control characters.
    if (c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return text.find("//") == std::string::npos;
}

ServerSettings ReadServer(const XMLElement* element, const std::string& base) {
  ServerSettings server;
  server.name = RequiredText(element, "Name");
  if (!IsPlainName(server.name)) {
    Fail(element, "Name=\"" + server.name + "\" must be 1 to 64 letters, digits, '_' or '-'");
  }
  server.host = RequiredText(element, "Host");
  // Number would quietly return its fallback of 0 for a missing Port, so presence is checked
  // first.
  if (Text(element, "Port") == nullptr) Fail(element, "the Port attribute is required");
  server.port = static_cast<unsigned short>(Number(element, "Port", 1, 65535, 0));
  server.password = ReadSecret(element, Resolve(base, RequiredText(element, "PasswordFile")));
  return server;
}

// Takes the whole settings record because a Broker element also turns MQTT on. Attributes that are
// missing leave the defaults in place.
void ReadBroker(const XMLElement* element, const std::string& base, GatewaySettings* settings) {
  BrokerSettings& broker = settings->broker;
  if (const char* host = Text(element, "Host")) broker.host = host;
  // The default is never empty, so this catches Host="" in the file.
  if (broker.host.empty()) Fail(element, "Host is empty");
  broker.port = static_cast<unsigned short>(Number(element, "Port", 1, 65535, broker.port));
  if (const char* id = Text(element, "ClientId")) broker.clientId = id;
  if (broker.clientId.empty() || broker.clientId.size() > 200) Fail(element, "ClientId must be 1 to 200 characters");
  if (const char* user = Text(element, "User")) broker.user = user;
  if (const char* file = Text(element, "PasswordFile")) {
    // User has to be read before this point for the check to see it.
    if (broker.user.empty()) Fail(element, "PasswordFile needs a User");
    broker.password = ReadSecret(element, Resolve(base, file));
  }
  if (const char* ca = Text(element, "CaFile")) {
    broker.caFile = Resolve(base, ca);
    // Only tries to open the file, so that a wrong path fails at start; the content is not looked
    // at.
    if (!std::ifstream(broker.caFile)) Fail(element, "cannot read the CA file \"" + broker.caFile + "\"");
  }
  broker.keepAliveSeconds = static_cast<int>(Number(element, "KeepAlive", 5, 3600, broker.keepAliveSeconds));
  settings->mqtt.enabled = true;
}

// Leaves enabled alone: an Mqtt element without a Broker element does not turn MQTT on.
void ReadMqtt(const XMLElement* element, MqttSettings* mqtt) {
  if (const char* prefix = Text(element, "TopicPrefix")) mqtt->topicPrefix = prefix;
  if (!IsTopicText(mqtt->topicPrefix))
    Fail(element, "TopicPrefix=\"" + mqtt->topicPrefix + "\" is not a topic without wildcards");
  mqtt->discovery = Boolean(element, "Discovery", mqtt->discovery);
  if (const char* prefix = Text(element, "DiscoveryPrefix")) mqtt->discoveryPrefix = prefix;
  if (!IsTopicText(mqtt->discoveryPrefix)) {
    Fail(element, "DiscoveryPrefix=\"" + mqtt->discoveryPrefix + "\" is not a topic without wildcards");
  }
  mqtt->pressTenths = static_cast<int>(Number(element, "PressTenths", 1, 255, mqtt->pressTenths));
}

void ReadSessions(const XMLElement* element, SessionSettings* sessions) {
  sessions->pollMs = static_cast<int>(Number(element, "PollMs", 20, 60000, sessions->pollMs));
  sessions->timeoutMs = static_cast<int>(Number(element, "TimeoutMs", 100, 60000, sessions->timeoutMs));
  sessions->retryMinMs = static_cast<int>(Number(element, "RetryMinMs", 50, 600000, sessions->retryMinMs));
  sessions->retryMaxMs = static_cast<int>(Number(element, "RetryMaxMs", 50, 600000, sessions->retryMaxMs));
  // Compares the values in force, defaults included: RetryMaxMs="400" alone fails, since
  // RetryMinMs is then still 500.
  if (sessions->retryMaxMs < sessions->retryMinMs) Fail(element, "RetryMaxMs is below RetryMinMs");
  sessions->watch = Boolean(element, "Watch", sessions->watch);
}

void ReadHttp(const XMLElement* element, const std::string& base, HttpSettings* http) {
  if (const char* address = Text(element, "Address")) {
    in_addr parsed{};
    // Takes dotted IPv4 only, so a host name such as "localhost" is refused. The parsed form is
    // dropped and the text is stored.
    if (inet_pton(AF_INET, address, &parsed) != 1) {
      Fail(element, std::string("Address=\"") + address + "\" is not an IPv4 address such as 127.0.0.1");
    }
    http->address = address;
  }
  http->port = static_cast<int>(Number(element, "Port", 1, 65535, http->port));
  http->keepAliveSeconds = static_cast<int>(Number(element, "KeepAlive", 1, 3600, http->keepAliveSeconds));
  http->maxClients = static_cast<int>(Number(element, "MaxClients", 2, 1000, http->maxClients));
  http->usersFile = FileText(element, "Users", base);
  http->certificateFile = FileText(element, "Certificate", base);
  http->keyFile = FileText(element, "Key", base);
  // True when exactly one of the two is set. HttpSettings::Tls looks at the certificate alone and
  // relies on this pairing.
  if (http->certificateFile.empty() != http->keyFile.empty()) {
    Fail(element, "the Http Certificate and Key go together: give both PEM files or neither");
  }
  if (const char* metrics = Text(element, "Metrics")) {
    if (std::strcmp(metrics, "open") != 0 && std::strcmp(metrics, "login") != 0) {
      Fail(element, std::string("Metrics=\"") + metrics + "\" must be \"open\" or \"login\"");
    }
    http->metricsOpen = std::strcmp(metrics, "open") == 0;
  }
  // Decided by the Users attribute alone, yet the other attributes are checked either way: a bad
  // Port stops the load even with HTTP off.
  http->enabled = !http->usersFile.empty();
}

}  // namespace

// Compares against ASCII ranges, so the result does not depend on the locale, and '/', '+' and '#'
// can never get into a topic level through a name.
bool IsPlainName(const std::string& text) {
  if (text.empty() || text.size() > kMaxNameLength) return false;
  for (char c : text) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

GatewaySettings LoadGatewaySettings(const std::string& path) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  // Opening the file here keeps errno for the message below. LoadFile reads from the handle
  // without closing it; FilePtr does that on every way out, exceptions included.
  const FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) throw GatewaySettingsError(std::string("cannot open it: ") + SystemErrorText(errno));
  if (document.LoadFile(file.get()) != tinyxml2::XML_SUCCESS) {
    const char* detail = document.ErrorStr();
    throw GatewaySettingsError("cannot read it as XML: " + std::string(detail != nullptr ? detail : "unknown error"));
  }
  const XMLElement* root = document.RootElement();
  if (root == nullptr) throw GatewaySettingsError("the document has no root element");

  GatewaySettings settings;
  settings.path = path;
  std::set<std::string> names;
  // Looks at direct children of the root only, whatever the root is called, and keeps the servers
  // in file order.
  for (const XMLElement* e = root->FirstChildElement("Server"); e != nullptr; e = e->NextSiblingElement("Server")) {
    ServerSettings server = ReadServer(e, path);
    // insert reports false for a name already in the set. Names are compared exactly, so "attic"
    // and "Attic" are two servers.
    if (!names.insert(server.name).second) Fail(e, "a second server named \"" + server.name + "\"");
    settings.servers.push_back(std::move(server));
  }
  if (settings.servers.empty()) throw GatewaySettingsError("no Server element: the gateway needs at least one server");
  // For this and the three elements below, only the first of its kind is read, and a missing one
  // leaves the defaults of its record.
  if (const XMLElement* broker = root->FirstChildElement("Broker")) ReadBroker(broker, path, &settings);
  if (const XMLElement* mqtt = root->FirstChildElement("Mqtt")) ReadMqtt(mqtt, &settings.mqtt);
  if (const XMLElement* sessions = root->FirstChildElement("Sessions")) ReadSessions(sessions, &settings.sessions);
  if (const XMLElement* http = root->FirstChildElement("Http")) ReadHttp(http, path, &settings.http);
  return settings;
}

}  // namespace kestrova::gateway
