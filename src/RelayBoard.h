// RelayBoard: one 8-relay board on its own serial line, and its packet protocol.
//
// Owns its ComPort. Holds the cached relay state and the momentary-relay mask.
// Commands (Set, On, Off, Inv) change the cache and send one packet without
// waiting for an answer; Get queries the board and takes over its answer
// unless a command was sent while the query waited, in which case the cached
// state wins.
//
// Thread-safety: every method may be called from any thread. A per-board lock
// is held around each packet write and each change of the cached state, never
// across the 100 ms wait of a query, so packets never interleave, no change is
// lost, and the take-over at the end of a query cannot be split by a command.
#pragma once

#include <atomic>
#include <mutex>

#include "rs232.h"

// The five bytes of a packet, in wire order.
struct Packet_t {
  unsigned char start;    // 0x55
  unsigned char address;  // board address; the server always uses 1
  unsigned char command;  // 'S', 'O', 'F', '^', 'G' or 'R'
  unsigned char value;
  unsigned char crc;      // CRC-8 of address, command and value
};

// Process-wide switch for the "Debug: " traces; nothing in the server sets it.
extern bool debugOn;

// The checks of a board's answer to a state query, in the order Get makes
// them, on the first five of length bytes: 0 with the reported state in
// *value; 2 first byte not 0x55; 3 CRC mismatch; 4 other address than
// address; 5 not an 'R' packet. Fewer than five bytes: 1, nothing looked at.
unsigned char CheckAnswer(const unsigned char* reply, int length, unsigned char address,
                          unsigned char* value);
// The packet search of ReadPacket over length bytes: 0 with the first packet
// whose CRC holds copied to *packet; 6 fewer than four bytes; 7 none found.
unsigned char FindPacket(const unsigned char* bytes, int length, Packet_t* packet);

class RelayBoard {
 public:
  static constexpr unsigned char kStartByte = 0x55;
  static constexpr int kQueryAttempts = 5;
  static constexpr int kAnswerWaitUs = 100000;

  explicit RelayBoard(const char* path);  // does not open the port
  ~RelayBoard();
  RelayBoard(const RelayBoard&) = delete;
  RelayBoard& operator=(const RelayBoard&) = delete;

  // 0 when the port is open, 1 after its message has been printed.
  unsigned char Open();
  void Close();

  void Set(unsigned char address, unsigned char bits);
  void On(unsigned char address, unsigned char relay);
  void Off(unsigned char address, unsigned char relay);
  void Inv(unsigned char address, unsigned char relay);
  // Stores the mask, then switches every momentary relay off: Set(1, state & ~mask).
  void SetAstabileMask(unsigned char mask);

  // State query, up to five attempts. 0: state written to *out; 1 nothing
  // received; 2 first byte not 0x55; 3 CRC mismatch; 4 other address;
  // 5 not an 'R' packet. On failure *out and the cache are untouched.
  unsigned char Get(unsigned char address, unsigned char* out);

  void SendPacket(unsigned char address, unsigned char command, unsigned char value);
  void SendData(Packet_t packet);
  // Looks for one valid packet in a single read: 0 found, 1 nothing read,
  // 6 fewer than four bytes, 7 no valid packet among them.
  unsigned char ReadPacket(Packet_t* packet);

  unsigned char State() const { return state.load(std::memory_order_relaxed); }
  unsigned char AstabileMask() const { return astabileMask.load(std::memory_order_relaxed); }

 private:
  // Callers hold lock_.
  void SendPacketLocked(unsigned char address, unsigned char command, unsigned char value);
  void ChangeStateLocked(unsigned char newState);

  ComPort port;
  std::atomic<unsigned char> astabileMask{0};
  [[maybe_unused]] unsigned char spare = 0;  // kept for the record layout; never read
  std::atomic<unsigned char> state{0};
  // Counts commands that changed or re-sent the state, so that a query can
  // tell whether any command was sent while it waited, even one that left
  // the cached byte as it was.
  unsigned long commandCount_ = 0;
  std::mutex lock_;
};
