// Commander: the command dispatcher, its command table and the handlers.
//
// The one Commander refers to (and does not own) the board array and the
// settings list made at start-up. RecivedCommand picks the handler by the
// first eight bytes of a line from ParserArray; each handler writes its reply
// into the caller's 8192-byte reply buffer and returns its length (0: no reply).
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
#include <memory>
#include <optional>
#include <vector>

#include "RBSettings.h"
#include "RelayBoard.h"
#include "RelayKeeper.h"

constexpr int kReplyBufferSize = 8192;
constexpr int kMaxNumbers = 255;
// A number list: element 0 is the count, elements 1..count the numbers.
constexpr int kNumberListSize = kMaxNumbers + 1;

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
  // counts the line feed. reply: kReplyBufferSize bytes.
  int RecivedCommand(char* line, int length, char* reply);
  // The board at index when it is present, or null for a board that is
  // absent (its port failed to open, or its link is down) and for any index
  // outside 0..boardCount-1.
  RelayBoard* GetBoard(int index);
  // The board object in slot index, present or not; null for an empty slot
  // and any index outside 0..boardCount-1.
  RelayBoard* Slot(int index);
  int GetCountRep(char* reply);
  int GetAll(char* reply);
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

 private:
  void StartBoard(int index, RelayBoard& board, const RBSettings& record, unsigned char mask, const BoardStart& start);
};

typedef int (*CommandHandler)(char* arguments, int length, char* reply);

struct ParserEntry {
  char name[9];
  CommandHandler function;
};

constexpr int ParserArraySize = 11;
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

// Reads the numbers of an argument text into list (room for kNumberListSize
// bytes). Never reads past the first line feed nor past length bytes. Any
// refused token empties the list; more than 255 numbers stop at 255.
void GetNumbers(unsigned char* list, const char* text, int length);

int funGetCount(char* arguments, int length, char* reply);
int funGetNames(char* arguments, int length, char* reply);
int funGetState(char* arguments, int length, char* reply);
int funSetState(char* arguments, int length, char* reply);
int funSetPressed(char* arguments, int length, char* reply);
int funSetReleased(char* arguments, int length, char* reply);
// Triples of board, relay (0 to 7) and 0 (off) or 1 (on).
int funSetRelay(char* arguments, int length, char* reply);
// Triples of board, relay (0 to 7) and a pulse length in tenths of a second
// (1 to 255).
int funSetPulse(char* arguments, int length, char* reply);
// The numbers of a SetTimer text, read by a reader of their own that takes
// 32-bit values: signed decimals separated by blanks, up to the first line
// feed or length bytes. False, with numbers emptied, when a token is no
// number or falls outside 32 bits; more than kMaxNumbers numbers stop there.
bool GetTimerNumbers(const char* text, int length, std::vector<std::int32_t>* numbers);
// Quadruples of board, relay (0 to 7), value (0 or 1) and a duration in
// whole seconds (1 to 604800).
int funSetTimer(char* arguments, int length, char* reply);
// "GetTimer": for each listed board (none listed: all), " <board> <relay>
// <value after> <ms left>" after "RepTimer" and a NUL, for each switch its
// relays are owed. Always one line; a text that is refused lists nothing.
int funGetTimer(char* arguments, int length, char* reply);

// "GetBoard": for each listed configured board (none listed: all of them),
// " <index> <link> <mask>" after "RepBoard" and a NUL; link 0 port not open,
// 1 open but not answering, 2 answering. Prints nothing.
int funGetBoard(char* arguments, int length, char* reply);
