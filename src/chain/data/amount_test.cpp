/*
 * Exercises amounts from text to number and back, and through arithmetic, interest and bytes.
 * Parse turns a short text into an amount and reports a failure without ending the test;
 * ExpectAmount looks at the stored parts, while other tests compare printed text. Round trips go
 * through Machine and Bytes, which leave interest out. Demurrage amounts are built byte by byte.
 * String, Multiply and Divide on them use the real clock, so their expected results rest on a
 * factor that reads 1.000000 or 0.000000 today, whereas ApplyInterestAt is given a fixed time.
 */
#include "chain/data/amount.h"

#include <gtest/gtest.h>

#include <bit>
#include <numbers>

#include "chain/crypto/base58.h"
#include "common/bytes.h"

namespace chain::data {
namespace {

constexpr std::string_view kAccountOne = "qqqqqqqqqqqqqqqqqqqqBZbvri";
// An issued 1 is held as 10^15 with offset -15, and 7 as 7 * kE15 with the same offset.
constexpr uint64_t kE15 = 1'000'000'000'000'000ULL;

Account AccountOne() {
  Account a;
  a.bytes[19] = 1;
  return a;
}

Amount Parse(std::string_view text) {
  auto a = NewAmount(text);
  // This is EXPECT because ASSERT returns without a value, which a function returning Amount
  // cannot do. After a failure the caller goes on with a default Amount.
  EXPECT_TRUE(a.has_value()) << text << ": " << a.error().Message();
  return a.value_or(Amount{});
}

Currency Code(std::string_view text) {
  return NewCurrency(text).value();
}

struct Want {
  bool native;
  bool negative;
  uint64_t num;
  int64_t offset;
  std::string_view currency;  // Machine() text
  Account issuer;
};

// Number and offset are checked separately, so a value of the right size but another scale, such
// as 10^16 with offset -16 for 1, fails too.
void ExpectAmount(const Amount& a, const Want& w) {
  EXPECT_EQ(a.value.IsNative(), w.native) << a.value.debug();
  EXPECT_EQ(a.value.IsNegative(), w.negative) << a.value.debug();
  EXPECT_EQ(a.value.Num(), w.num) << a.value.debug();
  EXPECT_EQ(a.value.Offset(), w.offset) << a.value.debug();
  EXPECT_EQ(a.Currency.Machine(), w.currency);
  EXPECT_EQ(a.Issuer, w.issuer);
}

TEST(AmountParse, Texts) {
  const struct {
    std::string_view text;
    Want want;
  } cases[] = {
      // Alone, a number is native: a point counts whole TVZ, none counts drops.
      {"1.5", {true, false, 1'500'000, 0, "TVZ", {}}},
      {"15", {true, false, 15, 0, "TVZ", {}}},
      // Against TVZ a number always counts whole TVZ.
      {"15/TVZ", {true, false, 15'000'000, 0, "TVZ", {}}},
      {"1.5/TVZ", {true, false, 1'500'000, 0, "TVZ", {}}},
      // The appended point follows the exponent and is not read.
      {"1e6/TVZ", {true, false, 1'000'000, 0, "TVZ", {}}},
      {" \t15/TVZ\n", {true, false, 15'000'000, 0, "TVZ", {}}},
      {"\u00A0-2/TVZ\u3000", {true, true, 2'000'000, 0, "TVZ", {}}},
      {"1/USD", {false, false, kE15, -15, "USD", {}}},
      {"1/USD/0", {false, false, kE15, -15, "USD", {}}},
      {"-2.5/EUR/1", {false, true, 2'500'000'000'000'000, -15, "EUR", AccountOne()}},
      {"1/USD/qqqqqqqqqqqqqqqqqqqqBZbvri/ignored", {false, false, kE15, -15, "USD", AccountOne()}},
      {"1/usd", {false, false, kE15, -15, "usd", {}}},
      {"7/0158415500000000C1F76FF6ECB0BAC600000000",
       {false, false, 7 * kE15, -15, "0158415500000000C1F76FF6ECB0BAC600000000", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectAmount(Parse(c.text), c.want);
  }
  EXPECT_FALSE(Parse("1/usd").Currency.Equals(Parse("1/USD").Currency));
}

// The two bad issuers take their expected text from NewTavrinHash, which checks that NewAmount
// hands the issuer's error on unchanged. 1e20 names no currency and so counts drops, 10^20 of
// them, past the native range.
TEST(AmountParse, Refused) {
  const struct {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"1/US", "Bad Currency: US"},
      {"1/USDX/1", "Bad Currency: USDX"},
      {"x/USD", "Invalid Number: x Reason: parsing \"\": invalid syntax"},
      {"", "Invalid Number:  Reason: parsing \"\": invalid syntax"},
      {"1e20", "Native amount out of range: Native: true Negative: false Value: 1 Offset: 20"},
      {"1/USD/qqqq", crypto::NewTavrinHash("qqqq").error().Message()},
      {"1/USD/qqqqqqqqqqqqqqqqqqqqqhoLvT0",
       crypto::NewTavrinHash("qqqqqqqqqqqqqqqqqqqqqhoLvT0").error().Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = NewAmount(c.text);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), c.want);
  }
}

// Texts whose amounts once failed to read back from Machine(): an issued amount with the native
// currency, currency bytes outside the code, a code ending in a blank.
TEST(AmountParse, MachineTextReadsBack) {
  for (std::string_view text : {"1/0000e9223372036854775807B0BAC60000000000", "0/E0 /0", "1/TVZ",
                                "1/USD", "-2.5/EUR/1", "3/A/B/1"}) {
    SCOPED_TRACE(text);
    auto a = NewAmount(text);
    if (!a) continue;  // "3/A/B/1" has no currency of 3 bytes
    auto back = NewAmount(a->Machine());
    ASSERT_TRUE(back.has_value()) << a->Machine() << ": " << back.error().Message();
    EXPECT_TRUE(back->Equals(*a)) << a->Machine() << " reads as " << back->Machine();
  }
  // The explicit length 6 keeps the three zero bytes after the slash; a view made from the bare
  // literal would end at the first of them.
  for (std::string_view text : {std::string_view("00/\0\0\0", 6),
                                std::string_view("1/0000000000000000000000000000000000000000")}) {
    auto a = NewAmount(text);
    ASSERT_FALSE(a.has_value()) << a->Machine();
    EXPECT_TRUE(a.error().Message().starts_with("Bad Currency: ")) << a.error().Message();
  }
}

// A seed given where an amount, a currency or an issuer belongs, whole or mistyped, is refused and
// never quoted.
TEST(AmountParse, SecretsAreRefusedUnquoted) {
  const std::string seed = "sp5fghtJtpUoqTwvof1NpDXAzNwf5";
  std::string typo = seed;
  typo[10] = typo[10] == 'q' ? 'p' : 'q';
  for (const std::string& secret : {seed, typo}) {
    const struct {
      std::string text;
      std::string want;
    } cases[] = {
        {secret, "Invalid Number: <secret withheld> Reason: parsing \"\": invalid syntax"},
        {"1/" + secret, "Bad Currency: <secret withheld>"},
        {"1/USD/" + secret, ""},
        {"1/" + secret + "/" + std::string(kAccountOne), "Bad Currency: <secret withheld>"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      auto a = NewAmount(c.text);
      ASSERT_FALSE(a.has_value()) << a->Machine();
      // An empty want stands for a message that differs between the two secrets: the whole seed is
      // refused for its version, the mistyped one for its check bytes. Those cases still go
      // through the search below.
      if (!c.want.empty()) {
        EXPECT_EQ(a.error().Message(), c.want);
      }
      // Searching for the first 20 characters also catches a message that quotes just the front of
      // the secret. The changed letter at index 10 lies within them, so each secret is sought in
      // its own spelling.
      EXPECT_EQ(a.error().Message().find(secret.substr(0, 20)), std::string::npos)
          << a.error().Message();
    }
  }
  auto issuer = NewAmount("1/USD/" + seed);
  EXPECT_TRUE(issuer.error().Message().starts_with("Bad version for: expected: Short name"))
      << issuer.error().Message();
}

TEST(AmountParse, DropCountsAreTakenUnchecked) {
  ExpectAmount(NewAmount(5).value(), {true, false, 5, 0, "TVZ", {}});
  ExpectAmount(NewAmount(-5).value(), {true, true, 5, 0, "TVZ", {}});
  ExpectAmount(NewAmount(int64_t{0}).value(), {true, false, 0, 0, "TVZ", {}});
  ExpectAmount(NewAmount(9'100'000'000'000'000'000LL).value(),
               {true, false, 9'100'000'000'000'000'000ULL, 0, "TVZ", {}});
  // -2^63 has no positive counterpart in int64_t, so the expected magnitude 2^63 is written as an
  // unsigned number.
  ExpectAmount(NewAmount(INT64_MIN).value(),
               {true, true, 9'223'372'036'854'775'808ULL, 0, "TVZ", {}});
}

// A bare 1500000 counts drops but prints in whole units with the currency named, and that text
// reads back to the same 1,500,000 drops. A zero issuer is left out of both forms.
TEST(AmountText, StringAndMachine) {
  const struct {
    std::string_view text;
    std::string_view string;
    std::string_view machine;
  } cases[] = {
      {"1500000", "1.5/TVZ", "1.5/TVZ"},
      {"1/USD", "1/USD", "1/USD"},
      {"1/USD/0", "1/USD", "1/USD"},
      {"-0.25/EUR/1", "-0.25/EUR/qqqqqqqqqqqqqqqqqqqqBZbvri",
       "-0.25/EUR/qqqqqqqqqqqqqqqqqqqqBZbvri"},
      {"1e30/XYZ/1", "1e30/XYZ/qqqqqqqqqqqqqqqqqqqqBZbvri", "1e30/XYZ/qqqqqqqqqqqqqqqqqqqqBZbvri"},
  };
  for (const auto& c : cases) {
    Amount a = Parse(c.text);
    EXPECT_EQ(a.String(), c.string);
    EXPECT_EQ(a.Machine(), c.machine);
  }
}

// Builds a demurrage currency by hand: byte 0 is 1, bytes 1 to 3 hold the code and bytes 8 to 15
// the rate. The results expected below fit a factor of 1 - e^(t/rate) at t seconds after the
// epoch: the default rate gives 0 at t = 0, 1 - e^(-ln 2) = 0.5 after a year and 1.000000 after
// decades.
Amount DemurrageAmount(std::string_view value,
                       double rate = -static_cast<double>(secondsInYear) / std::numbers::ln2) {
  Currency c;
  c.bytes[0] = 1;
  c.bytes[1] = 'X', c.bytes[2] = 'A', c.bytes[3] = 'U';
  uint64_t word = std::bit_cast<uint64_t>(rate);
  // Writes from byte 15 down, so the double is stored big-endian.
  for (int i = 15; i >= 8; --i, word >>= 8) c.bytes[static_cast<size_t>(i)] = word & 0xFF;
  Amount a = Parse(value);
  // The currency in the parsed text serves to make the value an issued one; it is replaced here.
  a.Currency = c;
  a.Issuer = AccountOne();
  return a;
}

TEST(AmountText, DemurrageForms) {
  Amount a = DemurrageAmount("1/USD");
  // Decades after the epoch the rate reads 1.000000, so the text shows the value unchanged.
  EXPECT_EQ(a.String(), "1/XAU (50.00%pa)/qqqqqqqqqqqqqqqqqqqqBZbvri");
  EXPECT_EQ(a.Machine(),
            "1/" + common::HexEncode(a.Currency.bytes) + "/qqqqqqqqqqqqqqqqqqqqBZbvri");
  EXPECT_EQ(a.Asset().Currency, "XAU (50.00%pa)");
}

TEST(AmountInterest, MultipliesByTheRoundedRate) {
  Amount a = DemurrageAmount("4/USD");
  // A year after the epoch the rate is one half.
  Amount half = a.ApplyInterestAt(secondsInYear).value();
  EXPECT_EQ(half.value.String(), "2");
  EXPECT_EQ(half.Currency, a.Currency);
  EXPECT_EQ(half.Issuer, a.Issuer);
  EXPECT_TRUE(a.ApplyInterestAt(0).value().IsZero());
  // Plain currencies are untouched.
  Amount usd = Parse("4/USD/1");
  EXPECT_TRUE(usd.ApplyInterestAt(secondsInYear).value().Equals(usd));
  // Multiply and Divide apply interest to both operands first.
  EXPECT_EQ(a.Multiply(usd).value().value.String(), "16");
  // Holds while the factor of a reads 1.000000 at the current time: 4 / (4 * 1) = 1.
  EXPECT_EQ(usd.Divide(a).value().value.String(), "1");
  // So an operand whose factor still reads 0.000000 today counts as zero.
  Amount decayed = DemurrageAmount("4/USD", -1e16);
  // With a rate of -1e16 the factor is about t / 10^16: even 10^9 seconds give 0.0000001, which
  // six decimals round to zero.
  EXPECT_TRUE(usd.Multiply(decayed).value().IsZero());
  auto quotient = usd.Divide(decayed);
  ASSERT_FALSE(quotient.has_value()) << quotient->String();
  EXPECT_EQ(quotient.error().Message(), "Division by zero");
}

TEST(AmountArithmetic, KeepsTheReceiversCurrencyAndIssuer) {
  Amount usd = Parse("1/USD/1");
  Amount eur = Parse("2/EUR");
  Amount sum = usd.Add(eur).value();
  EXPECT_EQ(sum.value.String(), "3");
  EXPECT_EQ(sum.Currency, Code("USD"));
  EXPECT_EQ(sum.Issuer, AccountOne());

  Amount diff = usd.Subtract(eur).value();
  EXPECT_EQ(diff.String(), "-1/USD/qqqqqqqqqqqqqqqqqqqqBZbvri");
  EXPECT_FALSE(eur.IsNegative());

  // With eur as the receiver the result has no issuer, although usd has one.
  EXPECT_EQ(eur.Multiply(usd).value().String(), "2/EUR");
  EXPECT_EQ(usd.Divide(eur).value().String(), "0.5/USD/qqqqqqqqqqqqqqqqqqqqBZbvri");
  EXPECT_EQ(Parse("1/USD").Add(Parse("1")).error().Message(),
            "Cannot add native and non-native values");
  EXPECT_EQ(usd.Divide(eur.ZeroClone()).error().Message(), "Division by zero");
}

TEST(AmountArithmetic, RatioNeverFails) {
  EXPECT_EQ(Parse("3/USD").Ratio(Parse("2/EUR")).String(), "1.5");
  // The bare 3 counts drops and 1.5 counts whole TVZ, so this is 3 / 1,500,000 = 0.000002.
  EXPECT_EQ(Parse("3").Ratio(Parse("1.5")).String(), "0.000002");
  Value z = Parse("3/USD").Ratio(Parse("0/USD"));
  EXPECT_TRUE(z.IsZero());
  EXPECT_FALSE(z.IsNative());
  z = Parse("3").Ratio(Parse("0"));
  EXPECT_TRUE(z.IsZero());
  EXPECT_TRUE(z.IsNative());
  // The zero is of the receiver's kind, not the operand's.
  z = Parse("3").Ratio(Parse("0/USD"));
  EXPECT_TRUE(z.IsZero());
  EXPECT_TRUE(z.IsNative());
  z = Parse("3/USD").Ratio(Parse("0"));
  EXPECT_TRUE(z.IsZero());
  EXPECT_FALSE(z.IsNative());
}

TEST(AmountCompare, ValueAndIdentity) {
  Amount a = Parse("1/USD/1");
  Amount b = Parse("1/USD/0");
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(a.SameValue(b));
  EXPECT_TRUE(a.Equals(a.Clone()));
  EXPECT_FALSE(a.Equals(Parse("1/EUR/1")));
  EXPECT_TRUE(Parse("1/USD").Less(Parse("2/EUR")));
  // 1,000,000 drops are one whole TVZ, yet they rank above an issued 1 rather than equal to it, so
  // the two are not compared as whole units.
  EXPECT_EQ(Parse("1000000").Compare(Parse("1/USD")), 1);
  EXPECT_TRUE(Parse("0/USD").IsPositive());
  EXPECT_FALSE(a.Negate().IsPositive());
  EXPECT_TRUE(a.Negate().Abs().Equals(a));
  Amount zero = a.ZeroClone();
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Currency, a.Currency);
  EXPECT_EQ(zero.Issuer, a.Issuer);
}

TEST(AmountBinary, Forms) {
  Amount native = Parse("1.5");
  // 1.5 TVZ is 1,500,000 drops, 16E360 in hex; the clear top bit marks the form as native.
  EXPECT_EQ(common::HexEncode(native.Bytes()), "400000000016E360");

  Amount issued = Parse("1/USD/1");
  // The top bit is set for an issued value, and the low digits 38D7EA4C68000 are 10^15. The code
  // USD sits in bytes 12 to 14 of the 20 currency bytes.
  EXPECT_EQ(common::HexEncode(issued.Bytes()),
            "D4838D7EA4C68000"
            "0000000000000000000000005553440000000000"
            "0000000000000000000000000000000000000001");
  EXPECT_EQ(issued.MarshalBinary().value(), issued.Bytes());

  for (const Amount& a : {native, issued, Parse("-3/EUR"), Parse("0/USD/1")}) {
    // Starts from an amount unlike the four under test, so a read that changed nothing would be
    // caught.
    Amount back = Parse("7");
    std::vector<uint8_t> bytes = a.Bytes();
    ASSERT_TRUE(back.UnmarshalBinary(bytes).has_value()) << a.String();
    EXPECT_TRUE(back.Equals(a)) << a.String();
    EXPECT_EQ(back.Bytes(), bytes);
    // Every strict prefix is refused.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // Lengths run up to 7 for the native form and 47 for the issued ones. At 28 bytes the value
      // and currency are complete, and the read still fails for want of the issuer.
      Amount partial;
      EXPECT_FALSE(partial.UnmarshalBinary(std::span(bytes).first(n)).has_value()) << n;
    }
  }

  // The count fits int64_t, so NewAmount takes it unchecked, and the range is enforced when the
  // amount is marshalled.
  EXPECT_FALSE(NewAmount(9'100'000'000'000'000'000LL).value().MarshalBinary().has_value());
}

TEST(AmountAsset, Texts) {
  Asset native = Parse("1").Asset();
  EXPECT_EQ(native.Currency, "TVZ");
  EXPECT_EQ(native.Issuer, "");
  Asset usd = Parse("1/USD/1").Asset();
  EXPECT_EQ(usd.Currency, "USD");
  EXPECT_EQ(usd.Issuer, kAccountOne);
}

TEST(ExchangeRate, BigEndianBytes) {
  EXPECT_EQ(common::HexEncode(ExchangeRate{0x0102030405060708ULL}.Bytes()), "0102030405060708");
}

}  // namespace
}  // namespace chain::data
