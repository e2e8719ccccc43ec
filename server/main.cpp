#include "main.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "Listener.h"
#include "ServerSettings.h"

char standardSettingsPath[13] = "settings.xml";
char* ptrSettingsFilePath = standardSettingsPath;
std::string password;
int TCPPort = 0;
RelayBoard** relayBoardDev = nullptr;
int relayBoardDevCount = 0;
Commander* ptrCommander = nullptr;
bool startWithoutBoards = false;
int loginTimeoutSeconds = kDefaultLoginTimeoutSeconds;
int pendingLoginLimit = kDefaultPendingLogins;
LoginGate* ptrLoginGate = nullptr;
LoginThrottle* ptrLoginThrottle = nullptr;

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

namespace {

// A send on a connection whose peer has gone must fail with EPIPE instead of
// ending the process.
void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

bool Exists(const char* path) { return access(path, F_OK) == 0; }

// settings.xml in the working directory wins; the first argument is looked at
// only when it is missing. False after the reason has been printed.
bool ChooseSettingsFile(int argc, char** argv) {
  if (Exists(standardSettingsPath)) {
    ptrSettingsFilePath = standardSettingsPath;
    return true;
  }
  if (argc < 2) {
    std::cerr << "Standard settings file (\"settings.xml\") does't exist in current path, no settings "
                 "file specified as parameter."
              << std::endl;
    std::cerr << "Usage: " << (argc > 0 && argv[0] != nullptr ? argv[0] : "kestrovad") << " setting_file.xml"
              << std::endl;
    return false;
  }
  if (!Exists(argv[1])) {
    std::cerr << "Settings file: " << argv[1] << "  does't exist in current path." << std::endl;
    return false;
  }
  ptrSettingsFilePath = argv[1];
  return true;
}

// Creates and opens one board per record. A board that fails to open keeps
// its board object, absent, for the poller to reopen when it appears.
// Returns the opened count, which counts modulo 256.
unsigned char OpenBoards(const std::vector<RBSettings*>& settings) {
  relayBoardDevCount = static_cast<int>(settings.size());
  relayBoardDev = new RelayBoard*[settings.size()];
  unsigned char opened = 0;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    relayBoardDev[i] = new RelayBoard(settings[i]->Port.c_str());
    if (relayBoardDev[i]->Open() == 0) ++opened;
  }
  return opened;
}

// Without StartWithoutBoards a start-up where no board opened ends; with it,
// only a file that configures no board at all does, since nothing could
// ever appear.
bool MayServe(unsigned char opened, const std::vector<RBSettings*>& settings) {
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

}  // namespace

int StartUp(int argc, char** argv, StartupResult* result) {
  IgnoreSigpipe();
  if (!ChooseSettingsFile(argc, argv)) return 1;
  std::unique_ptr<std::vector<RBSettings*>> settings(new std::vector<RBSettings*>());
  if (LoadSettingsFile(ptrSettingsFilePath, settings.get()) != 0) return 1;
  const unsigned char opened = OpenBoards(*settings);
  if (!MayServe(opened, *settings)) {
    std::cerr << "Error 201 : No vaild devices in system." << std::endl;
    ReleaseStartup(settings.get());
    return 1;
  }
  result->settings = settings.release();
  result->openedCount = opened;
  return 0;
}

// ---------------------------------------------------------------------------
// Threads

int StartDetachedThread(void* (*entry)(void*), void* argument) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return error;
  error = pthread_attr_setstacksize(&attributes, kThreadStackSize);
  if (error == 0) {
    pthread_t thread;
    error = pthread_create(&thread, &attributes, entry, argument);
  }
  pthread_attr_destroy(&attributes);
  return error;
}

int ServeForever(const StartupResult& startup) {
  ptrCommander = new Commander(relayBoardDev, startup.settings, relayBoardDevCount);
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
  } catch (const SocketException& failure) {
    std::cerr << failure.what() << std::endl;
    ReleaseRecords(startup.settings);
    return 1;
  }
  ptrLoginGate = new LoginGate(static_cast<std::size_t>(pendingLoginLimit),
                               std::chrono::seconds(std::min(kLoginGraceSeconds, loginTimeoutSeconds)));
  ptrLoginThrottle = new LoginThrottle();
  try {
    AcceptForever(server.get(), ptrLoginGate);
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
