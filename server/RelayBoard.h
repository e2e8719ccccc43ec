// RelayBoard: one 8-relay board on its own serial line, and its packet protocol.
//
// Owns its ComPort. Holds the cached relay state and the momentary-relay mask.
// Commands (Set, On, Off, Inv) change the cache and send one packet without
// waiting for an answer; Get queries the board and takes over its answer
// unless a command was sent while the query waited, in which case the cached
// state wins.
//
// The link: a board is present while its port is open and its state is known
// (opened at start-up, or reopened and answered since). When its port reports
// the device gone, the port is closed at once, one line goes to standard
// error, and the board is absent until the poller has reopened it (Reopen,
// with a back-off) and the board has answered a query (Resume): its own state
// becomes the cached state, its momentary relays are switched off, and one
// line goes to standard output. Commands to an absent board send nothing.
// A command changes the cached state only once its packet has left whole.
//
// Thread-safety: every method may be called from any thread. A per-board lock
// is held around each packet write and each change of the cached state, never
// across the 100 ms wait of a query, so packets never interleave, no change is
// lost, and the take-over at the end of a query cannot be split by a command.
// SetLabel and SetWriteObserver run before other threads use the board; the
// label, the observer and the back-off fields are guarded by the board's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "Mutex.h"
#include "Protocol.h"
#include "rs232.h"

// The five bytes of a packet, in wire order.
struct Packet_t {
  unsigned char start;    // 0x55
  unsigned char address;  // board address; the server always uses 1
  unsigned char command;  // 'S', 'O', 'F', '^', 'G' or 'R'
  unsigned char value;
  unsigned char crc;  // CRC-8 of address, command and value
};

// Process-wide switch for the "Debug: " traces; nothing in the server sets it.
extern bool debugOn;

// What a state query or a packet search found. The numbers are the ones
// the board link has always reported.
enum class BoardResult : unsigned char {
  Ok = 0,
  NothingReceived = 1,  // fewer than five bytes came back
  NoStartByte = 2,      // first byte not 0x55
  CrcMismatch = 3,
  OtherAddress = 4,
  NotReport = 5,      // not an 'R' packet
  TooFewBytes = 6,    // the packet search saw fewer than four bytes
  NoValidPacket = 7,  // the packet search found no packet whose CRC holds
};

// The checks of a board's answer to a state query, in the order Get makes
// them, on the first five of length bytes: Ok with the reported state in
// *value, else NoStartByte, CrcMismatch, OtherAddress or NotReport. Fewer
// than five bytes: NothingReceived, nothing looked at.
BoardResult CheckAnswer(const unsigned char* reply, int length, unsigned char address, unsigned char* value);
// The packet search of ReadPacket over length bytes: Ok with the first
// packet whose CRC holds copied to *packet; TooFewBytes below four bytes;
// NoValidPacket when none is found.
BoardResult FindPacket(const unsigned char* bytes, int length, Packet_t* packet);

// What GetBoard reports of a board's link.
using kestrova::protocol::LinkState;

class RelayBoard {
 public:
  static constexpr unsigned char kStartByte = 0x55;
  static constexpr int kQueryAttempts = 5;
  static constexpr int kAnswerWaitUs = 100000;
  // The drain before a query reads at most this much, so that a board that
  // sends without pause cannot hold the lock: about 35 ms of a 57600-baud line.
  static constexpr int kDrainLimit = 200;
  // Reopening a lost port: first after 1 s, then doubling up to 30 s.
  static constexpr int kFirstReopenDelayMs = 1000;
  static constexpr int kLongestReopenDelayMs = 30000;
  static_assert(kFirstReopenDelayMs > 0 && kFirstReopenDelayMs <= kLongestReopenDelayMs,
                "the back-off must start positive and grow to its bound");

  explicit RelayBoard(const char* path);  // does not open the port
  ~RelayBoard();
  RelayBoard(const RelayBoard&) = delete;
  RelayBoard& operator=(const RelayBoard&) = delete;

