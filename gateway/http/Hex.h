// Hex: bytes as lowercase hexadecimal text and back, as the gateway writes
// them in its users file (salts, hashes) and in its session tokens.
//
// Keeps no state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::gateway {

// Two lowercase digits for each of the length bytes.
std::string ToHex(const std::uint8_t* data, std::size_t length);
// The bytes of text, two lowercase digits each; false (out unspecified) for
// an odd length or any other character.
bool FromHex(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace kestrova::gateway
