// LoadSupport: see LoadSupport.h.
#include "LoadSupport.h"

#include <sys/resource.h>

#include <cstdio>
#include <deque>
#include <sstream>

#include <gtest/gtest.h>

#ifndef KESTROVA_EMULATOR
#define KESTROVA_EMULATOR ""
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE_ macros, Clang answers through __has_feature. The inner #if stays
// nested because a preprocessor without __has_feature could not parse it on the #elif line.
#define KESTROVA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVA_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KESTROVA_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTROVA_THREAD_SANITIZED 1
#endif
#endif

namespace testsupport {

using std::chrono::milliseconds;

namespace {

// A board that is still receiving is waited for, but not beyond a test's own
// time limit: the wait then ends with a failure instead of a killed test.
constexpr milliseconds kNeverQuietLimit{4 * 60 * 1000};

}  // namespace

bool BuiltWithSanitizer() {
#ifdef KESTROVA_SANITIZED
  return true;
#else
  return false;
#endif
}

bool BuiltWithThreadSanitizer() {
#ifdef KESTROVA_THREAD_SANITIZED
  return true;
#else
  return false;
#endif
}

// A value made of spaces alone counts as no emulator.
bool RunsUnderEmulation() { return std::string(KESTROVA_EMULATOR).find_first_not_of(' ') != std::string::npos; }

// Only the thread sanitizer reduces the load; Generous also reacts to the address sanitizer and to
// emulation.
int Scaled(int normal, int reduced) { return BuiltWithThreadSanitizer() ? reduced : normal; }

// A base of 500 ms becomes 4 s in a slow build or under emulation; the factor is applied once even
// when both hold.
milliseconds Generous(milliseconds base) { return BuiltWithSanitizer() || RunsUnderEmulation() ? base * 8 : base; }

// The current limits are read first so that the hard limit is written back unchanged and only the
// soft one moves.
bool LimitProcess(pid_t pid, int resource, unsigned long long softLimit) {
  const auto which = static_cast<__rlimit_resource>(resource);
  rlimit value{};
  if (prlimit(pid, which, nullptr, &value) != 0) return false;
  value.rlim_cur = static_cast<rlim_t>(softLimit);
  return prlimit(pid, which, &value, nullptr) == 0;
}

// Raises the soft limit to the hard one, which needs no privilege, and returns the value read
// back, or -1 on failure.
long RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  }
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // RLIM_INFINITY cast to long would come out as -1, the failure value, so a large finite number
  // stands in for it.
  return limit.rlim_cur == RLIM_INFINITY ? 1L << 30 : static_cast<long>(limit.rlim_cur);
}

// Counts by command letter (byte 2) and value (byte 3), so the order of packets and the board
// address play no part. 'G' packets are left out.
PacketTally CommandTally(const std::vector<sim::PacketBytes>& packets) {
  PacketTally tally;
  for (const sim::PacketBytes& packet : packets) {
    if (packet[2] == 'G') continue;
    ++tally[{static_cast<char>(packet[2]), packet[3]}];
  }
  return tally;
}

std::size_t TallyTotal(const PacketTally& tally) {
  std::size_t total = 0;
  for (const auto& entry : tally) total += static_cast<std::size_t>(entry.second);
  return total;
}

PacketTally& operator+=(PacketTally& sum, const PacketTally& more) {
  for (const auto& entry : more) sum[entry.first] += entry.second;
  return sum;
}

// Empty when both tallies agree. S with value 5 expected twice and received once gives "S 0x05:
// expected 2, received 1; ".
std::string TallyDifference(const PacketTally& expected, const PacketTally& received) {
  PacketTally keys = expected;
  // Adding only serves to gather the keys of both sides, so unexpected packets are reported too;
  // the summed counts go unused.
  keys += received;
  std::ostringstream text;
  for (const auto& entry : keys) {
    const auto want = expected.find(entry.first);
    const auto got = received.find(entry.first);
    const int wanted = want == expected.end() ? 0 : want->second;
    const int arrived = got == received.end() ? 0 : got->second;
    if (wanted == arrived) continue;
    char value[8];
    std::snprintf(value, sizeof value, "0x%02X", static_cast<unsigned>(entry.first.second));
    text << entry.first.first << ' ' << value << ": expected " << wanted << ", received " << arrived << "; ";
  }
  return text.str();
}

