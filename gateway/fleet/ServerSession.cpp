// ServerSession: see ServerSession.h.
#include "ServerSession.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "GatewayLog.h"
#include "KestrovaClient.h"

namespace kestrova::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Now on the wall clock, which the server's schedule times are in.
std::int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Board numbers in command lines are read as bytes by the server.
constexpr int kAddressableBoards = 256;
constexpr int kMaxTenths = 255;
// Check's relay for commands on a whole board.
constexpr int kNoRelay = -1000;
// How far a pending switch's end may move between two polls without being
// taken as a new end.
constexpr auto kTimerJitter = std::chrono::seconds(1);
// History entries read after a poll round that saw a change: enough for the
// changes of a few rounds; more are read only when these do not reach back to
// the newest entry already known.
constexpr int kHistoryRound = 50;
// Bound of the pushed lines one wake-up of the session thread takes, so
// that a server pushing without pause cannot hold it.
constexpr int kPushedLinesPerWake = 64;
// The longest single wait on the server; the loop then looks again.
constexpr int kLongestWaitMs = 60000;
constexpr int kLookWithoutWakeMs = 50;

void Derive(ServerInfo* model) {
  for (BoardInfo& board : model->boards) {
    board.available = model->online && board.link == LinkState::Answering;
    for (int n = 0; n < kRelays; ++n) {
      board.relays[static_cast<std::size_t>(n)].on = (board.state >> n) & 1U;
      board.relays[static_cast<std::size_t>(n)].momentary = (board.mask >> n) & 1U;
    }
  }
}

// Every pending switch the server listed, answered at answered, replaces the
// model's; an estimate within a second of the end already held keeps that
// end, so that the jitter of the round trips does not count as a change.
void ApplyTimers(const std::vector<PendingSwitch>& timers, Clock::time_point answered, ServerInfo* model) {
  for (BoardInfo& board : model->boards) {
    std::array<std::optional<PendingTimer>, kRelays> fresh;
    for (const PendingSwitch& entry : timers) {
      if (entry.board != board.index || entry.relay < 0 || entry.relay >= kRelays) continue;
      const PendingTimer timer{entry.valueAfter, answered + std::chrono::milliseconds(entry.msLeft)};
      auto& slot = fresh[static_cast<std::size_t>(entry.relay)];
      if (!slot || timer.due < slot->due) slot = timer;  // the first one due is the one that shows
    }
    for (int n = 0; n < kRelays; ++n) {
      std::optional<PendingTimer>& held = board.relays[static_cast<std::size_t>(n)].timer;
      const std::optional<PendingTimer>& seen = fresh[static_cast<std::size_t>(n)];
      const bool same = held && seen && held->valueAfter == seen->valueAfter && held->due - seen->due <= kTimerJitter &&
                        seen->due - held->due <= kTimerJitter;
      if (!same) held = seen;
    }
  }
}

// Every configured board's link as the server listed them; a board left out
// is down.
void ApplyLinks(const std::vector<BoardLink>& links, ServerInfo* model) {
  for (BoardInfo& board : model->boards) {
    auto found = std::find_if(links.begin(), links.end(), [&](const BoardLink& l) { return l.board == board.index; });
    board.link = found != links.end() ? found->link : LinkState::Down;
    if (found != links.end()) board.mask = found->mask;
  }
}

void ApplyStates(const std::vector<BoardState>& states, ServerInfo* model) {
  for (const BoardState& entry : states) {
    if (entry.board >= 0 && static_cast<std::size_t>(entry.board) < model->boards.size()) {
      model->boards[static_cast<std::size_t>(entry.board)].state = entry.state;
    }
  }
}

// Whether a poll's states differ from the model's for any board.
bool StatesDiffer(const std::vector<BoardState>& states, const ServerInfo& model) {
  return std::any_of(states.begin(), states.end(), [&](const BoardState& entry) {
    return entry.board >= 0 && static_cast<std::size_t>(entry.board) < model.boards.size() &&
           model.boards[static_cast<std::size_t>(entry.board)].state != entry.state;
  });
}

// Whether a relay's optional field is news: it differs from what the board
// had, or the board has just become available with it set.
template <typename Field>
bool Appeared(bool wasAvailable, const std::optional<Field>& now, const std::optional<Field>& before) {
  return wasAvailable ? now != before : now.has_value();
}

Change RelayChange(Change::Kind kind, const std::string& server, int board, int relay) {
  Change change;
  change.kind = kind;
  change.server = server;
  change.board = board;
  change.relay = relay;
  return change;
}

}  // namespace

