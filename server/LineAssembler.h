// LineAssembler: cuts the byte stream of a logged-in session into command
// lines. A line feed ends a line; a line may arrive split over several
// receives or several lines in one. A line holds at most kMaxLine bytes
// before its line feed: bytes past that are dropped up to the line feed, and
// the line is handed on cut, with its line feed behind the first kMaxLine
// bytes. Bytes of an unfinished line stay for the next Feed.
//
// Owns its line buffer (fixed size, no allocation); one per session, used by
// one thread.
#pragma once

#include <cstddef>

class LineAssembler {
 public:
  static constexpr int kMaxLine = 4096;

  // Calls onLine(char* line, int length) for each line completed by the count
  // bytes, in order; length counts the line feed, which is at line[length-1].
  // The line stays valid until onLine returns.
  template <typename OnLine>
  void Feed(const char* bytes, int count, OnLine&& onLine) {
    for (int i = 0; i < count; ++i) {
      const char byte = bytes[i];
      if (byte == '\n') {
        line_[length_] = '\n';
        const int length = length_ + 1;
        length_ = 0;
        onLine(line_, length);
      } else if (length_ < kMaxLine) {
        line_[length_++] = byte;
      }  // bytes past the longest line are dropped
    }
  }

  // Bytes of the unfinished line held so far.
  int Pending() const { return length_; }

 private:
  char line_[kMaxLine + 1];  // the line and its line feed
  int length_ = 0;           // 0..kMaxLine
  static_assert(kMaxLine > 0, "a line holds at least one byte");
};