// Ends at count packets or after quiet without a new one, and returns what came either way, so the
// caller has to compare the tally itself.
PacketTally WaitForCommandPackets(const sim::SimBoard& board, std::size_t count, milliseconds quiet) {
  using Clock = std::chrono::steady_clock;
  PacketTally tally;
  std::size_t seen = 0;
  // Starting from now gives a board that has received nothing yet one whole quiet period.
  Clock::time_point lastArrival = Clock::now();
  Eventually(
      [&] {
        tally = CommandTally(board.Packets());
        const std::size_t now = TallyTotal(tally);
        if (now != seen) lastArrival = Clock::now();
        seen = now;
        return seen >= count || Clock::now() - lastArrival >= quiet;
      },
      kNeverQuietLimit, milliseconds(50));
  return tally;
}

// An exception that leaves a thread's function ends the whole process; here one derived from
// std::exception becomes a test failure instead. Others pass through.
void Guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& failure) {
    ADD_FAILURE() << "exception: " << failure.what();
  }
}

// Relay idx counts from 1, names and mask bits from 0: mask 0x05 marks R0 and R2, idx 1 and 2 + 1
// = 3, as Astabile.
BoardSpec RelayBoardSpec(const std::string& name, unsigned char mask, unsigned char initial, sim::SimOptions options) {
  std::string relays;
  for (int relay = 0; relay < 8; ++relay) {
    const std::string bit = "R" + std::to_string(relay);
    relays += "<Relay idx=\"" + std::to_string(relay + 1) + "\" Name=\"" + bit + "\" Description=\"" + bit + "\"" +
              ((mask >> relay) & 1 ? " Astabile=\"true\"" : "") +
              ((initial >> relay) & 1 ? " InitState=\"true\"" : "") + "/>";
  }
  return BoardSpec{name, true, relays, options};
}

// With initial 0 both increments meet the same key, giving one entry with count 2.
PacketTally StartUpPackets(unsigned char initial) {
  PacketTally tally;
  ++tally[{'S', 0}];
  ++tally[{'S', initial}];
  return tally;
}

// The parameter has been moved from by then, so expected_ takes its size from masks_, which must
// be initialised before it.
CommandMix::CommandMix(std::vector<unsigned char> masks, unsigned seed)
    : masks_(std::move(masks)), expected_(masks_.size()), random_(seed) {}

// The repeated words are weights: three in six for SetPress, two for SetRelea, one for SetState. A
// quarter of the lines carry two pairs, possibly for the same board. among must not be empty, and
// its entries must be indexes into masks_.
std::string CommandMix::Next(const std::vector<int>& among) {
  static const char* const kWords[] = {"SetPress", "SetPress", "SetPress", "SetRelea", "SetRelea", "SetState"};
  const char* word = kWords[random_() % 6];
  const int pairs = random_() % 4 == 0 ? 2 : 1;
  std::string line = word;
  for (int i = 0; i < pairs; ++i) line += Pair(among[random_() % among.size()], word);
  return line + "\n";
}

// Records the expected packet while building the text, so each generated line has to be sent or
// the tallies will differ. With mask 0x04, SetPress 2 expects 'O' 2 and SetPress 3 expects '^' 3;
// SetRelea 2 expects 'F' 2, but SetRelea 3 expects no packet.
std::string CommandMix::Pair(int board, const char* word) {
  const std::string kind(word);
  const int value = kind == "SetState" ? static_cast<int>(random_() % 256) : static_cast<int>(random_() % 8);
  const bool momentary = kind != "SetState" && ((masks_[static_cast<std::size_t>(board)] >> value) & 1) != 0;
  PacketTally& tally = expected_[static_cast<std::size_t>(board)];
  if (kind == "SetState") {
    ++tally[{'S', value}];
  } else if (kind == "SetPress") {
    ++tally[{momentary ? 'O' : '^', value}];
  } else if (momentary) {
    ++tally[{'F', value}];
  }
  return " " + std::to_string(board) + " " + std::to_string(value);
}

