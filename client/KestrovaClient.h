// KestrovaClient: the client side of a Kestrova session, for kestrovactl, the
// benchmark and the tests.
//
// A KestrovaClient owns one TCPSocket and a bounded line buffer. Connect reads
// the greeting and the challenge, Login answers it and reads the count and
// state lines that follow a good login; the request methods then send command
// lines and decode the replies. The server never answers a command it
// refuses, so every read has a time limit; requests that may legitimately get
// no answer are followed by a GetCount line, whose RepCount reply marks where
// their reply ends. Failures throw ClientError with a kind that callers map to
// their own reports. The free Parse* functions decode single reply lines
// through the protocol's parsers (Protocol.h), which are the only ones.
// LearnDialect finds out which words a server lacks (GetBoard, SetRelay,
// GetTimer), so that PollBoards, Command and SwitchRelay speak what it
// understands.
// Watch (SetWatch) asks the server to send RepState and RepBoard lines
// unasked as its boards change. While watching, every exchange is fenced by
// GetCount (never pushed), and every RepState and RepBoard line read, asked
// for or not, is news: the newest line of each kind is kept for TakeNews,
// and the replies built from such lines (Command, PollBoards, GetState,
// GetBoard) take the newest one seen in their exchange, which is never older
// than the reply itself. ReadPushed reads a line that came between
// exchanges.
// A reply is bounded as a whole as well as line by line: it must end within
// the time limit and within kMaxReplyLines lines and kMaxReplyBytes bytes, so
// that a server which keeps talking without ever ending its reply fails the
// request instead of growing the client or holding it for ever.
//
// Thread-safety: one object per thread, except Interrupt, which any thread
// may call while the owner is waiting on the server; the free functions are
// pure. Where the platform lacks MSG_NOSIGNAL the caller ignores SIGPIPE, so
// that a send to a vanished server fails instead of ending the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Protocol.h"

class TCPSocket;

namespace kestrova {

enum class ErrorKind {
  ConnectFailed,  // name not resolved, connection refused or timed out
  NoGreeting,     // the peer did not greet like a Kestrova server
  AuthError,      // "AuthStatus ERROR": the answer line was malformed
  WrongPassword,  // "AuthStatus Wrong Password"
  Timeout,        // no (complete) reply within the time limit
  Closed,         // the server closed the connection unexpectedly
  Protocol,       // a reply that does not read as the protocol says
  BadRequest,     // the request names a board or relay the server lacks
};

// A short lower-case name of the kind, for messages.
const char* ErrorKindName(ErrorKind kind);

class ClientError : public std::runtime_error {
 public:
  ClientError(ErrorKind kind, const std::string& message);
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

using protocol::AuditEntry;
using protocol::BoardLink;
using protocol::BoardNames;
using protocol::BoardState;
using protocol::kRelaysPerBoard;
using protocol::LinkState;
using protocol::PendingSwitch;
using protocol::ScheduleRun;

// Decoders of single reply lines, given without their line feed, over the
// protocol's parsers. Each throws ClientError(Protocol) naming what is wrong.
int ParseRepCount(const std::string& line);
std::vector<BoardState> ParseRepState(const std::string& line);
BoardNames ParseRepNames(const std::string& line);
std::vector<BoardLink> ParseRepBoard(const std::string& line);
std::vector<PendingSwitch> ParseRepTimer(const std::string& line);
// One RepAudit line: an entry, or an empty optional for the end mark.
std::optional<AuditEntry> ParseRepAudit(const std::string& line);
// One RepSched line: a schedule, or an empty optional for the end mark.
std::optional<ScheduleRun> ParseRepSched(const std::string& line);
// The challenge's seed text from a "Hash " line; throws ClientError(NoGreeting).
std::string ParseChallenge(const std::string& line);
// The login answer line for a challenge, without its line feed.
using protocol::AnswerLine;
// Whether a line is a reply of that word: "RepState", "RepNames", "RepCount".
using protocol::IsReply;

// The states and links of every configured board, as one poll reads them.
struct BoardsPoll {
  std::vector<BoardState> states;
  std::vector<BoardLink> links;
  bool hasLinks = false;  // false: the server does not know GetBoard
  // Every switch the server still owes a relay, as its GetTimer reply lists
  // them when the poll was answered.
  std::vector<PendingSwitch> timers;
  bool hasTimers = false;  // false: the server does not know GetTimer
};

// The newest pushed lines not yet taken, decoded; each empty when none came.
struct PushedNews {
  std::optional<std::vector<BoardState>> states;  // every present board
  std::optional<std::vector<BoardLink>> links;    // every configured board
  bool Empty() const { return !states && !links; }
};

// A command's RepState reply: Ok with the states, OtherWord when the server
// sent none (it skipped the command), Malformed when the line was broken.
using StateReply = protocol::Parsed<std::vector<BoardState>>;

// Cuts a byte stream into lines in a fixed buffer. Lines longer than the
// buffer are refused, never cut.
class LineReader {
 public:
  static constexpr std::size_t kCapacity = 16384;

