/*
 * Computes the benchmark's SHA-512 digests with the project's sha2 functions, each call running a
 * fresh stack context through init, update and final.
 */
#include "ShaCandidates.h"
#include "sha2.h"

namespace bench {

static_assert(SHA512_DIGEST_LENGTH == kShaDigestBytes, "digest sizes agree");

void OursShort(const unsigned char* message, unsigned char* digest) {
  SHA512_CTX context;
  SHA512_Init(&context);
  SHA512_Update(&context, message, kShaShortMessage);
  SHA512_Final(digest, &context);
}

void OursStream(const unsigned char* block, unsigned char* digest) {
  SHA512_CTX context;
  SHA512_Init(&context);
  // The context carries over between updates, so this equals hashing 524288 contiguous bytes.
  for (std::size_t i = 0; i < kShaBlocksPerDigest; ++i) SHA512_Update(&context, block, kShaBlock);
  SHA512_Final(digest, &context);
}

}  // namespace bench
