// RBSettings: the settings of one relay board as read from a RelayBoard
// element of the settings file, and the small string helpers used to read it.
//
// A record is filled once during start-up and only read afterwards, so it may
// be shared by any number of threads without a lock.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

struct RelaySettings {
  std::string Name;
  std::string Description;
  bool Astabile = false;   // momentary relay
  bool InitState = false;  // switched on at start-up
  // Longest time the relay stays on before the server switches it off, in
  // milliseconds; 0: no limit.
  int AutoOffMs = 0;
};

// A group of relays of which at most one is ever on, and the pause between
// switching one of them off and another of them on.
struct InterlockSettings {
  unsigned char Relays = 0;  // bit n: relay n (idx n+1) belongs to the group
  int DeadTimeMs = 0;        // milliseconds
};

struct InputSettings {
  std::string Name;
  std::string Description;
  bool IsInverted = false;
};

// What a start of the server does to a board's relays.
enum class StartPolicy {
  Init,     // each relay gets its InitState
  Keep,     // the board's own state is taken as it is
  Restore,  // the board gets the state the server last knew it had
};

// "init", "keep" or "restore"; nullopt for anything else.
std::optional<StartPolicy> ParseStartPolicy(const char* text);
// The StartState attribute of an element: nullopt when it is missing; throws
// SettingsError naming the element when its value is none of the three.
std::optional<StartPolicy> ReadStartPolicy(const tinyxml2::XMLElement* element);

// Thrown by RBSettings::Parse when a required attribute is missing.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RBSettings {
 public:
  static constexpr int kRelayCount = 8;
  static constexpr int kInputCount = 8;

  RBSettings();
  ~RBSettings();

  // Reads one RelayBoard element into this record; throws SettingsError when
  // a required attribute is missing, or an AutoOffMs or Interlock setting is
  // not one the server can keep (see ParseInterlock).
  void Parse(tinyxml2::XMLElement* board);

  std::string Name;
  std::string Port;
  RelaySettings Relays[kRelayCount];
  InputSettings Inputs[kInputCount];
  std::vector<InterlockSettings> Interlocks;
  // The board's own StartState; without it the server's default applies.
  std::optional<StartPolicy> Start;
};

// An integer attribute of the settings file: a decimal number at the start of
// the value (white space skipped, optional sign, digits up to the first other
// character); 0 when the attribute is missing or does not begin with a number.
int SettingsIntAttribute(const tinyxml2::XMLElement* element, const char* name);

// A boolean attribute of the settings file: a number is true unless it is 0,
// the exact words "true" and "false" are read as such; anything else, and a
// missing attribute, is false.
bool SettingsBoolAttribute(const tinyxml2::XMLElement* element, const char* name);

// "COMn" (any letter case) becomes "/dev/ttyS<n-1>"; any other path is returned unchanged.
std::string CheckComPathAndFixIfPossible(std::string path);
// Every byte equal to from becomes to, over the whole string.
void Replace(std::string* text, char from, char to);
// ASCII a-z to A-Z in place; every other byte is unchanged.
void StringToUpper(std::string* text);
