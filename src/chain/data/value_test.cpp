/*
 * Checks the ledger number type against tables of exact expected results and against exact
 * rational arithmetic on pseudo-random values. The table tests build operands with small helpers,
 * run one operation per row and compare the raw fields, the output text or the full error message,
 * so rewording an error breaks them as surely as a wrong digit does. The property tests draw
 * values from one seeded generator, send them through text and binary and back, and check
 * comparison, products and quotients against GMP rationals. A run is repeated by giving it the
 * same seed through the environment.
 */
#include "chain/data/value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "chain/data/wire.h"
#include "common/bytes.h"
#include "common/format.h"

namespace chain::data {
namespace {

// The expected state of a value, listed in the order the table rows use: kind, sign flag,
// magnitude, exponent. The magnitude is unsigned, so -1.25 is written as {false, true,
// 1'250'000'000'000'000, -15}.
struct Fields {
  bool native;
  bool negative;
  uint64_t num;
  int64_t offset;
};

// Compares field by field rather than with Equals, because zeros with different offsets or sign
// flags are equal as numbers yet are distinct results here. The checks do not stop the test, so
// one wrong value reports each field that differs.
void ExpectFields(const Value& v, const Fields& f) {
  EXPECT_EQ(v.IsNative(), f.native) << v.debug();
  EXPECT_EQ(v.IsNegative(), f.negative) << v.debug();
  EXPECT_EQ(v.Num(), f.num) << v.debug();
  EXPECT_EQ(v.Offset(), f.offset) << v.debug();
}

// Goes through the checked constructor, so the result is canonical: Issued(15, -1) holds
// 1'500'000'000'000'000 at offset -15. A refused input is recorded as a failure and replaced by
// the issued zero, since a fatal ASSERT cannot be used in a function that returns a value.
Value Issued(int64_t mantissa, int64_t exponent) {
  auto v = NewNonNativeValue(mantissa, exponent);
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v.value_or(Value());
}

// Takes counts from zero up only, because NewNativeValue refuses negative ones. Negative native
// operands are therefore made with Parse("-3", true) or with Negate.
Value Drops(int64_t count) {
  auto v = NewNativeValue(count);
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v.value_or(Value());
}

Value Parse(std::string_view text, bool native) {
  auto v = NewValue(text, native);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().Message();
  return v.value_or(Value());
}

// The smallest mantissa of a non-zero issued value. The number 1 is stored as this mantissa at
// offset -15, which is why so many expected rows are multiples of it.
constexpr uint64_t kE15 = 1'000'000'000'000'000ULL;

struct ParseCase {
  std::string_view text;
  bool native;
  Fields want;
};

// Covers the scaling rules and their limits. For example "1.e5" read as native has a point, so it
// counts 10^5 whole TVZ and gives 100'000'000'000 drops, while "1e6" has none and gives 1'000'000
// drops. For issued text, "1e-81" lands exactly on offset -96 and is kept, whereas "1e-82" would
// need -97 and is flushed to a zero with offset 0, not the -100 that a zero mantissa gets.
TEST(ValueParse, Accepted) {
  const ParseCase cases[] = {
      // Native: a point counts whole TVZ, no point counts drops; the seventh decimal is cut off.
      {"1.5", true, {true, false, 1'500'000, 0}},
      {"1.2345678", true, {true, false, 1'234'567, 0}},
      {"1.", true, {true, false, 1'000'000, 0}},
      {"1.e5", true, {true, false, 100'000'000'000, 0}},
      {"15", true, {true, false, 15, 0}},
      {"1e6", true, {true, false, 1'000'000, 0}},
      {"9000000000000000000", true, {true, false, 9'000'000'000'000'000'000ULL, 0}},
      {"0.0000001", true, {true, false, 0, 0}},
      // The count is scaled before its range is checked.
      {"18446744073709551615e-1", true, {true, false, 1'844'674'407'370'955'161ULL, 0}},
      {"9000000000000000001e-1", true, {true, false, 900'000'000'000'000'000ULL, 0}},
      {"18000000000000000000e-19", true, {true, false, 1, 0}},
      // Truncated to zero, the sign stays.
      {"-0.0000001", true, {true, true, 0, 0}},
      {"-0", true, {true, false, 0, 0}},
      // Issued: the mantissa is scaled into 10^15..10^16-1.
      {"1", false, {false, false, kE15, -15}},
      {"-1.25", false, {false, true, 1'250'000'000'000'000, -15}},
      {"+.5", false, {false, false, 5 * kE15, -16}},
      {"1e-81", false, {false, false, kE15, -96}},
      {"1e-82", false, {false, false, 0, 0}},
      {"1e95", false, {false, false, kE15, 80}},
      {"9999999999999999e80", false, {false, false, 9'999'999'999'999'999ULL, 80}},
      {"12345678901234567", false, {false, false, 1'234'567'890'123'456ULL, 1}},
      {"-0", false, {false, false, 0, -100}},
      {"0e5", false, {false, false, 0, -100}},
      // Text after the match is ignored.
      {"12abc", false, {false, false, 1'200'000'000'000'000ULL, -14}},
      {"1.2.3", false, {false, false, 1'200'000'000'000'000ULL, -15}},
      {"1e", false, {false, false, kE15, -15}},
      {"2E+2x", false, {false, false, 2 * kE15, -13}},
      // 32 digits is the most accepted; leading zeros count.
      {"00000000000000000000000000000001", false, {false, false, kE15, -15}},
      // Exponents at the edge of the 64-bit range flush to zero or overflow, never wrap.
      {"0.11e-9223372036854775807", false, {false, false, 0, 0}},
      {"0.11e-9223372036854775807", true, {true, false, 0, 0}},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message. The kind is included because the same text appears
    // both as native and as issued.
    SCOPED_TRACE(common::Sprintf("%s native=%t", c.text, c.native));
    ExpectFields(Parse(c.text, c.native), c.want);
  }
}

struct RefusedCase {
  std::string_view text;
  bool native;
  std::string_view error;
};

// The messages show the fields as they stood when the value was refused. "1e20" is reported
// unscaled, as 1 at offset 20, while "1e96" is reported after its mantissa was raised to 10^15,
// which leaves offset 81, one past the limit of 80. In the row of 10^16 at offset 80, the one
// division by ten still needed would also require offset 81.
TEST(ValueParse, Refused) {
  const RefusedCase cases[] = {
      {"1e20", true,
       "Native amount out of range: Native: true Negative: false Value: 1 Offset: 20"},
      // The last step up would pass the bound without wrapping 64 bits.
      {"1e19", true,
       "Native amount out of range: Native: true Negative: false Value: 1 Offset: 19"},
      {"9000000000000000001", true,
       "Native amount out of range: Native: true Negative: false Value: 9000000000000000001 "
       "Offset: 0"},
      {"1e9223372036854775807", true,
       "Native amount out of range: Native: true Negative: false Value: 1 Offset: "
       "9223372036854775807"},
      {"1e96", false,
       "Value overflow: Native: false Negative: false Value: 1000000000000000 Offset: 81"},
      {"10000000000000000e80", false,
       "Value overflow: Native: false Negative: false Value: 10000000000000000 Offset: 80"},
      {"123456789012345678901234567890123", false,
       "Overlong Number: 123456789012345678901234567890123"},
      {"0.00000000000000000000000000000000", false,
       "Overlong Number: 0.00000000000000000000000000000000"},
      {" 1", false, "Invalid Number:  1 Reason: parsing \"\": invalid syntax"},
      {"", true, "Invalid Number:  Reason: parsing \"\": invalid syntax"},
      {"abc", false, "Invalid Number: abc Reason: parsing \"\": invalid syntax"},
      {"-.e5", false, "Invalid Number: -.e5 Reason: parsing \"\": invalid syntax"},
      {"18446744073709551616", false,
       "Invalid Number: 18446744073709551616 Reason: parsing \"18446744073709551616\": value out "
       "of range"},
      {"1e9223372036854775808", false,
       "Invalid Number: 1e9223372036854775808 parsing \"9223372036854775808\": value out of "
       "range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = NewValue(c.text, c.native);
    // Must come before error() is read, as only a failed result holds an error. It also ends the
    // test at the first text that is wrongly accepted.
    ASSERT_FALSE(v.has_value()) << v->debug();
    EXPECT_EQ(v.error().Message(), c.error);
  }
}

TEST(ValueConstruct, FromIntegers) {
  ExpectFields(Issued(-125, -2), {false, true, 1'250'000'000'000'000, -15});
  ExpectFields(Issued(0, 7), {false, false, 0, -100});
  // The magnitude 2^63 has no positive int64_t counterpart, so this row pins the one mantissa that
  // a plain signed negation cannot handle. Its 19 digits lose the last three, giving offset 3.
  ExpectFields(Issued(INT64_MIN, 0), {false, true, 9'223'372'036'854'775ULL, 3});
  ExpectFields(Drops(20), {true, false, 20, 0});
  ExpectFields(Drops(0), {true, false, 0, 0});

  // Every negative count is refused, the count shown as its 64-bit pattern.
  auto neg = NewNativeValue(-5);
  ASSERT_FALSE(neg.has_value());
  // The count -5 appears as 2^64 - 5 = 18446744073709551611.
  EXPECT_EQ(neg.error().Message(),
            "Native amount out of range: Native: true Negative: true Value: 18446744073709551611 "
            "Offset: 0");

  ExpectFields(NativeZero(), {true, false, 0, 0});
  ExpectFields(IssuedZero(), {false, false, 0, -100});
  ExpectFields(NativeUnit(), {true, false, 1'000'000, 0});
}

enum class Op { kAdd, kSubtract, kMultiply, kDivide, kRatio };

// One row reads as a.op(b). The operands are complete values, built while the table is
// initialised, so a failure in a helper is reported before the loop starts and without a row name.
struct ArithCase {
  std::string_view name;
  Value a;
  Op op;
  Value b;
  Fields want;
};

// The left operand is the receiver, and that order matters beyond subtraction and division: for
// products and quotients the receiver also fixes the kind of the result, so drops times issued
// gives drops and issued over drops gives an issued value.
common::Result<Value> Apply(const Value& a, Op op, const Value& b) {
  switch (op) {
    case Op::kAdd:
      return a.Add(b);
    case Op::kSubtract:
      return a.Subtract(b);
    case Op::kMultiply:
      return a.Multiply(b);
    case Op::kDivide:
      return a.Divide(b);
    case Op::kRatio:
      return a.Ratio(b);
  }
  // Reached only if op holds a value outside the enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point here when an operation is added.
  return common::Fail("no such operation");
}

// Pins the exact last digit, which the tolerance of the property test would let slip. Sums are
// cut, not rounded: max + max is 19'999'999'999'999'998, stored as 1'999'999'999'999'999 at offset
// 1. A native result drops its fraction, so 10 drops over 4 gives 2. Ratio first turns drops into
// whole TVZ, so 1'000'000 drops over 2 gives 0.5, that is 5 * 10^15 at offset -16.
TEST(ValueArithmetic, Results) {
  const Value one = Issued(1, 0);
  const ArithCase cases[] = {
      // 10^16 + 7 at offset -16 scales back to exactly one.
      {"1x1", one, Op::kMultiply, one, {false, false, kE15, -15}},
      {"1/3", one, Op::kDivide, Issued(3, 0), {false, false, 3'333'333'333'333'333ULL, -16}},
      // The 5 added before the last division by ten rounds up.
      {"2/3",
       Issued(2, 0),
       Op::kDivide,
       Issued(3, 0),
       {false, false, 6'666'666'666'666'667ULL, -16}},
      {"-1.25x2",
       Issued(-125, -2),
       Op::kMultiply,
       Issued(2, 0),
       {false, true, 2'500'000'000'000'000, -15}},
      // 0.142857142857142857...: the seventeenth digit is a 5 and carries into the sixteenth.
      {"1/7", one, Op::kDivide, Issued(7, 0), {false, false, 1'428'571'428'571'429ULL, -16}},
      {"-6/-2", Issued(-6, 0), Op::kDivide, Issued(-2, 0), {false, false, 3 * kE15, -15}},
      // The smaller operand is divided down to the larger exponent and vanishes.
      {"1+1e-20", one, Op::kAdd, Issued(1, -20), {false, false, kE15, -15}},
      {"1-3", one, Op::kSubtract, Issued(3, 0), {false, true, 2 * kE15, -15}},
      {"1-1", one, Op::kSubtract, one, {false, false, 0, -100}},
      {"max+max",
       Issued(9'999'999'999'999'999LL, 0),
       Op::kAdd,
       Issued(9'999'999'999'999'999LL, 0),
       {false, false, 1'999'999'999'999'999ULL, 1}},
      {"drops+drops", Drops(5), Op::kAdd, Drops(7), {true, false, 12, 0}},
      {"drops-drops", Drops(5), Op::kSubtract, Drops(7), {true, true, 2, 0}},
      // Native times native ignores the signs.
      {"2x-3 drops", Drops(2), Op::kMultiply, Parse("-3", true), {true, false, 6, 0}},
      // A native receiver keeps the result a count of drops.
      {"drops x issued",
       Drops(1'000'000),
       Op::kMultiply,
       Issued(15, -1),
       {true, false, 1'500'000, 0}},
      {"drops / issued", Drops(10), Op::kDivide, Issued(4, 0), {true, false, 2, 0}},
      // The quotient plus its rounding 5 passes 2^64 before it is scaled down to drops.
      {"drops / issued near 2^64",
       Drops(184'467'440'737'096'254),
       Op::kDivide,
       Issued(1'000'000'000'000'004, -15),
       {true, false, 184'467'440'737'095'516ULL, 0}},
      {"issued / drops", one, Op::kDivide, Drops(4), {false, false, 2'500'000'000'000'000, -16}},
      {"zero + x", Issued(0, 0), Op::kAdd, Issued(-3, 0), {false, true, 3 * kE15, -15}},
      {"zero + drops", Drops(0), Op::kAdd, Drops(7), {true, false, 7, 0}},
      {"zero x", Issued(0, 0), Op::kMultiply, Drops(5), {false, false, 0, -100}},
      {"x zero", Drops(5), Op::kMultiply, Issued(0, 0), {true, false, 0, 0}},
      {"zero /", Drops(0), Op::kDivide, one, {true, false, 0, 0}},
      // Ratio counts native operands in whole TVZ and gives an issued value.
      {"ratio drops", Drops(1'500'000), Op::kRatio, Drops(500'000), {false, false, 3 * kE15, -15}},
      {"ratio mixed", Drops(1'000'000), Op::kRatio, Issued(2, 0), {false, false, 5 * kE15, -16}},
      {"ratio issued",
       Issued(1, 0),
       Op::kRatio,
       Issued(4, 0),
       {false, false, 2'500'000'000'000'000, -16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Apply(c.a, c.op, c.b);
    // Stops before *r is read, because a failed result holds no value.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ExpectFields(*r, c.want);
  }
}

struct ArithErrorCase {
  std::string_view name;
  Value a;
  Op op;
  Value b;
  std::string_view error;
};

// Each limit is approached from just outside. The two factors of 3'000'000'001 multiply to
// slightly more than 9e18. In the high word case 4'294'967'296 is 2^32, so its high word is 1, and
// 2'095'475'793 times 2^32 is the first such product above 9e18. The issued overflow shows a
// half-finished product: 10^80 is 10^15 at offset 65, the mantissas give 10^16 + 7, and 65 + 65 +
// 14 gives offset 144.
TEST(ValueArithmetic, Errors) {
  const Value maxDrops = Parse("9000000000000000000", true);
  const ArithErrorCase cases[] = {
      {"native + issued", Drops(1), Op::kAdd, Issued(1, 0),
       "Cannot add native and non-native values"},
      {"issued - native", Issued(1, 0), Op::kSubtract, Drops(1),
       "Cannot add native and non-native values"},
      {"drops past the range", maxDrops, Op::kAdd, Drops(1),
       "Native amount out of range: Native: true Negative: false Value: 9000000000000000001 "
       "Offset: 0"},
      {"issued past the range", Issued(9'999'999'999'999'999LL, 80), Op::kAdd, Issued(1, 80),
       "Value overflow: Native: false Negative: false Value: 10000000000000000 Offset: 80"},
      {"native factor too large", Drops(3'000'000'001), Op::kMultiply, Drops(3'000'000'001),
       "Native value overflow: Native: true Negative: false Value: 3000000001 Offset: 0*Native: "
       "true "
       "Negative: false Value: 3000000001 Offset: 0"},
      // The high word times the smaller count is one past its bound.
      {"native high word bound", Drops(4'294'967'296), Op::kMultiply, Drops(2'095'475'793),
       "Native value overflow: Native: true Negative: false Value: 4294967296 Offset: 0*Native: "
       "true Negative: false Value: 2095475793 Offset: 0"},
      {"native high word", Drops(1'000'000'000'000'000'000), Op::kMultiply, Drops(10),
       "Native value overflow: Native: true Negative: false Value: 1000000000000000000 Offset: "
       "0*Native: true Negative: false Value: 10 Offset: 0"},
      // Passes the factor check but lands at or above 2^63: refused as a negative count.
      {"native product past 2^63", Drops(3'000'000'000), Op::kMultiply, Drops(3'074'457'346),
       "Native amount out of range: Native: true Negative: true Value: 9223372038000000000 Offset: "
       "0"},
      {"product past 64 bits", maxDrops, Op::kMultiply, Issued(9'999'999'999'999'999LL, 0),
       "Multiply: Native: true Negative: false Value: 9000000000000000000 Offset: 0*Native: false "
       "Negative: false Value: 9999999999999999 Offset: 0"},
      {"issued product overflow", Issued(1, 80), Op::kMultiply, Issued(1, 80),
       "Value overflow: Native: false Negative: false Value: 10000000000000007 Offset: 144"},
      {"division by zero", Issued(1, 0), Op::kDivide, Issued(0, 0), "Division by zero"},
      {"division by native zero", Drops(1), Op::kDivide, Drops(0), "Division by zero"},
      {"ratio by zero", Drops(1), Op::kRatio, Drops(0), "Division by zero"},
      {"quotient past 64 bits", maxDrops, Op::kDivide, Issued(1, 0),
       "Divide: Native: true Negative: false Value: 9000000000000000000 Offset: 0/Native: false "
       "Negative: false Value: 1000000000000000 Offset: -15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Apply(c.a, c.op, c.b);
    ASSERT_FALSE(r.has_value()) << r->debug();
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The results are thrown away on purpose; only the operands matter. Different mantissas and a
// subtraction with a negative result are used so that a rescaling or a sign change left behind in
// either operand would show in its fields.
TEST(ValueArithmetic, OperandsUnchanged) {
  const Value a = Issued(2, 0);
  const Value b = Issued(3, 0);
  ASSERT_TRUE(a.Divide(b).has_value());
  ASSERT_TRUE(a.Subtract(b).has_value());
  ExpectFields(a, {false, false, 2 * kE15, -15});
  ExpectFields(b, {false, false, 3 * kE15, -15});
}

// Conversion to drops cuts toward zero, so 1.5 becomes 1 and -1.5 becomes -1. The two readings of
// a native value use different units: Float gives whole TVZ, so 1'500'000 drops read as 1.5, while
// Rat gives the bare count of drops.
TEST(ValueConvert, KindsAndSigns) {
  ExpectFields(Issued(15, -1).Native().value(), {true, false, 1, 0});
  ExpectFields(Drops(5).NonNative().value(), {false, false, 5 * kE15, -15});
  ExpectFields(Parse("-5", true).NonNative().value(), {false, true, 5 * kE15, -15});
  ExpectFields(Issued(-15, -1).Native().value(), {true, true, 1, 0});
  ExpectFields(Issued(-5, 0).Abs(), {false, false, 5 * kE15, -15});
  // Negating a native zero sets its flag, and the flag matters because it changes the binary form
  // even though the value still compares equal to zero.
  ExpectFields(Drops(0).Negate(), {true, true, 0, 0});
  ExpectFields(Issued(5, 0).ZeroClone(), {false, false, 0, -100});
  ExpectFields(Drops(5).ZeroClone(), {true, false, 0, 0});
  // Exact equality is sound for these doubles because 1.5 and -1.25 have finite binary fractions.
  EXPECT_EQ(Drops(1'500'000).Float(), 1.5);
  EXPECT_EQ(Issued(-125, -2).Float(), -1.25);
  EXPECT_EQ(Drops(7).Rat(), mpq_class(7));
  EXPECT_EQ(Issued(-125, -2).Rat(), mpq_class(-5, 4));
}

TEST(ValueCompare, ExactAcrossKinds) {
  // A native value compares as drops against issued units.
  EXPECT_EQ(Drops(1'000'000).Compare(Issued(1, 0)), 1);
  // One drop equals the issued number 1, although it is only a millionth of a TVZ, because Compare
  // takes the count as it stands.
  EXPECT_EQ(Drops(1).Compare(Issued(1, 0)), 0);
  EXPECT_EQ(Issued(1, 0).Compare(Issued(1, 1)), -1);
  // For negative values the larger exponent is the smaller number: -10 is below -1.
  EXPECT_EQ(Issued(-1, 1).Compare(Issued(-1, 0)), -1);
  EXPECT_EQ(Issued(0, 0).Compare(Parse("-0.0000001", true)), 0);
  EXPECT_TRUE(Issued(-1, 80).Less(Issued(1, -81)));
  // Both sides become 10^15 at offset -96, the smallest magnitude an issued value can hold.
  EXPECT_TRUE(Issued(1, -81).Equals(Issued(10, -82)));
}

// For issued values the stored offset picks the form, not the length of the output. 1e10 is stored
// at offset -5 and printed in full, while 1e11 at offset -4 turns scientific. At the small end
// 1e-10 has offset -25 and is plain, and 1e-11 has -26 and is not. Offset 0 is plain as well,
// hence the sixteen digits of 10^15. Trailing zeros of the mantissa are removed in both forms.
TEST(ValueText, String) {
  const struct {
    Value v;
    std::string_view want;
  } cases[] = {
      {Drops(1'500'000), "1.5"},
      {Drops(15), "0.000015"},
      {Parse("-1.5", true), "-1.5"},
      {Parse("-0.0000001", true), "0"},
      {Issued(1, 0), "1"},
      {Issued(1, 15), "1000000000000000"},
      {Issued(1, -10), "0.0000000001"},
      {Issued(1, 20), "1e20"},
      {Issued(1, -11), "1e-11"},
      {Issued(12345, -19), "12345e-19"},
      // The form follows the exponent alone.
      {Issued(1, 10), "10000000000"},
      {Issued(1, 11), "1e11"},
      {Issued(-9'999'999'999'999'999LL, -5), "-99999999999.99999"},
      {Issued(9'999'999'999'999'999LL, -25), "0.0000000009999999999999999"},
      {Issued(1, -81), "1e-81"},
      {Issued(0, 0), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.String(), c.want) << c.v.debug();
  }
}

TEST(ValueText, JsonForms) {
  EXPECT_EQ(Drops(1'500'000).MarshalText(), "1500000");
  EXPECT_EQ(Parse("-1.5", true).MarshalText(), "-1500000");
  EXPECT_EQ(Issued(15, -1).MarshalText(), "1.5");

  // Starts as an issued value to show that reading text also replaces the kind. The same variable
  // then reads "1.5" as 1'500'000 drops and "15" as 15 drops.
  Value v = Issued(7, 0);
  ASSERT_TRUE(v.UnmarshalText("1.5").has_value());
  ExpectFields(v, {true, false, 1'500'000, 0});
  ASSERT_TRUE(v.UnmarshalText("15").has_value());
  ExpectFields(v, {true, false, 15, 0});
  EXPECT_FALSE(v.UnmarshalText("x").has_value());

  // The declared type matters: the reader is chosen at compile time, so the same call through a
  // Value reference would read 15 drops instead of the issued number 15.
  NonNativeValue q;
  ASSERT_TRUE(q.UnmarshalText("15").has_value());
  ExpectFields(q, {false, false, 15 * kE15 / 10, -14});
}

// This layout is embedded in the range, overflow and arithmetic errors that other tests compare
// word for word, so changing it means changing those expectations too.
TEST(ValueText, Debug) {
  EXPECT_EQ(Issued(-1, 0).debug(),
            "Native: false Negative: true Value: 1000000000000000 Offset: -15");
}

std::string Hex(std::span<const uint8_t> b) {
  return common::HexEncode(b);
}

// The 0x40 bit of the first byte is set for a non-negative value and clear for a negative one, as
// the rows for 1 and -1 show. A native count fills the low bits: 1'500'000 is 0x16E360. Issued
// zero has a single word whatever its sign flag, while native zero keeps the flag and so has two.
TEST(ValueBinary, Words) {
  const struct {
    Value v;
    std::string_view hex;
  } words[] = {
      {Issued(1, 0), "D4838D7EA4C68000"},
      {Issued(-1, 0), "94838D7EA4C68000"},
      {Issued(0, 0), "8000000000000000"},
      {Issued(0, 0).Negate(), "8000000000000000"},
      {Drops(0), "4000000000000000"},
      {Drops(0).Negate(), "0000000000000000"},
      {Parse("-0.0000001", true), "0000000000000000"},
      {Drops(1'500'000), "400000000016E360"},
      {Parse("-1.5", true), "000000000016E360"},
  };
  for (const auto& c : words) {
    EXPECT_EQ(Hex(c.v.Bytes()), c.hex) << c.v.debug();
    auto m = c.v.MarshalBinary();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Hex(*m), c.hex);
  }
}

// The zero word has its sign and exponent bits clear, which read back as negative with offset -97,
// a zero that no constructor produces. Code handling values read from storage must therefore test
// IsZero or Compare, not the fields or the sign flag.
TEST(ValueBinary, ReadIsNotCanonicalised) {
  const uint8_t zero[] = {0x80, 0, 0, 0, 0, 0, 0, 0};
  Value v = Drops(3);
  ASSERT_TRUE(v.UnmarshalBinary(zero).has_value());
  ExpectFields(v, {false, true, 0, -97});
  EXPECT_TRUE(v.IsZero());
  EXPECT_EQ(Hex(v.Bytes()), "8000000000000000");
  EXPECT_EQ(v.Compare(Issued(0, 0)), 0);

  // The ninth byte lies past the word and must not affect the result.
  const uint8_t one[] = {0xD4, 0x83, 0x8D, 0x7E, 0xA4, 0xC6, 0x80, 0x00, 0xFF};
  ASSERT_TRUE(v.UnmarshalBinary(one).has_value());
  ExpectFields(v, {false, false, kE15, -15});
}

TEST(ValueBinary, ShortReadLeavesValue) {
  const uint8_t bytes[] = {0xD4, 0x83, 0x8D, 0x7E, 0xA4, 0xC6, 0x80, 0x00};
  for (size_t n = 0; n < 8; ++n) {
    Value v = Drops(3);
    // Passes only the first n bytes, so n runs from an empty input to one byte short of a full
    // word.
    auto read = v.UnmarshalBinary(std::span(bytes, n));
    ASSERT_FALSE(read.has_value()) << n;
    // Nothing at all is a clean end; a part of the word is damage.
    EXPECT_TRUE(read.error().Is(n == 0 ? kEndOfData : kUnexpectedEnd)) << n;
    ExpectFields(v, {true, false, 3, 0});
  }
}

// The count is 2^62, one more than the 62 bits can hold. The last check takes 2^62 - 1 and must
// succeed, which fixes the limit from both sides.
TEST(ValueBinary, CountBeyondTheWordIsRefused) {
  // The native range reaches 9e18 drops, but the word holds only 62 bits of count.
  auto v = Parse("4611686018427387904", true);
  auto m = v.MarshalBinary();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(),
            "Native amount out of range: Native: true Negative: false Value: 4611686018427387904 "
            "Offset: 0");
  EXPECT_TRUE(Parse("4611686018427387903", true).MarshalBinary().has_value());
}

// Random canonical values of both kinds, spread over every exponent and magnitude.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // Out of eight draws on average one is a zero, three are native counts and four are issued
  // values. Each result is canonical, which the round-trip checks rely on when they compare
  // fields.
  Value Next() {
    switch (rng_() % 8) {
      case 0:
        return rng_() % 2 ? Value(IssuedZero()) : Value(NativeZero());
      case 1:
      case 2:
      case 3: {
        // Choosing the number of digits first gives small counts a fair share; a uniform draw up
        // to 9e18 would almost never produce one. With 19 digits the bound is 10^19, which still
        // fits 64 bits.
        uint64_t digits = 1 + rng_() % 19;
        uint64_t bound = 1;
        for (uint64_t i = 0; i < digits; ++i) bound *= 10;
        // The limit is 9e18 + 1 because the remainder is always below it, so the largest legal
        // count can be drawn. The cast that follows loses nothing, as 9e18 is below 2^63.
        uint64_t count = rng_() % std::min<uint64_t>(bound, 9'000'000'000'000'000'001ULL);
        Value v = Drops(static_cast<int64_t>(count));
        // Zero is never negated here: a negative native zero prints as "0", so its sign would be
        // lost in the text round trip.
        return count != 0 && rng_() % 2 ? v.Negate() : v;
      }
      default: {
        // Gives a mantissa from 10^15 to 10^16 - 1, and the exponent below runs from -96 to 80.
        // The pair is already canonical, so the constructor has nothing to scale and cannot
        // overflow or flush to zero.
        int64_t m = static_cast<int64_t>(kE15 + rng_() % (9 * kE15));
        if (rng_() % 2) m = -m;
        int64_t e = -96 + static_cast<int64_t>(rng_() % 177);
        return NewNonNativeValue(m, e).value();
      }
    }
  }

  // Hands out the generator itself, not a copy, so draws made through it advance the same sequence
  // that Next uses.
  std::mt19937_64& rng() { return rng_; }

 private:
  // The standard fixes the output of this engine for a given seed, so a seed names the same raw
  // sequence on every platform.
  std::mt19937_64 rng_;
};

// Text in VALUE_SEED that does not start with a number gives seed 0, as strtoull reports no
// conversion that way. Without the variable a fixed seed keeps ordinary runs repeatable.
uint64_t Seed() {
  const char* s = std::getenv("VALUE_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20261214;
}

TEST(ValueProperty, RoundTripsAndExactCompare) {
  const uint64_t seed = Seed();
  std::printf("value property seed %llu (set VALUE_SEED to repeat)\n",
              static_cast<unsigned long long>(seed));
  RandomValues gen(seed);
  for (int i = 0; i < 20000; ++i) {
    Value v = gen.Next();
    SCOPED_TRACE(v.debug());

    // Text: an issued String reads back as the same value; a native one counts whole TVZ, so it
    // reads back once it carries a point, and its JSON text counts drops.
    if (v.IsNative()) {
      std::string s = v.String();
      // One whole TVZ prints as "1", which would be read as a single drop. With the point added,
      // "1." reads as 1'000'000 drops.
      if (s.find('.') == std::string::npos) s += ".";
      ExpectFields(Parse(s, true), {true, v.IsNegative(), v.Num(), 0});
      Value back;
      ASSERT_TRUE(back.UnmarshalText(v.MarshalText()).has_value());
      ExpectFields(back, {true, v.IsNegative(), v.Num(), 0});
    } else {
      ExpectFields(Parse(v.String(), false), {false, v.IsNegative(), v.Num(), v.Offset()});
    }

    // Binary: every value the word can hold comes back equal, with the same bytes.
    auto bytes = v.MarshalBinary();
    // From 2^62 up the count does not fit the binary form, so refusal is the correct outcome for
    // part of the generated range.
    if (v.IsNative() && v.Num() >= (uint64_t{1} << 62)) {
      EXPECT_FALSE(bytes.has_value());
    } else {
      ASSERT_TRUE(bytes.has_value());
      Value back = Drops(1);
      ASSERT_TRUE(back.UnmarshalBinary(*bytes).has_value());
      // Equality is by number here because a zero may come back with other fields. The kind needs
      // its own check on the next line, since 5 drops and the issued value 5 compare equal.
      EXPECT_TRUE(back.Equals(v));
      EXPECT_EQ(back.IsNative(), v.IsNative());
      EXPECT_EQ(Hex(back.Bytes()), Hex(*bytes));
    }

    // Compare agrees with exact rational comparison, also for neighbours and equal values of
    // the other kind.
    Value w = gen.Next();
    // The neighbour differs in the last place: one drop more, or one unit of the mantissa for an
    // issued value. Near the smallest exponents that unit is itself flushed to zero, so the
    // neighbour equals v. At the top of the range the addition fails and v stands in for it.
    Value others[] = {w, v.Negate(), v.IsNative() ? v.NonNative().value() : v,
                      v.Add(v.IsNative() ? Drops(1) : Issued(1, v.Offset())).value_or(v)};
    for (const Value& o : others) {
      int want = cmp(v.Rat(), o.Rat());
      // GMP promises only the sign of cmp, so it is reduced to -1, 0 or 1 before it is compared.
      want = want < 0 ? -1 : (want > 0 ? 1 : 0);
      EXPECT_EQ(v.Compare(o), want) << o.debug();
      EXPECT_EQ(o.Compare(v), -want) << o.debug();
    }
  }
}

TEST(ValueProperty, ProductsAndQuotientsNearExact) {
  RandomValues gen(Seed() + 1);
  auto& rng = gen.rng();
  // One unit in the last place is at most 10^-15 of a 16-digit mantissa, so this allows at least
  // ten such units of rounding error.
  const mpq_class tolerance(1, 100000000000000UL);  // 1e-14 relative
  for (int i = 0; i < 5000; ++i) {
    auto pick = [&] {
      int64_t m = static_cast<int64_t>(kE15 + rng() % (9 * kE15));
      // Exponents from -40 to 10 keep each result in range: products end at offsets -65 to 36 and
      // quotients at -66 to 35. The value() calls below therefore always have a value, and the
      // non-zero mantissas rule out division by zero.
      return Issued(rng() % 2 ? -m : m, -40 + static_cast<int64_t>(rng() % 51));
    };
    Value a = pick();
    Value b = pick();
    mpq_class exactProduct = a.Rat() * b.Rat();
    mpq_class exactQuotient = a.Rat() / b.Rat();
    Value p = a.Multiply(b).value();
    Value q = a.Divide(b).value();
    EXPECT_LE(abs(p.Rat() - exactProduct), abs(exactProduct) * tolerance) << a.debug() << b.debug();
    EXPECT_LE(abs(q.Rat() - exactQuotient), abs(exactQuotient) * tolerance)
        << a.debug() << b.debug();
  }
}

}  // namespace
}  // namespace chain::data
