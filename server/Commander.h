// Commander: the command dispatcher, its command table and the handlers.
//
// The one Commander refers to (and does not own) the board array and the
// settings list made at start-up. RecivedCommand picks the handler by the
// first eight bytes of a line from ParserArray; each handler writes its reply
// into the caller's 8192-byte reply buffer and returns its length (0: no reply).
// A handler gets the session that sent the line (CommandSession): who it is,
// for the history of the changes its command makes, and a way to send the
// front of a reply longer than the buffer.
//
// The set commands switch relays through the Commander's RelayKeeper, which
// keeps pulses, auto-off times and interlocks; the Commander owns it.
//
// Thread-safety: after construction everything here is read-only apart from
// the boards, which lock themselves, and the keeper, which locks itself;
// handlers run on many session threads at once. mutex1 serialises the number
// conversions of GetNumbers.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ChangeCause.h"
#include "History.h"
#include "RBSettings.h"
#include "RelayBoard.h"
#include "RelayKeeper.h"

constexpr int kReplyBufferSize = 8192;
constexpr int kMaxNumbers = 255;
// A number list: element 0 is the count, elements 1..count the numbers.
constexpr int kNumberListSize = kMaxNumbers + 1;

// What the Commander knows of the session whose line it handles. Owned by
// the session; used on its thread only.
struct CommandSession {
  ClientOrigin origin;  // who sends, and for whom (SetActor)
  // Sends the front of a long reply (bytes, count) before the handler
  // returns; false when it could not. Empty: a reply ends where the buffer
  // does.
  std::function<bool(const char*, int)> sendFront;
  // Turns the session's pushed changes on or off (SetWatch). Empty: the
  // session cannot watch, and SetWatch does nothing.
  std::function<void(bool)> watch;
};

// What the start does to one board.
struct BoardStart {
  StartPolicy policy = StartPolicy::Init;
  // Restore: the state to give the board; without it the board starts as
  // under Init.
  std::optional<std::uint8_t> stored;
  // Keep and Restore: the switches the previous run owed the board's relays.
  std::vector<std::pair<int, RelayKeeper::OwedSwitch>> owed;
};

// How the Commander starts the boards.
struct StartPlan {
  std::vector<BoardStart> boards;  // by index; a board beyond it starts as under Init
  // Told of every change of a relay's owed switch (see RelayKeeper).
  RelayKeeper::SwitchObserver switchObserver;
};

class Scheduler;

class Commander {
 public:
  // Names each board for its console lines and starts each board by its
  // plan (no plan: Init for all):
  //  Init: pushes the momentary mask and the initial state (a relay of an
  //   interlock group only after the group's dead time);
  //  Keep: asks the board for its state and takes it, switching only its
  //   momentary relays off; a board that does not answer is taken when it
  //   does, as one that comes back;
  //  Restore: gives the board the stored state without its momentary relays
  //   (through the interlocks), in one packet.
  // An absent board only keeps its mask, for when it comes, whatever its
  // policy. Then becomes MainCommander.
  Commander(RelayBoard** boards, std::vector<RBSettings*>* settings, int count, StartPlan plan = {});
  ~Commander();
  Commander(const Commander&) = delete;
  Commander& operator=(const Commander&) = delete;

  // line: one command line with its line feed, not NUL-terminated; length
  // counts the line feed. reply: kReplyBufferSize bytes. session: the
  // sender (null: an anonymous one without a long-reply path). The relay
  // changes the command makes are recorded with the session's cause.
  int RecivedCommand(char* line, int length, char* reply, CommandSession* session = nullptr);
  // The board at index when it is present, or null for a board that is
  // absent (its port failed to open, or its link is down) and for any index
  // outside 0..boardCount-1.
  RelayBoard* GetBoard(int index);
  // The board object in slot index, present or not; null for an empty slot
  // and any index outside 0..boardCount-1.
  RelayBoard* Slot(int index);
  int GetCountRep(char* reply);
  int GetAll(char* reply);
  // The RepBoard line of every configured board, as GetBoard without
  // indices replies; 0 when there is no board.
  int GetAllLinks(char* reply);
  // The board's cached state was taken over from the board itself (a poll):
  // starts the on-time of relays seen on and keeps the interlocks.
  void BoardStateSeen(int index);
  // The RepTimer line of the boards listed (count of them, the k-th at
  // indices[k]), or of all configured boards when indices is null.
  int GetTimers(const unsigned char* indices, int count, char* reply);

  RelayBoard** boards;
  std::vector<RBSettings*>* settings;
  int boardCount;
  std::unique_ptr<RelayKeeper> keeper;
  // Answers GetAudit; null: the server keeps no history (GetAudit lists
  // nothing). Set before the first session starts.
  History* history = nullptr;
  // Answers GetSched; null: the server runs no schedules (GetSched lists
  // nothing). Set before the first session starts.
  Scheduler* scheduler = nullptr;

