// kestrovactl: drives a Kestrova server from the command line.
//
// Global options, then one subcommand from kSubcommands, which is the one
// table of what the tool can do; Dispatch runs an entry from it for main and
// for the interactive shell alike. Arguments are checked before anything is
// sent; the connection and login happen on first use. Every failure ends
// with one message on standard error and the exit status of its kind (see
// kHelp). Single-threaded.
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
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "CtlOutput.h"
#include "KestrovaClient.h"
#include "RBSettings.h"

namespace {

using namespace kestrova;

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

constexpr char kProgram[] = "kestrovactl";
constexpr int kDefaultPort = 5000;
constexpr int kMaxTimeoutMs = 3600 * 1000;
constexpr int kDefaultWatchIntervalMs = 500;
constexpr int kMinWatchIntervalMs = 10;
// SetPulse counts tenths of a second, 1 to 255.
constexpr double kMaxPulseSeconds = 25.5;
constexpr int kTenthsPerSecond = 10;
constexpr std::size_t kMaxPasswordFileBytes = 4096;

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
    "     unconnected board, relay outside 0..7, bad state or number\n"
    "  3  cannot connect to the server\n"
    "  4  the server did not greet as a Kestrova server\n"
    "  5  the server refused the login (\"AuthStatus ERROR\")\n"
    "  6  wrong password\n"
    "  7  no reply in time\n"
    "  8  other protocol error, or the server closed the connection\n"
    "\n"
    "Run 'kestrovactl help SUBCOMMAND' for one subcommand's details.\n";

// A mistake on the command line; reported with a pointer to --help.
class UsageError : public std::runtime_error {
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
  bool help = false;
  bool version = false;
  std::string subcommand;
  Args args;
};

// Numbers ----------------------------------------------------------------

// A whole decimal number without sign or blanks, at most max.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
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
  return result <= max;
}

int ParseBounded(const std::string& text, unsigned long min, unsigned long max, const char* what) {
  unsigned long value = 0;
  if (!ParseNumber(text, max, &value) || value < min) {
    throw UsageError(std::string(what) + " must be a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\"");
  }
  return static_cast<int>(value);
}

int ParseBoard(const std::string& text) {
  unsigned long value = 0;
  if (!ParseNumber(text, 255, &value)) {
    throw UsageError("unknown board \"" + text + "\": boards are numbered 0 to 255");
  }
  return static_cast<int>(value);
}

int ParseRelay(const std::string& text) {
  unsigned long value = 0;
  if (!ParseNumber(text, kRelaysPerBoard - 1, &value)) {
    throw UsageError("relay must be 0 to 7, not \"" + text + "\"");
  }
  return static_cast<int>(value);
}

// A decimal byte, or exactly eight 0/1 digits with relay 7 first.
std::uint8_t ParseStateByte(const std::string& text) {
  if (text.size() == 8 && text.find_first_not_of("01") == std::string::npos) {
    unsigned value = 0;
    for (char c : text) {
      value = (value << 1) | static_cast<unsigned>(c - '0');
    }
    return static_cast<std::uint8_t>(value);
  }
  unsigned long value = 0;
  if (!ParseNumber(text, 255, &value)) {
    throw UsageError("bad state \"" + text +
                     "\": give a number from 0 to 255 or eight 0/1 digits, relay 7 first");
  }
  return static_cast<std::uint8_t>(value);
}

// A pulse length in seconds, rounded to tenths: 0.05 to 25.5.
int ParsePulseTenths(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  const bool number = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                      end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
  const long tenths = number && value <= kMaxPulseSeconds ? std::lround(value * kTenthsPerSecond) : 0;
  if (tenths < 1) {
    throw UsageError("SECONDS must be a number from 0.1 to 25.5, not \"" + text + "\"");
  }
  return static_cast<int>(tenths);
}

// Command line -----------------------------------------------------------

