/*
 * Exercises the fixed-width hash types together with the account, currency, public key and
 * variable-length types that share their byte layout or text form. Most expectations are literal
 * texts, so a change in digit case, byte order or error wording fails here. The counting() pattern
 * gives every byte a different value, which exposes swapped or dropped bytes that a uniform fill
 * would hide.
 */
#include "chain/data/hash.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "chain/data/account.h"
#include "chain/data/currency.h"
#include "chain/data/public_key.h"
#include "chain/data/variable_length.h"

namespace chain::data {
namespace {

Hash256 counting() {
  Hash256 h;
  for (size_t i = 0; i < h.bytes.size(); i++) h.bytes[i] = uint8_t(i);
  return h;
}

TEST(HashTypes, HexTexts) {
  Hash128 h128;
  h128.bytes[15] = 0xAB;
  EXPECT_EQ(h128.String(), "000000000000000000000000000000AB");
  Hash160 h160;
  h160.bytes[0] = 0xFE;
  EXPECT_EQ(h160.String(), "FE00000000000000000000000000000000000000");
  EXPECT_EQ(counting().String(),
            "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  EXPECT_EQ(counting().TruncatedString(0), "");
  EXPECT_EQ(counting().TruncatedString(3), "000102");
  EXPECT_EQ(counting().TruncatedString(32), counting().String());
}

TEST(HashTypes, NewHash256FromBytesAndText) {
  std::string text = counting().String();
  // The short texts fail for different reasons: 63 digits are odd and stop in the decoder, while
  // 62 digits decode cleanly to 31 bytes and fail the length check. Lower-case digits must give
  // the same hash as upper-case ones.
  struct Case {
    std::string text;
    std::string message;  // empty: success
  } cases[] = {
      {text, ""},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", ""},
      {text.substr(0, 63), "odd length hex string"},
      {text.substr(0, 62), "NewHash256: Wrong length " + text.substr(0, 62)},
      {text + "00", "NewHash256: Wrong length " + text + "00"},
      {"X" + text.substr(1), "invalid byte in hex string: 'X'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = NewHash256(std::string_view(c.text));
    if (c.message.empty()) {
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(*h, counting());
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.message);
    }
  }
  EXPECT_EQ(*NewHash256(std::span<const uint8_t>(counting().bytes)), counting());
  std::vector<uint8_t> three{0x01, 0xAB, 0x00};
  // Given bytes, the error shows them in hexadecimal, since there is no source text to repeat.
  EXPECT_EQ(NewHash256(std::span<const uint8_t>(three)).error().Message(),
            "NewHash256: Wrong length 01AB00");
  // counting() returns a new object on each call, so one named copy is needed for begin() and
  // end() to refer to the same array.
  const Hash256 whole = counting();
  std::vector<uint8_t> longer(whole.bytes.begin(), whole.bytes.end());
  longer.push_back(0x20);
  auto tooLong = NewHash256(std::span<const uint8_t>(longer));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "NewHash256: Wrong length " + text + "20");
}

TEST(HashTypes, CompareXorAndZero) {
  Hash256 zero;
  Hash256 high;
  high.bytes[0] = 0x80;  // unsigned order: 0x80 sorts after 0x7F
  Hash256 low;
  low.bytes[0] = 0x7F;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(high.IsZero());
  EXPECT_EQ(high.Compare(low), 1);
  EXPECT_EQ(low.Compare(high), -1);
  EXPECT_EQ(low.Compare(low), 0);
  EXPECT_LT(low, high);
  // 0x80 and 0x7F have no bit in common and together cover all eight, hence 0xFF.
  EXPECT_EQ(high.Xor(low).bytes[0], 0xFF);
  EXPECT_TRUE(counting().Xor(counting()).IsZero());
  // `low` is inserted twice; a size of 2 shows that equal values hash alike and compare equal.
  std::unordered_set<Hash256, FixedBytesHasher> set{low, high, low};
  EXPECT_EQ(set.size(), 2u);
}

TEST(HashTypes, Hash160AsAccountAndCurrency) {
  Hash160 h;
  h.bytes[19] = 1;
  EXPECT_EQ(h.Account().String(), "qqqqqqqqqqqqqqqqqqqqBZbvri");
  Hash160 usd;
  // The three letters occupy bytes 12 to 14 and the other bytes stay zero, the layout that
  // NewCurrency must produce for the same code.
  usd.bytes[12] = 'U';
  usd.bytes[13] = 'S';
  usd.bytes[14] = 'D';
  EXPECT_EQ(usd.Currency(), *NewCurrency("USD"));
  EXPECT_TRUE(Hash160{}.Currency().IsNative());
}

TEST(HashTypes, Vector256Text) {
  EXPECT_EQ(Vector256{}.String(), "[]");
  Hash256 one;
  // Byte 31 is the last one, so its 01 ends the text after 63 zeros.
  one.bytes[31] = 1;
  EXPECT_EQ((Vector256{{Hash256{}, one}}).String(),
            "[" + std::string(64, '0') + "," + std::string(63, '0') + "1]");
}

TEST(HashTypes, PublicKeyTexts) {
  // An all-zero key prints as nothing. Once a single byte is set, all 33 bytes are printed, zeros
  // included: 02 and 64 more digits.
  EXPECT_EQ(PublicKey{}.String(), "");
  PublicKey key;
  key.bytes[0] = 0x02;
  EXPECT_EQ(key.String(), "02" + std::string(64, '0'));
  EXPECT_EQ(*key.NodePublicKey(), "n9JYV1ZnyqWUrmqCtADEH8HjWziVFpqsJA58tDqpYPQACEFcW8Mu");
}

TEST(HashTypes, VariableLengthText) {
  EXPECT_EQ(VariableLength{}.String(), "");
  EXPECT_EQ((VariableLength{{0xDE, 0xAD}}).String(), "DEAD");
}

}  // namespace
}  // namespace chain::data
