// Tests of the sha2 unit: published digests of the standard's example
// messages, padding limits, messages fed in pieces, the text output and the
// wiping of contexts, and the precondition checks. Where OpenSSL's libcrypto
// is available the digests are also compared with it over many messages.
#include "sha2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef KESTROVA_HAVE_OPENSSL
// EVP only: <openssl/sha.h> declares functions and records of the same names.
#include <openssl/evp.h>
#endif

namespace {

using Bytes = std::vector<sha2_byte>;

// Runs messages through the SHA-256, SHA-384 and SHA-512 functions and compares the resulting
// upper-case hex text with fixed digests or, where it is built in, with libcrypto. An Algorithm
// value travels from the tables to helpers that pick the matching calls: DataHex hashes in one
// call, PiecewiseHex goes through Init, a run of Update calls and End. Pattern makes messages from
// a length alone, so tables can hold lengths instead of bytes. Other tests call the functions
// directly to look at returned addresses, raw context bytes and failed checks.
enum class Algorithm { kSha256, kSha384, kSha512 };

const char* NameOf(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kSha256: return "SHA-256";
    case Algorithm::kSha384: return "SHA-384";
    case Algorithm::kSha512: return "SHA-512";
  }
  return "?";
}

// Two hex digits stand for one digest byte, which gives 64, 96 and 128 digits; the closing zero
// byte is not counted.
std::size_t DigitsOf(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kSha256: return 2 * SHA256_DIGEST_LENGTH;
    case Algorithm::kSha384: return 2 * SHA384_DIGEST_LENGTH;
    case Algorithm::kSha512: return 2 * SHA512_DIGEST_LENGTH;
  }
  return 0;
}

// The pointer belongs to the string. In calls such as BytesOf("abc") the temporary string lives
// until the end of the full expression, long enough for the hash call but not for a pointer kept
// in a variable.
const sha2_byte* BytesOf(const std::string& text) { return reinterpret_cast<const sha2_byte*>(text.data()); }

// The digest text of a whole message through the Data function.
std::string DataHex(Algorithm algorithm, const sha2_byte* data, std::size_t length) {
  // Sized for the longest text, 128 digits and a zero byte, so the shorter two fit as well. The
  // return copies the characters up to the zero byte into a std::string before the array goes
  // away.
  char buffer[SHA512_DIGEST_STRING_LENGTH];
  switch (algorithm) {
    case Algorithm::kSha256: SHA256_Data(data, length, buffer); break;
    case Algorithm::kSha384: SHA384_Data(data, length, buffer); break;
    case Algorithm::kSha512: SHA512_Data(data, length, buffer); break;
  }
  return buffer;
}

// The digest text of a message fed through Update in the given piece sizes
// (the last piece takes whatever remains).
std::string PiecewiseHex(Algorithm algorithm, const Bytes& message, const std::vector<std::size_t>& pieces) {
  // SHA-384 runs on the SHA512_CTX, which its functions accept; of the two contexts, just the one
  // for the chosen algorithm is initialised and used.
  SHA256_CTX context256;
  SHA512_CTX context512;
  if (algorithm == Algorithm::kSha256) {
    SHA256_Init(&context256);
  } else if (algorithm == Algorithm::kSha384) {
    SHA384_Init(&context512);
  } else {
    SHA512_Init(&context512);
  }
  std::size_t offset = 0;
  auto feed = [&](std::size_t length) {
    // For an empty message data() may be null. That is allowed here because the length is then 0
    // too, a case that UpdateWithLengthZeroHasNoEffect covers.
    const sha2_byte* data = message.data() + offset;
    if (algorithm == Algorithm::kSha256) {
      SHA256_Update(&context256, data, length);
    } else if (algorithm == Algorithm::kSha384) {
      SHA384_Update(&context512, data, length);
    } else {
      SHA512_Update(&context512, data, length);
    }
    offset += length;
  };
  for (std::size_t piece : pieces) {
    // A piece larger than what is left is cut, so offset stays within the message and the
    // subtraction cannot wrap. For the 3 bytes of abc, the pieces 63, 1, 64, 65 become 3, 0, 0, 0.
    feed(std::min(piece, message.size() - offset));
  }
  feed(message.size() - offset);

  char buffer[SHA512_DIGEST_STRING_LENGTH];
  if (algorithm == Algorithm::kSha256) {
    SHA256_End(&context256, buffer);
  } else if (algorithm == Algorithm::kSha384) {
    SHA384_End(&context512, buffer);
  } else {
    SHA512_End(&context512, buffer);
  }
  return buffer;
}

