// SimBoard: a simulated relay board on a pseudo-terminal, for tests, the demo
// and the benchmark.
//
// Each SimBoard owns one pty pair and one thread that serves the master side
// as a real board would: 'S', 'O', 'F' and '^' packets addressed to it change
// its relay state, and each 'G' query is answered with one 'R' packet carrying
// the state. It can be told to misbehave, to run at the pace of a real
// 57600-baud line (5,760 bytes/s each way), and to log every packet received.
// The server side opens DevicePath() like any serial device.
//
// Thread-safety: all public methods may be called from any thread while the
// board's thread runs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// How the board answers a 'G' query.
enum class Fault {
  None,          // one correct 'R' packet
  Silent,        // no answer at all
  WrongAddress,  // a correct 'R' packet from address 2
  BadCrc,        // an 'R' packet whose CRC byte is wrong
  NoiseByte,     // one byte (not 0x55) before a correct answer
  ShortAnswer,   // only the first four bytes of the answer
  NotR,          // a correct packet whose command letter is not 'R'
  Garbage,       // five bytes of noise
};

using PacketBytes = std::array<unsigned char, 5>;

// One valid packet addressed to the board, when it arrived and the relay
// state it left.
struct StateChange {
  std::chrono::steady_clock::time_point at;
  PacketBytes packet;
  unsigned char state;
};

struct SimOptions {
  unsigned char address = 1;       // the address the board answers to
  unsigned char initialState = 0;
  bool lineSpeed = false;          // pace both directions at 5,760 bytes/s
  std::FILE* log = nullptr;        // when set, every packet received is logged here
  std::string name;                // shown in log lines
};

class SimBoard {
 public:
  static constexpr int kBytesPerSecond = 5760;

  explicit SimBoard(SimOptions options = {});
  ~SimBoard();  // stops the thread, closes the pty
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // Path of the pty's serial side, e.g. /dev/pts/7.
  const std::string& DevicePath() const;

  unsigned char State() const;
  // Changes relays at the board itself, as a person pressing its buttons.
  void SetStateAtBoard(unsigned char state);

  // Misbehave on the next count queries (count < 0: until told otherwise).
  void SetFault(Fault fault, int count = -1);
  void SetLineSpeed(bool lineSpeed);

  // Every whole packet received so far, valid or not, in arrival order.
  std::vector<PacketBytes> Packets() const;
  // Every valid packet addressed to the board other than a 'G' query, with
  // its arrival time and the state after it, in arrival order.
  std::vector<StateChange> History() const;
  // Packets received whose start byte or CRC was wrong, and stray bytes.
  std::size_t BadPackets() const;
  std::size_t StrayBytes() const;
  // Number of 'G' queries received.
  std::size_t Queries() const;
  void ClearLog();
  // Waits until at least count packets have been received; false on timeout.
  bool WaitForPackets(std::size_t count, std::chrono::milliseconds timeout) const;

  // The board vanishes: its pty is closed, as when a USB adapter is pulled.
  void Unplug();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
