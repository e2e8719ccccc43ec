// Fuzz target: the protocol's reply parsers on one line. Every parser reads
// the same input; each must say OtherWord exactly when the line does not
// start with its word, keep its values within their bounds, and read back
// the same values from the line its values are written to again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Protocol.h"

using testsupport::Require;
using namespace kestrova::protocol;

namespace {

// Caps the input bytes quoted in a report; Escape makes at most four characters of each, so 800 at
// most are shown.
constexpr std::size_t kShown = 200;

std::string Shown(const std::string& line) {
  return testsupport::Escape(line.data(), line.size() < kShown ? line.size() : kShown);
}

// Compares two verdicts, so it fails both when a parser claims a line without its word and when it
// disowns a line that has it. A line with the right word but a malformed rest passes with any
// status other than OtherWord.
template <typename Value>
void CheckWord(const Parsed<Value>& parsed, const std::string& line, const char* word) {
  Require((parsed.status == ReplyStatus::OtherWord) == !IsReply(line, word), "word decided wrongly", Shown(line));
}

// Puts a blank before each number, so the result can directly follow a word: {3, 1} gives " 3 1",
// and an empty list gives an empty text.
std::string Numbers(const std::vector<unsigned long>& numbers) {
  std::string text;
  for (unsigned long n : numbers) text += " " + std::to_string(n);
  return text;
}

// Follows the same steps as the other checks: the word, a stop unless the parse succeeded, the
// bounds, then a second parse of a freshly written line.
void CheckCount(const std::string& line) {
  const Parsed<int> parsed = ParseRepCount(line);
  CheckWord(parsed, line, kRepCount);
  if (!parsed.ok()) return;
  Require(parsed.value >= 0 && static_cast<unsigned long>(parsed.value) <= kMaxBoardIndex, "count out of bounds",
          Shown(line));
  const Parsed<int> again = ParseRepCount(kRepCount + Numbers({static_cast<unsigned long>(parsed.value)}));
  Require(again.ok() && again.value == parsed.value, "count not read back", Shown(line));
}

void CheckState(const std::string& line) {
  const Parsed<std::vector<BoardState>> parsed = ParseRepState(line);
  CheckWord(parsed, line, kRepState);
  if (!parsed.ok()) return;
  std::vector<unsigned long> numbers;
  for (const BoardState& entry : parsed.value) {
    Require(entry.board >= 0 && static_cast<unsigned long>(entry.board) <= kMaxBoardIndex, "board out of bounds",
            Shown(line));
    numbers.push_back(static_cast<unsigned long>(entry.board));
    numbers.push_back(entry.state);
  }
  // The NUL has to come as a one-character string, because adding the literal "\0" would append
  // nothing. Board 2 in state 5 becomes the word, a NUL and " 2 5"; without entries only the word
  // and the NUL remain, which must still parse as an empty list.
  const Parsed<std::vector<BoardState>> again = ParseRepState(kRepState + std::string(1, '\0') + Numbers(numbers));
  // Equal sizes must be settled first, since the loop indexes both lists by the same position.
  Require(again.ok() && again.value.size() == parsed.value.size(), "states not read back", Shown(line));
  for (std::size_t i = 0; i < again.value.size(); ++i) {
    Require(again.value[i].board == parsed.value[i].board && again.value[i].state == parsed.value[i].state,
            "state differs when read back", Shown(line));
  }
}

void CheckBoard(const std::string& line) {
  const Parsed<std::vector<BoardLink>> parsed = ParseRepBoard(line);
  CheckWord(parsed, line, kRepBoard);
  if (!parsed.ok()) return;
  std::vector<unsigned long> numbers;
  for (const BoardLink& row : parsed.value) {
    Require(row.board >= 0 && static_cast<unsigned long>(row.board) <= kMaxBoardIndex, "board out of bounds",
            Shown(line));
    // A cast from a number can give a LinkState that is none of the named values, so the type
    // alone does not rule one out.
    Require(row.link == LinkState::Down || row.link == LinkState::Silent || row.link == LinkState::Answering,
            "link state out of bounds", Shown(line));
    numbers.push_back(static_cast<unsigned long>(row.board));
    numbers.push_back(static_cast<unsigned long>(row.link));
    numbers.push_back(row.mask);
  }
  const Parsed<std::vector<BoardLink>> again = ParseRepBoard(kRepBoard + std::string(1, '\0') + Numbers(numbers));
  Require(again.ok() && again.value.size() == parsed.value.size(), "rows not read back", Shown(line));
  for (std::size_t i = 0; i < again.value.size(); ++i) {
    Require(again.value[i].board == parsed.value[i].board && again.value[i].link == parsed.value[i].link &&
                again.value[i].mask == parsed.value[i].mask,
            "row differs when read back", Shown(line));
  }
}

void CheckTimer(const std::string& line) {
  const Parsed<std::vector<PendingSwitch>> parsed = ParseRepTimer(line);
  CheckWord(parsed, line, kRepTimer);
  if (!parsed.ok()) return;
  std::vector<unsigned long> numbers;
  for (const PendingSwitch& group : parsed.value) {
    Require(group.board >= 0 && static_cast<unsigned long>(group.board) <= kMaxBoardIndex, "board out of bounds",
            Shown(line));
    Require(group.relay >= 0 && group.relay < kRelaysPerBoard, "relay out of bounds", Shown(line));
    Require(group.msLeft <= 2147483647U, "time left out of bounds", Shown(line));
    // Each group is written as four numbers: board 1, relay 3, valueAfter true and 500 ms left
    // give " 1 3 1 500".
    numbers.push_back(static_cast<unsigned long>(group.board));
    numbers.push_back(static_cast<unsigned long>(group.relay));
    numbers.push_back(group.valueAfter ? 1 : 0);
    numbers.push_back(group.msLeft);
  }
  const Parsed<std::vector<PendingSwitch>> again = ParseRepTimer(kRepTimer + std::string(1, '\0') + Numbers(numbers));
  Require(again.ok() && again.value == parsed.value, "groups not read back", Shown(line));
}

void CheckAudit(const std::string& line) {
  const Parsed<std::optional<AuditEntry>> parsed = ParseRepAudit(line);
  CheckWord(parsed, line, kRepAudit);
  if (!parsed.ok()) return;
  // An ok result without a value is the end mark. The comparison covers the line's full size, so
  // the word followed by a blank or a NUL must not count as one.
  if (!parsed.value) {
    Require(line == kRepAudit, "an end mark read from more than the word", Shown(line));
    return;
  }
  const AuditEntry& entry = *parsed.value;
  Require(entry.atMs >= 0, "time out of bounds", Shown(line));
  Require(entry.board >= 0 && static_cast<unsigned long>(entry.board) <= kMaxBoardIndex, "board out of bounds",
          Shown(line));
  Require(entry.relay >= 0 && entry.relay < kRelaysPerBoard, "relay out of bounds", Shown(line));
  Require(!entry.cause.empty() && entry.cause.size() <= kMaxCauseLength, "cause length out of bounds", Shown(line));
  // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
  // unsigned, they fail the upper one. Blanks pass, so a cause may have several words.
  for (char c : entry.cause) {
    Require(c >= 0x20 && c <= 0x7e, "a cause holds a byte that is not printable", Shown(line));
  }
  // The inner parentheses make a std::string first, as kRepAudit + " " would add two pointers.
  // Time 1000, board 2, relay 5 and a true value give " 1000 2 5 1 " before the cause.
  const std::string written = kRepAudit + (" " + std::to_string(entry.atMs)) +
                              Numbers({static_cast<unsigned long>(entry.board), static_cast<unsigned long>(entry.relay),
                                       entry.value ? 1UL : 0UL}) +
                              " " + entry.cause;
  const Parsed<std::optional<AuditEntry>> again = ParseRepAudit(written);
  // The value is tested before it is dereferenced, because reading an empty optional is undefined.
  Require(again.ok() && again.value && *again.value == entry, "entry not read back", Shown(line));
}

void CheckSched(const std::string& line) {
  const Parsed<std::optional<ScheduleRun>> parsed = ParseRepSched(line);
  CheckWord(parsed, line, kRepSched);
  if (!parsed.ok()) return;
  if (!parsed.value) {
    Require(line == kRepSched, "an end mark read from more than the word", Shown(line));
    return;
  }
  const ScheduleRun& run = *parsed.value;
  Require(run.board >= 0 && static_cast<unsigned long>(run.board) <= kMaxBoardIndex, "board out of bounds",
          Shown(line));
  Require(run.relay >= 0 && run.relay < kRelaysPerBoard, "relay out of bounds", Shown(line));
  Require(run.nextRun >= 0 && run.lastRun >= 0, "time out of bounds", Shown(line));
  Require(IsScheduleName(run.name), "a name the parser should have refused", Shown(line));
  // The name stands between the numbers: board 1, relay 4 and two zero times give " 1 4 ", the
  // name, then " 0 0".
  const std::string written = kRepSched +
                              Numbers({static_cast<unsigned long>(run.board), static_cast<unsigned long>(run.relay)}) +
                              " " + run.name + " " + std::to_string(run.nextRun) + " " + std::to_string(run.lastRun);
  const Parsed<std::optional<ScheduleRun>> again = ParseRepSched(written);
  Require(again.ok() && again.value && *again.value == run, "schedule not read back", Shown(line));
}

void CheckNames(const std::string& line) {
  const Parsed<BoardNames> parsed = ParseRepNames(line);
  CheckWord(parsed, line, kRepNames);
  if (!parsed.ok()) return;
  const BoardNames& names = parsed.value;
  std::string written = kRepNames + Numbers({static_cast<unsigned long>(names.board)}) + " " + names.name + '\0';
  for (const std::string& relay : names.relays) {
    // A NUL inside a name would read back as its end and shift the names after it. An empty name
    // is fine: its own NUL still holds its place.
    Require(relay.find('\0') == std::string::npos, "a relay name holds a NUL", Shown(line));
    written += relay + '\0';
  }
  const Parsed<BoardNames> again = ParseRepNames(written);
  Require(again.ok() && again.value.board == names.board && again.value.name == names.name &&
              again.value.relays == names.relays,
          "names not read back", Shown(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built from pointer and size, so NUL bytes within a reply stay in the line instead of ending
  // it.
  const std::string line(reinterpret_cast<const char*>(data), size);
  // Each input goes through all the checks, so a line with none of the words still tests that
  // every parser answers OtherWord.
  CheckCount(line);
  CheckState(line);
  CheckBoard(line);
  CheckNames(line);
  CheckTimer(line);
  CheckAudit(line);
  CheckSched(line);
  return 0;
}
