// rs232: ComPort, one serial line to a relay board, raw 8N1 through termios.
//
// Owns one descriptor: opened by Open, closed by Close or the destructor, never
// both. Reads never block (VMIN = VTIME = 0 on a non-blocking descriptor).
// Writes complete whole buffers: a write that takes part of the buffer, or
// would block, is finished once the line can take more, within a bound of
// kSendBoundMs; past it the rest is given up with an "Error: " message.
// A port notices when its device goes away (a write or read failing with
// EIO, ENXIO or ENODEV, a hang-up or error reported by poll, a modem-status
// ioctl failing with EIO): it closes the descriptor at once, so that the
// device node is released, and keeps the reason until it is taken.
// Not thread-safe: the owning RelayBoard serialises access.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>

#include "Descriptor.h"

class ComPort {
 public:
  static constexpr int kSendBoundMs = 1000;

  // Chooses the termios speed for baudrate; an unsupported rate prints
  // "Error: invalid baudrate\n" and leaves no speed chosen. The path is held
  // whole, without a length limit.
  ComPort(const char* path, int baudrate);
  ~ComPort();
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  // 0 on success, 1 after printing why the port could not be opened; a
  // quiet Open prints nothing (the reopening of a lost port).
  int Open(bool quiet = false);
  // One read of at most size bytes that never waits: bytes read, 0, or -1
  // when nothing is waiting or the read failed.
  int Poll(unsigned char* buffer, int size);
  // Writes all size bytes (see above). 0 when all left, 1 when given up.
  int SendBuf(const unsigned char* buffer, int size);
  // Writes one byte; 1 when the write failed, else 0.
  int SendByte(unsigned char byte);
  // Puts the saved line settings back and closes; nothing on a closed port.
  void Close();
  // 1 when the CTS modem line is asserted, else 0.
  int IsCTSEnabled();
  // Asks the line whether its device is still there, without reading: a
  // hang-up or error from poll, or a modem-status ioctl failing with EIO,
  // closes the port as a loss. True while the port stays open.
  bool CheckLink();
  // A duplicate of the open descriptor (closed, -1 held, when the port is
  // closed or the duplicate fails), which a reader may wait on for bytes
  // without holding the port: it stays valid when the port closes.
  kestrova::UniqueFd DuplicateDescriptor() const;
  // The reason of the last loss ("" when none), cleared by taking it.
  std::string TakeLossReason();

  bool IsOpen() const { return descriptor_ >= 0; }
  const std::string& Path() const { return devicePath_; }
  bool HasSpeed() const { return hasSpeed_; }
  speed_t Speed() const { return speed_; }

 private:
  int descriptor_ = -1;
  speed_t speed_ = B0;
  bool hasSpeed_ = false;
  // Closes the port after its device went away, keeping why.
  void NoteLoss(const std::string& reason);

  std::string devicePath_;
  std::string lossReason_;
  termios applied_{};
  termios saved_{};
};
