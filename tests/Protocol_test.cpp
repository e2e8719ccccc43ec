// The protocol's reply parsers, command lines and login answer line: which
// lines each parser takes, what it reads from them, and where its bounds lie.
#include "Protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Auth.h"

namespace {

using namespace std::string_literals;
using namespace kestrova::protocol;

// Each parser reduced to the status it gives a line.
using StatusOf = std::function<ReplyStatus(const std::string&)>;
// The parsers return Parsed of different types, so each wrapper drops the value and keeps the
// status. That gives them one signature, and a single table can mix rows for different parsers.
// The wrappers live at namespace scope because the table stores their addresses.
const StatusOf kCount = [](const std::string& line) { return ParseRepCount(line).status; };
const StatusOf kState = [](const std::string& line) { return ParseRepState(line).status; };
const StatusOf kNames = [](const std::string& line) { return ParseRepNames(line).status; };
const StatusOf kBoard = [](const std::string& line) { return ParseRepBoard(line).status; };
const StatusOf kTimer = [](const std::string& line) { return ParseRepTimer(line).status; };
// An end mark and a real entry both come out as Ok here, since the optional inside the value is
// dropped. The tests that read values tell the two apart.
const StatusOf kAudit = [](const std::string& line) { return ParseRepAudit(line).status; };
const StatusOf kSched = [](const std::string& line) { return ParseRepSched(line).status; };

// The s suffix keeps the embedded NULs. Built from a plain literal, the string would stop after
// "Hall". It holds one board name and eight relay names, each ended by its own NUL, so rows can
// add or drop one name to miss the count of nine.
const std::string kNineNames = "Hall\0a\0b\0c\0d\0e\0f\0g\0h\0"s;

// One row of the status table: a line, the parser that gets it and the status it must give.
struct StatusCase {
  // Printed when the row fails. The line itself may hold NULs or control bytes and would be hard
  // to recognise in the output.
  const char* label;
  // Points at one of the wrappers above, so the rows copy no function object.
  const StatusOf* parser;
  // A std::string carries its length, so bytes after a NUL still reach the parser. In the literals
  // a blank follows the NUL of the word, which also keeps the next digit from being read as part
  // of the octal escape.
  std::string line;
  ReplyStatus expected;
};

// The word is judged first and the rest of the line second. "RepCoun" and the empty line lack the
// whole word and give OtherWord, while "RepCount3" has it and fails on what follows, so it is
// Malformed. A caller can thus tell a different reply from a damaged one.
TEST(ProtocolParsers, SortEveryLineIntoItsReplyOtherWordOrMalformed) {
  const ReplyStatus ok = ReplyStatus::Ok;
  const ReplyStatus other = ReplyStatus::OtherWord;
  const ReplyStatus bad = ReplyStatus::Malformed;
  // Bounds come as neighbouring rows: index 1000000 passes and 1000001 fails, a state of 255
  // passes and 256 fails. Digit counts are bounded too: "00000001" has the value 1 but is refused
  // for its eight digits. The twenty-digit timer value is 2^64 + 1, which would wrap to 1 in 64
  // bits, so it must be refused and not reduced. 604800000 ms is seven days, yet a pending time
  // may go on to 2147483647, the largest signed 32-bit number.
  const StatusCase cases[] = {
      // RepCount: one number, nothing around it.
      {"count", &kCount, "RepCount 3", ok},
      {"count zero", &kCount, "RepCount 0", ok},
      {"count at the index bound", &kCount, "RepCount 1000000", ok},
      {"count past the index bound", &kCount, "RepCount 1000001", bad},
      {"count of eight digits", &kCount, "RepCount 00000001", bad},
      {"count with trailing blank", &kCount, "RepCount 3 ", bad},
      {"count without number", &kCount, "RepCount", bad},
      {"count without blank", &kCount, "RepCount3", bad},
      {"count with sign", &kCount, "RepCount -3", bad},
      {"count with carriage return", &kCount, "RepCount 3\r", bad},
      {"count of a state line", &kCount, "RepState\0 0 5"s, other},
      {"count of a short line", &kCount, "RepCoun", other},
      {"count of an empty line", &kCount, "", other},
      // RepState: the word, a NUL, then pairs.
      {"state of no board", &kState, "RepState\0"s, ok},
      {"state pairs", &kState, "RepState\0 0 5 2 0"s, ok},
      {"state at the byte bound", &kState, "RepState\0 1000000 255"s, ok},
      {"state past the byte bound", &kState, "RepState\0 0 256"s, bad},
      {"state board past the bound", &kState, "RepState\0 1000001 0"s, bad},
      {"state half pair", &kState, "RepState\0 0"s, bad},
      {"state blank for NUL", &kState, "RepState  0 5", bad},
      {"state word only", &kState, "RepState", bad},
      {"state double blank", &kState, "RepState\0  0 5"s, bad},
      {"state trailing blank", &kState, "RepState\0 0 5 "s, bad},
      {"state of a names line", &kState, "RepNames\0 0 5"s, other},
      // RepBoard: the word, a NUL, then rows of three.
      {"board rows", &kBoard, "RepBoard\0 0 2 8 1 0 0"s, ok},
      {"board of no row", &kBoard, "RepBoard\0"s, ok},
      {"board link past answering", &kBoard, "RepBoard\0 0 3 8"s, bad},
      {"board mask past a byte", &kBoard, "RepBoard\0 0 2 256"s, bad},
      {"board row cut short", &kBoard, "RepBoard\0 0 2"s, bad},
      {"board of a state line", &kBoard, "RepState\0 0 2 8"s, other},
      // RepNames: index, blank, nine names each ended by a NUL.
      {"names", &kNames, "RepNames 12 " + kNineNames, ok},
      {"names all empty", &kNames, "RepNames 0 " + std::string(9, '\0'), ok},
      {"names index past the bound", &kNames, "RepNames 1000001 " + kNineNames, bad},
      {"names of eight", &kNames, "RepNames 0 Hall\0a\0b\0c\0d\0e\0f\0g\0"s, bad},
      {"names of ten", &kNames, "RepNames 0 " + kNineNames + "i\0"s, bad},
      {"names last NUL missing", &kNames, "RepNames 0 Hall\0a\0b\0c\0d\0e\0f\0g\0h"s, bad},
      {"names without index", &kNames, "RepNames x " + kNineNames, bad},
      {"names without blank", &kNames, "RepNames 0" + kNineNames, bad},
      {"names of a count line", &kNames, "RepCount 1", other},
      // RepTimer: the word, a NUL, then groups of board, relay, value after, ms left.
      {"timer of nothing pending", &kTimer, "RepTimer\0"s, ok},
      {"timer groups", &kTimer, "RepTimer\0 0 3 0 899000 2 7 1 1"s, ok},
      {"timer due now", &kTimer, "RepTimer\0 0 0 1 0"s, ok},
      {"timer at the longest time", &kTimer, "RepTimer\0 1000000 7 1 604800000"s, ok},
      {"timer of an auto-off longer than a week", &kTimer, "RepTimer\0 0 3 0 604800001"s, ok},
      {"timer at the longest auto-off", &kTimer, "RepTimer\0 0 3 0 2147483647"s, ok},
      {"timer past the longest auto-off", &kTimer, "RepTimer\0 0 3 0 2147483648"s, bad},
      {"timer of eleven digits", &kTimer, "RepTimer\0 0 3 0 00000000001"s, bad},
      {"timer of twenty digits", &kTimer, "RepTimer\0 0 3 0 18446744073709551617"s, bad},
      {"timer board of ten digits", &kTimer, "RepTimer\0 0000000001 3 0 1000"s, bad},
      {"timer relay of ten digits", &kTimer, "RepTimer\0 0 0000000003 0 1000"s, bad},
      {"timer value 2", &kTimer, "RepTimer\0 0 3 2 1000"s, bad},
      {"timer relay 8", &kTimer, "RepTimer\0 0 8 0 1000"s, bad},
      {"timer group cut short", &kTimer, "RepTimer\0 0 3 0"s, bad},
      {"timer NUL missing", &kTimer, "RepTimer 0 3 0 1000", bad},
      {"timer word only", &kTimer, "RepTimer", bad},
      {"timer trailing blank", &kTimer, "RepTimer\0 0 3 0 1000 "s, bad},
      {"timer trailing garbage", &kTimer, "RepTimer\0 0 3 0 1000x"s, bad},
      {"timer trailing NUL", &kTimer, "RepTimer\0 0 3 0 1000\0"s, bad},
      {"timer double blank", &kTimer, "RepTimer\0  0 3 0 1000"s, bad},
      {"timer sign", &kTimer, "RepTimer\0 0 3 0 -1"s, bad},
      {"timer of a state line", &kTimer, "RepState\0 0 3 0 1000"s, other},
      {"state of a timer line", &kState, "RepTimer\0 0 3"s, other},
      // RepAudit: time, board, relay, value, then the cause to the line's end;
      // the word alone ends a GetAudit reply.
      {"audit entry", &kAudit, "RepAudit 1766042102123 0 3 1 tcp 127.0.0.1:40312 SetRelay cli:anna", ok},
      {"audit end mark", &kAudit, "RepAudit", ok},
      {"audit at time zero", &kAudit, "RepAudit 0 0 0 0 start", ok},
      {"audit of fifteen time digits", &kAudit, "RepAudit 999999999999999 1000000 7 0 board", ok},
      {"audit of sixteen time digits", &kAudit, "RepAudit 1000000000000000 0 3 1 board", bad},
      {"audit board past the bound", &kAudit, "RepAudit 1 1000001 3 1 board", bad},
      {"audit value 2", &kAudit, "RepAudit 1 0 3 2 board", bad},
      {"audit relay 8", &kAudit, "RepAudit 1 0 8 1 board", bad},
      {"audit without cause", &kAudit, "RepAudit 1 0 3 1", bad},
      {"audit of an empty cause", &kAudit, "RepAudit 1 0 3 1 ", bad},
      {"audit without blank before the cause", &kAudit, "RepAudit 1 0 3 1board", bad},
      {"audit cut short", &kAudit, "RepAudit 1 0 3", bad},
      {"audit without time", &kAudit, "RepAudit  0 3 1 board", bad},
      {"audit time with sign", &kAudit, "RepAudit -1 0 3 1 board", bad},
      {"audit NUL after the word", &kAudit, "RepAudit\0 1 0 3 1 board"s, bad},
      {"audit word then blank", &kAudit, "RepAudit ", bad},
      {"audit cause with blanks inside and after", &kAudit, "RepAudit 1 0 3 1 schedule Night lights ", ok},
      {"audit cause of 160 bytes", &kAudit, "RepAudit 1 0 3 1 " + std::string(160, 'c'), ok},
      {"audit cause of 161 bytes", &kAudit, "RepAudit 1 0 3 1 " + std::string(161, 'c'), bad},
      {"audit cause with a control byte", &kAudit, "RepAudit 1 0 3 1 tcp\x01", bad},
      // RepSched: board, relay, a name without blanks, next and last run.
      {"schedule", &kSched, "RepSched 0 3 path-lights 1766087100 1766000700", ok},
      {"schedule end mark", &kSched, "RepSched", ok},
      {"schedule never run, no next run", &kSched, "RepSched 1000000 7 x 0 0", ok},
      {"schedule name of 64 bytes", &kSched, "RepSched 0 3 " + std::string(64, 'n') + " 1 2", ok},
      {"schedule name of 65 bytes", &kSched, "RepSched 0 3 " + std::string(65, 'n') + " 1 2", bad},
      {"schedule name with a control byte", &kSched, "RepSched 0 3 a\x7f 1 2", bad},
      {"schedule without name", &kSched, "RepSched 0 3  1 2", bad},
      {"schedule without last run", &kSched, "RepSched 0 3 pump 1", bad},
      {"schedule with a third time", &kSched, "RepSched 0 3 pump 1 2 3", bad},
      {"schedule relay 8", &kSched, "RepSched 0 8 pump 1 2", bad},
      {"schedule of sixteen time digits", &kSched, "RepSched 0 3 pump 1000000000000000 2", bad},
      {"schedule time with sign", &kSched, "RepSched 0 3 pump -1 2", bad},
      {"schedule trailing blank", &kSched, "RepSched 0 3 pump 1 2 ", bad},
      {"schedule of an audit line", &kSched, "RepAudit 1 0 3 1 board", other},
      {"audit cause with a tab", &kAudit, "RepAudit 1 0 3 1 tcp\tx", bad},
      {"audit cause with a carriage return", &kAudit, "RepAudit 1 0 3 1 board\r", bad},
      {"audit cause with a NUL", &kAudit, "RepAudit 1 0 3 1 bo\0ard"s, bad},
      {"audit cause with DEL", &kAudit, "RepAudit 1 0 3 1 board\x7f", bad},
      {"audit cause with a byte above 0x7f", &kAudit, "RepAudit 1 0 3 1 cli:J\xc3\xb6rg", bad},
      {"audit of a timer line", &kAudit, "RepTimer\0 0 3 0 1000"s, other},
      {"audit of a short line", &kAudit, "RepAudi", other},
      {"timer of an audit line", &kTimer, "RepAudit 1 0 3 1 board", other},
  };
  for (const StatusCase& c : cases) {
    // EXPECT lets the loop go on after a wrong row, so one run shows every row that fails.
    EXPECT_EQ((*c.parser)(c.line), c.expected) << c.label;
  }
}

// The status table says nothing about the values read, so this test checks that numbers and names
// land in the right fields.
TEST(ProtocolParsers, ReadTheValuesInOrder) {
  const Parsed<int> count = ParseRepCount("RepCount 42");
  // A value means something only after an Ok status, hence the ASSERT before it is read.
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value, 42);

