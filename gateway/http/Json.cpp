/*
 * Writes JSON text piece by piece and reads untrusted JSON text into a tree of values. The
 * writer's methods share two flags through Separate, which decides whether a comma is due, so
 * calls must come in document order with Key before each member's value. The reader is a set of
 * mutually recursive methods that advance one position over the text; the first false return
 * travels up unchanged and ParseJson drops the partial tree.
 */
#include "Json.h"

#include "JsonText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrova::gateway {

// Runs before each key, value or opening bracket. For {"a":1,"b":2} the key a finds first_ set and
// adds no comma, the value 1 finds afterKey_ set and adds none, and the key b adds one.
void JsonWriter::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // The closed object is itself an element of the level around it, so whatever follows there needs
  // a comma. This is why one flag serves all levels without a stack.
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::Key(const std::string& key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
  Separate();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(long long value) {
  Separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Number(double value) {
  Separate();
  // JSON has no notation for infinity or NaN, so both are written as null.
  if (!std::isfinite(value)) {
    out_ += "null";
    return *this;
  }
  char text[32];
  // Fifteen significant digits print 0.1 as 0.1, where seventeen would give 0.10000000000000001.
  // The longest result, with sign, point and a three-digit exponent, has 22 characters and fits
  // the buffer.
  std::snprintf(text, sizeof text, "%.15g", value);
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

// The pointer leads into this value's own map, so it lasts only as long as the tree and that
// member do.
const JsonValue* JsonValue::Find(const std::string& key) const {
  if (type != Type::Object) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

namespace {

// A recursive-descent reader over one bounded text; every access goes
// through Peek/Take, which never read past the end.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool Document(JsonValue& value) {
    SkipSpace();
    if (!Value(value, 0)) return false;
    SkipSpace();
    return pos_ == text_.size();
  }

 private:
  // Going through unsigned char keeps bytes from 0x80 up positive, so none of them can be mistaken
  // for the -1 that marks the end.
  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  int Take() { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : -1; }

  void SkipSpace() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') ++pos_;
  }

  bool Literal(const char* word) {
    for (const char* p = word; *p; ++p) {
      if (Take() != *p) return false;
    }
    return true;
  }

  bool Value(JsonValue& value, int depth) {
    // The outermost value has depth 0, and scalars count as a level too: sixteen nested arrays
    // pass if the innermost is empty, but a number inside it would be at depth 16 and is refused.
    // The limit also bounds the recursion on the stack.
    if (depth >= kMaxJsonDepth) return false;
    switch (Peek()) {
      case '{': return Object(value, depth);
      case '[': return Array(value, depth);
      case '"': value.type = JsonValue::Type::String; return String(value.string);
      case 't':
        value.type = JsonValue::Type::Bool;
        value.boolean = true;
        return Literal("true");
      case 'f':
        value.type = JsonValue::Type::Bool;
        value.boolean = false;
        return Literal("false");
      case 'n': value.type = JsonValue::Type::Null; return Literal("null");
      // Stray characters and the end of the text land here as well; Number refuses them because it
      // finds no digit.
      default: return Number(value);
    }
  }

  bool Object(JsonValue& value, int depth) {
    value.type = JsonValue::Type::Object;
    Take();
    SkipSpace();
    // An empty object is accepted only here, directly after the brace. In {"a":1,} the loop wants
    // a quote after the comma and refuses the brace.
    if (Peek() == '}') return Take() == '}';
    for (;;) {
      SkipSpace();
      std::string key;
      if (Peek() != '"' || !String(key)) return false;
      SkipSpace();
      if (Take() != ':') return false;
      SkipSpace();
      JsonValue member;
      if (!Value(member, depth + 1)) return false;
      // A repeated key overwrites the earlier member, so the last one wins.
      value.object[key] = std::move(member);
      SkipSpace();
      int next = Take();
      if (next == '}') return true;
      if (next != ',') return false;
    }
  }

  bool Array(JsonValue& value, int depth) {
    value.type = JsonValue::Type::Array;
    Take();
    SkipSpace();
    if (Peek() == ']') return Take() == ']';
    for (;;) {
      SkipSpace();
      JsonValue element;
      // In [1,] the bracket after the comma reaches Value, which finds no number there and refuses
      // it.
      if (!Value(element, depth + 1)) return false;
      value.array.push_back(std::move(element));
      SkipSpace();
      int next = Take();
      if (next == ']') return true;
      if (next != ',') return false;
    }
  }

  bool Hex4(unsigned& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
      int c = Take();
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        code |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        code |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // The lead byte tells the length and the others carry six bits each: 0xe9 becomes 0xc3 0xa9.
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool Escape(std::string& out) {
    int c = Take();
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned code = 0;
    if (!Hex4(code)) return false;
    if (code >= 0xd800 && code < 0xdc00) {
      unsigned low = 0;
      if (Take() != '\\' || Take() != 'u' || !Hex4(low) || low < 0xdc00 || low >= 0xe000) return false;
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    } else if (code >= 0xdc00 && code < 0xe000) {
      return false;
    }
    AppendUtf8(out, code);
    return true;
  }

  bool String(std::string& out) {
    Take();  // the opening quote
    for (;;) {
      int c = Take();
      // The first test catches the end of the text inside a string, the second a raw control
      // character, which JSON allows only in escaped form.
      if (c < 0 || c < 0x20) return false;
      if (c == '"') return true;
      if (c == '\\') {
        if (!Escape(out)) return false;
      } else {
        out += static_cast<char>(c);
      }
    }
  }

  bool Digits() {
    std::size_t start = pos_;
    while (Peek() >= '0' && Peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number(JsonValue& value) {
    std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    // A leading zero stands alone. In 012 the number ends after the 0, and the caller then refuses
    // the 1 left over.
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return false;
    }
    std::string digits = text_.substr(start, pos_ - start);
    value.type = JsonValue::Type::Number;
    value.number = std::strtod(digits.c_str(), nullptr);
    // strtod turns a number such as 1e999 into infinity, which is refused here.
    return std::isfinite(value.number);
  }

  // Held by reference, so the text must outlive the reader.
  const std::string& text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<JsonValue> ParseJson(const std::string& text) {
  if (text.size() > kMaxJsonInput) return std::nullopt;
  JsonValue value;
  Reader reader(text);
  if (!reader.Document(value)) return std::nullopt;
  return value;
}

}  // namespace kestrova::gateway
