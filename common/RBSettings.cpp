#include "RBSettings.h"

#include <tinyxml2.h>

#include <climits>
#include <string>
#include <utility>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at the start of text: white space skipped, an optional
// sign, then digits up to the first other character. Values beyond the range
// of int are held at its nearest end. False when no digit follows.
bool ReadLeadingInt(const char* text, int* value) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (!IsDigit(*p)) return false;
  long long magnitude = 0;
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (; IsDigit(*p); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) magnitude = limit;  // stays small; the rest of the digits cannot grow it
  }
  *value = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

// The record's booleans: a number is true when it is not 0; the exact words
// "true" and "false" are read as such; anything else is false. (tinyxml2's own
// BoolAttribute also takes "True", "TRUE" and hexadecimal numbers, which the
// settings format does not.)
bool ReadBoolAttribute(const tinyxml2::XMLElement* element, const char* name) {
  const tinyxml2::XMLAttribute* attribute = element->FindAttribute(name);
  if (attribute == nullptr) return false;
  const std::string text = attribute->Value();
  int number = 0;
  if (ReadLeadingInt(text.c_str(), &number)) return number != 0;
  return text == "true";
}

std::string Describe(const tinyxml2::XMLElement* element, const char* attribute) {
  return std::string(element->Name()) + " element without a " + attribute + " attribute (line " +
         std::to_string(element->GetLineNum()) + ")";
}

// The text of a required attribute; throws SettingsError when it is missing.
std::string RequiredText(const tinyxml2::XMLElement* element, const char* name) {
  const char* value = element->Attribute(name);
  if (value == nullptr) throw SettingsError(Describe(element, name));
  return value;
}

// A required text attribute with every line feed turned into a space, as the
// names and descriptions are kept.
std::string RequiredLine(const tinyxml2::XMLElement* element, const char* name) {
  std::string text = RequiredText(element, name);
  Replace(&text, '\n', ' ');
  return text;
}

// The slot an idx attribute selects: 0 to 7, or -1 when idx is missing, not a
// number or outside 1 to 8.
int SlotOf(const tinyxml2::XMLElement* element, int slotCount) {
  const int idx = SettingsIntAttribute(element, "idx");
  return (idx >= 1 && idx <= slotCount) ? idx - 1 : -1;
}

std::string Where(const tinyxml2::XMLElement* element) {
  return std::string(element->Name()) + " element (line " + std::to_string(element->GetLineNum()) + ")";
}

// A time in milliseconds: missing means 0; a negative value is refused.
int ReadMilliseconds(const tinyxml2::XMLElement* element, const char* name) {
  const int value = SettingsIntAttribute(element, name);
  if (value < 0) throw SettingsError(Where(element) + ": " + name + " must not be negative");
  return value;
}

void ParseRelay(const tinyxml2::XMLElement* element, RelaySettings* relays) {
  std::string name = RequiredLine(element, "Name");
  std::string description = RequiredLine(element, "Description");
  const bool astabile = ReadBoolAttribute(element, "Astabile");
  const bool initState = ReadBoolAttribute(element, "InitState");
  const int autoOffMs = ReadMilliseconds(element, "AutoOffMs");
  const int slot = SlotOf(element, RBSettings::kRelayCount);
  if (slot < 0) return;
  relays[slot].Name = std::move(name);
  relays[slot].Description = std::move(description);
  relays[slot].Astabile = astabile;
  relays[slot].InitState = initState;
  relays[slot].AutoOffMs = autoOffMs;
}

// The Relays attribute of an Interlock element: relay idx numbers (1 to 8)
// separated by blanks or commas, as a bit mask. Anything else is refused, as
// is a group of fewer than two relays, which would guard nothing.
unsigned char ReadRelayList(const tinyxml2::XMLElement* element) {
  const std::string text = RequiredText(element, "Relays");
  unsigned char mask = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (IsSpace(text[pos]) || text[pos] == ',') {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    const std::string digits = text.substr(start, pos - start);
    if (digits.size() != 1 || digits[0] < '1' || digits[0] > '8') {
      throw SettingsError(Where(element) + ": Relays must list relay idx numbers 1 to 8");
    }
    mask = static_cast<unsigned char>(mask | (1u << (digits[0] - '1')));
  }
  int members = 0;
  for (int n = 0; n < RBSettings::kRelayCount; ++n) members += (mask >> n) & 1;
  if (members < 2) throw SettingsError(Where(element) + ": an interlock needs at least two relays");
  return mask;
}