  // Board 2 comes first and comes twice. The result must keep the order of the line, without
  // sorting by board or merging the repeated one.
  const Parsed<std::vector<BoardState>> states = ParseRepState("RepState\0 2 160 0 5 2 1"s);
  ASSERT_TRUE(states.ok());
  // The size is asserted because indexing a vector past its end is undefined and could crash the
  // test program.
  ASSERT_EQ(states.value.size(), 3U);
  EXPECT_EQ(states.value[0].board, 2);
  EXPECT_EQ(states.value[0].state, 160);
  EXPECT_EQ(states.value[1].board, 0);
  EXPECT_EQ(states.value[1].state, 5);
  EXPECT_EQ(states.value[2].state, 1);

  // The first of the nine names is the board's and the other eight fill relays 0 to 7. Two NULs in
  // a row make an empty name, so relay 1 is "" and "Fan" still lands in relay 2. A blank inside a
  // name does not split it.
  const Parsed<BoardNames> names = ParseRepNames("RepNames 12 Front hall\0Light\0\0Fan\0d\0e\0f\0g\0Last one\0"s);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value.board, 12);
  EXPECT_EQ(names.value.name, "Front hall");
  EXPECT_EQ(names.value.relays[0], "Light");
  EXPECT_EQ(names.value.relays[1], "");
  EXPECT_EQ(names.value.relays[2], "Fan");
  EXPECT_EQ(names.value.relays[7], "Last one");
}

