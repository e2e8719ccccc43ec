/*
 * Turns bytes into lowercase hexadecimal text and back, high digit first in both directions, so
 * that FromHex restores what ToHex wrote.
 */
#include "Hex.h"

namespace kestrova::gateway {

std::string ToHex(const std::uint8_t* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

bool FromHex(const std::string& text, std::vector<std::uint8_t>& out) {
  // The loop below reads two characters per step, so an even size keeps text[i + j] in range.
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      char c = text[i + j];
      // Makes room for the next digit: "a5" gives 10, then 10 * 16 + 5 = 165.
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

}  // namespace kestrova::gateway
