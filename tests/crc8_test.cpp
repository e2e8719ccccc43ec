#include "crc8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Packets.h"

namespace {

using testsupport::ReferenceCrc;

TEST(Crc8, CheckValueOverDigits) {
  const char* digits = "123456789";
  const auto* bytes = reinterpret_cast<const unsigned char*>(digits);
  EXPECT_EQ(CountCRC(0, bytes, 9), 0xA1);
  unsigned char crc = 0;
  for (int i = 0; i < 9; ++i) {
    crc = CRC8(bytes[i], crc);
  }
  EXPECT_EQ(crc, 0xA1);
}

// The table and the byte function against the test support's CRC, which is
// worked bit by bit apart from this unit.
TEST(Crc8, TableIsTheCrcOfEachSingleByte) {
  EXPECT_EQ(crclockup[0], 0x00);
  EXPECT_EQ(crclockup[1], 0x5E);
  EXPECT_EQ(crclockup[2], 0xBC);
  EXPECT_EQ(crclockup[3], 0xE2);
  for (int i = 0; i < 256; ++i) {
    const auto byte = static_cast<unsigned char>(i);
    EXPECT_EQ(crclockup[i], ReferenceCrc(&byte, 1)) << "entry " << i;
    EXPECT_EQ(CRC8(byte, 0), ReferenceCrc(&byte, 1)) << "byte " << i;
  }
}

// Packets of the board protocol: CRC over address, command and value.
TEST(Crc8, KnownPackets) {
  struct Case {
    unsigned char bytes[3];
    unsigned char crc;
  };
  const Case cases[] = {
      {{0x01, 0x47, 0x47}, 0x9B}, {{0x01, 0x53, 0x00}, 0x89}, {{0x01, 0x4F, 0x03}, 0xCA},
      {{0x01, 0x46, 0x03}, 0x78}, {{0x01, 0x5E, 0x03}, 0xE2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountCRC(0, c.bytes, 3), c.crc);
    EXPECT_EQ(CountCRC2(c.bytes), c.crc);
  }
}

// Each of the three functions gives the bitwise reference CRC on every
// three-byte input whose first byte comes from a spread of values, and on a
// pseudo-random sample of the rest.
TEST(Crc8, AllThreeFunctionsGiveTheReferenceCrc) {
  long mismatches = 0;
  std::string first;
  auto check = [&](unsigned char a, unsigned char b, unsigned char c) {
    const unsigned char data[3] = {a, b, c};
    const unsigned char reference = ReferenceCrc(data, 3);
    const unsigned char table = CountCRC(0, data, 3);
    const unsigned char bytewise = CRC8(c, CRC8(b, CRC8(a, 0)));
    if (table != reference || bytewise != reference || CountCRC2(data) != reference) {
      if (mismatches++ == 0) {
        first = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
      }
    }
  };
  for (int a : {0x00, 0x01, 0x55, 0x80, 0xFF}) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        check(static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c));
      }
    }
  }
  std::uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    check(static_cast<unsigned char>(seed >> 24), static_cast<unsigned char>(seed >> 16),
          static_cast<unsigned char>(seed >> 8));
  }
  EXPECT_EQ(mismatches, 0) << "first mismatch at bytes " << first;
}

TEST(Crc8, InitialValueContinuesARunningCrc) {
  const unsigned char data[] = {0x10, 0x20, 0x30, 0x40, 0x50};
  EXPECT_EQ(CountCRC(CountCRC(0, data, 2), data + 2, 3), CountCRC(0, data, 5));
  EXPECT_EQ(CountCRC(0x42, data, 0), 0x42);
}

}  // namespace
