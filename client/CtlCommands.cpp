/*
 * Turns a subcommand and its arguments into requests to the server and prints the answers in the
 * session's format. Dispatch finds the word in kSubcommands and calls the entry's function, which
 * reads its arguments before it sends a request of its own and returns an exit status. Wrong
 * usage, requests the server does not know and client failures travel as exceptions. The shell
 * runs its lines through the same Dispatch, or sends them as typed and decodes each reply line by
 * its kind. Both ways share one Session, which supplies the client, the names and the output.
 */
#include "CtlCommands.h"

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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::ctl {

// Subcommands ------------------------------------------------------------

struct Subcommand {
  // Compared whole and with case by FindSubcommand, which is what keeps "state" apart from a
  // protocol line such as "GetState 0".
  const char* name;
  // Printed after "Usage: kestrovactl [OPTIONS] " in the subcommand's help and, padded, in the
  // list that HelpText builds.
  const char* synopsis;
  const char* summary;
  // Ends with a newline: PrintSubcommandHelp adds one more, which makes the empty line before its
  // closing sentence.
  const char* details;
  // args holds only what follows the subcommand's name. The result is the exit status; failures
  // are thrown.
  int (*run)(Session& session, const Args& args);
  // Read by ShellLine alone; Dispatch runs an entry whatever this says.
  bool inShell;  // offered inside the interactive shell
};

// Both bounds are inclusive. Callers index args without further checks afterwards, so this has to
// come first: "press 0" has one argument where two are needed and throws "usage: kestrovactl press
// BOARD RELAY".
void ExpectArgs(const Args& args, std::size_t min, std::size_t max, const char* synopsis) {
  if (args.size() < min || args.size() > max) {
    throw UsageError(std::string("usage: kestrovactl ") + synopsis);
  }
}

// Keeps the order and any duplicates as typed. No arguments give an empty list, which the callers
// take to mean all boards.
std::vector<int> BoardArgs(const Args& args) {
  std::vector<int> boards;
  for (const std::string& arg : args) {
    boards.push_back(ParseBoard(arg));
  }
  return boards;
}

// Replaces an empty list by all boards; otherwise passes each board to CheckBoard before returning
// the list unchanged. CheckBoard's result is not used, so a refusal can only reach the caller as
// an exception.
std::vector<int> KnownBoards(Session& session, const std::vector<int>& listed) {
  if (listed.empty()) {
    return session.AllBoards();
  }
  for (int board : listed) {
    session.CheckBoard(board);
  }
  return listed;
}

// Prints one board out of the states that the switching call has just returned, so the subcommands
// that switch relays need no second request to show the outcome.
void ShowBoard(Session& session, int board, const std::vector<BoardState>& states) {
  PrintBoards(session.out(), session.format(), {session.View(board, states)});
}

int RunCount(Session& session, const Args& args) {
  ExpectArgs(args, 0, 0, "count");
  KestrovaClient& client = session.Client();
  const int count = client.GetCount();
  // The first number is what the server answers to GetCount, the second the size of the client's
  // list of present boards.
  PrintCount(session.out(), session.format(), count, static_cast<int>(client.PresentBoards().size()));
  return kExitOk;
}

int RunNames(Session& session, const Args& args) {
  const std::vector<int> boards = KnownBoards(session, BoardArgs(args));
  PrintNames(session.out(), session.format(), session.NamesOf(boards));
  return kExitOk;
}

// Every board listed is asked for: one that was away at login may be back.
// The switches still to come are shown beside their relays; a server that
// keeps no timers shows none and is not asked again.
int RunState(Session& session, const Args& args) {
  const std::vector<int> boards = KnownBoards(session, BoardArgs(args));
  KestrovaClient& client = session.Client();
  const std::vector<BoardState> states = client.GetState(boards);
  // Only the boards found in the reply are asked for pending switches; a board without a state has
  // no relays to show them beside.
  std::vector<int> present;
  present.reserve(states.size());
  for (const BoardState& entry : states) {
    present.push_back(entry.board);
  }
  // No value means that the server keeps no timers. Here that is shown as none pending, because
  // the states are still worth printing; RunTimers treats the same answer as an error.
  const std::vector<PendingSwitch> pending = session.PendingSwitches(present).value_or(std::vector<PendingSwitch>{});
  std::vector<BoardView> views;
  views.reserve(boards.size());
  // Walks the boards asked for, not the reply: a board missing from the reply still gets its view,
  // marked not present, and the output keeps the order of the command line.
  for (int board : boards) {
    views.push_back(session.View(board, states));
    if (views.back().present) AttachPending(views.back(), pending);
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
  // An empty list goes to GetBoard as it is, without being filled in by KnownBoards. The output
  // follows the order of the reply.
  for (const BoardLink& health : session.Client().GetBoard(listed)) {
    views.push_back({health, session.Names(health.board).name});
  }
  PrintHealth(session.out(), session.format(), views);
  return kExitOk;
}

int RunSet(Session& session, const Args& args) {
  ExpectArgs(args, 2, 2, "set BOARD STATE");
  const int board = ParseBoard(args[0]);
  // Going by the help text, 5 and 00000101 name the same state: relays 0 and 2 on, the other six
  // off. Both arguments are parsed before SetState, so a mistyped state switches nothing.
  const std::uint8_t state = ParseStateByte(args[1]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().SetState(board, state));
  return kExitOk;
}

// The effect depends on the relay's kind, so this cannot be repeated freely: a second press
// toggles an ordinary relay back.
int RunPress(Session& session, const Args& args) {
  ExpectArgs(args, 2, 2, "press BOARD RELAY");
  const int board = ParseBoard(args[0]);
  const int relay = ParseRelay(args[1]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().Press(board, relay));
  return kExitOk;
}

// Undoes a press only on a momentary relay; to switch any relay off regardless of kind there is
// RunOff.
int RunRelease(Session& session, const Args& args) {
  ExpectArgs(args, 2, 2, "release BOARD RELAY");
  const int board = ParseBoard(args[0]);
  const int relay = ParseRelay(args[1]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().Release(board, relay));
  return kExitOk;
}

// The common body of on and off. It sets a value rather than toggling, so repeating it asks for
// the same state again.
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
  // The client takes tenths of a second: 2.5 becomes 25, and the documented range of 0.1 to 25.5
  // seconds becomes 1 to 255.
  const int tenths = ParsePulseTenths(args[2]);
  session.CheckBoard(board);
  ShowBoard(session, board, session.Client().Pulse(board, relay, tenths));
  return kExitOk;
}

// One SetTimer: the server switches the relay back when the time is up, and
// keeps the time across its own restarts where it has a state file.
int RunTimedSwitch(Session& session, const Args& args, bool value) {
  ExpectArgs(args, 3, 3, value ? "on-for BOARD RELAY DURATION" : "off-for BOARD RELAY DURATION");
  const int board = ParseBoard(args[0]);
  const int relay = ParseRelay(args[1]);
  // Whole seconds, unlike the tenths of a pulse: 1h30m is 5400, and the documented maximum of 7d
  // is 604800.
  const int seconds = ParseDurationSeconds(args[2]);
  session.CheckBoard(board);
  // value is what the relay gets now; when the time is up the server switches it to the opposite.
  ShowBoard(session, board, session.Client().SetTimer(board, relay, value, seconds));
  return kExitOk;
}

int RunOnFor(Session& session, const Args& args) { return RunTimedSwitch(session, args, true); }
int RunOffFor(Session& session, const Args& args) { return RunTimedSwitch(session, args, false); }

int RunTimers(Session& session, const Args& args) {
  const std::vector<int> boards = KnownBoards(session, BoardArgs(args));
  // Three outcomes are kept apart: no value is a server without GetTimer and throws, an empty list
  // is an answer and is printed as such, and a filled one is printed entry by entry.
  const std::optional<std::vector<PendingSwitch>> pending = session.PendingSwitches(boards);
  if (!pending) {
    throw NotSupported("the server keeps no timers: it does not know GetTimer");
  }
  std::vector<TimerView> views;
  views.reserve(pending->size());
  for (const PendingSwitch& entry : *pending) {
    views.push_back(session.Timer(entry));
  }
  PrintTimers(session.out(), session.format(), views);
  return kExitOk;
}

// Shared by the table and by both usage errors of ParseHistoryArgs, so the three cannot drift
// apart.
constexpr char kHistorySynopsis[] = "history [BOARD [RELAY]] [-n N]";

struct HistoryArgs {
  int count = protocol::kDefaultAuditCount;
  // Unset means the changes of all boards.
  std::optional<int> board;
  // Set only together with board, because it is the second positional argument.
  std::optional<int> relay;
};

// Separates -n from the positional arguments first, so it may stand anywhere: "-n 20 0 3" and "0 3
// -n 20" both give count 20, board 0 and relay 3.
HistoryArgs ParseHistoryArgs(const Args& args) {
  HistoryArgs history;
  Args positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string value;
    // Takes &i so that it can step over the option's value; without that the value would be read
    // again as a board.
    if (TakeOption("-n", args, &i, &value)) {
      history.count = ParseBounded(value, 1, protocol::kMaxAuditCount, "-n");
    } else if (!args[i].empty() && args[i][0] == '-') {
      throw UsageError(std::string("usage: kestrovactl ") + kHistorySynopsis);
    } else {
      positional.push_back(args[i]);
    }
  }
  // Counts the positional arguments alone; -n and its value are no longer among them.
  ExpectArgs(positional, 0, 2, kHistorySynopsis);
  if (!positional.empty()) history.board = ParseBoard(positional[0]);
  if (positional.size() > 1) history.relay = ParseRelay(positional[1]);
  return history;
}

