// kestrova-sim: simulated relay boards on pseudo-terminals, for trying the
// server without hardware, for scripts and for tests.
//
// One SimBoard per LINK argument; each LINK becomes a symbolic link to its
// board's pty. Commands arrive on standard input, one per line, and each is
// answered with one line on standard output. The links are removed on exit.
// Single-threaded apart from the boards' own threads.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Descriptor.h"
#include "SystemError.h"
#include "SimBoard.h"

namespace {

// The lists in this text are kept by hand: each command also stands in Execute, each KIND in
// kFaultNames, and main prints a shorter copy of the first line after a bad command line.
const char kUsage[] =
    "usage: kestrova-sim [--line-speed] [--log] [--state N] [--fault KIND] LINK [LINK...]\n"
    "\n"
    "Simulates one 8-relay board (address 1) per LINK on a pseudo-terminal and\n"
    "makes LINK a symbolic link to it (an existing symbolic link is replaced, any\n"
    "other file is left alone and the program stops). For each board it prints\n"
    "  board <i>: <pty path> -> <LINK>\n"
    "with i counting from 0 in the order of the LINKs.\n"
    "\n"
    "Options:\n"
    "  --line-speed  pace every board at 5760 bytes/s each way, as a 57600-baud line\n"
    "  --log         log every packet received to standard error\n"
    "  --state N     initial relay state of every board (decimal or 0x hex)\n"
    "  --fault KIND  how every board answers queries, until told otherwise\n"
    "  --help        this text\n"
    "\n"
    "Commands on standard input, one per line; each is answered with one line:\n"
    "  state I               -> state I 0xHH      relay state of board I\n"
    "  set I VALUE           -> ok                relays changed at the board, as by its buttons\n"
    "  fault I KIND [COUNT]  -> ok                misbehave on the next COUNT queries (default: always)\n"
    "  speed I line|pty      -> ok                57600-baud pace, or as fast as the pty goes\n"
    "  unplug I              -> ok                the board's pty vanishes, and its LINK with it\n"
    "  replug I keep|clear   -> ok                plugged in again: a new pty behind the same LINK,\n"
    "                                             relays kept (stayed powered) or all off (lost power)\n"
    "  hangup I              -> ok                the line hangs up, as when a USB adapter goes;\n"
    "                                             needs CAP_SYS_ADMIN\n"
    "  packets I             -> packets I N       packets board I has received\n"
    "  quit                  -> bye\n"
    "A command that cannot be carried out is answered \"error <reason>\"; blank lines\n"
    "are ignored. KIND is one of: none, silent, wrong-address, bad-crc, noise, short,\n"
    "not-r, garbage, late. At end of input, on quit, SIGINT or SIGTERM the links are\n"
    "removed and the program exits with status 0.\n";

// Longest command line accepted, without its line end; LineReader also reads its input in chunks
// of this size.
constexpr std::size_t kMaxLine = 256;

// Filled by ParseOptions. The position of a name in links becomes the board's index, which the
// commands use to address it.
struct Options {
  bool lineSpeed = false;
  bool log = false;
  unsigned char state = 0;
  sim::Fault fault = sim::Fault::None;
  std::vector<std::string> links;
};

struct FaultName {
  const char* name;
  sim::Fault fault;
};

constexpr FaultName kFaultNames[] = {
    {"none", sim::Fault::None},      {"silent", sim::Fault::Silent},   {"wrong-address", sim::Fault::WrongAddress},
    {"bad-crc", sim::Fault::BadCrc}, {"noise", sim::Fault::NoiseByte}, {"short", sim::Fault::ShortAnswer},
    {"not-r", sim::Fault::NotR},     {"garbage", sim::Fault::Garbage}, {"late", sim::Fault::Late},
};

// Matches the exact, case-sensitive name and leaves fault untouched when there is none, so a
// failed parse keeps the value the caller had.
bool ParseFault(const std::string& text, sim::Fault* fault) {
  for (const FaultName& entry : kFaultNames) {
    if (text == entry.name) {
      *fault = entry.fault;
      return true;
    }
  }
  return false;
}

// A whole token as a number from 0 to max, decimal or with a 0x prefix.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  // A bare "0x" is too short to count as hex and then fails the decimal check on its 'x'. For
  // "0x1F" the digits are "1F" and the value is 31; "010" is read as decimal 10, not octal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 10) {
    return false;
  }
  // strtoul would skip leading blanks, take a sign and stop quietly at the first bad character, so
  // each character is checked beforehand; "-1" and "12a" are refused.
  for (char c : digits) {
    const bool ok =
        hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) {
      return false;
    }
  }
  *value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
  // The number has been stored even when it exceeds max, so callers may use it only after a true
  // result.
  return *value <= max;
}

