// Protocol: see Protocol.h.
#include "Protocol.h"

#include <algorithm>
#include <utility>

#include "Auth.h"

namespace kestrova::protocol {

namespace {

// Numbers in replies never need more digits than the largest board index;
// only the time left of a timer, in milliseconds, needs more.
constexpr std::size_t kMaxDigits = 7;
// An auto-off may be set to any number of milliseconds that fits a signed
// 32-bit integer, longer than the longest SetTimer.
constexpr std::size_t kMaxMsLeftDigits = 10;
constexpr unsigned long kMaxMsLeft = 2147483647UL;
// The longest timer, 604800 s, is 604800000 ms, which stays below the 2147483647 that
// ParseRepTimer accepts.
static_assert(kMaxMsLeft >= kMaxTimerSeconds * 1000, "a timer's time left must fit");
// Upper bound for the state and mask numbers, so their casts to uint8_t lose nothing.
constexpr unsigned long kMaxByte = 255;
// A history entry's time: milliseconds since the epoch, thirteen digits for
// centuries yet; fifteen keep a broken clock's far future readable.
constexpr std::size_t kMaxTimeDigits = 15;

// Plain comparisons do not depend on the locale and are well defined for negative char values,
// unlike std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads " <decimal>" at *pos, at most max; false when there is none.
bool ReadNumber(const std::string& text, std::size_t* pos, unsigned long max, unsigned long* value,
                std::size_t maxDigits = kMaxDigits) {
  // Exactly one blank is taken: " 7" reads as 7, while "  7" fails because the second blank is not
  // a digit.
  if (*pos >= text.size() || text[*pos] != ' ') {
    return false;
  }
  // The scan runs on a copy of the position, so a failed read leaves *pos and *value untouched.
  std::size_t at = *pos + 1;
  std::size_t digits = 0;
  unsigned long number = 0;
  while (at < text.size() && IsDigit(text[at])) {
    // Leading zeros count as digits too: with the default limit "0000007" is read and "00000007"
    // is refused.
    if (++digits > maxDigits) {
      return false;
    }
    number = number * 10 + static_cast<unsigned long>(text[at] - '0');
    ++at;
  }
  // The scan stops at the first other character without judging it: " 7x" yields 7 with *pos on
  // the x, so what may follow is for the caller to check.
  if (digits == 0 || number > max) {
    return false;
  }
  *pos = at;
  *value = number;
  return true;
}

// Reads " <decimal>" of up to kMaxTimeDigits digits into 64 bits, which
// unsigned long is not on every target.
bool ReadTime(const std::string& text, std::size_t* pos, std::int64_t* value) {
  if (*pos >= text.size() || text[*pos] != ' ') {
    return false;
  }
  std::size_t at = *pos + 1;
  std::size_t digits = 0;
  std::int64_t number = 0;
  while (at < text.size() && IsDigit(text[at])) {
    // Checking the count before the multiplication keeps the value at 999999999999999 or less, far
    // inside 64 bits.
    if (++digits > kMaxTimeDigits) {
      return false;
    }
    number = number * 10 + (text[at] - '0');
    ++at;
  }
  if (digits == 0) {
    return false;
  }
  *pos = at;
  *value = number;
  return true;
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7e).
bool IsPrintable(char c) { return c >= 0x20 && c <= 0x7e; }

// The word, then a NUL: where the rows of RepState and RepBoard begin.
bool HasNulAfterWord(const std::string& line) { return line.size() > kWordLength && line[kWordLength] == '\0'; }

// The value keeps its default. Value cannot be deduced from the status, so each caller names it.
template <typename Value>
Parsed<Value> Fail(ReplyStatus status) {
  Parsed<Value> result;
  result.status = status;
  return result;
}

template <typename Value>
Parsed<Value> Good(Value value) {
  Parsed<Value> result;
  result.status = ReplyStatus::Ok;
  result.value = std::move(value);
  return result;
}

// The rows of a RepState or RepBoard line: the word, a NUL, then rows that
// readRow reads one at a time from *pos.
template <typename Row, typename ReadRow>
Parsed<std::vector<Row>> ParseRows(const std::string& line, const char* word, ReadRow readRow) {
  using Result = std::vector<Row>;
  if (!IsReply(line, word)) {
    return Fail<Result>(ReplyStatus::OtherWord);
  }
  // A bare "RepState" is malformed, while "RepState" plus the NUL and no rows is a good reply with
  // an empty vector.
  if (!HasNulAfterWord(line)) {
    return Fail<Result>(ReplyStatus::Malformed);
  }
  Result rows;
  std::size_t pos = kWordLength + 1;
  // A successful readRow moves pos forward by at least one blank and one digit per number, so the
  // loop ends. A trailing blank starts another row and fails the line.
  while (pos < line.size()) {
    Row row;
    // One bad row drops the rows read before it; callers get the whole list or none of it.
    if (!readRow(&pos, &row)) {
      return Fail<Result>(ReplyStatus::Malformed);
    }
    rows.push_back(row);
  }
  return Good(std::move(rows));
}

}  // namespace

// The size test comes first so that a short line cannot match. word must hold at least eight
// bytes. A longer word such as "RepCounts" passes here and fails later, where a blank or NUL is
// expected.
bool IsReply(const std::string& line, const char* word) {
  return line.size() >= kWordLength && line.compare(0, kWordLength, word, kWordLength) == 0;
}

Parsed<int> ParseRepCount(const std::string& line) {
  if (!IsReply(line, kRepCount)) {
    return Fail<int>(ReplyStatus::OtherWord);
  }
  std::size_t pos = kWordLength;
  unsigned long count = 0;
  // For "RepCount 12" pos goes from 8 to 11, the line's size; anything left after the number makes
  // the line malformed. The bound also lets the count fit an int.
  if (!ReadNumber(line, &pos, kMaxBoardIndex, &count) || pos != line.size()) {
    return Fail<int>(ReplyStatus::Malformed);
  }
  return Good(static_cast<int>(count));
}

Parsed<std::vector<BoardState>> ParseRepState(const std::string& line) {
  return ParseRows<BoardState>(line, kRepState, [&line](std::size_t* pos, BoardState* row) {
    unsigned long board = 0;
    unsigned long state = 0;
    // The || runs left to right and each read advances *pos, so the order here is the order on the
    // line. " 3 5" gives board 3 with relays 0 and 2 on.
    if (!ReadNumber(line, pos, kMaxBoardIndex, &board) || !ReadNumber(line, pos, kMaxByte, &state)) {
      return false;
    }
    *row = {static_cast<int>(board), static_cast<std::uint8_t>(state)};
    return true;
  });
}

Parsed<std::vector<BoardLink>> ParseRepBoard(const std::string& line) {
  return ParseRows<BoardLink>(line, kRepBoard, [&line](std::size_t* pos, BoardLink* row) {
    unsigned long board = 0;
    unsigned long link = 0;
    unsigned long mask = 0;
    // Bounding the link number by Answering, the highest LinkState, keeps the cast below to a
    // named state; a state added above it needs this bound raised.
    if (!ReadNumber(line, pos, kMaxBoardIndex, &board) ||
        !ReadNumber(line, pos, static_cast<unsigned long>(LinkState::Answering), &link) ||
        !ReadNumber(line, pos, kMaxByte, &mask)) {
      return false;
    }
    *row = {static_cast<int>(board), static_cast<LinkState>(link), static_cast<std::uint8_t>(mask)};
    return true;
  });
}

Parsed<std::vector<PendingSwitch>> ParseRepTimer(const std::string& line) {
  return ParseRows<PendingSwitch>(line, kRepTimer, [&line](std::size_t* pos, PendingSwitch* row) {
    unsigned long board = 0;
    unsigned long relay = 0;
    unsigned long value = 0;
    unsigned long left = 0;
    // Just the time left gets the ten-digit limit; the other three numbers keep the default of
    // seven.
    if (!ReadNumber(line, pos, kMaxBoardIndex, &board) ||
        !ReadNumber(line, pos, static_cast<unsigned long>(kRelaysPerBoard - 1), &relay) ||
        !ReadNumber(line, pos, 1, &value) || !ReadNumber(line, pos, kMaxMsLeft, &left, kMaxMsLeftDigits)) {
      return false;
    }
    *row = {static_cast<int>(board), static_cast<int>(relay), value == 1, static_cast<std::uint32_t>(left)};
    return true;
  });
}

Parsed<std::optional<AuditEntry>> ParseRepAudit(const std::string& line) {
  using Result = std::optional<AuditEntry>;
  if (!IsReply(line, kRepAudit)) {
    return Fail<Result>(ReplyStatus::OtherWord);
  }
  // The end mark is the eight bytes exactly. "RepAudit " with a trailing blank goes on to the
  // number reads and is malformed.
  if (line.size() == kWordLength) {
    return Good<Result>(std::nullopt);
  }
  std::size_t pos = kWordLength;
  AuditEntry entry;
  unsigned long board = 0;
  unsigned long relay = 0;
  unsigned long value = 0;
  // The last two tests ensure that pos is on a blank, so the substr below starts at most at the
  // line's end.
  if (!ReadTime(line, &pos, &entry.atMs) || !ReadNumber(line, &pos, kMaxBoardIndex, &board) ||
      !ReadNumber(line, &pos, static_cast<unsigned long>(kRelaysPerBoard - 1), &relay) ||
      !ReadNumber(line, &pos, 1, &value) || pos >= line.size() || line[pos] != ' ') {
    return Fail<Result>(ReplyStatus::Malformed);
  }
  // The cause is the rest of the line and may contain blanks: "RepAudit 1700000000000 2 5 1 tcp x"
  // gives "tcp x".
  entry.cause = line.substr(pos + 1);
  if (entry.cause.empty() || entry.cause.size() > kMaxCauseLength ||
      !std::all_of(entry.cause.begin(), entry.cause.end(), IsPrintable)) {
    return Fail<Result>(ReplyStatus::Malformed);
  }
  entry.board = static_cast<int>(board);
  entry.relay = static_cast<int>(relay);
  entry.value = value == 1;
  return Good<Result>(std::move(entry));
}

namespace {
bool IsToken(const std::string& text, std::size_t maxLength) {
  if (text.empty() || text.size() > maxLength) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) { return IsPrintable(c) && c != ' '; });
}
}  // namespace

