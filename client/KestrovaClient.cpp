/*
 * Connects to a Kestrova server, answers its login challenge and exchanges line-based commands and
 * replies with it over one TCP socket. Connect must come before Login, and Login fills the board
 * count and the presence list that later requests are checked against. Since an unknown command
 * word may get no reply, most queries are sent with a further command whose answer, the fence,
 * marks where the replies end. While watching, RepState and RepBoard lines may arrive unasked, so
 * they are set aside as news and counted, and callers compare the counters to learn whether a new
 * one came. Failures leave as ClientError, whose kind tells the caller what went wrong.
 */
#include "KestrovaClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>
#include <utility>

#include "PracticalSocket.h"
#include "SystemError.h"

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkLength = 3;
constexpr char kBannerPrefix[] = "Kestrova.Ver. ";
constexpr char kChallengePrefix[] = "Hash ";
// Counted in characters, all of them hex digits. With the five characters of kChallengePrefix a
// valid challenge line is exactly 133 characters long.
constexpr std::size_t kSeedLength = 128;
using protocol::kStatusError;
using protocol::kStatusOk;
using protocol::kStatusWrongPassword;
using protocol::kWordLength;
// The server reads at most 255 numbers from one line.
constexpr std::size_t kBoardsPerStateRequest = 200;
// Board indices in requests are read by the server as bytes.
constexpr int kHighestAddressableBoard = 255;
// The line feed that SendLine or Request appends is not counted in this limit.
constexpr std::size_t kMaxLineSent = 65536;
constexpr std::size_t kShownBytes = 60;

// A reply fragment fit for a message: control bytes escaped, length bounded.
std::string Shown(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
    // The byte must be unsigned before the shift below: where char is signed, a byte from 0x80 up
    // would give a negative index into kHex. Bytes from 0x80 up are shown as they are, so UTF-8
    // names stay readable.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Quotes and backslashes are escaped as well, so that the closing quote and each escape in the
    // message are unambiguous. A tab, 0x09, has the halves 0 and 9 and shows as \x09.
    if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\') {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    } else {
      text += static_cast<char>(byte);
    }
  }
  // The dots stand outside the quotes to tell a cut reply from one that itself ends in dots.
  // Exactly 60 bytes are shown whole, and the 61st brings the dots.
  text += bytes.size() > kShownBytes ? "\"..." : "\"";
  return text;
}

[[noreturn]] void Malformed(const char* what, const std::string& line) {
  throw ClientError(ErrorKind::Protocol, std::string("malformed ") + what + " reply " + Shown(line));
}

bool StartsWith(const std::string& text, const char* prefix, std::size_t length) {
  return text.size() >= length && text.compare(0, length, prefix, length) == 0;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Milliseconds left, never negative, because poll takes a negative timeout as waiting without end.
// The cast drops fractions, so 0.4 ms left counts as 0 and the callers treat the deadline as
// passed.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

sockaddr_in Resolve(const std::string& host, unsigned short port) {
  addrinfo hints{};
  // Only IPv4 is asked for, which is what lets the result be copied into a sockaddr_in below. Of
  // several addresses found, the first is the one used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    throw ClientError(ErrorKind::ConnectFailed, "cannot resolve \"" + host + "\": " + ::gai_strerror(result));
  }
  // Takes over the list at once, so that it is freed on the throw below as well as on return.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  if (found->ai_addrlen < sizeof(sockaddr_in)) {
    throw ClientError(ErrorKind::ConnectFailed, "cannot resolve \"" + host + "\"");
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  // getaddrinfo was given no service name, so the port has to be filled in here, in network byte
  // order.
  address.sin_port = htons(port);
  return address;
}

// Waits for a non-blocking connect to finish; the error it ended with, or
// ETIMEDOUT.
int AwaitConnect(int descriptor, int timeoutMs) {
  // A fixed deadline, not a fresh timeout per round, so that signals interrupting poll cannot
  // stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd entry{};
    entry.fd = descriptor;
    entry.events = POLLOUT;
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready == 0) {
      return ETIMEDOUT;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // poll reports the socket ready when the connect has failed as well as when it has succeeded.
    // SO_ERROR tells the two apart: 0 for a connection made, else the errno value of the failure.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return errno;
    }
    return error;
  }
}

// Connects the socket's descriptor within timeoutMs, leaving it blocking.
void ConnectWithin(TCPSocket& socket, const sockaddr_in& address, int timeoutMs) {
  const int descriptor = socket.getDescriptor();
  const int flags = ::fcntl(descriptor, F_GETFL);
  // connect on a blocking socket would wait as long as the system likes. Non-blocking mode is what
  // makes timeoutMs hold.
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw ClientError(ErrorKind::ConnectFailed, "cannot set up the socket: " + SystemErrorText(errno));
  }
  int error = 0;
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the connection also
    // goes on being made in the background, so it is awaited rather than started again; other
    // errors are final.
    error = (errno == EINPROGRESS || errno == EINTR) ? AwaitConnect(descriptor, timeoutMs) : errno;
  }
  if (error != 0) {
    throw ClientError(ErrorKind::ConnectFailed, SystemErrorText(error));
  }
  // The reader and SendBytes expect a blocking socket, so the flags from before the connect are
  // put back.
  if (::fcntl(descriptor, F_SETFL, flags) != 0) {
    throw ClientError(ErrorKind::ConnectFailed, "cannot set up the socket: " + SystemErrorText(errno));
  }
}

}  // namespace

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ConnectFailed: return "cannot connect";
    case ErrorKind::NoGreeting: return "no greeting";
    case ErrorKind::AuthError: return "login refused";
    case ErrorKind::WrongPassword: return "wrong password";
    case ErrorKind::Timeout: return "no reply in time";
    case ErrorKind::Closed: return "connection closed";
    case ErrorKind::Protocol: return "protocol error";
    case ErrorKind::BadRequest: return "bad request";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new kind is left out.
  return "error";
}

ClientError::ClientError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

// Decoders -------------------------------------------------------------------

