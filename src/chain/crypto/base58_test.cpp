#include "chain/crypto/base58.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "chain/crypto/digest.h"
#include "common/format.h"

namespace chain::crypto {
namespace {

constexpr std::string_view kAccountZero = "qqqqqqqqqqqqqqqqqqqqqhoLvTp";
constexpr std::string_view kAccountOne = "qqqqqqqqqqqqqqqqqqqqBZbvri";
// The seed 01 02 ... 10 (hexadecimal).
constexpr std::string_view kSeedText = "sp5fghtJtpUoqTwvof1NpDXAzNwf5";

std::vector<uint8_t> accountOneBytes() {
  std::vector<uint8_t> payload(20, 0);
  payload[19] = 1;
  return payload;
}

// The text of `bytes` as they are, no check bytes appended: texts whose check bytes the test picks.
std::string rawText(std::span<const uint8_t> bytes) {
  mpz_class n;
  mpz_import(n.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  std::string digits = n == 0 ? std::string() : n.get_str(58);
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) zeros++;
  std::string text(zeros, kTavrinAlphabet[0]);
  for (char d : digits) {
    int v = d <= '9' ? d - '0' : d <= 'Z' ? d - 'A' + 10 : d - 'a' + 36;
    text.push_back(kTavrinAlphabet[v]);
  }
  return text;
}

// `body` followed by its own check bytes, the one at `wrong` (if any) changed.
std::vector<uint8_t> withCheck(std::vector<uint8_t> body, std::optional<size_t> wrong) {
  Digest256 digest = DoubleSha256(body);
  body.insert(body.end(), digest.begin(), digest.begin() + 4);
  if (wrong) body[body.size() - 4 + *wrong] ^= 0x01;
  return body;
}

TEST(Base58, AccountTextsOfFixedAccounts) {
  EXPECT_EQ(NewAccountId(std::vector<uint8_t>(20, 0))->String(), kAccountZero);
  EXPECT_EQ(NewAccountId(accountOneBytes())->String(), kAccountOne);
}

TEST(Base58, ShortFormsStandForFixedAccounts) {
  struct Case {
    std::string_view text;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> trimmed;
  } cases[] = {
      {"0", std::vector<uint8_t>(20, 0), {0}},
      {kAccountZero, std::vector<uint8_t>(20, 0), {0}},
      {"1", accountOneBytes(), {1}},
      {kAccountOne, accountOneBytes(), {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hash = NewTavrinHash(c.text);
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_EQ(hash->Version(), TAVRIN_ACCOUNT_ID);
    EXPECT_EQ(std::vector<uint8_t>(hash->Payload().begin(), hash->Payload().end()), c.payload);
    auto trimmed = hash->PayloadTrimmed();
    EXPECT_EQ(std::vector<uint8_t>(trimmed.begin(), trimmed.end()), c.trimmed);
  }
  EXPECT_EQ(NewTavrinHash("1")->Value(), 1);
}

TEST(Base58, EncodeDecodeRoundTripKeepsLeadingZeros) {
  std::vector<uint8_t> longTail(3000);
  for (size_t i = 0; i < longTail.size(); i++) longTail[i] = uint8_t(i * 7 + 1);
  for (size_t zeros : {0, 1, 5, 40}) {
    std::vector<uint8_t> bytes(zeros, 0);
    for (uint8_t b : {7, 0, 255, 1}) bytes.push_back(b);
    if (zeros == 40) bytes.insert(bytes.end(), longTail.begin(), longTail.end());
    std::string text = Base58Encode(bytes, kTavrinAlphabet);
    EXPECT_EQ(text.substr(0, zeros), std::string(zeros, 'q'));
    auto decoded = Base58Decode(text, kTavrinAlphabet);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    ASSERT_EQ(decoded->size(), bytes.size() + 4);  // the check bytes are kept
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), decoded->begin()));
  }
}

TEST(Base58, DecodeErrorsQuoteTheText) {
  struct Case {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"qqqq", "Base58 string too short: qqqq"},
      {"qqqqqqqqqqqqqqqqqqqqqhoLvT0", "Bad Base58 string: qqqqqqqqqqqqqqqqqqqqqhoLvT0"},
      {"qqqqqqqqqqqqqqqqqqqqqhoLvTq",
       "Bad Base58 checksum: qqqqqqqqqqqqqqqqqqqqqhoLvTq [148 160 9 17 196 218 39 249 39 23 39 255 "
       "167 161 77 141 85 136 252 15 255 153 100 52 14 196 6 95 56 126 98 43] expected [148 160 9 "
       "16]"},
      // Five symbols whose integer needs only 3 bytes: no room for the check bytes.
      {"ppppp", "Base58 string too short for its check bytes: ppppp"},
      // Zero symbols alone are as many zero bytes: one zero byte and four zero check bytes.
      {"qqqqq", "Bad Base58 checksum: qqqqq " +
                    common::Sprintf("%v", DoubleSha256(std::vector<uint8_t>{0})) +
                    " expected [0 0 0 0]"},
      // A byte above 0x7f is no symbol, and no index below the table either.
      {"qqqqqqqqqqqqqqqqqqqqqhoLv\xc3\xa9", "Bad Base58 string: qqqqqqqqqqqqqqqqqqqqqhoLv\xc3\xa9"},
      {"\xffqqqqq", "Bad Base58 string: \xffqqqqq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base58Decode(c.text, kTavrinAlphabet);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Message(), c.message);
    auto hash = NewTavrinHash(c.text);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().Message(), c.message);
  }
}