int RunHistory(Session& session, const Args& args) {
  const HistoryArgs history = ParseHistoryArgs(args);
  if (history.board) session.CheckBoard(*history.board);
  // Count, board and relay are handed to the client together; nothing is filtered here, and the
  // entries are printed in the order they came.
  const std::optional<std::vector<AuditEntry>> entries =
      session.Client().GetAudit(history.count, history.board, history.relay);
  if (!entries) {
    throw NotSupported("the server keeps no history of relay changes: it does not know GetAudit");
  }
  std::vector<HistoryView> views;
  views.reserve(entries->size());
  for (const AuditEntry& entry : *entries) {
    views.push_back(session.HistoryEntry(entry));
  }
  PrintHistory(session.out(), session.format(), views);
  return kExitOk;
}

int RunSchedules(Session& session, const Args& args) {
  ExpectArgs(args, 0, 0, "schedules");
  const std::optional<std::vector<ScheduleRun>> runs = session.Client().GetSchedules();
  // No value is a server that does not know the request; an empty list is a server without
  // schedules and goes on to PrintSchedules.
  if (!runs) {
    throw NotSupported("the server runs no schedules: it does not know GetSched");
  }
  std::vector<ScheduleView> views;
  views.reserve(runs->size());
  for (const ScheduleRun& run : *runs) {
    views.push_back(session.Schedule(run));
  }
  PrintSchedules(session.out(), session.format(), views);
  return kExitOk;
}

