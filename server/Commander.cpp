#include "Commander.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "Scheduler.h"

Commander* MainCommander = nullptr;
pthread_mutex_t mutex1 = PTHREAD_MUTEX_INITIALIZER;

const char cmdSetPressed[9] = "SetPress";
const char cmdSetReleased[9] = "SetRelea";
const char cmdSetState[9] = "SetState";
const char cmdSetRelay[9] = "SetRelay";
const char cmdSetPulse[9] = "SetPulse";
const char cmdGetState[9] = "GetState";
const char cmdGetCount[9] = "GetCount";
const char cmdGetNames[9] = "GetNames";
const char cmdRepNames[9] = "RepNames";
const char cmdRepCount[9] = "RepCount";
const char cmdRepState[9] = "RepState";
const char cmdGetBoard[9] = "GetBoard";
const char cmdRepBoard[9] = "RepBoard";
const char cmdSetTimer[9] = "SetTimer";
const char cmdGetTimer[9] = "GetTimer";
const char cmdRepTimer[9] = "RepTimer";
const char cmdSetActor[9] = "SetActor";
const char cmdGetAudit[9] = "GetAudit";
const char cmdRepAudit[9] = "RepAudit";
const char cmdGetSched[9] = "GetSched";
const char cmdRepSched[9] = "RepSched";
const char cmdSetWatch[9] = "SetWatch";

// Searched in this order; only the first eight bytes of a line are compared.
const ParserEntry ParserArray[ParserArraySize] = {
    {"SetPress", funSetPressed}, {"SetRelea", funSetReleased}, {"SetState", funSetState}, {"GetState", funGetState},
    {"GetCount", funGetCount},   {"GetNames", funGetNames},    {"SetRelay", funSetRelay}, {"SetPulse", funSetPulse},
    {"GetBoard", funGetBoard},   {"SetTimer", funSetTimer},    {"GetTimer", funGetTimer}, {"SetActor", funSetActor},
    {"GetAudit", funGetAudit},   {"GetSched", funGetSched},    {"SetWatch", funSetWatch},
};

namespace {

constexpr int kCommandWordLength = 8;
constexpr int kRelayCount = RBSettings::kRelayCount;
constexpr int kMaxNameIndices = 10;
constexpr int kPulseStepMs = 100;  // SetPulse lengths are in tenths of a second
constexpr std::int32_t kMinTimerSeconds = 1;
constexpr std::int32_t kMaxTimerSeconds = 604800;  // a week
// Room for a sign and the ten digits of the widest 32-bit value; a longer run
// of significant digits cannot fit a 32-bit integer.
constexpr int kTokenRoom = 16;
constexpr int kMaxSignificantDigits = 11;
// CopyNumberToken writes a sign, a lone '0' or the significant digits, then
// the NUL: the widest token must fit, and the widest 32-bit value must pass.
static_assert(1 + kMaxSignificantDigits + 1 <= kTokenRoom, "the widest number token must fit its room");
static_assert(kMaxSignificantDigits >= std::numeric_limits<std::int32_t>::digits10 + 1,
              "every 32-bit value must pass the digit count");

// Holds mutex1 for one scope, so that every way out releases it.
class Mutex1Guard {
 public:
  Mutex1Guard() { pthread_mutex_lock(&mutex1); }
  ~Mutex1Guard() { pthread_mutex_unlock(&mutex1); }
  Mutex1Guard(const Mutex1Guard&) = delete;
  Mutex1Guard& operator=(const Mutex1Guard&) = delete;
};

// Writes a reply into a buffer of known capacity. An append that does not fit
// whole, with `keep` bytes left over for what must still follow, writes nothing
// and reports false; the reply never passes the capacity.
class ReplyWriter {
 public:
  ReplyWriter(char* buffer, int capacity) : buffer_(buffer), capacity_(capacity) {}

