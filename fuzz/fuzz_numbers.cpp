// Fuzz target: GetNumbers on an argument text. The input is the text, in a
// heap copy of exactly its size, and the list has exactly kNumberListSize
// bytes, so any access outside either is reported. The result is compared
// with a plain reading of the same text through strtol.

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Commander.h"
#include "FuzzSupport.h"

using testsupport::Require;

namespace {

constexpr unsigned char kUntouched = 0xA5;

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
  return 0;
}
