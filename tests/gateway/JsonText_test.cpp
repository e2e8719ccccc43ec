// JSON string literals as kestrovactl and the gateway write them: the exact
// bytes for every kind of input byte, as a table, and that a strict JSON
// reader (the gateway's own, hence this folder) takes each literal back.
#include "JsonText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Json.h"

namespace kestrova {
namespace {

struct Case {
  std::string text;     // the bytes to write
  std::string literal;  // what stands between the quotes
  std::string read;     // what a JSON reader takes from it
};

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  return hex;
}

// Quotes, backslashes, control bytes and DEL are escaped, control bytes
// without a short form as \u00XX; '<' too, so that "</script>" cannot end a
// page's script; everything else printable stays as it is.
const std::vector<Case>& EscapeCases() {
  static const std::vector<Case> cases = {
      {"Hall", "Hall", "Hall"},
      {"", "", ""},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"a\\b", "a\\\\b", "a\\b"},
      {"\n\r\t", "\\n\\r\\t", "\n\r\t"},
      {"\x01\x1f", "\\u0001\\u001f", "\x01\x1f"},
      {"\b\f", "\\u0008\\u000c", "\b\f"},
      {std::string("a\0b", 3), "a\\u0000b", std::string("a\0b", 3)},
      {"\x7f", "\\u007f", "\x7f"},
      {"</script>", "\\u003c/script>", "</script>"},
      {">&'/ ~", ">&'/ ~", ">&'/ ~"},
      // a broken sequence just before bytes that are escaped
      {"\xc3\x01<", "\xef\xbf\xbd\\u0001\\u003c", "\xef\xbf\xbd\x01<"},
  };
  return cases;
}

// Names come from the server's settings as bytes: what is not UTF-8 leaves
// as U+FFFD, one for each maximal part of a broken sequence, and valid
// characters of every length pass unchanged.
std::vector<Case> Utf8Cases() {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xc3\xa9", "\xc3\xa9"},                  // U+00E9
      {"\xe2\x82\xac", "\xe2\x82\xac"},          // U+20AC
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
      {"\xee\x80\x80", "\xee\x80\x80"},          // U+E000, just above them
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF, the last
      {"\xc0\xaf", r + r},                       // overlong '/'
      {"\xc1\xbf", r + r},
      {"\xe0\x80\xaf", r + r + r},
      {"\xe0\x9f\xbf", r + r + r},
      {"\xf0\x80\x80\xaf", r + r + r + r},
      {"\xf0\x8f\xbf\xbf", r + r + r + r},
      {"\xc3", r},  // cut short at the end
      {"a\xc3"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},
      {"\xe2\x82"
       "x\xe2",
       r + "x" + r},
      {"\xf0\x9f\x98", r},
      {"\xf0\x9f\x98\xc3\xa9", r + "\xc3\xa9"},
      {"\xed\xa0\x80", r + r + r},  // surrogates
      {"\xed\xbf\xbf", r + r + r},
      {"\xed\xa0\xbd\xed\xb8\x80", r + r + r + r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xf5\x80\x80\x80", r + r + r + r},
      {"\xf8\x88\x80\x80\x80", r + r + r + r + r},
      {"\x80", r},  // a continuation byte alone
      {"\xbf\xbf", r + r},
      {"\xfe\xff", r + r},
      {"x\xff"
       "y\xc3\xa9",
       "x" + r + "y\xc3\xa9"},
  };
  std::vector<Case> out;
  for (const auto& [text, shown] : cases) out.push_back({text, shown, shown});
  return out;
}

TEST(JsonText, EveryByteAsATable) {
  std::vector<Case> cases = EscapeCases();
  for (Case& c : Utf8Cases()) cases.push_back(std::move(c));
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    const std::string quoted = "\"" + c.literal + "\"";
    EXPECT_EQ(JsonString(c.text), quoted);
    std::string appended = "[1,";
    AppendJsonString(appended, c.text);
    EXPECT_EQ(appended, "[1," + quoted);

    // The HTTP API's writer uses it for member names and values alike, and
    // its strict reader takes both back.
    gateway::JsonWriter json;
    json.BeginObject().Key(c.text).String(c.text).EndObject();
    EXPECT_EQ(json.Text(), "{" + quoted + ":" + quoted + "}");
    auto back = gateway::ParseJson(json.Text());
    ASSERT_TRUE(back);
    ASSERT_NE(back->Find(c.read), nullptr);
    EXPECT_EQ(back->Find(c.read)->string, c.read);
  }
}

}  // namespace
}  // namespace kestrova