// On false, pairs may still hold what was read before the fault.
bool ParseRepState(const std::string& line, std::vector<std::pair<int, int>>* pairs) {
  static const std::string kHead("RepState\0", 9);
  pairs->clear();
  if (line.size() < kHead.size() + 1 || line.compare(0, kHead.size(), kHead) != 0 || line.back() != '\n') {
    return false;
  }
  std::istringstream rest(line.substr(kHead.size(), line.size() - kHead.size() - 1));
  int board = 0, state = 0;
  while (rest >> board >> state) pairs->emplace_back(board, state);
  // Text rebuilt from the pairs must equal the line, which catches what stream reading forgives,
  // such as doubled spaces. An odd number left at the end also reaches eof() and is caught only by
  // this comparison.
  return rest.eof() && !pairs->empty() && line == RepState(*pairs);
}

// A wrong banner is recorded as a failure but reading goes on; a bad challenge line gives an empty
// string.
std::string ReadChallengeWithin(RawClient& client, milliseconds limit) {
  const std::string greeting = client.ReadExactly(3 + 20, limit);
  EXPECT_EQ(greeting,
            "\xEF\xBB\xBF"
            "Kestrova.Ver. 1.0.0\n");
  // "Hash " is 5 bytes, the challenge 128 and the line feed 1: 134.
  const std::string challenge = client.ReadExactly(134, limit);
  if (challenge.size() != 134 || challenge.compare(0, 5, "Hash ") != 0 || challenge.back() != '\n') {
    ADD_FAILURE() << "no challenge line";
    return std::string();
  }
  return challenge.substr(5, 128);
}

// Works in passes over all clients, so their logins are open at the server together. limit applies
// to each read, so the whole call can take many times as long.
std::size_t LogInAll(const std::vector<std::unique_ptr<RawClient>>& clients, const std::string& password,
                     milliseconds limit) {
  std::vector<std::string> answers;
  answers.reserve(clients.size());
  for (const auto& client : clients) answers.push_back(ReadChallengeWithin(*client, limit));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!answers[i].empty()) clients[i]->Send(RawClient::AnswerLine(password, answers[i]) + "\n");
  }
  std::size_t loggedIn = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // No answer was sent for this client, so waiting for a status would only use up the limit.
    if (answers[i].empty()) continue;
    if (clients[i]->ReadExactly(14, limit) != "AuthStatus OK\n") continue;
    const std::string count = clients[i]->ReadUntil("\n", limit);
    const std::string state = clients[i]->ReadUntil("\n", limit);
    std::vector<std::pair<int, int>> pairs;
    if (count.rfind("RepCount ", 0) == 0 && ParseRepState(state, &pairs)) ++loggedIn;
  }
  return loggedIn;
}

// Run starts during initialisation, so thread_ has to be initialised after the members that Run
// uses.
ConnectionFlood::ConnectionFlood(Options options) : options_(std::move(options)), thread_([this] { Run(); }) {}

ConnectionFlood::~ConnectionFlood() { Stop(); }

void ConnectionFlood::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ConnectionFlood::Run() {
  using Clock = std::chrono::steady_clock;
  struct Held {
    std::unique_ptr<TCPSocket> socket;
    Clock::time_point closesAt;
  };
  // Every socket gets the same lifetime, so the front one is due first and the search can stop at
  // the first that is not.
  std::deque<Held> held;
  const Clock::time_point start = Clock::now();
  const auto gap = std::chrono::microseconds(1000000 / std::max(options_.perSecond, 1));
  // 50 a second for 2000 ms makes 100 connections, 20000 microseconds apart.
  const long total = static_cast<long>(options_.perSecond) * options_.duration.count() / 1000;
  for (long i = 0; i < total && !stop_; ++i) {
    // Reckoned from start, not from the previous connection, so one slow connect does not shift
    // the rest; late ones follow without a pause.
    const Clock::time_point due = start + gap * i;
    if (Clock::now() - start > options_.duration) break;
    std::this_thread::sleep_until(due);
    while (!held.empty() && held.front().closesAt <= Clock::now()) held.pop_front();
    try {
      auto socket = std::make_unique<TCPSocket>();
      if (options_.fromAddress != "127.0.0.1") socket->setLocalAddressAndPort(options_.fromAddress, 0);
      socket->connect("127.0.0.1", options_.port);
      held.push_back({std::move(socket), Clock::now() + options_.lifetime});
      ++opened_;
    } catch (const SocketException&) {
      // Refused at once, or out of descriptors here: the flood goes on.
    }
  }
  // Sockets still held close only after this, when held goes out of scope.
  running_ = false;
}

