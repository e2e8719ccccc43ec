/*
 * Turns kestrovactl's argument list into Options, single words into checked numbers, and the
 * running user into the actor text that changes are recorded under. ParseCommandLine consumes the
 * global options up to the subcommand and hands on what follows unread; the parsers for numbers,
 * states, pulses and durations work on one word at a time. ParseNumber and ReadDuration report
 * failure by returning false, and the functions around them turn that into a UsageError quoting
 * the text. SessionActor needs the finished Options, because it must know whether --actor was
 * given. Nothing is kept between calls.
 */
#include "CtlOptions.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::ctl {

// A const array at namespace scope has internal linkage unless an extern declaration comes first,
// so this keeps kHelp visible to other source files.
extern const char kHelp[];
// Defaults, ranges and exit statuses are spelled out as plain text here, so a change to
// kDefaultPort, kMaxPulseSeconds or ExitStatus needs the same change in this text. %SUBCOMMANDS%
// has no line end of its own: the text put there must end its last line for the "\n" after it to
// give a blank line.
const char kHelp[] =
    "Usage: kestrovactl [OPTIONS] SUBCOMMAND [ARGS...]\n"
    "\n"
    "Reads and switches the relays of a Kestrova relay board server.\n"
    "\n"
    "Options (before the subcommand):\n"
    "  --host HOST           server name or IPv4 address (default localhost)\n"
    "  --port PORT           server TCP port (default 5000)\n"
    "  --password-file FILE  take the password from the first line of FILE\n"
    "  --settings FILE       the server's settings file: state then marks momentary\n"
    "                        and interlocked relays\n"
    "  --json                print JSON instead of text for people\n"
    "  --timeout MS          wait at most MS milliseconds to connect and for each\n"
    "                        reply (default 3000)\n"
    "  --actor TEXT          record the changes made as TEXT's (1 to 64 printable\n"
    "                        characters without blanks) instead of cli:LOGIN, the\n"
    "                        user running this program; --actor '' records none\n"
    "  --help                show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Subcommands:\n"
    "%SUBCOMMANDS%"
    "\n"
    "The password comes from --password-file, else from the environment variable\n"
    "KESTROVA_PASSWORD, else from a prompt when standard input is a terminal; it is\n"
    "never taken from the command line.\n"
    "\n"
    "Boards are numbered from 0 in the order of the server's settings file, relays\n"
    "from 0 to 7. A STATE is a decimal byte (0-255, bit n switches relay n) or\n"
    "eight 0/1 digits with relay 7 first: 5 and 00000101 both mean relays 0 and 2 on.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  unexpected failure (for instance, the output could not be written)\n"
    "  2  bad arguments: unknown option or subcommand, missing password, unknown or\n"
    "     unconnected board, relay outside 0..7, bad state, number or duration\n"
    "  3  cannot connect to the server\n"
    "  4  the server did not greet as a Kestrova server\n"
    "  5  the server refused the login (\"AuthStatus ERROR\")\n"
    "  6  wrong password\n"
    "  7  no reply in time\n"
    "  8  other protocol error, or the server closed the connection\n"
    "\n"
    "Run 'kestrovactl help SUBCOMMAND' for one subcommand's details.\n";

// Numbers ----------------------------------------------------------------

// A whole decimal number without sign or blanks, at most max.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  // Ten digits keep the result below 10000000000 before max is compared. Leading zeros count as
  // digits: "0000000005" is 5, but with one more zero it is refused.
  if (text.empty() || text.size() > 10) {
    return false;
  }
  unsigned long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    result = result * 10 + static_cast<unsigned long>(c - '0');
  }
  *value = result;
  // *value is already written when the number exceeds max, so a caller must test the result before
  // using it.
  return result <= max;
}

// The result is an int, so max must fit one; the callers here pass at most 65535 and kMaxTimeoutMs
// (3600000).
int ParseBounded(const std::string& text, unsigned long min, unsigned long max, const char* what) {
  unsigned long value = 0;
  if (!ParseNumber(text, max, &value) || value < min) {
    throw UsageError(std::string(what) + " must be a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\"");
  }
  return static_cast<int>(value);
}

// Checks the range alone. Whether the server has such a board is not known here.
int ParseBoard(const std::string& text) {
  unsigned long value = 0;
  if (!ParseNumber(text, 255, &value)) {
    throw UsageError("unknown board \"" + text + "\": boards are numbered 0 to 255");
  }
  return static_cast<int>(value);
}

