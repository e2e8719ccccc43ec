#include "main.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

char standardSettingsPath[13] = "settings.xml";
char* ptrSettingsFilePath = standardSettingsPath;
std::string password;
int TCPPort = 0;
RelayBoard** relayBoardDev = nullptr;
int relayBoardDevCount = 0;
Commander* ptrCommander = nullptr;
int loginTimeoutSeconds = kDefaultLoginTimeoutSeconds;
int pendingLoginLimit = kDefaultPendingLogins;
int pollPauseMs = -1;

namespace {

// The accept loop, whose login gate and throttle every session uses; made by
// the service loop before the first client thread starts. Sessions run
// without it (null) have neither bound nor slow-down.
Listener* listener = nullptr;

// The sessions that watch the boards (SetWatch); made by the service loop
// before the first client thread starts.
Watchers* watchers = nullptr;

// ---------------------------------------------------------------------------
// Start-up

// A send on a connection whose peer has gone must fail with EPIPE instead of
// ending the process.
void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// Reads the settings file at path; what its Server element sets goes to the
// process-wide variables, also when a RelayBoard element fails after it.
int LoadSettings(const char* path, std::vector<RBSettings*>* settings, ServerElement* server) {
  server->password = password;
  server->tcpPort = TCPPort;
  server->loginTimeoutSeconds = loginTimeoutSeconds;
  server->pendingLoginLimit = pendingLoginLimit;
  server->pollPauseMs = pollPauseMs;
  const int status = ReadSettingsFile(path, server, settings);
  pollPauseMs = server->pollPauseMs;
  password = server->password;
  TCPPort = server->tcpPort;
  loginTimeoutSeconds = server->loginTimeoutSeconds;
  pendingLoginLimit = server->pendingLoginLimit;
  return status;
}

// Creates and opens one board per record. A board that fails to open keeps
// its board object, absent, for the poller to reopen when it appears.
// Returns the opened count, which counts modulo 256.
unsigned char OpenBoards(const std::vector<RBSettings*>& settings, bool earlyAnswers) {
  relayBoardDevCount = static_cast<int>(settings.size());
  relayBoardDev = new RelayBoard*[settings.size()];
  unsigned char opened = 0;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    relayBoardDev[i] = new RelayBoard(settings[i]->Port.c_str());
    if (earlyAnswers) relayBoardDev[i]->SetAnswerWait(RelayBoard::AnswerWait::Early);
    if (relayBoardDev[i]->Open() == 0) ++opened;
  }
  return opened;
}

// Without StartWithoutBoards a start-up where no board opened ends; with it,
// only a file that configures no board at all does, since nothing could
// ever appear.
bool MayServe(unsigned char opened, bool startWithoutBoards, const std::vector<RBSettings*>& settings) {
  if (opened != 0) return true;
  return startWithoutBoards && !settings.empty();
}

// Nothing of a failed start-up is kept.
void ReleaseStartup(std::vector<RBSettings*>* settings) {
  for (int i = 0; i < relayBoardDevCount; ++i) delete relayBoardDev[i];
  delete[] relayBoardDev;
  relayBoardDev = nullptr;
  ReleaseRecords(settings);
}

// The signals that stop the server. While a state store is open they are
// taken by a thread of their own (see StopOnSignal), so every thread keeps
// them blocked.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void BlockStopSignals(bool block) {
  const sigset_t set = StopSignals();
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Commits what the store still holds in memory, then lets the signal end the
// process as it would without a store.
void StopOnSignal(StateStore* store) {
  const sigset_t set = StopSignals();
  int signal = 0;
  if (sigwait(&set, &signal) != 0) return;
  store->Flush();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

// The state store at path, and what it holds. A file another server holds
// ends the start-up (false); any other failure costs the server only its
// memory: one line, and it runs without a store.
bool OpenStore(const ServerElement& server, std::unique_ptr<StateStore>* store, std::optional<StoredState>* stored) {
  StateStore::Options options;
  options.historyDays = server.historyDays;
  options.historyEntries = server.historyEntries;
  StateStore::Opened opened = StateStore::Open(server.stateFile, options);
  if (opened.locked) {
    std::cerr << "Error: " << opened.error << "; is another server using it?" << std::endl;
    return false;
  }
  if (opened.store == nullptr) {
    std::cerr << "Warning: " << opened.error << "; running without a state file" << std::endl;
    return true;
  }
  std::string error;
  *stored = opened.store->Load(&error);
  if (!*stored) {
    std::cerr << "Warning: " << error << "; running without a state file" << std::endl;
    return true;
  }
  *store = std::move(opened.store);
  return true;
}

// The schedules run from here on, for the process's life; the Commander
// lists them.
void StartSchedules(const StartupResult& startup) {
  if (startup.schedules.empty()) return;
  Scheduler::Options options;
  options.clockCheck = startup.scheduleValues.clockCheck;
  options.place = startup.scheduleValues.place;
  options.store = startup.store;
  options.storedValues = startup.storedValues;
  Scheduler* scheduler = new Scheduler(startup.schedules, RunThroughKeeper(*ptrCommander), options);
  ptrCommander->scheduler = scheduler;
  scheduler->Start();
}

SessionContext CurrentSessionContext() {
  SessionContext context;
  context.commander = ptrCommander;
  context.password = &password;
  context.loginTimeoutSeconds = loginTimeoutSeconds;
  context.watchers = watchers;
  if (listener != nullptr) {
    context.gate = listener->Gate();
    context.throttle = listener->Throttle();
  }
  return context;
}

}  // namespace

