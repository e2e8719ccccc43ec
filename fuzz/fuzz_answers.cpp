// Fuzz target: what a board sends back. The input is the bytes of one read
// from the serial line, in a heap copy of exactly their size; it goes through
// the answer checks of a state query (CheckAnswer, for the address 1 the
// server queries and for the address the input's second byte names) and the
// packet search of ReadPacket (FindPacket). Each input runs once with the
// debug traces off and once with them on (standard output is silenced).

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "RelayBoard.h"
#include "crc8.h"

using testsupport::Require;

namespace {

constexpr int kPacketSize = 5;

bool IsValidPacketAt(const std::uint8_t* bytes, std::size_t at) {
  return bytes[at] == RelayBoard::kStartByte && CountCRC(0, bytes + at + 1, 3) == bytes[at + 4];
}

// The code a query's answer deserves: the first failed test, in Get's order.
BoardResult ExpectedVerdict(const std::uint8_t* reply, std::size_t size, unsigned char address) {
  if (size < kPacketSize) return BoardResult::NothingReceived;
  if (reply[0] != RelayBoard::kStartByte) return BoardResult::NoStartByte;
  if (CountCRC(0, reply + 1, 3) != reply[4]) return BoardResult::CrcMismatch;
  if (reply[1] != address) return BoardResult::OtherAddress;
  if (reply[2] != 'R') return BoardResult::NotReport;
  return BoardResult::Ok;
}

std::string Number(BoardResult result) { return std::to_string(static_cast<int>(result)); }

void CheckQueryAnswer(const unsigned char* copy, const std::uint8_t* data, int size, unsigned char address) {
  unsigned char value = 0x5A;
  const BoardResult verdict = CheckAnswer(copy, size, address, &value);
  const BoardResult expected = ExpectedVerdict(data, static_cast<std::size_t>(size), address);
  Require(verdict == expected, "wrong verdict on an answer",
          Number(verdict) + " instead of " + Number(expected) + " for " +
              testsupport::Escape(data, static_cast<std::size_t>(size < 8 ? size : 8)));
  Require(verdict == BoardResult::Ok ? value == data[3] : value == 0x5A, "state delivered wrongly");
}

void CheckPacketSearch(const unsigned char* copy, const std::uint8_t* data, int size) {
  Packet_t packet{1, 2, 3, 4, 5};
  const BoardResult result = FindPacket(copy, size, &packet);
  if (size < 4) {
    Require(result == BoardResult::TooFewBytes, "too few bytes not reported");
    return;
  }
  std::size_t first = static_cast<std::size_t>(size);
  for (std::size_t at = 0; at + kPacketSize <= static_cast<std::size_t>(size); ++at) {
    if (IsValidPacketAt(data, at)) {
      first = at;
      break;
    }
  }
  if (first == static_cast<std::size_t>(size)) {
    Require(result == BoardResult::NoValidPacket, "a packet found where none is valid");
    return;
  }
  const unsigned char found[kPacketSize] = {packet.start, packet.address, packet.command, packet.value, packet.crc};
  Require(result == BoardResult::Ok && std::memcmp(found, data + first, kPacketSize) == 0, "not the first valid packet",
          "offset " + std::to_string(first));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testsupport::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const int length = static_cast<int>(size);
  std::unique_ptr<unsigned char[]> copy = testsupport::ExactCopy(data, size);
  for (bool trace : {false, true}) {
    debugOn = trace;
    CheckQueryAnswer(copy.get(), data, length, 1);
    if (size > 1) CheckQueryAnswer(copy.get(), data, length, data[1]);
    CheckPacketSearch(copy.get(), data, length);
  }
  debugOn = false;
  return 0;
}
