/*
 * Drives one relay board over a serial port: it frames and checks five-byte packets, mirrors the
 * relay bits in a cache and tracks whether the board can be reached. Commands run through
 * CommandLocked, SendPacketLocked and WriteLocked, and ChangeStateLocked then updates the cache
 * and its observer. Get sends a query, lets go of the lock to wait, and compares commandCount_
 * afterwards to decide whether the answer may replace the cache. After a loss noted by
 * NoteLossIfClosedLocked, Reopen has to succeed before Resume can make the board present.
 * Functions ending in Locked expect lock_ to be held, while Get and GatherAnswer take it
 * themselves.
 */
#include "RelayBoard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "crc8.h"

bool debugOn = false;

namespace {

constexpr unsigned char kCommandSet = 'S';
constexpr unsigned char kCommandOn = 'O';
constexpr unsigned char kCommandOff = 'F';
constexpr unsigned char kCommandInvert = '^';
constexpr unsigned char kCommandQuery = 'G';
constexpr unsigned char kCommandReport = 'R';

constexpr int kPacketSize = 5;
constexpr int kAnswerBufferSize = 30;
constexpr int kDrainBufferSize = 100;
constexpr int kReadPacketBufferSize = 100;

// Bit of relay within a state byte; 0 for numbers past the eighth relay, so
// that such a command changes no bit.
unsigned char RelayBit(unsigned char relay) { return relay < 8 ? static_cast<unsigned char>(1u << relay) : 0; }

// CRC of the three bytes after the start byte at bytes[0].
unsigned char PacketCrc(const unsigned char* bytes) { return CountCRC(0, bytes + 1, 3); }

void TraceBytes(const unsigned char* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    std::printf("0x%02X,", bytes[i]);
  }
  std::printf("\n");
}

// shown may be smaller than received, so a trace can give the full count yet print just the bytes
// that were judged.
void TraceReceived(const unsigned char* bytes, int received, int shown) {
  std::printf("Debug: Received %d bytes:\n\t", received);
  TraceBytes(bytes, shown);
}

}  // namespace

BoardResult CheckAnswer(const unsigned char* reply, int length, unsigned char address, unsigned char* value) {
  if (reply == nullptr || length < kPacketSize) {
    return BoardResult::NothingReceived;
  }
  if (reply[0] != RelayBoard::kStartByte) {
    return BoardResult::NoStartByte;
  }
  // The CRC is checked before address and command, so a byte damaged on the line is reported as
  // CrcMismatch and not as a wrong address or packet type.
  const unsigned char counted = PacketCrc(reply);
  if (counted != reply[4]) {
    if (debugOn) {
      std::printf("Debug: CRC Mismatch: \n\t%d != %d (counted != recived)\n", counted, reply[4]);
    }
    return BoardResult::CrcMismatch;
  }
  if (reply[1] != address) {
    return BoardResult::OtherAddress;
  }
  if (reply[2] != kCommandReport) {
    return BoardResult::NotReport;
  }
  *value = reply[3];
  return BoardResult::Ok;
}

BoardResult FindPacket(const unsigned char* bytes, int length, Packet_t* packet) {
  if (bytes == nullptr || length < 4) {
    return BoardResult::TooFewBytes;
  }
  // Tries each offset that leaves room for a whole packet: 7 bytes allow offsets 0 to 2. With
  // exactly 4 bytes the loop never runs and the result is NoValidPacket.
  for (int p = 0; p + kPacketSize <= length; ++p) {
    if (bytes[p] != RelayBoard::kStartByte) {
      continue;
    }
    const unsigned char counted = PacketCrc(bytes + p);
    if (counted != bytes[p + 4]) {
      if (debugOn) {
        std::printf("Debug: CRC Mismatch: \n\t0x%02X != 0x%02X (counted != received)\n", counted, bytes[p + 4]);
      }
      // Moves on by one byte, not five, because a 0x55 may be a data byte of another packet and
      // the real start may lie within the next four bytes.
      continue;
    }
    *packet = Packet_t{bytes[p], bytes[p + 1], bytes[p + 2], bytes[p + 3], bytes[p + 4]};
    if (debugOn) {
      std::printf("Debug: Proper packet received:\n\t");
      TraceBytes(bytes + p, kPacketSize);
    }
    return BoardResult::Ok;
  }
  return BoardResult::NoValidPacket;
}