std::string SafeActor(const std::string& actor) {
  std::string safe = actor.substr(0, protocol::kMaxActorLength);
  for (char& c : safe) {
    if (c <= ' ' || c > '~') c = '_';
  }
  return safe;
}

void ApplyHistory(const std::vector<AuditEntry>& entries, ServerInfo* model) {
  std::vector<std::array<bool, kRelays>> seen(model->boards.size());
  for (const AuditEntry& entry : entries) {
    if (entry.board < 0 || static_cast<std::size_t>(entry.board) >= model->boards.size() || entry.relay < 0 ||
        entry.relay >= kRelays) {
      continue;
    }
    bool& done = seen[static_cast<std::size_t>(entry.board)][static_cast<std::size_t>(entry.relay)];
    if (done) continue;
    done = true;
    model->boards[static_cast<std::size_t>(entry.board)].relays[static_cast<std::size_t>(entry.relay)].lastChange =
        LastChange{entry.atMs, entry.value, entry.cause};
  }
}

void ApplySchedules(std::vector<ScheduleRun> runs, ServerInfo* model) {
  for (BoardInfo& board : model->boards) {
    for (RelayInfo& relay : board.relays) relay.nextRun.reset();
  }
  for (const ScheduleRun& run : runs) {
    if (run.nextRun <= 0 || run.board < 0 || static_cast<std::size_t>(run.board) >= model->boards.size() ||
        run.relay < 0 || run.relay >= kRelays) {
      continue;
    }
    std::optional<NextRun>& slot =
        model->boards[static_cast<std::size_t>(run.board)].relays[static_cast<std::size_t>(run.relay)].nextRun;
    if (!slot || run.nextRun < slot->atUnix) slot = NextRun{run.name, run.nextRun};
  }
  model->scheduleRuns = std::move(runs);
}

Clock::time_point NextScheduleRead(const std::vector<ScheduleRun>& runs, Clock::time_point readAt,
                                   std::int64_t nowUnix) {
  Clock::time_point next = readAt + kScheduleReadInterval;
  for (const ScheduleRun& run : runs) {
    if (run.nextRun <= nowUnix) continue;
    // Bounded above by the minute, so the difference cannot overflow.
    const std::int64_t wait = std::min<std::int64_t>(run.nextRun - nowUnix, kScheduleReadInterval.count());
    next = std::min(next, readAt + std::chrono::seconds(wait) + kAfterScheduledRun);
  }
  return next;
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
      change.relay = n;
      if (!old.available || on != (((old.state >> n) & 1U) != 0)) {
        change.kind = Change::Kind::RelayState;
        change.on = on;
        changes.push_back(change);
      }
      const RelayInfo& was = old.relays[static_cast<std::size_t>(n)];
      const RelayInfo& is = now.relays[static_cast<std::size_t>(n)];
      if (Appeared(old.available, is.timer, was.timer)) {
        Change timed = RelayChange(Change::Kind::RelayTimer, after.name, now.index, n);
        timed.timer = is.timer;
        changes.push_back(timed);
      }
      if (Appeared(old.available, is.lastChange, was.lastChange)) {
        Change history = RelayChange(Change::Kind::RelayHistory, after.name, now.index, n);
        history.lastChange = is.lastChange;
        changes.push_back(history);
      }
      if (Appeared(old.available, is.nextRun, was.nextRun)) {
        Change scheduled = RelayChange(Change::Kind::RelaySchedule, after.name, now.index, n);
        scheduled.nextRun = is.nextRun;
        changes.push_back(scheduled);
      }
    }
  }
  return changes;
}

ServerSession::ServerSession(ServerSettings server, SessionSettings timing, Report report)
    : server_(std::move(server)),
      timing_(timing),
      report_(std::move(report)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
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
  Wake();
  {
    // Whoever waits on the server (the session thread, a command) stops
    // waiting at once instead of at its time limit.
    MutexLock lock(liveMutex_);
    if (live_ != nullptr) live_->Interrupt();
  }
  if (thread_.joinable()) thread_.join();
}

