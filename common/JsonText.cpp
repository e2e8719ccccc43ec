// JsonText: see JsonText.h.
#include "JsonText.h"

#include <cstdio>

namespace kestrova {

namespace {

// The length of the well-formed UTF-8 character at text[at] (a byte of 0x80
// or above), or 0 when none starts there; then *broken is the length of
// the longest start of one, which a single U+FFFD stands for. Overlong
// forms, surrogates and code points past U+10FFFF are not well-formed.
std::size_t Utf8Length(const std::string& text, std::size_t at, std::size_t* broken) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    *broken = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) {
      *broken = k;
      return 0;
    }
  }
  return length;
}

constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Names come from other programs' settings: whatever is not UTF-8
      // is replaced, so that strict readers take the document.
      std::size_t broken = 0;
      const std::size_t length = Utf8Length(text, i, &broken);
      if (length > 0) {
        out.append(text, i, length);
        i += length;
      } else {
        out += kReplacement;
        i += broken;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else if (c == '<') {
          out += "\\u003c";  // safe to embed in a page's script
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string JsonString(const std::string& text) {
  std::string json;
  AppendJsonString(json, text);
  return json;
}

}  // namespace kestrova
