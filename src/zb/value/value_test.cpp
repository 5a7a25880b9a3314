/*
 * Checks the value layer through its public functions: text forms, operator and type names,
 * default typing, wrapping constructors, error texts, civil dates and lazily loaded cells. Many
 * tests are tables that pair a built value or error with the exact text a user would see, so a
 * change of wording or number format shows up here as a failed string comparison. The calendar
 * test instead runs ToCivil and DaysFromCivil against each other, on random instants and at the
 * ends of the 64-bit range. The tests share no state beyond a small helper that builds a UTC time.
 */
#include "zb/value/value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>

namespace zb::value {
namespace {

using common::Sprintf;

// The zone stays null, which means UTC, and there is no monotonic reading. The arguments are
// stored as given, so the caller keeps nsec within 0..999999999.
Time utcTime(int64_t sec, int32_t nsec) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  return t;
}

// The %v text of every kind.
TEST(ValueText, DefaultForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The float rows sit on both sides of the switch to exponent form: decimal exponent 5 (123456)
  // and -4 (0.0001) print plainly, 6 (1e+06) and -5 (1e-05) do not. Float32 0.1f must print as
  // 0.1, although the double that holds it is nearer 0.100000001. The smallest duration has a
  // magnitude of 2^63 ns, one more than an int64 can hold, so its text can't be made by plain
  // signed negation.
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {Value(), "<nil>"},
      {Value::Bool(true), "true"},
      {Value::Signed(Kind::Int8, -5), "-5"},
      {Value::Unsigned(Kind::Uint64, 18446744073709551615u), "18446744073709551615"},
      {Value::IdealRune('a'), "97"},
      {Value::Float64(1000000), "1e+06"},
      {Value::Float64(123456), "123456"},
      {Value::Float64(0.0001), "0.0001"},
      {Value::Float64(0.00001), "1e-05"},
      {Value::Float64(1.23456789e+08), "1.23456789e+08"},
      {Value::Float64(1.5e-07), "1.5e-07"},
      {Value::Float64(inf), "+Inf"},
      {Value::Float64(-inf), "-Inf"},
      {Value::Float64(std::nan("")), "NaN"},
      {Value::Float32(0.1f), "0.1"},
      {Value::IdealFloat(2.5), "2.5"},
      {Value::Complex(Kind::Complex128, {1, 2}), "(1+2i)"},
      {Value::Complex(Kind::Complex128, {1.5, -0.5}), "(1.5-0.5i)"},
      {Value::Complex(Kind::IdealComplex, {0, 1}), "(0+1i)"},
      {Value::Complex(Kind::Complex64, {0.1, 0}), "(0.1+0i)"},
      {Value::String("héllo"), "héllo"},
      {Value::Blob({}), "[]"},
      {Value::Blob({1, 2, 255}), "[1 2 255]"},
      {Value::BigInt(mpz_class("-123456789012345678901234567890")),
       "-123456789012345678901234567890"},
      {Value::BigRat(mpq_class(6, 4)), "3/2"},
      {Value::BigRat(mpq_class(3, 1)), "3/1"},
      {Value::BigRat(mpq_class(0)), "0/1"},
      {Value::BigRat(mpq_class(5, -3)), "-5/3"},
      {Value::Duration(90'000'000'000), "1m30s"},
      {Value::Duration(3600'000'000'000), "1h0m0s"},
      {Value::Duration(1'500'000), "1.5ms"},
      {Value::Duration(20'000), "20µs"},
      {Value::Duration(7), "7ns"},
      {Value::Duration(0), "0s"},
      {Value::Duration(-1'500'000'000), "-1.5s"},
      {Value::Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {Value::TimeOf(utcTime(1136214245, 123400000)), "2006-01-02 15:04:05.1234 +0000 UTC"},
      {Value::TimeOf(utcTime(0, 0)), "1970-01-01 00:00:00 +0000 UTC"},
      {Value::TimeOf(utcTime(-62135596800, 0)), "0001-01-01 00:00:00 +0000 UTC"},
      // Four digits at least after the sign, and more when the year has them.
      {Value::TimeOf(utcTime(DaysFromCivil(-1, 1, 1) * 86400, 0)),
       "-0001-01-01 00:00:00 +0000 UTC"},
      {Value::TimeOf(utcTime(DaysFromCivil(-12345, 3, 4) * 86400, 0)),
       "-12345-03-04 00:00:00 +0000 UTC"},
      {Value::TimeOf(utcTime(DaysFromCivil(12345, 3, 4) * 86400, 0)),
       "12345-03-04 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.String(), c.text);
    // The formatter hook must give the same text as String(), so each row is checked by both
    // routes.
    EXPECT_EQ(Sprintf("%v", c.v), c.text);
  }
}

TEST(ValueText, ZonesAndMonotonicReading) {
  Time t = utcTime(1136214245, 0);
  // The instant is 15:04:05 UTC; seven hours west of that is 08:04:05. The zone changes only the
  // shown fields, never sec.
  t.zone = FixedZone("MST", -7 * 3600);
  EXPECT_EQ(TimeText(t), "2006-01-02 08:04:05 -0700 MST");
  // With no abbreviation the numeric offset is printed in its place, hence +0530 twice.
  t.zone = FixedZone("", 5 * 3600 + 30 * 60);
  EXPECT_EQ(TimeText(t), "2006-01-02 20:34:05 +0530 +0530");
  t.zone = nullptr;
  // The reading is in nanoseconds and prints as seconds with nine decimals: 1'500'000'123 becomes
  // 1.500000123.
  t.hasMono = true;
  t.mono = 1'500'000'123;
  EXPECT_EQ(TimeText(t), "2006-01-02 15:04:05 +0000 UTC m=+1.500000123");
  // The whole seconds of -2 ns are zero, so the minus sign has to be written separately or it
  // would be lost.
  t.mono = -2;
  EXPECT_EQ(TimeText(t), "2006-01-02 15:04:05 +0000 UTC m=-0.000000002");
}

// %T, %s, %q and %d as messages use them.
TEST(ValueText, Placeholders) {
  struct Case {
    const char* format;
    Value v;
    std::string text;
  } cases[] = {
      {"%T", Value(), "<nil>"},
      {"%T", Value::IdealInt(1), "idealInt"},
      {"%T", Value::IdealUint(1), "idealUint"},
      {"%T", Value::IdealFloat(1), "idealFloat"},
      {"%T", Value::Complex(Kind::IdealComplex, {}), "idealComplex"},
      {"%T", Value::IdealRune(1), "idealRune"},
      {"%T", Value::Signed(Kind::Int, 1), "int"},
      {"%T", Value::Unsigned(Kind::Uint, 1), "uint"},
      {"%T", Value::Duration(1), "duration"},
      {"%T", Value::Float32(1), "float32"},
      {"%s", Value::Int64(5), "%!s(int64=5)"},
      {"%s", Value(), "%!s(<nil>)"},
      {"%s", Value::Bool(true), "%!s(bool=true)"},
      {"%s", Value::IdealFloat(1.5), "%!s(idealFloat=1.5)"},
      {"%s", Value::Complex(Kind::Complex64, {1, 2}), "%!s(complex64=(1+2i))"},
      {"%s", Value::String("ab"), "ab"},
      {"%s", Value::Blob({'h', 'i'}), "hi"},
      {"%s", Value::Duration(1000), "1µs"},
      {"%s", Value::BigRat(mpq_class(1, 2)), "1/2"},
      {"%q", Value::String("a\"b\\\n\x01\xff\u00a0é"), "\"a\\\"b\\\\\\n\\x01\\xff\\u00a0é\""},
      {"%d", Value::Signed(Kind::Int16, -7), "-7"},
      {"%d", Value::Unsigned(Kind::Uint8, 200), "200"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.v), c.text) << c.format;
}

TEST(ValueText, OperatorsAndTypes) {
  // iop has a fixed underlying type of int, so a character code that is no enumerator is still a
  // valid value of it.
  EXPECT_EQ(Sprintf("%v", static_cast<iop>('%')), "%");
  EXPECT_EQ(Sprintf("%v", andnot), "&^");
  EXPECT_EQ(Sprintf("%s", static_cast<iop>('!')), "!");
  const std::pair<int, const char*> ops[] = {{andand, "&&"}, {eq, "=="},  {ge, ">="},
                                             {le, "<="},     {lsh, "<<"}, {neq, "!="},
                                             {oror, "||"},   {rsh, ">>"}, {'+', "+"}};
  for (auto [op, text] : ops) EXPECT_EQ(OpText(op), text);
  EXPECT_EQ(type2Str().size(), 19u);
  EXPECT_EQ(Sprintf("%v", Type::Complex64), "complex64");
  EXPECT_EQ(Sprintf("%v", static_cast<Type>('Z')), "");
  EXPECT_EQ(TypeName(qFloat64), "float64");
  for (const auto& [code, name] : type2Str()) {
    EXPECT_EQ(KindName(static_cast<Kind>(code)), name);
  }
  // Exactly the 19 codes have names, whatever int is asked about.
  std::vector<int> codes = {INT_MIN, INT_MIN + 1, -129, -128, -1, 127, 128, 255, 256, INT_MAX};
  // The sweep includes ints that match a type code only in their low byte. For example, -158 cut
  // to 8 bits is 98, the code 'b', yet it must have no name.
  for (int c = -300; c <= 300; ++c) codes.push_back(c);
  for (int c : codes) {
    // Stays empty unless the scan of the table finds the code, so one variable gives both the
    // expected name and the expected IsTypeCode answer.
    std::string_view want;
    for (const auto& [code, name] : type2Str()) {
      if (code == c) want = name;
    }
    EXPECT_EQ(TypeName(c), want) << c;
    EXPECT_EQ(IsTypeCode(c), !want.empty()) << c;
  }
}

TEST(ValueIdeal, DefaultTypes) {
  EXPECT_EQ(ideal(Value::IdealRune('a')).kind(), Kind::Int64);
  EXPECT_EQ(ideal(Value::IdealRune('a')).AsInt(), 97);
  EXPECT_EQ(ideal(Value::IdealRune(-3)).AsInt(), -3);
  EXPECT_EQ(ideal(Value::IdealUint(7)).kind(), Kind::Uint64);
  EXPECT_EQ(ideal(Value::IdealFloat(7)).kind(), Kind::Float64);
  EXPECT_EQ(ideal(Value::Complex(Kind::IdealComplex, {1, 2})).kind(), Kind::Complex128);
  EXPECT_TRUE(ideal(Value()).IsNull());
  // Kinds that are not untyped constants pass through, including Int, which is a machine word from
  // a statement argument and is not turned into int64.
  EXPECT_EQ(ideal(Value::Float32(1.5f)).kind(), Kind::Float32);
  EXPECT_EQ(ideal(Value::Signed(Kind::Int, 1)).kind(), Kind::Int);
}

TEST(ValueIdeal, QNames) {
  EXPECT_EQ(qnames({}), std::vector<std::string>{});
  EXPECT_EQ(qnames({"a", "b\"c"}), (std::vector<std::string>{"\"a\"", "\"b\\\"c\""}));
}

// Constructors keep fixed-width integers inside their kind's range.
TEST(ValueConstruct, WrapsIntoWidth) {
  // Wrapping keeps the low bits and reads them in the kind's signedness: 300 - 256 = 44, and 40000
  // - 65536 = -25536 below.
  EXPECT_EQ(Value::Signed(Kind::Int8, 300).AsInt(), 44);
  EXPECT_EQ(Value::Signed(Kind::Int16, 40000).AsInt(), -25536);
  EXPECT_EQ(Value::Signed(Kind::IdealRune, 0x1'0000'0041).AsInt(), 0x41);
  EXPECT_EQ(Value::Unsigned(Kind::Uint8, 256 + 7).AsUint(), 7u);
  EXPECT_EQ(Value::Unsigned(Kind::Uint32, ~0ull).AsUint(), 4294967295u);
  EXPECT_EQ(Value::Float32(1e300).AsFloat(), std::numeric_limits<double>::infinity());
  // The double 0.1 is rounded to 32 bits and widened again, so the result equals 0.1f and not 0.1.
  EXPECT_EQ(Value::Float(Kind::Float32, 0.1).AsFloat(), static_cast<double>(0.1f));
  // GMP compares rationals correctly only in lowest terms, so this equality relies on the
  // constructor reducing -6/4 to -3/2.
  EXPECT_EQ(Value::BigRat(mpq_class(-6, 4)).AsBigRat(), mpq_class(-3, 2));
}

// The error constructors' texts, with the default types of untyped operands where they apply.
TEST(ValueErrors, Texts) {
  Value s = Value::String("abc");
  // Untyped operands are named in two ways: invOp2 reports the default type, so IdealInt 1 reads
  // as int64, while undOp2, invXOp, invConv and invShiftRHS keep names such as idealFloat.
  struct Case {
    common::Error err;
    std::string text;
  } cases[] = {
      {runErr(common::Error("boom")), "run time error: boom"},
      {invXOp(s, Value::IdealFloat(1.5)), "invalid operation: abc[1.5] (index of type idealFloat)"},
      {invSOp(Value::Int64(1)), "cannot slice %!s(int64=1) (type int64)"},
      {invNegX(Value::IdealInt(-1)), "invalid string index -1 (index must be non-negative)"},
      {invNegLO(Value::IdealInt(-2)), "invalid LIMIT or OFFSET value -2 (must be non-negative)"},
      {invSliceNegX(Value::IdealInt(-3)), "invalid slice index -3 (index must be non-negative)"},
      {invBoundX("abc", 5), "invalid string index 5 (out of bounds for 3-byte string)"},
      {invSliceBoundX("ab", 18446744073709551615u),
       "invalid slice index 18446744073709551615 (out of bounds for 2-byte string)"},
      {invOp2(Value::IdealInt(1), Value::String("x"), '+'),
       "invalid operation: 1 + x (mismatched types int64 and string)"},
      {invOp2(Value::IdealFloat(1), Value::String("x"), eq),
       "invalid operation: 1 == x (mismatched types float64 and string)"},
      {undOp(Value::String("a"), '-'), "invalid operation: -a (operator - not defined on string)"},
      {undOp2(Value::IdealFloat(1.5), Value::IdealFloat(2), andnot),
       "invalid operation: 1.5 &^ 2 (operator &^ not defined on idealFloat)"},
      {invConv(Value::IdealFloat(1.5), qString),
       "cannot convert 1.5 (type idealFloat) to type string"},
      {truncConv(Value::IdealFloat(2.5)), "constant 2.5 truncated to integer"},
      {invShiftRHS(Value::IdealInt(1), Value::IdealFloat(2)),
       "invalid operation: 1 << 2 (shift count type idealFloat, must be unsigned integer)"},
      {invTruncInt(Value::Float64(1.5)), "constant 1.5 truncated to integer"},
      {overflow(Value::IdealInt(128), qInt8), "constant 128 overflows int8"},
      {internalError(6), "internal error 006"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

// Civil fields against a direct count of days, over a wide random range of instants.
TEST(ValueCivil, RoundTripsDays) {
  // Each run draws a new seed; the trace prints it with any failure, so the failing run can be
  // repeated by setting it here.
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937_64 rng(seed);
  // About 12,600 years either side of 1970, which takes in negative and five-digit years.
  std::uniform_int_distribution<int64_t> secs(-400'000'000'000, 400'000'000'000);
  for (int n = 0; n < 20000; ++n) {
    Time t = utcTime(secs(rng), 0);
    Civil c = ToCivil(t);
    int64_t days = DaysFromCivil(c.year, c.month, c.day);
    // Before 1970 the day must round down, not towards zero: second -1 is day -1 at 23:59:59, and
    // -86400 + 86399 = -1.
    ASSERT_EQ(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, t.sec);
    ASSERT_EQ(c.yearDay, days - DaysFromCivil(c.year, 1, 1) + 1);
  }
  // The ends of the range, where a day's start lies outside it.
  for (int64_t sec : {INT64_MIN, INT64_MIN + 1, INT64_MIN + 86399, INT64_MAX - 1, INT64_MAX}) {
    Civil c = ToCivil(utcTime(sec, 0));
    // Needs 128 bits: INT64_MIN falls 30592 seconds into its day, so days * 86400 is below what an
    // int64 can hold.
    __int128 days = DaysFromCivil(c.year, c.month, c.day);
    EXPECT_TRUE(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second == sec) << sec;
    EXPECT_EQ(c.yearDay, days - DaysFromCivil(c.year, 1, 1) + 1) << sec;
  }
  Civil c = ToCivil(utcTime(1136073600, 0));  // 2006-01-01
  EXPECT_EQ(c.weekday, 0);
  // 1970-01-01 was a Thursday (4); five days back gives -1, which must wrap to 6, Saturday.
  EXPECT_EQ(ToCivil(utcTime(-5 * 86400, 0)).weekday, 6);  // 1969-12-27
  EXPECT_EQ(ToCivil(utcTime(DaysFromCivil(2020, 12, 31) * 86400, 0)).yearDay, 366);
  // February 2020 has 29 days, so day 30 runs over into 1 March.
  EXPECT_EQ(DaysFromCivil(2020, 2, 30), DaysFromCivil(2020, 3, 1));
  // Month 13 is January 2021, and its day 0 is the day before the 1st.
  EXPECT_EQ(DaysFromCivil(2020, 13, 0), DaysFromCivil(2020, 12, 31));
}

// Covers the three ways through expand1: a cell that loads gives its value, a cell that fails
// passes on its own error text unchanged, and a value that is no cell comes back as it was.
TEST(ValueCell, Expand1) {
  auto ok = Value::CellOf(std::make_shared<PresetCell>(Value::Duration(5)));
  auto bad = Value::CellOf(std::make_shared<PresetCell>(common::Fail("load failed")));
  EXPECT_EQ(expand1(ok)->AsInt(), 5);
  EXPECT_EQ(expand1(bad).error().Message(), "load failed");
  EXPECT_EQ(expand1(Value::Int64(3))->AsInt(), 3);
}

}  // namespace
}  // namespace zb::value
