/*
 * Pins the text forms of accounts, regular keys and seeds against fixed strings, and the accounts
 * that a seed yields. Tables of texts run through one loop each, and an unmet ASSERT ends that
 * test. Error messages are compared word for word where they are known beforehand, because what
 * they leave out matters too: a refused seed text must not show up in its own error. Account
 * derivation starts from the same fixed seed, so its addresses are repeatable.
 */
#include "chain/data/account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chain::data {
namespace {

constexpr std::string_view kAccountZero = "qqqqqqqqqqqqqqqqqqqqqhoLvTp";
// The run of q is one shorter than in kAccountZero: base58check writes a leading zero byte as the
// alphabet's first character, and here the last of the 20 bytes is not zero.
constexpr std::string_view kAccountOne = "qqqqqqqqqqqqqqqqqqqqBZbvri";
constexpr std::string_view kSeedText = "sp5fghtJtpUoqTwvof1NpDXAzNwf5";  // seed 01 02 ... 10

// A base58check text of version 33 (a seed's) whose payload is n bytes of 0x01.
std::string seedTextOfLength(size_t n) {
  std::vector<uint8_t> bytes(1 + n, 1);
  bytes[0] = crypto::TAVRIN_FAMILY_SEED;
  return crypto::Base58Encode(bytes, crypto::kTavrinAlphabet);
}

Account accountOne() {
  Account a;
  a.bytes[19] = 1;
  return a;
}

TEST(Account, TextsOfFixedAccounts) {
  EXPECT_EQ(Account{}.String(), kAccountZero);
  EXPECT_EQ(accountOne().String(), kAccountOne);
  RegularKey key;
  key.bytes[19] = 1;
  EXPECT_EQ(key.String(), kAccountOne);
}

TEST(Account, ReadsAddressesAndShortForms) {
  struct Case {
    std::string_view text;
    Account account;
  } cases[] = {
      {kAccountZero, Account{}},
      {"0", Account{}},
      {kAccountOne, accountOne()},
      {"1", accountOne()},
  };
  for (const auto& c : cases) {
    auto a = NewAccountFromAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().Message();
    EXPECT_EQ(*a, c.account);
    EXPECT_EQ(NewRegularKeyFromAddress(c.text)->bytes, c.account.bytes);
  }
  // Every account's text reads back to it.
  Account a;
  // Fills the bytes with F0 to FF and then, as the cast wraps, 00 to 03, so bytes with the high
  // bit set and a zero byte in the middle both pass through the text.
  for (size_t i = 0; i < a.bytes.size(); i++) a.bytes[i] = uint8_t(0xF0 + i);
  EXPECT_EQ(*NewAccountFromAddress(a.String()), a);
}

// The second text holds a 0, which is no base58 digit although "0" alone is a valid short form.
// The third ends in q instead of p, which lowers the last check byte: the hash of the payload
// starts 148 160 9 17, while the text carries 148 160 9 16.
TEST(Account, AddressErrors) {
  struct Case {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"qqqq", "Base58 string too short: qqqq"},
      {"qqqqqqqqqqqqqqqqqqqq0Zbvri", "Bad Base58 string: qqqqqqqqqqqqqqqqqqqq0Zbvri"},
      {"qqqqqqqqqqqqqqqqqqqqqhoLvTq",
       "Bad Base58 checksum: qqqqqqqqqqqqqqqqqqqqqhoLvTq [148 160 9 17 196 218 39 249 39 23 39 255 "
       "167 161 77 141 85 136 252 15 255 153 100 52 14 196 6 95 56 126 98 43] expected [148 160 9 "
       "16]"},
      // A secret seed in place of an address: the message names the versions, not the text.
      {kSeedText,
       "Bad version for: expected: Short name for sending funds to an account. got: Family seed. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = NewAccountFromAddress(c.text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.message);
    auto k = NewRegularKeyFromAddress(c.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), c.message);
  }
}

TEST(Account, OrderAndHash256) {
  Account a;
  a.bytes[0] = 0x01;
  Account b;
  b.bytes[0] = 0xFF;
  // Bytes compare as unsigned: as a signed value 0xFF would be -1 and sort before 0x01.
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_TRUE(a.Equals(a));
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(Account{}.IsZero());
  Hash256 h = accountOne().Hash256();
  // The 20 account bytes come first (40 digits, ending in 01) and 12 zero bytes fill up the 32.
  EXPECT_EQ(h.String(), std::string(38, '0') + "01" + std::string(24, '0'));
}

TEST(Seed, TextRoundTripAndSecretErrors) {
  auto seed = NewSeedFromAddress(kSeedText);
  ASSERT_TRUE(seed) << seed.error().Message();
  for (size_t i = 0; i < seed->bytes.size(); i++) EXPECT_EQ(seed->bytes[i], i + 1);
  EXPECT_EQ(seed->String(), kSeedText);

  std::string typo(kSeedText);
  // Picks a letter that differs from the one in place, so the text stays valid base58 and fails at
  // its check bytes.
  typo[5] = typo[5] == 'q' ? 'p' : 'q';
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"sp5f", "Base58 string too short"},
      {std::string(kSeedText.substr(0, 28)) + "0", "Bad Base58 string"},
      {std::string(kAccountOne),
       "Bad version for: expected: Family seed. got: Short name for sending funds to an account. "},
      // Check bytes that match a payload of the wrong length: no seed is made up from it.
      {seedTextOfLength(0), "Hash is wrong size, expected: 16 got: 0"},
      {seedTextOfLength(15), "Hash is wrong size, expected: 16 got: 15"},
      {seedTextOfLength(17), "Hash is wrong size, expected: 16 got: 17"},
      {seedTextOfLength(32), "Hash is wrong size, expected: 16 got: 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto s = NewSeedFromAddress(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.message);
  }
  // The message goes on with computed hash bytes, so the test fixes just its start, where the
  // bracket follows the colon directly.
  auto bad = NewSeedFromAddress(typo);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Bad Base58 checksum: ["));
  EXPECT_EQ(bad.error().Message().find(typo), std::string::npos);
}

TEST(Seed, AccountsOfKeyTypesAndSequences) {
  Seed seed = *NewSeedFromAddress(kSeedText);
  using crypto::KeyType;
  struct Case {
    KeyType type;
    crypto::Sequence sequence;
    std::string_view address;
  } cases[] = {
      {KeyType::ECDSA, std::nullopt, "qDhQJ9EZcisoQGyLmWjU25kMB6bGLTzJLf"},  // the root key
      {KeyType::ECDSA, 0, "qU6K7V3Po4snVhBBaU29sesjs2jTQJWDw1"},             // the wallets' account
      {KeyType::ECDSA, 1, "qPk5jzsu85d2Ps5SVGjXrMqaph2X5tAcpo"},
      {KeyType::Ed25519, std::nullopt, "qLUEXYuLiQptky37CjLcm9USQpPiz5qkpD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto account = seed.AccountId(c.type, c.sequence);
    ASSERT_TRUE(account) << account.error().Message();
    EXPECT_EQ(account->String(), c.address);
  }
  // Sequence 0 asks for a member of an account family, unlike nullopt, so Ed25519 refuses it
  // although it gave an account without a sequence.
  auto family = seed.AccountId(KeyType::Ed25519, 0);
  ASSERT_FALSE(family);
  EXPECT_TRUE(family.error().Is(crypto::kNoAccountFamilies));

  auto unknown = seed.Key(KeyType(2));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown key type");
  EXPECT_FALSE(seed.AccountId(KeyType(2), 0));
}

}  // namespace
}  // namespace chain::data