  explicit LineReader(TCPSocket& socket);
  // The next line without its line feed. Throws Timeout when no whole line
  // arrives within timeoutMs, Closed when the peer closes first, Protocol
  // when a line would not fit the buffer.
  std::string ReadLine(int timeoutMs);
  // The next line, or an empty optional when none is whole within timeoutMs
  // (with 0: only what is held or already waiting on the socket). Throws as
  // ReadLine for a closed peer or a line too long.
  std::optional<std::string> ReadLineWithin(int timeoutMs);
  // Whether a whole line is held.
  bool LineHeld() const;
  // Bytes held that do not yet form a whole line.
  std::size_t Pending() const { return end_ - begin_; }

 private:
  bool TakeLine(std::string* line);
  void Fill(int timeoutMs);

  TCPSocket& socket_;
  std::array<char, kCapacity> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class KestrovaClient {
 public:
  static constexpr int kDefaultTimeoutMs = 3000;
  // Most indices in one GetNames line.
  static constexpr std::size_t kNamesPerRequest = 10;
  // Bounds of one reply, far above anything a real server sends to one
  // request (a names batch is ten lines of at most LineReader::kCapacity).
  static constexpr std::size_t kMaxReplyLines = 1024;
  static constexpr std::size_t kMaxReplyBytes = std::size_t{1024} * 1024;

  explicit KestrovaClient(int timeoutMs = kDefaultTimeoutMs);
  ~KestrovaClient();
  KestrovaClient(const KestrovaClient&) = delete;
  KestrovaClient& operator=(const KestrovaClient&) = delete;

  // Connects (within the time limit) and reads the greeting and the
  // challenge. Throws ConnectFailed or NoGreeting.
  void Connect(const std::string& host, unsigned short port);
  // Answers the challenge and reads the status, count and state lines (no
  // state line when no board is present).
  // Throws AuthError, WrongPassword, Timeout, Closed or Protocol.
  void Login(const std::string& password);
  // Connect, then Login.
  void Open(const std::string& host, unsigned short port, const std::string& password);
  bool LoggedIn() const { return loggedIn_; }

  // The challenge's seed text.
  const std::string& Seed() const { return seed_; }
  // Configured boards (from the login's RepCount line).
  int BoardCount() const { return boardCount_; }
  // Boards present at the server, ascending: from the login's RepState
  // line, then from every state reply since (boards come and go).
  const std::vector<int>& PresentBoards() const { return present_; }
  bool IsPresent(int board) const;
  // The state of every present board as last reported by the server.
  const std::vector<BoardState>& LastStates() const { return lastStates_; }

  int timeoutMs() const { return timeoutMs_; }
  void setTimeoutMs(int timeoutMs) { timeoutMs_ = timeoutMs; }

  // Requests. Boards must be configured (names, state, board health) or
  // present (the set commands), relays 0..7; otherwise BadRequest is thrown
  // before anything is sent.
  int GetCount();
  // The boards among those asked that are present, in the order asked; the
  // others are now known as absent.
  std::vector<BoardState> GetState(const std::vector<int>& boards);
  // Every configured board that is present.
  std::vector<BoardState> GetStateAll();
  // The link and momentary mask of each board asked; all configured boards
  // when none is given.
  std::vector<BoardLink> GetBoard(const std::vector<int>& boards = {});
  std::vector<BoardNames> GetNames(const std::vector<int>& boards);
  std::vector<BoardNames> GetNamesAll();
  // Each returns the state of every present board after the change.
  std::vector<BoardState> SetState(int board, std::uint8_t state);
  std::vector<BoardState> Press(int board, int relay);
  std::vector<BoardState> Release(int board, int relay);
  // Switches one relay on or off, whatever its kind (SetRelay).
  std::vector<BoardState> SetRelay(int board, int relay, bool on);
  // Switches one relay on now; the server switches it off after tenths
  // tenths of a second (1 to 255), whatever happens to this client (SetPulse).
  std::vector<BoardState> Pulse(int board, int relay, int tenths);
  static constexpr int kMaxPulseTenths = 255;
  // Switches one relay to value now; the server switches it to the other
  // value once seconds (1 to 604800) have passed, whatever happens to this
  // client or to the server meanwhile (SetTimer).
  std::vector<BoardState> SetTimer(int board, int relay, bool value, int seconds);
  // Every switch the server still owes a relay (the end of a pulse, an
  // auto-off, a timer) on the boards asked, all configured boards when none
  // is given (GetTimer). A server without the word fails with Timeout.
  std::vector<PendingSwitch> GetTimers(const std::vector<int>& boards = {});
  // Names who this session acts for (SetActor): the server records the
  // relay changes of this session's later commands with actor, until the
  // session ends or names another; empty: nobody. actor must pass
  // protocol::IsActorText (BadRequest otherwise, nothing sent). The server
  // sends no reply, and one without the word ignores it.
  void SetActor(const std::string& actor);
  // The newest entries of the server's history of relay changes, newest
  // first: count of them (1 to protocol::kMaxAuditCount), of all relays, of
  // one board, or of one relay of it (GetAudit). An empty optional when the
  // server does not know the word (it keeps no history).
  std::optional<std::vector<AuditEntry>> GetAudit(int count = protocol::kDefaultAuditCount,
                                                  std::optional<int> board = std::nullopt,
                                                  std::optional<int> relay = std::nullopt);
  // The schedules the server runs, one per schedule in the order of its
  // settings (GetSched). An empty optional when the server does not know
  // the word.
  std::optional<std::vector<ScheduleRun>> GetSchedules();

  // What the logged-in server understands. A server without GetBoard is
  // polled for the boards present at login (it never loses one); a server
  // without SetRelay is switched with SetState; a server without GetTimer
  // (and so without SetTimer) is not asked for pending switches. LearnDialect
  // asks, once after Login; the client learns of a missing SetRelay as it
  // switches.
  void LearnDialect();
  bool HasGetBoard() const { return hasGetBoard_; }
  bool HasSetRelay() const { return hasSetRelay_; }
  bool HasGetTimer() const { return hasGetTimer_; }
  // One round trip for the states and links of every configured board (at
  // most 256): GetState, GetTimer where the server knows it, and GetBoard,
  // whose RepBoard ends the reply; only GetState of the boards present at
  // login (and GetTimer) for a server without GetBoard.
  BoardsPoll PollBoards();
  // Sends one command line, fenced so that the reply's end is known even
  // when the server skips the command (GetBoard 0 where the server knows it,
  // else GetCount), and returns its RepState reply.
  StateReply Command(const std::string& line);
  // Switches one relay with SetRelay where the server knows it; else, or
  // when SetRelay goes unanswered, with SetState of state (the board's state
  // as the caller knows it) with that one bit changed. A server that answers
  // the SetState but not the SetRelay is known to lack SetRelay from then on.
  StateReply SwitchRelay(int board, int relay, bool on, std::uint8_t state);

  // Sends one line as given (a line feed is added) and returns every reply
  // line that precedes the answer to a following GetCount, so the end of a
  // reply is known even when the server sends none.
  std::vector<std::string> Exchange(const std::string& line);
  // Sends the lines (line feeds are added) and reads the reply up to and
  // including the fences-th line that is a reply of the word fence
  // ("RepBoard"). The whole reply must come within the time limit and the
  // reply bounds: Timeout or Protocol otherwise.
  std::vector<std::string> Request(const std::vector<std::string>& lines, const char* fence, int fences = 1);
  // Turns the server's pushed lines on or off (SetWatch; no reply). A server
  // without the word ignores it, so Watching says only what was asked;
  // PushSeen tells that the server does push. Send it before the first
  // GetState or PollBoards, so that no change falls between them.
  void Watch(bool on);
  bool Watching() const { return watching_; }
  // Whether a RepState or RepBoard line has come that no request asked for:
  // proof that the server pushes.
  bool PushSeen() const { return pushSeen_; }
  // Reads at most one line that came between exchanges, waiting at most
  // timeoutMs (0: only a line already held or waiting): true when one was
  // read, and kept as news. Only while watching; anything but a RepState or
  // RepBoard line there throws Protocol.
  bool ReadPushed(int timeoutMs);
  // Whether a whole line is already held, so that a wait on Descriptor would
  // not see it.
  bool LineHeld() const;
  // The newest pushed lines since the last call (or since an exchange that
  // took them as its reply); the states also update PresentBoards.
  PushedNews TakeNews();
  // The socket's descriptor (-1 when not connected), to wait on beside other
  // events; never read from or written to but through this client.
  int Descriptor() const;

  // Makes a wait on the server in another thread end at once (as Closed), and
  // every later one too. For a thread that must stop this client's owner.
  void Interrupt();
  // Lower level: one line out, one line in.
  void SendLine(const std::string& line);
  std::string ReadLine();

 private:
  void SendBytes(const std::string& bytes);
  void RequireConnected() const;
  void RequirePresent(int board) const;
  void RequireConfigured(int board) const;
  void SetPresent(int board, bool present);
  static void RequireRelay(int relay);
  std::vector<BoardState> ReadStateReply();
  std::vector<std::string> ReadUntilFence(const char* fence, int fences);
  BoardsPoll PollWatched();
  void SetDescriptor(int descriptor);
  std::vector<BoardNames> NamesBatch(const std::vector<int>& boards);
  void Remember(const std::vector<BoardState>& states);
  void ReplacePresent(const std::vector<BoardState>& states);
  // Keeps a RepState or RepBoard line as news while watching; false for
  // any other line.
  bool KeepNews(const std::string& line);
  // Sends a command whose reply is one RepState line and returns it.
  std::vector<BoardState> StateCommand(const std::string& line);

  int timeoutMs_;
  std::unique_ptr<TCPSocket> socket_;
  std::unique_ptr<LineReader> reader_;
  std::string seed_;
  bool loggedIn_ = false;
  int boardCount_ = 0;
  std::vector<int> present_;
  std::vector<BoardState> lastStates_;
  bool hasGetBoard_ = false;
  bool hasSetRelay_ = true;
  bool hasGetTimer_ = false;
  bool dialectLearned_ = false;
  int dialectCount_ = 0;             // configured boards, at most 256
  std::vector<int> dialectPresent_;  // present at login, for a server without GetBoard
  bool watching_ = false;
  bool pushSeen_ = false;
  // While watching: the newest RepState and RepBoard lines not yet taken,
  // and how many of each have been read, so that an exchange knows whether
  // its own reply (or a newer line) came.
  std::optional<std::string> newsStates_;
  std::optional<std::string> newsLinks_;
  std::uint64_t statesRead_ = 0;
  std::uint64_t linksRead_ = 0;

  std::mutex interruptMutex_;  // guards descriptor_ and interrupted_
  int descriptor_ = -1;
  bool interrupted_ = false;
};

}  // namespace kestrova