namespace {

// The parser's value, or ClientError(Protocol) naming the reply.
template <typename Value>
Value Required(protocol::Parsed<Value> parsed, const char* word, const std::string& line) {
  // The protocol parsers report failure in their result instead of throwing. The wrappers below
  // pass through here, so a malformed reply ends as the same kind of error with the line quoted in
  // it.
  if (!parsed.ok()) {
    Malformed(word, line);
  }
  // The value is a member of parsed, not a local of its own, so without the move it would be
  // copied.
  return std::move(parsed.value);
}

}  // namespace

int ParseRepCount(const std::string& line) {
  return Required(protocol::ParseRepCount(line), protocol::kRepCount, line);
}

std::vector<BoardState> ParseRepState(const std::string& line) {
  return Required(protocol::ParseRepState(line), protocol::kRepState, line);
}

std::vector<BoardLink> ParseRepBoard(const std::string& line) {
  return Required(protocol::ParseRepBoard(line), protocol::kRepBoard, line);
}

std::vector<PendingSwitch> ParseRepTimer(const std::string& line) {
  return Required(protocol::ParseRepTimer(line), protocol::kRepTimer, line);
}

// nullopt is a valid result, the end mark of a history reply, and differs from a malformed line,
// which throws. ParseRepSched below does the same for schedules.
std::optional<AuditEntry> ParseRepAudit(const std::string& line) {
  return Required(protocol::ParseRepAudit(line), protocol::kRepAudit, line);
}

std::optional<ScheduleRun> ParseRepSched(const std::string& line) {
  return Required(protocol::ParseRepSched(line), protocol::kRepSched, line);
}

BoardNames ParseRepNames(const std::string& line) {
  return Required(protocol::ParseRepNames(line), protocol::kRepNames, line);
}

std::string ParseChallenge(const std::string& line) {
  const std::size_t prefix = sizeof kChallengePrefix - 1;
  // The length is compared exactly, so trailing characters, a carriage return among them, make the
  // challenge malformed. The checks run in this order because the iterator arithmetic in all_of
  // needs a line at least as long as the prefix.
  if (line.size() != prefix + kSeedLength || !StartsWith(line, kChallengePrefix, prefix) ||
      !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(prefix), line.end(), IsHexDigit)) {
    throw ClientError(ErrorKind::NoGreeting, "malformed challenge " + Shown(line));
  }
  return line.substr(prefix);
}

// LineReader -----------------------------------------------------------------

LineReader::LineReader(TCPSocket& socket) : socket_(socket) {}

// A line already held is returned before the clock is looked at, even with a timeout of 0. The
// deadline covers the whole line, however many pieces it arrives in.
std::string LineReader::ReadLine(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (!TakeLine(&line)) {
    // The buffer is full and holds no line feed, so the line can never be completed. This check
    // also keeps Fill from being called without room, where recv would be asked for 0 bytes and
    // its result taken for a closed connection.
    if (Pending() == kCapacity) {
      throw ClientError(ErrorKind::Protocol, "a reply line is longer than " + std::to_string(kCapacity) + " bytes");
    }
    const int left = RemainingMs(deadline);
    if (left == 0) {
      throw ClientError(ErrorKind::Timeout, "no reply from the server within " + std::to_string(timeoutMs) + " ms");
    }
    Fill(left);
  }
  return line;
}

// Unlike ReadLine it returns nullopt when the time is up, since the lack of a pushed line is no
// error. Part of a line read so far stays in the buffer for the next call.
std::optional<std::string> LineReader::ReadLineWithin(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  bool looked = false;
  while (!TakeLine(&line)) {
    if (Pending() == kCapacity) {
      throw ClientError(ErrorKind::Protocol, "a reply line is longer than " + std::to_string(kCapacity) + " bytes");
    }
    const int left = RemainingMs(deadline);
    // The socket is looked at once before giving up, so a timeout of 0 still picks up what has
    // already arrived. Without looked, such a call would return without reading anything.
    if (left == 0 && looked) return std::nullopt;
    looked = true;
    Fill(left);
  }
  return line;
}

bool LineReader::LineHeld() const { return std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr; }

// The bytes held lie between begin_ and end_. With "ab\ncd" held, line becomes "ab", begin_ moves
// on by 3 and "cd" waits for its line feed. The line feed is dropped, a carriage return before it
// is not.
bool LineReader::TakeLine(std::string* line) {
  const char* first = buffer_.data() + begin_;
  const void* found = std::memchr(first, '\n', end_ - begin_);
  if (found == nullptr) {
    return false;
  }
  const char* lineEnd = static_cast<const char*>(found);
  line->assign(first, lineEnd);
  begin_ += static_cast<std::size_t>(lineEnd - first) + 1;
  // Starting again at the front once all is used spares Fill the move of held bytes.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  }
  return true;
}

void LineReader::Fill(int timeoutMs) {
  // Moves the unfinished line to the front, so that the free room is one piece behind it. Pointers
  // into the buffer do not survive this, which is why TakeLine hands out a copy.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  int received = 0;
  try {
    if (!socket_.waitForData(timeoutMs)) {
      return;  // the caller finds the deadline passed
    }
    received = socket_.recv(buffer_.data() + end_, static_cast<int>(kCapacity - end_));
  } catch (const SocketException& e) {
    throw ClientError(ErrorKind::Closed, std::string("connection lost: ") + e.what());
  }
  // recv gives 0 when the other side has closed its end. An unfinished line still in the buffer is
  // then given up with the connection.
  if (received <= 0) {
    throw ClientError(ErrorKind::Closed, "the server closed the connection");
  }
  end_ += static_cast<std::size_t>(received);
}

// KestrovaClient -------------------------------------------------------------

KestrovaClient::KestrovaClient(int timeoutMs) : timeoutMs_(timeoutMs) {}

// Runs before the members are destroyed, so that Interrupt cannot shut down a descriptor number
// that the system has meanwhile given to something else.
KestrovaClient::~KestrovaClient() { SetDescriptor(-1); }