// The number also serves as a bit position and an array index, hence the strict upper bound.
int ParseRelay(const std::string& text) {
  unsigned long value = 0;
  if (!ParseNumber(text, kRelaysPerBoard - 1, &value)) {
    throw UsageError("relay must be 0 to 7, not \"" + text + "\"");
  }
  return static_cast<int>(value);
}

// A decimal byte, or exactly eight 0/1 digits with relay 7 first.
std::uint8_t ParseStateByte(const std::string& text) {
  // The length decides the reading: "00000101" is binary and gives 5, while "101" is the decimal
  // number 101. Eight digits that are not all 0 or 1, such as "00000012", go on to the decimal
  // reading and give 12.
  if (text.size() == 8 && text.find_first_not_of("01") == std::string::npos) {
    unsigned value = 0;
    for (char c : text) {
      // The first digit is shifted furthest, to bit 7, which is why relay 7 comes first:
      // "10000000" gives 128.
      value = (value << 1) | static_cast<unsigned>(c - '0');
    }
    return static_cast<std::uint8_t>(value);
  }
  unsigned long value = 0;
  if (!ParseNumber(text, 255, &value)) {
    throw UsageError("bad state \"" + text + "\": give a number from 0 to 255 or eight 0/1 digits, relay 7 first");
  }
  return static_cast<std::uint8_t>(value);
}

// A pulse length in seconds, rounded to tenths: 0.05 to 25.5.
int ParsePulseTenths(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // strtod alone would also take signs, blanks, exponents, hex, "inf" and "nan"; the character
  // check shuts these out. The end check catches leftovers, as in "1.2.3", where strtod stops
  // after "1.2".
  const bool number = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                      end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
  // The limit is tested before rounding, so 25.51 is refused rather than rounded down to 255
  // tenths. Text that is no number becomes 0 and fails the check below along with values that
  // round to nothing: 0.05 gives 1 tenth, 0.04 gives 0.
  const long tenths = number && value <= kMaxPulseSeconds ? std::lround(value * kTenthsPerSecond) : 0;
  if (tenths < 1) {
    throw UsageError("SECONDS must be a number from 0.1 to 25.5, not \"" + text + "\"");
  }
  return static_cast<int>(tenths);
}

// Parts of a duration, longest first, each at most once: "1d2h", not "2h1d".
struct DurationUnit {
  char letter;
  unsigned long seconds;
};
// ReadDuration searches this array forward from the last unit used, so the falling order of the
// entries is what enforces the order of the parts.
constexpr DurationUnit kDurationUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
// Digits in one part: enough for the longest timer in seconds, short
// enough that the sum cannot overflow.
constexpr std::size_t kMaxDurationDigits = 7;

// Tries a plain count of seconds first, then number and unit pairs. "1h30m" reads 1 * 3600, then
// 30 * 60, and gives 5400. A result of 0, as from "0s", counts as read; ParseDurationSeconds is
// what refuses it.
bool ReadDuration(const std::string& text, unsigned long* seconds) {
  unsigned long value = 0;
  if (ParseNumber(text, protocol::kMaxTimerSeconds, &value)) {
    *seconds = value;
    return true;
  }
  unsigned long total = 0;
  std::size_t nextUnit = 0;  // units before this one are used up
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Finds the unit letter that ends the run of digits. A plain number too large for the first
    // attempt has no such letter and fails here.
    const std::size_t digits = text.find_first_not_of("0123456789", pos);
    if (digits == std::string::npos || digits == pos || digits - pos > kMaxDurationDigits) {
      return false;  // a part without digits, too many, or without a unit
    }
    // stoul cannot throw: the checks above leave one to kMaxDurationDigits digits.
    const unsigned long number = std::stoul(text.substr(pos, digits - pos));
    std::size_t unit = nextUnit;
    while (unit < std::size(kDurationUnits) && kDurationUnits[unit].letter != text[digits]) ++unit;
    if (unit == std::size(kDurationUnits)) {
      return false;  // no such unit, or one out of order
    }
    total += number * kDurationUnits[unit].seconds;
    // Testing after each part keeps the total within the limit before more is added.
    if (total > protocol::kMaxTimerSeconds) {
      return false;
    }
    // Moving past the unit refuses repeats as well as wrong order: after "h" the search starts at
    // "m", so "1h1h" and "2h1d" both fail.
    nextUnit = unit + 1;
    pos = digits + 1;
  }
  *seconds = total;
  // Empty text skips the loop with a total of 0 and must not pass as a duration.
  return !text.empty();
}