  bool Append(const char* bytes, int count, int keep = 0) {
    if (count < 0 || keep < 0 || count > capacity_ - length_ - keep) return false;
    std::memcpy(buffer_ + length_, bytes, static_cast<std::size_t>(count));
    length_ += count;
    return true;
  }
  bool Append(const std::string& text, int keep = 0) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return Append(text.data(), static_cast<int>(text.size()), keep);
  }
  // " <index> <state>", the pair of a RepState line; room for the closing line
  // feed is kept.
  bool AppendPair(unsigned index, unsigned state) {
    char pair[32];
    const int count = std::snprintf(pair, sizeof pair, " %u %u", index, state);
    if (count < 0 || count >= static_cast<int>(sizeof pair)) return false;
    return Append(pair, count, 1);
  }
  // " <index> <link> <mask>", a row of a RepBoard line; room for the closing
  // line feed is kept.
  bool AppendRow(unsigned index, unsigned link, unsigned mask) {
    char row[48];
    const int count = std::snprintf(row, sizeof row, " %u %u %u", index, link, mask);
    if (count < 0 || count >= static_cast<int>(sizeof row)) return false;
    return Append(row, count, 1);
  }
  // " <board> <relay> <value after> <ms left>", a group of a RepTimer line;
  // room for the closing line feed is kept.
  bool AppendTimer(unsigned board, unsigned relay, unsigned valueAfter, long long msLeft) {
    char group[64];
    const int count = std::snprintf(group, sizeof group, " %u %u %u %lld", board, relay, valueAfter, msLeft);
    if (count < 0 || count >= static_cast<int>(sizeof group)) return false;
    return Append(group, count, 1);
  }
  int Length() const { return length_; }

 private:
  char* buffer_;
  int capacity_;
  int length_ = 0;
};