// 0: run; 1: --help given; -1: bad command line (message printed).
int ParseOptions(int argc, char** argv, Options* options) {
  // Arguments are taken from left to right, and the first --help or bad option ends the scan. An
  // option that takes a value steps i once more to pass over it. With a missing or unreadable
  // value its branch does not match, and the argument falls through to the "--" test, which
  // reports it. A single dash does not make an option: "-x" is taken as a LINK.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long number = 0;
    if (arg == "--help") {
      return 1;
    } else if (arg == "--line-speed") {
      options->lineSpeed = true;
    } else if (arg == "--log") {
      options->log = true;
    } else if (arg == "--state" && i + 1 < argc && ParseNumber(argv[i + 1], 255, &number)) {
      options->state = static_cast<unsigned char>(number);
      ++i;
    } else if (arg == "--fault" && i + 1 < argc && ParseFault(argv[i + 1], &options->fault)) {
      ++i;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "kestrova-sim: bad option or value: %s\n", arg.c_str());
      return -1;
    } else {
      options->links.push_back(arg);
    }
  }
  if (options->links.empty()) {
    std::fputs("kestrova-sim: no LINK given\n", stderr);
    return -1;
  }
  return 0;
}

// The symbolic links made for the boards; removed again on destruction, each
// only while it still points at its board.
class Links {
 public:
  Links() = default;
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;
  ~Links() {
    // readlink adds no terminating null, so the text is built from the returned length. A link
    // that has since been pointed elsewhere, or is already gone, fails the comparison and is left
    // alone.
    for (const Entry& entry : made_) {
      char target[4096] = {};
      const ssize_t length = readlink(entry.link.c_str(), target, sizeof target - 1);
      if (length >= 0 && entry.target == std::string(target, static_cast<std::size_t>(length))) {
        unlink(entry.link.c_str());
      }
    }
  }

  // The link of board i, made again to point at target (a re-plugged board's
  // new pty), replaced in one step so that the path never names nothing.
  bool Remake(std::size_t i, const std::string& target) {
    if (i >= made_.size()) {
      return false;
    }
    // The new link is built under a temporary name beside the old one, after clearing any leftover
    // of that name, and rename then puts it in place. This also works after Remove, when the old
    // name no longer exists.
    const std::string fresh = made_[i].link + ".replug";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), made_[i].link.c_str()) != 0) {
      unlink(fresh.c_str());
      return false;
    }
    // Recorded only after the rename succeeded, because the destructor compares the link on disk
    // with this target.
    made_[i].target = target;
    return true;
  }

  // The link of board i goes, as the device node of a pulled adapter does.
  void Remove(std::size_t i) {
    // The entry stays in made_, so the indexes keep matching the boards and a later Remake still
    // knows the path.
    if (i < made_.size()) {
      unlink(made_[i].link.c_str());
    }
  }

  bool Make(const std::string& link, const std::string& target) {
    struct stat info {};
    // lstat looks at the link itself, not at what it points to, so a dangling link from an earlier
    // run is found and replaced.
    if (lstat(link.c_str(), &info) == 0) {
      if (!S_ISLNK(info.st_mode)) {
        std::fprintf(stderr, "kestrova-sim: %s exists and is not a symbolic link\n", link.c_str());
        return false;
      }
      unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "kestrova-sim: cannot link %s: %s\n", link.c_str(), SystemErrorText(errno).c_str());
      return false;
    }
    // Entries are matched to boards by position alone, so Make must succeed once per board, in
    // board order.
    made_.push_back(Entry{link, target});
    return true;
  }

 private:
  struct Entry {
    std::string link;
    std::string target;
  };
  std::vector<Entry> made_;
};

using Boards = std::vector<std::unique_ptr<sim::SimBoard>>;

