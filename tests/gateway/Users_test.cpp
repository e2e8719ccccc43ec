// The HTTP front end's password hashing and users file: PBKDF2-HMAC-SHA512
// against published values, and the file's lines as a table.
#include "Users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hex.h"
#include "TempDir.h"

namespace kestrova::gateway {
namespace {

// Each row fixes password, salt and rounds, so the output must match to the last digit. One round
// shows the first HMAC alone, two show the XOR of successive rounds, and the larger counts show
// that the loop keeps going correctly.
TEST(UsersTest, Pbkdf2MatchesKnownValues) {
  struct Case {
    std::string password;
    std::string salt;
    unsigned iterations;
    const char* hex;
  };
  std::string longPassword;
  // Ten times 24 characters make 240 bytes, past the 128-byte block, so HMAC has to hash the key
  // down first; the short passwords never take that path.
  for (int i = 0; i < 10; ++i) longPassword += "passwordPASSWORDpassword";  // longer than a SHA-512 block
  const std::vector<Case> cases = {
      {"password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1da"
       "55e63f73b60a57fce"},
      {"password", "salt", 2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77a6068"
       "e04112754f27ccf4e"},
      {"password", "salt", 1000,
       "afe6c5530785b6cc6b1c6453384731bd5ee432ee549fd42fb6695779ad8a1c5bf59de69c48f774efc4007d5298f9033c0241d5ab69305e7"
       "b64eceeb8d834cfec"},
      {longPassword, "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "edc4ae1a4a68afc1a8d78ca51d5f0498c28dfa7d9d367437d2e9f1dd00f03b5eabb450cba5d20deff70510181a51c41fc56b60280d7d7cb"
       "b31be6bf35e42b111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iterations);
    // The expected strings have 128 hex digits, so this must be 64 bytes, exactly one PBKDF2
    // output block.
    std::uint8_t out[kHashBytes];
    Pbkdf2Sha512(c.password, reinterpret_cast<const std::uint8_t*>(c.salt.data()), c.salt.size(), c.iterations, out);
    EXPECT_EQ(ToHex(out, sizeof out), c.hex);
  }
}

TEST(UsersTest, FileLinesAreCheckedAndPasswordsVerified) {
  testsupport::TempDir dir;
  const UserRecord anna = MakeUser("anna", Role::Operate, "s3cret", 1000);
  const UserRecord ben = MakeUser("ben", Role::ReadOnly, "other", 1000);
  // The salt is made afresh for each user, so equal passwords would still give different hashes.
  EXPECT_NE(anna.saltHex, ben.saltHex);
  EXPECT_EQ(FormatUser(anna).find("s3cret"), std::string::npos);

  UserStore store;
  std::string error;
  // The comment line and the blank line must be skipped without failing the load.
  ASSERT_TRUE(
      store.Load(dir.WriteFile("users", "# users\n\n" + FormatUser(anna) + "\n" + FormatUser(ben) + "\n"), &error))
      << error;
  EXPECT_EQ(store.Check("anna", "s3cret"), Role::Operate);
  EXPECT_EQ(store.Check("ben", "other"), Role::ReadOnly);
  EXPECT_EQ(store.Check("anna", "other"), std::nullopt);
  EXPECT_EQ(store.Check("ben", "s3cret"), std::nullopt);
  // An unknown name gives the same empty result as a wrong password, so the caller cannot tell the
  // two apart.
  EXPECT_EQ(store.Check("carl", "s3cret"), std::nullopt);
  EXPECT_EQ(store.Check("anna", ""), std::nullopt);

  // Well-formed filler: 32 and 128 lower-case hex digits. Load judges only the form, so no
  // password needs to match them.
  const std::string salt(32, 'a');
  const std::string hash(128, 'b');
  // Most bad rows change one field of the first, good row: dropping two salt digits leaves 30, and
  // adding "00" makes the hash 130.
  const std::vector<std::pair<std::string, bool>> lines = {
      {"anna:operate:1000:" + salt + ":" + hash, true},
      {"anna:read-only:1000:" + salt + ":" + hash, true},
      {"anna:admin:1000:" + salt + ":" + hash, false},
      {"an na:operate:1000:" + salt + ":" + hash, false},
      {":operate:1000:" + salt + ":" + hash, false},
      {"anna:operate:999:" + salt + ":" + hash, false},  // too few rounds
      {"anna:operate:1e4:" + salt + ":" + hash, false},
      {"anna:operate:1000:" + salt.substr(2) + ":" + hash, false},
      {"anna:operate:1000:" + salt + ":" + hash + "00", false},
      {"anna:operate:1000:" + salt + ":" + std::string(128, 'B'), false},  // upper-case hex
      {"anna:operate:1000:" + salt, false},
      {"anna:operate:1000:" + salt + ":" + hash + ":x", false},
      {std::string(600, 'a'), false},
  };
  for (const auto& [line, good] : lines) {
    SCOPED_TRACE(line.substr(0, 60));
    // A new store for each line keeps one row's users out of the next.
    UserStore one;
    EXPECT_EQ(one.Load(dir.WriteFile("one", line + "\n"), &error), good) << error;
  }
  EXPECT_FALSE(store.Load(dir.PathOf("missing"), &error));
  EXPECT_NE(error.find("cannot read the users file"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::gateway
