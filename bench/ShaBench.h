// ShaBench: SHA-512 of the project's sha2 unit timed beside OpenSSL's
// libcrypto in the same run: a 200-byte message (the size of a login's
// answer computation) and a stream of 8 KiB blocks.
//
// Owns nothing beyond one call. Thread-safety: no shared state.
#pragma once

namespace bench {

struct ShaFigures {
  double oursNsPerShortDigest = 0;  // 200-byte message
  double opensslNsPerShortDigest = 0;
  double oursMBPerSecond = 0;  // 8 KiB blocks, 10^6 bytes per MB
  double opensslMBPerSecond = 0;
  bool digestsAgree = false;  // both give the same digests
};

// quick: time each loop for a few milliseconds instead of a quarter second.
ShaFigures MeasureSha512(bool quick);

}  // namespace bench
