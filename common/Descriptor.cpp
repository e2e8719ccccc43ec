#include "Descriptor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {
// Longest single wait for the line to take more bytes. Some drivers (the pty
// among them) signal writability only once their buffer is nearly empty, so
// the write is retried after each short wait instead of trusting the wakeup.
constexpr int kWriteRetryMs = 10;
}  // namespace

// Writes all size bytes to a non-blocking descriptor: retries EINTR, finishes
// short writes, and waits while the line is full, for at most boundMs in total.
WriteResult WriteWithin(int fd, const unsigned char* data, std::size_t size, int boundMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = write(fd, data + done, size - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return WriteResult::Failed;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return WriteResult::TimedOut;
    }
    pollfd waiter{fd, POLLOUT, 0};
    // Any outcome of poll leads back to the write, which reports real errors.
    (void)poll(&waiter, 1, static_cast<int>(left < kWriteRetryMs ? left : kWriteRetryMs));
  }
  return WriteResult::Done;
}

namespace kestrova {
namespace {
constexpr int kWriteBoundMs = 10000;
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  return WriteWithin(fd, static_cast<const unsigned char*>(data), size, kWriteBoundMs) == WriteResult::Done;
}

}  // namespace kestrova