// Uses the wall clock because the text is for people; the timing in RunWatch uses the steady clock
// instead. When LocalTimeText yields nothing, the bare milliseconds since 1970 are shown, so a
// printed change still has a time.
std::string LocalTimeNow() {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return LocalTimeText(ms).value_or(std::to_string(ms) + " ms");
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
      // The lower bound of 1 keeps 0 free as the mark for no limit.
      watch.count = ParseBounded(value, 1, 1000000000, "--count");
    } else {
      throw UsageError("usage: kestrovactl watch [--interval MS] [--count N]");
    }
  }
  return watch;
}

// Returns a pointer into states, valid only while that vector is neither changed nor destroyed.
// nullptr means that the reply left the board out, which ReportChanges treats as not connected.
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
bool ReportChanges(Session& session, const std::vector<BoardState>& before, const std::vector<BoardState>& after,
                   long limit, long* seen) {
  // Goes through all boards rather than either list, since a board that went away is missing from
  // after and one that came back is missing from before.
  for (int board : session.AllBoards()) {
    const BoardState* was = FindBoard(before, board);
    const BoardState* now = FindBoard(after, board);
    if (was == nullptr && now == nullptr) {
      continue;
    }
    const BoardNames& names = session.Names(board);
    // With a state on one side only there is nothing to compare, so a board that comes back gets a
    // single presence line and no line per relay.
    if (was == nullptr || now == nullptr) {
      PrintPresence(session.out(), session.format(), {LocalTimeNow(), board, names.name, now != nullptr});
      // Presence lines count towards the limit just like relay changes. Without a limit the first
      // test fails and *seen is not touched.
      if (limit > 0 && ++*seen >= limit) {
        return false;
      }
      continue;
    }
    // The bits that differ are the relays that changed. From 5 (101) to 6 (110) the result is 3
    // (011): relay 0 went off and relay 1 on, while relay 2 stayed on. A relay switched twice
    // between two states leaves no trace.
    const unsigned changed = static_cast<unsigned>(was->state ^ now->state);
    for (int relay = 0; relay < kRelaysPerBoard; ++relay) {
      if (((changed >> relay) & 1U) == 0) {
        continue;
      }
      RelayChange change{LocalTimeNow(),
                         board,
                         names.name,
                         relay,
                         names.relays[static_cast<std::size_t>(relay)],
                         ((now->state >> relay) & 1U) != 0};
      PrintChange(session.out(), session.format(), change);
      // seen belongs to RunWatch and runs on across calls. Reaching the limit stops at once, so
      // further changes in the same comparison are not printed.
      if (limit > 0 && ++*seen >= limit) {
        return false;
      }
    }
  }
  // Flushed after each comparison, so that a reader on a pipe gets the lines now and not when the
  // buffer fills.
  session.out().flush();
  return true;
}

