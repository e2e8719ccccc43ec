// ShaCandidates: the SHA-512 computations that ShaBench times, one set per
// implementation. The project's sha2.h and OpenSSL's sha.h declare the same
// names (SHA512_CTX, SHA512_DIGEST_LENGTH, ...), so each implementation lives
// in a file of its own and is reached only through these functions.
//
// Stateless; any thread.
#pragma once

#include <cstddef>

namespace bench {

constexpr std::size_t kShaShortMessage = 200;
constexpr std::size_t kShaBlock = 8 * 1024;
constexpr std::size_t kShaBlocksPerDigest = 64;  // 512 KiB per digest in the stream test
constexpr std::size_t kShaDigestBytes = 64;

// Short: the digest of kShaShortMessage bytes at message.
// Stream: the digest of kShaBlocksPerDigest copies of the kShaBlock bytes at
// block, fed one block at a time. digest receives kShaDigestBytes bytes.
void OursShort(const unsigned char* message, unsigned char* digest);
void OursStream(const unsigned char* block, unsigned char* digest);
void OpensslShort(const unsigned char* message, unsigned char* digest);
void OpensslStream(const unsigned char* block, unsigned char* digest);

}  // namespace bench
