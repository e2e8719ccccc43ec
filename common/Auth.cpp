// Auth: the login challenge and the digest texts that answer it.
//
// The challenge mixes the clock with 32 bytes from the kernel's random source
// (getrandom, else /dev/urandom), so challenges never repeat, not even within
// one second; without any random source the connection is refused rather
// than sent a challenge that could be predicted. Every call has its own context, buffers
// and descriptor: safe from any thread.
#include "Auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/random.h>

#include "sha2.h"

namespace {

constexpr std::size_t kRandomLength = 32;
// Fixed tail of every seed input; clients never see it.
constexpr char kSeedSuffix[] = "KestrovaRB1";
constexpr std::size_t kSeedSuffixLength = sizeof(kSeedSuffix) - 1;
static_assert(kSeedSuffixLength == 11, "the seed suffix is 11 bytes");

// Zeroes secrets in buffers about to go out of scope; the barrier keeps the
// compiler from dropping the stores as dead.
void Wipe(void* memory, std::size_t length) {
  std::memset(memory, 0, length);
  __asm__ __volatile__("" : : "r"(memory) : "memory");
}

// Fills all length bytes from a source read in pieces (read, getrandom),
// retrying interrupted and short reads; false on an error or end of input.
template <typename Read>
bool FillAll(Read readSome, unsigned char* data, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n = readSome(data + filled, length - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// A read-only descriptor with one owner, closed on destruction.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const char* path) {
    do {
      fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~ReadOnlyFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // Fills all length bytes; false on an error or end of file.
  bool ReadFull(unsigned char* data, std::size_t length) const {
    return FillAll([this](unsigned char* to, std::size_t count) { return ::read(fd_, to, count); }, data, length);
  }

 private:
  int fd_ = -1;
};

bool FillFromGetrandom(unsigned char* data, std::size_t length) {
  return FillAll([](unsigned char* to, std::size_t count) { return ::getrandom(to, count, 0); }, data, length);
}

bool FillFromUrandom(unsigned char* data, std::size_t length) {
  const ReadOnlyFile file("/dev/urandom");
  return file.IsOpen() && file.ReadFull(data, length);
}

bool FillFromSystem(unsigned char* data, std::size_t length) {
  return FillFromGetrandom(data, length) || FillFromUrandom(data, length);
}

std::atomic<Auth_RandomSource> randomSource{FillFromSystem};

void FillRandom(unsigned char* data, std::size_t length) {
  if (!randomSource.load()(data, length)) {
    throw AuthRandomError("no random source for the login challenge");
  }
}

}  // namespace

void Auth_RandomBytes(unsigned char* data, std::size_t length) { FillRandom(data, length); }

std::string Auth_GetSeedHash() {
  const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
  const sha2_byte clock[4] = {static_cast<sha2_byte>(now >> 24), static_cast<sha2_byte>(now >> 16),
                              static_cast<sha2_byte>(now >> 8), static_cast<sha2_byte>(now)};
  sha2_byte random[kRandomLength];
  FillRandom(random, sizeof(random));

  SHA512_CTX context;
  SHA512_Init(&context);
  SHA512_Update(&context, clock, sizeof(clock));
  SHA512_Update(&context, random, sizeof(random));
  SHA512_Update(&context, reinterpret_cast<const sha2_byte*>(kSeedSuffix), kSeedSuffixLength);
  char text[SHA512_DIGEST_STRING_LENGTH];
  SHA512_End(&context, text);
  Wipe(random, sizeof(random));
  return std::string(text, SHA512_DIGEST_STRING_LENGTH - 1);
}

void Auth_SetRandomSource(Auth_RandomSource fill) { randomSource.store(fill != nullptr ? fill : FillFromSystem); }

std::string Auth_GetHashFromString(std::string text) {
  SHA512_CTX context;
  SHA512_Init(&context);
  SHA512_Update(&context, reinterpret_cast<const sha2_byte*>(text.data()), text.size());
  char digest[SHA512_DIGEST_STRING_LENGTH];
  SHA512_End(&context, digest);
  // The text holds the password; the copy is ours to clear.
  Wipe(&text[0], text.size());
  std::string result(digest, SHA512_DIGEST_STRING_LENGTH - 1);
  Wipe(digest, sizeof(digest));
  return result;
}

// Walks every byte of b whatever the contents, so the time taken tells only
// the lengths. The session passes the expected answer as b.
bool Auth_EqualConstantTime(const std::string& a, const std::string& b) {
  unsigned difference = a.size() == b.size() ? 0U : 1U;
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char left = i < common ? static_cast<unsigned char>(a[i]) : 0;
    difference |= left ^ static_cast<unsigned char>(b[i]);
  }
  return difference == 0;
}
