// Command-line assembly: bytes as they arrive in receives, the lines the
// dispatcher gets, in one table.
#include "LineAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds byte chunks to a LineAssembler and compares the lines handed to the callback, and the
// bytes still held, with a table. Each row starts with a fresh assembler, whose state carries over
// from one receive to the next within the row. A line may therefore begin in one chunk and end in
// another.
struct AssemblyCase {
  const char* what;
  std::vector<std::string> receives;  // the bytes of each receive, in order
  std::vector<std::string> lines;     // what the dispatcher gets, line feed included
  int pendingAfter;                   // bytes of an unfinished line left over
};

// "GetState 0" has 10 characters, so the padding makes exactly 4096. The " 2" that follows falls
// just past the limit and must not reach the dispatcher.
const std::string kLongPrefix = "GetState 0" + std::string(4096 - 10, ' ');

const AssemblyCase kCases[] = {
    {"one line in one receive", {"GetCount\n"}, {"GetCount\n"}, 0},
    {"a line split over three receives", {"GetSt", "ate 0", "\n"}, {"GetState 0\n"}, 0},
    {"two lines joined in one receive", {"SetPress 2 1\nGetState 2\r\n"}, {"SetPress 2 1\n", "GetState 2\r\n"}, 0},
    {"an empty line reaches the dispatcher", {"\n"}, {"\n"}, 0},
    {"a line ended in the next receive's first byte", {"GetCount", "\nGetSt"}, {"GetCount\n"}, 5},
    {"bytes without a line feed stay", {"SetState 2 255"}, {}, 14},
    {"exactly 4096 bytes are kept whole", {std::string(4096, 'x') + "\n"}, {std::string(4096, 'x') + "\n"}, 0},
    {"bytes past 4096 are dropped up to the line feed",
     {kLongPrefix, " 2", "\nGetState 2\n"},
     {kLongPrefix + "\n", "GetState 2\n"},
     0},
    {"a long line in one receive, then the next line from its start",
     {std::string(5000, 'y') + "\nGetCount\n"},
     {std::string(4096, 'y') + "\n", "GetCount\n"},
     0},
    {"an unfinished long line holds 4096 bytes", {std::string(6000, 'z')}, {}, 4096},
    {"NUL and other bytes are ordinary",
     {std::string("Get\0\x7F\xFF", 6) + "\n"},
     {std::string("Get\0\x7F\xFF\n", 7)},
     0},
};

TEST(LineAssembler, CutsReceivesIntoCommandLines) {
  for (const AssemblyCase& c : kCases) {
    SCOPED_TRACE(c.what);
    LineAssembler assembler;
    std::vector<std::string> lines;
    for (const std::string& bytes : c.receives) {
      // The callback copies each line at once, so the comparison does not depend on the buffer
      // afterwards.
      assembler.Feed(bytes.data(), static_cast<int>(bytes.size()), [&](char* line, int length) {
        // The length is checked first because the last byte is read at length - 1. The upper bound
        // allows one byte beyond kMaxLine for the line feed.
        ASSERT_GT(length, 0);
        ASSERT_LE(length, LineAssembler::kMaxLine + 1);
        EXPECT_EQ(line[length - 1], '\n');
        lines.emplace_back(line, static_cast<std::size_t>(length));
      });
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(assembler.Pending(), c.pendingAfter);
  }
}

}  // namespace