// Each of the four check bytes counts; four check bytes alone decode but hold no version byte.
TEST(Base58, CheckBytesWholeAndAlone) {
  std::vector<uint8_t> body = accountOneBytes();
  body.insert(body.begin(), TAVRIN_ACCOUNT_ID);
  ASSERT_EQ(rawText(withCheck(body, std::nullopt)), kAccountOne);
  Digest256 digest = DoubleSha256(body);
  for (size_t wrong = 0; wrong < 4; wrong++) {
    SCOPED_TRACE(wrong);
    auto bytes = withCheck(body, wrong);
    std::string text = rawText(bytes);
    auto decoded = Base58Decode(text, kTavrinAlphabet);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Message(),
              common::Sprintf("Bad Base58 checksum: %s %v expected %v", text, digest,
                              std::span<const uint8_t>(bytes).last(4)));
  }

  std::string empty = Base58Encode({}, kTavrinAlphabet);
  auto decoded = Base58Decode(empty, kTavrinAlphabet);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  Digest256 emptyDigest = DoubleSha256({});
  EXPECT_EQ(*decoded, std::vector<uint8_t>(emptyDigest.begin(), emptyDigest.begin() + 4));
  auto hash = NewTavrinHash(empty);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().Message(), "Base58 string has no version byte: " + empty);
}

TEST(Base58, VersionCheck) {
  auto seedAsAccount = NewTavrinHashCheck(kSeedText, TAVRIN_ACCOUNT_ID);
  ASSERT_FALSE(seedAsAccount);
  // A seed is a secret: the message leaves the text out.
  EXPECT_EQ(seedAsAccount.error().Message(),
            "Bad version for: expected: Short name for sending funds to an account. got: Family "
            "seed. ");

  auto accountAsSeed = NewTavrinHashCheck(kAccountOne, TAVRIN_FAMILY_SEED);
  ASSERT_FALSE(accountAsSeed);
  EXPECT_EQ(accountAsSeed.error().Message(),
            "Bad version for: qqqqqqqqqqqqqqqqqqqqBZbvri expected: Family seed. got: Short name "
            "for sending funds to an account. ");

  // Version 99 has no description: the empty text.
  auto unnamed = NewTavrinHashCheck("gjT57kWXHi1rxuo2RXyZqQAtJAWP7Vj1Mp", TAVRIN_ACCOUNT_ID);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(),
            "Bad version for: gjT57kWXHi1rxuo2RXyZqQAtJAWP7Vj1Mp expected: Short name for sending "
            "funds to an account. got:  ");

  auto seed = NewTavrinHashCheck(kSeedText, TAVRIN_FAMILY_SEED);
  ASSERT_TRUE(seed);
  std::array<uint8_t, 16> expected;
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seed->Payload().begin()));
}