RelayBoard::RelayBoard(const char* path) : port(path, 57600), label_(port.Path()) {}

RelayBoard::~RelayBoard() { port.Close(); }

unsigned char RelayBoard::Open() {
  MutexLock hold(lock_);
  if (port.Open() != 0) {
    link_.store(LinkState::Down);
    present_.store(false);
    // Arms the back-off, so the first Reopen after a failed start waits its full first delay.
    reopenDelayMs_ = kFirstReopenDelayMs;
    nextReopen_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(reopenDelayMs_);
    return 1;
  }
  link_.store(LinkState::Silent);
  present_.store(true);
  return 0;
}

void RelayBoard::Close() {
  MutexLock hold(lock_);
  port.Close();
  // With the link already Down, NoteLossIfClosedLocked returns early, so a deliberate close is not
  // reported as a lost device.
  link_.store(LinkState::Down);
  present_.store(false);
  TellLinkLocked();
}

void RelayBoard::SetLabel(int index, const std::string& name) {
  MutexLock hold(lock_);
  label_ = std::to_string(index) + " \"" + name + "\" (" + port.Path() + ")";
}

bool RelayBoard::Reopen(std::chrono::steady_clock::time_point now) {
  MutexLock hold(lock_);
  if (port.IsOpen()) return true;
  if (now < nextReopen_) return false;
  if (port.Open(true) != 0) {
    // 1 s after the loss, then 2, 4, 8, 16 and 30 s between attempts.
    reopenDelayMs_ = reopenDelayMs_ >= kLongestReopenDelayMs / 2 ? kLongestReopenDelayMs : reopenDelayMs_ * 2;
    // 8000 ms is below half the bound (15000) and doubles to 16000; 16000 is not, so the next
    // delay is the bound itself, 30000.
    nextReopen_ = now + std::chrono::milliseconds(reopenDelayMs_);
    return false;
  }
  reopenDelayMs_ = kFirstReopenDelayMs;
  // Silent makes PortOpen true while present_ stays false: commands are still refused, and the
  // poller calls Resume instead of a plain query.
  link_.store(LinkState::Silent);
  present_.store(false);  // until the board has told its state
  return true;
}

// The board's own state is taken as it is, so a reconnect switches nothing
// on; only its momentary relays are switched off, as at start-up.
bool RelayBoard::Resume(unsigned char address, bool announce) {
  unsigned char reported = 0;
  // Get takes lock_ itself, so it must run before the lock is taken here. The port can close
  // between the two, which is why it is checked again below.
  if (Get(address, &reported) != BoardResult::Ok) return false;
  MutexLock hold(lock_);
  if (!port.IsOpen()) return false;
  // Uses the cache that Get has just updated and clears the momentary bits: state 0x07 with mask
  // 0x05 leaves 0x02.
  const unsigned char bits = static_cast<unsigned char>(state.load() & ~astabileMask.load());
  // Sent directly because CommandLocked refuses a board that is not present yet.
  if (!SendPacketLocked(1, kCommandSet, bits)) {
    NoteLossIfClosedLocked();
    return false;
  }
  // Present before the state is told, so that whoever the observers wake
  // finds the board among the present ones. The state is told even when the
  // cache already held it: what the store remembers of the board may be
  // older than what it has now.
  present_.store(true);
  // ChangeStateLocked returns false when the bits were unchanged, and the observer is then called
  // here, so it hears of the state exactly once either way.
  if (!ChangeStateLocked(bits) && stateObserver_) stateObserver_(bits);
  TellLinkLocked();
  if (!announce) return true;
  // Holds stdout across the print and the flush, so that no other thread's output gets in between.
  flockfile(stdout);
  std::printf("Board %s is back, relay state %u\n", label_.c_str(), static_cast<unsigned>(bits));
  std::fflush(stdout);
  funlockfile(stdout);
  return true;
}

