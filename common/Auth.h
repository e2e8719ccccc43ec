// Auth: the two digest texts on which a client login rests.
//
// The challenge (seed text) is a SHA-512 over the clock and 32 bytes from the
// system's random source, so no two challenges repeat; the expected answer is
// the SHA-512 of the password followed by the challenge. Both are 128
// upper-case hex digits. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// No random bytes could be had for a challenge: the connection that asked is
// refused, the server goes on.
class AuthRandomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fresh challenge: 128 upper-case hex digits. Throws AuthRandomError when
// the system gives no random bytes (no getrandom and /dev/urandom cannot be
// opened, for instance for want of a descriptor).
std::string Auth_GetSeedHash();
// Replaces the system's random source (nullptr: the system's again), so
// that tests can take it away. fill fills all length bytes or returns false.
using Auth_RandomSource = bool (*)(unsigned char* data, std::size_t length);
void Auth_SetRandomSource(Auth_RandomSource fill);
// The SHA-512 of all bytes of text (NULs included) as 128 upper-case hex digits.
std::string Auth_GetHashFromString(std::string text);
// Compares two texts in time that depends only on their lengths, not on
// where they differ. True when equal.
bool Auth_EqualConstantTime(const std::string& a, const std::string& b);
// Fills length bytes from the random source; throws AuthRandomError when
// there is none.
void Auth_RandomBytes(unsigned char* data, std::size_t length);
