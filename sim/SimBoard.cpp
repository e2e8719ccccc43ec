#include "SimBoard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "Descriptor.h"

namespace sim {
namespace {

constexpr unsigned char kStart = testsupport::kPacketStart;
constexpr unsigned char kNoiseByte = 0xF3;
constexpr unsigned char kNotRLetter = 'T';
constexpr unsigned char kGarbage[5] = {0xA5, 0x3C, 0x0F, 0xF0, 0x99};
constexpr int kStopCheckMs = 20;      // how quickly the board's thread notices a stop
constexpr int kAnswerBoundMs = 1000;  // an answer nobody reads is dropped after this
constexpr std::size_t kFastChunk = 256;
// After a stall the pace does not make up more than this much time at once.
constexpr std::chrono::milliseconds kMaxCatchUp{20};

using Fd = kestrova::UniqueFd;

[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Keeps a byte stream to the pace of a 57600-baud line: each byte gets its
// slot of 1/5760 s; a thread that fell behind catches up only a little.
class Pacer {
 public:
  void Byte() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (next_ + kMaxCatchUp < now) {
      next_ = now;
    }
    next_ += std::chrono::nanoseconds(1000000000 / SimBoard::kBytesPerSecond);
    if (next_ > now) {
      std::this_thread::sleep_until(next_);
    }
  }

 private:
  std::chrono::steady_clock::time_point next_{};
};

// Writes all bytes to the non-blocking master, retrying EINTR and short
// writes, waiting while the serial side's input is full; false when the
// bytes could not all be written within kAnswerBoundMs or the write failed.
bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  return WriteWithin(fd, data, size, kAnswerBoundMs) == WriteResult::Done;
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      text += ' ';
    }
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string HexByte(unsigned char byte) { return "0x" + Hex(&byte, 1); }

using testsupport::CrcMatches;
using testsupport::MakePacket;

// The board's thread stamps each packet when it reads it. On a busy machine a
// thread of ordinary weight may be woken late and read two packets at once,
// which then look sent together; a larger share of the processor keeps the
// stamps close to when the packets were written. The thread only waits in
// poll between packets, so it takes nothing from others while idle. Without
// the privilege to raise it, the thread keeps its ordinary weight.
void RaiseReaderPriority() {
  constexpr int kReaderNice = -10;
  const auto self = static_cast<id_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, self, kReaderNice);
}

}  // namespace

struct SimBoard::Impl {
  explicit Impl(SimOptions opts);
  ~Impl() { Stop(); }

  void OpenPty();
  void Run();
  void Stop();
  void Replug(bool keepState);
  bool HangUp();
  void Feed(unsigned char byte);
  void Resynchronise();
  void Handle(const PacketBytes& packet);
  bool late = false;  // the answer being built is to go out late; board's thread only
  // Applies a valid packet addressed to this board; returns the answer to send
  // (empty when none) and fills note with what happened, for the log.
  std::vector<unsigned char> Apply(const PacketBytes& packet, std::string* note);
  std::vector<unsigned char> Answer(Fault fault, unsigned char boardState) const;
  void Send(const std::vector<unsigned char>& bytes);
  void Log(const std::string& line) const;

  const SimOptions options;
  Fd master;
  Fd serialSide;           // kept open so the server's opens and closes never hang up the pty
  std::string devicePath;  // guarded by mutex
  std::atomic<bool> lineSpeed;
  std::atomic<bool> stopping{false};
  std::atomic<bool> streaming{false};
  Pacer readPace;  // the two directions of a serial line run independently
  Pacer writePace;

  // Reassembly of packets from the byte stream; only the board's thread.
  PacketBytes frame{};
  std::size_t framed = 0;

  mutable std::mutex mutex;
  unsigned char state;
  Fault fault = Fault::None;
  int faultCount = -1;
  std::vector<PacketBytes> packets;
  std::vector<StateChange> history;
  std::size_t badPackets = 0;
  std::size_t strayBytes = 0;
  std::vector<std::chrono::steady_clock::time_point> queryTimes;

  std::mutex lifeMutex;  // serialises Unplug, Replug, HangUp and destruction
  std::thread thread;
};

SimBoard::Impl::Impl(SimOptions opts)
    : options(std::move(opts)), lineSpeed(options.lineSpeed), state(options.initialState) {
  OpenPty();
  thread = std::thread([this] { Run(); });
}

