// CtlSession: kestrovactl's connection to the server, made and logged in on
// first use and then told who acts through it (SetActor), the board names
// seen so far, the relay kinds read from the server's settings file, and
// whether the server keeps timers (learnt on the first question, then not
// asked again). Owns its KestrovaClient.
// Single-threaded.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CtlOptions.h"
#include "CtlOutput.h"
#include "CtlPassword.h"
#include "KestrovaClient.h"

namespace kestrova::ctl {

// Relay kinds from the server's settings file --------------------------------

struct RelayKinds {
  std::uint8_t momentary = 0;
  std::uint8_t interlocked = 0;
};

// The kinds of each board's relays, in board order, read as the server reads
// the file (only the RelayBoard elements; the password is not looked at).
std::vector<RelayKinds> ReadRelayKinds(const std::string& path);

// Session: the connection, made on first use, and the names seen so far ----

class Session {
 public:
  explicit Session(const Options& options) : options_(options), client_(options.timeoutMs) {
    if (!options.settingsFile.empty()) kinds_ = ReadRelayKinds(options.settingsFile);
  }

  Format format() const { return options_.format; }
  std::ostream& out() { return std::cout; }

  KestrovaClient& Client() {
    if (!client_.LoggedIn()) {
      const std::string password = ObtainPassword(options_);
      client_.Open(options_.host, options_.port, password);
      // Before any command, so that every change the session makes is
      // recorded with it; a server without the word ignores the line.
      const std::string actor = SessionActor(options_);
      if (!actor.empty()) client_.SetActor(actor);
    }
    return client_;
  }

  // Board must be one the server has configured.
  void CheckBoard(int board) {
    const int count = Client().BoardCount();
    if (board >= count) {
      throw ClientError(ErrorKind::BadRequest, "unknown board " + std::to_string(board) + ": the server has " +
                                                   std::to_string(count) + (count == 1 ? " board" : " boards") +
                                                   (count > 0 ? " (0 to " + std::to_string(count - 1) + ")" : ""));
    }
  }

  std::vector<int> AllBoards() {
    std::vector<int> boards;
    for (int board = 0; board < Client().BoardCount() && board <= 255; ++board) {
      boards.push_back(board);
    }
    return boards;
  }

  // Fetches the names of every board not yet seen, in one exchange.
  void LoadNames() {
    std::vector<int> missing;
    for (int board : AllBoards()) {
      if (names_.count(board) == 0) {
        missing.push_back(board);
      }
    }
    for (BoardNames& entry : Client().GetNames(missing)) {
      names_[entry.board] = std::move(entry);
    }
  }

  const BoardNames& Names(int board) {
    if (names_.count(board) == 0) {
      LoadNames();
    }
    return names_.at(board);
  }

  std::vector<BoardNames> NamesOf(const std::vector<int>& boards) {
    std::vector<BoardNames> result;
    result.reserve(boards.size());
    for (int board : boards) {
      result.push_back(Names(board));
    }
    return result;
  }

  // The switches the server owes the relays of boards, in one exchange per
  // kTimerBoardsPerRequest boards; nullopt from a server that does not know
  // GetTimer. A GetCount fence ends each exchange, so such a server costs no
  // wait, and the session does not ask it again.
  std::optional<std::vector<PendingSwitch>> PendingSwitches(const std::vector<int>& boards);
  // The board of a pending switch may be one this tool has no names for.
  TimerView Timer(const PendingSwitch& pending);
  // Eight relays of 32 boards, every one pending, make a reply of about 6 kB,
  // well inside the client's line limit.
  static constexpr std::size_t kTimerBoardsPerRequest = 32;

  // A history entry with its relay's name, when the board is one the server
  // has configured.
  HistoryView HistoryEntry(const AuditEntry& entry);
  // A schedule with its relay's name, likewise.
  ScheduleView Schedule(const ScheduleRun& run);

  BoardView View(int board, const std::vector<BoardState>& states) {
    const BoardNames& names = Names(board);
    BoardView view;
    view.board = board;
    view.name = names.name;
    view.relays = names.relays;
    for (const BoardState& entry : states) {
      if (entry.board == board) {
        view.present = true;
        view.state = entry.state;
      }
    }
    if (board >= 0 && static_cast<std::size_t>(board) < kinds_.size()) {
      view.momentary = kinds_[static_cast<std::size_t>(board)].momentary;
      view.interlocked = kinds_[static_cast<std::size_t>(board)].interlocked;
    }
    return view;
  }

 private:
  const Options& options_;
  KestrovaClient client_;
  std::map<int, BoardNames> names_;
  std::vector<RelayKinds> kinds_;
  bool knowsTimers_ = true;
};

}  // namespace kestrova::ctl
