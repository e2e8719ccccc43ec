// sha2: SHA-256, SHA-384 and SHA-512 compression, padding and hex output.
//
// The message schedule runs in a 16-word window kept in the context's block
// buffer, so a compression needs no schedule array of its own; whole blocks
// are compressed straight from the caller's data. Words are decoded and
// encoded most significant byte first by shifts only; the window holds them in
// the machine's own order through memcpy, which never depends on alignment.
// No shared mutable state: safe from any thread, one context per thread.
#include "sha2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Precondition checks stay on in every build, release builds included: a null
// context or data pointer is a programming error, and the report has the same
// form as that of assert.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
  std::fflush(stderr);
  std::abort();
}

#define SHA2_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : CheckFailed(#condition, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// Zeroes memory that a caller may never read again (a local context or
// digest); the barrier keeps the compiler from dropping the stores.
void Wipe(void* memory, std::size_t length) {
  std::memset(memory, 0, length);
  __asm__ __volatile__("" : : "r"(memory) : "memory");
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// ---- Constants of FIPS 180-4 -------------------------------------------------

constexpr sha2_word32 K256[64] = {
    0x428a2f98U, 0x71374491U, 0xb5c0fbcfU, 0xe9b5dba5U, 0x3956c25bU, 0x59f111f1U, 0x923f82a4U, 0xab1c5ed5U,
    0xd807aa98U, 0x12835b01U, 0x243185beU, 0x550c7dc3U, 0x72be5d74U, 0x80deb1feU, 0x9bdc06a7U, 0xc19bf174U,
    0xe49b69c1U, 0xefbe4786U, 0x0fc19dc6U, 0x240ca1ccU, 0x2de92c6fU, 0x4a7484aaU, 0x5cb0a9dcU, 0x76f988daU,
    0x983e5152U, 0xa831c66dU, 0xb00327c8U, 0xbf597fc7U, 0xc6e00bf3U, 0xd5a79147U, 0x06ca6351U, 0x14292967U,
    0x27b70a85U, 0x2e1b2138U, 0x4d2c6dfcU, 0x53380d13U, 0x650a7354U, 0x766a0abbU, 0x81c2c92eU, 0x92722c85U,
    0xa2bfe8a1U, 0xa81a664bU, 0xc24b8b70U, 0xc76c51a3U, 0xd192e819U, 0xd6990624U, 0xf40e3585U, 0x106aa070U,
    0x19a4c116U, 0x1e376c08U, 0x2748774cU, 0x34b0bcb5U, 0x391c0cb3U, 0x4ed8aa4aU, 0x5b9cca4fU, 0x682e6ff3U,
    0x748f82eeU, 0x78a5636fU, 0x84c87814U, 0x8cc70208U, 0x90befffaU, 0xa4506cebU, 0xbef9a3f7U, 0xc67178f2U,
};

constexpr sha2_word32 sha256_initial_hash_value[8] = {
    0x6a09e667U, 0xbb67ae85U, 0x3c6ef372U, 0xa54ff53aU, 0x510e527fU, 0x9b05688cU, 0x1f83d9abU, 0x5be0cd19U,
};

constexpr sha2_word64 K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

constexpr sha2_word64 sha384_initial_hash_value[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
};

constexpr sha2_word64 sha512_initial_hash_value[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// ---- Byte order and the schedule window --------------------------------------

inline sha2_word32 LoadBig32(const sha2_byte* p) {
  return static_cast<sha2_word32>(p[0]) << 24 | static_cast<sha2_word32>(p[1]) << 16 |
         static_cast<sha2_word32>(p[2]) << 8 | static_cast<sha2_word32>(p[3]);
}

inline sha2_word64 LoadBig64(const sha2_byte* p) {
  return static_cast<sha2_word64>(LoadBig32(p)) << 32 | LoadBig32(p + 4);
}

inline void StoreBig32(sha2_byte* p, sha2_word32 value) {
  p[0] = static_cast<sha2_byte>(value >> 24);
  p[1] = static_cast<sha2_byte>(value >> 16);
  p[2] = static_cast<sha2_byte>(value >> 8);
  p[3] = static_cast<sha2_byte>(value);
}

inline void StoreBig64(sha2_byte* p, sha2_word64 value) {
  StoreBig32(p, static_cast<sha2_word32>(value >> 32));
  StoreBig32(p + 4, static_cast<sha2_word32>(value));
}

// Slot i of the window, a word in the machine's order. The slot index is
// always a constant below 16 after inlining.
template <typename Word>
inline Word GetSlot(const sha2_byte* window, unsigned slot) {
  Word word;
  std::memcpy(&word, window + slot * sizeof(Word), sizeof(Word));
  return word;
}

template <typename Word>
inline void SetSlot(sha2_byte* window, unsigned slot, Word word) {
  std::memcpy(window + slot * sizeof(Word), &word, sizeof(Word));
}

inline sha2_word32 Rotr32(sha2_word32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline sha2_word64 Rotr64(sha2_word64 x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Ch with one operation fewer than the textbook form.
template <typename Word>
inline Word Ch(Word x, Word y, Word z) {
  return ((y ^ z) & x) ^ z;
}

// ---- SHA-256 compression -----------------------------------------------------

// The Sigma and sigma functions as nested rotations: the same XOR of
// rotations, with one copy of x instead of three.
inline sha2_word32 Sigma0_256(sha2_word32 x) { return Rotr32(Rotr32(Rotr32(x, 9) ^ x, 11) ^ x, 2); }
inline sha2_word32 Sigma1_256(sha2_word32 x) { return Rotr32(Rotr32(Rotr32(x, 14) ^ x, 5) ^ x, 6); }
inline sha2_word32 sigma0_256(sha2_word32 x) { return Rotr32(Rotr32(x, 11) ^ x, 7) ^ (x >> 3); }
inline sha2_word32 sigma1_256(sha2_word32 x) { return Rotr32(Rotr32(x, 2) ^ x, 17) ^ (x >> 10); }

// One round. The caller rotates the roles of the working variables by
// passing them shifted, so no values move between rounds; c is not passed
// because Maj(a, b, c) is computed as ((a ^ b) & (b ^ c)) ^ b, where b ^ c is
// the a ^ b of the previous round, kept in bc. The sums are ordered so that
// the terms known early are added first, off the path through e.
inline void Round256(sha2_word32 a, sha2_word32 b, sha2_word32& d, sha2_word32 e, sha2_word32 f, sha2_word32 g,
                     sha2_word32& h, sha2_word32& bc, sha2_word32 k, sha2_word32 w) {
  h += k + w;
  h += Ch(e, f, g);
  h += Sigma1_256(e);
  d += h;
  const sha2_word32 ab = a ^ b;
  h += Sigma0_256(a) + ((ab & bc) ^ b);
  bc = ab;
}

// Rounds 0 to 15: the message word comes from the data and enters the window.
inline sha2_word32 Load256(sha2_byte* window, const sha2_byte* data, unsigned slot) {
  const sha2_word32 w = LoadBig32(data + static_cast<std::size_t>(slot) * 4);
  SetSlot<sha2_word32>(window, slot, w);
  return w;
}

// Rounds 16 to 63: word t replaces word t - 16 in its slot.
inline sha2_word32 Expand256(sha2_byte* window, unsigned slot) {
  const sha2_word32 w =
      GetSlot<sha2_word32>(window, slot) + sigma1_256(GetSlot<sha2_word32>(window, (slot + 14) & 15)) +
      GetSlot<sha2_word32>(window, (slot + 9) & 15) + sigma0_256(GetSlot<sha2_word32>(window, (slot + 1) & 15));
  SetSlot<sha2_word32>(window, slot, w);
  return w;
}

// Eight rounds, after which the working variables are back in their starting
// roles: rounds t + s to t + s + 7, where t starts a group of sixteen rounds
// and s (0 or 8) is the first window slot, so every slot index is a constant.
#define SHA256_EIGHT_ROUNDS(t, s, W)                                  \
  Round256(a, b, d, e, f, g, h, bc, K256[(t) + (s) + 0], W((s) + 0)); \
  Round256(h, a, c, d, e, f, g, bc, K256[(t) + (s) + 1], W((s) + 1)); \
  Round256(g, h, b, c, d, e, f, bc, K256[(t) + (s) + 2], W((s) + 2)); \
  Round256(f, g, a, b, c, d, e, bc, K256[(t) + (s) + 3], W((s) + 3)); \
  Round256(e, f, h, a, b, c, d, bc, K256[(t) + (s) + 4], W((s) + 4)); \
  Round256(d, e, g, h, a, b, c, bc, K256[(t) + (s) + 5], W((s) + 5)); \
  Round256(c, d, f, g, h, a, b, bc, K256[(t) + (s) + 6], W((s) + 6)); \
  Round256(b, c, e, f, g, h, a, bc, K256[(t) + (s) + 7], W((s) + 7))

// data is one 64-byte block; it may be the context's own block, since each
// word is read before its slot is written.
void SHA256_Transform(SHA256_CTX* context, const sha2_byte* data) {
  sha2_byte* const window = context->block;
  sha2_word32 a = context->hash[0], b = context->hash[1], c = context->hash[2], d = context->hash[3];
  sha2_word32 e = context->hash[4], f = context->hash[5], g = context->hash[6], h = context->hash[7];
  sha2_word32 bc = b ^ c;

#define SHA256_LOAD(slot) Load256(window, data, (slot))
  SHA256_EIGHT_ROUNDS(0, 0, SHA256_LOAD);
  SHA256_EIGHT_ROUNDS(0, 8, SHA256_LOAD);
#undef SHA256_LOAD
#define SHA256_EXPAND(slot) Expand256(window, (slot))
  for (unsigned t = 16; t < 64; t += 16) {
    SHA256_EIGHT_ROUNDS(t, 0, SHA256_EXPAND);
    SHA256_EIGHT_ROUNDS(t, 8, SHA256_EXPAND);
  }
#undef SHA256_EXPAND

  context->hash[0] += a;
  context->hash[1] += b;
  context->hash[2] += c;
  context->hash[3] += d;
  context->hash[4] += e;
  context->hash[5] += f;
  context->hash[6] += g;
  context->hash[7] += h;
}

#undef SHA256_EIGHT_ROUNDS

// ---- SHA-512 compression -----------------------------------------------------

inline sha2_word64 Sigma0_512(sha2_word64 x) { return Rotr64(Rotr64(Rotr64(x, 5) ^ x, 6) ^ x, 28); }
inline sha2_word64 Sigma1_512(sha2_word64 x) { return Rotr64(Rotr64(Rotr64(x, 23) ^ x, 4) ^ x, 14); }
inline sha2_word64 sigma0_512(sha2_word64 x) { return Rotr64(Rotr64(x, 7) ^ x, 1) ^ (x >> 7); }
inline sha2_word64 sigma1_512(sha2_word64 x) { return Rotr64(Rotr64(x, 42) ^ x, 19) ^ (x >> 6); }

// As Round256, on 64-bit words.
inline void Round512(sha2_word64 a, sha2_word64 b, sha2_word64& d, sha2_word64 e, sha2_word64 f, sha2_word64 g,
                     sha2_word64& h, sha2_word64& bc, sha2_word64 k, sha2_word64 w) {
  h += k + w;
  h += Ch(e, f, g);
  h += Sigma1_512(e);
  d += h;
  const sha2_word64 ab = a ^ b;
  h += Sigma0_512(a) + ((ab & bc) ^ b);
  bc = ab;
}

// Rounds 0 to 15: the message word comes from the data and enters the window.
inline sha2_word64 Load512(sha2_byte* window, const sha2_byte* data, unsigned slot) {
  const sha2_word64 w = LoadBig64(data + static_cast<std::size_t>(slot) * 8);
  SetSlot<sha2_word64>(window, slot, w);
  return w;
}

// Rounds 16 to 79: word t replaces word t - 16 in its slot.
inline sha2_word64 Expand512(sha2_byte* window, unsigned slot) {
  const sha2_word64 w =
      GetSlot<sha2_word64>(window, slot) + sigma1_512(GetSlot<sha2_word64>(window, (slot + 14) & 15)) +
      GetSlot<sha2_word64>(window, (slot + 9) & 15) + sigma0_512(GetSlot<sha2_word64>(window, (slot + 1) & 15));
  SetSlot<sha2_word64>(window, slot, w);
  return w;
}

// As SHA256_EIGHT_ROUNDS.
#define SHA512_EIGHT_ROUNDS(t, s, W)                                  \
  Round512(a, b, d, e, f, g, h, bc, K512[(t) + (s) + 0], W((s) + 0)); \
  Round512(h, a, c, d, e, f, g, bc, K512[(t) + (s) + 1], W((s) + 1)); \
  Round512(g, h, b, c, d, e, f, bc, K512[(t) + (s) + 2], W((s) + 2)); \
  Round512(f, g, a, b, c, d, e, bc, K512[(t) + (s) + 3], W((s) + 3)); \
  Round512(e, f, h, a, b, c, d, bc, K512[(t) + (s) + 4], W((s) + 4)); \
  Round512(d, e, g, h, a, b, c, bc, K512[(t) + (s) + 5], W((s) + 5)); \
  Round512(c, d, f, g, h, a, b, bc, K512[(t) + (s) + 6], W((s) + 6)); \
  Round512(b, c, e, f, g, h, a, bc, K512[(t) + (s) + 7], W((s) + 7))

// data is one 128-byte block, possibly the context's own block.
void SHA512_Transform(SHA512_CTX* context, const sha2_byte* data) {
  sha2_byte* const window = context->block;
  sha2_word64 a = context->hash[0], b = context->hash[1], c = context->hash[2], d = context->hash[3];
  sha2_word64 e = context->hash[4], f = context->hash[5], g = context->hash[6], h = context->hash[7];
  sha2_word64 bc = b ^ c;

#define SHA512_LOAD(slot) Load512(window, data, (slot))
  SHA512_EIGHT_ROUNDS(0, 0, SHA512_LOAD);
  SHA512_EIGHT_ROUNDS(0, 8, SHA512_LOAD);
#undef SHA512_LOAD
#define SHA512_EXPAND(slot) Expand512(window, (slot))
  for (unsigned t = 16; t < 80; t += 16) {
    SHA512_EIGHT_ROUNDS(t, 0, SHA512_EXPAND);
    SHA512_EIGHT_ROUNDS(t, 8, SHA512_EXPAND);
  }
#undef SHA512_EXPAND

  context->hash[0] += a;
  context->hash[1] += b;
  context->hash[2] += c;
  context->hash[3] += d;
  context->hash[4] += e;
  context->hash[5] += f;
  context->hash[6] += g;
  context->hash[7] += h;
}

#undef SHA512_EIGHT_ROUNDS

// ---- Counting, padding and output --------------------------------------------

// Bytes waiting in the block, from the bit count (the context's invariant).
inline std::size_t Waiting256(const SHA256_CTX* context) {
  return static_cast<std::size_t>((context->message_bits >> 3) % SHA256_BLOCK_LENGTH);
}

inline std::size_t Waiting512(const SHA512_CTX* context) {
  return static_cast<std::size_t>((context->message_bits[0] >> 3) % SHA512_BLOCK_LENGTH);
}

// Adds at most one block's worth of bytes to the 128-bit count.
inline void AddBytes512(SHA512_CTX* context, std::size_t bytes) {
  const sha2_word64 bits = static_cast<sha2_word64>(bytes) << 3;
  context->message_bits[0] += bits;
  if (context->message_bits[0] < bits) {
    ++context->message_bits[1];
  }
}

void SHA512_Last(SHA512_CTX* context) {
  std::size_t used = Waiting512(context);
  context->block[used++] = 0x80;
  if (used > SHA512_BLOCK_LENGTH - 16) {
    std::memset(context->block + used, 0, SHA512_BLOCK_LENGTH - used);
    SHA512_Transform(context, context->block);
    used = 0;
  }
  std::memset(context->block + used, 0, SHA512_BLOCK_LENGTH - 16 - used);
  StoreBig64(context->block + SHA512_BLOCK_LENGTH - 16, context->message_bits[1]);
  StoreBig64(context->block + SHA512_BLOCK_LENGTH - 8, context->message_bits[0]);
  SHA512_Transform(context, context->block);
}

// Writes length digest bytes as hex digits and a zero byte; returns the
// address of the zero byte.
char* WriteHex(const sha2_byte* digest, std::size_t length, char* buffer) {
  for (std::size_t i = 0; i < length; ++i) {
    *buffer++ = kHexDigits[digest[i] >> 4];
    *buffer++ = kHexDigits[digest[i] & 0x0f];
  }
  *buffer = '\0';
  return buffer;
}

}  // namespace

// ---- SHA-256 -----------------------------------------------------------------

void SHA256_Init(SHA256_CTX* context) {
  if (context == nullptr) {
    return;
  }
  std::memcpy(context->hash, sha256_initial_hash_value, sizeof(context->hash));
  std::memset(context->block, 0, sizeof(context->block));
  context->message_bits = 0;
}

void SHA256_Update(SHA256_CTX* context, const sha2_byte* data, std::size_t length) {
  if (length == 0) {
    return;
  }
  SHA2_CHECK(context != (SHA256_CTX*)0 && data != (sha2_byte*)0);

  const std::size_t used = Waiting256(context);
  if (used != 0) {
    const std::size_t room = SHA256_BLOCK_LENGTH - used;
    if (length < room) {
      std::memcpy(context->block + used, data, length);
      context->message_bits += static_cast<sha2_word64>(length) << 3;
      return;
    }
    std::memcpy(context->block + used, data, room);
    context->message_bits += static_cast<sha2_word64>(room) << 3;
    SHA256_Transform(context, context->block);
    data += room;
    length -= room;
  }
  while (length >= SHA256_BLOCK_LENGTH) {
    SHA256_Transform(context, data);
    context->message_bits += SHA256_BLOCK_LENGTH << 3;
    data += SHA256_BLOCK_LENGTH;
    length -= SHA256_BLOCK_LENGTH;
  }
  if (length != 0) {
    std::memcpy(context->block, data, length);
    context->message_bits += static_cast<sha2_word64>(length) << 3;
  }
}

void SHA256_Final(sha2_byte digest[SHA256_DIGEST_LENGTH], SHA256_CTX* context) {
  SHA2_CHECK(context != (SHA256_CTX*)0);
  if (digest != nullptr) {
    std::size_t used = Waiting256(context);
    context->block[used++] = 0x80;
    if (used > SHA256_BLOCK_LENGTH - 8) {
      std::memset(context->block + used, 0, SHA256_BLOCK_LENGTH - used);
      SHA256_Transform(context, context->block);
      used = 0;
    }
    std::memset(context->block + used, 0, SHA256_BLOCK_LENGTH - 8 - used);
    StoreBig64(context->block + SHA256_BLOCK_LENGTH - 8, context->message_bits);
    SHA256_Transform(context, context->block);
    for (std::size_t i = 0; i < 8; ++i) {
      StoreBig32(digest + 4 * i, context->hash[i]);
    }
  }
  Wipe(context, sizeof(*context));
}

char* SHA256_End(SHA256_CTX* context, char buffer[SHA256_DIGEST_STRING_LENGTH]) {
  SHA2_CHECK(context != (SHA256_CTX*)0);
  if (buffer == nullptr) {
    Wipe(context, sizeof(*context));
    return nullptr;
  }
  sha2_byte digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, context);
  char* const end = WriteHex(digest, sizeof(digest), buffer);
  Wipe(digest, sizeof(digest));
  return end;
}

char* SHA256_Data(const sha2_byte* data, std::size_t length, char buffer[SHA256_DIGEST_STRING_LENGTH]) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, data, length);
  return SHA256_End(&context, buffer);
}

