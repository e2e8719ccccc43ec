// Auth: the two digest texts on which a client login rests.
//
// The challenge (seed text) is a SHA-512 over the clock and 32 bytes from the
// system's random source, so no two challenges repeat; the expected answer is
// the SHA-512 of the password followed by the challenge. Both are 128
// upper-case hex digits. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <string>

// A fresh challenge: 128 upper-case hex digits.
std::string Auth_GetSeedHash();
// The SHA-512 of all bytes of text (NULs included) as 128 upper-case hex digits.
std::string Auth_GetHashFromString(std::string text);
// Compares two texts in time that depends only on their lengths, not on
// where they differ. True when equal.
bool Auth_EqualConstantTime(const std::string& a, const std::string& b);
// Fills length bytes from the system's random source (aborts when there is none).
void Auth_RandomBytes(unsigned char* data, std::size_t length);
