// Json: a small JSON writer and a bounded JSON reader for the gateway's HTTP
// front end.
//
// JsonWriter appends to a string it owns; callers build objects and arrays in
// order and the writer places the commas; strings are escaped as JsonText.h
// says. ParseJson reads one document of at most kMaxJsonInput bytes and
// kMaxJsonDepth levels into a JsonValue tree, refusing anything else
// (trailing bytes, bad escapes, control characters, numbers that do not fit a
// double). Values own their children.
//
// Thread-safety: no shared state; one object per thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::gateway {

constexpr std::size_t kMaxJsonInput = 4096;
constexpr int kMaxJsonDepth = 16;

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The member name inside an object; the value follows.
  JsonWriter& Key(const std::string& key);
  JsonWriter& String(const std::string& value);
  JsonWriter& Int(long long value);
  JsonWriter& Number(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  const std::string& Text() const { return out_; }

 private:
  void Separate();

  std::string out_;
  bool first_ = true;      // no member or element yet at the current level
  bool afterKey_ = false;  // a value completes the member just named
};

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;

  // The member key of an object, or null when absent or not an object.
  const JsonValue* Find(const std::string& key) const;
};

// The document in text, or nullopt when it is not exactly one valid JSON
// value within the limits.
std::optional<JsonValue> ParseJson(const std::string& text);

}  // namespace kestrova::gateway
