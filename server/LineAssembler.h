// LineAssembler: cuts the byte stream of a logged-in session into command
// lines. A line feed ends a line; a line may arrive split over several
// receives or several lines in one. A line holds at most kMaxLine bytes
// before its line feed: bytes past that are dropped up to the line feed, and
// the line is handed on cut, with its line feed behind the first kMaxLine
// bytes. Bytes of an unfinished line stay for the next Feed.
//
// Owns its line buffer, which starts small (a short command line needs no
// allocation at all) and grows with the longest line seen, up to kMaxLine
// and its line feed; one per session, used by one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

class LineAssembler {
 public:
  static constexpr int kMaxLine = 4096;

  // Calls onLine(char* line, int length) for each line completed by the count
  // bytes, in order; length counts the line feed, which is at line[length-1].
  // The line stays valid until onLine returns.
  template <typename OnLine>
  void Feed(const char* bytes, int count, OnLine&& onLine) {
    while (count > 0) {
      const void* found = std::memchr(bytes, '\n', static_cast<std::size_t>(count));
      const char* newline = static_cast<const char*>(found);
      const int taken = newline != nullptr ? static_cast<int>(newline - bytes) : count;
      const int room = kMaxLine - static_cast<int>(line_.size());
      line_.append(bytes, static_cast<std::size_t>(std::min(taken, room)));  // bytes past the longest line are dropped
      if (newline == nullptr) return;
      line_.push_back('\n');
      onLine(&line_[0], static_cast<int>(line_.size()));
      line_.clear();  // keeps the room it has grown to
      bytes = newline + 1;
      count -= taken + 1;
    }
  }

  // Bytes of the unfinished line held so far.
  int Pending() const { return static_cast<int>(line_.size()); }

 private:
  std::string line_;  // the unfinished line: at most kMaxLine bytes
  static_assert(kMaxLine > 0, "a line holds at least one byte");
};
