// Fuzz target: GetNumbers and GetTimerNumbers on an argument text. The input
// is the text, in a heap copy of exactly its size, and the list has exactly
// kNumberListSize bytes, so any access outside either is reported. Each
// result is compared with a plain reading of the same text through strtol.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Commander.h"
#include "FuzzSupport.h"

using testsupport::Require;

namespace {

constexpr unsigned char kUntouched = 0xA5;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The SetTimer reading by strtoll: blank-separated tokens up to the first line
// feed, each wholly a signed decimal within 32 bits, at most kMaxNumbers.
bool ReferenceTimerNumbers(const std::uint8_t* data, std::size_t size, std::vector<std::int32_t>* numbers) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\n'));
  std::size_t pos = 0;
  while (numbers->size() < static_cast<std::size_t>(kMaxNumbers)) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size()) break;
    std::size_t end = pos;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    const std::string token = text.substr(pos, end - pos);
    pos = end;
    // One sign at most, then digits only: strtoll alone would also take
    // white space of its own and stop early at any other byte.
    const std::size_t first = token[0] == '+' || token[0] == '-' ? 1 : 0;
    if (first == token.size() || token.find_first_not_of("0123456789", first) != std::string::npos) {
      numbers->clear();
      return false;
    }
    errno = 0;
    char* stop = nullptr;
    const long long value = std::strtoll(token.c_str(), &stop, 10);
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
      numbers->clear();
      return false;
    }
    numbers->push_back(static_cast<std::int32_t>(value));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INT_MAX) return 0;
  std::unique_ptr<unsigned char[]> text = testsupport::ExactCopy(data, size);
  std::unique_ptr<unsigned char[]> list(new unsigned char[kNumberListSize]);
  std::memset(list.get(), kUntouched, kNumberListSize);

  GetNumbers(list.get(), reinterpret_cast<const char*>(text.get()), static_cast<int>(size));

  const int count = list[0];
  Require(count <= kMaxNumbers, "count above 255");
  unsigned char expected[kNumberListSize];
  testsupport::ReferenceNumbers(data, size, expected);
  const std::string shown = testsupport::Escape(data, size < 200 ? size : 200);
  Require(count == expected[0], "count differs from strtol's reading",
          "got " + std::to_string(count) + ", expected " + std::to_string(expected[0]) + " for \"" + shown + "\"");
  Require(std::memcmp(list.get() + 1, expected + 1, static_cast<std::size_t>(count)) == 0,
          "numbers differ from strtol's reading", shown);
  if (count > 0) {
    // A complete list leaves the elements behind its last number alone.
    for (int k = count + 1; k < kNumberListSize; ++k) {
      Require(list[k] == kUntouched, "element past the count written", shown);
    }
  }

  std::vector<std::int32_t> timerNumbers;
  std::vector<std::int32_t> timerExpected;
  const bool read = GetTimerNumbers(reinterpret_cast<const char*>(text.get()), static_cast<int>(size), &timerNumbers);
  const bool expectedRead = ReferenceTimerNumbers(data, size, &timerExpected);
  Require(read == expectedRead, "SetTimer numbers refused differently from strtoll's reading", shown);
  Require(timerNumbers == timerExpected, "SetTimer numbers differ from strtoll's reading", shown);
  return 0;
}
