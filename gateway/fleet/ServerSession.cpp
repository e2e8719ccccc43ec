// ServerSession: see ServerSession.h.
#include "ServerSession.h"

#include <algorithm>
#include <chrono>

#include "GatewayLog.h"
#include "KestrovaClient.h"

namespace kestrova::gateway {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kWordLength = 8;
// Board numbers in command lines are read as bytes by the server.
constexpr int kAddressableBoards = 256;
constexpr int kMaxTenths = 255;
// Check's relay for commands on a whole board.
constexpr int kNoRelay = -1000;

// " 0 1 ... count-1": every board by its index.
std::string AllIndices(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += " " + std::to_string(i);
  return text;
}

std::string Words(const char* word, std::initializer_list<int> numbers) {
  std::string line = word;
  for (int n : numbers) line += " " + std::to_string(n);
  return line;
}

// Reads " <decimal>" at pos, at most max; false when there is none.
bool ReadNumber(const std::string& text, std::size_t* pos, unsigned long max, unsigned long* value) {
  if (*pos >= text.size() || text[*pos] != ' ') return false;
  std::size_t at = *pos + 1;
  const std::size_t start = at;
  unsigned long number = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 10) {
    number = number * 10 + static_cast<unsigned long>(text[at] - '0');
    ++at;
  }
  if (at == start || number > max) return false;
  *pos = at;
  *value = number;
  return true;
}

void Derive(ServerInfo* model) {
  for (BoardInfo& board : model->boards) {
    board.available = model->online && board.link == Link::Answering;
    for (int n = 0; n < kRelays; ++n) {
      board.relays[static_cast<std::size_t>(n)].on = (board.state >> n) & 1U;
      board.relays[static_cast<std::size_t>(n)].momentary = (board.mask >> n) & 1U;
    }
  }
}

void ApplyStates(const std::vector<BoardState>& states, ServerInfo* model) {
  for (const BoardState& entry : states) {
    if (entry.board >= 0 && static_cast<std::size_t>(entry.board) < model->boards.size()) {
      model->boards[static_cast<std::size_t>(entry.board)].state = entry.state;
    }
  }
}

}  // namespace

// The words of a server that prints nothing on its console for them, so
// that a poll four times a second leaves its log alone. A server without
// GetBoard is polled for the boards present at login (it never loses one).
struct ServerDialect {
  bool hasGetBoard = false;
  int count = 0;             // configured boards, at most 256
  std::vector<int> present;  // for a server without GetBoard
};

struct ServerSession::Poll {
  std::vector<BoardState> states;
  std::vector<BoardLink> links;
  bool hasLinks = false;  // false: the server does not know GetBoard
};

namespace {

std::string Indices(const std::vector<int>& boards) {
  std::string text;
  for (int board : boards) text += " " + std::to_string(board);
  return text;
}

// One round trip: the states and links of every board. RepBoard, which lists
// every configured board, ends the answer; the client bounds its length and
// time, so a server that never sends it breaks the session instead of
// holding it.
void ReadPoll(KestrovaClient& client, const ServerDialect& dialect, std::vector<BoardState>* states,
              std::vector<BoardLink>* links, bool* hasLinks) {
  if (dialect.count == 0) return;
  if (!dialect.hasGetBoard) {
    if (dialect.present.empty()) return;
    client.SendLine("GetState" + Indices(dialect.present));
    *states = ParseRepState(client.ReadLine());
    return;
  }
  const std::string indices = AllIndices(dialect.count);
  std::vector<std::string> lines = client.Request({"GetState" + indices, "GetBoard" + indices}, "RepBoard");
  if (!ParseRepBoard(lines.back(), links)) throw ClientError(ErrorKind::Protocol, "a malformed RepBoard reply");
  *hasLinks = true;
  lines.pop_back();
  for (const std::string& line : lines) {
    if (!IsReply(line, "RepState")) throw ClientError(ErrorKind::Protocol, "an unexpected reply to a poll");
    *states = ParseRepState(line);
  }
}

// Sends a command line, then a request that is always answered, and returns
// the reply lines before that answer (none when the server skipped the
// command). GetBoard of board 0 serves when the server knows it; GetCount
// otherwise.
std::vector<std::string> FencedExchange(KestrovaClient& client, const ServerDialect& dialect, const std::string& line) {
  if (!dialect.hasGetBoard || dialect.count == 0) return client.Exchange(line);
  std::vector<std::string> lines = client.Request({line, "GetBoard 0"}, "RepBoard");
  lines.pop_back();  // the fence
  return lines;
}

ServerDialect LearnDialect(KestrovaClient& client) {
  ServerDialect dialect;
  dialect.count = std::min(client.BoardCount(), kAddressableBoards);
  dialect.present = client.PresentBoards();
  if (dialect.count == 0) return dialect;
  for (const std::string& line : client.Exchange("GetBoard 0")) {
    if (IsReply(line, "RepBoard")) dialect.hasGetBoard = true;
  }
  return dialect;
}

}  // namespace

