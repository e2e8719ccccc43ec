// The HTTP front end's JSON reader and writer: documents accepted and refused
// as a table, escapes both ways, and the size and depth limits.
#include "Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::gateway {
namespace {

TEST(JsonTest, ReaderAcceptsExactlyOneValidDocument) {
  // The size limit counts the quotes: kMaxJsonInput - 2 letters make a text of exactly the limit,
  // and one letter more is refused. Depth is tried one below and one above kMaxJsonDepth, not at
  // it. The row with a zero byte gives its length, 5, because the literal would otherwise end at
  // that byte.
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
    // Cut to 40 characters because the rows for the limits are far too long to print.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(ParseJson(text).has_value(), good);
  }
}

TEST(JsonTest, ValuesAndEscapesSurviveARoundTrip) {
  auto value = ParseJson("{\"seconds\": 1.5, \"name\": \"a\\\"b\\\\c\\n\\u00e9\", \"list\": [true]}");
  ASSERT_TRUE(value);
  // 1.5 has an exact binary form, so plain equality holds here, as does the text 0.25 below.
  EXPECT_EQ(value->Find("seconds")->number, 1.5);
  EXPECT_EQ(value->Find("name")->string, "a\"b\\c\n\xc3\xa9");
  EXPECT_TRUE(value->Find("list")->array.at(0).boolean);
  EXPECT_EQ(value->Find("missing"), nullptr);

  JsonWriter json;
  // Adds a control byte and a "<" to the name just read, so the writer must escape both, while the
  // two UTF-8 bytes of U+00E9 go out unchanged.
  json.BeginObject().Key("name").String(value->Find("name")->string + "\x01</script>");
  json.Key("n").Int(-3).Key("x").Number(0.25).Key("list").BeginArray().Bool(false).Null().EndArray().EndObject();
  EXPECT_EQ(json.Text(),
            "{\"name\":\"a\\\"b\\\\c\\n\xc3\xa9\\u0001\\u003c/script>\",\"n\":-3,\"x\":0.25,\"list\":[false,null]}");
  // Reading the text back shows that the escapes change only the spelling, not the value.
  auto again = ParseJson(json.Text());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Find("name")->string, value->Find("name")->string + "\x01</script>");
}

}  // namespace
}  // namespace kestrova::gateway