void KestrovaClient::Connect(const std::string& host, unsigned short port) {
  // The old session is taken down in this order: the reader works on the socket, and the
  // descriptor must be withdrawn from Interrupt before the socket closes it.
  reader_.reset();
  SetDescriptor(-1);
  socket_.reset();
  loggedIn_ = false;
  // A new session neither watches nor knows its server's dialect yet.
  watching_ = false;
  pushSeen_ = false;
  dialectLearned_ = false;
  newsStates_.reset();
  newsLinks_.reset();
  const std::string where = host + ":" + std::to_string(port);
  try {
    const sockaddr_in address = Resolve(host, port);
    // The socket stays local until it is connected, so a failed attempt leaves socket_ empty and
    // RequireConnected refuses further use. Interrupt learns of the descriptor only afterwards and
    // does not cut the connecting itself short.
    auto socket = std::make_unique<TCPSocket>();
    ConnectWithin(*socket, address, timeoutMs_);
    socket_ = std::move(socket);
    SetDescriptor(socket_->getDescriptor());
  } catch (const SocketException& e) {
    throw ClientError(ErrorKind::ConnectFailed, "cannot connect to " + where + ": " + e.what());
  } catch (const ClientError& e) {
    // Messages from Resolve and ConnectWithin do not name the target, so they are wrapped here
    // with host and port.
    throw ClientError(ErrorKind::ConnectFailed, "cannot connect to " + where + ": " + e.what());
  }
  reader_ = std::make_unique<LineReader>(*socket_);
  try {
    const std::string banner = reader_->ReadLine(timeoutMs_);
    // The length test inside the first StartsWith protects the substr after it, which would throw
    // out_of_range on a banner shorter than the mark.
    if (!StartsWith(banner, kByteOrderMark, kByteOrderMarkLength) ||
        !StartsWith(banner.substr(kByteOrderMarkLength), kBannerPrefix, sizeof kBannerPrefix - 1)) {
      throw ClientError(ErrorKind::NoGreeting, "unexpected greeting " + Shown(banner));
    }
    seed_ = ParseChallenge(reader_->ReadLine(timeoutMs_));
  } catch (const ClientError& e) {
    reader_.reset();
    SetDescriptor(-1);
    socket_.reset();
    // A timeout or a closed connection during the greeting also becomes NoGreeting: something
    // accepted the connection but did not speak this protocol. The session is taken down first, so
    // the object is left unconnected.
    throw ClientError(ErrorKind::NoGreeting, where + " did not greet as a Kestrova server: " + e.what());
  }
}

void KestrovaClient::Login(const std::string& password) {
  RequireConnected();
  // The password itself is not sent as such here: AnswerLine makes the answer from it and the seed
  // of this connection's challenge.
  SendLine(AnswerLine(password, seed_));
  const std::string status = reader_->ReadLine(timeoutMs_);
  if (status == kStatusError) {
    throw ClientError(ErrorKind::AuthError, "the server refused the login (\"AuthStatus ERROR\")");
  }
  if (status == kStatusWrongPassword) {
    throw ClientError(ErrorKind::WrongPassword, "wrong password");
  }
  if (status != kStatusOk) {
    throw ClientError(ErrorKind::Protocol, "unexpected login status " + Shown(status));
  }
  // RepCount follows a successful login unasked and has to be read before anything else. The count
  // is kept for the session, and the board checks below rest on it.
  boardCount_ = ParseRepCount(reader_->ReadLine(timeoutMs_));
  lastStates_.clear();
  // With no board present the server sends no RepState line at all. Bytes
  // already held can only be that line; otherwise a GetCount marks its end.
  if (reader_->Pending() > 0) {
    lastStates_ = ParseRepState(reader_->ReadLine(timeoutMs_));
  } else {
    SendBytes(std::string(protocol::kGetCount) + "\n");
    // Returns at once when no board is present, since the fence is then the only line. A RepState
    // line that was merely late comes before the fence and is parsed below.
    std::vector<std::string> lines = ReadUntilFence(protocol::kRepCount, 1);
    lines.pop_back();  // the fence
    for (const std::string& line : lines) lastStates_ = ParseRepState(line);
  }
  present_.clear();
  for (const BoardState& entry : lastStates_) {
    present_.push_back(entry.board);
  }
  // present_ is kept sorted and without duplicates, because IsPresent searches it by halves and
  // SetPresent finds its insertion point the same way.
  std::sort(present_.begin(), present_.end());
  present_.erase(std::unique(present_.begin(), present_.end()), present_.end());
  // Set last, so that an error in one of the steps above leaves the client not logged in.
  loggedIn_ = true;
}

void KestrovaClient::Open(const std::string& host, unsigned short port, const std::string& password) {
  Connect(host, port);
  Login(password);
}

bool KestrovaClient::IsPresent(int board) const { return std::binary_search(present_.begin(), present_.end(), board); }

void KestrovaClient::RequireConnected() const {
  if (!socket_ || !reader_) {
    throw ClientError(ErrorKind::Closed, "not connected");
  }
}

// Judges by the presence last learnt from a reply, without asking the server. A board that has
// gone since then passes here.
void KestrovaClient::RequirePresent(int board) const {
  if (board < 0 || board >= boardCount_ || board > kHighestAddressableBoard) {
    throw ClientError(ErrorKind::BadRequest, "no board " + std::to_string(board));
  }
  if (!IsPresent(board)) {
    throw ClientError(ErrorKind::BadRequest, "board " + std::to_string(board) + " is not connected to the server");
  }
}

void KestrovaClient::RequireConfigured(int board) const {
  if (board < 0 || board >= boardCount_ || board > kHighestAddressableBoard) {
    throw ClientError(ErrorKind::BadRequest, "no board " + std::to_string(board));
  }
}

void KestrovaClient::SetPresent(int board, bool present) {
  // The insertion point found by lower_bound keeps the order: adding 3 to 1, 4 puts it before 4.
  // Setting what is already known changes nothing, so there are no duplicates.
  const auto at = std::lower_bound(present_.begin(), present_.end(), board);
  const bool known = at != present_.end() && *at == board;
  if (present && !known) present_.insert(at, board);
  if (!present && known) present_.erase(at);
}

void KestrovaClient::RequireRelay(int relay) {
  if (relay < 0 || relay >= kRelaysPerBoard) {
    throw ClientError(ErrorKind::BadRequest, "no relay " + std::to_string(relay));
  }
}

void KestrovaClient::SendLine(const std::string& line) {
  // A line feed inside the line would reach the server as two commands, and the replies read
  // afterwards would no longer match the requests.
  if (line.find('\n') != std::string::npos || line.size() > kMaxLineSent) {
    throw ClientError(ErrorKind::BadRequest, "a command line must be shorter than " + std::to_string(kMaxLineSent) +
                                                 " bytes and hold no line feed");
  }
  SendBytes(line + "\n");
}