// The server pushes its changes once asked (SetWatch); each pushed state is
// printed as it comes, and a pushed link change is followed by a read of the
// states, which tells which boards are present. A poll every interval stays
// until the server has shown that it pushes (one without the word ignores
// it), then only every kWatchCheckMs as a check.
int RunWatch(Session& session, const Args& args) {
  const WatchOptions watch = ParseWatchArgs(args);
  KestrovaClient& client = session.Client();
  session.LoadNames();
  // Asked for before the first states are read: a change in between is then either in those states
  // or pushed afterwards. The other way round it could go unnoticed until the next poll.
  client.Watch(true);
  // The starting point for the comparison; it is not printed itself.
  std::vector<BoardState> before = client.GetStateAll();
  // Goes to standard error, so that standard output carries nothing but changes, one JSON object
  // per line with --json.
  std::cerr << "Watching " << before.size() << " boards every " << watch.intervalMs << " ms; stop with Ctrl-C."
            << std::endl;
  long seen = 0;
  // The steady clock keeps the polls apart by the right time even when the system's clock is set.
  auto nextPoll = std::chrono::steady_clock::now() + std::chrono::milliseconds(watch.intervalMs);
  for (;;) {
    std::vector<BoardState> after;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - std::chrono::steady_clock::now());
    // Waits for pushed news, but no longer than until the next poll. When nothing came, continue
    // works out the remaining time again; once it is used up, the else branch polls.
    if (left.count() > 0 && client.Watching()) {
      if (!client.ReadPushed(static_cast<int>(left.count()))) continue;
      const PushedNews news = client.TakeNews();
      // ReportChanges takes after as the full picture and reports a board missing from it as gone.
      // News without states is therefore followed by a full read. nextPoll is not moved here, so
      // frequent news cannot put off the checking poll.
      after = news.states ? *news.states : client.GetStateAll();
    } else {
      if (left.count() > 0) std::this_thread::sleep_for(left);
      after = client.GetStateAll();
      // Slows down only after a push has really been seen. An interval longer than kWatchCheckMs
      // stays as it is, since the larger of the two counts.
      const int period = client.PushSeen() ? std::max(watch.intervalMs, kWatchCheckMs) : watch.intervalMs;
      // A late poll starts the next period instead of polling in a burst.
      nextPoll = std::max(nextPoll + std::chrono::milliseconds(period), std::chrono::steady_clock::now());
    }
    if (!ReportChanges(session, before, after, watch.count, &seen)) {
      return kExitOk;
    }
    // What has been reported becomes the new starting point; otherwise the same change would be
    // printed again next time.
    before = after;
  }
}

