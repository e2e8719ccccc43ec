/*
 * Gives the fuzz targets input copies, silenced output, a fatal report and a strtol-based model of
 * the number list. A target runs the code under test and passes its findings to Require, which
 * calls Fail when one does not hold. Fail writes through stderr, so its report still appears after
 * SilenceCerr has replaced the buffer of std::cerr.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace testsupport {

namespace {

// Accepts and drops every character.
class NullBuffer : public std::streambuf {
 protected:
  // not_eof never returns the end-of-file value, so the stream does not take a dropped character
  // for a failed write.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

constexpr int kMaxNumbers = 255;

}  // namespace

std::unique_ptr<unsigned char[]> ExactCopy(const std::uint8_t* data, std::size_t size) {
  // new[] of zero elements still gives a distinct pointer that may not be read.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
  // An empty input may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(copy.get(), data, size);
  return copy;
}

void SilenceStdout() {
  // Text still buffered would otherwise follow the descriptor to /dev/null.
  std::fflush(stdout);
  kestrova::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null.IsOpen() || ::dup2(null.Get(), STDOUT_FILENO) < 0) {
    Fail("cannot send standard output to /dev/null", std::strerror(errno));
  }
}

void SilenceCerr() {
  static NullBuffer buffer;
  std::cerr.rdbuf(&buffer);
}

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n==fuzz== invariant broken: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "==fuzz== %s\n", detail.c_str());
  // abort need not flush open streams.
  std::fflush(stderr);
  std::abort();
}

void ReferenceNumbers(const std::uint8_t* text, std::size_t size, unsigned char* list) {
  const void* lineFeed = std::memchr(text, '\n', size);
  const std::size_t end =
      lineFeed != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lineFeed) - text) : size;
  const std::string line(reinterpret_cast<const char*>(text), end);  // NUL-terminated for strtol
  const char* p = line.c_str();
  const char* const stop = p + line.size();
  int count = 0;
  // Stays 0 on the early return below: "5 x" leaves 5 in list[1] but a count of 0.
  list[0] = 0;
  while (count < kMaxNumbers) {
    while (p < stop && IsBlank(*p)) ++p;
    // Ends the list on trailing blanks, where strtol would find no number and empty it.
    if (p >= stop) break;
    char* after = nullptr;
    errno = 0;
    const long value = std::strtol(p, &after, 10);
    // Negative values pass and keep their low byte: -1 is stored as 255, while 256 empties the
    // list.
    if (after == p || errno == ERANGE || value > INT32_MAX || value < INT32_MIN || value >= 256) return;
    list[++count] = static_cast<unsigned char>(value);
    p = after;
  }
  list[0] = static_cast<unsigned char>(count);
}

std::string Escape(const void* data, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // The backslash is escaped too, so a literal "\x41" in the input cannot be mistaken for an
    // escaped byte.
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\') {
      text += static_cast<char>(bytes[i]);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
      text += escaped;
    }
  }
  return text;
}

}  // namespace testsupport