// A fresh pty pair, its serial side held open in raw mode; the thread is not
// running while this is called.
void SimBoard::Impl::OpenPty() {
  Fd newMaster(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (newMaster.Get() < 0) {
    ThrowErrno("posix_openpt");
  }
  if (grantpt(newMaster.Get()) != 0 || unlockpt(newMaster.Get()) != 0) {
    ThrowErrno("unlockpt");
  }
  char name[128] = {};
  if (ptsname_r(newMaster.Get(), name, sizeof name) != 0) {
    ThrowErrno("ptsname_r");
  }
  Fd newSerial(open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (newSerial.Get() < 0) {
    ThrowErrno("open pty");
  }
  termios raw{};
  if (tcgetattr(newSerial.Get(), &raw) != 0) {
    ThrowErrno("tcgetattr");
  }
  cfmakeraw(&raw);
  if (tcsetattr(newSerial.Get(), TCSANOW, &raw) != 0) {
    ThrowErrno("tcsetattr");
  }
  const int flags = fcntl(newMaster.Get(), F_GETFL);
  if (flags < 0 || fcntl(newMaster.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    ThrowErrno("fcntl");
  }
  master = std::move(newMaster);
  serialSide = std::move(newSerial);
  std::lock_guard<std::mutex> hold(mutex);
  devicePath = name;
}

void SimBoard::Impl::Stop() {
  std::lock_guard<std::mutex> hold(lifeMutex);
  stopping.store(true);
  if (thread.joinable()) {
    thread.join();
  }
  master.Reset();
  serialSide.Reset();
}

void SimBoard::Impl::Replug(bool keepState) {
  Stop();
  std::lock_guard<std::mutex> life(lifeMutex);
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (!keepState) {
      state = 0;
    }
  }
  framed = 0;
  OpenPty();
  stopping.store(false);
  thread = std::thread([this] { Run(); });
}

// The board's own serial side is hung up with the rest, so it opens a new one.
bool SimBoard::Impl::HangUp() {
  std::lock_guard<std::mutex> life(lifeMutex);
  if (serialSide.Get() < 0 || ioctl(serialSide.Get(), TIOCVHANGUP) != 0) {
    return false;
  }
  std::string path;
  {
    std::lock_guard<std::mutex> hold(mutex);
    path = devicePath;
  }
  serialSide = Fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (serialSide.Get() >= 0) {
    termios raw{};
    if (tcgetattr(serialSide.Get(), &raw) == 0) {
      cfmakeraw(&raw);
      (void)tcsetattr(serialSide.Get(), TCSANOW, &raw);
    }
  }
  return true;
}

void SimBoard::Impl::Run() {
  RaiseReaderPriority();
  unsigned char chunk[kFastChunk];
  std::vector<unsigned char> noise(kFastChunk, kNoiseByte);
  while (!stopping.load()) {
    const bool noisy = streaming.load();
    if (noisy) {
      // As much as the line takes; a full line is tried again a moment later.
      while (write(master.Get(), noise.data(), noise.size()) > 0) {
      }
    }
    pollfd waiter{master.Get(), POLLIN, 0};
    const int ready = poll(&waiter, 1, noisy ? 1 : kStopCheckMs);
    if (ready <= 0) {
      continue;
    }
    const bool paced = lineSpeed.load();
    const ssize_t got = read(master.Get(), chunk, paced ? 1 : sizeof chunk);
    if (got <= 0) {
      if (got < 0 && errno != EINTR && errno != EAGAIN) {
        // No serial side is open; wait rather than spin until one is.
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopCheckMs));
      }
      continue;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (paced) {
        readPace.Byte();
      }
      Feed(chunk[i]);
    }
  }
}

void SimBoard::Impl::Feed(unsigned char byte) {
  if (framed == 0 && byte != kStart) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++strayBytes;
    }
    Log("stray byte " + HexByte(byte));
    return;
  }
  frame[framed++] = byte;
  if (framed < frame.size()) {
    return;
  }
  if (CrcMatches(frame)) {
    framed = 0;
    Handle(frame);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    packets.push_back(frame);
    ++badPackets;
  }
  Log(Hex(frame.data(), frame.size()) + "  bad CRC (expected " +
      HexByte(testsupport::ReferenceCrc(frame.data() + 1, 3)) + "), ignored");
  Resynchronise();
}

// After a bad packet the next start byte inside it may begin a good one.
void SimBoard::Impl::Resynchronise() {
  std::size_t from = 1;
  while (from < frame.size() && frame[from] != kStart) {
    ++from;
  }
  framed = 0;
  for (std::size_t i = from; i < frame.size(); ++i) {
    frame[framed++] = frame[i];
  }
}

void SimBoard::Impl::Handle(const PacketBytes& packet) {
  std::string note;
  const std::vector<unsigned char> answer = Apply(packet, &note);
  Log(Hex(packet.data(), packet.size()) + "  " + note);
  if (late) {
    // The board is busy meanwhile: packets that arrive wait on the line.
    late = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(SimBoard::kLateAnswerMs));
  }
  if (!answer.empty()) {
    Send(answer);
  }
}