bool IsActorText(const std::string& text) { return IsToken(text, kMaxActorLength); }

// ParseRepSched finds the end of a name by the next blank, so a name with a blank in it could not
// be read back.
bool IsScheduleName(const std::string& text) { return IsToken(text, kMaxScheduleNameLength); }

Parsed<std::optional<ScheduleRun>> ParseRepSched(const std::string& line) {
  using Result = std::optional<ScheduleRun>;
  if (!IsReply(line, kRepSched)) {
    return Fail<Result>(ReplyStatus::OtherWord);
  }
  if (line.size() == kWordLength) {
    return Good<Result>(std::nullopt);
  }
  std::size_t pos = kWordLength;
  ScheduleRun run;
  unsigned long board = 0;
  unsigned long relay = 0;
  if (!ReadNumber(line, &pos, kMaxBoardIndex, &board) ||
      !ReadNumber(line, &pos, static_cast<unsigned long>(kRelaysPerBoard - 1), &relay) || pos >= line.size() ||
      line[pos] != ' ') {
    return Fail<Result>(ReplyStatus::Malformed);
  }
  // Two blanks in a row put nameEnd at pos + 1; the name is then empty and IsScheduleName refuses
  // it.
  const std::size_t nameEnd = line.find(' ', pos + 1);
  if (nameEnd == std::string::npos) {
    return Fail<Result>(ReplyStatus::Malformed);
  }
  run.name = line.substr(pos + 1, nameEnd - pos - 1);
  // ReadTime expects to start on the blank before its number, so pos stays on it.
  pos = nameEnd;
  if (!IsScheduleName(run.name) || !ReadTime(line, &pos, &run.nextRun) || !ReadTime(line, &pos, &run.lastRun) ||
      pos != line.size()) {
    return Fail<Result>(ReplyStatus::Malformed);
  }
  run.board = static_cast<int>(board);
  run.relay = static_cast<int>(relay);
  return Good<Result>(std::move(run));
}

