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

#include <memory>
#include <vector>

#include "RBSettings.h"
#include "RelayBoard.h"
#include "RelayKeeper.h"

constexpr int kReplyBufferSize = 8192;
constexpr int kMaxNumbers = 255;
// A number list: element 0 is the count, elements 1..count the numbers.
constexpr int kNumberListSize = kMaxNumbers + 1;

class Commander {
 public:
  // Names each board for its console lines, pushes each present board's
  // momentary mask and initial state (a relay of an interlock group only
  // after the group's dead time; an absent board only keeps its mask, for
  // when it comes), then becomes MainCommander.
  Commander(RelayBoard** boards, std::vector<RBSettings*>* settings, int count);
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

  RelayBoard** boards;
  std::vector<RBSettings*>* settings;
  int boardCount;
  std::unique_ptr<RelayKeeper> keeper;
};

typedef int (*CommandHandler)(char* arguments, int length, char* reply);

struct ParserEntry {
  char name[9];
  CommandHandler function;
};

constexpr int ParserArraySize = 9;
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
// "GetBoard": for each listed configured board (none listed: all of them),
// " <index> <link> <mask>" after "RepBoard" and a NUL; link 0 port not open,
// 1 open but not answering, 2 answering. Prints nothing.
int funGetBoard(char* arguments, int length, char* reply);
