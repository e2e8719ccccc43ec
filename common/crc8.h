// crc8: the CRC-8/MAXIM (Dallas 1-Wire) checksum that protects every board packet.
//
// Polynomial 0x31 taken least significant bit first (reflected 0x8C), initial
// value 0, no final XOR; the check value over "123456789" is 0xA1. The table
// and all three functions give the same values. Pure functions over constant
// data: safe from any thread.
#pragma once

extern const unsigned char crclockup[256];

// CRC of length bytes at data, starting from init (table driven).
unsigned char CountCRC(unsigned char init, const unsigned char* data, int length);

// One bitwise step of the same CRC over one byte.
unsigned char CRC8(unsigned char byte, unsigned char crc);

// CRC of exactly three bytes, starting from 0.
unsigned char CountCRC2(const unsigned char* data);