// Takes the value of --name VALUE or --name=VALUE at args[*i].
bool TakeOption(const std::string& name, const Args& args, std::size_t* i, std::string* value) {
  const std::string& arg = args[*i];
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

Options ParseCommandLine(const Args& args) {
  Options options;
  std::size_t i = 0;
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

// Password ---------------------------------------------------------------

// A password file that others may read gives the password away; the file is
// still used, with a warning.
void WarnIfReadableByOthers(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::cerr << "kestrovactl: warning: password file \"" << path
              << "\" is readable by group or others; chmod 600 it" << std::endl;
  }
}

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw UsageError("cannot read password file \"" + path + "\": " + std::strerror(errno));
  }
  WarnIfReadableByOthers(path);
  std::string text(kMaxPasswordFileBytes, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  return text;
}

// The terminal as it was before the prompt and as the prompt keeps it, for
// the signal handler below; set only while an EchoOff lives.
termios promptSaved{};
termios promptQuiet{};
volatile sig_atomic_t promptActive = 0;

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t kPromptSignalCount = sizeof kPromptSignals / sizeof kPromptSignals[0];

// Ctrl-C, Ctrl-Z and the like at the prompt: the terminal gets its echo back
// before the signal takes its usual course. A stop returns here once the
// process is continued, and the prompt goes on without echo.
void RestoreTerminalAndResend(int signal) {
  const int savedErrno = errno;
  if (promptActive != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &promptSaved);
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  sigemptyset(&usual.sa_mask);
  struct sigaction ours {};
  ::sigaction(signal, &usual, &ours);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
  ::raise(signal);
  ::sigaction(signal, &ours, nullptr);
  if (promptActive != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &promptQuiet);
  errno = savedErrno;
}

// Turns the terminal's echo off for as long as it lives, and puts it back
// also when a signal ends or stops the program meanwhile.
class EchoOff {
 public:
  EchoOff() : active_(::tcgetattr(STDIN_FILENO, &promptSaved) == 0) {
    if (!active_) return;
    promptQuiet = promptSaved;
    promptQuiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    struct sigaction handler {};
    handler.sa_handler = RestoreTerminalAndResend;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < kPromptSignalCount; ++i) ::sigaction(kPromptSignals[i], &handler, &previous_[i]);
    promptActive = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptQuiet);
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptSaved);
    promptActive = 0;
    for (std::size_t i = 0; i < kPromptSignalCount; ++i) ::sigaction(kPromptSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_;
  struct sigaction previous_[kPromptSignalCount] {};
};

// The echo goes off before the prompt shows, so that nothing typed after it
// can appear.
std::string PromptPassword() {
  std::string password;
  {
    EchoOff quiet;
    std::cerr << "Password: " << std::flush;
    std::getline(std::cin, password);
  }
  std::cerr << std::endl;
  return password;
}

std::string ObtainPassword(const Options& options) {
  if (!options.passwordFile.empty()) {
    return ReadPasswordFile(options.passwordFile);
  }
  if (const char* fromEnvironment = std::getenv("KESTROVA_PASSWORD")) {
    return fromEnvironment;
  }
  if (::isatty(STDIN_FILENO) == 1) {
    return PromptPassword();
  }
  throw UsageError("no password: give --password-file FILE or set KESTROVA_PASSWORD");
}

// Relay kinds from the server's settings file --------------------------------

struct RelayKinds {
  std::uint8_t momentary = 0;
  std::uint8_t interlocked = 0;
};

// The kinds of each board's relays, in board order, read as the server reads
// the file (only the RelayBoard elements; the password is not looked at).
std::vector<RelayKinds> ReadRelayKinds(const std::string& path) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = nullptr;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS || (root = document.FirstChildElement()) == nullptr) {
    throw UsageError("cannot read settings file \"" + path + "\"");
  }
  std::vector<RelayKinds> kinds;
  for (tinyxml2::XMLElement* element = root->FirstChildElement("RelayBoard"); element != nullptr;
       element = element->NextSiblingElement("RelayBoard")) {
    RBSettings record;
    try {
      record.Parse(element);
    } catch (const SettingsError& error) {
      throw UsageError("settings file \"" + path + "\": " + error.what());
    }
    RelayKinds board;
    for (int relay = 0; relay < kRelaysPerBoard; ++relay) {
      if (record.Relays[relay].Astabile) board.momentary = static_cast<std::uint8_t>(board.momentary | (1u << relay));
    }
    for (const InterlockSettings& group : record.Interlocks) {
      board.interlocked = static_cast<std::uint8_t>(board.interlocked | group.Relays);
    }
    kinds.push_back(board);
  }
  return kinds;
}