// Lets Execute tell an unknown command from a known one with wrong arguments; a new board command
// needs its verb here, or Execute rejects it before reaching its branch.
bool IsBoardCommand(const std::string& verb) {
  static const char* const kVerbs[] = {"state", "set", "fault", "speed", "unplug", "replug", "hangup", "packets"};
  for (const char* known : kVerbs) {
    if (verb == known) {
      return true;
    }
  }
  return false;
}

// Carries out one command and returns its answer line; words must not be empty. Each branch tests
// the verb together with the number and form of its arguments, so a known verb with unsuitable
// ones matches no branch and reaches the last return. Apart from quit, the second word is a board
// index, checked once for all of them.
std::string Execute(const std::vector<std::string>& words, Boards& boards, Links& links, bool* quit) {
  const std::string& verb = words[0];
  if (verb == "quit" && words.size() == 1) {
    *quit = true;
    return "bye";
  }
  if (!IsBoardCommand(verb)) {
    return "error unknown command: " + verb;
  }
  unsigned long index = 0;
  // ParseOptions insists on at least one LINK, so boards is not empty here and the subtraction
  // cannot wrap. With two boards the highest index accepted is 1.
  if (words.size() < 2 || !ParseNumber(words[1], boards.size() - 1, &index)) {
    return "error no such board";
  }
  sim::SimBoard& board = *boards[index];
  const std::string& which = words[1];
  unsigned long number = 0;
  sim::Fault fault = sim::Fault::None;
  if (verb == "state" && words.size() == 2) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", board.State());
    return "state " + which + " " + text;
  }
  if (verb == "set" && words.size() == 3 && ParseNumber(words[2], 255, &number)) {
    board.SetStateAtBoard(static_cast<unsigned char>(number));
    return "ok";
  }
  if (verb == "fault" && (words.size() == 3 || words.size() == 4) && ParseFault(words[2], &fault)) {
    // A count of 0 passes and makes SetFault clear the fault, whatever KIND was given; without a
    // count, -1 keeps the fault on until it is changed. The upper limit keeps the cast to int in
    // range.
    if (words.size() == 4 && !ParseNumber(words[3], 1000000, &number)) {
      return "error bad count";
    }
    board.SetFault(fault, words.size() == 4 ? static_cast<int>(number) : -1);
    return "ok";
  }
  if (verb == "speed" && words.size() == 3 && (words[2] == "line" || words[2] == "pty")) {
    board.SetLineSpeed(words[2] == "line");
    return "ok";
  }
  if (verb == "unplug" && words.size() == 2) {
    // Unplug waits for the board's thread to finish and closes the pty, so the device has gone
    // before its link disappears.
    board.Unplug();
    links.Remove(index);
    return "ok";
  }
  if (verb == "replug" && words.size() == 3 && (words[2] == "keep" || words[2] == "clear")) {
    // Opening the new pty can throw. Catching it here turns the failure into an answer, so the
    // program and the other boards carry on.
    try {
      board.Replug(words[2] == "keep");
    } catch (const std::exception& error) {
      return std::string("error cannot create a pty: ") + error.what();
    }
    // The path must be read after Replug, which has put the board on a new pty.
    return links.Remake(index, board.DevicePath()) ? "ok" : "error cannot link the new pty";
  }
  if (verb == "hangup" && words.size() == 2) {
    return board.HangUp() ? "ok" : "error hanging up needs CAP_SYS_ADMIN";
  }
  if (verb == "packets" && words.size() == 2) {
    return "packets " + which + " " + std::to_string(board.Packets().size());
  }
  return "error bad arguments for " + verb;
}

// Any run of white space separates words, so a carriage return before the line end does no harm,
// and a blank line gives an empty list.
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) {
    words.push_back(word);
  }
  return words;
}