// Declared ahead because the table below names RunShell, while RunShell reaches the table through
// ShellLine and FindSubcommand.
int RunShell(Session& session, const Args& args);

// The order here is the order in the help. A new entry is found by Dispatch and listed by HelpText
// without further changes, but the words listed in the shell's own details are written by hand.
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
    {"on-for", "on-for BOARD RELAY DURATION", "switch a relay on, and off again later",
     "Switches RELAY of BOARD on; the server switches it off again once DURATION\n"
     "has passed, even if this program goes away, and across its own restarts\n"
     "when it keeps a state file. DURATION is whole seconds from 1s to 7d: 90,\n"
     "90s, 15m, 2h, 1d, or parts such as 1h30m or 2m30s. Switching the relay\n"
     "again meanwhile cancels the timer; a relay's own automatic switch-off, if\n"
     "sooner, still comes first. Prints the board as the timer starts.\n",
     RunOnFor, true},
    {"off-for", "off-for BOARD RELAY DURATION", "switch a relay off, and on again later",
     "Switches RELAY of BOARD off; the server switches it on again once DURATION\n"
     "has passed, as for on-for (a modem's power cycle: off-for 0 5 30s).\n"
     "Prints the board as the timer starts.\n",
     RunOffFor, true},
    {"timers", "timers [BOARD...]", "relay switches the server still has to make",
     "Prints each switch the server will make by itself (the end of an on-for,\n"
     "off-for or pulse, or a relay's automatic switch-off) on BOARD, all boards\n"
     "when none is given: the relay, what it will switch to and how long until\n"
     "then; \"no timers\" when there is none. state shows the same beside each\n"
     "relay.\n",
     RunTimers, true},
    {"history", kHistorySynopsis, "the latest relay changes and who made them",
     "Prints the relay changes the server recorded, newest first: when (local\n"
     "time), the board, the relay and its name, on or off, and the cause: the\n"
     "client's address, command and actor (see --actor), or what the server did\n"
     "by itself (pulse-end, timer-end, auto-off, interlock, start, reconnect), or\n"
     "board for a change made at the board itself. Only BOARD's relays when it is\n"
     "given, only RELAY (0 to 7) of it when that is given too. -n N shows the N\n"
     "newest (1 to 1000, default 50). With --json, an array of objects with atMs\n"
     "(milliseconds since 1970), at (UTC), board, relay, value and cause.\n",
     RunHistory, true},
    {"schedules", "schedules", "the schedules the server runs, and when",
     "Prints each schedule in the server's settings file, in its order: the board,\n"
     "the relay and its name, the schedule's name, when it runs next (local time;\n"
     "\"not scheduled\" when it has no next run, or the server does not trust its\n"
     "clock yet) and when it last ran (\"never\" when it has not); \"no schedules\"\n"
     "when there is none. With --json, an array of objects with board, relay, name,\n"
     "nextRun and lastRun (seconds since 1970, null for none).\n",
     RunSchedules, true},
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
     "on-for, off-for, timers, history, schedules, help) or a protocol command\n"
     "line such as \"GetState 0 1\" or \"SetPress 0 3\", which is sent as typed; its\n"
     "reply is decoded and printed, or \"(no reply)\" when the server sends none.\n"
     "\"quit\", \"exit\" or the end of input leave the shell.\n",
     RunShell, false},
};