void KestrovaClient::SendBytes(const std::string& bytes) {
  RequireConnected();
  try {
    socket_->send(bytes.data(), static_cast<int>(bytes.size()));
  } catch (const SocketException& e) {
    throw ClientError(ErrorKind::Closed, std::string("connection lost: ") + e.what());
  }
}

std::string KestrovaClient::ReadLine() {
  RequireConnected();
  return reader_->ReadLine(timeoutMs_);
}

// Updates or adds, but never removes: a reply about some boards says nothing of the rest.
// ReplacePresent is the one that also drops boards.
void KestrovaClient::Remember(const std::vector<BoardState>& states) {
  for (const BoardState& entry : states) {
    auto known = std::find_if(lastStates_.begin(), lastStates_.end(),
                              [&](const BoardState& s) { return s.board == entry.board; });
    if (known != lastStates_.end()) {
      known->state = entry.state;
    } else {
      lastStates_.push_back(entry);
    }
  }
}

// The reply of a set command lists every board present, so it also tells
// which boards have gone or come back.
std::vector<BoardState> KestrovaClient::ReadStateReply() {
  const std::string line = ReadLine();
  // Checked before parsing, so that a reply with another word is reported as unexpected and not as
  // malformed.
  if (!IsReply(line, protocol::kRepState)) {
    throw ClientError(ErrorKind::Protocol, "expected a RepState reply, got " + Shown(line));
  }
  std::vector<BoardState> states = ParseRepState(line);
  ReplacePresent(states);
  return states;
}

// For a list that names every board present. With boards 0 and 2 known and a list of board 0
// alone, board 2 leaves both present_ and lastStates_. present_ has to be rebuilt first, because
// the removal below asks IsPresent.
void KestrovaClient::ReplacePresent(const std::vector<BoardState>& states) {
  present_.clear();
  for (const BoardState& entry : states) SetPresent(entry.board, true);
  lastStates_.erase(
      std::remove_if(lastStates_.begin(), lastStates_.end(), [&](const BoardState& s) { return !IsPresent(s.board); }),
      lastStates_.end());
  Remember(states);
}

// While watching, a pushed line may come before the reply; the fence shows
// whether any RepState came at all, and the newest one is the state after
// the command or later.
std::vector<BoardState> KestrovaClient::StateCommand(const std::string& line) {
  if (!watching_) {
    SendLine(line);
    return ReadStateReply();
  }
  // The counter and not newsStates_ tells whether a line came, as newsStates_ may still hold one
  // pushed before this command.
  const std::uint64_t before = statesRead_;
  Exchange(line);
  // The fence has arrived without a RepState before it, so this is thrown at once and not after
  // the full timeout, although the kind is Timeout.
  if (statesRead_ == before) {
    throw ClientError(ErrorKind::Timeout, "the server did not answer " + Shown(line));
  }
  std::vector<BoardState> states = ParseRepState(*newsStates_);
  // The line is used up here, so TakeNews does not offer the same state again.
  newsStates_.reset();
  ReplacePresent(states);
  return states;
}

int KestrovaClient::GetCount() {
  // While watching, pushed lines may come before the count. Request sets them aside, where a plain
  // ReadLine would take one for the reply. The count kept from the login is not changed on either
  // way.
  if (watching_) return ParseRepCount(Request({protocol::kGetCount}, protocol::kRepCount).back());
  SendLine(protocol::kGetCount);
  return ParseRepCount(ReadLine());
}

// Boards that are absent are left out of the reply, and a list of absent
// boards gets none; the exchange's fence tells where the reply ends.
std::vector<BoardState> KestrovaClient::GetState(const std::vector<int>& boards) {
  for (int board : boards) {
    RequireConfigured(board);
  }
  std::vector<BoardState> states;
  // The boards are asked for in slices: 256 of them go as 200 and then 56. An empty list sends
  // nothing and returns an empty result.
  for (std::size_t first = 0; first < boards.size(); first += kBoardsPerStateRequest) {
    const std::size_t count = std::min(kBoardsPerStateRequest, boards.size() - first);
    const std::vector<int> asked(boards.begin() + static_cast<std::ptrdiff_t>(first),
                                 boards.begin() + static_cast<std::ptrdiff_t>(first + count));
    if (watching_) {
      // The newest line may be a pushed one of every present board.
      const std::uint64_t before = statesRead_;
      // RepState lines have been set aside as news and the fence is removed, so a line that is
      // left over belongs to no request.
      if (!Exchange(protocol::CommandLine(protocol::kGetState, asked)).empty()) {
        throw ClientError(ErrorKind::Protocol, "an unexpected reply to GetState");
      }
      std::vector<BoardState> newest;
      if (statesRead_ != before) newest = ParseRepState(*newsStates_);
      newsStates_.reset();
      // The newest line may name boards that were not asked for, so the result is picked in the
      // order of the request. A board missing from it is marked absent, and all of the slice are
      // when no line came.
      for (int board : asked) {
        auto found = std::find_if(newest.begin(), newest.end(), [&](const BoardState& s) { return s.board == board; });
        SetPresent(board, found != newest.end());
        if (found != newest.end()) states.push_back(*found);
      }
      continue;
    }
    SendBytes(protocol::CommandLine(protocol::kGetState, asked) + "\n" + protocol::kGetCount + "\n");
    const std::string line = ReadLine();
    std::vector<BoardState> part;
    // RepCount as the first line means that GetState got no answer, so none of the boards is
    // present. It is then the fence itself, and reading another line would wait for nothing.
    if (!IsReply(line, protocol::kRepCount)) {
      if (!IsReply(line, protocol::kRepState)) {
        throw ClientError(ErrorKind::Protocol, "expected a RepState reply, got " + Shown(line));
      }
      part = ParseRepState(line);
      ParseRepCount(ReadLine());  // the fence
    }
    std::size_t next = 0;
    // The reply keeps the order of the request and skips absent boards, so one pass matches the
    // two. Asked for 0, 2, 5 and told of 0, 5: board 0 matches, 2 is marked absent, 5 matches and
    // next ends at 2, the size of part.
    for (std::size_t i = 0; i < count; ++i) {
      const bool listed = next < part.size() && part[next].board == boards[first + i];
      SetPresent(boards[first + i], listed);
      if (listed) ++next;
    }
    // An entry that was not matched is a board not asked for or out of order, and the reply cannot
    // be relied on.
    if (next != part.size()) {
      throw ClientError(ErrorKind::Protocol, "the RepState reply does not list the boards asked for");
    }
    Remember(part);
    states.insert(states.end(), part.begin(), part.end());
  }
  // The watching branch above leaves its slice before the Remember call there, so its states are
  // stored here in one go.
  if (watching_) Remember(states);
  return states;
}

