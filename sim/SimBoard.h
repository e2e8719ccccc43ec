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

#include "Packets.h"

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
  Late,          // a correct answer, with the state at the query, 150 ms late
};

using PacketBytes = testsupport::PacketBytes;

// One valid packet addressed to the board, when it arrived and the relay
// state it left.
struct StateChange {
  std::chrono::steady_clock::time_point at;
  PacketBytes packet;
  unsigned char state;
};

struct SimOptions {
  unsigned char address = 1;  // the address the board answers to
  unsigned char initialState = 0;
  bool lineSpeed = false;    // pace both directions at 5,760 bytes/s
  std::FILE* log = nullptr;  // when set, every packet received is logged here
  std::string name;          // shown in log lines
};

class SimBoard {
 public:
  static constexpr int kBytesPerSecond = 5760;
  static constexpr int kLateAnswerMs = 150;  // past the server's 100 ms wait

  explicit SimBoard(SimOptions options = {});
  ~SimBoard();  // stops the thread, closes the pty
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // Path of the pty's serial side, e.g. /dev/pts/7; a new one after Replug.
  std::string DevicePath() const;

  unsigned char State() const;
  // Changes relays at the board itself, as a person pressing its buttons.
  void SetStateAtBoard(unsigned char state);

  // Misbehave on the next count queries (count < 0: until told otherwise).
  void SetFault(Fault fault, int count = -1);
  void SetLineSpeed(bool lineSpeed);
  // Sends noise without pause, as a board with a broken firmware or a line
  // picking up interference, for as long as it is on.
  void SetStreaming(bool streaming);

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
  // Arrival time of each 'G' query, in arrival order.
  std::vector<std::chrono::steady_clock::time_point> QueryTimes() const;
  void ClearLog();

  // The board vanishes: its pty is closed, as when a USB adapter is pulled.
  void Unplug();
  // The board is plugged in again, on a new pty (see DevicePath), unplugged
  // first when it is not yet. keepState: its relays stay as they were (a
  // board that stayed powered); otherwise all are off (it lost power).
  void Replug(bool keepState);
  // The line is hung up, as a USB-serial driver does when its adapter goes:
  // every descriptor open on the serial side is hung up, while the board
  // stays on the same pty. False (nothing done) when not permitted, which
  // needs CAP_SYS_ADMIN.
  bool HangUp();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