// ---- SHA-384 -----------------------------------------------------------------

void SHA384_Init(SHA384_CTX* context) {
  if (context == nullptr) {
    return;
  }
  std::memcpy(context->hash, sha384_initial_hash_value, sizeof(context->hash));
  std::memset(context->block, 0, sizeof(context->block));
  context->message_bits[0] = 0;
  context->message_bits[1] = 0;
}

void SHA384_Update(SHA384_CTX* context, const sha2_byte* data, std::size_t length) {
  SHA512_Update(context, data, length);
}

void SHA384_Final(sha2_byte digest[SHA384_DIGEST_LENGTH], SHA384_CTX* context) {
  SHA2_CHECK(context != (SHA384_CTX*)0);
  if (digest != nullptr) {
    SHA512_Last(context);
    for (std::size_t i = 0; i < 6; ++i) {
      StoreBig64(digest + 8 * i, context->hash[i]);
    }
  }
  Wipe(context, sizeof(*context));
}

char* SHA384_End(SHA384_CTX* context, char buffer[SHA384_DIGEST_STRING_LENGTH]) {
  SHA2_CHECK(context != (SHA384_CTX*)0);
  if (buffer == nullptr) {
    Wipe(context, sizeof(*context));
    return nullptr;
  }
  sha2_byte digest[SHA384_DIGEST_LENGTH];
  SHA384_Final(digest, context);
  char* const end = WriteHex(digest, sizeof(digest), buffer);
  Wipe(digest, sizeof(digest));
  return end;
}