std::vector<BoardState> KestrovaClient::GetStateAll() {
  std::vector<int> boards;
  for (int board = 0; board < boardCount_ && board <= kHighestAddressableBoard; ++board) {
    boards.push_back(board);
  }
  return GetState(boards);
}

// An empty list sends the bare word and takes the rows as they come. When no RepBoard line arrives
// before the fence, the result is empty and not an error.
std::vector<BoardLink> KestrovaClient::GetBoard(const std::vector<int>& boards) {
  for (int board : boards) {
    RequireConfigured(board);
  }
  const std::uint64_t before = linksRead_;
  std::vector<std::string> lines =
      Exchange(boards.empty() ? std::string(protocol::kGetBoard) : protocol::CommandLine(protocol::kGetBoard, boards));
  std::vector<BoardLink> rows;
  if (watching_ && linksRead_ != before) {
    // The newest line, which may be a pushed one of every configured board.
    const std::vector<BoardLink> newest = ParseRepBoard(*newsLinks_);
    newsLinks_.reset();
    for (const BoardLink& link : newest) {
      if (boards.empty() || std::find(boards.begin(), boards.end(), link.board) != boards.end()) rows.push_back(link);
    }
  }
  // While watching, RepBoard lines went to the news and were handled above, so a line found here
  // is a stray one. Otherwise these lines are the reply itself.
  for (const std::string& line : lines) {
    if (!IsReply(line, protocol::kRepBoard)) {
      throw ClientError(ErrorKind::Protocol, "expected a RepBoard reply, got " + Shown(line));
    }
    const std::vector<BoardLink> part = ParseRepBoard(line);
    rows.insert(rows.end(), part.begin(), part.end());
  }
  return rows;
}

std::vector<std::string> KestrovaClient::ReadUntilFence(const char* fence, int fences) {
  RequireConnected();
  // One deadline for the whole reply. With a timeout per line, a server that keeps sending could
  // hold the caller without end.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  std::size_t count = 0;
  int seen = 0;
  for (;;) {
    const int left = RemainingMs(deadline);
    if (left == 0) {
      throw ClientError(ErrorKind::Timeout,
                        "no complete reply from the server within " + std::to_string(timeoutMs_) + " ms");
    }
    std::string line = reader_->ReadLine(left);
    // seen grows only on lines that carry the fence word, because the && stops before the
    // increment otherwise. With fences at 2 the first such line is kept as a reply and the second
    // ends the loop.
    const bool last = IsReply(line, fence) && ++seen == fences;
    bytes += line.size() + 1;
    // Counted before news is set aside, so pushed lines use up the same allowance and cannot keep
    // the loop going past it.
    if (++count > kMaxReplyLines || bytes > kMaxReplyBytes) {
      throw ClientError(ErrorKind::Protocol, "a reply longer than " + std::to_string(kMaxReplyLines) + " lines or " +
                                                 std::to_string(kMaxReplyBytes) + " bytes");
    }
    // The closing line is never set aside, even when its word is one that KeepNews takes, because
    // the caller expects the fence as the last element.
    if (!last && watching_ && KeepNews(line)) continue;
    lines.push_back(std::move(line));
    if (last) {
      return lines;
    }
  }
}

std::vector<std::string> KestrovaClient::Request(const std::vector<std::string>& lines, const char* fence, int fences) {
  std::string bytes;
  for (const std::string& line : lines) {
    if (line.find('\n') != std::string::npos || line.size() > kMaxLineSent) {
      // SendLine throws for such a line. Nothing has been sent at this point, since the lines go
      // out together after the loop, so a refused request leaves the connection in step.
      SendLine(line);  // refuses it
    }
    bytes += line + "\n";
  }
  SendBytes(bytes);
  return ReadUntilFence(fence, fences);
}