int LoadSettingsFile(const char* path, std::vector<RBSettings*>* settings) {
  ServerElement server;
  return LoadSettings(path, settings, &server);
}

int StartUp(int argc, char** argv, StartupResult* result) {
  IgnoreSigpipe();
  char* chosen = ChooseSettingsFile(argc, argv, standardSettingsPath);
  if (chosen == nullptr) return 1;
  ptrSettingsFilePath = chosen;
  std::unique_ptr<std::vector<RBSettings*>> settings(new std::vector<RBSettings*>());
  ServerElement server;
  if (LoadSettings(ptrSettingsFilePath, settings.get(), &server) != 0) return 1;
  // The store comes before the boards: a server that finds its file held by
  // another must not touch that server's boards.
  std::unique_ptr<StateStore> store;
  std::optional<StoredState> stored;
  if (!server.stateFile.empty()) {
    BlockStopSignals(true);  // before the store's writer thread starts
    if (!OpenStore(server, &store, &stored)) {
      ReleaseRecords(settings.get());
      return 1;
    }
    if (store == nullptr) BlockStopSignals(false);
  }
  const unsigned char opened = OpenBoards(*settings, server.earlyAnswers);
  if (!MayServe(opened, server.startWithoutBoards, *settings)) {
    std::cerr << "Error 201 : No vaild devices in system." << std::endl;
    ReleaseStartup(settings.get());
    return 1;
  }
  result->plan = statekeeping::PlanStart(*settings, server.startPolicy, stored ? &*stored : nullptr, store.get());
  if (store != nullptr) result->plan.switchObserver = statekeeping::SwitchRecorder(*store);
  result->history = new History(store.get());
  statekeeping::FollowBoards(store.get(), *result->history, stored ? &*stored : nullptr, relayBoardDev,
                             relayBoardDevCount);
  result->schedules = std::move(server.schedules);
  result->scheduleValues = server.scheduleValues;
  if (stored) result->storedValues = stored->values;
  result->settings = settings.release();
  result->openedCount = opened;
  result->store = store.release();
  return 0;
}

// ---------------------------------------------------------------------------
// The service loop

int ServeForever(const StartupResult& startup) {
  {
    const CauseScope cause(cause::kStart);
    ptrCommander = new Commander(relayBoardDev, startup.settings, relayBoardDevCount, startup.plan);
  }
  ptrCommander->history = startup.history;
  if (startup.store != nullptr) {
    statekeeping::RecordStartStates(relayBoardDev, relayBoardDevCount);
    std::thread(StopOnSignal, startup.store).detach();
  }
  watchers = new Watchers(relayBoardDevCount);
  WatchBoards(*watchers, relayBoardDev, relayBoardDevCount);
  StartSchedules(startup);
  if (StartDetachedThread(MainThread, ptrCommander) != 0) {
    std::cerr << "Unable to create main thread" << std::endl;
    ReleaseRecords(startup.settings);
    return 1;
  }
  std::cout << "Server started on TCP port " << TCPPort << ", connected to "
            << static_cast<unsigned>(startup.openedCount) << " devices." << std::endl;
  std::unique_ptr<TCPServerSocket> server;
  try {
    server.reset(new TCPServerSocket(static_cast<unsigned short>(TCPPort), kListenQueueLength));
    server->setAcceptedKeepAlive(kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
    // A reply or a pushed line is one whole send: it goes out at once.
    server->setAcceptedNoDelay();
  } catch (const SocketException& failure) {
    std::cerr << failure.what() << std::endl;
    ReleaseRecords(startup.settings);
    return 1;
  }
  listener = new Listener(static_cast<std::size_t>(pendingLoginLimit),
                          std::chrono::seconds(std::min(kLoginGraceSeconds, loginTimeoutSeconds)), ServeConnection);
  try {
    listener->AcceptForever(server.get());
  } catch (const SocketException& failure) {
    server.reset();  // the listening socket is closed before the report
    std::cerr << failure.what() << std::endl;
  }
  // Sessions may still be reading the records, so they are left to the end of the process.
  return 1;
}

int ServerMain(int argc, char** argv) {
  StartupResult startup;
  if (StartUp(argc, argv, &startup) != 0) return 1;
  return ServeForever(startup);
}

// ---------------------------------------------------------------------------
// Thread entries and session steps, each handed to its unit

void* MainThread(void* argument) {
  PollForever(static_cast<Commander*>(argument), pollPauseMs);
  return nullptr;
}

void ServeConnection(void* argument) {
  TCPSocket* socket = static_cast<TCPSocket*>(argument);
  HandleTCPClient(socket);
  CloseClientConnection(socket, listener != nullptr ? listener->Gate() : nullptr);
}

void HandleTCPClient(TCPSocket* socket) noexcept { RunClientSession(socket, CurrentSessionContext()); }

std::string GetLineFromSocket(TCPSocket* socket, char* buffer, unsigned short* fill, bool* closed) {
  return ReadLoginLine(socket, buffer, fill, closed);
}

const char* JudgeLoginAnswer(const std::string& answer, const std::string& seed) {
  return JudgeAnswer(answer, seed, password);
}