char* SHA384_Data(const sha2_byte* data, std::size_t length, char buffer[SHA384_DIGEST_STRING_LENGTH]) {
  SHA384_CTX context;
  SHA384_Init(&context);
  SHA512_Update(&context, data, length);
  return SHA384_End(&context, buffer);
}

// ---- SHA-512 -----------------------------------------------------------------

void SHA512_Init(SHA512_CTX* context) {
  if (context == nullptr) {
    return;
  }
  std::memcpy(context->hash, sha512_initial_hash_value, sizeof(context->hash));
  std::memset(context->block, 0, sizeof(context->block));
  context->message_bits[0] = 0;
  context->message_bits[1] = 0;
}

void SHA512_Update(SHA512_CTX* context, const sha2_byte* data, std::size_t length) {
  if (length == 0) {
    return;
  }
  SHA2_CHECK(context != (SHA512_CTX*)0 && data != (sha2_byte*)0);

  const std::size_t used = Waiting512(context);
  if (used != 0) {
    const std::size_t room = SHA512_BLOCK_LENGTH - used;
    if (length < room) {
      std::memcpy(context->block + used, data, length);
      AddBytes512(context, length);
      return;
    }
    std::memcpy(context->block + used, data, room);
    AddBytes512(context, room);
    SHA512_Transform(context, context->block);
    data += room;
    length -= room;
  }
  while (length >= SHA512_BLOCK_LENGTH) {
    SHA512_Transform(context, data);
    AddBytes512(context, SHA512_BLOCK_LENGTH);
    data += SHA512_BLOCK_LENGTH;
    length -= SHA512_BLOCK_LENGTH;
  }
  if (length != 0) {
    std::memcpy(context->block, data, length);
    AddBytes512(context, length);
  }
}

void SHA512_Final(sha2_byte digest[SHA512_DIGEST_LENGTH], SHA512_CTX* context) {
  SHA2_CHECK(context != (SHA512_CTX*)0);
  if (digest != nullptr) {
    SHA512_Last(context);
    for (std::size_t i = 0; i < 8; ++i) {
      StoreBig64(digest + 8 * i, context->hash[i]);
    }
  }
  Wipe(context, sizeof(*context));
}

char* SHA512_End(SHA512_CTX* context, char buffer[SHA512_DIGEST_STRING_LENGTH]) {
  SHA2_CHECK(context != (SHA512_CTX*)0);
  if (buffer == nullptr) {
    Wipe(context, sizeof(*context));
    return nullptr;
  }
  sha2_byte digest[SHA512_DIGEST_LENGTH];
  SHA512_Final(digest, context);
  char* const end = WriteHex(digest, sizeof(digest), buffer);
  Wipe(digest, sizeof(digest));
  return end;
}

char* SHA512_Data(const sha2_byte* data, std::size_t length, char buffer[SHA512_DIGEST_STRING_LENGTH]) {
  SHA512_CTX context;
  SHA512_Init(&context);
  SHA512_Update(&context, data, length);
  return SHA512_End(&context, buffer);
}
