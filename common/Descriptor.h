// Descriptor: complete writes to a descriptor, and the one owner of a file
// descriptor.
//
// WriteWithin is the one place where a whole buffer is written to a
// descriptor, within a time bound: the board lines, the simulator, the
// gateway's users file and the support code all write through it. A UniqueFd
// closes its descriptor exactly once, when it goes or is reset; it is moved,
// never copied. WriteAll is WriteWithin with a bound generous for any local
// file or pipe.
// Thread-safety: a UniqueFd belongs to one thread at a time; the writes keep
// no state.
#pragma once

#include <cstddef>

enum class WriteResult { Done, Failed, TimedOut };

// Writes all size bytes to a non-blocking descriptor: retries EINTR, finishes
// short writes, and waits while the descriptor is full, for at most boundMs
// in total. The one place where the board lines' writes are completed.
WriteResult WriteWithin(int fd, const unsigned char* data, std::size_t size, int boundMs);

namespace kestrova {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() noexcept;
  // Closes the descriptor held (if any) and takes over fd.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes all size bytes, retrying interrupted and short writes and waiting
// while a non-blocking descriptor is full (10 s at most). False on any other
// failure (errno tells which) or when the bound runs out.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace kestrova