// The RepState line over count boards, the k-th of them at indexAt(k):
// " <index> <state>" for each present one. No board present: no reply. Pairs
// that would pass the reply buffer are left out: the line ends after the last
// whole pair that fits, with its line feed.
template <typename IndexAt>
int WriteRepState(Commander& commander, int count, IndexAt indexAt, char* reply) {
  ReplyWriter writer(reply, kReplyBufferSize);
  writer.Append(cmdRepState, sizeof cmdRepState);
  bool any = false;
  for (int k = 0; k < count; ++k) {
    const int index = indexAt(k);
    const RelayBoard* board = commander.GetBoard(index);
    if (board == nullptr) continue;
    if (!writer.AppendPair(static_cast<unsigned>(index), board->State())) break;
    any = true;
  }
  if (!any || !writer.Append("\n", 1)) return 0;
  return writer.Length();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// True when the argument text holds nothing but blanks up to its line feed.
bool IsBlankText(const char* text, int length) {
  for (int i = 0; i < length && text[i] != '\n'; ++i) {
    if (!IsBlank(text[i])) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Copies the number that starts at text[pos] (sign, then digits, leading zeros
// dropped) into token as a NUL-terminated string, and sets *next to the byte
// after its last digit. Returns false when its significant digits cannot fit a
// 32-bit integer. With no digit the token holds at most the sign, which the
// conversion then refuses.
bool CopyNumberToken(const char* text, int end, int pos, char (&token)[kTokenRoom], int* next) {
  int used = 0;
  if (pos < end && (text[pos] == '+' || text[pos] == '-')) token[used++] = text[pos++];
  const int digitsStart = pos;
  while (pos < end && text[pos] == '0') ++pos;
  const int significantStart = pos;
  while (pos < end && IsDigit(text[pos])) ++pos;
  *next = pos;
  const int significant = pos - significantStart;
  if (significant > kMaxSignificantDigits) return false;
  if (significant == 0 && pos > digitsStart) token[used++] = '0';
  std::memcpy(token + used, text + significantStart, static_cast<std::size_t>(significant));
  used += significant;
  token[used] = '\0';
  return true;
}

// Converts one token under mutex1, as every number conversion of the server
// is made. Returns false for no number, a value outside 32 bits, or 256 and up.
bool ConvertNumber(const char (&token)[kTokenRoom], unsigned char* value) {
  Mutex1Guard guard;
  errno = 0;
  char* stop = nullptr;
  const long number = std::strtol(token, &stop, 10);
  if (errno == ERANGE || number > INT32_MAX || number < INT32_MIN) return false;
  if (stop == token) return false;
  if (number >= 256) return false;
  *value = static_cast<unsigned char>(number);
  return true;
}

// Bit n set when relay n of the record has the flag that pick selects.
template <typename Pick>
unsigned char RelayBits(const RBSettings& record, Pick pick) {
  unsigned char bits = 0;
  for (int n = 0; n < kRelayCount; ++n) {
    if (pick(record.Relays[n])) bits = static_cast<unsigned char>(bits | (1u << n));
  }
  return bits;
}

// The RepBoard line over count boards, the k-th of them at indexAt(k):
// " <index> <link> <mask>" for each configured one. None: no reply.
template <typename IndexAt>
int WriteRepBoard(Commander& commander, int count, IndexAt indexAt, char* reply) {
  ReplyWriter writer(reply, kReplyBufferSize);
  writer.Append(cmdRepBoard, sizeof cmdRepBoard);
  bool any = false;
  for (int k = 0; k < count; ++k) {
    const int index = indexAt(k);
    if (index >= commander.boardCount) continue;
    const RelayBoard* board = commander.Slot(index);
    unsigned link = static_cast<unsigned>(LinkState::Down);
    unsigned mask = 0;
    if (board != nullptr) {
      link = static_cast<unsigned>(board->Link());
      mask = board->AstabileMask();
    } else if (commander.settings != nullptr && static_cast<std::size_t>(index) < commander.settings->size() &&
               (*commander.settings)[index] != nullptr) {
      mask = RelayBits(*(*commander.settings)[index], [](const RelaySettings& r) { return r.Astabile; });
    }
    if (!writer.AppendRow(static_cast<unsigned>(index), link, mask)) break;
    any = true;
  }
  if (!any || !writer.Append("\n", 1)) return 0;
  return writer.Length();
}

// Reads the number list of a set command; false when it holds fewer than one
// group of width numbers. *groups: the number of whole groups (numbers left
// over at the end are dropped).
bool ReadGroups(const char* arguments, int length, int width, unsigned char (&list)[kNumberListSize], int* groups) {
  GetNumbers(list, arguments, length);
  if (list[0] < width) return false;
  *groups = list[0] / width;
  return true;
}

// The frame of the set commands: action(board index, numbers) for each group
// of width numbers of the argument text (board index first) whose board is
// present, in order, then the state of all boards as the reply. A refused
// text, or one with fewer than width numbers, changes nothing and gets no
// reply.
template <typename Action>
int ApplyToGroups(char* arguments, int length, char* reply, int width, Action action) {
  Commander* commander = MainCommander;
  unsigned char list[kNumberListSize];
  int groups = 0;
  if (commander == nullptr || commander->keeper == nullptr || !ReadGroups(arguments, length, width, list, &groups)) {
    return 0;
  }
  for (int g = 0; g < groups; ++g) {
    const unsigned char* numbers = list + 1 + static_cast<std::ptrdiff_t>(width) * g;
    if (commander->GetBoard(numbers[0]) != nullptr) action(*commander->keeper, numbers[0], numbers + 1);
  }
  return commander->GetAll(reply);
}

// Writes bytes to standard output in one piece, with a closing line feed when
// asked, and flushes.
void PrintToStdout(const char* bytes, int count, bool addLineFeed) {
  flockfile(stdout);
  if (count > 0) std::fwrite(bytes, 1, static_cast<std::size_t>(count), stdout);
  if (addLineFeed) std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

// The RepNames piece of one board: word, index, board name and the eight relay
// names, each name closed by a NUL, then a line feed.
std::string NamesPiece(unsigned index, const RBSettings& record) {
  std::string piece(cmdRepNames);
  piece += ' ';
  piece += std::to_string(index);
  piece += ' ';
  piece += record.Name;
  piece += '\0';
  for (const RelaySettings& relay : record.Relays) {
    piece += relay.Name;
    piece += '\0';
  }
  piece += '\n';
  return piece;
}

// Up to ten board indices read by formatted extraction, each kept as its low
// eight bits; none read gives the one index 0.
int ReadNameIndices(const char* arguments, int length, unsigned char (&indices)[kMaxNameIndices]) {
  std::istringstream in(std::string(arguments, static_cast<std::size_t>(length)));
  int count = 0;
  int value = 0;
  while (count < kMaxNameIndices && in >> value) indices[count++] = static_cast<unsigned char>(value);
  if (count == 0) indices[count++] = 0;
  return count;
}

}  // namespace

Commander::Commander(RelayBoard** boardArray, std::vector<RBSettings*>* settingsList, int count, StartPlan plan)
    : boards(boardArray),
      settings(settingsList),
      boardCount(count),
      keeper(std::make_unique<RelayKeeper>([this](int index) { return GetBoard(index); }, settingsList, count,
                                           std::move(plan.switchObserver))) {
  for (int i = 0; i < boardCount; ++i) {
    RelayBoard* board = Slot(i);
    if (board == nullptr) continue;
    const RBSettings* record = nullptr;
    if (settings != nullptr && static_cast<std::size_t>(i) < settings->size()) record = (*settings)[i];
    if (record == nullptr) continue;
    board->SetLabel(i, record->Name);
    const BoardStart start =
        static_cast<std::size_t>(i) < plan.boards.size() ? plan.boards[static_cast<std::size_t>(i)] : BoardStart{};
    const unsigned char mask = RelayBits(*record, [](const RelaySettings& r) { return r.Astabile; });
    if (board->Present()) {
      StartBoard(i, *board, *record, mask, start);
    } else {
      board->StoreAstabileMask(mask);
    }
    for (const auto& [relay, owed] : start.owed) keeper->Owe(i, relay, owed);
  }
  MainCommander = this;
}

void Commander::StartBoard(int index, RelayBoard& board, const RBSettings& record, unsigned char mask,
                           const BoardStart& start) {
  if (start.policy == StartPolicy::Keep) {
    // As a board that comes back: its state is taken, only its momentary
    // relays go off. One that does not answer now is taken when it does.
    board.StoreAstabileMask(mask);
    board.AwaitState();
    if (board.Resume(1, false)) keeper->TakeBoardState(index);
    return;
  }
  if (start.policy == StartPolicy::Restore && start.stored) {
    // One packet, so that relays that kept their state while the server was
    // away do not flicker.
    board.StoreAstabileMask(mask);
    if (keeper->SetState(index, static_cast<unsigned char>(*start.stored & ~mask))) return;
    std::fprintf(stderr,
                 "Error: the stored state %u of board %d breaks an interlock; it starts with its initial state\n",
                 static_cast<unsigned>(*start.stored), index);
  }
  board.SetAstabileMask(mask);
  keeper->SetState(index, RelayBits(record, [](const RelaySettings& r) { return r.InitState; }));
}

// The process never destroys its Commander; a discarded one (as in tests) must
// not stay reachable through MainCommander.
Commander::~Commander() {
  if (MainCommander == this) MainCommander = nullptr;
}

void Commander::BoardStateSeen(int index) {
  if (keeper != nullptr) keeper->TakeBoardState(index);
}

int Commander::RecivedCommand(char* line, int length, char* reply, CommandSession* session) {
  if (line == nullptr || length < kCommandWordLength) return 0;
  CommandSession anonymous;
  CommandSession& sender = session != nullptr ? *session : anonymous;
  for (const ParserEntry& entry : ParserArray) {
    if (std::memcmp(line, entry.name, kCommandWordLength) == 0) {
      const CauseScope cause(sender.origin, entry.name);
      return entry.function(line + kCommandWordLength, length - kCommandWordLength, reply, sender);
    }
  }
  return 0;
}

RelayBoard* Commander::GetBoard(int index) {
  RelayBoard* board = Slot(index);
  return board != nullptr && board->Present() ? board : nullptr;
}

RelayBoard* Commander::Slot(int index) {
  if (boards == nullptr || index < 0 || index >= boardCount) return nullptr;
  return boards[index];
}

int Commander::GetCountRep(char* reply) {
  char line[32];
  const int count = std::snprintf(line, sizeof line, "%s %u\n", cmdRepCount, static_cast<unsigned>(boardCount));
  ReplyWriter writer(reply, kReplyBufferSize);
  if (count < 0 || count >= static_cast<int>(sizeof line) || !writer.Append(line, count)) return 0;
  PrintToStdout(reply, writer.Length(), false);
  return writer.Length();
}

int Commander::GetTimers(const unsigned char* indices, int count, char* reply) {
  ReplyWriter writer(reply, kReplyBufferSize);
  writer.Append(cmdRepTimer, sizeof cmdRepTimer);
  const RelayKeeper::Clock::time_point now = RelayKeeper::Clock::now();
  const int boardsListed = indices != nullptr ? count : boardCount;
  bool full = false;
  for (int k = 0; k < boardsListed && !full && keeper != nullptr; ++k) {
    const int index = indices != nullptr ? indices[k] : k;
    if (index >= boardCount) continue;
    for (const auto& [relay, owed] : keeper->OwedSwitches(index)) {
      const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(owed.at - now).count();
      const long long clamped = std::min<long long>(std::max<long long>(left, 0), INT32_MAX);
      if (!writer.AppendTimer(static_cast<unsigned>(index), static_cast<unsigned>(relay), owed.valueAfter ? 1U : 0U,
                              clamped)) {
        full = true;
        break;
      }
    }
  }
  writer.Append("\n", 1);
  return writer.Length();
}

int Commander::GetAllLinks(char* reply) {
  return WriteRepBoard(
      *this, boardCount, [](int k) { return k; }, reply);
}

// No board present (all absent, as while every link is down): no reply.
int Commander::GetAll(char* reply) {
  return WriteRepState(
      *this, boardCount, [](int k) { return k; }, reply);
}

// Numbers are separated by blanks, tabs, carriage returns, vertical tabs and
// form feeds; the text ends at its first line feed or after length bytes,
// whichever comes first, and nothing past that end is looked at. Any token
// that is no number, or a value outside 32 bits or of 256 and up, empties the
// list. The list holds at most 255 numbers: numbers beyond the 255th are
// ignored.
void GetNumbers(unsigned char* list, const char* text, int length) {
  list[0] = 0;
  if (text == nullptr || length <= 0) return;
  const void* lineFeed = std::memchr(text, '\n', static_cast<std::size_t>(length));
  const int end = lineFeed != nullptr ? static_cast<int>(static_cast<const char*>(lineFeed) - text) : length;
  int count = 0;
  int pos = 0;
  while (count < kMaxNumbers) {
    while (pos < end && IsBlank(text[pos])) ++pos;
    if (pos >= end) break;
    char token[kTokenRoom];
    unsigned char value = 0;
    if (!CopyNumberToken(text, end, pos, token, &pos) || !ConvertNumber(token, &value)) {
      list[0] = 0;
      return;
    }
    list[++count] = value;
  }
  list[0] = static_cast<unsigned char>(count);
}

int funGetCount(char* /*arguments*/, int /*length*/, char* reply, CommandSession& /*session*/) {
  if (MainCommander == nullptr) return 0;
  return MainCommander->GetCountRep(reply);
}

int funGetNames(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  Commander* commander = MainCommander;
  if (commander == nullptr || arguments == nullptr || length < 0) return 0;
  unsigned char indices[kMaxNameIndices];
  const int count = ReadNameIndices(arguments, length, indices);
  ReplyWriter writer(reply, kReplyBufferSize);
  for (int k = 0; k < count; ++k) {
    const int index = indices[k];
    if (index >= commander->boardCount) continue;
    if (commander->settings == nullptr || static_cast<std::size_t>(index) >= commander->settings->size()) continue;
    const RBSettings* record = (*commander->settings)[index];
    if (record == nullptr) continue;
    if (!writer.Append(NamesPiece(static_cast<unsigned>(index), *record))) break;
  }
  PrintToStdout(reply, writer.Length(), true);
  return writer.Length();
}

int funGetState(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  Commander* commander = MainCommander;
  if (commander == nullptr) return 0;
  unsigned char list[kNumberListSize];
  GetNumbers(list, arguments, length);
  if (list[0] == 0) return 0;
  return WriteRepState(
      *commander, list[0], [&list](int k) { return static_cast<int>(list[k + 1]); }, reply);
}

int funSetState(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  return ApplyToGroups(arguments, length, reply, 2, [](RelayKeeper& keeper, int board, const unsigned char* value) {
    keeper.SetState(board, value[0]);
  });
}

int funSetPressed(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  return ApplyToGroups(arguments, length, reply, 2, [](RelayKeeper& keeper, int board, const unsigned char* value) {
    keeper.Press(board, value[0]);
  });
}

int funSetReleased(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  return ApplyToGroups(arguments, length, reply, 2, [](RelayKeeper& keeper, int board, const unsigned char* value) {
    keeper.Release(board, value[0]);
  });
}

int funSetRelay(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  return ApplyToGroups(arguments, length, reply, 3, [](RelayKeeper& keeper, int board, const unsigned char* value) {
    if (value[0] >= kRelayCount) return;
    if (value[1] == 1) {
      keeper.SwitchOn(board, value[0]);
    } else if (value[1] == 0) {
      keeper.SwitchOff(board, value[0]);
    }
  });
}

int funSetPulse(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  return ApplyToGroups(arguments, length, reply, 3, [](RelayKeeper& keeper, int board, const unsigned char* value) {
    if (value[0] >= kRelayCount || value[1] == 0) return;
    keeper.Pulse(board, value[0], std::chrono::milliseconds(kPulseStepMs * value[1]));
  });
}

bool GetTimerNumbers(const char* text, int length, std::vector<std::int32_t>* numbers) {
  numbers->clear();
  if (text == nullptr || length <= 0) return true;
  const void* lineFeed = std::memchr(text, '\n', static_cast<std::size_t>(length));
  const int end = lineFeed != nullptr ? static_cast<int>(static_cast<const char*>(lineFeed) - text) : length;
  int pos = 0;
  while (static_cast<int>(numbers->size()) < kMaxNumbers) {
    while (pos < end && IsBlank(text[pos])) ++pos;
    if (pos >= end) break;
    const bool negative = text[pos] == '-';
    if (text[pos] == '+' || text[pos] == '-') ++pos;
    std::int64_t value = 0;
    int digits = 0;
    for (; pos < end && IsDigit(text[pos]); ++pos, ++digits) {
      value = value * 10 + (text[pos] - '0');
      if (value > std::int64_t{INT32_MAX} + 1) break;  // past 32 bits whatever the sign
    }
    const bool ends = pos >= end || IsBlank(text[pos]);
    if (negative) value = -value;
    if (digits == 0 || !ends || value > INT32_MAX || value < INT32_MIN) {
      numbers->clear();
      return false;
    }
    numbers->push_back(static_cast<std::int32_t>(value));
  }
  return true;
}

int funSetTimer(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  Commander* commander = MainCommander;
  std::vector<std::int32_t> numbers;
  if (commander == nullptr || commander->keeper == nullptr || !GetTimerNumbers(arguments, length, &numbers) ||
      numbers.size() < 4) {
    return 0;
  }
  for (std::size_t q = 0; q + 4 <= numbers.size(); q += 4) {
    const std::int32_t board = numbers[q];
    const std::int32_t relay = numbers[q + 1];
    const std::int32_t value = numbers[q + 2];
    const std::int32_t seconds = numbers[q + 3];
    if (relay < 0 || relay >= kRelayCount || (value != 0 && value != 1)) continue;
    if (seconds < kMinTimerSeconds || seconds > kMaxTimerSeconds) continue;
    if (commander->GetBoard(board) == nullptr) continue;
    commander->keeper->Timer(board, relay, value == 1, std::chrono::seconds(seconds));
  }
  return commander->GetAll(reply);
}

int funGetTimer(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  Commander* commander = MainCommander;
  if (commander == nullptr || arguments == nullptr || length < 0) return 0;
  if (IsBlankText(arguments, length)) return commander->GetTimers(nullptr, 0, reply);
  unsigned char list[kNumberListSize];
  GetNumbers(list, arguments, length);
  return commander->GetTimers(list + 1, list[0], reply);
}

// No index given lists every configured board; a text that is given but
// refused by GetNumbers gets no reply, as with GetState.
int funGetBoard(char* arguments, int length, char* reply, CommandSession& /*session*/) {
  Commander* commander = MainCommander;
  if (commander == nullptr || arguments == nullptr || length < 0) return 0;
  if (IsBlankText(arguments, length)) return commander->GetAllLinks(reply);
  unsigned char list[kNumberListSize];
  GetNumbers(list, arguments, length);
  if (list[0] == 0) return 0;
  return WriteRepBoard(
      *commander, list[0], [&list](int k) { return static_cast<int>(list[1 + k]); }, reply);
}

namespace {

// A cause as a RepAudit line may carry it: a file edited by hand could hold
// any bytes, and a line feed in one would forge a line of its own.
std::string ShownCause(const std::string& cause) {
  std::string shown = cause.substr(0, kestrova::protocol::kMaxCauseLength);
  for (char& c : shown) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return shown.empty() ? std::string(cause::kServer) : shown;
}

std::string AuditLine(const HistoryEntry& entry) {
  char head[96];
  const int count = std::snprintf(head, sizeof head, "%s %lld %d %d %d ", cmdRepAudit,
                                  static_cast<long long>(entry.atMs), entry.board, entry.relay, entry.value ? 1 : 0);
  if (count < 0 || count >= static_cast<int>(sizeof head)) return std::string();
  return std::string(head, static_cast<std::size_t>(count)) + ShownCause(entry.cause) + "\n";
}

// A reply of one line per item, then the word alone as its end mark: what
// does not fit the buffer goes out in pieces through the session; without
// a way to send them, or when one fails, the list ends there, and the end
// mark always has room.
int WriteListReply(const std::vector<std::string>& lines, const char* word, char* reply, CommandSession& session) {
  const int endMarkLength = static_cast<int>(std::strlen(word)) + 1;
  ReplyWriter writer(reply, kReplyBufferSize);
  for (const std::string& line : lines) {
    if (writer.Append(line, endMarkLength)) continue;
    if (!session.sendFront || !session.sendFront(reply, writer.Length())) break;
    writer = ReplyWriter(reply, kReplyBufferSize);
    if (!writer.Append(line, endMarkLength)) break;
  }
  writer.Append(std::string(word) + "\n");
  return writer.Length();
}

// The numbers of a GetAudit text, of which only the first three count:
// count (clamped to 1 to kMaxAuditCount), board and relay (-1: all). Any
// number too large or too small for 32 bits is taken as the nearest there,
// so an absurd count is clamped like any other. False when the text is
// refused or names no board or relay there is.
bool ReadAuditQuery(const char* text, int length, int boardCount, int* count, int* board, int* relay) {
  const void* lineFeed = std::memchr(text, '\n', static_cast<std::size_t>(length));
  const int end = lineFeed != nullptr ? static_cast<int>(static_cast<const char*>(lineFeed) - text) : length;
  std::int32_t numbers[3] = {kestrova::protocol::kDefaultAuditCount, -1, -1};
  int given = 0;
  for (int pos = 0;;) {
    while (pos < end && IsBlank(text[pos])) ++pos;
    if (pos >= end) break;
    const bool negative = text[pos] == '-';
    if (text[pos] == '+' || text[pos] == '-') ++pos;
    const int digitsStart = pos;
    std::int64_t value = 0;
    for (; pos < end && IsDigit(text[pos]); ++pos) {
      value = std::min<std::int64_t>(value * 10 + (text[pos] - '0'), std::int64_t{INT32_MAX} + 1);
    }
    if (pos == digitsStart || (pos < end && !IsBlank(text[pos]))) return false;
    if (given < 3) {
      numbers[given] =
          static_cast<std::int32_t>(std::clamp<std::int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX));
    }
    ++given;
  }
  *count = std::clamp<std::int32_t>(numbers[0], 1, kestrova::protocol::kMaxAuditCount);
  *board = numbers[1];
  *relay = numbers[2];
  if (given > 1 && (*board < 0 || *board >= boardCount)) return false;
  return given <= 2 || (*relay >= 0 && *relay < kRelayCount);
}

}  // namespace

int funSetActor(char* arguments, int length, char* /*reply*/, CommandSession& session) {
  session.origin.actor.clear();
  if (arguments == nullptr || length <= 0) return 0;
  const void* lineFeed = std::memchr(arguments, '\n', static_cast<std::size_t>(length));
  std::size_t end = lineFeed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - arguments)
                                        : static_cast<std::size_t>(length);
  if (end > 0 && arguments[end - 1] == '\r') --end;  // a line that ends CR LF
  std::size_t begin = 0;
  while (begin < end && arguments[begin] == ' ') ++begin;
  const std::string text(arguments + begin, end - begin);
  if (kestrova::protocol::IsActorText(text)) session.origin.actor = text;
  return 0;
}

// The entries are gathered before any is sent, so a slow client holds no
// lock while its reply goes out.
int funGetAudit(char* arguments, int length, char* reply, CommandSession& session) {
  Commander* commander = MainCommander;
  if (commander == nullptr || arguments == nullptr || length < 0) return 0;
  int count = 0;
  int board = -1;
  int relay = -1;
  std::vector<HistoryEntry> entries;
  if (commander->history != nullptr &&
      ReadAuditQuery(arguments, length, commander->boardCount, &count, &board, &relay)) {
    entries = commander->history->Newest(count, board, relay);
  }
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const HistoryEntry& entry : entries) lines.push_back(AuditLine(entry));
  return WriteListReply(lines, cmdRepAudit, reply, session);
}

int funGetSched(char* arguments, int length, char* reply, CommandSession& session) {
  Commander* commander = MainCommander;
  if (commander == nullptr || arguments == nullptr || length < 0) return 0;
  std::vector<kestrova::protocol::ScheduleRun> runs;
  if (commander->scheduler != nullptr) runs = commander->scheduler->Runs();
  std::vector<std::string> lines;
  lines.reserve(runs.size());
  for (const kestrova::protocol::ScheduleRun& run : runs) {
    lines.push_back(std::string(cmdRepSched) + " " + std::to_string(run.board) + " " + std::to_string(run.relay) + " " +
                    run.name + " " + std::to_string(run.nextRun) + " " + std::to_string(run.lastRun) + "\n");
  }
  return WriteListReply(lines, cmdRepSched, reply, session);
}

int funSetWatch(char* arguments, int length, char* /*reply*/, CommandSession& session) {
  if (arguments == nullptr || length <= 0 || !session.watch) return 0;
  const void* lineFeed = std::memchr(arguments, '\n', static_cast<std::size_t>(length));
  int end = lineFeed != nullptr ? static_cast<int>(static_cast<const char*>(lineFeed) - arguments) : length;
  int begin = 0;
  while (begin < end && IsBlank(arguments[begin])) ++begin;
  while (end > begin && IsBlank(arguments[end - 1])) --end;
  if (end - begin != 1 || begin == 0) return 0;  // the word and its number are apart
  if (arguments[begin] == '1') session.watch(true);
  if (arguments[begin] == '0') session.watch(false);
  return 0;
}
