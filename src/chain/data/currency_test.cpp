/*
 * Checks how a 20-byte currency code is read from text, sorted into kinds by its bytes, and
 * written back as text. Small builders set chosen bytes on an all-zero currency, which reaches
 * values that no three-letter code can give. The central rule is that Machine() text must read
 * back through NewCurrency to the same bytes, so any code that would not survive the trip appears
 * as 40 hexadecimal digits. Demurrage currencies are tested apart, since their String() adds a
 * yearly rate.
 */
#include "chain/data/currency.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace chain::data {
namespace {

Currency Code(std::string_view text) {
  auto c = NewCurrency(text);
  EXPECT_TRUE(c.has_value()) << text << ": " << c.error().Message();
  // On a failed parse the all-zero currency is returned, so the test records the failure and goes
  // on without touching a missing value.
  return c.value_or(Currency{});
}

Currency WithBytes(const std::vector<std::pair<size_t, uint8_t>>& set) {
  Currency c;
  for (auto [i, b] : set) c.bytes[i] = b;
  return c;
}

// A demurrage currency with the given three-letter code and rate parameter.
Currency Demurrage(std::string_view code, double rate) {
  Currency c;
  c.bytes[0] = 1;
  std::copy(code.begin(), code.end(), c.bytes.begin() + 1);
  uint64_t word = std::bit_cast<uint64_t>(rate);
  // Fills bytes 15 down to 8, taking the lowest byte of the word first, which leaves the double in
  // big-endian order.
  for (int i = 15; i >= 8; --i, word >>= 8) c.bytes[static_cast<size_t>(i)] = word & 0xFF;
  return c;
}

TEST(Currency, ParsesCodesAndHex) {
  EXPECT_TRUE(Code("TVZ").IsZero());
  EXPECT_EQ(common::HexEncode(Code("USD").bytes), "0000000000000000000000005553440000000000");
  // Characters are not checked: lower case is another currency.
  EXPECT_FALSE(Code("usd").Equals(Code("USD")));
  EXPECT_EQ(common::HexEncode(Code("usd").bytes), "0000000000000000000000007573640000000000");
  EXPECT_TRUE(Code("0000000000000000000000005553440000000000").Equals(Code("USD")));
  // Lower-case hexadecimal digits are accepted, and the byte they set outside the code is kept.
  EXPECT_TRUE(Code("00000000000000000000000075736400000000ab")
                  .Equals(WithBytes({{12, 'u'}, {13, 's'}, {14, 'd'}, {19, 0xAB}})));

  // Among these are text one character too short or too long for a code, 40 characters that end in
  // non-digits, and 39 digits. The message repeats the text as given.
  for (std::string_view bad : {"US", "USDX", "", "00000000000000000000000055534400000000zz",
                               "000000000000000000000000555344000000000"}) {
    auto c = NewCurrency(bad);
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().Message(), "Bad Currency: " + std::string(bad));
  }
}

// Byte 0 decides the kind except for the all-zero currency. Setting byte 19 alone is enough to
// make it CT_STANDARD, even with no code in bytes 12..14. 0x7F and 0x80 are the two sides of the
// CT_HEX boundary.
TEST(Currency, KindsFromTheFirstByte) {
  const struct {
    Currency c;
    CurrencyType want;
  } cases[] = {
      {Currency{}, CT_TVZ},
      {Code("USD"), CT_STANDARD},
      {WithBytes({{19, 1}}), CT_STANDARD},
      {WithBytes({{0, 1}}), CT_DEMURRAGE},
      {WithBytes({{0, 2}}), CT_UNKNOWN},
      {WithBytes({{0, 0x7F}}), CT_UNKNOWN},
      {WithBytes({{0, 0x80}}), CT_HEX},
      {WithBytes({{0, 0xFF}}), CT_HEX},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Type(), c.want) << common::HexEncode(c.c.bytes);
  EXPECT_TRUE(Currency{}.IsNative());
  EXPECT_FALSE(Code("USD").IsNative());
}