std::vector<unsigned char> SimBoard::Impl::Apply(const PacketBytes& packet, std::string* note) {
  const unsigned char address = packet[1];
  const unsigned char command = packet[2];
  const unsigned char value = packet[3];
  const unsigned char bit = value < 8 ? static_cast<unsigned char>(1u << value) : 0;
  const std::string relay = "relay " + std::to_string(value);

  std::lock_guard<std::mutex> hold(mutex);
  packets.push_back(packet);
  if (address != options.address) {
    *note = "for address " + std::to_string(address) + ", ignored";
    return {};
  }
  switch (command) {
    case 'S':
      state = value;
      *note = "Set " + HexByte(value);
      break;
    case 'O':
      state = static_cast<unsigned char>(state | bit);
      *note = "On " + relay;
      break;
    case 'F':
      state = static_cast<unsigned char>(state & ~bit);
      *note = "Off " + relay;
      break;
    case '^':
      state = static_cast<unsigned char>(state ^ bit);
      *note = "Invert " + relay;
      break;
    case 'G': {
      queryTimes.push_back(std::chrono::steady_clock::now());
      const Fault now = fault;
      if (faultCount > 0 && --faultCount == 0) {
        fault = Fault::None;
      }
      late = now == Fault::Late;
      std::vector<unsigned char> answer = Answer(now, state);
      *note = "Query -> " + (answer.empty() ? std::string("no answer") : "answer " + Hex(answer.data(), answer.size()));
      return answer;
    }
    default: *note = "unknown command, ignored"; return {};
  }
  history.push_back(StateChange{std::chrono::steady_clock::now(), packet, state});
  *note += " -> state " + HexByte(state);
  return {};
}

std::vector<unsigned char> SimBoard::Impl::Answer(Fault now, unsigned char boardState) const {
  const unsigned char own = options.address;
  const PacketBytes good = MakePacket(own, 'R', boardState);
  std::vector<unsigned char> answer(good.begin(), good.end());
  switch (now) {
    case Fault::None: break;
    case Fault::Silent: answer.clear(); break;
    case Fault::WrongAddress: {
      const PacketBytes other = MakePacket(own == 2 ? 3 : 2, 'R', boardState);
      answer.assign(other.begin(), other.end());
      break;
    }
    case Fault::BadCrc: answer[4] = static_cast<unsigned char>(answer[4] ^ 0x5A); break;
    case Fault::NoiseByte: answer.insert(answer.begin(), kNoiseByte); break;
    case Fault::ShortAnswer: answer.pop_back(); break;
    case Fault::NotR: {
      const PacketBytes other = MakePacket(own, kNotRLetter, boardState);
      answer.assign(other.begin(), other.end());
      break;
    }
    case Fault::Garbage: answer.assign(std::begin(kGarbage), std::end(kGarbage)); break;
    case Fault::Late: break;
  }
  return answer;
}

void SimBoard::Impl::Send(const std::vector<unsigned char>& bytes) {
  if (!lineSpeed.load()) {
    (void)WriteAll(master.Get(), bytes.data(), bytes.size());
    return;
  }
  for (unsigned char byte : bytes) {
    writePace.Byte();
    if (!WriteAll(master.Get(), &byte, 1)) {
      return;
    }
  }
}

void SimBoard::Impl::Log(const std::string& line) const {
  if (options.log == nullptr) {
    return;
  }
  const std::string text = (options.name.empty() ? "board" : options.name) + ": " + line + "\n";
  std::fputs(text.c_str(), options.log);
  std::fflush(options.log);
}

SimBoard::SimBoard(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimBoard::~SimBoard() = default;

std::string SimBoard::DevicePath() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->devicePath;
}

unsigned char SimBoard::State() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->state;
}

void SimBoard::SetStateAtBoard(unsigned char state) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->state = state;
}

void SimBoard::SetFault(Fault fault, int count) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->fault = count == 0 ? Fault::None : fault;
  impl_->faultCount = count;
}

void SimBoard::SetLineSpeed(bool lineSpeed) { impl_->lineSpeed.store(lineSpeed); }

void SimBoard::SetStreaming(bool streaming) { impl_->streaming.store(streaming); }

std::vector<PacketBytes> SimBoard::Packets() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->packets;
}

std::vector<StateChange> SimBoard::History() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->history;
}

std::size_t SimBoard::BadPackets() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->badPackets;
}

std::size_t SimBoard::StrayBytes() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->strayBytes;
}

std::size_t SimBoard::Queries() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->queryTimes.size();
}

std::vector<std::chrono::steady_clock::time_point> SimBoard::QueryTimes() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->queryTimes;
}

void SimBoard::ClearLog() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->packets.clear();
  impl_->history.clear();
  impl_->badPackets = 0;
  impl_->strayBytes = 0;
  impl_->queryTimes.clear();
}

void SimBoard::Unplug() { impl_->Stop(); }

void SimBoard::Replug(bool keepState) { impl_->Replug(keepState); }

bool SimBoard::HangUp() { return impl_->HangUp(); }

}  // namespace sim
