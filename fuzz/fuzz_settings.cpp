// Fuzz target: a settings file as start-up reads it (ReadSettingsFile, with
// RBSettings::Parse and the schedules of each board). The input is the whole
// file; it is held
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
#include "Protocol.h"
#include "RBSettings.h"
#include "ServerSettings.h"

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

// What every schedule kept must be, so that the server can always run it.
void CheckSchedule(const ScheduleSettings& schedule, std::size_t boards, const ScheduleServerValues& values) {
  Require(schedule.board >= 0 && static_cast<std::size_t>(schedule.board) < boards, "schedule of no board",
          std::to_string(schedule.board));
  Require(kestrova::protocol::IsScheduleName(schedule.name), "schedule name the protocol refuses", schedule.name);
  Require(schedule.relay >= 0 && schedule.relay < RBSettings::kRelayCount, "schedule relay out of range",
          std::to_string(schedule.relay));
  Require(schedule.cron.has_value() != schedule.sun.has_value(), "schedule without exactly one of Cron and Sun",
          schedule.name);
  Require(!schedule.sun || values.place.has_value(), "Sun schedule without a place", schedule.name);
  Require(!schedule.days || schedule.sun.has_value(), "Days without Sun", schedule.name);
  Require(!schedule.catchUp || schedule.action.IsLevel(), "catch-up of a timed action", schedule.name);
  const int amount = schedule.action.amount;
  switch (schedule.action.kind) {
    case ScheduleActionKind::On:
    case ScheduleActionKind::Off: Require(amount == 0, "level action with an amount", std::to_string(amount)); break;
    case ScheduleActionKind::Pulse:
      Require(amount >= 1 && amount <= 255, "pulse out of range", std::to_string(amount));
      break;
    case ScheduleActionKind::OnFor:
    case ScheduleActionKind::OffFor:
      Require(amount >= 1 && amount <= 604800, "timer out of range", std::to_string(amount));
      break;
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
  ServerElement server;
  const int result = ReadSettingsFile(file.path.c_str(), &server, &settings);
  Require(result == 0 || result == 101 || result == 102, "unexpected result", std::to_string(result));
  Require(result == 0 || settings.empty(), "records kept after a failed load");
  Require(result == 0 || server.schedules.empty(), "schedules kept after a failed load");
  for (const ScheduleSettings& schedule : server.schedules) {
    CheckSchedule(schedule, settings.size(), server.scheduleValues);
  }
  for (RBSettings* record : settings) {
    Require(record != nullptr, "null record");
    CheckRecord(*record);
    delete record;
  }
  return 0;
}