// Session: the connection, made on first use, and the names seen so far ----

class Session {
 public:
  explicit Session(const Options& options) : options_(options), client_(options.timeoutMs) {
    if (!options.settingsFile.empty()) kinds_ = ReadRelayKinds(options.settingsFile);
  }

  Format format() const { return options_.format; }
  std::ostream& out() { return std::cout; }

  KestrovaClient& Client() {
    if (!client_.LoggedIn()) {
      const std::string password = ObtainPassword(options_);
      client_.Open(options_.host, options_.port, password);
    }
    return client_;
  }

  // Board must be one the server has configured.
  void CheckBoard(int board) {
    const int count = Client().BoardCount();
    if (board >= count) {
      throw ClientError(ErrorKind::BadRequest,
                        "unknown board " + std::to_string(board) + ": the server has " +
                            std::to_string(count) + (count == 1 ? " board" : " boards") +
                            (count > 0 ? " (0 to " + std::to_string(count - 1) + ")" : ""));
    }
  }

  std::vector<int> AllBoards() {
    std::vector<int> boards;
    for (int board = 0; board < Client().BoardCount() && board <= 255; ++board) {
      boards.push_back(board);
    }
    return boards;
  }

  // Fetches the names of every board not yet seen, in one exchange.
  void LoadNames() {
    std::vector<int> missing;
    for (int board : AllBoards()) {
      if (names_.count(board) == 0) {
        missing.push_back(board);
      }
    }
    for (BoardNames& entry : Client().GetNames(missing)) {
      names_[entry.board] = std::move(entry);
    }
  }

  const BoardNames& Names(int board) {
    if (names_.count(board) == 0) {
      LoadNames();
    }
    return names_.at(board);
  }

  std::vector<BoardNames> NamesOf(const std::vector<int>& boards) {
    std::vector<BoardNames> result;
    for (int board : boards) {
      result.push_back(Names(board));
    }
    return result;
  }

  BoardView View(int board, const std::vector<BoardState>& states) {
    const BoardNames& names = Names(board);
    BoardView view;
    view.board = board;
    view.name = names.name;
    view.relays = names.relays;
    for (const BoardState& entry : states) {
      if (entry.board == board) {
        view.present = true;
        view.state = entry.state;
      }
    }
    if (board >= 0 && static_cast<std::size_t>(board) < kinds_.size()) {
      view.momentary = kinds_[static_cast<std::size_t>(board)].momentary;
      view.interlocked = kinds_[static_cast<std::size_t>(board)].interlocked;
    }
    return view;
  }

 private:
  const Options& options_;
  KestrovaClient client_;
  std::map<int, BoardNames> names_;
  std::vector<RelayKinds> kinds_;
};

// Subcommands ------------------------------------------------------------

struct Subcommand {
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* details;
  int (*run)(Session& session, const Args& args);
  bool inShell;  // offered inside the interactive shell
};

void ExpectArgs(const Args& args, std::size_t min, std::size_t max, const char* synopsis) {
  if (args.size() < min || args.size() > max) {
    throw UsageError(std::string("usage: kestrovactl ") + synopsis);
  }
}

std::vector<int> BoardArgs(const Args& args) {
  std::vector<int> boards;
  for (const std::string& arg : args) {
    boards.push_back(ParseBoard(arg));
  }
  return boards;
}

std::vector<int> KnownBoards(Session& session, const std::vector<int>& listed) {
  if (listed.empty()) {
    return session.AllBoards();
  }
  for (int board : listed) {
    session.CheckBoard(board);
  }
  return listed;
}

void ShowBoard(Session& session, int board, const std::vector<BoardState>& states) {
  PrintBoards(session.out(), session.format(), {session.View(board, states)});
}

