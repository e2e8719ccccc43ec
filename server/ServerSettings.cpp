#include "ServerSettings.h"

#include <sys/stat.h>

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "main.h"

namespace {

// A failure that ends start-up with Error 102; its text is the report's second line.
class SettingsContentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Loads the file into document. A file of zero bytes counts as loaded (a
// document without root element), although tinyxml2 reports it as an empty
// document just like a file of white space only, which stays an error.
bool LoadDocument(tinyxml2::XMLDocument* document, const char* path) {
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return false;
  if (document->LoadFile(file.get()) == tinyxml2::XML_SUCCESS) return true;
  if (document->ErrorID() != tinyxml2::XML_ERROR_EMPTY_DOCUMENT) return false;
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0 || info.st_size != 0) return false;
  document->Clear();
  return true;
}

// A positive number from the optional attribute, else fallback.
int PositiveAttribute(const tinyxml2::XMLElement* server, const char* name, int fallback) {
  const int value = SettingsIntAttribute(server, name);
  return value > 0 ? value : fallback;
}

void ReadLoginLimits(const tinyxml2::XMLElement* server) {
  // A day at most, so that the limit in milliseconds fits an int.
  loginTimeoutSeconds = std::min(PositiveAttribute(server, "LoginTimeout", kDefaultLoginTimeoutSeconds), 86400);
  pendingLoginLimit = PositiveAttribute(server, "PendingLogins", kDefaultPendingLogins);
}

// password and TCPPort from the root's first Server element.
void ReadServerElement(const tinyxml2::XMLElement* root) {
  const tinyxml2::XMLElement* server = root->FirstChildElement("Server");
  if (server == nullptr) throw SettingsContentError("no Server element in the root element");
  const char* text = server->Attribute("Password");
  if (text == nullptr) throw SettingsContentError("Server element without a Password attribute");
  password = text;
  TCPPort = SettingsIntAttribute(server, "TCPPort");
  startWithoutBoards = SettingsBoolAttribute(server, "StartWithoutBoards");
  ReadLoginLimits(server);
  if (password.empty()) {
    std::cerr << "Warning: the Password attribute is empty; anyone who can reach the port can log in" << std::endl;
  }
}

// One record per RelayBoard element, appended to settings in document order.
// A record whose Parse throws is discarded; the ones before it stay in settings.
void ReadBoardElements(tinyxml2::XMLElement* root, std::vector<RBSettings*>* settings) {
  for (tinyxml2::XMLElement* board = root->FirstChildElement("RelayBoard"); board != nullptr;
       board = board->NextSiblingElement("RelayBoard")) {
    std::unique_ptr<RBSettings> record(new RBSettings());
    record->Parse(board);
    settings->push_back(record.get());
    static_cast<void>(record.release());
  }
}

}  // namespace

void ReleaseRecords(std::vector<RBSettings*>* settings) {
  for (RBSettings* record : *settings) delete record;
  settings->clear();
}

int LoadSettingsFile(const char* path, std::vector<RBSettings*>* settings) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (!LoadDocument(&document, path)) {
    std::cerr << "Error 101: parsing, xml settings file \"" << path << "\"" << std::endl;
    return 101;
  }
  try {
    tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr) throw SettingsContentError("the document has no root element");
    ReadServerElement(root);
    ReadBoardElements(root, settings);
  } catch (const std::exception& failure) {
    ReleaseRecords(settings);
    std::cerr << "Error 102 : Parsing, xml settings file \"" << path << "\"" << std::endl;
    std::cerr << failure.what() << std::endl;
    return 102;
  }
  return 0;
}
