#include "main.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include "Auth.h"
#include "LineAssembler.h"
#include "ReportLimiter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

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

// A failure that ends start-up with Error 102; its text is the report's second line.
class SettingsContentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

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

// Loads the file into document. A file of zero bytes counts as loaded (a
// document without root element), although tinyxml2 reports it as an empty
// document just like a file of white space only, which stays an error.
bool LoadDocument(tinyxml2::XMLDocument* document, const char* path) {
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return false;
  if (document->LoadFile(file.get()) == tinyxml2::XML_SUCCESS) return true;
  if (document->ErrorID() != tinyxml2::XML_ERROR_EMPTY_DOCUMENT) return false;
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0 || info.st_size != 0) return false;
  document->Clear();
  return true;
}

// A positive number from the optional attribute, else fallback.
int PositiveAttribute(const tinyxml2::XMLElement* server, const char* name, int fallback) {
  const int value = SettingsIntAttribute(server, name);
  return value > 0 ? value : fallback;
}

void ReadLoginLimits(const tinyxml2::XMLElement* server) {
  // A day at most, so that the limit in milliseconds fits an int.
  loginTimeoutSeconds = std::min(PositiveAttribute(server, "LoginTimeout", kDefaultLoginTimeoutSeconds), 86400);
  pendingLoginLimit = PositiveAttribute(server, "PendingLogins", kDefaultPendingLogins);
}

// password and TCPPort from the root's first Server element.
void ReadServerElement(const tinyxml2::XMLElement* root) {
  const tinyxml2::XMLElement* server = root->FirstChildElement("Server");
  if (server == nullptr) throw SettingsContentError("no Server element in the root element");
  const char* text = server->Attribute("Password");
  if (text == nullptr) throw SettingsContentError("Server element without a Password attribute");
  password = text;
  TCPPort = SettingsIntAttribute(server, "TCPPort");
  startWithoutBoards = SettingsBoolAttribute(server, "StartWithoutBoards");
  ReadLoginLimits(server);
  if (password.empty()) {
    std::cerr << "Warning: the Password attribute is empty; anyone who can reach the port can log in" << std::endl;
  }
}

// One record per RelayBoard element, appended to settings in document order.
// A record whose Parse throws is discarded; the ones before it stay in settings.
void ReadBoardElements(tinyxml2::XMLElement* root, std::vector<RBSettings*>* settings) {
  for (tinyxml2::XMLElement* board = root->FirstChildElement("RelayBoard"); board != nullptr;
       board = board->NextSiblingElement("RelayBoard")) {
    std::unique_ptr<RBSettings> record(new RBSettings());
    record->Parse(board);
    settings->push_back(record.get());
    static_cast<void>(record.release());
  }
}

void ReleaseRecords(std::vector<RBSettings*>* settings) {
  for (RBSettings* record : *settings) delete record;
  settings->clear();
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

int LoadSettingsFile(const char* path, std::vector<RBSettings*>* settings) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (!LoadDocument(&document, path)) {
    std::cerr << "Error 101: parsing, xml settings file \"" << path << "\"" << std::endl;
    return 101;
  }
  try {
    tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr) throw SettingsContentError("the document has no root element");
    ReadServerElement(root);
    ReadBoardElements(root, settings);
  } catch (const std::exception& failure) {
    ReleaseRecords(settings);
    std::cerr << "Error 102 : Parsing, xml settings file \"" << path << "\"" << std::endl;
    std::cerr << failure.what() << std::endl;
    return 102;
  }
  return 0;
}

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

// ---------------------------------------------------------------------------
// State poller

namespace {

// A reopened board first has to tell its state; the others are queried. The
// update of the cached state is what counts; the keeper then learns of relays
// switched at the board itself, or found on when a board comes back.
void PollBoard(Commander* commander, int index, RelayBoard* board) {
  if (!board->Present()) {
    if (board->Resume(1)) commander->BoardStateSeen(index);
    return;
  }
  unsigned char scratch = 0;
  if (board->Get(1, &scratch) == BoardResult::Ok) commander->BoardStateSeen(index);
}

}  // namespace

int PollBoardsOnce(Commander* commander) {
  int open = 0;
  for (int i = 0; i < commander->boardCount; ++i) {
    RelayBoard* board = commander->boards[i];
    if (board == nullptr) continue;
    if (!board->PortOpen() && !board->Reopen(std::chrono::steady_clock::now())) continue;
    ++open;
    PollBoard(commander, i, board);
  }
  return open;
}