  // 0 when the port is open, 1 after its message has been printed. A board
  // opened here is present: its state is what the server sends it next.
  unsigned char Open() EXCLUDES(lock_);
  void Close() EXCLUDES(lock_);

  // Names the board in its console lines: index and name from the settings.
  void SetLabel(int index, const std::string& name) EXCLUDES(lock_);

  // Told of each packet that left whole, with the time read just after its
  // write completed, under the board's lock and so in the order the packets
  // left. Lets a test time packets where they leave: a reader on the other
  // end that is woken late would see two packets closer together than they
  // were sent. Must not call back into the board.
  using WriteObserver = std::function<void(const Packet_t& packet, std::chrono::steady_clock::time_point leftAt)>;
  void SetWriteObserver(WriteObserver observer) EXCLUDES(lock_);
  // Told of each change of the cached state (a command's packet left, or a
  // query's answer differed), with the new state, under the board's lock and
  // so in the order of the changes. Lets the state store follow the board.
  // Must not call back into the board.
  using StateObserver = std::function<void(unsigned char state)>;
  void SetStateObserver(StateObserver observer) EXCLUDES(lock_);
  // Adds next after the state observer installed so far, and tells next
  // (only next) the cached state at once, so that it starts from it.
  void ChainStateObserver(StateObserver next) EXCLUDES(lock_);
  // Told of each change of the link as GetBoard reports it, under the
  // board's lock, once per new value: the loss at once, wherever it is
  // noticed; a board that comes back once it is present again (the reopened
  // port alone is told only by TellLink, so a board that answers at once
  // tells one change); a present board that goes silent or answers again at
  // the end of its query. Installing it takes the current link as told.
  // Must not call back into the board.
  using LinkObserver = std::function<void(LinkState link)>;
  void SetLinkObserver(LinkObserver observer) EXCLUDES(lock_);
  // Tells the link observer the link when it differs from the last value
  // told (the poller, after each board's turn).
  void TellLink() EXCLUDES(lock_);

  // How a query waits for its answer: Fixed reads it once after
  // kAnswerWaitUs; Early reads it as soon as a whole packet has arrived, and
  // at the latest after kAnswerWaitUs. Set before other threads use the
  // board.
  enum class AnswerWait : unsigned char { Fixed, Early };
  void SetAnswerWait(AnswerWait wait) { earlyAnswer_.store(wait == AnswerWait::Early); }
  // Tells the state observer the cached state as it is now, under the lock,
  // so that it cannot overtake a change told by another thread.
  void TellState() EXCLUDES(lock_);

  // Poller only. Tries to reopen a board whose port is closed, by its path
  // and with the start-up line settings, when its back-off has run out;
  // quiet either way. True when the port is open afterwards.
  bool Reopen(std::chrono::steady_clock::time_point now) EXCLUDES(lock_);
  // Poller only. A reopened board becomes present once it answers a query:
  // its reported state is taken, its momentary relays are switched off and
  // the "back" line is printed. False while it does not answer.
  // announce: print the "back" line (a start-up take-over prints nothing).
  bool Resume(unsigned char address, bool announce = true) EXCLUDES(lock_);
  // Start-up, for a board whose own state is to be taken: an open board
  // counts as absent, its link silent, until Resume has taken its state.
  void AwaitState() EXCLUDES(lock_);

  bool PortOpen() const { return link_.load() != LinkState::Down; }
  bool Present() const { return present_.load(); }
  LinkState Link() const { return link_.load(); }
  // Stores the momentary mask of a board that is absent, without sending.
  void StoreAstabileMask(unsigned char mask) { astabileMask.store(mask); }