bool ParseRepBoard(const std::string& line, std::vector<BoardLink>* links) {
  if (line.size() <= kWordLength || line.compare(0, kWordLength, "RepBoard") != 0 || line[kWordLength] != '\0') {
    return false;
  }
  std::vector<BoardLink> parsed;
  std::size_t pos = kWordLength + 1;
  while (pos < line.size()) {
    unsigned long board = 0, link = 0, mask = 0;
    if (!ReadNumber(line, &pos, 1000000, &board) || !ReadNumber(line, &pos, 2, &link) ||
        !ReadNumber(line, &pos, 255, &mask)) {
      return false;
    }
    parsed.push_back({static_cast<int>(board), static_cast<Link>(link), static_cast<std::uint8_t>(mask)});
  }
  *links = std::move(parsed);
  return true;
}

std::vector<Change> Differences(const ServerInfo& before, const ServerInfo& after) {
  std::vector<Change> changes;
  Change change;
  change.server = after.name;
  if (before.online != after.online || before.boards.size() != after.boards.size()) {
    change.kind = after.online ? Change::Kind::ServerOnline : Change::Kind::ServerOffline;
    changes.push_back(change);
    return changes;
  }
  if (!after.online) return changes;
  for (std::size_t i = 0; i < after.boards.size(); ++i) {
    const BoardInfo& old = before.boards[i];
    const BoardInfo& now = after.boards[i];
    change.board = now.index;
    change.relay = -1;
    if (old.available != now.available) {
      change.kind = now.available ? Change::Kind::BoardAvailable : Change::Kind::BoardUnavailable;
      changes.push_back(change);
    }
    if (!now.available) continue;
    for (int n = 0; n < kRelays; ++n) {
      const bool on = (now.state >> n) & 1U;
      if (old.available && on == (((old.state >> n) & 1U) != 0)) continue;
      change.kind = Change::Kind::RelayState;
      change.relay = n;
      change.on = on;
      changes.push_back(change);
    }
  }
  return changes;
}

ServerSession::ServerSession(ServerSettings server, SessionSettings timing, Report report)
    : server_(std::move(server)), timing_(timing), report_(std::move(report)) {
  model_.name = server_.name;
  published_.name = server_.name;
}

ServerSession::~ServerSession() { Stop(); }

void ServerSession::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void ServerSession::Stop() {
  {
    MutexLock lock(modelMutex_);
    stop_ = true;
  }
  wake_.NotifyAll();
  {
    // Whoever waits on the server (the session thread, a command) stops
    // waiting at once instead of at its time limit.
    MutexLock lock(liveMutex_);
    if (live_ != nullptr) live_->Interrupt();
  }
  if (thread_.joinable()) thread_.join();
}

void ServerSession::DropClient() {
  {
    MutexLock lock(liveMutex_);
    live_ = nullptr;
  }
  client_.reset();
}

