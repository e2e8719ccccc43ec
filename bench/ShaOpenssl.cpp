#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>

#include "ShaCandidates.h"

namespace bench {

static_assert(SHA512_DIGEST_LENGTH == kShaDigestBytes, "digest sizes agree");

void OpensslShort(const unsigned char* message, unsigned char* digest) { SHA512(message, kShaShortMessage, digest); }

// SHA512() takes one buffer; the stream goes through EVP one block at a time,
// as ours does. The context is made once per digest, which the 512 KiB hide.
void OpensslStream(const unsigned char* block, unsigned char* digest) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(context, EVP_sha512(), nullptr);
  for (std::size_t i = 0; i < kShaBlocksPerDigest; ++i) EVP_DigestUpdate(context, block, kShaBlock);
  EVP_DigestFinal_ex(context, digest, nullptr);
  EVP_MD_CTX_free(context);
}

}  // namespace bench
