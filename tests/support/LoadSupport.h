// LoadSupport: helpers for the tests that put the real server under load:
// counts and waits scaled to the build (sanitizers and emulation are slower),
// the open-file limit, a tally of the packets a simulated board received, and
// login of many raw clients at once. What /proc shows of the server's
// descriptors and threads is read by ProcFs.
//
// Free functions without state of their own; LogInAll works on the clients it
// is given, which belong to the calling thread. A ConnectionFlood owns its one
// thread and the connections it holds; it is started, asked and stopped from
// one thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "ProcFs.h"
#include "RawClient.h"
#include "SimBoard.h"

namespace testsupport {

// True when this test program was built with AddressSanitizer or ThreadSanitizer.
bool BuiltWithSanitizer();
// True when built with ThreadSanitizer, by far the slowest of them.
bool BuiltWithThreadSanitizer();
// True when the programs under test run through an emulator (a foreign target).
bool RunsUnderEmulation();
// normal natively, under AddressSanitizer and under emulation; reduced under
// ThreadSanitizer.
int Scaled(int normal, int reduced);
// A bounded wait stretched for slow builds: base natively, eight times that
// under a sanitizer or emulation.
std::chrono::milliseconds Generous(std::chrono::milliseconds base);

// Sets the soft limit of resource (RLIMIT_NOFILE, RLIMIT_AS, ...) of the
// running process pid; false (errno tells why) when it cannot.
bool LimitProcess(pid_t pid, int resource, unsigned long long softLimit);

// Raises the soft open-file limit of this process (and so of the programs it
// starts from now on) to the hard limit; returns the new soft limit.
long RaiseOpenFileLimit();

// Packets a board received, by command letter and value; 'G' queries left out.
using PacketTally = std::map<std::pair<char, int>, int>;
PacketTally CommandTally(const std::vector<sim::PacketBytes>& packets);
std::size_t TallyTotal(const PacketTally& tally);
PacketTally& operator+=(PacketTally& sum, const PacketTally& more);
// "S 0x05: expected 3, received 2; ..." for the entries in which they differ.
std::string TallyDifference(const PacketTally& expected, const PacketTally& received);
// Waits until the board has received at least count command packets ('G'
// queries not counted), or until none has arrived for quiet; returns the
// tally at that moment. A board that is still receiving is waited for (at
// most four minutes).
PacketTally WaitForCommandPackets(const sim::SimBoard& board, std::size_t count, std::chrono::milliseconds quiet);

// When relay went on and then off again at the board: the stamps of the
// first packet among history's entries from `from` on that left it on and of
// the first later one that left it off, as the simulator logged them on
// arrival. Nothing until both have come.
struct OnSpan {
  std::chrono::steady_clock::time_point on;
  std::chrono::steady_clock::time_point off;
};
std::optional<OnSpan> OnSpanAtBoard(const std::vector<sim::StateChange>& history, int relay, std::size_t from);

// Runs body, recording any exception that escapes it as a failure of the
// current test, so that a client thread never takes the test program down.
void Guarded(const std::function<void()>& body);

// A simulated board whose relays set in mask are momentary and whose relays
// set in initial are on at start; the relays get names R0 to R7.
BoardSpec RelayBoardSpec(const std::string& name, unsigned char mask, unsigned char initial,
                         sim::SimOptions options = {});
// The command packets start-up sends to such a board: the mask's 'S' (with
// every relay still off) and the initial state's 'S'.
PacketTally StartUpPackets(unsigned char initial);

// Random set commands (SetPress, SetRelea, SetState, some with two pairs) for
// boards with the given momentary masks, and the command packets each board
// should receive for them: SetPress puts 'O' on the line for a momentary
// relay and '^' for any other, SetRelea 'F' for a momentary relay and nothing
// for any other, SetState one 'S' per pair. Deterministic for a seed.
class CommandMix {
 public:
  CommandMix(std::vector<unsigned char> masks, unsigned seed);
  // The next command line, with its line feed, naming only boards from among.
  std::string Next(const std::vector<int>& among);
  // Command packets expected so far, by board index.
  const std::vector<PacketTally>& Expected() const { return expected_; }

 private:
  std::string Pair(int board, const char* word);

  std::vector<unsigned char> masks_;
  std::vector<PacketTally> expected_;
  std::minstd_rand random_;
};

// The pairs of a RepState line ("RepState\0 i s ...\n"); false when line is
// not one.
bool ParseRepState(const std::string& line, std::vector<std::pair<int, int>>* pairs);

// Reads the greeting and the challenge within limit; the 128-digit challenge,
// or "" after a failure has been recorded.
std::string ReadChallengeWithin(RawClient& client, std::chrono::milliseconds limit);

// Logs in every client in three passes (all challenges, then all answers,
// then all welcomes), so that the server works on the whole group at once
// instead of one client after the other. Returns how many got
// "AuthStatus OK\n" followed by their count and state lines.
std::size_t LogInAll(const std::vector<std::unique_ptr<RawClient>>& clients, const std::string& password,
                     std::chrono::milliseconds limit);

// A churning flood of connections that never log in: one new connection to
// 127.0.0.1:port every 1/perSecond s from fromAddress, each closed again
// lifetime after it opened (unread, whatever the server sent or did). At most
// perSecond * duration connections, and none after duration or Stop.
class ConnectionFlood {
 public:
  struct Options {
    unsigned short port = 0;
    std::string fromAddress = "127.0.0.1";
    int perSecond = 300;
    std::chrono::milliseconds lifetime{1000};
    std::chrono::milliseconds duration{10000};
  };

  explicit ConnectionFlood(Options options);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Connections opened so far.
  int Opened() const { return opened_.load(); }
  // True while the flood is still opening connections.
  bool Running() const { return running_.load(); }
  // Ends the flood and closes what it still holds.
  void Stop();

 private:
  void Run();

  Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{true};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// How one login attempt ended.
enum class LoginOutcome {
  LoggedIn,         // "AuthStatus OK\n"
  Refused,          // closed before the greeting
  DroppedMidLogin,  // the challenge came, then the connection ended without a status
  Failed,           // anything else: no connection, a time-out, another status
};
const char* OutcomeName(LoginOutcome outcome);

// One login from fromAddress to 127.0.0.1:port by a client with a slow round
// trip: it waits roundTrip between reading the challenge and sending its
// answer. Each read waits at most limit. Records no test failure itself.
LoginOutcome LogInSlowly(unsigned short port, const std::string& fromAddress, const std::string& password,
                         std::chrono::milliseconds roundTrip, std::chrono::milliseconds limit);

}  // namespace testsupport
