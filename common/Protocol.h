// Protocol: the words and reply lines that a Kestrova server and its clients
// exchange once a client has logged in, and the login answer line.
//
// Holds the eight-byte command and reply words, the one state of a board's
// link, and one parser per reply line: ParseRepCount, ParseRepState,
// ParseRepNames, ParseRepBoard, ParseRepTimer, ParseRepAudit and
// ParseRepSched. Each takes one line without its line feed
// and returns a small result that says whether the line was that reply and
// well formed; nothing throws, nothing is kept between calls. AnswerLine
// builds the line with which a client answers the login challenge.
//
// Numbers in replies are unsigned decimals of at most seven digits (ten for
// a pending switch's milliseconds left, fifteen for a history entry's time),
// each
// behind one blank; board indices go up to kMaxBoardIndex, far above any real
// configuration, so that a broken peer cannot make a reader count on.
//
// Ownership: values only. Thread-safety: pure functions over constant data,
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::protocol {

// The command word is a line's first eight bytes.
constexpr std::size_t kWordLength = 8;

// Command words.
constexpr char kGetCount[] = "GetCount";
constexpr char kGetNames[] = "GetNames";
constexpr char kGetState[] = "GetState";
constexpr char kGetBoard[] = "GetBoard";
constexpr char kSetState[] = "SetState";
constexpr char kSetPress[] = "SetPress";
constexpr char kSetRelease[] = "SetRelea";
constexpr char kSetRelay[] = "SetRelay";
constexpr char kSetPulse[] = "SetPulse";
constexpr char kSetTimer[] = "SetTimer";
constexpr char kGetTimer[] = "GetTimer";
constexpr char kSetActor[] = "SetActor";
constexpr char kGetAudit[] = "GetAudit";
constexpr char kGetSched[] = "GetSched";
// "SetWatch 1" / "SetWatch 0": pushed RepState and RepBoard lines on or off;
// no reply.
constexpr char kSetWatch[] = "SetWatch";

// Reply words. RepState and RepBoard are followed by a NUL, then their rows;
// RepNames ends each of its nine names with a NUL.
constexpr char kRepCount[] = "RepCount";
constexpr char kRepNames[] = "RepNames";
constexpr char kRepState[] = "RepState";
constexpr char kRepBoard[] = "RepBoard";
constexpr char kRepTimer[] = "RepTimer";
constexpr char kRepAudit[] = "RepAudit";
constexpr char kRepSched[] = "RepSched";

// The login: the client's answer line starts with this prefix, followed by
// the digest text; the server answers with one of the status lines.
constexpr char kAnswerPrefix[] = "AuthHash ";
constexpr char kStatusOk[] = "AuthStatus OK";
constexpr char kStatusError[] = "AuthStatus ERROR";
constexpr char kStatusWrongPassword[] = "AuthStatus Wrong Password";

constexpr int kRelaysPerBoard = 8;
constexpr unsigned long kMaxBoardIndex = 1000000;
// A SetTimer duration, in whole seconds: 1 s to 7 days.
constexpr unsigned long kMinTimerSeconds = 1;
constexpr unsigned long kMaxTimerSeconds = 604800;

// SetActor: the name a session's later changes are recorded with.
constexpr std::size_t kMaxActorLength = 64;
// GetAudit: how many history entries one request gets.
constexpr int kDefaultAuditCount = 50;
constexpr int kMaxAuditCount = 1000;
// The longest cause a RepAudit line carries: a client's address, its command
// word and its actor fit with room to spare.
constexpr std::size_t kMaxCauseLength = 160;
// A schedule's name: it appears in RepSched lines and in the causes of the
// changes the schedule makes ("schedule <name>").
constexpr std::size_t kMaxScheduleNameLength = 64;

// How the server's link to a board stands, as a RepBoard row gives it.
enum class LinkState : unsigned char {
  Down = 0,       // the board's port is not open
  Silent = 1,     // open, but the last query got no valid answer
  Answering = 2,  // the last query was answered
};

// One "board state" pair of a RepState line.
struct BoardState {
  int board = 0;
  std::uint8_t state = 0;  // bit n set: relay n on
};

// One row of a RepBoard line.
struct BoardLink {
  int board = 0;
  LinkState link = LinkState::Down;
  std::uint8_t mask = 0;  // bit n set: relay n is momentary
};

// One group of a RepTimer line: a switch the server still owes a relay (the
// end of a pulse, an auto-off, a timer), and when.
struct PendingSwitch {
  int board = 0;
  int relay = 0;             // 0-7
  bool valueAfter = false;   // the relay's value once it is due
  std::uint32_t msLeft = 0;  // milliseconds until it is due
  bool operator==(const PendingSwitch& other) const {
    return board == other.board && relay == other.relay && valueAfter == other.valueAfter && msLeft == other.msLeft;
  }
};

// One entry of the history of relay changes: at atMs (milliseconds since
// the epoch) relay of board went to value, for cause ("board", "auto-off",
// "tcp 192.0.2.7:40312 SetRelay cli:anna", ...).
struct AuditEntry {
  std::int64_t atMs = 0;
  int board = 0;
  int relay = 0;  // 0-7
  bool value = false;
  std::string cause;
  bool operator==(const AuditEntry& other) const {
    return atMs == other.atMs && board == other.board && relay == other.relay && value == other.value &&
           cause == other.cause;
  }
};

// One RepSched line: a schedule of the server, where it switches and when
// it runs next and ran last.
struct ScheduleRun {
  int board = 0;
  int relay = 0;  // 0-7
  std::string name;
  std::int64_t nextRun = 0;  // unix seconds; 0: none, or the clock is not trusted
  std::int64_t lastRun = 0;  // unix seconds of the last firing; 0: never
  bool operator==(const ScheduleRun& other) const {
    return board == other.board && relay == other.relay && name == other.name && nextRun == other.nextRun &&
           lastRun == other.lastRun;
  }
};

// One RepNames line: the board's name and its eight relay names.
struct BoardNames {
  int board = 0;
  std::string name;
  std::array<std::string, kRelaysPerBoard> relays;
};

enum class ReplyStatus {
  Ok,
  OtherWord,  // the line is not a reply of this word (or, for a client's
              // request, no such reply came)
  Malformed,  // the word is right, the rest is not
};

// The result of one parser: value is meaningful only when status is Ok.
template <typename Value>
struct Parsed {
  ReplyStatus status = ReplyStatus::OtherWord;
  Value value{};
  bool ok() const { return status == ReplyStatus::Ok; }
};

// Whether line starts with the eight-byte word.
bool IsReply(const std::string& line, const char* word);

// "RepCount <count>".
Parsed<int> ParseRepCount(const std::string& line);
// "RepState\0" followed by " <board> <state>" pairs (none for no board).
Parsed<std::vector<BoardState>> ParseRepState(const std::string& line);
// "RepNames <board> " followed by nine names, each ended by a NUL.
Parsed<BoardNames> ParseRepNames(const std::string& line);
// "RepBoard\0" followed by " <board> <link> <mask>" rows.
Parsed<std::vector<BoardLink>> ParseRepBoard(const std::string& line);

// "RepTimer\0" followed by " <board> <relay> <value after> <ms left>"
// groups (none when nothing is pending); ms left at most 2147483647, the
// longest auto-off.
Parsed<std::vector<PendingSwitch>> ParseRepTimer(const std::string& line);

// "RepAudit <unix-ms> <board> <relay> <0|1> <cause>", one entry, or
// "RepAudit" alone, the end mark of a GetAudit reply (an empty optional).
// The cause is 1 to kMaxCauseLength printable ASCII bytes.
Parsed<std::optional<AuditEntry>> ParseRepAudit(const std::string& line);

// "RepSched <board> <relay> <name> <next> <last>", one schedule, or
// "RepSched" alone, the end mark of a GetSched reply (an empty optional).
// The name passes IsScheduleName; the times take up to fifteen digits.
Parsed<std::optional<ScheduleRun>> ParseRepSched(const std::string& line);

// Whether text may name a schedule: 1 to kMaxScheduleNameLength printable
// ASCII bytes, none of them a blank.
bool IsScheduleName(const std::string& text);

// Whether text may name a session's actor: 1 to kMaxActorLength printable
// ASCII bytes, none of them a blank.
bool IsActorText(const std::string& text);

// A command line without its line feed: the word, then each number behind
// one blank.
std::string CommandLine(const char* word, const std::vector<int>& numbers);

// The login answer line for a challenge's seed text, without its line feed:
// the prefix and the digest text of the password followed by the seed.
std::string AnswerLine(const std::string& password, const std::string& seed);

}  // namespace kestrova::protocol
