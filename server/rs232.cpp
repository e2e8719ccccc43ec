#include "rs232.h"

#include "SystemError.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

struct BaudRate {
  int rate;
  speed_t speed;
};

constexpr BaudRate kBaudRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},         {200, B200},
    {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},   {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// One read of whatever is waiting, retried only when a signal interrupted it.
int ReadOnce(int fd, unsigned char* buffer, int size) {
  ssize_t got;
  do {
    got = read(fd, buffer, static_cast<std::size_t>(size));
  } while (got < 0 && errno == EINTR);
  return static_cast<int>(got);
}

// Errors that mean the device itself is gone, not a passing condition.
bool IsLossError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

std::string Because(const char* step, int error) { return std::string(step) + ": " + SystemErrorText(error); }

}  // namespace

// A null path is held as an empty string, which Open then fails to open. When no table entry
// matches, hasSpeed_ stays false and Open falls back to the speed the line already had.
ComPort::ComPort(const char* path, int baudrate) : devicePath_(path != nullptr ? path : "") {
  for (const BaudRate& entry : kBaudRates) {
    if (entry.rate == baudrate) {
      speed_ = entry.speed;
      hasSpeed_ = true;
      return;
    }
  }
  std::fputs("Error: invalid baudrate\n", stderr);
}

ComPort::~ComPort() { Close(); }

int ComPort::Open(bool quiet) {
  // Reopening an open port first restores and closes the old descriptor, so none leaks; a reason
  // left from an earlier loss is dropped with it.
  Close();
  lossReason_.clear();
  descriptor_ = open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor_ < 0) {
    if (!quiet) std::fprintf(stderr, "Error: unable to open %s\n", devicePath_.c_str());
    return 1;
  }
  if (tcgetattr(descriptor_, &saved_) == -1) {
    close(descriptor_);
    descriptor_ = -1;
    if (!quiet) std::fputs("Error: unable to read port settings\n", stderr);
    return 1;
  }
  // Starting from all zeros switches off echo, line editing, output processing and flow control,
  // and sets VMIN and VTIME to 0. CLOCAL ignores the carrier line, and CREAD is needed to receive
  // at all.
  applied_ = termios{};
  applied_.c_cflag = CS8 | CREAD | CLOCAL;
  applied_.c_iflag = IGNPAR;
  // Without a valid rate the line keeps the speed it already had.
  const speed_t speed = hasSpeed_ ? speed_ : cfgetospeed(&saved_);
  cfsetospeed(&applied_, speed);
  cfsetispeed(&applied_, speed);
  if (tcsetattr(descriptor_, TCSANOW, &applied_) == -1) {
    close(descriptor_);
    descriptor_ = -1;
    if (!quiet) std::fputs("Error: unable to adjust portsettings ", stderr);
    return 1;
  }
  return 0;
}

int ComPort::Poll(unsigned char* buffer, int size) {
  if (descriptor_ < 0 || buffer == nullptr || size <= 0) {
    return -1;
  }
  const int got = ReadOnce(descriptor_, buffer, size);
  if (got < 0 && IsLossError(errno)) NoteLoss(Because("read failed", errno));
  return got;
}

kestrova::UniqueFd ComPort::DuplicateDescriptor() const {
  if (descriptor_ < 0) return kestrova::UniqueFd();
  return kestrova::UniqueFd(fcntl(descriptor_, F_DUPFD_CLOEXEC, 0));
}

int ComPort::SendBuf(const unsigned char* buffer, int size) {
  if (size == 0) {
    return 0;
  }
  if (descriptor_ < 0 || buffer == nullptr || size < 0) {
    std::fprintf(stderr, "Error: unable to write to %s\n", devicePath_.c_str());
    return 1;
  }
  const WriteResult result = WriteWithin(descriptor_, buffer, static_cast<std::size_t>(size), kSendBoundMs);
  // Only a failed write whose errno names a lost device closes the port, and it prints nothing
  // because the reason is kept instead. Other failures print a message and leave the port open.
  if (result == WriteResult::Failed && IsLossError(errno)) {
    NoteLoss(Because("write failed", errno));
    return 1;
  }
  if (result != WriteResult::Done) {
    std::fprintf(stderr, "Error: unable to write to %s\n", devicePath_.c_str());
    return 1;
  }
  return 0;
}

int ComPort::SendByte(unsigned char byte) { return SendBuf(&byte, 1); }

void ComPort::Close() {
  if (descriptor_ < 0) {
    return;
  }
  tcsetattr(descriptor_, TCSANOW, &saved_);  // best effort: the port closes either way
  close(descriptor_);
  descriptor_ = -1;
}

int ComPort::IsCTSEnabled() {
  int status = 0;
  if (descriptor_ < 0 || ioctl(descriptor_, TIOCMGET, &status) == -1) {
    return 0;
  }
  return (status & TIOCM_CTS) != 0 ? 1 : 0;
}

bool ComPort::CheckLink() {
  if (descriptor_ < 0) return false;
  pollfd probe{descriptor_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // poll reports these three conditions even though only POLLIN was asked for, and the zero
  // timeout makes it return at once.
  if (ready > 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    NoteLoss((probe.revents & POLLHUP) != 0 ? "hang-up" : "line error");
    return false;
  }
  int status = 0;
  // Only EIO counts as a loss: a line without modem signals, such as a pseudo-terminal, fails this
  // ioctl with another error and stays open.
  if (ioctl(descriptor_, TIOCMGET, &status) == -1 && errno == EIO) {
    NoteLoss(Because("modem status failed", errno));
    return false;
  }
  return true;
}

std::string ComPort::TakeLossReason() {
  std::string reason;
  reason.swap(lossReason_);
  return reason;
}

// The saved settings are not put back: the device they belonged to is gone.
void ComPort::NoteLoss(const std::string& reason) {
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
  lossReason_ = reason;
}