int RunCount(Session& session, const Args& args) {
  ExpectArgs(args, 0, 0, "count");
  KestrovaClient& client = session.Client();
  const int count = client.GetCount();
  PrintCount(session.out(), session.format(), count,
             static_cast<int>(client.PresentBoards().size()));
  return kExitOk;
}

int RunNames(Session& session, const Args& args) {
  const std::vector<int> boards = KnownBoards(session, BoardArgs(args));
  PrintNames(session.out(), session.format(), session.NamesOf(boards));
  return kExitOk;
}

// Every board listed is asked for: one that was away at login may be back.
int RunState(Session& session, const Args& args) {
  const std::vector<int> boards = KnownBoards(session, BoardArgs(args));
  KestrovaClient& client = session.Client();
  const std::vector<BoardState> states = client.GetState(boards);
  std::vector<BoardView> views;
  for (int board : boards) {
    views.push_back(session.View(board, states));
  }
  PrintBoards(session.out(), session.format(), views);
  return kExitOk;
}

int RunBoards(Session& session, const Args& args) {
  const std::vector<int> listed = BoardArgs(args);
  for (int board : listed) {
    session.CheckBoard(board);
  }
  std::vector<HealthView> views;
  for (const BoardHealth& health : session.Client().GetBoard(listed)) {
    views.push_back({health, session.Names(health.board).name});
  }
  PrintHealth(session.out(), session.format(), views);
  return kExitOk;
}

int RunSet(Session& session, const Args& args) {
  ExpectArgs(args, 2, 2, "set BOARD STATE");
  const int board = ParseBoard(args[0]);
  const std::uint8_t state = ParseStateByte(args[1]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().SetState(board, state));
  return kExitOk;
}

int RunPress(Session& session, const Args& args) {
  ExpectArgs(args, 2, 2, "press BOARD RELAY");
  const int board = ParseBoard(args[0]);
  const int relay = ParseRelay(args[1]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().Press(board, relay));
  return kExitOk;
}

int RunRelease(Session& session, const Args& args) {
  ExpectArgs(args, 2, 2, "release BOARD RELAY");
  const int board = ParseBoard(args[0]);
  const int relay = ParseRelay(args[1]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().Release(board, relay));
  return kExitOk;
}

int RunSwitch(Session& session, const Args& args, bool on) {
  ExpectArgs(args, 2, 2, on ? "on BOARD RELAY" : "off BOARD RELAY");
  const int board = ParseBoard(args[0]);
  const int relay = ParseRelay(args[1]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().SetRelay(board, relay, on));
  return kExitOk;
}

int RunOn(Session& session, const Args& args) { return RunSwitch(session, args, true); }
int RunOff(Session& session, const Args& args) { return RunSwitch(session, args, false); }

// One SetPulse: the server switches the relay off when the time is up, so
// the pulse ends on time even if this program is stopped first.
int RunPulse(Session& session, const Args& args) {
  ExpectArgs(args, 3, 3, "pulse BOARD RELAY SECONDS");
  const int board = ParseBoard(args[0]);
  const int relay = ParseRelay(args[1]);
  const int tenths = ParsePulseTenths(args[2]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().Pulse(board, relay, tenths));
  return kExitOk;
}

std::string LocalTimeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char fraction[8] = {};
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  return std::string(text) + fraction;
}

struct WatchOptions {
  int intervalMs = kDefaultWatchIntervalMs;
  long count = 0;  // 0: until interrupted
};

WatchOptions ParseWatchArgs(const Args& args) {
  WatchOptions watch;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (TakeOption("--interval", args, &i, &value)) {
      watch.intervalMs = ParseBounded(value, kMinWatchIntervalMs, kMaxTimeoutMs, "--interval");
    } else if (TakeOption("--count", args, &i, &value)) {
      watch.count = ParseBounded(value, 1, 1000000000, "--count");
    } else {
      throw UsageError("usage: kestrovactl watch [--interval MS] [--count N]");
    }
  }
  return watch;
}

const BoardState* FindBoard(const std::vector<BoardState>& states, int board) {
  for (const BoardState& entry : states) {
    if (entry.board == board) {
      return &entry;
    }
  }
  return nullptr;
}

