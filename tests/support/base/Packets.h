// Packets: board packets as the simulator and the tests build and show them.
//
// The CRC here is worked bit by bit, independent of the server's table, so
// that a test never checks the server's CRC with the server's own code.
// Keeps no state.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace testsupport {

// The five bytes of a packet, in wire order.
using PacketBytes = std::array<unsigned char, 5>;

constexpr unsigned char kPacketStart = 0x55;

// CRC-8/MAXIM over length bytes.
unsigned char ReferenceCrc(const unsigned char* data, std::size_t length);
// A whole packet with its CRC over address, command and value.
PacketBytes MakePacket(unsigned char address, unsigned char command, unsigned char value);
// True when the packet's CRC byte is the one its body deserves.
bool CrcMatches(const PacketBytes& packet);
// The packet as "55 01 53 FF 8A".
std::string PacketText(const PacketBytes& packet);

}  // namespace testsupport
