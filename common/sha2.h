// sha2: SHA-256, SHA-384 and SHA-512 (FIPS 180-4) with upper-case hex output.
//
// Plain functions over a context that the caller owns; no allocation and no
// shared mutable state, so any number of threads may hash at once, each on
// its own context. Words enter and leave most significant byte first by
// explicit shifts, so results do not depend on the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint8_t sha2_byte;
typedef std::uint32_t sha2_word32;
typedef std::uint64_t sha2_word64;

constexpr std::size_t SHA256_BLOCK_LENGTH = 64;
constexpr std::size_t SHA256_DIGEST_LENGTH = 32;
constexpr std::size_t SHA256_DIGEST_STRING_LENGTH = SHA256_DIGEST_LENGTH * 2 + 1;
constexpr std::size_t SHA384_BLOCK_LENGTH = 128;
constexpr std::size_t SHA384_DIGEST_LENGTH = 48;
constexpr std::size_t SHA384_DIGEST_STRING_LENGTH = SHA384_DIGEST_LENGTH * 2 + 1;
constexpr std::size_t SHA512_BLOCK_LENGTH = 128;
constexpr std::size_t SHA512_DIGEST_LENGTH = 64;
constexpr std::size_t SHA512_DIGEST_STRING_LENGTH = SHA512_DIGEST_LENGTH * 2 + 1;

struct SHA256_CTX {
  sha2_word32 hash[8];
  sha2_word64 message_bits;
  sha2_byte block[SHA256_BLOCK_LENGTH];
};

struct SHA512_CTX {
  sha2_word64 hash[8];
  sha2_word64 message_bits[2];  // [0] low 64 bits, [1] high 64 bits
  sha2_byte block[SHA512_BLOCK_LENGTH];
};

typedef SHA512_CTX SHA384_CTX;

void SHA256_Init(SHA256_CTX* context);
void SHA256_Update(SHA256_CTX* context, const sha2_byte* data, std::size_t length);
void SHA256_Final(sha2_byte digest[SHA256_DIGEST_LENGTH], SHA256_CTX* context);
char* SHA256_End(SHA256_CTX* context, char buffer[SHA256_DIGEST_STRING_LENGTH]);
char* SHA256_Data(const sha2_byte* data, std::size_t length, char buffer[SHA256_DIGEST_STRING_LENGTH]);

void SHA384_Init(SHA384_CTX* context);
void SHA384_Update(SHA384_CTX* context, const sha2_byte* data, std::size_t length);
void SHA384_Final(sha2_byte digest[SHA384_DIGEST_LENGTH], SHA384_CTX* context);
char* SHA384_End(SHA384_CTX* context, char buffer[SHA384_DIGEST_STRING_LENGTH]);
char* SHA384_Data(const sha2_byte* data, std::size_t length, char buffer[SHA384_DIGEST_STRING_LENGTH]);

void SHA512_Init(SHA512_CTX* context);
void SHA512_Update(SHA512_CTX* context, const sha2_byte* data, std::size_t length);
void SHA512_Final(sha2_byte digest[SHA512_DIGEST_LENGTH], SHA512_CTX* context);
char* SHA512_End(SHA512_CTX* context, char buffer[SHA512_DIGEST_STRING_LENGTH]);
char* SHA512_Data(const sha2_byte* data, std::size_t length, char buffer[SHA512_DIGEST_STRING_LENGTH]);