void KestrovaClient::SetDescriptor(int descriptor) {
  std::lock_guard<std::mutex> lock(interruptMutex_);
  descriptor_ = descriptor;
  // Covers an Interrupt that came while there was no descriptor yet: the new connection is shut
  // down as soon as it is made known. Connect does not clear interrupted_.
  if (interrupted_ && descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

// Meant to work while another thread waits in a read: the shutdown ends that wait, and the reader
// reports the connection as closed. The descriptor is only shut down here, since closing it is
// left to the socket object. The mutex covers descriptor_ and interrupted_, not the rest of the
// client.
void KestrovaClient::Interrupt() {
  std::lock_guard<std::mutex> lock(interruptMutex_);
  interrupted_ = true;
  if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

std::vector<std::string> KestrovaClient::Exchange(const std::string& line) {
  if (line.find('\n') != std::string::npos || line.size() > kMaxLineSent) {
    SendLine(line);  // refuses it
  }
  // The server takes a line's first eight bytes as its command word.
  const bool isCount = line.compare(0, kWordLength, protocol::kGetCount) == 0;
  // A GetCount passed in as line brings a RepCount of its own before the fence's. Stopping at the
  // first would leave the second unread, and the next command would take it for its reply.
  std::vector<std::string> lines = Request({line, protocol::kGetCount}, protocol::kRepCount, isCount ? 2 : 1);
  lines.pop_back();  // the fence
  return lines;
}

// Pushed changes --------------------------------------------------------------

// A server without GetBoard predates pushed lines: watching it would only
// change how its replies are read.
void KestrovaClient::Watch(bool on) {
  SendLine(protocol::CommandLine(protocol::kSetWatch, {on ? 1 : 0}));
  // Before LearnDialect has run it is not known whether the server has GetBoard, so watching is
  // then taken as on.
  watching_ = on && (!dialectLearned_ || hasGetBoard_);
  if (!watching_) {
    // News left from watching would otherwise be handed out later as if it were fresh.
    newsStates_.reset();
    newsLinks_.reset();
  }
}

// Only the newest line of each word is kept, unparsed, and replaces an older one that nobody took.
// The counters go on growing when the line is used, so a caller can compare them across an
// exchange.
bool KestrovaClient::KeepNews(const std::string& line) {
  if (IsReply(line, protocol::kRepState)) {
    newsStates_ = line;
    ++statesRead_;
    return true;
  }
  if (IsReply(line, protocol::kRepBoard)) {
    newsLinks_ = line;
    ++linksRead_;
    return true;
  }
  return false;
}

// Reads at most one line, for use between exchanges. False means that none was complete in time;
// the news itself is fetched with TakeNews.
bool KestrovaClient::ReadPushed(int timeoutMs) {
  RequireConnected();
  std::optional<std::string> line = reader_->ReadLineWithin(timeoutMs);
  if (!line) return false;
  // No request is open here, so a line that is not news would be a leftover that throws later
  // replies out of step.
  if (!watching_ || !KeepNews(*line)) {
    throw ClientError(ErrorKind::Protocol, "an unasked line from the server " + Shown(*line));
  }
  pushSeen_ = true;
  return true;
}

// Lines already in the reader's buffer do not make the socket readable. Whoever waits on
// Descriptor() has to ask this first, or a line could lie there until more bytes arrive.
bool KestrovaClient::LineHeld() const { return reader_ && reader_->LineHeld(); }

PushedNews KestrovaClient::TakeNews() {
  PushedNews news;
  // Reset first: a malformed line is not offered again.
  std::optional<std::string> states = std::move(newsStates_);
  std::optional<std::string> links = std::move(newsLinks_);
  // Moving from an optional leaves it holding an emptied string, so the resets are needed to mark
  // the news as taken.
  newsStates_.reset();
  newsLinks_.reset();
  if (links) news.links = ParseRepBoard(*links);
  if (states) {
    news.states = ParseRepState(*states);
    ReplacePresent(*news.states);
  }
  return news;
}

int KestrovaClient::Descriptor() const { return socket_ ? socket_->getDescriptor() : -1; }

// Dialect ---------------------------------------------------------------------

void KestrovaClient::LearnDialect() {
  // Careful defaults: GetBoard and GetTimer count as missing until the server has answered them.
  // SetRelay is taken as known, because trying it would switch a relay; SwitchRelay finds out on
  // first use.
  hasGetBoard_ = false;
  hasSetRelay_ = true;
  hasGetTimer_ = false;
  dialectLearned_ = true;
  dialectCount_ = std::min(boardCount_, kHighestAddressableBoard + 1);
  // A copy from this moment. Polls of a server without GetBoard go on asking for these boards,
  // whatever present_ becomes later.
  dialectPresent_ = present_;
  // Without a board there is no index 0 to ask about, so the words stay marked as missing.
  if (dialectCount_ == 0) return;
  const std::uint64_t before = linksRead_;
  for (const std::string& line : Exchange(protocol::CommandLine(protocol::kGetBoard, {0}))) {
    if (IsReply(line, protocol::kRepBoard)) hasGetBoard_ = true;
  }
  // While watching, the RepBoard line goes to the news and not into the lines returned, so the
  // counter has to be looked at too.
  if (linksRead_ != before) hasGetBoard_ = true;
  // A server that knows the word always answers it, even with nothing pending.
  for (const std::string& line : Exchange(protocol::CommandLine(protocol::kGetTimer, {0}))) {
    if (IsReply(line, protocol::kRepTimer)) hasGetTimer_ = true;
  }
}

// RepBoard, which lists every configured board, ends the answer (RepTimer
// where the server lacks GetBoard); the reply's bounds in length and time
// make a server that never sends it break the exchange instead of holding it.
BoardsPoll KestrovaClient::PollBoards() {
  BoardsPoll poll;
  // The poll works from what LearnDialect stored, so that has to run first. Its result goes to the
  // caller alone: present_ and lastStates_ are not updated by a poll.
  if (dialectCount_ == 0) return poll;
  if (!hasGetBoard_ && dialectPresent_.empty()) return poll;
  // With neither word known there is nothing to use as a fence among the poll's own commands, so
  // one GetState is answered by one line.
  if (!hasGetBoard_ && !hasGetTimer_) {
    SendLine(protocol::CommandLine(protocol::kGetState, dialectPresent_));
    poll.states = ParseRepState(ReadLine());
    return poll;
  }
  if (watching_) return PollWatched();
  std::vector<std::string> request;
  const char* fence = protocol::kRepBoard;
  if (hasGetBoard_) {
    // Boards 0 to dialectCount_ - 1, absent ones included, so that a board that comes back shows
    // up again.
    std::vector<int> all(static_cast<std::size_t>(dialectCount_));
    std::iota(all.begin(), all.end(), 0);
    request.push_back(protocol::CommandLine(protocol::kGetState, all));
    if (hasGetTimer_) request.emplace_back(protocol::kGetTimer);
    // GetBoard goes last because its reply is the fence. Placed earlier, it would end the reading
    // while RepState or RepTimer is still to come.
    request.push_back(protocol::CommandLine(protocol::kGetBoard, all));
  } else {
    request.push_back(protocol::CommandLine(protocol::kGetState, dialectPresent_));
    request.emplace_back(protocol::kGetTimer);
    fence = protocol::kRepTimer;
  }
  std::vector<std::string> lines = Request(request, fence);
  if (hasGetBoard_) {
    protocol::Parsed<std::vector<BoardLink>> links = protocol::ParseRepBoard(lines.back());
    if (!links.ok()) throw ClientError(ErrorKind::Protocol, "a malformed RepBoard reply");
    poll.links = std::move(links.value);
    poll.hasLinks = true;
    lines.pop_back();
  }
  // RepState may be missing, which means that no board is present and leaves poll.states as it was
  // made. A line with another word shows that replies and requests no longer match.
  for (const std::string& line : lines) {
    if (hasGetTimer_ && IsReply(line, protocol::kRepTimer)) {
      poll.timers = ParseRepTimer(line);
      poll.hasTimers = true;
    } else if (IsReply(line, protocol::kRepState)) {
      poll.states = ParseRepState(line);
    } else {
      throw ClientError(ErrorKind::Protocol, "an unexpected reply to a poll");
    }
  }
  if (hasGetTimer_ && !poll.hasTimers) throw ClientError(ErrorKind::Protocol, "a poll without its RepTimer reply");
  return poll;
}

// While watching, RepBoard may be pushed, so GetCount ends the exchange and
// the newest RepState and RepBoard read are the poll's (a pushed line is
// never older than the reply it came before).
BoardsPoll KestrovaClient::PollWatched() {
  BoardsPoll poll;
  std::vector<int> all(static_cast<std::size_t>(dialectCount_));
  std::iota(all.begin(), all.end(), 0);
  std::vector<std::string> request{protocol::CommandLine(protocol::kGetState, all)};
  if (hasGetTimer_) request.emplace_back(protocol::kGetTimer);
  request.push_back(protocol::CommandLine(protocol::kGetBoard, all));
  request.emplace_back(protocol::kGetCount);
  const std::uint64_t statesBefore = statesRead_;
  const std::uint64_t linksBefore = linksRead_;
  std::vector<std::string> lines = Request(request, protocol::kRepCount);
  lines.pop_back();  // the fence
  // GetBoard is answered for every configured board, so unlike RepState its line may not be
  // missing. The check also guards the use of newsLinks_ below.
  if (linksRead_ == linksBefore) throw ClientError(ErrorKind::Protocol, "a poll without its RepBoard reply");
  poll.links = ParseRepBoard(*newsLinks_);
  poll.hasLinks = true;
  // No RepState at all: no board is present.
  if (statesRead_ != statesBefore) poll.states = ParseRepState(*newsStates_);
  // The poll has used both lines, so TakeNews will not report the same changes a second time.
  newsLinks_.reset();
  newsStates_.reset();
  for (const std::string& line : lines) {
    if (!hasGetTimer_ || !IsReply(line, protocol::kRepTimer)) {
      throw ClientError(ErrorKind::Protocol, "an unexpected reply to a poll");
    }
    poll.timers = ParseRepTimer(line);
    poll.hasTimers = true;
  }
  if (hasGetTimer_ && !poll.hasTimers) throw ClientError(ErrorKind::Protocol, "a poll without its RepTimer reply");
  return poll;
}

// Gives the parser's result as it is, so a malformed RepState shows in the reply's status instead
// of throwing. Without a RepState before the fence a default StateReply is returned. Connection
// errors and broken exchanges still throw.
StateReply KestrovaClient::Command(const std::string& line) {
  if (watching_) {
    const std::uint64_t before = statesRead_;
    Exchange(line);
    if (statesRead_ == before) return StateReply{};
    StateReply reply = protocol::ParseRepState(*newsStates_);
    newsStates_.reset();
    return reply;
  }
  std::vector<std::string> lines;
  if (!hasGetBoard_ || dialectCount_ == 0) {
    lines = Exchange(line);
  } else {
    // GetBoard for board 0 serves as the fence here. Without the word, or without a board to ask
    // about, Exchange uses GetCount instead.
    lines = Request({line, protocol::CommandLine(protocol::kGetBoard, {0})}, protocol::kRepBoard);
    lines.pop_back();  // the fence
  }
  for (const std::string& reply : lines) {
    if (IsReply(reply, protocol::kRepState)) return protocol::ParseRepState(reply);
  }
  return StateReply{};
}

// No answer to SetRelay: a server without it, or the board just went. The
// whole state with that one bit changed tells which.
StateReply KestrovaClient::SwitchRelay(int board, int relay, bool on, std::uint8_t state) {
  const bool triedSetRelay = hasSetRelay_;
  if (triedSetRelay) {
    StateReply reply = Command(protocol::CommandLine(protocol::kSetRelay, {board, relay, on ? 1 : 0}));
    if (reply.status != protocol::ReplyStatus::OtherWord) return reply;
  }
  const auto bit = static_cast<std::uint8_t>(1U << relay);
  // Switching relay 1 on in state 0x05 gives the bit 0x02 and the new state 0x07. Switching relay
  // 2 off in 0x05 clears the bit 0x04 and gives 0x01.
  const auto next = static_cast<std::uint8_t>(on ? (state | bit) : (state & ~bit));
  StateReply reply = Command(protocol::CommandLine(protocol::kSetState, {board, next}));
  // SetRelay is given up only when SetState did work on the same board. If both went unanswered,
  // the board may simply be gone, and SetRelay is tried again next time.
  if (reply.ok() && triedSetRelay) hasSetRelay_ = false;
  return reply;
}

std::vector<BoardNames> KestrovaClient::NamesBatch(const std::vector<int>& boards) {
  const std::vector<std::string> lines = Exchange(protocol::CommandLine(protocol::kGetNames, boards));
  std::vector<BoardNames> names;
  for (const std::string& line : lines) {
    names.push_back(ParseRepNames(line));
    const std::size_t k = names.size() - 1;
    // The reply may be shorter than the request but must be its beginning, entry by entry.
    // GetNames relies on this when it goes on after the last board it got.
    if (k >= boards.size() || names[k].board != boards[k]) {
      throw ClientError(ErrorKind::Protocol, "the RepNames reply does not list the boards asked for");
    }
  }
  return names;
}

std::vector<BoardNames> KestrovaClient::GetNames(const std::vector<int>& boards) {
  for (int board : boards) {
    if (board < 0 || board >= boardCount_ || board > kHighestAddressableBoard) {
      throw ClientError(ErrorKind::BadRequest, "no board " + std::to_string(board));
    }
  }
  std::vector<BoardNames> names;
  std::size_t next = 0;
  while (next < boards.size()) {
    const std::size_t count = std::min(kNamesPerRequest, boards.size() - next);
    const std::vector<int> batch(boards.begin() + static_cast<std::ptrdiff_t>(next),
                                 boards.begin() + static_cast<std::ptrdiff_t>(next + count));
    // A reply stops before a piece that would overflow the server's reply
    // buffer; the boards left out are asked for again.
    std::vector<BoardNames> got = NamesBatch(batch);
    // Without progress the loop would ask for the same boards for ever. Nothing for the first
    // board of a batch means that this board alone is the obstacle.
    if (got.empty()) {
      throw ClientError(ErrorKind::Protocol,
                        "the names of board " + std::to_string(batch[0]) + " do not fit in one reply");
    }
    // Moves on by what came, not by what was asked: 10 boards asked for and 7 received makes the
    // next batch start at the eighth.
    next += got.size();
    for (BoardNames& entry : got) {
      names.push_back(std::move(entry));
    }
  }
  return names;
}

std::vector<BoardNames> KestrovaClient::GetNamesAll() {
  std::vector<int> boards;
  for (int board = 0; board < boardCount_ && board <= kHighestAddressableBoard; ++board) {
    boards.push_back(board);
  }
  return GetNames(boards);
}

std::vector<BoardState> KestrovaClient::SetState(int board, std::uint8_t state) {
  // Checked first because a command for an absent board could go unanswered and cost the full
  // timeout. The other switching commands below do the same.
  RequirePresent(board);
  return StateCommand(protocol::CommandLine(protocol::kSetState, {board, state}));
}

std::vector<BoardState> KestrovaClient::Press(int board, int relay) {
  RequirePresent(board);
  RequireRelay(relay);
  return StateCommand(protocol::CommandLine(protocol::kSetPress, {board, relay}));
}

std::vector<BoardState> KestrovaClient::Release(int board, int relay) {
  RequirePresent(board);
  RequireRelay(relay);
  return StateCommand(protocol::CommandLine(protocol::kSetRelease, {board, relay}));
}

std::vector<BoardState> KestrovaClient::SetRelay(int board, int relay, bool on) {
  RequirePresent(board);
  RequireRelay(relay);
  return StateCommand(protocol::CommandLine(protocol::kSetRelay, {board, relay, on ? 1 : 0}));
}

std::vector<BoardState> KestrovaClient::Pulse(int board, int relay, int tenths) {
  RequirePresent(board);
  RequireRelay(relay);
  if (tenths < 1 || tenths > kMaxPulseTenths) {
    throw ClientError(ErrorKind::BadRequest,
                      "a pulse lasts 1 to 255 tenths of a second, not " + std::to_string(tenths));
  }
  return StateCommand(protocol::CommandLine(protocol::kSetPulse, {board, relay, tenths}));
}

std::vector<BoardState> KestrovaClient::SetTimer(int board, int relay, bool value, int seconds) {
  RequirePresent(board);
  RequireRelay(relay);
  // The bounds are cast to int so that a negative seconds is compared as a negative number and
  // refused. The upper bound is seven days: 7 times 86400 is 604800.
  if (seconds < static_cast<int>(protocol::kMinTimerSeconds) ||
      seconds > static_cast<int>(protocol::kMaxTimerSeconds)) {
    throw ClientError(ErrorKind::BadRequest, "a timer lasts 1 to 604800 seconds, not " + std::to_string(seconds));
  }
  return StateCommand(protocol::CommandLine(protocol::kSetTimer, {board, relay, value ? 1 : 0, seconds}));
}

std::vector<PendingSwitch> KestrovaClient::GetTimers(const std::vector<int>& boards) {
  for (int board : boards) RequireConfigured(board);
  const std::vector<std::string> lines =
      Request({protocol::CommandLine(protocol::kGetTimer, boards)}, protocol::kRepTimer);
  return ParseRepTimer(lines.back());
}

void KestrovaClient::SetActor(const std::string& actor) {
  // A blank would split the actor into two words of the command line. An empty actor is allowed
  // and sends the bare word, and no reply is read in either case.
  if (!actor.empty() && !protocol::IsActorText(actor)) {
    throw ClientError(ErrorKind::BadRequest, "an actor is 1 to " + std::to_string(protocol::kMaxActorLength) +
                                                 " printable characters without blanks");
  }
  SendLine(actor.empty() ? std::string(protocol::kSetActor) : std::string(protocol::kSetActor) + " " + actor);
}

// A server that knows the word always ends its reply with the end mark; one
// that does not sends nothing before the fence's RepCount.
std::optional<std::vector<AuditEntry>> KestrovaClient::GetAudit(int count, std::optional<int> board,
                                                                std::optional<int> relay) {
  if (count < 1 || count > protocol::kMaxAuditCount) {
    throw ClientError(ErrorKind::BadRequest,
                      "a history request is for 1 to " + std::to_string(protocol::kMaxAuditCount) + " entries");
  }
  std::vector<int> numbers{count};
  if (board) {
    RequireConfigured(*board);
    numbers.push_back(*board);
    // A relay means something only together with its board, as the numbers are told apart by
    // position. A relay given without a board is left out of the request.
    if (relay) {
      RequireRelay(*relay);
      numbers.push_back(*relay);
    }
  }
  const std::vector<std::string> lines = Exchange(protocol::CommandLine(protocol::kGetAudit, numbers));
  // nullopt stands for a server without the word, while an empty vector means that it has no
  // matching entries and sent just the end mark.
  if (lines.empty()) return std::nullopt;
  std::vector<AuditEntry> entries;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::optional<AuditEntry> entry = ParseRepAudit(lines[k]);
    if (!entry) {
      // The end mark must be the last line before the fence, since lines after it would belong to
      // no request.
      if (k + 1 != lines.size()) throw ClientError(ErrorKind::Protocol, "a RepAudit end mark before the last line");
      return entries;
    }
    entries.push_back(std::move(*entry));
  }
  // Entries without an end mark may be a cut reply, so they are refused rather than returned as
  // complete.
  throw ClientError(ErrorKind::Protocol, "a GetAudit reply without its end mark");
}

std::optional<std::vector<ScheduleRun>> KestrovaClient::GetSchedules() {
  const std::vector<std::string> lines = Exchange(protocol::kGetSched);
  // The reply has the same form as that of GetAudit: no line at all is a server without the word,
  // and the end mark alone is a server without schedules.
  if (lines.empty()) return std::nullopt;
  std::vector<ScheduleRun> runs;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::optional<ScheduleRun> run = ParseRepSched(lines[k]);
    if (!run) {
      if (k + 1 != lines.size()) throw ClientError(ErrorKind::Protocol, "a RepSched end mark before the last line");
      return runs;
    }
    runs.push_back(std::move(*run));
  }
  throw ClientError(ErrorKind::Protocol, "a GetSched reply without its end mark");
}

}  // namespace kestrova