// Groups have four numbers. "0 3 0 899000" reads as board 0, relay 3, off afterwards, 899000 ms
// left.
TEST(ProtocolParsers, RepTimerGroupsAreReadInOrder) {
  const Parsed<std::vector<PendingSwitch>> parsed = ParseRepTimer("RepTimer\0 0 3 0 899000 0 5 1 30000 4 0 1 0"s);
  ASSERT_TRUE(parsed.ok());
  // Comparing whole vectors checks the number of groups and their order along with the fields.
  // Board 0 appears twice with different relays, and both entries must stay.
  EXPECT_EQ(parsed.value, (std::vector<PendingSwitch>{{0, 3, false, 899000}, {0, 5, true, 30000}, {4, 0, true, 0}}));
  // With nothing pending the line is the word and its NUL. That is a good reply with an empty
  // list, not an error.
  const Parsed<std::vector<PendingSwitch>> none = ParseRepTimer("RepTimer\0"s);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

// The result is an optional inside a Parsed: the status says whether the line was well formed, the
// optional whether it carried an entry or ended the list.
TEST(ProtocolParsers, RepAuditEntriesAndTheEndMark) {
  const Parsed<std::optional<AuditEntry>> entry =
      ParseRepAudit("RepAudit 1766042102123 2 7 0 tcp 127.0.0.1:40312 SetRelay http:anna");
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry.value.has_value());
  // The cause is the rest of the line, so its blanks stay in the text and are not taken as field
  // separators. The value 0 becomes false.
  EXPECT_EQ(*entry.value, (AuditEntry{1766042102123, 2, 7, false, "tcp 127.0.0.1:40312 SetRelay http:anna"}));
  const Parsed<std::optional<AuditEntry>> on = ParseRepAudit("RepAudit 999999999999999 0 0 1 pulse-end");
  ASSERT_TRUE(on.ok() && on.value.has_value());
  // The largest time of fifteen digits. It needs a 64-bit field; a 32-bit one would cut it.
  EXPECT_EQ(on.value->atMs, 999999999999999);
  EXPECT_TRUE(on.value->value);
  // The bare word is Ok without an entry. A reader of several lines can stop here and still treat
  // a Malformed line as a failure.
  const Parsed<std::optional<AuditEntry>> end = ParseRepAudit("RepAudit");
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value.has_value());
}