Parsed<BoardNames> ParseRepNames(const std::string& line) {
  if (!IsReply(line, kRepNames)) {
    return Fail<BoardNames>(ReplyStatus::OtherWord);
  }
  std::size_t pos = kWordLength;
  unsigned long board = 0;
  // The last byte must be a NUL, so that the ninth name is closed like the others.
  if (!ReadNumber(line, &pos, kMaxBoardIndex, &board) || pos >= line.size() || line[pos] != ' ' ||
      line.back() != '\0') {
    return Fail<BoardNames>(ReplyStatus::Malformed);
  }
  ++pos;
  BoardNames names;
  names.board = static_cast<int>(board);
  // The board name, then the eight relay names, each ended by a NUL.
  for (int field = 0; field <= kRelaysPerBoard; ++field) {
    // Two NULs in a row give an empty name, which is accepted; blanks inside a name are kept.
    const std::size_t end = line.find('\0', pos);
    if (end == std::string::npos) {
      return Fail<BoardNames>(ReplyStatus::Malformed);
    }
    std::string text = line.substr(pos, end - pos);
    if (field == 0) {
      names.name = std::move(text);
    } else {
      names.relays[static_cast<std::size_t>(field - 1)] = std::move(text);
    }
    pos = end + 1;
  }
  // Bytes after the ninth NUL, such as a tenth name, make the line malformed.
  if (pos != line.size()) {
    return Fail<BoardNames>(ReplyStatus::Malformed);
  }
  return Good(std::move(names));
}

// CommandLine("SetRelay", {2, 5, 1}) gives "SetRelay 2 5 1"; an empty list gives the word alone.
// Numbers are written as passed, without a range check.
std::string CommandLine(const char* word, const std::vector<int>& numbers) {
  std::string line = word;
  for (int number : numbers) {
    line += ' ';
    line += std::to_string(number);
  }
  return line;
}

// Password and seed are joined with no separator: "abc" and "123" are hashed as "abc123". The
// order matters, since the digest depends on it.
std::string AnswerLine(const std::string& password, const std::string& seed) {
  return kAnswerPrefix + Auth_GetHashFromString(password + seed);
}

}  // namespace kestrova::protocol