// An Interlock element; its group may not have two relays on at start-up.
InterlockSettings ParseInterlock(const tinyxml2::XMLElement* element, const RelaySettings* relays) {
  InterlockSettings group;
  group.Relays = ReadRelayList(element);
  group.DeadTimeMs = ReadMilliseconds(element, "DeadTimeMs");
  int initiallyOn = 0;
  for (int n = 0; n < RBSettings::kRelayCount; ++n) {
    if (((group.Relays >> n) & 1) != 0 && relays[n].InitState) ++initiallyOn;
  }
  if (initiallyOn > 1) throw SettingsError(Where(element) + ": two relays of the group have InitState on");
  return group;
}

void ParseInput(const tinyxml2::XMLElement* element, InputSettings* inputs) {
  std::string name = RequiredLine(element, "Name");
  std::string description = RequiredLine(element, "Description");
  const bool isInverted = ReadBoolAttribute(element, "IsInverted");
  const int slot = SlotOf(element, RBSettings::kInputCount);
  if (slot < 0) return;
  inputs[slot].Name = std::move(name);
  inputs[slot].Description = std::move(description);
  inputs[slot].IsInverted = isInverted;
}

}  // namespace

bool SettingsBoolAttribute(const tinyxml2::XMLElement* element, const char* name) {
  return ReadBoolAttribute(element, name);
}

RBSettings::RBSettings() {
  Name = "Relay Board";
  Port = "/dev/ttyUSB0";
  for (int n = 0; n < kRelayCount; ++n) {
    Relays[n].Name = "Relay " + std::to_string(n + 1);
    Relays[n].Description = Relays[n].Name;
  }
  for (int n = 0; n < kInputCount; ++n) {
    Inputs[n].Name = "Input " + std::to_string(n + 1);
    Inputs[n].Description = Inputs[n].Name;
  }
}

RBSettings::~RBSettings() = default;

void RBSettings::Parse(tinyxml2::XMLElement* board) {
  Name = RequiredLine(board, "Name");
  Port = CheckComPathAndFixIfPossible(RequiredText(board, "Port"));
  Start = ReadStartPolicy(board);
  // All relays first, then all inputs, whatever their order in the file.
  for (const tinyxml2::XMLElement* relay = board->FirstChildElement("Relay"); relay != nullptr;
       relay = relay->NextSiblingElement("Relay")) {
    ParseRelay(relay, Relays);
  }
  for (const tinyxml2::XMLElement* input = board->FirstChildElement("Input"); input != nullptr;
       input = input->NextSiblingElement("Input")) {
    ParseInput(input, Inputs);
  }
  for (const tinyxml2::XMLElement* group = board->FirstChildElement("Interlock"); group != nullptr;
       group = group->NextSiblingElement("Interlock")) {
    Interlocks.push_back(ParseInterlock(group, Relays));
  }
}

std::optional<StartPolicy> ParseStartPolicy(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string word = text;
  if (word == "init") return StartPolicy::Init;
  if (word == "keep") return StartPolicy::Keep;
  if (word == "restore") return StartPolicy::Restore;
  return std::nullopt;
}

std::optional<StartPolicy> ReadStartPolicy(const tinyxml2::XMLElement* element) {
  const char* text = element->Attribute("StartState");
  if (text == nullptr) return std::nullopt;
  const std::optional<StartPolicy> policy = ParseStartPolicy(text);
  if (!policy) throw SettingsError(Where(element) + ": StartState must be init, keep or restore");
  return policy;
}

int SettingsIntAttribute(const tinyxml2::XMLElement* element, const char* name) {
  const tinyxml2::XMLAttribute* attribute = element->FindAttribute(name);
  int value = 0;
  if (attribute == nullptr || !ReadLeadingInt(attribute->Value(), &value)) return 0;
  return value;
}

std::string CheckComPathAndFixIfPossible(std::string path) {
  std::string upper = path;
  StringToUpper(&upper);
  if (upper.compare(0, 3, "COM") != 0) return path;
  int number = 0;
  ReadLeadingInt(path.c_str() + 3, &number);  // no digits: 0
  // In long long, so that the lowest int still has a predecessor.
  return "/dev/ttyS" + std::to_string(static_cast<long long>(number) - 1);
}

void Replace(std::string* text, char from, char to) {
  for (char& c : *text) {
    if (c == from) c = to;
  }
}

void StringToUpper(std::string* text) {
  for (char& c : *text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
}