// Prints the boards that went away or came back and the relays that differ
// between two polls; false once limit is reached.
bool ReportChanges(Session& session, const std::vector<BoardState>& before,
                   const std::vector<BoardState>& after, long limit, long* seen) {
  for (int board : session.AllBoards()) {
    const BoardState* was = FindBoard(before, board);
    const BoardState* now = FindBoard(after, board);
    if (was == nullptr && now == nullptr) {
      continue;
    }
    const BoardNames& names = session.Names(board);
    if (was == nullptr || now == nullptr) {
      PrintPresence(session.out(), session.format(), {LocalTimeNow(), board, names.name, now != nullptr});
      if (limit > 0 && ++*seen >= limit) {
        return false;
      }
      continue;
    }
    const unsigned changed = static_cast<unsigned>(was->state ^ now->state);
    for (int relay = 0; relay < kRelaysPerBoard; ++relay) {
      if (((changed >> relay) & 1U) == 0) {
        continue;
      }
      RelayChange change{LocalTimeNow(), board, names.name, relay,
                         names.relays[static_cast<std::size_t>(relay)],
                         ((now->state >> relay) & 1U) != 0};
      PrintChange(session.out(), session.format(), change);
      if (limit > 0 && ++*seen >= limit) {
        return false;
      }
    }
  }
  session.out().flush();
  return true;
}

int RunWatch(Session& session, const Args& args) {
  const WatchOptions watch = ParseWatchArgs(args);
  KestrovaClient& client = session.Client();
  session.LoadNames();
  std::vector<BoardState> before = client.GetStateAll();
  std::cerr << "Watching " << before.size() << " boards every " << watch.intervalMs
            << " ms; stop with Ctrl-C." << std::endl;
  long seen = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(watch.intervalMs));
    const std::vector<BoardState> after = client.GetStateAll();
    if (!ReportChanges(session, before, after, watch.count, &seen)) {
      return kExitOk;
    }
    before = after;
  }
}

int RunShell(Session& session, const Args& args);

const Subcommand kSubcommands[] = {
    {"count", "count", "number of boards, and how many are connected",
     "Prints the number of boards in the server's settings and how many of them\n"
     "the server could open.\n",
     RunCount, true},
    {"names", "names [BOARD...]", "names of boards and their relays",
     "Prints the name of each board and of its eight relays; all boards when\n"
     "none is given.\n",
     RunNames, true},
    {"state", "state [BOARD...]", "which relays are on",
     "Prints each board with its relays and whether each is on or off; all boards\n"
     "when none is given. Boards the server has no link to (not plugged in, or\n"
     "not answering since they came back) are shown as not connected.\n",
     RunState, true},
    {"boards", "boards [BOARD...]", "how the server's link to each board stands",
     "Prints for each board (all when none is given) whether the server's link to\n"
     "it is answering, open but not answering, or not connected (its adapter is\n"
     "unplugged; the server keeps trying to reopen it), and its momentary relays.\n",
     RunBoards, true},
    {"set", "set BOARD STATE", "switch all eight relays of a board at once",
     "Sets every relay of BOARD: STATE is a decimal byte (bit n switches relay n)\n"
     "or eight 0/1 digits with relay 7 first. Prints the board afterwards.\n",
     RunSet, true},
    {"press", "press BOARD RELAY", "press a relay's button",
     "Presses RELAY (0 to 7) of BOARD: a momentary relay is switched on and held\n"
     "until it is released; any other relay toggles. Prints the board afterwards.\n",
     RunPress, true},
    {"release", "release BOARD RELAY", "release a relay's button",
     "Releases RELAY (0 to 7) of BOARD: a momentary relay is switched off; any\n"
     "other relay is left as it is. Prints the board afterwards.\n",
     RunRelease, true},
    {"on", "on BOARD RELAY", "switch a relay on",
     "Switches RELAY (0 to 7) of BOARD on, whatever its kind: a momentary relay\n"
     "stays on until it is switched off or released. Prints the board afterwards.\n",
     RunOn, true},
    {"off", "off BOARD RELAY", "switch a relay off",
     "Switches RELAY (0 to 7) of BOARD off, whatever its kind. Prints the board\n"
     "afterwards.\n",
     RunOff, true},
    {"pulse", "pulse BOARD RELAY SECONDS", "switch a relay on for a while",
     "Switches RELAY of BOARD on; the server switches it off again after SECONDS\n"
     "(0.1 to 25.5, rounded to tenths), even if this program or its connection\n"
     "goes away first. Prints the board as it is when the pulse starts.\n",
     RunPulse, true},
    {"watch", "watch [--interval MS] [--count N]", "print every relay change as it happens",
     "Asks the server for the state of every board every MS milliseconds\n"
     "(default 500) and prints each relay that changed, with a time stamp and the\n"
     "board's and relay's names, and each board that went away (\"not connected\")\n"
     "or came back (\"connected\"); with --json, one JSON object per line. Stops\n"
     "after N changes when --count is given, else runs until stopped.\n",
     RunWatch, false},
    {"shell", "shell", "interactive session",
     "Reads lines from standard input on one connection. A line is either a\n"
     "subcommand (count, names, state, boards, set, press, release, on, off, pulse,\n"
     "help) or a protocol command line such as \"GetState 0 1\" or \"SetPress 0 3\",\n"
     "which is sent as typed; its reply is decoded and printed, or \"(no reply)\"\n"
     "when the server sends none. \"quit\", \"exit\" or the end of input leave the shell.\n",
     RunShell, false},
};

