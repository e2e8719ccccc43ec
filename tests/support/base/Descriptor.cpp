/*
 * Gives a descriptor one owner that closes it on replacement, and writes whole buffers with a time
 * bound.
 */
#include "Descriptor.h"

#include <unistd.h>

#include "rs232.h"

namespace testsupport {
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
  // fd must not be the descriptor already held, which would be closed and then kept.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  return WriteWithin(fd, static_cast<const unsigned char*>(data), size, kWriteBoundMs) == WriteResult::Done;
}

}  // namespace testsupport