void RelayBoard::AwaitState() {
  MutexLock hold(lock_);
  if (!port.IsOpen()) return;
  link_.store(LinkState::Silent);
  present_.store(false);
}

void RelayBoard::Set(unsigned char address, unsigned char bits) {
  MutexLock hold(lock_);
  CommandLocked(address, kCommandSet, bits, bits);
}

void RelayBoard::On(unsigned char address, unsigned char relay) {
  MutexLock hold(lock_);
  // The packet carries the relay number, while the cache gets the predicted result: state 0x05
  // with relay 3 becomes 0x0D. A relay number above 7 is still sent and counted, but leaves the
  // cached bits as they were.
  CommandLocked(address, kCommandOn, relay, static_cast<unsigned char>(state.load() | RelayBit(relay)));
}

void RelayBoard::Off(unsigned char address, unsigned char relay) {
  MutexLock hold(lock_);
  CommandLocked(address, kCommandOff, relay, static_cast<unsigned char>(state.load() & ~RelayBit(relay)));
}

void RelayBoard::Inv(unsigned char address, unsigned char relay) {
  MutexLock hold(lock_);
  CommandLocked(address, kCommandInvert, relay, static_cast<unsigned char>(state.load() ^ RelayBit(relay)));
}

void RelayBoard::SetAstabileMask(unsigned char mask) {
  MutexLock hold(lock_);
  // Stored before the command and kept even if that fails, so a board that is absent now has these
  // relays switched off by Resume later.
  astabileMask.store(mask);
  const unsigned char bits = static_cast<unsigned char>(state.load() & ~mask);
  CommandLocked(1, kCommandSet, bits, bits);
}

// The command count is taken once, before the first query: an answer read by
// a later attempt may predate a command sent between attempts.
BoardResult RelayBoard::Get(unsigned char address, unsigned char* out) {
  BoardResult code = BoardResult::NothingReceived;
  unsigned long commandsAtQuery = 0;
  const bool early = earlyAnswer_.load();
  for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
    kestrova::UniqueFd watch;
    std::chrono::steady_clock::time_point sentAt;
    {
      MutexLock hold(lock_);
      if (!port.IsOpen()) return code;
      // Bytes left over from an earlier query or a late answer would otherwise be read as the
      // answer to this one.
      DrainLocked();
      SendPacketLocked(address, kCommandQuery, kCommandQuery);
      sentAt = std::chrono::steady_clock::now();
      NoteLossIfClosedLocked();
      if (!port.IsOpen()) return code;
      if (attempt == 0) commandsAtQuery = commandCount_;
      // The wait happens without the lock, so another thread may close the port meanwhile; a
      // duplicate keeps poll from watching a descriptor number that has been reused. If no
      // duplicate is open, the fixed wait below is used.
      if (early) watch = port.DuplicateDescriptor();
    }
    unsigned char answer[kAnswerBufferSize] = {};
    int gathered = 0;
    if (watch.IsOpen()) {
      if (!GatherAnswer(watch.Get(), answer, kAnswerBufferSize, &gathered,
                        sentAt + std::chrono::microseconds(kAnswerWaitUs))) {
        return code;
      }
    } else {
      usleep(kAnswerWaitUs);
    }

    MutexLock hold(lock_);
    if (!port.IsOpen()) return code;
    // A whole packet gathered early is judged as it is; otherwise one read
    // takes whatever else has come.
    const int read = gathered < kPacketSize ? port.Poll(answer + gathered, kAnswerBufferSize - gathered) : 0;
    // With 3 bytes gathered and 2 read the total is 5; with 3 gathered and a failed read it stays
    // 3; with none gathered the read's own result, zero or negative, stands.
    const int received = read > 0 ? gathered + read : (gathered > 0 ? gathered : read);
    if (received <= 0) {
      code = BoardResult::NothingReceived;
      // A read of nothing cannot tell a quiet line from a dead one; the line
      // itself is asked.
      port.CheckLink();
      NoteLossIfClosedLocked();
      if (!port.IsOpen()) return code;
      continue;
    }
    if (debugOn) {
      TraceReceived(answer, received, received < kPacketSize ? received : kPacketSize);
    }
    unsigned char reported = 0;
    const BoardResult verdict =
        received < kPacketSize ? BoardResult::NothingReceived : CheckAnswer(answer, received, address, &reported);
    if (verdict != BoardResult::Ok) {
      // An answer shorter than a packet leaves code alone, so a CrcMismatch from one attempt
      // survives a following attempt that brings only 3 bytes.
      if (received >= kPacketSize) code = verdict;
      continue;
    }
    // A command sent while the query waited may not be in the board's answer
    // yet; the commanded state then stands until the next query.
    if (commandCount_ == commandsAtQuery && reported != state.load()) {
      // Stored without ChangeStateLocked, since that would raise commandCount_ and make another
      // query in progress discard its answer as if a command had been sent.
      state.store(reported);
      if (stateObserver_) stateObserver_(reported);
    }
    link_.store(LinkState::Answering);
    // A reopened board answers before it is present; its link change is held back here and told by
    // Resume.
    if (present_.load()) TellLinkLocked();
    *out = state.load();
    return BoardResult::Ok;
  }
  MutexLock hold(lock_);
  // Reached after every attempt failed, which takes about half a second with fixed waits. A port
  // that has closed keeps its Down link.
  if (port.IsOpen()) link_.store(LinkState::Silent);
  if (present_.load()) TellLinkLocked();
  return code;
}