  void Set(unsigned char address, unsigned char bits) EXCLUDES(lock_);
  void On(unsigned char address, unsigned char relay) EXCLUDES(lock_);
  void Off(unsigned char address, unsigned char relay) EXCLUDES(lock_);
  void Inv(unsigned char address, unsigned char relay) EXCLUDES(lock_);
  // Stores the mask, then switches every momentary relay off: Set(1, state & ~mask).
  void SetAstabileMask(unsigned char mask) EXCLUDES(lock_);

  // State query, up to five attempts. Ok: state written to *out; else the
  // verdict on the last attempt (NothingReceived to NotReport). On failure
  // *out and the cache are untouched.
  BoardResult Get(unsigned char address, unsigned char* out) EXCLUDES(lock_);

  void SendPacket(unsigned char address, unsigned char command, unsigned char value) EXCLUDES(lock_);
  void SendData(Packet_t packet) EXCLUDES(lock_);
  // Looks for one valid packet in a single read: Ok found, NothingReceived
  // nothing read, TooFewBytes, or NoValidPacket among them.
  BoardResult ReadPacket(Packet_t* packet) EXCLUDES(lock_);

  unsigned char State() const { return state.load(std::memory_order_relaxed); }
  unsigned char AstabileMask() const { return astabileMask.load(std::memory_order_relaxed); }

 private:
  // Callers hold lock_.
  // True when the packet left whole; a closed port sends nothing, silently.
  bool SendPacketLocked(unsigned char address, unsigned char command, unsigned char value) REQUIRES(lock_);
  // Sends one packet and then stores the new cached state; false, with the
  // cache unchanged, when the packet did not leave (or the board is absent).
  bool CommandLocked(unsigned char address, unsigned char command, unsigned char value, unsigned char newState)
      REQUIRES(lock_);
  // True when the state observer was told (the state changed).
  bool ChangeStateLocked(unsigned char newState) REQUIRES(lock_);
  void TellLinkLocked() REQUIRES(lock_);
  // Early answers: reads what arrives into answer (size bytes, *received
  // already there) until a whole packet is in or deadline passes, holding
  // the lock only for each read. False when the port closed meanwhile.
  // watch: a duplicate of the port's descriptor, waited on without the lock.
  bool GatherAnswer(int watch, unsigned char* answer, int size, int* received,
                    std::chrono::steady_clock::time_point deadline) EXCLUDES(lock_);
  // After a port operation: a port that closed itself has lost its device.
  void NoteLossIfClosedLocked() REQUIRES(lock_);
  void DrainLocked() REQUIRES(lock_);
  // Sends the five bytes; true when they left whole (and the observer has
  // been told).
  bool WriteLocked(const unsigned char* bytes) REQUIRES(lock_);

  ComPort port GUARDED_BY(lock_);
  std::atomic<unsigned char> astabileMask{0};
  [[maybe_unused]] unsigned char spare = 0;  // kept for the record layout; never read
  std::atomic<unsigned char> state{0};
  // Counts commands that changed or re-sent the state, so that a query can
  // tell whether any command was sent while it waited, even one that left
  // the cached byte as it was.
  unsigned long commandCount_ GUARDED_BY(lock_) = 0;
  Mutex lock_;
  std::atomic<LinkState> link_{LinkState::Down};
  std::atomic<bool> present_{false};
  std::string label_ GUARDED_BY(lock_);  // <index> "<name>" (<path>), or the path alone
  WriteObserver writeObserver_ GUARDED_BY(lock_);
  StateObserver stateObserver_ GUARDED_BY(lock_);
  LinkObserver linkObserver_ GUARDED_BY(lock_);
  LinkState toldLink_ GUARDED_BY(lock_) = LinkState::Down;
  std::atomic<bool> earlyAnswer_{false};
  // Back-off of reopening; guarded by lock_.
  std::chrono::steady_clock::time_point nextReopen_ GUARDED_BY(lock_){};
  int reopenDelayMs_ GUARDED_BY(lock_) = kFirstReopenDelayMs;
};
