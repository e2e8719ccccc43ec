/*
 * Builds, checks and prints board packets around one CRC, which covers bytes 1 to 3 and leaves out
 * the start byte.
 */
#include "Packets.h"

#include <cstdio>

namespace testsupport {

unsigned char ReferenceCrc(const unsigned char* data, std::size_t length) {
  unsigned char crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<unsigned char>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) {
      // Works from the lowest bit up, with 0x8C as the bit-reversed polynomial 0x31; the single
      // byte 0x01 gives 0x5E.
      crc = static_cast<unsigned char>((crc & 1u) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1);
    }
  }
  return crc;
}

PacketBytes MakePacket(unsigned char address, unsigned char command, unsigned char value) {
  PacketBytes packet{kPacketStart, address, command, value, 0};
  packet[4] = ReferenceCrc(packet.data() + 1, 3);
  return packet;
}

bool CrcMatches(const PacketBytes& packet) { return ReferenceCrc(packet.data() + 1, 3) == packet[4]; }

std::string PacketText(const PacketBytes& packet) {
  std::string text;
  // Two hex digits and the terminating zero need three bytes.
  char byte[4];
  for (unsigned char b : packet) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

}  // namespace testsupport