// The same optional scheme as for audit lines, but here the name sits in the middle and two times
// follow it, which is why it may hold no blank.
TEST(ProtocolParsers, RepSchedLinesAndTheEndMark) {
  const Parsed<std::optional<ScheduleRun>> run = ParseRepSched("RepSched 2 7 garden-pump 1766087100 1766000712");
  // The right side is evaluated only after ok() is true, and the ASSERT keeps the next line from
  // dereferencing an empty optional.
  ASSERT_TRUE(run.ok() && run.value.has_value());
  // The next run comes before the last run. The two times differ, so swapping them would fail the
  // comparison.
  EXPECT_EQ(*run.value, (ScheduleRun{2, 7, "garden-pump", 1766087100, 1766000712}));
  const Parsed<std::optional<ScheduleRun>> end = ParseRepSched("RepSched");
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value.has_value());
}

// Accepted bytes run from 0x21 to 0x7e. The rows sit on both sides of that range: blank and
// control bytes below it, DEL and a two-byte UTF-8 letter above it. Length is tested at 0, 1, 64
// and 65.
TEST(ProtocolActor, TextIsOneToSixtyFourPrintableBytesWithoutBlanks) {
  const struct {
    const char* label;
    // The row with a NUL needs a std::string: as a C string it would end at "cli:" and pass as
    // valid.
    std::string text;
    bool valid;
  } cases[] = {
      {"login name", "cli:anna", true},
      {"one byte", "a", true},
      {"punctuation", "http:anna@home/42~!", true},
      {"64 bytes", std::string(64, 'a'), true},
      {"empty", "", false},
      {"65 bytes", std::string(65, 'a'), false},
      {"blank", "cli:anna b", false},
      {"leading blank", " cli:anna", false},
      {"tab", "cli:anna\tb", false},
      {"line feed", "cli:anna\n", false},
      {"control byte", "cli:\x01", false},
      {"NUL", "cli:\0anna"s, false},
      {"DEL", "cli:anna\x7f", false},
      {"byte above 0x7f", "cli:J\xc3\xb6rg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsActorText(c.text), c.valid) << c.label;
  }
}

TEST(ProtocolParsers, RepBoardRepliesAreReadStrictly) {
  // Puts the NUL between word and rows, so callers can pass plain literals. reply("RepBoard", " 0
  // 2 8") gives 8 + 1 + 6 = 15 bytes.
  auto reply = [](const char* word, const char* rows) { return std::string(word) + '\0' + rows; };
  const Parsed<std::vector<BoardLink>> parsed = ParseRepBoard(reply("RepBoard", " 0 2 8 1 0 0 2 1 255"));
  ASSERT_TRUE(parsed.ok());
  const std::vector<BoardLink>& links = parsed.value;
  ASSERT_EQ(links.size(), 3U);
  // The middle number of a row selects the link: 2 is Answering, 0 is Down and 1 is Silent. The
  // three rows cover the three numbers, and the table above shows 3 refused.
  EXPECT_EQ(links[0].link, LinkState::Answering);
  EXPECT_EQ(links[0].mask, 8);
  EXPECT_EQ(links[1].board, 1);
  EXPECT_EQ(links[1].link, LinkState::Down);
  EXPECT_EQ(links[2].link, LinkState::Silent);
  // 255 is the largest mask that fits a byte; 256 is among the bad lines below.
  EXPECT_EQ(links[2].mask, 255);
  // Malformed lines and a line with another word stand together here, because ok() is false for
  // both.
  const std::string bad[] = {
      reply("RepBoard", " 0 3 8"),    // no such link
      reply("RepBoard", " 0 2 256"),  // mask beyond a byte
      reply("RepBoard", " 0 2"),      // a row cut short
      reply("RepBoard", " 0  2 8"),  reply("RepBoard", " 0 2 8 "),
      std::string("RepBoard 0 2 8"),  // no NUL after the word
      reply("RepState", " 0 2 8"),
  };
  for (const std::string& line : bad) EXPECT_FALSE(ParseRepBoard(line).ok()) << line;
}

TEST(ProtocolLines, CommandAndAnswerLinesAreBuiltAsTheServerReadsThem) {
  // A command is its word followed by one blank and a decimal number per argument, with nothing
  // after the last one.
  EXPECT_EQ(CommandLine(kSetRelay, {0, 7, 1}), "SetRelay 0 7 1");
  // Without arguments the word stands alone, with no trailing blank.
  EXPECT_EQ(CommandLine(kGetBoard, {}), "GetBoard");
  // The word sent is "SetRelea", not the constant's full name. The command words in this test are
  // eight bytes long, as are the reply words above.
  EXPECT_EQ(CommandLine(kSetRelease, {255, 0}), "SetRelea 255 0");
  EXPECT_EQ(CommandLine(kSetTimer, {0, 3, 1, 604800}), "SetTimer 0 3 1 604800");
  EXPECT_EQ(CommandLine(kGetTimer, {}), "GetTimer");
  EXPECT_EQ(CommandLine(kGetAudit, {50, 0, 3}), "GetAudit 50 0 3");
  const std::string seed(128, 'C');
  // The answer depends on both the password and the seed, so a new seed gives a new line for the
  // same password.
  const std::string answer = AnswerLine("Secret", seed);
  // The server takes exactly 137 bytes: the prefix and 128 digits.
  ASSERT_EQ(answer.size(), 137U);
  // Nine bytes of prefix, its blank included, and 128 digits make the 137.
  EXPECT_EQ(answer.compare(0, 9, "AuthHash "), 0);
  // The hash is taken over the password with the seed joined directly behind it. Another order or
  // a separator would give other digits.
  EXPECT_EQ(answer.substr(9), Auth_GetHashFromString("Secret" + seed));
  // The case of the password counts: one changed letter must change the line.
  EXPECT_NE(answer, AnswerLine("secret", seed));
}

}  // namespace