TEST(Base58, SecretTextsStayOutOfErrors) {
  std::string typo(kSeedText);
  typo[10] = typo[10] == 'q' ? 'p' : 'q';
  std::string badSymbol = std::string(kSeedText.substr(0, 28)) + "0";
  for (const std::string& text : {std::string("sp5f"), badSymbol, typo}) {
    SCOPED_TRACE(text);
    auto asSeed = NewTavrinHashCheckSecret(text, TAVRIN_FAMILY_SEED);
    ASSERT_FALSE(asSeed);
    EXPECT_EQ(asSeed.error().Message().find(text), std::string::npos) << asSeed.error().Message();
  }
  // A seed with a symbol outside the alphabet, read as anything, is not quoted either.
  auto anyHash = NewTavrinHash(badSymbol);
  ASSERT_FALSE(anyHash);
  EXPECT_EQ(anyHash.error().Message(), "Bad Base58 string");
  // A mistyped seed read where an address is expected is recognised by its version byte.
  auto asAccount = NewTavrinHashCheck(typo, TAVRIN_ACCOUNT_ID);
  ASSERT_FALSE(asAccount);
  EXPECT_TRUE(asAccount.error().Message().starts_with("Bad Base58 checksum: ["));
  EXPECT_EQ(asAccount.error().Message().find(typo), std::string::npos);
}

// A text whose version byte is a secret's stays out of messages whatever its length, so also when
// its shape is no secret's: decoded, mistyped, or read where an address is expected.
TEST(Base58, SecretVersionsStayOutOfErrorsWhateverTheirShape) {
  for (HashVersion version : {TAVRIN_NODE_PRIVATE, TAVRIN_FAMILY_SEED, TAVRIN_ACCOUNT_PRIVATE}) {
    SCOPED_TRACE(int(version));
    std::vector<uint8_t> body(41, 0x5a);
    body[0] = version;
    std::string text = rawText(withCheck(body, std::nullopt));
    std::string typo = rawText(withCheck(body, 3));
    ASSERT_FALSE(LooksSecret(text)) << text;  // longer than any secret's text
    ASSERT_FALSE(LooksSecret(typo)) << typo;
    EXPECT_EQ(ShownText(text), "<secret withheld>");

    auto mistyped = NewTavrinHash(typo);
    ASSERT_FALSE(mistyped);
    EXPECT_TRUE(mistyped.error().Message().starts_with("Bad Base58 checksum: ["))
        << mistyped.error().Message();
    auto asAccount = NewTavrinHashCheck(text, TAVRIN_ACCOUNT_ID);
    ASSERT_FALSE(asAccount);
    EXPECT_EQ(asAccount.error().Message().find(text), std::string::npos)
        << asAccount.error().Message();
  }
  // The same length under a public version is quoted.
  std::vector<uint8_t> body(41, 0x5a);
  body[0] = TAVRIN_ACCOUNT_PUBLIC;
  std::string text = rawText(withCheck(body, std::nullopt));
  EXPECT_EQ(ShownText(text), text);
  auto asAccount = NewTavrinHashCheck(text, TAVRIN_ACCOUNT_ID);
  ASSERT_FALSE(asAccount);
  EXPECT_NE(asAccount.error().Message().find(text), std::string::npos);
}