// Returns a pointer into the constant table, valid for the whole run, or nullptr. "help" has no
// entry, which is why its callers test for that word separately.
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
    // Pads to column 38, with at least two spaces after the synopsis: "  count" has 7 characters
    // and gets 31 spaces, while a line of 40 would grow to 42 and push its summary to the right.
    line.resize(std::max<std::size_t>(line.size() + 2, 38), ' ');
    list += line + entry.summary + "\n";
  }
  list += "  help [SUBCOMMAND]                   this help, or one subcommand's\n";
  std::string text = kHelp;
  const std::string marker = "%SUBCOMMANDS%";
  // Relies on kHelp containing the marker: if it did not, find would return npos and replace would
  // throw std::out_of_range. Only the first marker is replaced.
  text.replace(text.find(marker), marker.size(), list);
  return text;
}

void PrintSubcommandHelp(const Subcommand& entry) {
  std::cout << "Usage: kestrovactl [OPTIONS] " << entry.synopsis << "\n\n"
            << entry.details << "\nRun 'kestrovactl --help' for the options and exit statuses.\n";
}

// Takes no session, so help is printed without a server.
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

// Looks at every position, so "press 0 3 --help" prints the help and presses nothing.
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
  // Has to come before run, whose argument checks would take --help for a wrong argument.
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
  // Words are split at spaces and tabs only; there is no quoting. A blank line gives an empty
  // list.
  while ((pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
    const std::size_t end = line.find_first_of(" \t", pos);
    // For the last word end is npos; the huge length is cut at the end of the line by substr, and
    // the next search from npos finds nothing and ends the loop.
    words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A GetAudit or GetSched reply is one line per entry and the end mark: its
// entries are shown together once the end mark (or another reply) comes.
void PrintReply(Session& session, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    PrintNoReply(session.out(), session.format());
  }
  std::vector<HistoryView> history;
  // Kept apart from history.empty(): a reply that consists of the end mark alone must still be
  // printed, as an empty history.
  bool inHistory = false;
  std::vector<ScheduleView> schedules;
  bool inSchedules = false;
  // Prints whichever list is open and resets both, so calling it with none open does nothing. It
  // serves schedules as well as history.
  auto endHistory = [&] {
    if (inHistory) PrintHistory(session.out(), session.format(), history);
    history.clear();
    inHistory = false;
    if (inSchedules) PrintSchedules(session.out(), session.format(), schedules);
    schedules.clear();
    inSchedules = false;
  };
  for (const std::string& line : lines) {
    try {
      if (IsReply(line, protocol::kRepAudit)) {
        // No value is the end mark. inHistory is set before that is tested, so that a lone end
        // mark also leads to a printout.
        const std::optional<AuditEntry> entry = ParseRepAudit(line);
        inHistory = true;
        if (entry) {
          history.push_back(session.HistoryEntry(*entry));
        } else {
          endHistory();
        }
        continue;
      }
      if (IsReply(line, protocol::kRepSched)) {
        const std::optional<ScheduleRun> run = ParseRepSched(line);
        inSchedules = true;
        if (run) {
          schedules.push_back(session.Schedule(*run));
        } else {
          endHistory();
        }
        continue;
      }
      // Any other kind of reply closes an open list first, which keeps the output in the order of
      // the lines.
      endHistory();
      if (IsReply(line, protocol::kRepState)) {
        std::vector<BoardView> views;
        // The views come from this one line alone; unlike RunState, no pending switches are asked
        // for.
        const std::vector<BoardState> states = ParseRepState(line);
        views.reserve(states.size());
        for (const BoardState& entry : states) {
          views.push_back(session.View(entry.board, states));
        }
        PrintBoards(session.out(), session.format(), views);
      } else if (IsReply(line, protocol::kRepNames)) {
        PrintNames(session.out(), session.format(), {ParseRepNames(line)});
      } else if (IsReply(line, protocol::kRepBoard)) {
        std::vector<HealthView> views;
        for (const BoardLink& health : ParseRepBoard(line)) {
          views.push_back({health, session.Names(health.board).name});
        }
        PrintHealth(session.out(), session.format(), views);
      } else if (IsReply(line, protocol::kRepTimer)) {
        std::vector<TimerView> views;
        for (const PendingSwitch& entry : ParseRepTimer(line)) {
          views.push_back(session.Timer(entry));
        }
        PrintTimers(session.out(), session.format(), views);
      } else if (IsReply(line, protocol::kRepCount)) {
        // The reply carries only the number of boards; how many are present comes from the client,
        // as in RunCount.
        PrintCount(session.out(), session.format(), ParseRepCount(line),
                   static_cast<int>(session.Client().PresentBoards().size()));
      } else {
        PrintRawReply(session.out(), session.format(), line);
      }
    } catch (const ClientError& e) {
      // Only a line that cannot be decoded is handled here, by showing it raw after the entries
      // collected so far. Other failures go on to the caller.
      if (e.kind() != ErrorKind::Protocol) {
        throw;
      }
      endHistory();
      PrintRawReply(session.out(), session.format(), line);
    }
  }
  // Prints entries whose end mark did not come before the lines ran out.
  endHistory();
}

// One shell line: a subcommand, or a protocol line sent as typed.
void ShellLine(Session& session, const std::string& line) {
  // line must hold at least one word, since words[0] is read unchecked; RunShell skips blank lines
  // for this reason.
  const Args words = SplitWords(line);
  const Subcommand* entry = FindSubcommand(words[0]);
  if (words[0] == "help" || (entry != nullptr && entry->inShell)) {
    // A mistake in one line must not end the session: wrong usage, unsupported requests and
    // requests the server refused are reported and the shell goes on.
    try {
      Dispatch(session, words[0], Args(words.begin() + 1, words.end()));
    } catch (const UsageError& e) {
      std::cerr << kProgram << ": " << e.what() << std::endl;
    } catch (const NotSupported& e) {
      std::cerr << kProgram << ": " << e.what() << std::endl;
    } catch (const ClientError& e) {
      // Any other kind of client error leaves the shell through RunShell.
      if (e.kind() != ErrorKind::BadRequest) {
        throw;
      }
      std::cerr << kProgram << ": " << e.what() << std::endl;
    }
    return;
  }
  // Without this, "watch" or "shell" would be sent to the server as a protocol line.
  if (entry != nullptr) {
    std::cerr << kProgram << ": \"" << words[0] << "\" is not available in the shell" << std::endl;
    return;
  }
  // Sends the line itself and not the split words, so its spacing reaches Exchange as typed.
  PrintReply(session, session.Client().Exchange(line));
}

int RunShell(Session& session, const Args& args) {
  ExpectArgs(args, 0, 0, "shell");
  // Called for its effect alone: a failure to get a client shows up before the first prompt
  // instead of after the first line.
  session.Client();
  // The prompt is for a person at a terminal; with input from a pipe or file the output holds only
  // the answers.
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  std::string line;
  for (;;) {
    if (interactive) {
      std::cout << "kestrova> " << std::flush;
    }
    // A last line without a newline is still read and run; the following call then fails and ends
    // the loop.
    if (!std::getline(std::cin, line)) {
      break;
    }
    // Lines ending in CR LF leave the CR behind, which would otherwise become part of the last
    // word.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const Args words = SplitWords(line);
    if (words.empty()) {
      continue;
    }
    // Only the first word counts, so "quit now" leaves too. This is tested before ShellLine, which
    // would send the word to the server.
    if (words[0] == "quit" || words[0] == "exit") {
      break;
    }
    ShellLine(session, line);
    std::cout.flush();
  }
  // At the end of input the cursor still stands behind the prompt; the newline gives whatever the
  // terminal shows next a line of its own.
  if (interactive) {
    std::cout << std::endl;
  }
  return kExitOk;
}

}  // namespace kestrova::ctl