const char* OutcomeName(LoginOutcome outcome) {
  switch (outcome) {
    case LoginOutcome::LoggedIn: return "logged in";
    case LoginOutcome::Refused: return "refused";
    case LoginOutcome::DroppedMidLogin: return "dropped in the middle of its login";
    case LoginOutcome::Failed: return "failed";
  }
  return "?";
}

namespace {

// Reads until buffer holds at least count bytes; false when the peer ended
// the connection or limit passed first.
bool ReadAtLeast(TCPSocket& socket, std::string* buffer, std::size_t count, milliseconds limit, bool* ended) {
  // One deadline covers all the reads, so a peer that trickles bytes cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[512];
  *ended = false;
  while (buffer->size() < count) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !socket.waitForData(static_cast<int>(left))) return false;
    int received = 0;
    try {
      received = socket.recv(chunk, sizeof chunk);
    } catch (const SocketException&) {
      received = 0;  // reset by the peer
    }
    if (received <= 0) {
      *ended = true;
      return false;
    }
    buffer->append(chunk, static_cast<std::size_t>(received));
  }
  return true;
}

}  // namespace

// Refused means closed before a single byte came; a close partway through the greeting, a timeout
// or a failed connect is Failed.
LoginOutcome LogInSlowly(unsigned short port, const std::string& fromAddress, const std::string& password,
                         milliseconds roundTrip, milliseconds limit) {
  constexpr std::size_t kOpeningLength = 3 + 20 + 134;  // greeting and challenge line
  static const std::string kOk = "AuthStatus OK\n";
  TCPSocket socket;
  std::string received;
  bool ended = false;
  try {
    if (fromAddress != "127.0.0.1") socket.setLocalAddressAndPort(fromAddress, 0);
    socket.connect("127.0.0.1", port);
    if (!ReadAtLeast(socket, &received, kOpeningLength, limit, &ended)) {
      return ended && received.empty() ? LoginOutcome::Refused : LoginOutcome::Failed;
    }
    // 157 - 129 = 28 skips the 23 bytes of greeting and "Hash "; the line feed after the 128
    // characters is left out.
    const std::string challenge = received.substr(kOpeningLength - 129, 128);
    std::this_thread::sleep_for(roundTrip);
    const std::string answer = RawClient::AnswerLine(password, challenge) + "\n";
    // Needs its own try: the outer catch would report this as Failed.
    try {
      socket.send(answer.data(), static_cast<int>(answer.size()));
    } catch (const SocketException&) {
      return LoginOutcome::DroppedMidLogin;  // the server closed while the client thought
    }
    received.clear();
    if (!ReadAtLeast(socket, &received, kOk.size(), limit, &ended)) {
      return ended ? LoginOutcome::DroppedMidLogin : LoginOutcome::Failed;
    }
  } catch (const SocketException&) {
    return LoginOutcome::Failed;
  }
  // Only the start is compared, since later lines may have come in the same read.
  return received.compare(0, kOk.size(), kOk) == 0 ? LoginOutcome::LoggedIn : LoginOutcome::Failed;
}

// history.size() in on means no "on" seen yet. For relay 2 (bit 0x04), states 0x00, 0x04, 0x05,
// 0x01 give the span from the second to the fourth change. A relay already on at from starts its
// span there; one that never goes off gives nullopt.
std::optional<OnSpan> OnSpanAtBoard(const std::vector<sim::StateChange>& history, int relay, std::size_t from) {
  const auto bit = static_cast<unsigned char>(1U << relay);
  std::size_t on = history.size();
  for (std::size_t i = from; i < history.size(); ++i) {
    const bool isOn = (history[i].state & bit) != 0;
    if (on == history.size()) {
      if (isOn) on = i;
    } else if (!isOn) {
      return OnSpan{history[on].at, history[i].at};
    }
  }
  return std::nullopt;
}

}  // namespace testsupport