TEST(Currency, MachineTextShowsPrintableCodes) {
  // Printability is judged on decoded UTF-8 characters, not on single bytes. The literals "\xFF"
  // and "AB" are split because a hex escape would otherwise swallow the A and B as further digits,
  // and the code with a zero byte needs an explicit length because a plain literal would end
  // there.
  const struct {
    std::string_view code;  // bytes 12..14
    std::string_view want;
  } cases[] = {
      {"USD", "USD"},
      {"a b", "a b"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // the euro sign
      {"\xC3\xA9x", "\xC3\xA9x"},        // a letter with its accent
      {"\xFF"
       "AB",
       "\xFF"
       "AB"},  // an undecodable byte counts as printable
      // Overlong forms and surrogates do not decode: each of their bytes counts as printable.
      {"\xE0\x80\x80", "\xE0\x80\x80"},
      {"\xC0\x80x", "\xC0\x80x"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},
      {std::string_view("U\0D", 3), "0000000000000000000000005500440000000000"},
      {"\x7F"
       "AB",
       "0000000000000000000000007F41420000000000"},
      {"\xC2\xA0x", "000000000000000000000000C2A0780000000000"},     // no-break space
      {"\xCD\xB8x", "000000000000000000000000CDB8780000000000"},     // unassigned
      {"\xEE\x80\x80", "000000000000000000000000EE80800000000000"},  // private use
  };
  for (const auto& c : cases) {
    Currency cur;
    // Bytes outside 12..14 stay zero, so each case is a CT_STANDARD currency, for which String()
    // and Machine() agree.
    std::copy(c.code.begin(), c.code.end(), cur.bytes.begin() + 12);
    EXPECT_EQ(cur.Machine(), c.want) << common::HexEncode(cur.bytes);
    EXPECT_EQ(cur.String(), c.want);
  }
  EXPECT_EQ(Currency{}.Machine(), "TVZ");
  EXPECT_EQ(WithBytes({{0, 0x80}, {12, 'U'}}).Machine(),
            "8000000000000000000000005500000000000000");
}

// Machine() is the text form that JSON and amount texts carry, so it must read back as the same
// bytes: a code is shown only when the other bytes are zero and the text survives the reader.
TEST(Currency, MachineTextReadsBack) {
  // A slash would clash with the separator in amount texts such as 1/USD/issuer. The letters TVZ
  // in bytes 12..14 are not the native currency, but as text they would read back as it, so they
  // too appear as digits.
  const struct {
    std::vector<std::pair<size_t, uint8_t>> bytes;
    std::string_view want;
  } cases[] = {
      {{{12, 'U'}, {13, 'S'}, {14, 'D'}}, "USD"},
      {{{2, 0xE9}, {12, 'U'}, {13, 'S'}, {14, 'D'}}, "0000E90000000000000000005553440000000000"},
      {{{12, 'U'}, {13, 'S'}, {14, 'D'}, {19, 1}}, "0000000000000000000000005553440000000001"},
      {{{12, 'E'}, {13, '0'}, {14, ' '}}, "0000000000000000000000004530200000000000"},
      {{{12, ' '}, {13, 'A'}, {14, 'B'}}, "0000000000000000000000002041420000000000"},
      {{{12, 'A'}, {13, '/'}, {14, 'B'}}, "000000000000000000000000412F420000000000"},
      {{{12, 'T'}, {13, 'V'}, {14, 'Z'}}, "00000000000000000000000054565A0000000000"},
  };
  for (const auto& c : cases) {
    Currency cur = WithBytes(c.bytes);
    EXPECT_EQ(cur.Machine(), c.want);
    auto back = NewCurrency(cur.Machine());
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, cur) << c.want;
  }
}

TEST(Currency, DemurrageRateAndText) {
  // Half the value a year.
  Currency c = Demurrage("XAU", -static_cast<double>(secondsInYear) / std::numbers::ln2);
  EXPECT_NEAR(c.Rate(secondsInYear), 0.5, 1e-12);
  EXPECT_EQ(c.Rate(0), 0.0);
  EXPECT_EQ(c.String(), "XAU (50.00%pa)");
  EXPECT_EQ(c.Machine(), common::HexEncode(c.bytes));
  // Sixteen digits cover bytes 0..7: the kind byte 01, X A U as 58 41 55, and four zero bytes
  // before the rate parameter.
  EXPECT_EQ(c.Machine().substr(0, 16), "0158415500000000");

  // A rate parameter of 0 is not refused: a year divided by 0 is infinity, its exponential is
  // infinity, and 1 minus that is -Inf.
  EXPECT_EQ(Demurrage("ABC", 0).String(), "ABC (-Inf%pa)");
  EXPECT_EQ(Code("USD").Rate(secondsInYear), 1.0);
}

TEST(Currency, OrderAndText) {
  EXPECT_EQ(Code("EUR").Compare(Code("USD")), -1);
  // Bytes compare as unsigned, so 0x80 in byte 0 sorts after the 0 there in USD; a signed
  // comparison would reverse the two.
  EXPECT_TRUE(Code("USD").Less(WithBytes({{0, 0x80}})));
  EXPECT_EQ(Code("USD").Compare(Code("USD").Clone()), 0);

  Currency c;
  ASSERT_TRUE(c.UnmarshalText("EUR").has_value());
  EXPECT_EQ(c.MarshalText(), "EUR");
  // A refused text must leave the currency as it was, which the next check confirms by still
  // reading EUR.
  EXPECT_FALSE(c.UnmarshalText("EURO").has_value());
  EXPECT_EQ(c.MarshalText(), "EUR");
}

}  // namespace
}  // namespace chain::data