TEST(Base58, PayloadSizeOfVersions) {
  EXPECT_TRUE(NewAccountId(std::vector<uint8_t>(20, 1)));
  EXPECT_EQ(NewAccountId(std::vector<uint8_t>(3, 1))->Payload().size(), 3u);  // shorter is kept
  struct Case {
    common::Result<Hash> (*make)(std::span<const uint8_t>);
    size_t size;
  } cases[] = {{NewAccountId, 20}, {NewNodePublicKey, 33}, {NewFamilySeed, 16}};
  for (const auto& c : cases) {
    auto hash = c.make(std::vector<uint8_t>(c.size + 1, 1));
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().Message(), "Hash is wrong size, expected: " + std::to_string(c.size) +
                                          " got: " + std::to_string(c.size + 1));
  }
}

TEST(Base58, VersionTable) {
  EXPECT_EQ(VersionOf(TAVRIN_NODE_PUBLIC).description, "Validation public key for node.");
  EXPECT_EQ(VersionOf(TAVRIN_NODE_PRIVATE).payloadSize, 32u);
  EXPECT_EQ(VersionOf(TAVRIN_ACCOUNT_PRIVATE).description, "Account private key.");
  EXPECT_EQ(VersionOf(TAVRIN_ACCOUNT_PUBLIC).payloadSize, 33u);
  EXPECT_EQ(VersionOf(HashVersion(1)).description, "");
  EXPECT_EQ(VersionOf(HashVersion(200)).payloadSize, 0u);
  EXPECT_EQ(VersionOf(HashVersion(36)).description, "");  // the first version past the table
  EXPECT_EQ(VersionOf(HashVersion(36)).payloadSize, 0u);
  // The first letters of the texts the versions give.
  EXPECT_EQ(NewNodePublicKey(std::vector<uint8_t>(33, 0x02))->String()[0], 'n');
  EXPECT_EQ(NewFamilySeed(std::vector<uint8_t>(16, 0))->String()[0], 's');
}

// The shapes of secret texts come from the version table: seeds are 29 symbols from 's', private
// keys 51 or 52 symbols; a seed cut short, or with a symbol dropped or added, is withheld too, as
// the rest of it could be searched for; accounts, public keys and ordinary words are not secrets.
TEST(Base58, LooksSecretByShape) {
  std::string typo(kSeedText);
  typo[3] = '0';  // outside the alphabet: the text no longer decodes
  std::vector<uint8_t> key(33, 0x42);
  key[0] = TAVRIN_ACCOUNT_PRIVATE;
  std::string privateKey = Hash(key).String();
  key[0] = TAVRIN_NODE_PRIVATE;
  std::string nodePrivate = Hash(key).String();
  key[0] = TAVRIN_ACCOUNT_PUBLIC;
  key.push_back(0x42);
  std::string publicKey = Hash(key).String();
  const struct {
    std::string text;
    bool secret;
  } cases[] = {
      {std::string(kSeedText), true},
      {typo, true},
      {"1/USD/" + std::string(kSeedText), true},
      {"[" + typo + "] x", true},
      {privateKey, true},
      {nodePrivate, true},
      {std::string(kAccountOne), false},
      {publicKey, false},
      {std::string(kSeedText.substr(1)), true},
      {std::string(kSeedText) + "x", true},
      {std::string(kSeedText.substr(0, 20)), true},
      {"1/USD/" + std::string(kSeedText.substr(0, 28)), true},
      {std::string(kSeedText.substr(0, 16)), true},
      {std::string(kSeedText) + "xxxx", true},
      {std::string(kSeedText.substr(0, 15)), false},
      {std::string(kSeedText) + "xxxxx", false},
      {"statement", false},
      {"Short name for sending funds to an account.", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksSecret(c.text), c.secret) << c.text;
    EXPECT_EQ(ShownText(c.text) == "<secret withheld>", c.secret) << c.text;
  }
}

}  // namespace
}  // namespace chain::crypto
