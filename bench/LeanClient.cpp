#include "LeanClient.h"

#include <algorithm>
#include <cstring>

#include "Protocol.h"

namespace bench {

namespace {

// The greeting, challenge and login replies all fit easily in this.
constexpr std::size_t kLoginBufferSize = 1024;
constexpr std::size_t kSeedLength = 128;
const char kHashPrefix[] = "Hash ";
const char kAuthOk[] = "AuthStatus OK\n";

struct LineReader {
  char bytes[kLoginBufferSize];
  std::size_t length = 0;
  std::size_t lines = 0;  // line feeds among bytes[0, length)
};

// Receives until reader holds at least lines line feeds in all.
void ReceiveLines(int fd, LineReader& reader, std::size_t lines) {
  while (reader.lines < lines) {
    if (reader.length == sizeof reader.bytes) throw BenchError("login: server sent more than expected");
    char* free = reader.bytes + reader.length;
    const std::size_t received = RecvSome(fd, free, sizeof reader.bytes - reader.length);
    if (received == 0) throw BenchError("login: server closed the connection");
    reader.lines += static_cast<std::size_t>(std::count(free, free + received, '\n'));
    reader.length += received;
  }
}

// The text of line number index (0-based) without its line feed; the line
// must have been received whole.
std::string LineAt(const LineReader& reader, std::size_t index) {
  const char* begin = reader.bytes;
  const char* const end = reader.bytes + reader.length;
  for (std::size_t i = 0; i < index; ++i) {
    const char* const lineEnd = std::find(begin, end, '\n');
    if (lineEnd == end) return std::string();
    begin = lineEnd + 1;
  }
  return std::string(begin, std::find(begin, end, '\n'));
}

std::string AnswerFor(const std::string& password, const std::string& challengeLine) {
  const std::size_t prefixLength = sizeof kHashPrefix - 1;
  if (challengeLine.size() != prefixLength + kSeedLength || challengeLine.compare(0, prefixLength, kHashPrefix) != 0) {
    throw BenchError("login: no challenge line where expected");
  }
  return kestrova::protocol::AnswerLine(password, challengeLine.substr(prefixLength)) + "\n";
}

}  // namespace

Fd LoginSession(std::uint16_t port, const std::string& password, std::string* lastReply) {
  Fd fd = ConnectLoopback(port);
  LineReader reader;
  ReceiveLines(fd.Get(), reader, 2);  // banner, challenge
  const std::string answer = AnswerFor(password, LineAt(reader, 1));
  SendAll(fd.Get(), answer.data(), answer.size());
  ReceiveLines(fd.Get(), reader, 3);  // status; a refusal is followed by the close
  const std::string status = LineAt(reader, 2) + "\n";
  if (status != kAuthOk) throw BenchError("login refused: " + status.substr(0, status.size() - 1));
  ReceiveLines(fd.Get(), reader, 5);  // count, state
  if (lastReply != nullptr) *lastReply = LineAt(reader, 4) + "\n";
  return fd;
}

std::size_t Exchange(int fd, const std::string& request, char* reply) {
  SendAll(fd, request.data(), request.size());
  std::size_t length = 0;
  while (length == 0 || reply[length - 1] != '\n') {
    if (length == kReplyCapacity) throw BenchError("reply longer than the reply buffer");
    const std::size_t received = RecvSome(fd, reply + length, kReplyCapacity - length);
    if (received == 0) throw BenchError("server closed the connection during: " + request.substr(0, 8));
    length += received;
  }
  return length;
}

}  // namespace bench