bool ServerSession::Stopping() const {
  MutexLock lock(modelMutex_);
  return stop_;
}

ServerInfo ServerSession::Snapshot() const {
  MutexLock lock(modelMutex_);
  return model_;
}

void ServerSession::Run() {
  int backoffMs = timing_.retryMinMs;
  bool first = true;
  while (!Stopping()) {
    if (!first) {
      SleepUntil(Clock::now() + std::chrono::milliseconds(backoffMs));
      backoffMs = std::min(backoffMs * 2, timing_.retryMaxMs);
      if (Stopping()) break;
    }
    first = false;
    if (!Connect()) continue;
    // Only a session that lasted earns a quick reconnection: one that a
    // server breaks again and again is retried ever more slowly.
    const auto began = Clock::now();
    const auto period = std::chrono::milliseconds(timing_.pollMs);
    auto next = Clock::now() + period;
    while (!Stopping()) {
      SleepUntil(next);
      if (Stopping()) break;
      // A late poll starts the next period instead of polling in a burst.
      next = std::max(next + period, Clock::now());
      if (!PollOnce()) break;
    }
    if (Clock::now() - began >= std::chrono::milliseconds(timing_.retryMaxMs)) backoffMs = timing_.retryMinMs;
  }
  SessionHold lock(clientMutex_);
  DropClient();
}

bool ServerSession::Connect() {
  auto client = std::make_unique<KestrovaClient>(timing_.timeoutMs);
  {
    MutexLock lock(liveMutex_);
    live_ = client.get();
  }
  // Stop sets stop_ before it looks at live_: one of the two sees the other.
  if (Stopping()) client->Interrupt();
  ServerDialect dialect;
  ServerInfo fresh;
  fresh.name = server_.name;
  Poll poll;
  try {
    client->Open(server_.host, server_.port, server_.password);
    dialect = LearnDialect(*client);
    const int count = dialect.count;
    const std::vector<BoardNames> names = count > 0 ? client->GetNamesAll() : std::vector<BoardNames>{};
    fresh.boards.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) fresh.boards[static_cast<std::size_t>(i)].index = i;
    for (const BoardNames& entry : names) {
      if (entry.board < 0 || entry.board >= count) continue;
      BoardInfo& board = fresh.boards[static_cast<std::size_t>(entry.board)];
      board.name = entry.name;
      for (int n = 0; n < kRelays; ++n) {
        board.relays[static_cast<std::size_t>(n)].name = entry.relays[static_cast<std::size_t>(n)];
      }
    }
    ReadPoll(*client, dialect, &poll.states, &poll.links, &poll.hasLinks);
  } catch (const ClientError& e) {
    {
      MutexLock lock(liveMutex_);
      live_ = nullptr;
    }
    if (Stopping()) return false;
    if (e.what() != lastProblem_) {
      Complain("server " + server_.name + ": " + e.what() + "; retrying");
      lastProblem_ = e.what();
    }
    return false;
  }
  fresh.online = true;
  ApplyPoll(poll, &fresh);
  const std::size_t boards = fresh.boards.size();
  lastProblem_.clear();
  {
    SessionHold lock(clientMutex_);
    client_ = std::move(client);
    dialect_ = std::make_unique<ServerDialect>(std::move(dialect));
  }
  {
    MutexLock lock(modelMutex_);
    model_ = std::move(fresh);
    hasSetRelay_ = true;
    dirty_ = true;
  }
  // Said only now that the session takes commands: whoever acts on the line
  // (a test, an operator) must not have a command refused as unreachable.
  Say("server " + server_.name + " online (" + std::to_string(boards) + " boards)");
  PublishChanges();
  return true;
}