useconds_t PollerPauseUs(int present) {
  const long pause = 1000000L - 200000L * present;
  return pause > 0 ? static_cast<useconds_t>(pause) : 0;
}

void* MainThread(void* argument) {
  pthread_detach(pthread_self());
  Commander* commander = static_cast<Commander*>(argument);
  for (;;) {
    const useconds_t pause = PollerPauseUs(PollBoardsOnce(commander));
    if (pause > 0) usleep(pause);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Client session

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kReceiveBufferSize = 8192;
constexpr int kLoginBufferSize = 4096;
constexpr std::size_t kAnswerLineLength = 137;
constexpr char kAnswerPrefix[] = "AuthHash ";
constexpr std::size_t kAnswerPrefixLength = sizeof(kAnswerPrefix) - 1;
static_assert(kLoginBufferSize <= kReceiveBufferSize, "the login line buffer is the front of the receive buffer");
static_assert(kLoginBufferSize <= std::numeric_limits<unsigned short>::max(),
              "the login fill count is an unsigned short");

constexpr char kGreeting[] =
    "\xEF\xBB\xBF"
    "Kestrova.Ver. 1.0.0\n";
constexpr char kStatusOk[] = "AuthStatus OK\n";
constexpr char kStatusError[] = "AuthStatus ERROR\n";
constexpr char kStatusWrongPassword[] = "AuthStatus Wrong Password\n";

// Failed logins and failed sessions are reported, but a flood of them must
// not flood the console. (The limiters' construction cannot throw: the
// chrono conversion of their period is not marked noexcept, hence the NOLINT.)
ReportLimiter failedLoginReports(std::chrono::seconds(1), 5);     // NOLINT(cert-err58-cpp)
ReportLimiter sessionFailureReports(std::chrono::seconds(1), 5);  // NOLINT(cert-err58-cpp)

// A session's buffers live on the heap so that client threads can run on
// small stacks; the login line buffer is the front of the receive buffer.
struct SessionBuffers {
  char receive[kReceiveBufferSize];
  LineAssembler lines;
  char reply[kReplyBufferSize];
};

void SendReply(TCPSocket* socket, const char* reply, int length) {
  if (length > 0) socket->send(reply, length);
}

// Prints the console line of a new client; returns its address ("" when
// unknown), which the failed-login count goes by.
std::string PrintClientLine(TCPSocket* socket) {
  std::string address;
  std::string line = "Handling client ";
  try {
    address = socket->getForeignAddress();
    line += address + ":";
  } catch (const SocketException&) {
    std::cerr << "Unable to get foreign address" << std::endl;
  }
  try {
    line += std::to_string(socket->getForeignPort());
  } catch (const SocketException&) {
    std::cerr << "Unable to get foreign port" << std::endl;
  }
  line += " with thread ";
  std::cout << line << std::endl;
  return address;
}

int MillisecondsUntil(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool HoldsLine(const char* buffer, unsigned short fill) { return std::memchr(buffer, '\n', fill) != nullptr; }

// Waits for the first non-empty login line until deadline. False when the
// peer closed first or the deadline passed.
bool AwaitAnswer(TCPSocket* socket, char* loginBuffer, SteadyClock::time_point deadline, std::string* answer) {
  unsigned short fill = 0;
  for (;;) {
    if (!HoldsLine(loginBuffer, fill) && !socket->waitForData(MillisecondsUntil(deadline))) return false;
    bool closed = false;
    std::string line = GetLineFromSocket(socket, loginBuffer, &fill, &closed);
    if (closed) return false;
    if (!line.empty()) {
      *answer = std::move(line);
      return true;
    }
    usleep(10);
  }
}

// Before the status of an answer from an address that has guessed wrong too
// often. The wait ends early when the connection ends (the peer went or the
// gate made room), never because of bytes the peer sends.
void WaitBeforeStatus(TCPSocket* socket, const std::string& address) {
  if (ptrLoginThrottle == nullptr) return;
  const std::chrono::milliseconds delay = ptrLoginThrottle->Delay(address, SteadyClock::now());
  if (delay.count() > 0) socket->waitForHangUp(static_cast<int>(delay.count()));
}

void NoteLoginOutcome(const std::string& address, const char* status) {
  if (status == kStatusOk) {
    if (ptrLoginThrottle != nullptr) ptrLoginThrottle->Succeeded(address);
    return;
  }
  const bool wrongPassword = status == kStatusWrongPassword;
  if (wrongPassword && ptrLoginThrottle != nullptr) ptrLoginThrottle->Failed(address, SteadyClock::now());
  const std::string line = "Failed login from " + (address.empty() ? std::string("an unknown address") : address) +
                           (wrongPassword ? ": wrong password" : ": malformed answer");
  failedLoginReports.Report(line.c_str());
}

// Greeting, challenge and answer check. True when the client is logged in.
// The greeting and the challenge leave in one send, so that the small
// segments are not held back waiting for the client's acknowledgement.
bool LogIn(TCPSocket* socket, const std::string& address, SessionBuffers* buffers) {
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::seconds(loginTimeoutSeconds);
  std::string seed = Auth_GetSeedHash();
  StringToUpper(&seed);
  const std::string opening = std::string(kGreeting) + "Hash " + seed + "\n";
  socket->send(opening.data(), static_cast<int>(opening.size()));

  std::string answer;
  if (!AwaitAnswer(socket, buffers->receive, deadline, &answer)) return false;
  const char* status = JudgeLoginAnswer(answer, seed);
  WaitBeforeStatus(socket, address);
  NoteLoginOutcome(address, status);
  if (status != kStatusOk) {
    socket->send(status, static_cast<int>(std::strlen(status)));
    return false;
  }
  return true;
}

// "AuthStatus OK\n" and the count and state replies, in one send for the
// same reason as the greeting.
void SendWelcome(TCPSocket* socket, SessionBuffers* buffers) {
  Commander* commander = ptrCommander;
  std::string welcome = kStatusOk;
  welcome.append(buffers->reply, static_cast<std::size_t>(commander->GetCountRep(buffers->reply)));
  welcome.append(buffers->reply, static_cast<std::size_t>(commander->GetAll(buffers->reply)));
  socket->send(welcome.data(), static_cast<int>(welcome.size()));
}

void ServeCommands(TCPSocket* socket, SessionBuffers* buffers) {
  Commander* commander = ptrCommander;
  SendWelcome(socket, buffers);
  for (;;) {
    const int received = socket->recv(buffers->receive, kReceiveBufferSize);
    if (received <= 0) return;
    buffers->lines.Feed(buffers->receive, received, [&](char* line, int length) {
      SendReply(socket, buffers->reply, commander->RecivedCommand(line, length, buffers->reply));
    });
  }
}

void LeaveLoginGate(TCPSocket* socket) {
  if (ptrLoginGate != nullptr) ptrLoginGate->Leave(socket);
}

// Login, then commands until the peer goes; the socket leaves the login gate
// as soon as the login is decided.
void RunSession(TCPSocket* socket) {
  const std::string address = PrintClientLine(socket);
  socket->setKeepAlive(kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
  std::unique_ptr<SessionBuffers> buffers(new SessionBuffers);
  const bool loggedIn = LogIn(socket, address, buffers.get());
  LeaveLoginGate(socket);
  if (loggedIn) ServeCommands(socket, buffers.get());
}

}  // namespace

const char* JudgeLoginAnswer(const std::string& answer, const std::string& seed) {
  if (answer.size() != kAnswerLineLength) return kStatusError;
  if (answer.compare(0, kAnswerPrefixLength, kAnswerPrefix) != 0) return kStatusError;
  const std::string expected = Auth_GetHashFromString(password + seed);
  if (!Auth_EqualConstantTime(answer.substr(kAnswerPrefixLength), expected)) return kStatusWrongPassword;
  return kStatusOk;
}

std::string GetLineFromSocket(TCPSocket* socket, char* buffer, unsigned short* fill, bool* closed) {
  *closed = false;
  // A fill count past the buffer would read and write outside it: the
  // session ends instead.
  if (*fill > kLoginBufferSize) {
    *fill = 0;
    *closed = true;
    return std::string();
  }
  char* end = buffer + *fill;
  char* newline = std::find(buffer, end, '\n');
  if (newline == end) {
    const int received = socket->recv(end, kLoginBufferSize - *fill);
    if (received <= 0) {
      *closed = true;
      return std::string();
    }
    *fill = static_cast<unsigned short>(*fill + received);
    end = buffer + *fill;
    newline = std::find(buffer, end, '\n');
  }
  if (newline == end) {
    if (*fill == kLoginBufferSize) *fill = 0;  // a full buffer without a line is dropped whole
    return std::string();
  }
  std::string line(buffer, newline);
  const int consumed = static_cast<int>(newline - buffer) + 1;
  std::memmove(buffer, newline + 1, static_cast<std::size_t>(*fill - consumed));
  *fill = static_cast<unsigned short>(*fill - consumed);
  return line;
}

void HandleTCPClient(TCPSocket* socket) noexcept {
  try {
    RunSession(socket);
  } catch (const SocketException&) {
    // A failed send or receive ends the session silently.
  } catch (const AuthRandomError& failure) {
    sessionFailureReports.Report("Error: ", failure.what());
  } catch (const std::exception& failure) {
    sessionFailureReports.Report("Session ended by a failure: ", failure.what());
  } catch (...) {
    sessionFailureReports.Report("Session ended by a failure");
  }
}

void* ThreadMain(void* argument) {
  pthread_detach(pthread_self());
  TCPSocket* socket = static_cast<TCPSocket*>(argument);
  HandleTCPClient(socket);
  LeaveLoginGate(socket);  // before the socket closes, so the gate never sees a closed descriptor
  delete socket;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Service loop

namespace {

// Accept failures that concern one connection or pass; anything else means
// the listening socket itself is broken.
bool IsPassingAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EAGAIN: return true;
    default: return false;
  }
}

bool IsWantOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

constexpr useconds_t kAcceptRetryPauseUs = 50000;
// After the gate shut a connection down to free a descriptor: time for its
// thread to close it.
constexpr useconds_t kEvictionPauseUs = 2000;

// Connections that arrive together wait in the kernel's queue until the loop
// accepts them; a short queue makes a burst of clients wait seconds for the
// kernel's retransmissions, or lose their connection altogether.
constexpr int kListenQueueLength = SOMAXCONN;

// A failing accept can repeat many times a second; one line per 10 s tells
// enough.
ReportLimiter acceptFailureReports(std::chrono::seconds(10), 1);  // NOLINT(cert-err58-cpp): cannot throw
ReportLimiter threadFailureReports(std::chrono::seconds(10), 1);  // NOLINT(cert-err58-cpp): cannot throw

ReportLimiter refusalReports(std::chrono::seconds(10), 1);  // NOLINT(cert-err58-cpp): cannot throw

// The peer's address, which the login gate shares its room by; "" when unknown.
std::string PeerAddress(TCPSocket* socket) {
  try {
    return socket->getForeignAddress();
  } catch (const SocketException&) {
    return std::string();
  }
}

// The new connection enters the login gate, then gets its thread; when the
// gate refuses it or either fails, that connection alone is closed.
void StartClientThread(std::unique_ptr<TCPSocket> client, LoginGate* gate) {
  try {
    if (!gate->Enter(client.get(), PeerAddress(client.get()), std::chrono::steady_clock::now())) {
      refusalReports.Report("Refusing new connections: all PendingLogins connections are in their login phase");
      return;
    }
  } catch (const std::exception& failure) {
    acceptFailureReports.Report("Unable to accept connection: ", failure.what());
    return;
  }
  if (StartDetachedThread(ThreadMain, client.get()) != 0) {
    gate->Leave(client.get());
    threadFailureReports.Report("Unable to create thread");
    client.reset();
    usleep(kAcceptRetryPauseUs);
    return;
  }
  static_cast<void>(client.release());  // the thread owns it now
}

// A passing failure of accept: reported at most once per 10 s. Without
// descriptors, the oldest connection still in its login phase makes room.
void OnPassingAcceptFailure(const SocketException& failure, LoginGate* gate) {
  acceptFailureReports.Report(failure.what());
  if (IsWantOfDescriptors(failure.errorCode()) && gate->MakeRoom()) {
    usleep(kEvictionPauseUs);
  } else {
    usleep(kAcceptRetryPauseUs);
  }
}

// Accepts for ever; returns only when the listening socket has failed.
void AcceptForever(TCPServerSocket* server, LoginGate* gate) {
  // The short pause before each accept would otherwise be stretched to the
  // default timer slack of 50 us, which caps the rate of new connections.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    usleep(10);
    std::unique_ptr<TCPSocket> client;
    try {
      client.reset(server->accept());
    } catch (const SocketException& failure) {
      if (!IsPassingAcceptError(failure.errorCode())) throw;
      OnPassingAcceptFailure(failure, gate);
      continue;
    } catch (const std::exception& failure) {
      // No memory for the connection's object: accept has closed it.
      acceptFailureReports.Report("Unable to accept connection: ", failure.what());
      usleep(kAcceptRetryPauseUs);
      continue;
    }
    StartClientThread(std::move(client), gate);
  }
}

}  // namespace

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
