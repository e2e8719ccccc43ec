// Fuzz target: a settings file as start-up reads it (LoadSettingsFile, with
// RBSettings::Parse for each board). The input is the whole file; it is held
// in an anonymous in-memory file and opened by path, so no device and no file
// of the system is ever touched. The records are released after each run.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "RBSettings.h"
#include "main.h"

using testsupport::Require;

namespace {

struct SettingsFile {
  kestrova::UniqueFd fd;
  std::string path;
};

SettingsFile& File() {
  static SettingsFile* file = [] {
    SettingsFile* made = new SettingsFile;
    made->fd = kestrova::UniqueFd(memfd_create("kestrova-settings", MFD_CLOEXEC));
    if (!made->fd.IsOpen()) testsupport::Fail("memfd_create failed", std::strerror(errno));
    made->path = "/proc/self/fd/" + std::to_string(made->fd.Get());
    return made;
  }();
  return *file;
}

void Rewrite(const SettingsFile& file, const std::uint8_t* data, std::size_t size) {
  const bool ok = ftruncate(file.fd.Get(), 0) == 0 && lseek(file.fd.Get(), 0, SEEK_SET) == 0 &&
                  kestrova::WriteAll(file.fd.Get(), data, size);
  if (!ok) testsupport::Fail("cannot write the settings file", std::strerror(errno));
}

bool HasLineFeed(const std::string& text) { return text.find('\n') != std::string::npos; }

bool StartsWithCom(const std::string& text) {
  return text.size() >= 3 && (text[0] == 'C' || text[0] == 'c') && (text[1] == 'O' || text[1] == 'o') &&
         (text[2] == 'M' || text[2] == 'm');
}

// What every loaded record must look like: names and descriptions on one
// line, and a Port that is no longer a COM name.
void CheckRecord(const RBSettings& record) {
  Require(!HasLineFeed(record.Name), "board name holds a line feed", record.Name);
  Require(!StartsWithCom(record.Port), "Port still a COM name", record.Port);
  for (const RelaySettings& relay : record.Relays) {
    Require(!HasLineFeed(relay.Name) && !HasLineFeed(relay.Description), "relay text holds a line feed");
  }
  for (const InputSettings& input : record.Inputs) {
    Require(!HasLineFeed(input.Name) && !HasLineFeed(input.Description), "input text holds a line feed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testsupport::SilenceCerr();
  File();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SettingsFile& file = File();
  Rewrite(file, data, size);
  std::vector<RBSettings*> settings;
  const int result = LoadSettingsFile(file.path.c_str(), &settings);
  Require(result == 0 || result == 101 || result == 102, "unexpected result", std::to_string(result));
  Require(result == 0 || settings.empty(), "records kept after a failed load");
  for (RBSettings* record : settings) {
    Require(record != nullptr, "null record");
    CheckRecord(*record);
    delete record;
  }
  return 0;
}