// Byte i is (7i + 1) modulo 256: 1, 8, 15 and so on, with 253 at index 36 wrapping to 4 at index
// 37. As 7 is odd, the values repeat only after 256 bytes, so the bytes inside one block all
// differ and a misplaced one shows. The fixed digests in PaddingLimits and PatternDigests depend
// on this formula.
Bytes Pattern(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<sha2_byte>(i * 7 + 1);
  }
  return bytes;
}

// Looks at the object's raw bytes, so state words, count and waiting bytes all have to be zero,
// along with any padding between members.
template <typename T>
bool AllZero(const T& object) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&object);
  for (std::size_t i = 0; i < sizeof(object); ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// ---- Known answers ------------------------------------------------------------

const std::string kMessage448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// This message is 112 bytes long and the one above 56. Those are the shortest lengths at which the
// padding needs a further block: 112 for SHA-384 and SHA-512, 56 for SHA-256.
const std::string kMessage896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

struct KnownAnswer {
  const char* label;
  Algorithm algorithm;
  std::string message;
  // Must be upper-case, because it is compared as text with what the functions write.
  const char* digest;
};

// The table is built on the first call and then shared by reference, so the strings of a million
// bytes are not made again for the second test.
const std::vector<KnownAnswer>& KnownAnswers() {
  static const std::vector<KnownAnswer> answers = {
      {"abc", Algorithm::kSha256, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abc", Algorithm::kSha384, "abc",
       "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7"},
      {"abc", Algorithm::kSha512, "abc",
       "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80"
       "E2A9AC94FA54CA49F"},
      {"empty", Algorithm::kSha256, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"empty", Algorithm::kSha384, "",
       "38B060A751AC96384CD9327EB1B1E36A21FDB71114BE07434C0CC7BF63F6E1DA274EDEBFE76F65FBD51AD2F14898B95B"},
      {"empty", Algorithm::kSha512, "",
       "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A8"
       "1A538327AF927DA3E"},
      {"448 bits", Algorithm::kSha256, kMessage448, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {"448 bits", Algorithm::kSha384, kMessage448,
       "3391FDDDFC8DC7393707A65B1B4709397CF8B1D162AF05ABFE8F450DE5F36BC6B0455A8520BC4E6F5FE95B1FE3C8452B"},
      {"448 bits", Algorithm::kSha512, kMessage448,
       "204A8FC6DDA82F0A0CED7BEB8E08A41657C16EF468B228A8279BE331A703C33596FD15C13B1B07F9AA1D3BEA57789CA031AD85C7A71DD70"
       "354EC631238CA3445"},
      {"896 bits", Algorithm::kSha256, kMessage896, "CF5B16A778AF8380036CE59E7B0492370B249B11E8F07A51AFAC45037AFEE9D1"},
      {"896 bits", Algorithm::kSha384, kMessage896,
       "09330C33F71147E83D192FC782CD1B4753111B173B3B05D22FA08086E3B0F712FCC7C71A557E2DB966C3E9FA91746039"},
      {"896 bits", Algorithm::kSha512, kMessage896,
       "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018501D289E4900F7E4331B99DEC4B5433AC7D329EEB6DD265"
       "45E96E55B874BE909"},
      {"million a", Algorithm::kSha256, std::string(1000000, 'a'),
       "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
      {"million a", Algorithm::kSha384, std::string(1000000, 'a'),
       "9D0E1809716474CB086E834E310A4A1CED149E9C00F248527972CEC5704C2A5B07B8B3DC38ECC4EBAE97DDD87F3D8985"},
      {"million a", Algorithm::kSha512, std::string(1000000, 'a'),
       "E718483D0CE769644E2E42C7BC15B4638E1F98B13B2044285632A803AFA973EBDE0FF244877EA60A4CB0432CE577C31BEB009C5C2C49AA2"
       "E4EADB217AD8CC09B"},
  };
  return answers;
}

TEST(Sha2KnownAnswers, StandardExampleMessages) {
  for (const KnownAnswer& answer : KnownAnswers()) {
    SCOPED_TRACE(std::string(NameOf(answer.algorithm)) + " of " + answer.label);
    EXPECT_EQ(DataHex(answer.algorithm, BytesOf(answer.message), answer.message.size()), answer.digest);
  }
}

TEST(Sha2KnownAnswers, StandardExampleMessagesInPieces) {
  // Pieces around the block sizes: partial blocks, exact blocks and blocks
  // straddling the waiting bytes.
  const std::vector<std::vector<std::size_t>> splits = {
      {1, 1, 1}, {63, 1, 64, 65}, {127, 128, 129}, {3, 200, 5, 1000, 64}, {0, 0, 7, 0}};
  for (const KnownAnswer& answer : KnownAnswers()) {
    if (answer.message.size() > 1000) {
      continue;  // the long message adds time, not cases
    }
    const Bytes message(answer.message.begin(), answer.message.end());
    // With the 112-byte message and 63, 1, 64, 65, the second piece completes a SHA-256 block
    // exactly, the third is cut to 48 bytes and the fourth to 0. For the 128-byte blocks the same
    // pieces all stay in one partial block.
    for (const auto& pieces : splits) {
      SCOPED_TRACE(std::string(NameOf(answer.algorithm)) + " of " + answer.label);
      EXPECT_EQ(PiecewiseHex(answer.algorithm, message, pieces), answer.digest);
    }
  }
}

// Messages just below and at the length where the bit count no longer fits
// behind the 0x80 byte in the same block, and around a whole block.
TEST(Sha2KnownAnswers, PaddingLimits) {
  struct Case {
    Algorithm algorithm;
    std::size_t length;
    const char* digest;
  };
  // SHA-256 closes with the 0x80 byte and an 8-byte count: 55 + 1 + 8 = 64 fills one block, while
  // 56 needs a second. SHA-384 and SHA-512 use a 16-byte count in 128-byte blocks, so there the
  // step lies between 111 and 112.
  const Case cases[] = {
      {Algorithm::kSha256, 55, "16FA57A0A3423A715D594516339F36189D6B5F93754A9714FEF202616A9FABFE"},
      {Algorithm::kSha256, 56, "C37B44E5F1B18554B36966F4F8E08BFBF3164C4B6C10374D12D89850892073C5"},
      {Algorithm::kSha256, 63, "BBBA992D2C85AF960FB2987A1FD05E0AA82A3DB3C740DD8982A9E273B75E36A3"},
      {Algorithm::kSha256, 64, "66BD4633ED6F71C4ECFA4763BF7BA1C8EC7612DE9AA6C0578A7B675207C71E0B"},
      {Algorithm::kSha384, 111,
       "89C1D81D1CBC65CA869E61315165F6C3C2468B518CD03F641FAC6CF9D1E857889807399D23113DC8BA27F5EAC8B68AC2"},
      {Algorithm::kSha384, 112,
       "7B412EE8BC1953A28BECB4F3417B3F0CEB41B4FC74D40F3054156E7CB3220B9ADF7589CB9A92BC17537873B7CE1161C8"},
      {Algorithm::kSha512, 111,
       "3DFDE1184FD99F233F98BE4250F4EDB9B535157909B668334370742204D97E047F1FD6A74BB5BA447F337286F421D9AF957811F7EF62A45"
       "8771457DA126CB65E"},
      {Algorithm::kSha512, 112,
       "ACC96C509E6D01787330A4C6A241E2CDA9DCC2529DBE4288DBBCC3812133233C4698831127CF6ED0B333632B22715A5CE53A0A1002A6843"
       "67B71C98AA6D1D900"},
      {Algorithm::kSha512, 127,
       "A315910CB7812A8E66D87C0C49A42D93DBE97BF0240EE995792292C529256D93F40199A59B3F6266343F302651FEA1589E2040A2F375612"
       "6D3FE4F421A72079D"},
      {Algorithm::kSha512, 128,
       "31F33A52B36DC2E70C83B604FA999A5CABF33BF70E4556FBED7BFF10870C1B7B241DD3F15D1ADE24599F068FC58AB51E0028B0F0C98895C"
       "23358E8DEE032CE06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.algorithm)) + " of " + std::to_string(c.length) + " bytes");
    const Bytes message = Pattern(c.length);
    EXPECT_EQ(DataHex(c.algorithm, message.data(), message.size()), c.digest);
  }
}

// ---- Pieces -----------------------------------------------------------------

// Whatever the piece sizes, the digest is that of the whole message. The
// digests of these Pattern messages were computed once with Python's hashlib
// and pasted, so that this also holds on the target, where no other
// implementation is at hand; the lengths sit on and around the block and
// padding limits.
struct PatternDigest {
  Algorithm algorithm;
  std::size_t length;
  const char* digest;
};

// The three algorithms share the same eleven lengths, so each also runs at the limits of the
// others: 111 and 112 end inside the second SHA-256 block, 55 and 56 inside the first block of
// SHA-512.
const std::vector<PatternDigest>& PatternDigests() {
  static const std::vector<PatternDigest> digests = {
      {Algorithm::kSha256, 0, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {Algorithm::kSha256, 1, "4BF5122F344554C53BDE2EBB8CD2B7E3D1600AD631C385A5D7CCE23C7785459A"},
      {Algorithm::kSha256, 55, "16FA57A0A3423A715D594516339F36189D6B5F93754A9714FEF202616A9FABFE"},
      {Algorithm::kSha256, 56, "C37B44E5F1B18554B36966F4F8E08BFBF3164C4B6C10374D12D89850892073C5"},
      {Algorithm::kSha256, 64, "66BD4633ED6F71C4ECFA4763BF7BA1C8EC7612DE9AA6C0578A7B675207C71E0B"},
      {Algorithm::kSha256, 111, "1796402E8FC028FC1D3A61E3E4CAC839872632C2D7B381CBD802D0768F5CFD13"},
      {Algorithm::kSha256, 112, "E19B57D2618B2898CB915BF2BE9BF558F761FAA651CD6C5F892610750714DEA4"},
      {Algorithm::kSha256, 128, "E462C130FEF8C97E34F7DC3FF3AD2F8B3533AB849AF21C10531552A2852387A4"},
      {Algorithm::kSha256, 129, "AA7EA4E8BF89146AEB67FF195FD8182A0E504C9D580AA7AF8D2C862E14B98405"},
      {Algorithm::kSha256, 300, "B1B36F51F514D11C6CD3A9656327F180209D503961FF0616DB46CF88921DEB28"},
      {Algorithm::kSha256, 700, "85381504C356029357DBACA9F50511B45FDFB231F2BE22397E73144CDBD107C5"},
      {Algorithm::kSha384, 0,
       "38B060A751AC96384CD9327EB1B1E36A21FDB71114BE07434C0CC7BF63F6E1DA274EDEBFE76F65FBD51AD2F14898B95B"},
      {Algorithm::kSha384, 1,
       "8D2CE87D86F55FCFAB770A047B090DA23270FA206832DFEA7E0C946FFF451F819ADD242374BE551B0D6318ED6C7D41D8"},
      {Algorithm::kSha384, 55,
       "FF8841D726616B455EC2DAE8D7C8E2C8CF99208168FBA76F636D37316581231C5C4BAD7B7C30D54DB5D1A858EDA65925"},
      {Algorithm::kSha384, 56,
       "DB60C1DFCF1E0FBF11157241D928FA48064FAB5219BCE456031FD0EAA62F2281CA2D2B81C53726FF9D5A683F26829223"},
      {Algorithm::kSha384, 64,
       "5C03431A001926E1861DCAC42A1D51FCABB7F957CD1FBA2B78E14288D2E903C62B86C3E7106310515FD9350DF7C73579"},
      {Algorithm::kSha384, 111,
       "89C1D81D1CBC65CA869E61315165F6C3C2468B518CD03F641FAC6CF9D1E857889807399D23113DC8BA27F5EAC8B68AC2"},
      {Algorithm::kSha384, 112,
       "7B412EE8BC1953A28BECB4F3417B3F0CEB41B4FC74D40F3054156E7CB3220B9ADF7589CB9A92BC17537873B7CE1161C8"},
      {Algorithm::kSha384, 128,
       "147AE27DB2FD5E4381C21983E753D8F761190FAC65A833746FF2558ABC9C3244279B8C880537CA2990AACEE7BF20358E"},
      {Algorithm::kSha384, 129,
       "BA91C6A4A8860362942120527FF39A9A15DC821434D0D51CB25A96ED90890FD940B6FF9EA17B469551DCA7D081FA2B7E"},
      {Algorithm::kSha384, 300,
       "3063CF9E06AF0F4B26612A21161A959A7036F0947277F42649687068AE5B683DB645D52C470EF37649DDEB63BE13B293"},
      {Algorithm::kSha384, 700,
       "DF64AFAE5016E4BE119371685455E9211B7772F46C541D36FA4FE321B55BD61487EE64B50AB13035032C627DDDA4B1F0"},
      {Algorithm::kSha512, 0,
       "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A8"
       "1A538327AF927DA3E"},
      {Algorithm::kSha512, 1,
       "7B54B66836C1FBDD13D2441D9E1434DC62CA677FB68F5FE66A464BAADECDBD00576F8D6B5AC3BCC80844B7D50B1CC6603444BBE7CFCF8FC"
       "0AA1EE3C636D9E339"},
      {Algorithm::kSha512, 55,
       "44F6D40F3DC121A98043A1771D55650D64A6F196078BEEDD9C6CA6FE7301166688BF9B5CB4C5057DF7345665EF7F1A4FFDDD0743615D9EC"
       "ECCA811D304E2AFD3"},
      {Algorithm::kSha512, 56,
       "ACF4D3A552C68DC641082395CF73955B7A496E67E4B7968E3D3154367F9CA548B7B90E82D35BDC63C5ABBA19A5D8CD24AC3626C55219F31"
       "1AFEA1C3C164A891B"},
      {Algorithm::kSha512, 64,
       "1DF51AD9960B51CD1D186DC402E9070EAD3D517047225DEE450A3D0A6A85C2E33759BEA36F40AB8EF53360529E8A49FB83E9D9D2F03D49B"
       "E1FAA06C3054925F7"},
      {Algorithm::kSha512, 111,
       "3DFDE1184FD99F233F98BE4250F4EDB9B535157909B668334370742204D97E047F1FD6A74BB5BA447F337286F421D9AF957811F7EF62A45"
       "8771457DA126CB65E"},
      {Algorithm::kSha512, 112,
       "ACC96C509E6D01787330A4C6A241E2CDA9DCC2529DBE4288DBBCC3812133233C4698831127CF6ED0B333632B22715A5CE53A0A1002A6843"
       "67B71C98AA6D1D900"},
      {Algorithm::kSha512, 128,
       "31F33A52B36DC2E70C83B604FA999A5CABF33BF70E4556FBED7BFF10870C1B7B241DD3F15D1ADE24599F068FC58AB51E0028B0F0C98895C"
       "23358E8DEE032CE06"},
      {Algorithm::kSha512, 129,
       "748FEC3280C9165199F8C260E87EEA61CBBE1B23EF1567C220DF65B37E3FCCED15FA7F63C9A381FDE38DDD4EB2B09B67F77D03C5E0A639B"
       "487E8C48343590C97"},
      {Algorithm::kSha512, 300,
       "233B3CF1F69D5CF44EA3AC1AB6C3DD2A08A791FCD6F75F7B773BE0A9116BA830BF1DF9AED0C2E36BA3DBA8BF04CE24830E420E733297B0D"
       "0884385896A54A199"},
      {Algorithm::kSha512, 700,
       "5CAB1F94BC1E274EE450020A08379F4277AB67B92A5A132F1E5B3C7120AB32726D85BDF2CCF40DAF414D05AD32B7AE6ACDCE0754783C92F"
       "38BE40C4A9641BAA6"},
  };
  return digests;
}

TEST(Sha2Pieces, AnySplitGivesTheWholeMessageDigest) {
  // The fixed seed repeats the same engine output on each run. The engine lives outside the loops,
  // so a new table entry can also shift the splits of the entries behind it.
  std::mt19937 random(20240611);
  for (const PatternDigest& known : PatternDigests()) {
    const Bytes message = Pattern(known.length);
    SCOPED_TRACE(std::string(NameOf(known.algorithm)) + " of " + std::to_string(message.size()) + " bytes");
    EXPECT_EQ(DataHex(known.algorithm, message.data(), message.size()), known.digest);
    for (int round = 0; round < 8; ++round) {
      std::vector<std::size_t> pieces;
      // Draws pieces until they cover the message; zero lengths can occur, and the last piece may
      // reach past the end, where PiecewiseHex cuts it. The empty message draws none and gets just
      // the closing update of length zero.
      for (std::size_t total = 0; total < message.size();) {
        pieces.push_back(std::uniform_int_distribution<std::size_t>(0, 300)(random));
        total += pieces.back();
      }
      EXPECT_EQ(PiecewiseHex(known.algorithm, message, pieces), known.digest);
    }
  }
}

// ---- Text output --------------------------------------------------------------

// End writes exactly the digits and a zero byte, all upper-case hex, and
// returns the address of the zero byte; nothing behind it is touched.
TEST(Sha2Text, EndWritesDigitsAndZeroByteOnly) {
  for (Algorithm algorithm : {Algorithm::kSha256, Algorithm::kSha384, Algorithm::kSha512}) {
    SCOPED_TRACE(NameOf(algorithm));
    const std::size_t digits = DigitsOf(algorithm);
    char buffer[SHA512_DIGEST_STRING_LENGTH + 16];
    // The filler is neither a hex digit nor the zero byte, so a byte that was left alone can be
    // told from a written one.
    std::memset(buffer, 'x', sizeof(buffer));
    const Bytes message = Pattern(200);
    char* end = nullptr;
    if (algorithm == Algorithm::kSha256) {
      SHA256_CTX context;
      SHA256_Init(&context);
      SHA256_Update(&context, message.data(), message.size());
      end = SHA256_End(&context, buffer);
    } else if (algorithm == Algorithm::kSha384) {
      SHA384_CTX context;
      SHA384_Init(&context);
      SHA384_Update(&context, message.data(), message.size());
      end = SHA384_End(&context, buffer);
    } else {
      SHA512_CTX context;
      SHA512_Init(&context);
      SHA512_Update(&context, message.data(), message.size());
      end = SHA512_End(&context, buffer);
    }
    // For SHA-256 this is buffer + 64, and the loops below then expect digits at 0 to 63 and the
    // filler from 65 to 144.
    EXPECT_EQ(end, buffer + digits);
    EXPECT_EQ(buffer[digits], '\0');
    for (std::size_t i = 0; i < digits; ++i) {
      EXPECT_NE(std::strchr("0123456789ABCDEF", buffer[i]), nullptr) << "at " << i;
    }
    for (std::size_t i = digits + 1; i < sizeof(buffer); ++i) {
      EXPECT_EQ(buffer[i], 'x') << "at " << i;
    }
  }
}

TEST(Sha2Text, DataWithoutBufferWritesNothing) {
  const Bytes message = Pattern(10);
  EXPECT_EQ(SHA256_Data(message.data(), message.size(), nullptr), nullptr);
  EXPECT_EQ(SHA384_Data(message.data(), message.size(), nullptr), nullptr);
  EXPECT_EQ(SHA512_Data(message.data(), message.size(), nullptr), nullptr);
}

TEST(Sha2Text, DataReturnsTheEndOfTheText) {
  char buffer[SHA512_DIGEST_STRING_LENGTH];
  // Data returns the same position as End does, the zero byte, at twice the 32, 48 and 64 bytes of
  // digest. The buffer can be reused because each call starts writing at its front.
  EXPECT_EQ(SHA256_Data(BytesOf("abc"), 3, buffer), buffer + 64);
  EXPECT_EQ(SHA384_Data(BytesOf("abc"), 3, buffer), buffer + 96);
  EXPECT_EQ(SHA512_Data(BytesOf("abc"), 3, buffer), buffer + 128);
}

// ---- Context lifecycle --------------------------------------------------------

class Sha2Context : public ::testing::Test {
 protected:
  void SetUp() override {
    // 77 bytes leave real content in the contexts: SHA-256 has one full block and 13 bytes over,
    // while SHA-384 and SHA-512 have not yet filled a block. The wipe tests would prove little on
    // contexts that were zero already.
    SHA256_Init(&context256_);
    SHA256_Update(&context256_, message_.data(), message_.size());
    SHA384_Init(&context384_);
    SHA384_Update(&context384_, message_.data(), message_.size());
    SHA512_Init(&context512_);
    SHA512_Update(&context512_, message_.data(), message_.size());
  }

  const Bytes message_ = Pattern(77);
  SHA256_CTX context256_;
  SHA384_CTX context384_;
  SHA512_CTX context512_;
};

TEST_F(Sha2Context, FinalWipesTheContext) {
  sha2_byte digest[SHA512_DIGEST_LENGTH];
  SHA256_Final(digest, &context256_);
  SHA384_Final(digest, &context384_);
  SHA512_Final(digest, &context512_);
  EXPECT_TRUE(AllZero(context256_));
  EXPECT_TRUE(AllZero(context384_));
  EXPECT_TRUE(AllZero(context512_));
}

TEST_F(Sha2Context, EndWipesTheContext) {
  char buffer[SHA512_DIGEST_STRING_LENGTH];
  SHA256_End(&context256_, buffer);
  SHA384_End(&context384_, buffer);
  SHA512_End(&context512_, buffer);
  EXPECT_TRUE(AllZero(context256_));
  EXPECT_TRUE(AllZero(context384_));
  EXPECT_TRUE(AllZero(context512_));
}

TEST_F(Sha2Context, FinalWithoutDigestOnlyWipes) {
  // A null digest gives up the result but still clears the context, so an abandoned message leaves
  // nothing behind in it.
  SHA256_Final(nullptr, &context256_);
  SHA384_Final(nullptr, &context384_);
  SHA512_Final(nullptr, &context512_);
  EXPECT_TRUE(AllZero(context256_));
  EXPECT_TRUE(AllZero(context384_));
  EXPECT_TRUE(AllZero(context512_));
}

TEST_F(Sha2Context, EndWithoutBufferWipesAndReturnsNull) {
  // A null buffer is accepted here, while a null context is refused in
  // FinalAndEndRefuseNullContext. The null return is the sign that no text was written.
  EXPECT_EQ(SHA256_End(&context256_, nullptr), nullptr);
  EXPECT_EQ(SHA384_End(&context384_, nullptr), nullptr);
  EXPECT_EQ(SHA512_End(&context512_, nullptr), nullptr);
  EXPECT_TRUE(AllZero(context256_));
  EXPECT_TRUE(AllZero(context384_));
  EXPECT_TRUE(AllZero(context512_));
}

TEST_F(Sha2Context, UpdateWithLengthZeroHasNoEffect) {
  const SHA256_CTX before256 = context256_;
  const SHA512_CTX before512 = context512_;
  SHA256_Update(&context256_, nullptr, 0);
  SHA512_Update(&context512_, nullptr, 0);
  // The zero length decides before the pointers are checked: with length 1, null pointers end the
  // program, as UpdateRefusesNullData shows.
  SHA256_Update(nullptr, nullptr, 0);
  SHA384_Update(nullptr, nullptr, 0);
  SHA512_Update(nullptr, nullptr, 0);
  EXPECT_EQ(std::memcmp(&before256, &context256_, sizeof(before256)), 0);
  EXPECT_EQ(std::memcmp(&before512, &context512_, sizeof(before512)), 0);
}

// The 128-bit count carries from the low word into the high word.
TEST(Sha2Count, LowWordOverflowCarriesIntoHighWord) {
  SHA512_CTX context;
  SHA512_Init(&context);
  // The start value is 2^64 - 1024, and one block is 128 * 8 = 1024 bits. The 133 bytes add 1064
  // bits, giving 2^64 + 40: the low word ends at 40 and the high word at 1. Setting the count by
  // hand replaces hashing about 2^61 bytes. It is a multiple of the block size, which agrees with
  // the empty block after Init.
  context.message_bits[0] = ~sha2_word64{0} - 1023;  // one block short of the overflow
  const Bytes block = Pattern(SHA512_BLOCK_LENGTH + 5);
  SHA512_Update(&context, block.data(), block.size());
  EXPECT_EQ(context.message_bits[0], sha2_word64{5 * 8});
  EXPECT_EQ(context.message_bits[1], sha2_word64{1});
}

// ---- Precondition checks ------------------------------------------------------

// The checks report their condition text; escape it for the death-test regex.
std::string Literal(const std::string& text) {
  // The condition texts hold parentheses and stars, which a regex would read as groups and
  // repeats: (SHA256_CTX*)0 becomes \(SHA256_CTX\*\)0. Other characters pass unchanged.
  std::string pattern;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

// The default ("fast") death-test style forks without re-executing the
// program, which also works under user-mode emulation on the target; this
// program starts no threads of its own.
class Sha2Checks : public ::testing::Test {
 protected:
  // The braces zero all four members. digest_ and buffer_ serve as valid arguments, so that a
  // check can fail just on the null one beside them.
  SHA256_CTX context256_{};
  SHA512_CTX context512_{};
  sha2_byte digest_[SHA512_DIGEST_LENGTH] = {};
  char buffer_[SHA512_DIGEST_STRING_LENGTH] = {};
};

TEST_F(Sha2Checks, UpdateRefusesNullData) {
  // Initialised contexts leave the null data as the one violated condition; its length of 1
  // matters, since length 0 would be accepted. The calls that die run in a forked child, so these
  // contexts are unchanged for the next check.
  SHA256_Init(&context256_);
  SHA512_Init(&context512_);
  EXPECT_DEATH(SHA256_Update(&context256_, nullptr, 1),
               Literal("Assertion `context != (SHA256_CTX*)0 && data != (sha2_byte*)0' failed."));
  EXPECT_DEATH(SHA512_Update(&context512_, nullptr, 1),
               Literal("Assertion `context != (SHA512_CTX*)0 && data != (sha2_byte*)0' failed."));
  // SHA384_Update reports its condition with SHA512_CTX, whereas SHA384_Final and SHA384_End name
  // SHA384_CTX; the expected texts follow that difference.
  EXPECT_DEATH(SHA384_Update(&context512_, nullptr, 1),
               Literal("Assertion `context != (SHA512_CTX*)0 && data != (sha2_byte*)0' failed."));
  EXPECT_DEATH(SHA512_Update(nullptr, digest_, 1),
               Literal("Assertion `context != (SHA512_CTX*)0 && data != (sha2_byte*)0' failed."));
}

// Unlike Update, Final and End, Init takes a null context without stopping.
TEST_F(Sha2Checks, InitIgnoresNullContext) {
  // The child has to come through all three calls and leave by std::exit(0); a stop in one of them
  // gives another status. Without the exit the child would run off the end of the statement, which
  // googletest counts as a failure. The empty pattern matches any output.
  EXPECT_EXIT(
      {
        SHA256_Init(nullptr);
        SHA384_Init(nullptr);
        SHA512_Init(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Sha2Checks, FinalAndEndRefuseNullContext) {
  EXPECT_DEATH(SHA256_Final(digest_, nullptr), Literal("Assertion `context != (SHA256_CTX*)0' failed."));
  EXPECT_DEATH(SHA384_Final(digest_, nullptr), Literal("Assertion `context != (SHA384_CTX*)0' failed."));
  EXPECT_DEATH(SHA512_Final(digest_, nullptr), Literal("Assertion `context != (SHA512_CTX*)0' failed."));
  EXPECT_DEATH(SHA256_End(nullptr, buffer_), Literal("Assertion `context != (SHA256_CTX*)0' failed."));
  EXPECT_DEATH(SHA384_End(nullptr, buffer_), Literal("Assertion `context != (SHA384_CTX*)0' failed."));
  // Here the buffer is null as well: leaving out the text, which End permits, does not lift the
  // check of the context.
  EXPECT_DEATH(SHA512_End(nullptr, nullptr), Literal("Assertion `context != (SHA512_CTX*)0' failed."));
}

// ---- Agreement with OpenSSL ---------------------------------------------------

#ifdef KESTROVA_HAVE_OPENSSL

std::string ReferenceHex(Algorithm algorithm, const Bytes& message) {
  const EVP_MD* type = algorithm == Algorithm::kSha256   ? EVP_sha256()
                       : algorithm == Algorithm::kSha384 ? EVP_sha384()
                                                         : EVP_sha512();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success. The text returned otherwise equals no digest, so the
  // comparison fails and shows the reason.
  if (EVP_Digest(message.data(), message.size(), digest, &length, type, nullptr) != 1) {
    return "EVP_Digest failed";
  }
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xBA gives index 11 and then 10, so BA. Upper-case digits match what the
    // sha2 functions write.
    text += "0123456789ABCDEF"[digest[i] >> 4];
    text += "0123456789ABCDEF"[digest[i] & 0x0f];
  }
  return text;
}

TEST(Sha2Reference, EveryLengthUpToThreeBlocks) {
  for (Algorithm algorithm : {Algorithm::kSha256, Algorithm::kSha384, Algorithm::kSha512}) {
    // Lengths 0 to 385, which is three blocks and one byte for SHA-384 and SHA-512 and six blocks
    // and one byte for SHA-256. This passes each padding limit several times.
    for (std::size_t length = 0; length <= 3 * SHA512_BLOCK_LENGTH + 1; ++length) {
      SCOPED_TRACE(std::string(NameOf(algorithm)) + " of " + std::to_string(length) + " bytes");
      const Bytes message = Pattern(length);
      // ASSERT ends the test at the first mismatch instead of reporting up to 1158 of them.
      ASSERT_EQ(DataHex(algorithm, message.data(), message.size()), ReferenceHex(algorithm, message));
    }
  }
}

TEST(Sha2Reference, RandomMessagesInRandomPieces) {
  std::mt19937 random(4242);
  // Drawn as int because the standard does not define uniform_int_distribution for character
  // types.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 300; ++round) {
    Bytes message(std::uniform_int_distribution<std::size_t>(0, 2000)(random));
    for (sha2_byte& b : message) {
      b = static_cast<sha2_byte>(byte(random));
    }
    std::vector<std::size_t> pieces;
    // The pieces add up to at least the message size, and there are none for an empty message; all
    // three algorithms below then use the same message and split.
    for (std::size_t total = 0; total < message.size();) {
      pieces.push_back(std::uniform_int_distribution<std::size_t>(0, 400)(random));
      total += pieces.back();
    }
    for (Algorithm algorithm : {Algorithm::kSha256, Algorithm::kSha384, Algorithm::kSha512}) {
      SCOPED_TRACE(std::string(NameOf(algorithm)) + " of " + std::to_string(message.size()) + " bytes");
      ASSERT_EQ(PiecewiseHex(algorithm, message, pieces), ReferenceHex(algorithm, message));
    }
  }
}

#endif  // KESTROVA_HAVE_OPENSSL

}  // namespace