void ServerSession::Wake() {
  wake_.NotifyAll();
  if (wakeFd_.Get() < 0) return;
  const std::uint64_t one = 1;
  // A full counter already wakes the reader.
  if (::write(wakeFd_.Get(), &one, sizeof one) < 0) return;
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

SessionCounts ServerSession::Counts() const {
  return SessionCounts{server_.name, reconnects_.load(std::memory_order_relaxed), commandTimes_.Read()};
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
    auto next = Clock::now() + PollPeriod();
    while (!Stopping()) {
      if (!AwaitServer(next)) break;
      if (Stopping()) break;
      // A late poll starts the next period instead of polling in a burst.
      next = std::max(next + PollPeriod(), Clock::now());
      if (!PollOnce()) break;
    }
    serverFd_.Reset();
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
  ServerInfo fresh;
  fresh.name = server_.name;
  BoardsPoll poll;
  std::optional<std::vector<AuditEntry>> history;
  std::optional<std::vector<ScheduleRun>> schedules;
  try {
    client->Open(server_.host, server_.port, server_.password);
    client->LearnDialect();
    const int count = std::min(client->BoardCount(), kAddressableBoards);
    const std::vector<BoardNames> names = count > 0 ? client->GetNamesAll() : std::vector<BoardNames>{};
    // Before the first poll, so that no change falls between the two.
    if (timing_.watch) client->Watch(true);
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
    poll = client->PollBoards();
    fresh.timers = client->HasGetTimer();
    // Enough entries to find most relays' last change; a relay whose last
    // change is older has none shown until it changes again.
    history = client->GetAudit(protocol::kMaxAuditCount);
    schedules = client->GetSchedules();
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
  ApplyPoll(poll, Clock::now(), &fresh);
  fresh.history = history.has_value();
  newestHistoryMs_ = 0;
  if (history) {
    ApplyHistory(*history, &fresh);
    if (!history->empty()) newestHistoryMs_ = history->front().atMs;
  }
  fresh.schedules = schedules.has_value();
  if (schedules) {
    nextScheduleRead_ = NextScheduleRead(*schedules, Clock::now(), WallSeconds());
    ApplySchedules(std::move(*schedules), &fresh);
  }
  const std::size_t boards = fresh.boards.size();
  lastProblem_.clear();
  serverFd_.Reset(::dup(client->Descriptor()));
  pushing_ = false;
  readsOwed_ = false;
  {
    SessionHold lock(clientMutex_);
    client_ = std::move(client);
    actor_.clear();
  }
  {
    MutexLock lock(modelMutex_);
    model_ = std::move(fresh);
    dirty_ = true;
    historyDue_ = false;
  }
  if (loggedInBefore_) reconnects_.fetch_add(1, std::memory_order_relaxed);
  loggedInBefore_ = true;
  // Said only now that the session takes commands: whoever acts on the line
  // (a test, an operator) must not have a command refused as unreachable.
  Say("server " + server_.name + " online (" + std::to_string(boards) + " boards)");
  PublishChanges();
  return true;
}

bool ServerSession::ApplyPoll(const BoardsPoll& poll, Clock::time_point answered, ServerInfo* model) const {
  ApplyStates(poll.states, model);
  if (poll.hasTimers) ApplyTimers(poll.timers, answered, model);
  if (poll.hasLinks) {
    ApplyLinks(poll.links, model);
  } else {
    // A server without GetBoard: a board it reports a state for answers.
    for (BoardInfo& board : model->boards) {
      const bool present = std::any_of(poll.states.begin(), poll.states.end(),
                                       [&](const BoardState& s) { return s.board == board.index; });
      board.link = present ? LinkState::Answering : LinkState::Down;
    }
  }
  Derive(model);
  return true;
}

bool ServerSession::PollOnce() {
  BoardsPoll poll;
  std::string problem;
  Clock::time_point answered;
  {
    SessionHold lock(clientMutex_);
    if (!client_) {
      problem = "connection lost";
    } else {
      try {
        poll = client_->PollBoards();
        answered = Clock::now();
        bool readHistory = false;
        bool readSchedules = false;
        {
          MutexLock modelLock(modelMutex_);
          readHistory = model_.history && (historyDue_ || StatesDiffer(poll.states, model_));
          historyDue_ = false;
          readSchedules = model_.schedules && answered >= nextScheduleRead_;
        }
        if (readHistory) ReadNewHistory();
        if (readSchedules) ReadSchedules();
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
    ApplyPoll(poll, answered, &model_);
    dirty_ = true;
  }
  PublishChanges();
  return true;
}

std::chrono::milliseconds ServerSession::PollPeriod() const {
  return std::chrono::milliseconds(pushing_ ? std::max(timing_.pollMs, timing_.watchCheckMs) : timing_.pollMs);
}

bool ServerSession::AwaitServer(Clock::time_point until) {
  for (;;) {
    if (Stopping()) return true;
    std::string problem;
    bool more = false;
    // The news first, published before the reads it makes due.
    for (const bool reads : {false, true}) {
      {
        SessionHold lock(clientMutex_);
        if (!client_) {
          problem = "connection lost";
        } else {
          try {
            more = (reads ? ReadOwed() : TakePushed()) || more;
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
      bool dirty = false;
      {
        MutexLock lock(modelMutex_);
        dirty = dirty_;
      }
      if (dirty) PublishChanges();
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    if (more) continue;
    Clock::time_point wakeAt = until;
    if (readsOwed_) wakeAt = std::min(wakeAt, readsAllowedAt_);
    {
      MutexLock lock(modelMutex_);
      if (pushing_ && model_.schedules) wakeAt = std::min(wakeAt, nextScheduleRead_);
    }
    // Rounded up, so that the wait does not end just before wakeAt.
    auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
    if (wakeAt <= now) waitMs = 0;
    // Without a wake-up descriptor, commands are seen at the next look.
    if (wakeFd_.Get() < 0) waitMs = std::min<decltype(waitMs)>(waitMs, kLookWithoutWakeMs);
    pollfd ready[2] = {{wakeFd_.Get(), POLLIN, 0}, {serverFd_.Get(), POLLIN, 0}};
    const int woken = ::poll(ready, 2, static_cast<int>(std::min<decltype(waitMs)>(waitMs, kLongestWaitMs)));
    if (woken < 0 && errno != EINTR) return true;  // the poll's exchange reports a broken link
    if ((ready[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      if (::read(wakeFd_.Get(), &count, sizeof count) < 0) count = 0;
    }
  }
}

bool ServerSession::TakePushed() {
  // A server that pushes without end still leaves the thread time to
  // publish and to poll.
  int taken = 0;
  while (taken < kPushedLinesPerWake && client_->Watching() && client_->ReadPushed(0)) ++taken;
  if (client_->PushSeen()) pushing_ = true;
  const PushedNews news = client_->TakeNews();
  MutexLock lock(modelMutex_);
  if (news.links) ApplyLinks(*news.links, &model_);
  if (news.states) {
    // As after a poll round that saw a change.
    if (StatesDiffer(*news.states, model_)) readsOwed_ = true;
    ApplyStates(*news.states, &model_);
  }
  if (!news.Empty()) {
    Derive(&model_);
    dirty_ = true;
  }
  // Without pushes the poll does the reads after a command, as it always has.
  if (pushing_ && historyDue_) {
    readsOwed_ = true;
    historyDue_ = false;
  }
  return client_->LineHeld();
}

// At most once a poll interval, as the polls did them: a burst of changes or
// of commands costs one round of reads, not one each.
bool ServerSession::ReadOwed() {
  const Clock::time_point now = Clock::now();
  bool readHistory = false;
  bool readTimers = false;
  bool readSchedules = false;
  {
    MutexLock lock(modelMutex_);
    if (readsOwed_ && now >= readsAllowedAt_) {
      readsOwed_ = false;
      readsAllowedAt_ = now + std::chrono::milliseconds(timing_.pollMs);
      readHistory = model_.history;
      readTimers = model_.timers;
    }
    readSchedules = pushing_ && model_.schedules && now >= nextScheduleRead_;
  }
  if (readTimers) {
    const std::vector<PendingSwitch> timers = client_->GetTimers();
    const Clock::time_point answered = Clock::now();
    MutexLock lock(modelMutex_);
    ApplyTimers(timers, answered, &model_);
    dirty_ = true;
  }
  if (readHistory) ReadNewHistory();
  if (readSchedules) ReadSchedules();
  // Pushed lines read meanwhile wait in the client.
  return readTimers || readHistory || readSchedules;
}

void ServerSession::ReadNewHistory() {
  std::optional<std::vector<AuditEntry>> entries = client_->GetAudit(kHistoryRound);
  // All of them newer than the newest known: more may lie between.
  if (entries && entries->size() == static_cast<std::size_t>(kHistoryRound) &&
      entries->back().atMs >= newestHistoryMs_) {
    entries = client_->GetAudit(protocol::kMaxAuditCount);
  }
  if (!entries || entries->empty()) return;
  newestHistoryMs_ = std::max(newestHistoryMs_, entries->front().atMs);
  MutexLock lock(modelMutex_);
  ApplyHistory(*entries, &model_);
  dirty_ = true;
}

void ServerSession::ReadSchedules() {
  std::optional<std::vector<ScheduleRun>> runs = client_->GetSchedules();
  const Clock::time_point readAt = Clock::now();
  if (!runs) {
    // The server no longer knows the word: not asked again in this login.
    MutexLock lock(modelMutex_);
    model_.schedules = false;
    ApplySchedules({}, &model_);
    dirty_ = true;
    return;
  }
  nextScheduleRead_ = NextScheduleRead(*runs, readAt, WallSeconds());
  MutexLock lock(modelMutex_);
  if (runs == model_.scheduleRuns) return;
  ApplySchedules(std::move(*runs), &model_);
  dirty_ = true;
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

Outcome ServerSession::Send(const std::string& line, const std::string& actor) {
  if (!LockClient()) return Outcome::Unreachable;
  const SessionHold lock(clientMutex_, std::adopt_lock);
  if (!NameActor(actor)) return Outcome::Unreachable;
  return SendLocked(line);
}

// The server keeps a session's actor until it is named again, so a burst of
// commands for one user costs one line. A server without the word ignores it.
bool ServerSession::NameActor(const std::string& actor) {
  if (!client_) return false;
  const std::string safe = SafeActor(actor);
  if (safe == actor_) return true;
  try {
    client_->SetActor(safe);
  } catch (const ClientError&) {
    DropClient();
    Wake();
    return false;
  }
  actor_ = safe;
  return true;
}

// Sends one command line. No reply means the server skipped the command
// (board gone, or a word it lacks).
Outcome ServerSession::SendLocked(const std::string& line, std::vector<BoardState>* states) {
  return Answered([&line](KestrovaClient& client) { return client.Command(line); }, states);
}

Outcome ServerSession::Answered(const std::function<StateReply(KestrovaClient&)>& exchange,
                                std::vector<BoardState>* states) {
  if (!client_) return Outcome::Unreachable;
  StateReply reply;
  try {
    const Clock::time_point sent = Clock::now();
    reply = exchange(*client_);
    commandTimes_.Observe(Clock::now() - sent);
  } catch (const ClientError&) {
    // The stream's place is lost; the session thread logs in again.
    DropClient();
    Wake();
    return Outcome::Unreachable;
  }
  if (!reply.ok()) {
    // Lines pushed during the exchange wait in the client for the session thread.
    Wake();
    return reply.status == protocol::ReplyStatus::OtherWord ? Outcome::Unavailable : Outcome::Unreachable;
  }
  {
    MutexLock modelLock(modelMutex_);
    ApplyStates(reply.value, &model_);
    Derive(&model_);
    dirty_ = true;
    historyDue_ = true;
  }
  Wake();
  if (states != nullptr) *states = std::move(reply.value);
  return Outcome::Ok;
}

Outcome ServerSession::SetRelay(int board, int relay, bool on, const std::string& actor) {
  const Outcome checked = Check(board, relay);
  if (checked != Outcome::Ok) return checked;
  if (!LockClient()) return Outcome::Unreachable;
  const SessionHold lock(clientMutex_, std::adopt_lock);
  if (!NameActor(actor)) return Outcome::Unreachable;
  std::uint8_t state = 0;
  {
    MutexLock modelLock(modelMutex_);
    state = model_.boards[static_cast<std::size_t>(board)].state;
  }
  return SetRelayLocked(board, relay, on, state);
}

// state: the board's state as last known, for a server without SetRelay.
Outcome ServerSession::SetRelayLocked(int board, int relay, bool on, std::uint8_t state) {
  return Answered([&](KestrovaClient& client) { return client.SwitchRelay(board, relay, on, state); });
}

// The relay's state is read from the server, not the model, and the opposite
// sent under the same hold of the client: toggles from any front end then
// follow each other, each seeing the one before.
Outcome ServerSession::Toggle(int board, int relay, const std::string& actor) {
  const Outcome checked = Check(board, relay);
  if (checked != Outcome::Ok) return checked;
  if (!LockClient()) return Outcome::Unreachable;
  const SessionHold lock(clientMutex_, std::adopt_lock);
  if (!NameActor(actor)) return Outcome::Unreachable;
  std::vector<BoardState> states;
  const Outcome read = SendLocked(protocol::CommandLine(protocol::kGetState, {board}), &states);
  if (read != Outcome::Ok) return read;
  for (const BoardState& entry : states) {
    if (entry.board != board) continue;
    const bool on = ((entry.state >> relay) & 1U) != 0;
    return SetRelayLocked(board, relay, !on, entry.state);
  }
  return Outcome::Unavailable;
}

Outcome ServerSession::Press(int board, int relay, const std::string& actor) {
  const Outcome checked = Check(board, relay);
  return checked != Outcome::Ok ? checked : Send(protocol::CommandLine(protocol::kSetPress, {board, relay}), actor);
}

Outcome ServerSession::Release(int board, int relay, const std::string& actor) {
  const Outcome checked = Check(board, relay);
  return checked != Outcome::Ok ? checked : Send(protocol::CommandLine(protocol::kSetRelease, {board, relay}), actor);
}

Outcome ServerSession::Pulse(int board, int relay, int tenths, const std::string& actor) {
  const Outcome checked = Check(board, relay);
  if (checked != Outcome::Ok) return checked;
  if (tenths < 1 || tenths > kMaxTenths) return Outcome::BadValue;
  return Send(protocol::CommandLine(protocol::kSetPulse, {board, relay, tenths}), actor);
}

Outcome ServerSession::SetState(int board, std::uint8_t state, const std::string& actor) {
  const Outcome checked = Check(board, kNoRelay);
  return checked != Outcome::Ok ? checked : Send(protocol::CommandLine(protocol::kSetState, {board, state}), actor);
}

// The server times the switch back; its end is read at once under the same
// hold of the client, so that whoever asks right after the answer finds it.
Outcome ServerSession::SetTimer(int board, int relay, bool value, int seconds, const std::string& actor) {
  const Outcome checked = Check(board, relay);
  if (checked != Outcome::Ok) return checked;
  if (seconds < static_cast<int>(protocol::kMinTimerSeconds) ||
      seconds > static_cast<int>(protocol::kMaxTimerSeconds)) {
    return Outcome::BadValue;
  }
  if (!LockClient()) return Outcome::Unreachable;
  const SessionHold lock(clientMutex_, std::adopt_lock);
  if (client_ && !client_->HasGetTimer()) return Outcome::Unsupported;
  if (!NameActor(actor)) return Outcome::Unreachable;
  const Outcome sent = SendLocked(protocol::CommandLine(protocol::kSetTimer, {board, relay, value ? 1 : 0, seconds}));
  if (sent != Outcome::Ok || !client_) return sent;
  std::vector<PendingSwitch> timers;
  try {
    timers = client_->GetTimers();
  } catch (const ClientError&) {
    // The switch itself was done; the session thread logs in again.
    DropClient();
    Wake();
    return sent;
  }
  const Clock::time_point answered = Clock::now();
  {
    MutexLock modelLock(modelMutex_);
    ApplyTimers(timers, answered, &model_);
    dirty_ = true;
  }
  Wake();
  return sent;
}

// Read on the caller's thread like a command: the model holds only each
// relay's newest entry.
History ServerSession::GetHistory(int count, std::optional<int> board, std::optional<int> relay) {
  History result;
  if (count < 1 || count > protocol::kMaxAuditCount || (relay && !board)) {
    result.outcome = Outcome::BadValue;
    return result;
  }
  {
    MutexLock lock(modelMutex_);
    if (!model_.online) {
      result.outcome = Outcome::Unreachable;
    } else if (board && (*board < 0 || static_cast<std::size_t>(*board) >= model_.boards.size())) {
      result.outcome = Outcome::UnknownBoard;
    } else if (relay && (*relay < 0 || *relay >= kRelays)) {
      result.outcome = Outcome::UnknownRelay;
    } else if (!model_.history) {
      result.outcome = Outcome::Unsupported;
    }
  }
  if (result.outcome != Outcome::Ok) return result;
  if (!LockClient()) {
    result.outcome = Outcome::Unreachable;
    return result;
  }
  const SessionHold lock(clientMutex_, std::adopt_lock);
  if (!client_) {
    result.outcome = Outcome::Unreachable;
    return result;
  }
  try {
    std::optional<std::vector<AuditEntry>> entries = client_->GetAudit(count, board, relay);
    if (entries) {
      result.entries = std::move(*entries);
    } else {
      result.outcome = Outcome::Unsupported;
    }
  } catch (const ClientError&) {
    DropClient();
    result.outcome = Outcome::Unreachable;
  }
  // Lines pushed during the exchange wait in the client for the session thread.
  Wake();
  return result;
}

}  // namespace kestrova::gateway