const Subcommand* FindSubcommand(const std::string& name) {
  for (const Subcommand& entry : kSubcommands) {
    if (name == entry.name) {
      return &entry;
    }
  }
  return nullptr;
}

std::string HelpText() {
  std::string list;
  for (const Subcommand& entry : kSubcommands) {
    std::string line = std::string("  ") + entry.synopsis;
    line.resize(std::max<std::size_t>(line.size() + 2, 38), ' ');
    list += line + entry.summary + "\n";
  }
  list += "  help [SUBCOMMAND]                   this help, or one subcommand's\n";
  std::string text = kHelp;
  const std::string marker = "%SUBCOMMANDS%";
  text.replace(text.find(marker), marker.size(), list);
  return text;
}

void PrintSubcommandHelp(const Subcommand& entry) {
  std::cout << "Usage: kestrovactl [OPTIONS] " << entry.synopsis << "\n\n"
            << entry.details << "\nRun 'kestrovactl --help' for the options and exit statuses.\n";
}

int RunHelp(const Args& args) {
  if (args.empty()) {
    std::cout << HelpText();
    return kExitOk;
  }
  const Subcommand* entry = FindSubcommand(args[0]);
  if (entry == nullptr || args.size() > 1) {
    throw UsageError("no help on \"" + args[0] + "\": it is not a subcommand");
  }
  PrintSubcommandHelp(*entry);
  return kExitOk;
}

bool WantsHelp(const Args& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      return true;
    }
  }
  return false;
}

// The one dispatcher: help, then the table.
int Dispatch(Session& session, const std::string& name, const Args& args) {
  if (name == "help") {
    return RunHelp(args);
  }
  const Subcommand* entry = FindSubcommand(name);
  if (entry == nullptr) {
    throw UsageError("unknown subcommand \"" + name + "\"");
  }
  if (WantsHelp(args)) {
    PrintSubcommandHelp(*entry);
    return kExitOk;
  }
  return entry->run(session, args);
}

// Shell ------------------------------------------------------------------

Args SplitWords(const std::string& line) {
  Args words;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
    const std::size_t end = line.find_first_of(" \t", pos);
    words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

void PrintReply(Session& session, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    PrintNoReply(session.out(), session.format());
  }
  for (const std::string& line : lines) {
    try {
      if (IsReply(line, "RepState")) {
        std::vector<BoardView> views;
        const std::vector<BoardState> states = ParseRepState(line);
        for (const BoardState& entry : states) {
          views.push_back(session.View(entry.board, states));
        }
        PrintBoards(session.out(), session.format(), views);
      } else if (IsReply(line, "RepNames")) {
        PrintNames(session.out(), session.format(), {ParseRepNames(line)});
      } else if (IsReply(line, "RepBoard")) {
        std::vector<HealthView> views;
        for (const BoardHealth& health : ParseRepBoard(line)) {
          views.push_back({health, session.Names(health.board).name});
        }
        PrintHealth(session.out(), session.format(), views);
      } else if (IsReply(line, "RepCount")) {
        PrintCount(session.out(), session.format(), ParseRepCount(line),
                   static_cast<int>(session.Client().PresentBoards().size()));
      } else {
        PrintRawReply(session.out(), session.format(), line);
      }
    } catch (const ClientError& e) {
      if (e.kind() != ErrorKind::Protocol) {
        throw;
      }
      PrintRawReply(session.out(), session.format(), line);
    }
  }
}

