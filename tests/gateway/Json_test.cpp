// The HTTP front end's JSON reader and writer: documents accepted and refused
// as a table, escapes both ways, and the size and depth limits.
#include "Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::gateway {
namespace {

TEST(JsonTest, ReaderAcceptsExactlyOneValidDocument) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {"[]", true},
      {" {\"a\" : [1, -2.5e3, true, false, null, \"x\"]} ", true},
      {"0", true},
      {"-0.5", true},
      {"\"\\u00e9\\ud83d\\ude00\"", true},
      {"", false},
      {"{", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{} {}", false},
      {"{a:1}", false},
      {"'x'", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e999", false},
      {"tru", false},
      {"nul", false},
      {"\"\\x\"", false},
      {"\"\\ud83d\"", false},
      {"\"\\ude00\"", false},
      {"\"a\nb\"", false},
      {std::string("\"a\0b\"", 5), false},
      {std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']'), true},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false},
      {"\"" + std::string(kMaxJsonInput - 2, 'a') + "\"", true},
      {"\"" + std::string(kMaxJsonInput - 1, 'a') + "\"", false},
  };
  for (const auto& [text, good] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(ParseJson(text).has_value(), good);
  }
}

TEST(JsonTest, ValuesAndEscapesSurviveARoundTrip) {
  auto value = ParseJson("{\"seconds\": 1.5, \"name\": \"a\\\"b\\\\c\\n\\u00e9\", \"list\": [true]}");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Find("seconds")->number, 1.5);
  EXPECT_EQ(value->Find("name")->string, "a\"b\\c\n\xc3\xa9");
  EXPECT_TRUE(value->Find("list")->array.at(0).boolean);
  EXPECT_EQ(value->Find("missing"), nullptr);

  JsonWriter json;
  json.BeginObject().Key("name").String(value->Find("name")->string + "\x01</script>");
  json.Key("n").Int(-3).Key("x").Number(0.25).Key("list").BeginArray().Bool(false).Null().EndArray().EndObject();
  EXPECT_EQ(json.Text(),
            "{\"name\":\"a\\\"b\\\\c\\n\xc3\xa9\\u0001\\u003c/script>\",\"n\":-3,\"x\":0.25,\"list\":[false,null]}");
  auto again = ParseJson(json.Text());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Find("name")->string, value->Find("name")->string + "\x01</script>");
}

// Names come from the server's settings as bytes: what is not UTF-8 leaves
// as U+FFFD, one for each maximal part of a broken sequence, and valid
// characters of every length pass unchanged.
TEST(JsonTest, WriterReplacesInvalidUtf8) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hall", "Hall"},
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
  for (const auto& [name, shown] : cases) {
    std::string hex;
    for (unsigned char c : name) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    SCOPED_TRACE(hex);
    JsonWriter json;
    json.BeginObject().Key(name).String(name).EndObject();
    EXPECT_EQ(json.Text(), "{\"" + shown + "\":\"" + shown + "\"}");
    auto back = ParseJson(json.Text());
    ASSERT_TRUE(back);
    ASSERT_NE(back->Find(shown), nullptr);
    EXPECT_EQ(back->Find(shown)->string, shown);
  }
}

}  // namespace
}  // namespace kestrova::gateway
