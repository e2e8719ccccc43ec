/*
 * Turns the Http element of an XML settings file into an HttpSettings record. LoadHttpSettings
 * loads the document, hands its root to ParseHttpSettings for defaults, range checks and the
 * certificate and key pairing rule, and then rebases relative file names. A false return comes
 * with a message in *error, and the record may then be partly filled.
 */
#include "HttpSettings.h"

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "HttpTls.h"

namespace kestrova::gateway {

namespace {

// A whole decimal number within [low, high] from attribute name, or the
// default when the attribute is missing.
bool ReadInt(const tinyxml2::XMLElement* element, const char* name, int low, int high, int& value, std::string* error) {
  const char* text = element->Attribute(name);
  if (text == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 10);
  // strtol reports overflow through errno, which is why it is cleared first. "80a" stops at the a
  // and fails on *end, while an empty value leaves end at text.
  if (end == text || *end != '\0' || errno != 0 || number < low || number > high) {
    *error = std::string("Http ") + name + " must be a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + text + "\"";
    return false;
  }
  value = static_cast<int>(number);
  return true;
}

}  // namespace

bool ParseHttpSettings(const tinyxml2::XMLElement* root, HttpSettings& settings, std::string* error) {
  settings = HttpSettings{};
  const tinyxml2::XMLElement* http = root == nullptr ? nullptr : root->FirstChildElement("Http");
  if (http == nullptr) return true;
  if (const char* address = http->Attribute("Address")) {
    in_addr parsed{};
    // inet_pton returns 1 only for a full dotted quad, so host names and short forms such as 127.1
    // are refused.
    if (inet_pton(AF_INET, address, &parsed) != 1) {
      *error = std::string("Http Address must be an IPv4 address such as 127.0.0.1, not \"") + address + "\"";
      return false;
    }
    settings.address = address;
  }
  if (!ReadInt(http, "Port", 1, 65535, settings.port, error) ||
      !ReadInt(http, "KeepAlive", 1, 3600, settings.keepAliveSeconds, error) ||
      !ReadInt(http, "MaxClients", 2, 1000, settings.maxClients, error)) {
    return false;
  }
  if (const char* users = http->Attribute("Users")) settings.usersFile = users;
  if (const char* certificate = http->Attribute("Certificate")) settings.certificateFile = certificate;
  if (const char* key = http->Attribute("Key")) settings.keyFile = key;
  // An attribute present but empty counts as not given, so Key="" beside a real Certificate is
  // refused too.
  if (settings.certificateFile.empty() != settings.keyFile.empty()) {
    *error = "Http Certificate and Key go together: give both PEM files or neither";
    return false;
  }
  settings.enabled = !settings.usersFile.empty();
  return true;
}

bool LoadHttpSettings(const std::string& path, HttpSettings& settings, std::string* error) {
  tinyxml2::XMLDocument document;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    *error = "cannot read settings file " + path + ": " + document.ErrorStr();
    return false;
  }
  if (!ParseHttpSettings(document.RootElement(), settings, error)) return false;
  // Relative files lie beside the settings file, as password files do.
  const std::size_t slash = path.rfind('/');
  for (std::string* file : {&settings.usersFile, &settings.certificateFile, &settings.keyFile}) {
    // With /etc/kestrova/gateway.xml, cert.pem becomes /etc/kestrova/cert.pem; slash + 1 keeps the
    // separator. A settings path without a slash leaves names relative to the working directory.
    if (!file->empty() && (*file)[0] != '/' && slash != std::string::npos) *file = path.substr(0, slash + 1) + *file;
  }
  return !settings.enabled || LoadTlsFiles(settings, error);
}

}  // namespace kestrova::gateway
