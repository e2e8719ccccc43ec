/*
 * Times two SHA-512 implementations against each other on the same inputs. MeasureSha512 first
 * compares their digests, then BestOfTurns alternates runs of each, SecondsPerCall turns one run
 * into a time per digest, and the best times become nanoseconds per short digest and megabytes per
 * second for the stream. Disagreeing digests are reported in the figures and do not stop the
 * timing.
 */
#include "ShaBench.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ShaCandidates.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 5;  // best of, against noise from other processes

// Keeps the digests alive so that no loop is optimised away.
volatile unsigned char digestSink;

// Repeatable filler, the low byte of i * 131 + 7: it begins 7, 138, then 269 - 256 = 13.
std::vector<unsigned char> Pattern(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  return bytes;
}

using DigestFunction = void (*)(const unsigned char*, unsigned char*);

// Seconds per call over one run of at least minimum, reading the clock after
// every batch calls.
double SecondsPerCall(DigestFunction function, const unsigned char* input, int batch,
                      std::chrono::milliseconds minimum) {
  unsigned char digest[kShaDigestBytes];
  std::uint64_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  // The clock is read between batches, so a run overshoots minimum by up to a batch; those calls
  // are counted as well. A positive minimum ensures at least one batch, so calls is not 0 in the
  // division below.
  while (now - start < minimum) {
    for (int i = 0; i < batch; ++i) function(input, digest);
    calls += static_cast<std::uint64_t>(batch);
    digestSink = digest[0];
    now = Clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / static_cast<double>(calls);
}

struct PairTimes {
  double ours = 0;
  double openssl = 0;
};

// The best of kRepeats runs of each, ours and OpenSSL's taking turns so that
// both see the same machine.
PairTimes BestOfTurns(DigestFunction ours, DigestFunction openssl, const unsigned char* input, int batch,
                      std::chrono::milliseconds minimum) {
  PairTimes best;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    const double oursTime = SecondsPerCall(ours, input, batch, minimum);
    const double opensslTime = SecondsPerCall(openssl, input, batch, minimum);
    // The first turn sets the value, since the initial 0 would win each min.
    best.ours = repeat == 0 ? oursTime : std::min(best.ours, oursTime);
    best.openssl = repeat == 0 ? opensslTime : std::min(best.openssl, opensslTime);
  }
  return best;
}

bool SameDigest(DigestFunction ours, DigestFunction theirs, const unsigned char* input) {
  unsigned char a[kShaDigestBytes];
  unsigned char b[kShaDigestBytes];
  ours(input, a);
  theirs(input, b);
  return std::memcmp(a, b, sizeof a) == 0;
}

}  // namespace

ShaFigures MeasureSha512(bool quick) {
  const std::chrono::milliseconds minimum(quick ? 2 : 100);
  const std::vector<unsigned char> message = Pattern(kShaShortMessage);
  const std::vector<unsigned char> block = Pattern(kShaBlock);
  const double streamBytes = static_cast<double>(kShaBlock * kShaBlocksPerDigest);

  ShaFigures figures;
  figures.digestsAgree =
      SameDigest(OursShort, OpensslShort, message.data()) && SameDigest(OursStream, OpensslStream, block.data());
  // Sixteen short digests per clock reading keep the cost of reading it small; a stream digest of
  // 512 KiB is long enough alone.
  const PairTimes shortTimes = BestOfTurns(OursShort, OpensslShort, message.data(), 16, minimum);
  const PairTimes streamTimes = BestOfTurns(OursStream, OpensslStream, block.data(), 1, minimum);
  figures.oursNsPerShortDigest = 1e9 * shortTimes.ours;
  figures.opensslNsPerShortDigest = 1e9 * shortTimes.openssl;
  // One digest covers 8192 * 64 = 524288 bytes, so 1 ms per digest is 524.288 MB/s.
  figures.oursMBPerSecond = streamBytes / streamTimes.ours / 1e6;
  figures.opensslMBPerSecond = streamBytes / streamTimes.openssl / 1e6;
  return figures;
}

}  // namespace bench