 private:
  void StartBoard(int index, RelayBoard& board, const RBSettings& record, unsigned char mask, const BoardStart& start);
};

typedef int (*CommandHandler)(char* arguments, int length, char* reply, CommandSession& session);

struct ParserEntry {
  char name[9];
  CommandHandler function;
};

constexpr int ParserArraySize = 15;
extern const ParserEntry ParserArray[ParserArraySize];

extern Commander* MainCommander;
extern pthread_mutex_t mutex1;

extern const char cmdSetPressed[9];
extern const char cmdSetReleased[9];
extern const char cmdSetState[9];
extern const char cmdSetRelay[9];
extern const char cmdSetPulse[9];
extern const char cmdGetState[9];
extern const char cmdGetCount[9];
extern const char cmdGetNames[9];
extern const char cmdRepNames[9];
extern const char cmdRepCount[9];
extern const char cmdRepState[9];
extern const char cmdGetBoard[9];
extern const char cmdRepBoard[9];
extern const char cmdSetTimer[9];
extern const char cmdGetTimer[9];
extern const char cmdRepTimer[9];
extern const char cmdSetActor[9];
extern const char cmdGetAudit[9];
extern const char cmdRepAudit[9];
extern const char cmdGetSched[9];
extern const char cmdRepSched[9];
extern const char cmdSetWatch[9];

// Reads the numbers of an argument text into list (room for kNumberListSize
// bytes). Never reads past the first line feed nor past length bytes. Any
// refused token empties the list; more than 255 numbers stop at 255.
void GetNumbers(unsigned char* list, const char* text, int length);

int funGetCount(char* arguments, int length, char* reply, CommandSession& session);
int funGetNames(char* arguments, int length, char* reply, CommandSession& session);
int funGetState(char* arguments, int length, char* reply, CommandSession& session);
int funSetState(char* arguments, int length, char* reply, CommandSession& session);
int funSetPressed(char* arguments, int length, char* reply, CommandSession& session);
int funSetReleased(char* arguments, int length, char* reply, CommandSession& session);
// Triples of board, relay (0 to 7) and 0 (off) or 1 (on).
int funSetRelay(char* arguments, int length, char* reply, CommandSession& session);
// Triples of board, relay (0 to 7) and a pulse length in tenths of a second
// (1 to 255).
int funSetPulse(char* arguments, int length, char* reply, CommandSession& session);
// The numbers of a SetTimer text, read by a reader of their own that takes
// 32-bit values: signed decimals separated by blanks, up to the first line
// feed or length bytes. False, with numbers emptied, when a token is no
// number or falls outside 32 bits; more than kMaxNumbers numbers stop there.
bool GetTimerNumbers(const char* text, int length, std::vector<std::int32_t>* numbers);
// Quadruples of board, relay (0 to 7), value (0 or 1) and a duration in
// whole seconds (1 to 604800).
int funSetTimer(char* arguments, int length, char* reply, CommandSession& session);
// "GetTimer": for each listed board (none listed: all), " <board> <relay>
// <value after> <ms left>" after "RepTimer" and a NUL, for each switch its
// relays are owed. Always one line; a text that is refused lists nothing.
int funGetTimer(char* arguments, int length, char* reply, CommandSession& session);

// "SetActor <text>": the session's later commands are recorded with text,
// 1 to 64 printable bytes without blanks. A refused text (too long, blanks,
// control bytes), or none, leaves the session without an actor; the text is
// never echoed. No reply.
int funSetActor(char* arguments, int length, char* reply, CommandSession& session);
// "GetAudit [count [board [relay]]]": the newest count entries of the
// history (default 50, clamped to 1 to 1000), of one board or one relay of
// it, newest first: one "RepAudit <unix-ms> <board> <relay> <0|1> <cause>"
// line each, then "RepAudit" alone. A refused text, or a board or relay
// that does not exist, lists nothing but the end mark. A reply longer than
// the buffer goes out in pieces through the session.
int funGetAudit(char* arguments, int length, char* reply, CommandSession& session);
// "GetSched": one "RepSched <board> <relay> <name> <next> <last>" line per
// schedule, in the settings' order (times in unix seconds; next 0 when none
// or while the clock is not trusted, last 0 when it never ran), then
// "RepSched" alone. Arguments are ignored. A reply longer than the buffer
// goes out in pieces through the session.
int funGetSched(char* arguments, int length, char* reply, CommandSession& session);

// "SetWatch 1" turns the session's pushed changes on, "SetWatch 0" off (see
// Watchers): a text that is not exactly one 0 or 1, blanks around it
// aside, changes nothing. Never a reply.
int funSetWatch(char* arguments, int length, char* reply, CommandSession& session);

// "GetBoard": for each listed configured board (none listed: all of them),
// " <index> <link> <mask>" after "RepBoard" and a NUL; link 0 port not open,
// 1 open but not answering, 2 answering. Prints nothing.
int funGetBoard(char* arguments, int length, char* reply, CommandSession& session);