bool ServerSession::ApplyPoll(const Poll& poll, ServerInfo* model) const {
  ApplyStates(poll.states, model);
  for (BoardInfo& board : model->boards) {
    if (poll.hasLinks) {
      auto found = std::find_if(poll.links.begin(), poll.links.end(),
                                [&](const BoardLink& l) { return l.board == board.index; });
      board.link = found != poll.links.end() ? found->link : Link::NotOpen;
      if (found != poll.links.end()) board.mask = found->mask;
    } else {
      // A server without GetBoard: a board it reports a state for answers.
      const bool present = std::any_of(poll.states.begin(), poll.states.end(),
                                       [&](const BoardState& s) { return s.board == board.index; });
      board.link = present ? Link::Answering : Link::NotOpen;
    }
  }
  Derive(model);
  return true;
}

bool ServerSession::PollOnce() {
  Poll poll;
  std::string problem;
  {
    SessionHold lock(clientMutex_);
    if (!client_) {
      problem = "connection lost";
    } else {
      try {
        ReadPoll(*client_, *dialect_, &poll.states, &poll.links, &poll.hasLinks);
      } catch (const ClientError& e) {
        problem = e.what();
        DropClient();
      }
    }
  }
  if (!problem.empty()) {
    Disconnect(problem);
    return false;
  }
  {
    MutexLock lock(modelMutex_);
    ApplyPoll(poll, &model_);
    dirty_ = true;
  }
  PublishChanges();
  return true;
}

void ServerSession::Disconnect(const std::string& why) {
  {
    SessionHold lock(clientMutex_);
    DropClient();
  }
  {
    MutexLock lock(modelMutex_);
    model_.online = false;
    Derive(&model_);
    dirty_ = true;
  }
  if (!Stopping()) Complain("server " + server_.name + " offline: " + why);
  lastProblem_ = why;
  PublishChanges();
}

void ServerSession::PublishChanges() {
  ServerInfo now;
  {
    MutexLock lock(modelMutex_);
    now = model_;
    dirty_ = false;
  }
  const std::vector<Change> changes = Differences(published_, now);
  published_ = std::move(now);
  if (!changes.empty() && report_) report_(changes);
}

void ServerSession::SleepUntil(Clock::time_point until) {
  MutexLock lock(modelMutex_);
  while (!stop_) {
    if (dirty_) {
      lock.Unlock();
      PublishChanges();
      lock.Lock();
      continue;
    }
    if (wake_.WaitUntil(modelMutex_, until) == std::cv_status::timeout && !stop_ && !dirty_) return;
  }
}

// ---------------------------------------------------------------------------
// Commands

Outcome ServerSession::Check(int board, int relay) const {
  MutexLock lock(modelMutex_);
  if (!model_.online) return Outcome::Unreachable;
  if (board < 0 || static_cast<std::size_t>(board) >= model_.boards.size()) return Outcome::UnknownBoard;
  if (relay != kNoRelay && (relay < 0 || relay >= kRelays)) return Outcome::UnknownRelay;
  if (!model_.boards[static_cast<std::size_t>(board)].available) return Outcome::Unavailable;
  return Outcome::Ok;
}

bool ServerSession::LockClient() { return clientMutex_.try_lock_for(std::chrono::milliseconds(timing_.timeoutMs)); }

Outcome ServerSession::Send(const std::string& line) {
  if (!LockClient()) return Outcome::Unreachable;
  const SessionHold lock(clientMutex_, std::adopt_lock);
  return SendLocked(line);
}

// Sends one command line; its RepState reply goes into the model, and into
// *states when asked for. No reply means the server skipped the command
// (board gone, or a word it lacks).
Outcome ServerSession::SendLocked(const std::string& line, std::vector<BoardState>* states) {
  if (!client_) return Outcome::Unreachable;
  std::vector<std::string> lines;
  try {
    lines = FencedExchange(*client_, *dialect_, line);
  } catch (const ClientError&) {
    // The stream's place is lost; the session thread logs in again.
    DropClient();
    wake_.NotifyAll();
    return Outcome::Unreachable;
  }
  for (const std::string& reply : lines) {
    if (!IsReply(reply, "RepState")) continue;
    std::vector<BoardState> parsed;
    try {
      parsed = ParseRepState(reply);
    } catch (const ClientError&) {
      return Outcome::Unreachable;
    }
    {
      MutexLock modelLock(modelMutex_);
      ApplyStates(parsed, &model_);
      Derive(&model_);
      dirty_ = true;
    }
    wake_.NotifyAll();
    if (states != nullptr) *states = std::move(parsed);
    return Outcome::Ok;
  }
  return Outcome::Unavailable;
}

