#include "CtlSession.h"

#include <tinyxml2.h>

#include "RBSettings.h"

namespace kestrova::ctl {

std::vector<RelayKinds> ReadRelayKinds(const std::string& path) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = nullptr;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS || (root = document.FirstChildElement()) == nullptr) {
    throw UsageError("cannot read settings file \"" + path + "\"");
  }
  std::vector<RelayKinds> kinds;
  for (tinyxml2::XMLElement* element = root->FirstChildElement("RelayBoard"); element != nullptr;
       element = element->NextSiblingElement("RelayBoard")) {
    RBSettings record;
    try {
      record.Parse(element);
    } catch (const SettingsError& error) {
      throw UsageError("settings file \"" + path + "\": " + error.what());
    }
    RelayKinds board;
    for (int relay = 0; relay < kRelaysPerBoard; ++relay) {
      if (record.Relays[relay].Astabile) board.momentary = static_cast<std::uint8_t>(board.momentary | (1u << relay));
    }
    for (const InterlockSettings& group : record.Interlocks) {
      board.interlocked = static_cast<std::uint8_t>(board.interlocked | group.Relays);
    }
    kinds.push_back(board);
  }
  return kinds;
}

}  // namespace kestrova::ctl
