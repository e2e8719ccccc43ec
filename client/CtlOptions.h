// CtlOptions: kestrovactl's command line: the global options, the number
// and state arguments, the help text, the exit statuses and the usage error
// every argument check throws. Stateless; kestrovactl is single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CtlOutput.h"
#include "KestrovaClient.h"

namespace kestrova::ctl {

using Args = std::vector<std::string>;

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitConnect = 3,
  kExitNoGreeting = 4,
  kExitAuthError = 5,
  kExitWrongPassword = 6,
  kExitTimeout = 7,
  kExitProtocol = 8,
};

inline constexpr char kProgram[] = "kestrovactl";
inline constexpr int kDefaultPort = 5000;
inline constexpr int kMaxTimeoutMs = 3600 * 1000;
inline constexpr int kDefaultWatchIntervalMs = 500;
inline constexpr int kMinWatchIntervalMs = 10;
// Between two polls of a server that pushes its changes: a check only.
inline constexpr int kWatchCheckMs = 30000;
// SetPulse counts tenths of a second, 1 to 255.
inline constexpr double kMaxPulseSeconds = 25.5;
inline constexpr int kTenthsPerSecond = 10;
inline constexpr std::size_t kMaxPasswordFileBytes = 4096;

// The text of --help; %SUBCOMMANDS% stands where the command table's summary goes.
extern const char kHelp[];

// A mistake on the command line; reported with a pointer to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A subcommand the server cannot carry out because it lacks the word; the
// connection is still good (exit status kExitProtocol; the shell goes on).
class NotSupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string host = "localhost";
  unsigned short port = kDefaultPort;
  std::string passwordFile;
  std::string settingsFile;
  Format format = Format::Text;
  int timeoutMs = KestrovaClient::kDefaultTimeoutMs;
  // Who the session's changes are recorded for: nullopt, the local user
  // (LocalActor); empty, nobody; else the text as given.
  std::optional<std::string> actor;
  bool help = false;
  bool version = false;
  std::string subcommand;
  Args args;
};

// A whole decimal number without sign or blanks, at most max.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value);
// A number from min to max; what names it in the usage error.
int ParseBounded(const std::string& text, unsigned long min, unsigned long max, const char* what);
int ParseBoard(const std::string& text);
int ParseRelay(const std::string& text);
// A decimal byte or eight 0/1 digits with relay 7 first.
std::uint8_t ParseStateByte(const std::string& text);
// Seconds (up to kMaxPulseSeconds, tenths at most) as tenths of a second.
int ParsePulseTenths(const std::string& text);
// A timer's length in whole seconds, 1 s to 7 days: "90", "90s", "15m",
// "2h", "1d", or parts in falling units such as "1h30m" and "2m30s".
int ParseDurationSeconds(const std::string& text);
// Takes the value of --name VALUE or --name=VALUE at args[*i].
bool TakeOption(const std::string& name, const Args& args, std::size_t* i, std::string* value);
// The global options, the subcommand and its arguments.
Options ParseCommandLine(const Args& args);
// "cli:" and the login name of the user this process runs as (the password
// database, else $USER, else $LOGNAME): the first that makes a valid actor;
// empty when none does.
std::string LocalActor();
// The actor a session names right after its login; empty: none.
std::string SessionActor(const Options& options);

}  // namespace kestrova::ctl