bool RelayBoard::GatherAnswer(int watch, unsigned char* answer, int size, int* received,
                              std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up because poll takes whole milliseconds: with 0.3 ms left, truncation would give 0
    // and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd ready{watch, POLLIN, 0};
    const int woken = poll(&ready, 1, static_cast<int>(left.count()));
    // A signal does not lengthen the wait, as the time left is worked out again from the fixed
    // deadline.
    if (woken < 0 && errno == EINTR) continue;
    if (woken <= 0) return true;  // the wait is over; the last read follows
    MutexLock hold(lock_);
    if (!port.IsOpen()) return false;
    const int got = port.Poll(answer + *received, size - *received);
    // Woken without bytes (a hang-up or an error): the last read and the
    // link check decide.
    if (got <= 0) return port.IsOpen();
    *received += got;
    // A partial packet goes round again and the next read appends to it: 2 bytes, then 3 more,
    // complete the five.
    if (*received >= kPacketSize || *received >= size) return true;
  }
}

void RelayBoard::SendPacket(unsigned char address, unsigned char command, unsigned char value) {
  MutexLock hold(lock_);
  SendPacketLocked(address, command, value);
}

void RelayBoard::SendData(Packet_t packet) {
  const unsigned char bytes[kPacketSize] = {packet.start, packet.address, packet.command, packet.value, packet.crc};
  MutexLock hold(lock_);
  // The bytes go out as supplied, CRC included and not recomputed. Neither present_ nor the cached
  // state is consulted or changed.
  if (!port.IsOpen()) return;
  WriteLocked(bytes);
  NoteLossIfClosedLocked();
}

BoardResult RelayBoard::ReadPacket(Packet_t* packet) {
  unsigned char bytes[kReadPacketBufferSize] = {};
  int received;
  {
    MutexLock hold(lock_);
    // One read under the lock; the search afterwards works on the local copy, so it does not hold
    // up other threads.
    received = port.Poll(bytes, kReadPacketBufferSize);
  }
  if (received <= 0) {
    return BoardResult::NothingReceived;
  }
  if (debugOn) {
    TraceReceived(bytes, received, received);
  }
  return FindPacket(bytes, received, packet);
}

bool RelayBoard::SendPacketLocked(unsigned char address, unsigned char command, unsigned char value) {
  if (!port.IsOpen()) return false;
  unsigned char bytes[kPacketSize] = {kStartByte, address, command, value, 0};
  bytes[4] = PacketCrc(bytes);
  if (debugOn) {
    std::printf("Debug: Sending packet:\n\t0x%02X,0x%02X,0x%02X,0x%02X,0x%02X,\n", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4]);
  }
  return WriteLocked(bytes);
}