// Assembles lines from standard input; a line longer than kMaxLine is
// answered with an error and skipped up to its end.
class LineReader {
 public:
  // false at end of input or on a read error.
  bool Fill() {
    char chunk[kMaxLine];
    ssize_t got;
    do {
      // CommandLoop calls this only once poll has reported standard input, so the read does not
      // hold up the stop signals. Text after the last line end is dropped at end of input.
      got = read(STDIN_FILENO, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Next complete line without its line end; false when none is complete.
  bool Next(std::string* line, bool* tooLong) {
    const std::size_t end = pending_.find('\n');
    if (end == std::string::npos) {
      // Bounds the memory an endless line can take. A line of 600 characters arriving in full
      // chunks grows to 512, is cleared here and sets skipping_; its last 88 characters then
      // complete a line that is reported as too long. One of 300 stays pending at 256 and is
      // caught below by its length instead.
      if (pending_.size() > kMaxLine) {
        pending_.clear();
        skipping_ = true;
      }
      return false;
    }
    *tooLong = skipping_ || end > kMaxLine;
    skipping_ = false;
    *line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return true;
  }

 private:
  std::string pending_;
  bool skipping_ = false;
};

void Answer(const std::string& text) {
  // Flushed at once, because a script reading through a pipe would otherwise wait for an answer
  // still sitting in the buffer.
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Runs commands until end of input, quit, or a signal on signalFd.
void CommandLoop(Boards& boards, Links& links, int signalFd) {
  LineReader reader;
  for (;;) {
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Looked at before the input, so a stop signal wins over commands that are waiting to be read.
    // Returning, rather than exiting, lets main's destructors remove the links.
    if (watched[1].revents != 0) {
      return;
    }
    if (!reader.Fill()) {
      return;
    }
    std::string line;
    bool tooLong = false;
    // One read can bring several commands, and poll knows nothing of lines already held in the
    // reader, so all complete ones are handled before waiting again.
    while (reader.Next(&line, &tooLong)) {
      const std::vector<std::string> words = Split(line);
      // Tested before the check for blank lines, since what remains of a skipped line may be blank
      // and still needs its error answer.
      if (tooLong) {
        Answer("error line too long");
        continue;
      }
      if (words.empty()) {
        continue;
      }
      bool quit = false;
      Answer(Execute(words, boards, links, &quit));
      if (quit) {
        return;
      }
    }
  }
}

// Blocks the stop signals in every thread (the boards' threads inherit the
// mask) and returns a descriptor that reports them; -1 on failure.
int StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
    return -1;
  }
  // signalfd reports only signals that are blocked, as otherwise their default action would end
  // the process first; hence the mask is set beforehand.
  return signalfd(-1, &stop, SFD_CLOEXEC);
}

}  // namespace

// Exit status 2 means a bad command line and 1 a failed start-up; --help and a normal end give 0.
// The early returns inside the loop also run the destructors, so links already made are removed.
int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed > 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parsed < 0) {
    std::fputs(
        "usage: kestrova-sim [--line-speed] [--log] [--state N] [--fault KIND] LINK [LINK...]\n"
        "       kestrova-sim --help\n",
        stderr);
    return 2;
  }
  // A reader that went away must not end the program before it removes its links.
  signal(SIGPIPE, SIG_IGN);
  // Must come before the first board is made, because a thread takes over the signal mask in force
  // when it starts.
  const kestrova::UniqueFd signals(StopSignals());
  if (signals.Get() < 0) {
    std::perror("kestrova-sim: signals");
    return 1;
  }
  // Declared before links so that it is destroyed after it: the links go while the ptys they name
  // still exist.
  Boards boards;
  Links links;
  for (std::size_t i = 0; i < options.links.size(); ++i) {
    sim::SimOptions simOptions;
    simOptions.initialState = options.state;
    simOptions.lineSpeed = options.lineSpeed;
    simOptions.log = options.log ? stderr : nullptr;
    simOptions.name = "board " + std::to_string(i);
    try {
      boards.push_back(std::make_unique<sim::SimBoard>(simOptions));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "kestrova-sim: cannot create a pty: %s\n", error.what());
      return 1;
    }
    // Set before the link is made, so whoever opens the board through its LINK meets the chosen
    // fault from the first query.
    boards.back()->SetFault(options.fault);
    if (!links.Make(options.links[i], boards.back()->DevicePath())) {
      return 1;
    }
    std::printf("board %zu: %s -> %s\n", i, boards.back()->DevicePath().c_str(), options.links[i].c_str());
    // A script can wait for this line to learn that the link is ready, which needs it sent at once
    // even through a pipe.
    std::fflush(stdout);
  }
  CommandLoop(boards, links, signals.Get());
  return 0;
}