int ParseDurationSeconds(const std::string& text) {
  unsigned long seconds = 0;
  if (!ReadDuration(text, &seconds) || seconds < protocol::kMinTimerSeconds) {
    throw UsageError("DURATION must be whole seconds from 1s to 7d (604800), as 90, 90s, 15m, 2h, 1d or 1h30m; not \"" +
                     text + "\"");
  }
  return static_cast<int>(seconds);
}

// Command line -----------------------------------------------------------

// Takes the value of --name VALUE or --name=VALUE at args[*i].
bool TakeOption(const std::string& name, const Args& args, std::size_t* i, std::string* value) {
  // Returns false with *i unmoved when the argument is some other option, so calls can be chained.
  // In the two-word form *i ends on the value, and the caller's own increment then steps past it.
  // The next word is taken whatever it looks like: "--host --json" makes "--json" the host.
  const std::string& arg = args[*i];
  // Comparing with the "=" included keeps a longer option that merely begins with name from
  // matching. "--name=" yields an empty value.
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  if (arg != name) {
    return false;
  }
  if (*i + 1 >= args.size()) {
    throw UsageError("option " + name + " needs a value");
  }
  *value = args[++*i];
  return true;
}

// When an option is repeated the last one wins. --help and --version do not stop the loop, so a
// bad option after them still throws.
Options ParseCommandLine(const Args& args) {
  Options options;
  std::size_t i = 0;
  // The first word that is empty or lacks a leading '-' ends the options and becomes the
  // subcommand. Dashes after it, as in a subcommand's own options, are left to that subcommand.
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--json") {
      options.format = Format::Json;
    } else if (TakeOption("--host", args, &i, &value)) {
      options.host = value;
    } else if (TakeOption("--port", args, &i, &value)) {
      options.port = static_cast<unsigned short>(ParseBounded(value, 1, 65535, "--port"));
    } else if (TakeOption("--password-file", args, &i, &value)) {
      options.passwordFile = value;
    } else if (TakeOption("--settings", args, &i, &value)) {
      options.settingsFile = value;
    } else if (TakeOption("--timeout", args, &i, &value)) {
      options.timeoutMs = ParseBounded(value, 1, kMaxTimeoutMs, "--timeout");
    } else if (TakeOption("--actor", args, &i, &value)) {
      // An empty value passes on purpose: it is stored as a present but empty actor, which
      // SessionActor tells apart from no --actor at all.
      if (!value.empty() && !protocol::IsActorText(value)) {
        throw UsageError("--actor must be 1 to " + std::to_string(protocol::kMaxActorLength) +
                         " printable ASCII characters without blanks, not \"" + Printable(value) + "\"");
      }
      options.actor = value;
    } else {
      throw UsageError("unknown option \"" + arg + "\"");
    }
  }
  if (i < args.size()) {
    options.subcommand = args[i++];
  }
  options.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return options;
}

// Actor ------------------------------------------------------------------

constexpr char kLocalActorPrefix[] = "cli:";

std::string LocalActor() {
  // Candidates in order of preference; the environment is consulted for when the password database
  // has no usable entry.
  std::vector<std::string> logins;
  // getpwuid_r's buffer: the size the system suggests, within reason.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 && suggested < 65536 ? static_cast<std::size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both must be checked.
  // The name points into buffer and is copied into logins.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    logins.emplace_back(found->pw_name);
  }
  for (const char* variable : {"USER", "LOGNAME"}) {
    // Single-threaded: nothing changes the environment meanwhile.
    if (const char* login = std::getenv(variable)) logins.emplace_back(login);  // NOLINT(concurrency-mt-unsafe)
  }
  for (const std::string& login : logins) {
    std::string actor = kLocalActorPrefix + login;
    // The check covers prefix and login together, as the length limit applies to the whole text.
    // An empty login is skipped, so the bare prefix is not returned.
    if (!login.empty() && protocol::IsActorText(actor)) return actor;
  }
  return {};
}

// An actor that is present but empty is returned as it is and means none; falling back to
// LocalActor there would undo --actor ''.
std::string SessionActor(const Options& options) { return options.actor ? *options.actor : LocalActor(); }

}  // namespace kestrova::ctl
