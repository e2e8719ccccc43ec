// ServerSettings: the settings file at start-up: which file is used, the
// Server element's values and one RBSettings record per RelayBoard element.
//
// Runs on the main thread during start-up only, before any other thread
// exists, and keeps no state of its own. The records it makes belong to the
// caller; every report goes to standard error.
#pragma once

#include <string>
#include <vector>

#include "RBSettings.h"
#include "ScheduleSettings.h"

constexpr int kDefaultLoginTimeoutSeconds = 30;
constexpr int kDefaultPendingLogins = 64;
constexpr int kDefaultHistoryDays = 30;
constexpr int kMaxHistoryDays = 3650;
constexpr long kDefaultHistoryEntries = 100000;
constexpr long kMaxHistoryEntries = 10000000;
constexpr int kMaxPollPauseMs = 60000;

// What the Server element sets.
struct ServerElement {
  std::string password;
  int tcpPort = 0;
  // Serve even when no board opens at start-up, and take the boards as they
  // appear.
  bool startWithoutBoards = false;
  // Seconds a connection may take to complete its login; then it is closed
  // without a reply. A day at most.
  int loginTimeoutSeconds = kDefaultLoginTimeoutSeconds;
  // Connections that may be in their login phase at once.
  int pendingLoginLimit = kDefaultPendingLogins;
  // Where the server keeps what it must remember across a restart; empty: it
  // keeps nothing. A relative path in the file is taken from the settings
  // file's folder.
  std::string stateFile;
  // What a start does to the relays of a board without its own StartState.
  StartPolicy startPolicy = StartPolicy::Init;
  // How much of the history of relay changes the state file keeps: entries
  // of at most this many days, and at most this many entries.
  int historyDays = kDefaultHistoryDays;
  long historyEntries = kDefaultHistoryEntries;
  // The poller's pause between cycles in milliseconds (0 to
  // kMaxPollPauseMs); -1: 1 s less 0.2 s per board present.
  int pollPauseMs = -1;
  // A query reads its answer as soon as a whole packet has arrived
  // (AnswerWait="early") instead of after the whole 100 ms ("fixed").
  bool earlyAnswers = false;
  // The place and clock check the schedules run by.
  ScheduleServerValues scheduleValues;
  // The Schedule elements of every RelayBoard element, in document order;
  // a schedule's board is its element's index.
  std::vector<ScheduleSettings> schedules;
};

// The settings file to use: standardPath when it exists in the working
// directory, else the first argument when that exists. Null after the reason
// has been written to standard error.
char* ChooseSettingsFile(int argc, char** argv, char* standardPath);

// Loads the settings file at path: one record per RelayBoard element is
// appended to settings, its schedules to server->schedules, and server takes
// the Server element's values as they are read (they stay when a RelayBoard
// element fails after them). 0 on success; else 101 or 102 after the report
// has been written to standard error, with every record and schedule made so
// far released.
int ReadSettingsFile(const char* path, ServerElement* server, std::vector<RBSettings*>* settings);

// Deletes every record in settings and empties it.
void ReleaseRecords(std::vector<RBSettings*>* settings);