bool RelayBoard::WriteLocked(const unsigned char* bytes) {
  if (port.SendBuf(bytes, kPacketSize) != 0) return false;
  if (writeObserver_) {
    // Read before the observer is called, so the observer's own running time does not count
    // towards it.
    const std::chrono::steady_clock::time_point leftAt = std::chrono::steady_clock::now();
    writeObserver_(Packet_t{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]}, leftAt);
  }
  return true;
}

void RelayBoard::SetWriteObserver(WriteObserver observer) {
  MutexLock hold(lock_);
  writeObserver_ = std::move(observer);
}

void RelayBoard::SetStateObserver(StateObserver observer) {
  MutexLock hold(lock_);
  stateObserver_ = std::move(observer);
}

void RelayBoard::ChainStateObserver(StateObserver next) {
  MutexLock hold(lock_);
  // An empty function must not get further: calling it would throw std::bad_function_call.
  if (!next) return;
  // Telling next and installing it under one lock means no change can slip in between and be
  // missed.
  next(state.load());
  if (!stateObserver_) {
    stateObserver_ = std::move(next);
    return;
  }
  // The earlier observer is moved into the new one and called first. Chaining a third nests again,
  // so they run in the order they were added.
  stateObserver_ = [first = std::move(stateObserver_), then = std::move(next)](unsigned char newState) {
    first(newState);
    then(newState);
  };
}

void RelayBoard::SetLinkObserver(LinkObserver observer) {
  MutexLock hold(lock_);
  linkObserver_ = std::move(observer);
  toldLink_ = link_.load();
}

void RelayBoard::TellLink() {
  MutexLock hold(lock_);
  TellLinkLocked();
}

void RelayBoard::TellLinkLocked() {
  const LinkState link = link_.load();
  if (link == toldLink_) return;
  // Recorded even when no observer is installed.
  toldLink_ = link;
  if (linkObserver_) linkObserver_(link);
}

void RelayBoard::TellState() {
  MutexLock hold(lock_);
  if (stateObserver_) stateObserver_(state.load());
}

bool RelayBoard::CommandLocked(unsigned char address, unsigned char command, unsigned char value,
                               unsigned char newState) {
  // Nothing is sent, counted or cached for an absent board, since its real state is unknown until
  // Resume.
  if (!present_.load()) return false;
  if (!SendPacketLocked(address, command, value)) {
    NoteLossIfClosedLocked();
    return false;
  }
  ChangeStateLocked(newState);
  return true;
}

void RelayBoard::NoteLossIfClosedLocked() {
  // The Down check makes this report each loss once, although several callers may notice the same
  // closed port.
  if (port.IsOpen() || link_.load() == LinkState::Down) return;
  link_.store(LinkState::Down);
  present_.store(false);
  reopenDelayMs_ = kFirstReopenDelayMs;
  nextReopen_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(reopenDelayMs_);
  const std::string reason = port.TakeLossReason();
  std::fprintf(stderr, "Error: board %s lost its link: %s\n", label_.c_str(), reason.c_str());
  TellLinkLocked();
}

void RelayBoard::DrainLocked() {
  unsigned char scratch[kDrainBufferSize];
  for (int drained = 0; drained < kDrainLimit;) {
    // Caps each read by what is left of the limit: after reads of 100 and 60 bytes, the third asks
    // for 40 at most.
    const int room = kDrainLimit - drained < kDrainBufferSize ? kDrainLimit - drained : kDrainBufferSize;
    const int got = port.Poll(scratch, room);
    if (got <= 0) break;
    drained += got;
  }
}

bool RelayBoard::ChangeStateLocked(unsigned char newState) {
  const unsigned char before = state.exchange(newState);
  // Counted even when the byte stays the same, because a query already waiting may hold an answer
  // from before this command.
  ++commandCount_;
  if (before == newState || !stateObserver_) return false;
  stateObserver_(newState);
  return true;
}
