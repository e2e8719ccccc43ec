#include "ServerSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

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

bool Exists(const char* path) { return access(path, F_OK) == 0; }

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

void ReadLoginLimits(const tinyxml2::XMLElement* element, ServerElement* server) {
  // A day at most, so that the limit in milliseconds fits an int.
  server->loginTimeoutSeconds =
      std::min(PositiveAttribute(element, "LoginTimeout", kDefaultLoginTimeoutSeconds), 86400);
  server->pendingLoginLimit = PositiveAttribute(element, "PendingLogins", kDefaultPendingLogins);
}

// The whole number of the optional attribute, from 1 to max; fallback
// without the attribute. Anything else ends the start: a history bound
// misread as another would silently keep too little or too much.
long BoundedAttribute(const tinyxml2::XMLElement* element, const char* name, long max, long fallback) {
  const char* text = element->Attribute(name);
  if (text == nullptr) return fallback;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max ||
      !std::isdigit(static_cast<unsigned char>(text[0]))) {
    throw SettingsContentError(std::string(name) + " must be a whole number from 1 to " + std::to_string(max));
  }
  return value;
}

// The poller's pace: PollPauseMs, a whole number from 0 to kMaxPollPauseMs,
// and AnswerWait, "fixed" or "early"; without them the pace is unchanged.
void ReadPollPace(const tinyxml2::XMLElement* element, ServerElement* server) {
  if (const char* text = element->Attribute("PollPauseMs")) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > kMaxPollPauseMs ||
        !std::isdigit(static_cast<unsigned char>(text[0]))) {
      throw SettingsContentError("PollPauseMs must be a whole number from 0 to " + std::to_string(kMaxPollPauseMs));
    }
    server->pollPauseMs = static_cast<int>(value);
  }
  if (const char* text = element->Attribute("AnswerWait")) {
    const std::string wait = text;
    if (wait != "fixed" && wait != "early") throw SettingsContentError("AnswerWait must be \"fixed\" or \"early\"");
    server->earlyAnswers = wait == "early";
  }
}

// The values of the root's first Server element, written in the order read.
void ReadServerElement(const tinyxml2::XMLElement* root, ServerElement* server) {
  const tinyxml2::XMLElement* element = root->FirstChildElement("Server");
  if (element == nullptr) throw SettingsContentError("no Server element in the root element");
  const char* text = element->Attribute("Password");
  if (text == nullptr) throw SettingsContentError("Server element without a Password attribute");
  server->password = text;
  server->tcpPort = SettingsIntAttribute(element, "TCPPort");
  server->startWithoutBoards = SettingsBoolAttribute(element, "StartWithoutBoards");
  ReadLoginLimits(element, server);
  server->startPolicy = ReadStartPolicy(element).value_or(StartPolicy::Init);
  const char* stateFile = element->Attribute("StateFile");
  server->stateFile = stateFile != nullptr ? stateFile : "";
  if (stateFile != nullptr && server->stateFile.empty()) throw SettingsContentError("StateFile must not be empty");
  server->historyDays =
      static_cast<int>(BoundedAttribute(element, "HistoryDays", kMaxHistoryDays, kDefaultHistoryDays));
  server->historyEntries = BoundedAttribute(element, "HistoryEntries", kMaxHistoryEntries, kDefaultHistoryEntries);
  ReadPollPace(element, server);
  server->scheduleValues = ReadScheduleServerValues(element);
  if (server->password.empty()) {
    std::cerr << "Warning: the Password attribute is empty; anyone who can reach the port can log in" << std::endl;
  }
}

// One record per RelayBoard element, appended to settings in document order,
// and the element's schedules after it, appended to server->schedules. A
// record whose Parse throws is discarded; the ones before it stay in settings.
void ReadBoardElements(tinyxml2::XMLElement* root, ServerElement* server, std::vector<RBSettings*>* settings) {
  int index = 0;
  for (tinyxml2::XMLElement* board = root->FirstChildElement("RelayBoard"); board != nullptr;
       board = board->NextSiblingElement("RelayBoard"), ++index) {
    std::unique_ptr<RBSettings> record(new RBSettings());
    record->Parse(board);
    settings->push_back(record.get());
    static_cast<void>(record.release());
    ReadSchedules(board, index, server->scheduleValues.place, &server->schedules);
  }
}

// A relative path is taken from the folder of the settings file at
// settingsPath, so that the server finds the same file whatever its working
// directory.
std::string BesideSettingsFile(const std::string& path, const char* settingsPath) {
  if (path.empty() || path.front() == '/') return path;
  const std::string settings = settingsPath;
  const std::size_t slash = settings.rfind('/');
  if (slash == std::string::npos) return path;
  return settings.substr(0, slash + 1) + path;
}

}  // namespace

void ReleaseRecords(std::vector<RBSettings*>* settings) {
  for (RBSettings* record : *settings) delete record;
  settings->clear();
}

int ReadSettingsFile(const char* path, ServerElement* server, std::vector<RBSettings*>* settings) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (!LoadDocument(&document, path)) {
    std::cerr << "Error 101: parsing, xml settings file \"" << path << "\"" << std::endl;
    return 101;
  }
  try {
    tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr) throw SettingsContentError("the document has no root element");
    ReadServerElement(root, server);
    server->stateFile = BesideSettingsFile(server->stateFile, path);
    ReadBoardElements(root, server, settings);
  } catch (const std::exception& failure) {
    ReleaseRecords(settings);
    server->schedules.clear();
    std::cerr << "Error 102 : Parsing, xml settings file \"" << path << "\"" << std::endl;
    std::cerr << failure.what() << std::endl;
    return 102;
  }
  return 0;
}

char* ChooseSettingsFile(int argc, char** argv, char* standardPath) {
  if (Exists(standardPath)) return standardPath;
  if (argc < 2) {
    std::cerr << "Standard settings file (\"settings.xml\") does't exist in current path, no settings "
                 "file specified as parameter."
              << std::endl;
    std::cerr << "Usage: " << (argc > 0 && argv[0] != nullptr ? argv[0] : "kestrovad") << " setting_file.xml"
              << std::endl;
    return nullptr;
  }
  if (!Exists(argv[1])) {
    std::cerr << "Settings file: " << argv[1] << "  does't exist in current path." << std::endl;
    return nullptr;
  }
  return argv[1];
}