Outcome ServerSession::SetRelay(int board, int relay, bool on) {
  const Outcome checked = Check(board, relay);
  if (checked != Outcome::Ok) return checked;
  if (!LockClient()) return Outcome::Unreachable;
  const SessionHold lock(clientMutex_, std::adopt_lock);
  std::uint8_t state = 0;
  {
    MutexLock modelLock(modelMutex_);
    state = model_.boards[static_cast<std::size_t>(board)].state;
  }
  return SetRelayLocked(board, relay, on, state);
}

// state: the board's state as last known, for a server without SetRelay.
Outcome ServerSession::SetRelayLocked(int board, int relay, bool on, std::uint8_t state) {
  bool useSetRelay = false;
  {
    MutexLock modelLock(modelMutex_);
    useSetRelay = hasSetRelay_;
  }
  if (useSetRelay) {
    const Outcome sent = SendLocked(Words("SetRelay", {board, relay, on ? 1 : 0}));
    if (sent != Outcome::Unavailable) return sent;
  }
  // No answer: a server without SetRelay, or the board just went. The whole
  // state with that one bit changed tells which.
  const std::uint8_t bit = static_cast<std::uint8_t>(1U << relay);
  state = static_cast<std::uint8_t>(on ? (state | bit) : (state & ~bit));
  const Outcome sent = SendLocked(Words("SetState", {board, state}));
  if (sent == Outcome::Ok && useSetRelay) {
    MutexLock modelLock(modelMutex_);
    hasSetRelay_ = false;
  }
  return sent;
}

// The relay's state is read from the server, not the model, and the opposite
// sent under the same hold of the client: toggles from any front end then
// follow each other, each seeing the one before.
Outcome ServerSession::Toggle(int board, int relay) {
  const Outcome checked = Check(board, relay);
  if (checked != Outcome::Ok) return checked;
  if (!LockClient()) return Outcome::Unreachable;
  const SessionHold lock(clientMutex_, std::adopt_lock);
  std::vector<BoardState> states;
  const Outcome read = SendLocked(Words("GetState", {board}), &states);
  if (read != Outcome::Ok) return read;
  for (const BoardState& entry : states) {
    if (entry.board != board) continue;
    const bool on = ((entry.state >> relay) & 1U) != 0;
    return SetRelayLocked(board, relay, !on, entry.state);
  }
  return Outcome::Unavailable;
}

Outcome ServerSession::Press(int board, int relay) {
  const Outcome checked = Check(board, relay);
  return checked != Outcome::Ok ? checked : Send(Words("SetPress", {board, relay}));
}

Outcome ServerSession::Release(int board, int relay) {
  const Outcome checked = Check(board, relay);
  return checked != Outcome::Ok ? checked : Send(Words("SetRelea", {board, relay}));
}

Outcome ServerSession::Pulse(int board, int relay, int tenths) {
  const Outcome checked = Check(board, relay);
  if (checked != Outcome::Ok) return checked;
  if (tenths < 1 || tenths > kMaxTenths) return Outcome::BadValue;
  return Send(Words("SetPulse", {board, relay, tenths}));
}

Outcome ServerSession::SetState(int board, std::uint8_t state) {
  const Outcome checked = Check(board, kNoRelay);
  return checked != Outcome::Ok ? checked : Send(Words("SetState", {board, state}));
}

}  // namespace kestrova::gateway
