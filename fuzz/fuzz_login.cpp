// Fuzz target: the login phase of a session. The input's byte stream reaches
// GetLineFromSocket through a socket pair, written in chunks whose sizes the
// input chooses; every line obtained is judged by JudgeLoginAnswer against a
// fixed password and challenge.
//
// Input layout: byte 0 modulo 16 is the number of chunk sizes that follow,
// each two bytes (little-endian); the rest is the stream. The stream is
// written chunk by chunk (the last chunk takes what is left), and lines are
// read while bytes are waiting; then the writing end is shut down and lines
// are read until the peer is seen closed. The lines must be those a plain
// reading of the stream gives: cut at each line feed, a partial line dropped
// whenever 4096 bytes of it have gathered, the unfinished rest dropped.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Auth.h"
#include "FuzzSupport.h"
#include "PracticalSocket.h"
#include "Protocol.h"
#include "main.h"

using testsupport::Require;

namespace {

constexpr unsigned short kLoginBufferSize = 4096;
constexpr std::size_t kMaxChunks = 15;

const std::string& Seed() {
  static const std::string seed = Auth_GetHashFromString("kestrova fuzz challenge");
  return seed;
}

struct Layout {
  std::vector<std::size_t> chunks;  // sizes, summing to the stream's size
  const std::uint8_t* stream = nullptr;
  std::size_t size = 0;
};

Layout Split(const std::uint8_t* data, std::size_t size) {
  Layout layout;
  std::size_t pos = 0;
  std::size_t wanted = size > 0 ? data[pos++] % (kMaxChunks + 1) : 0;
  std::vector<std::size_t> sizes;
  for (; wanted > 0 && pos + 2 <= size; --wanted, pos += 2) {
    sizes.push_back(static_cast<std::size_t>(data[pos]) | static_cast<std::size_t>(data[pos + 1]) << 8);
  }
  layout.stream = data + pos;
  layout.size = size - pos;
  std::size_t left = layout.size;
  for (std::size_t chunk : sizes) {
    if (chunk > left) chunk = left;
    layout.chunks.push_back(chunk);
    left -= chunk;
  }
  layout.chunks.push_back(left);
  return layout;
}

// The non-empty lines that the stream should give.
std::vector<std::string> ExpectedLines(const std::uint8_t* stream, std::size_t size) {
  std::vector<std::string> lines;
  std::string partial;
  for (std::size_t i = 0; i < size; ++i) {
    if (stream[i] == '\n') {
      if (!partial.empty()) lines.push_back(partial);
      partial.clear();
      continue;
    }
    partial += static_cast<char>(stream[i]);
    if (partial.size() == kLoginBufferSize) partial.clear();
  }
  return lines;
}

void CheckVerdict(const std::string& line) {
  const char* status = JudgeLoginAnswer(line, Seed());
  const std::string verdict = status != nullptr ? status : "(null)";
  const bool wellFormed = line.size() == 137 && line.compare(0, 9, kestrova::protocol::kAnswerPrefix) == 0;
  if (!wellFormed) {
    Require(verdict == "AuthStatus ERROR\n", "malformed answer not refused",
            testsupport::Escape(line.data(), line.size()));
    return;
  }
  const bool right = line == kestrova::protocol::AnswerLine(password, Seed());
  Require(verdict == (right ? "AuthStatus OK\n" : "AuthStatus Wrong Password\n"), "wrong verdict on an answer",
          line + " -> " + verdict);
}

struct Reader {
  Reader(TCPSocket* from, char* into) : socket(from), buffer(into) {}

  TCPSocket* socket;
  char* buffer;
  unsigned short fill = 0;
  std::vector<std::string> lines;

  bool HoldsLine() const { return std::memchr(buffer, '\n', fill) != nullptr; }

  // One call; false when it found the peer closed.
  bool Step() {
    Require(HoldsLine() || fill < kLoginBufferSize, "full buffer without a line at a receive");
    bool closed = false;
    const std::string line = GetLineFromSocket(socket, buffer, &fill, &closed);
    Require(fill <= kLoginBufferSize, "fill beyond the buffer", std::to_string(fill));
    Require(line.find('\n') == std::string::npos, "line holds a line feed");
    Require(line.size() < kLoginBufferSize, "line longer than the buffer");
    Require(!closed || line.empty(), "a line given together with the close");
    if (!line.empty()) {
      CheckVerdict(line);
      lines.push_back(line);
    }
    return !closed;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  password = "fuzz-Passw\xC3\xB6rd";
  Seed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Layout layout = Split(data, size);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) testsupport::Fail("socketpair failed");
  kestrova::UniqueFd writer(ends[0]);
  TCPSocket socket(ends[1]);

  std::unique_ptr<char[]> buffer(new char[kLoginBufferSize]);
  Reader reader(&socket, buffer.get());
  std::size_t offset = 0;
  for (std::size_t chunk : layout.chunks) {
    Require(kestrova::WriteAll(writer.Get(), layout.stream + offset, chunk), "write to the socket pair failed");
    offset += chunk;
    while (reader.HoldsLine() || socket.waitForData(0)) reader.Step();
  }
  shutdown(writer.Get(), SHUT_WR);
  while (reader.Step()) {
  }
  Require(reader.lines == ExpectedLines(layout.stream, layout.size), "lines differ from a plain reading of the stream");
  return 0;
}
