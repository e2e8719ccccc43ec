// Tests of the Auth unit: the form and freshness of challenges, the digest
// text of a password and challenge, and the constant-time comparison.
#include "Auth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sha2.h"

namespace {

// The compiler joins the two literals into one text, so the place of the split means nothing. The
// digits must stay upper case, because the comparison with Auth's text is letter for letter.
const char kEmptySha512[] =
    "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A"
    "538327AF927DA3E";

// Gets the expected digest straight from the sha2 functions, so that the tests don't measure Auth
// against itself. The length is passed along with the bytes, so a NUL inside the text is hashed
// like any other byte.
std::string Sha512Hex(const std::string& bytes) {
  char buffer[SHA512_DIGEST_STRING_LENGTH];
  SHA512_Data(reinterpret_cast<const sha2_byte*>(bytes.data()), bytes.size(), buffer);
  return buffer;
}

TEST(AuthSeed, Is128UpperCaseHexDigits) {
  const std::string seed = Auth_GetSeedHash();
  ASSERT_EQ(seed.size(), 128u);
  // npos means that no character outside the set was found; a lower-case digit would fail here
  // too.
  EXPECT_EQ(seed.find_first_not_of("0123456789ABCDEF"), std::string::npos) << seed;
}

// Challenges come from the random source, not only the clock: calls within
// one second, from several threads at once, never repeat.
TEST(AuthSeed, ChallengesNeverRepeat) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  // Sized before any thread starts, so the inner vectors never move. Each thread appends only to
  // its own one, which is why no lock is needed.
  std::vector<std::vector<std::string>> seeds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([&seeds, t] {
      for (int i = 0; i < kPerThread; ++i) {
        seeds[t].push_back(Auth_GetSeedHash());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The set drops duplicates: 4 threads times 100 challenges must leave 400 entries, and a single
  // repeat would leave 399.
  std::set<std::string> distinct;
  for (const auto& list : seeds) {
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(AuthHash, EmptyTextGivesTheEmptyMessageDigest) { EXPECT_EQ(Auth_GetHashFromString(""), kEmptySha512); }

TEST(AuthHash, IsTheSha512OfAllBytes) {
  // The lengths matter: 300 bytes span several of SHA-512's 128-byte blocks, and "secret" plus 128
  // digits has the shape of a login answer. Texts with a NUL are built with an explicit length, or
  // they would end at it.
  const std::vector<std::string> texts = {
      "abc", std::string("a\0b", 3), std::string("\0", 1), std::string(300, 'p'), "secret" + std::string(128, 'A'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(Auth_GetHashFromString(text), Sha512Hex(text));
  }
  // A fixed, well-known digest, which would expose an error that both sides of the loop above had
  // in common.
  EXPECT_EQ(Auth_GetHashFromString("abc"),
            "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
            "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F");
}

TEST(AuthHash, EmbeddedZeroBytesCount) {
  // Hashing that stopped at the first NUL would make both sides of each of these three pairs
  // equal.
  EXPECT_NE(Auth_GetHashFromString(std::string("a\0b", 3)), Auth_GetHashFromString("a"));
  EXPECT_NE(Auth_GetHashFromString(std::string("a\0", 2)), Auth_GetHashFromString("a"));
  EXPECT_NE(Auth_GetHashFromString(std::string("\0", 1)), Auth_GetHashFromString(""));
}

// The expected login answer: the password followed by the challenge.
TEST(AuthHash, AnswerDependsOnPasswordLetterCase) {
  const std::string seed = Auth_GetSeedHash();
  const std::string answer = Auth_GetHashFromString("Secret" + seed);
  EXPECT_EQ(answer.size(), 128u);
  EXPECT_EQ(answer.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(answer, Sha512Hex("Secret" + seed));
  // The challenge is the same in all three texts, so only the letter case of the password can make
  // the digests differ.
  EXPECT_NE(answer, Auth_GetHashFromString("secret" + seed));
  EXPECT_NE(answer, Auth_GetHashFromString("SECRET" + seed));
}

TEST(AuthEqualConstantTime, ComparesWholeTexts) {
  const std::string digest = Sha512Hex("abc");
  std::string lastDiffers = digest;
  // Picks a digit that is certain to differ from the one it replaces: '0' becomes '1', anything
  // else becomes '0'.
  lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
  std::string firstDiffers = digest;
  firstDiffers.front() = firstDiffers.front() == '0' ? '1' : '0';
  std::string lowerCase = digest;
  for (char& c : lowerCase) {
    // The inner cast is needed because std::tolower is undefined for negative values other than
    // EOF, and a plain char may be negative.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  struct Case {
    const char* label;
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"both empty", "", "", true},
      {"same byte", "a", "a", true},
      {"same digest", digest, digest, true},
      {"different byte", "a", "b", false},
      {"last byte differs", lastDiffers, digest, false},
      {"first byte differs", firstDiffers, digest, false},
      {"letter case differs", lowerCase, digest, false},
      {"first is a prefix", digest.substr(0, 127), digest, false},
      {"second is a prefix", digest, digest.substr(0, 127), false},
      {"first empty", "", "a", false},
      {"second empty", "a", "", false},
      {"zero bytes equal", std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"after a zero byte", std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"trailing zero byte", std::string("ab\0", 3), "ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Auth_EqualConstantTime(c.a, c.b), c.equal) << c.label;
  }
}

}  // namespace