// One shell line: a subcommand, or a protocol line sent as typed.
void ShellLine(Session& session, const std::string& line) {
  const Args words = SplitWords(line);
  const Subcommand* entry = FindSubcommand(words[0]);
  if (words[0] == "help" || (entry != nullptr && entry->inShell)) {
    try {
      Dispatch(session, words[0], Args(words.begin() + 1, words.end()));
    } catch (const UsageError& e) {
      std::cerr << kProgram << ": " << e.what() << std::endl;
    } catch (const ClientError& e) {
      if (e.kind() != ErrorKind::BadRequest) {
        throw;
      }
      std::cerr << kProgram << ": " << e.what() << std::endl;
    }
    return;
  }
  if (entry != nullptr) {
    std::cerr << kProgram << ": \"" << words[0] << "\" is not available in the shell" << std::endl;
    return;
  }
  PrintReply(session, session.Client().Exchange(line));
}

int RunShell(Session& session, const Args& args) {
  ExpectArgs(args, 0, 0, "shell");
  session.Client();
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  std::string line;
  for (;;) {
    if (interactive) {
      std::cout << "kestrova> " << std::flush;
    }
    if (!std::getline(std::cin, line)) {
      break;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const Args words = SplitWords(line);
    if (words.empty()) {
      continue;
    }
    if (words[0] == "quit" || words[0] == "exit") {
      break;
    }
    ShellLine(session, line);
    std::cout.flush();
  }
  if (interactive) {
    std::cout << std::endl;
  }
  return kExitOk;
}

// Failures ---------------------------------------------------------------

int ExitStatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadRequest: return kExitUsage;
    case ErrorKind::ConnectFailed: return kExitConnect;
    case ErrorKind::NoGreeting: return kExitNoGreeting;
    case ErrorKind::AuthError: return kExitAuthError;
    case ErrorKind::WrongPassword: return kExitWrongPassword;
    case ErrorKind::Timeout: return kExitTimeout;
    case ErrorKind::Closed: return kExitProtocol;
    case ErrorKind::Protocol: return kExitProtocol;
  }
  return kExitFailure;
}

int Fail(const std::string& message, int status) {
  std::cout.flush();
  std::cerr << kProgram << ": " << message << std::endl;
  return status;
}

int Run(int argc, char** argv) {
  const Options options = ParseCommandLine(Args(argv + 1, argv + argc));
  if (options.help) {
    std::cout << HelpText();
    return kExitOk;
  }
  if (options.version) {
    std::cout << kProgram << " " << KESTROVA_VERSION << "\n";
    return kExitOk;
  }
  if (options.subcommand.empty()) {
    throw UsageError("no subcommand given");
  }
  Session session(options);
  return Dispatch(session, options.subcommand, options.args);
}

}  // namespace

int main(int argc, char** argv) {
  // A send to a server that has gone must fail with an error, not end the
  // process before it can say so.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  int status = kExitFailure;
  try {
    status = Run(argc, argv);
  } catch (const UsageError& e) {
    return Fail(std::string(e.what()) + "\nTry 'kestrovactl --help'.", kExitUsage);
  } catch (const ClientError& e) {
    return Fail(e.what(), ExitStatusOf(e.kind()));
  } catch (const std::exception& e) {
    return Fail(e.what(), kExitFailure);
  }
  std::cout.flush();
  if (!std::cout) {
    return Fail("cannot write the output", kExitFailure);
  }
  return status;
}
