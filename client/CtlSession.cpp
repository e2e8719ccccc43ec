/*
 * Turns the settings file and the server's replies into what kestrovactl shows: relay kinds by
 * board, and pending switches, history entries and schedules joined with relay names. Server
 * questions go through Client(), which connects and logs in on first use, so even building a view
 * may open the connection. Names() fills a cache that the views share. Once knowsTimers_ is
 * cleared, GetTimer is not sent again in this session.
 */
#include "CtlSession.h"

#include <tinyxml2.h>

#include <algorithm>

#include "RBSettings.h"

namespace kestrova::ctl {

std::vector<RelayKinds> ReadRelayKinds(const std::string& path) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = nullptr;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS || (root = document.FirstChildElement()) == nullptr) {
    throw UsageError("cannot read settings file \"" + path + "\"");
  }
  std::vector<RelayKinds> kinds;
  // A board's number is its position among the RelayBoard elements, so one that cannot be parsed
  // ends the read: skipping it would shift the kinds of the boards after it.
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
    // Groups are or-ed together: masks 0x03 and 0x0C give 0x0F.
    for (const InterlockSettings& group : record.Interlocks) {
      board.interlocked = static_cast<std::uint8_t>(board.interlocked | group.Relays);
    }
    kinds.push_back(board);
  }
  return kinds;
}

std::optional<std::vector<PendingSwitch>> Session::PendingSwitches(const std::vector<int>& boards) {
  std::vector<PendingSwitch> pending;
  for (std::size_t first = 0; first < boards.size() && knowsTimers_; first += kTimerBoardsPerRequest) {
    const std::size_t count = std::min(kTimerBoardsPerRequest, boards.size() - first);
    const std::vector<int> batch(boards.begin() + static_cast<std::ptrdiff_t>(first),
                                 boards.begin() + static_cast<std::ptrdiff_t>(first + count));
    const std::vector<std::string> lines = Client().Exchange(protocol::CommandLine(protocol::kGetTimer, batch));
    // Exchange has already removed its fence, so no line at all means that the server ignored the
    // word. What earlier batches gathered is then dropped and the answer is nullopt.
    if (lines.empty()) {
      knowsTimers_ = false;
      break;
    }
    if (lines.size() > 1) {
      throw ClientError(ErrorKind::Protocol, "the server answered GetTimer with " + std::to_string(lines.size()) +
                                                 " lines instead of one RepTimer line");
    }
    const std::vector<PendingSwitch> part = ParseRepTimer(lines.front());
    pending.insert(pending.end(), part.begin(), part.end());
  }
  if (!knowsTimers_) {
    return std::nullopt;
  }
  return pending;
}

TimerView Session::Timer(const PendingSwitch& pending) {
  TimerView view{pending, {}, {}};
  // The number comes from the server's reply, so it is checked before Names(), which throws for a
  // board it cannot load. Otherwise both names stay empty.
  if (pending.board >= 0 && pending.board < Client().BoardCount() && pending.board <= 255) {
    const BoardNames& names = Names(pending.board);
    view.boardName = names.name;
    view.relayName = names.relays[static_cast<std::size_t>(pending.relay)];
  }
  return view;
}

HistoryView Session::HistoryEntry(const AuditEntry& entry) {
  HistoryView view{entry, std::nullopt};
  // The history may outlive a board that the settings no longer have.
  if (entry.board >= 0 && entry.board < Client().BoardCount() && entry.board <= 255) {
    view.relayName = Names(entry.board).relays[static_cast<std::size_t>(entry.relay)];
  }
  return view;
}

ScheduleView Session::Schedule(const ScheduleRun& run) {
  ScheduleView view{run, std::nullopt};
  if (run.board >= 0 && run.board < Client().BoardCount() && run.board <= 255) {
    view.relayName = Names(run.board).relays[static_cast<std::size_t>(run.relay)];
  }
  return view;
}

}  // namespace kestrova::ctl
