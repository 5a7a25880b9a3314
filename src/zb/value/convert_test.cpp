/*
 * Checks coercion of untyped constants, explicit conversion and the number texts behind them.
 * Tables pin single results, mostly as text that holds both value and kind, so a right number of
 * the wrong kind still fails. The property tests draw random inputs and compare with separate
 * calculations: GMP's modular arithmetic for wrap-around, and strtod or strtof for rounding and
 * reading back. Each of them draws a new seed per run and puts it in the failure trace, so a
 * failing run can be repeated with that seed.
 */
#include "zb/value/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zb/value/coerce.h"
#include "zb/value/numeric.h"

namespace zb::value {
namespace {

using common::Sprintf;

// "<%v> <%T>" of a result, or "error: <text>".
std::string show(const common::Result<Value>& r) {
  // A failed result becomes text as well, so one table can hold values and error messages side by
  // side.
  if (!r) return "error: " + r.error().Message();
  return Sprintf("%v %T", *r, *r);
}

std::string show(const Value& v) {
  return Sprintf("%v %T", v, v);
}

const double kInf = std::numeric_limits<double>::infinity();

// coerce1 towards a sample of the target kind.
TEST(Coerce, OneValueTowardsAKind) {
  // Here other supplies the kind to move towards. Rows beside a bound come in pairs: 32767 becomes
  // int16, while 32768 stays an idealInt, because a constant that does not fit is left as it is
  // and raises no error. Runes differ and wrap: 233 as int8 is 233 - 256 = -23. Floats may lose
  // precision, as 16777217 = 2^24 + 1 does when it becomes the float32 16777216. The last row
  // shows a typed int64 staying as it is.
  struct Case {
    Value in, other;
    std::string want;
  } cases[] = {
      {Value::IdealInt(300), Value::Unsigned(Kind::Uint8, 1), "300 idealInt"},
      {Value::IdealInt(200), Value::Unsigned(Kind::Uint8, 1), "200 uint8"},
      {Value::IdealInt(-128), Value::Signed(Kind::Int8, 1), "-128 int8"},
      {Value::IdealInt(-129), Value::Signed(Kind::Int8, 1), "-129 idealInt"},
      {Value::IdealInt(32767), Value::Signed(Kind::Int16, 1), "32767 int16"},
      {Value::IdealInt(32768), Value::Signed(Kind::Int16, 1), "32768 idealInt"},
      {Value::IdealInt(-2147483648), Value::Signed(Kind::Int32, 1), "-2147483648 int32"},
      {Value::IdealInt(2147483648), Value::Signed(Kind::Int32, 1), "2147483648 idealInt"},
      {Value::IdealInt(65535), Value::Unsigned(Kind::Uint16, 1), "65535 uint16"},
      {Value::IdealInt(65536), Value::Unsigned(Kind::Uint16, 1), "65536 idealInt"},
      {Value::IdealUint(4294967295u), Value::Unsigned(Kind::Uint32, 1), "4294967295 uint32"},
      {Value::IdealUint(4294967296u), Value::Unsigned(Kind::Uint32, 1), "4294967296 idealUint"},
      {Value::IdealInt(-1), Value::Unsigned(Kind::Uint64, 1), "-1 idealInt"},
      {Value::IdealInt(-1), Value::Duration(1), "-1ns duration"},
      {Value::IdealInt(3), Value::Float32(1), "3 float32"},
      {Value::IdealInt(16777217), Value::Float32(1), "1.6777216e+07 float32"},
      {Value::IdealInt(3), Value::Complex(Kind::Complex64, {}), "(3+0i) complex64"},
      {Value::IdealInt(-3), Value::BigInt(mpz_class(1)), "-3 bigint"},
      {Value::IdealInt(-3), Value::BigRat(mpq_class(1)), "-3/1 bigrat"},
      {Value::IdealInt(5), Value::String("s"), "5 idealInt"},
      {Value::IdealInt(5), Value(), "5 idealInt"},
      {Value::IdealUint(9223372036854775808u), Value::Int64(1), "9223372036854775808 idealUint"},
      {Value::IdealUint(9223372036854775807u), Value::Int64(1), "9223372036854775807 int64"},
      {Value::IdealUint(9223372036854775808u), Value::Duration(1), "9223372036854775808 idealUint"},
      {Value::IdealUint(18446744073709551615u), Value::BigInt(mpz_class(1)),
       "18446744073709551615 bigint"},
      {Value::IdealRune(233), Value::Signed(Kind::Int8, 1), "-23 int8"},
      {Value::IdealRune(-1), Value::Unsigned(Kind::Uint64, 1), "18446744073709551615 uint64"},
      {Value::IdealRune(-1), Value::IdealUint(1), "18446744073709551615 idealUint"},
      {Value::IdealRune(97), Value::IdealInt(1), "97 idealInt"},
      {Value::IdealFloat(1e300), Value::Float32(1), "+Inf float32"},
      {Value::IdealFloat(3), Value::Int64(1), "3 idealFloat"},
      {Value::IdealFloat(0.75), Value::BigRat(mpq_class(1)), "3/4 bigrat"},
      {Value::IdealFloat(kInf), Value::BigRat(mpq_class(1)), "+Inf idealFloat"},
      {Value::IdealFloat(0.1), Value::Complex(Kind::Complex64, {}), "(0.1+0i) complex64"},
      {Value::Complex(Kind::IdealComplex, {0.1, 1}), Value::Complex(Kind::Complex64, {}),
       "(0.1+1i) complex64"},
      {Value::Complex(Kind::IdealComplex, {1, 0}), Value::Float64(1), "(1+0i) idealComplex"},
      {Value::Int64(5), Value::Float64(1), "5 int64"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(coerce1(c.in, c.other)), c.want) << show(c.in);
}

TEST(Coerce, Pairs) {
  // Mirrored rows show that the constant is adapted on whichever side it stands. An integer beside
  // a float becomes a float, and a rune beside an integer becomes an integer. With -1 and 2^64 - 1
  // neither constant fits the other's kind, so both keep their own.
  struct Case {
    Value a, b;
    std::string want;
  } cases[] = {
      {Value::IdealInt(1), Value::IdealFloat(2.5), "1 idealFloat|2.5 idealFloat"},
      {Value::IdealFloat(2.5), Value::IdealInt(1), "2.5 idealFloat|1 idealFloat"},
      {Value::IdealInt(5), Value::IdealRune('a'), "5 idealInt|97 idealInt"},
      {Value::IdealRune('a'), Value::IdealInt(5), "97 idealInt|5 idealInt"},
      {Value::IdealInt(-1), Value::IdealUint(18446744073709551615u),
       "-1 idealInt|18446744073709551615 idealUint"},
      {Value(), Value(), "<nil> <nil>|<nil> <nil>"},
      {Value::Int64(1), Value::String("x"), "1 int64|x string"},
      {Value::Int64(1), Value(), "1 int64|<nil> <nil>"},
      {Value::IdealInt(7), Value::Signed(Kind::Int16, 1), "7 int16|1 int16"},
      {Value::Signed(Kind::Int16, 1), Value::IdealInt(7), "1 int16|7 int16"},
  };
  for (const auto& c : cases) {
    // Joining both results into one text checks each value, its kind and the order of the pair in
    // a single comparison.
    auto [x, y] = coerce(c.a, c.b);
    EXPECT_EQ(show(x) + "|" + show(y), c.want);
  }
}

TEST(Convert, Table) {
  // The code is a plain int so that a row can pass 'Z', which names no type. Some results worked
  // out: 70000 as int16 is 70000 - 65536 = 4464, and 2^32 + 5 as uint32 is 5. For float64,
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one, 2^53;
  // 2^53 + 3 is also halfway and goes up to 2^53 + 4. The float -1e300 as int64 saturates at a
  // magnitude of 2^64 - 1, whose negation wraps to 1.
  struct Case {
    Value v;
    int code;
    std::string want;
  } cases[] = {
      // Integers wrap; explicit conversion never reports an overflow.
      {Value::IdealInt(300), qInt8, "44 int8"},
      {Value::IdealInt(-1), qUint8, "255 uint8"},
      {Value::Unsigned(Kind::Uint64, 18446744073709551615u), qInt64, "-1 int64"},
      {Value::Signed(Kind::Int8, -1), qUint64, "18446744073709551615 uint64"},
      {Value::Duration(70000), qInt16, "4464 int16"},
      // A machine-word integer of a statement argument is no integer kind of a conversion.
      {Value::Signed(Kind::Int, -2), qUint16, "error: cannot convert -2 (type int) to type uint16"},
      {Value::Signed(Kind::Int, 65), qString, "error: cannot convert 65 (type int) to type string"},
      {Value::Unsigned(Kind::Uint, 7), qFloat64,
       "error: cannot convert 7 (type uint) to type float64"},
      {Value::Unsigned(Kind::Uint, 7), qBigInt,
       "error: cannot convert 7 (type uint) to type bigint"},
      {Value::Signed(Kind::Int, 7), qBigRat, "error: cannot convert 7 (type int) to type bigrat"},
      {Value::Signed(Kind::Int, 7), qDuration,
       "error: cannot convert 7 (type int) to type duration"},
      // Floats truncate; untyped floats must be whole.
      {Value::IdealFloat(2.5), qInt32, "error: constant 2.5 truncated to integer"},
      {Value::Float64(2.5), qInt32, "2 int32"},
      {Value::Float64(-2.5), qInt32, "-2 int32"},
      {Value::IdealFloat(2.5), qDuration, "2ns duration"},
      {Value::IdealFloat(256), qUint8, "0 uint8"},
      {Value::Float64(1e300), qInt8, "-1 int8"},
      {Value::Float64(-1e300), qInt64, "1 int64"},
      {Value::Float64(1e300), qUint32, "4294967295 uint32"},
      {Value::Float64(std::nan("")), qInt32, "0 int32"},
      {Value::Float64(4294967296.0 + 5), qUint32, "5 uint32"},
      {Value::Float64(-1), qUint64, "18446744073709551615 uint64"},
      {Value::Float32(1.5f), qUint64, "1 uint64"},
      // bigint and bigrat.
      {Value::BigRat(mpq_class(-7, 2)), qBigInt, "-4 bigint"},
      {Value::Float64(-3.5), qBigInt, "-3 bigint"},
      {Value::Float64(kInf), qBigInt, "error: cannot convert +Inf (type float64) to type bigint"},
      {Value::Float64(std::nan("")), qBigRat,
       "error: cannot convert NaN (type float64) to type bigrat"},
      {Value::IdealFloat(1.5), qBigInt, "error: constant 1.5 truncated to integer"},
      {Value::IdealFloat(kInf), qInt64, "error: constant +Inf truncated to integer"},
      {Value::IdealFloat(-kInf), qBigInt, "error: constant -Inf truncated to integer"},
      {Value::String("010"), qBigInt, "8 bigint"},
      {Value::String("0x1F"), qBigInt, "31 bigint"},
      {Value::String("0X1f"), qBigInt, "31 bigint"},
      {Value::String("-0b101"), qBigInt, "-5 bigint"},
      {Value::String("0B101"), qBigInt, "5 bigint"},
      {Value::String("1.5"), qBigInt, "error: cannot convert 1.5 (type string) to type bigint"},
      {Value::String(""), qBigInt, "error: cannot convert  (type string) to type bigint"},
      {Value::String("0.75"), qBigRat, "3/4 bigrat"},
      {Value::String("-1.5e2"), qBigRat, "-150/1 bigrat"},
      {Value::String("1.2.3"), qBigRat, "error: cannot convert 1.2.3 (type string) to type bigrat"},
      {Value::String("1e"), qBigRat, "error: cannot convert 1e (type string) to type bigrat"},
      {Value::String("6/-4"), qBigRat, "error: cannot convert 6/-4 (type string) to type bigrat"},
      {Value::String("-6/0x4"), qBigRat, "-3/2 bigrat"},
      {Value::String("1/0"), qBigRat, "error: cannot convert 1/0 (type string) to type bigrat"},
      {Value::String("1e9999999"), qBigRat,
       "error: cannot convert 1e9999999 (type string) to type bigrat"},
      {Value::Float64(0.1), qBigRat, "3602879701896397/36028797018963968 bigrat"},
      {Value::BigInt(mpz_class(-5)), qUint64, "5 uint64"},
      {Value::BigInt(mpz_class(-5)), qInt64, "-5 int64"},
      {Value::BigInt(mpz_class(-5)), qUint32, "4294967291 uint32"},
      {Value::BigInt(mpz_class(2) << 200), qFloat32, "+Inf float32"},
      {Value::BigInt(mpz_class("9007199254740993")), qFloat64, "9.007199254740992e+15 float64"},
      {Value::BigInt(mpz_class("9007199254740995")), qFloat64, "9.007199254740996e+15 float64"},
      {Value::BigRat(mpq_class(1, 3)), qFloat64, "0.3333333333333333 float64"},
      {Value::BigRat(mpq_class(7, 2)), qDuration, "3ns duration"},
      // 2^53 + 1.5 goes to its nearest float64, 2^53 + 2, before it is truncated.
      {Value::BigRat(mpq_class((mpz_class(1) << 54) + 3, 2)), qDuration,
       "2501h59m59.254740994s duration"},
      {Value::Duration(5), qBigInt, "error: cannot convert 5ns (type duration) to type bigint"},
      // Texts.
      {Value::IdealInt(65), qString, "A string"},
      {Value::Int64(0x10FFFF), qString, "\U0010FFFF string"},
      {Value::Int64(0x110000), qString, "\uFFFD string"},
      {Value::Int64(0xD800), qString, "\uFFFD string"},
      {Value::Signed(Kind::Int8, -1), qString, "\uFFFD string"},
      {Value::BigInt(mpz_class(65)), qString, "65 string"},
      {Value::IdealFloat(1.5), qString,
       "error: cannot convert 1.5 (type idealFloat) to type string"},
      {Value::Duration(90'000'000'000), qString, "1m30s string"},
      {Value::Blob({'h', 'i'}), qString, "hi string"},
      {Value::String("hi"), qBlob, "[104 105] blob"},
      {Value::String("1h30m"), qDuration, "1h30m0s duration"},
      {Value::String("1.5h"), qDuration, "1h30m0s duration"},
      {Value::String("-2s"), qDuration, "-2s duration"},
      {Value::String("90"), qDuration, "error: time: missing unit in duration 90"},
      {Value::String("5d"), qDuration, "error: time: unknown unit d in duration 5d"},
      // Complex.
      {Value::IdealInt(1), qComplex64, "(1+0i) complex64"},
      {Value::IdealFloat(1.5), qComplex128, "(1.5+0i) complex128"},
      {Value::Int64(1), qComplex64, "error: cannot convert 1 (type int64) to type complex64"},
      {Value::Complex(Kind::Complex64, {0.1, 0.2}), qComplex128,
       "(0.10000000149011612+0.20000000298023224i) complex128"},
      // Floats.
      {Value::Unsigned(Kind::Uint64, 18446744073709551615u), qFloat32, "1.8446744e+19 float32"},
      {Value::Float32(0.1f), qFloat64, "0.10000000149011612 float64"},
      {Value::Duration(-1500), qFloat64, "-1500 float64"},
      // The rest.
      {Value::IdealInt(1), qBool, "error: cannot convert 1 (type idealInt) to type bool"},
      {Value::String("x"), qTime, "error: cannot convert x (type string) to type time"},
      {Value::Bool(true), qBool, "true bool"},
      {Value(), qInt8, "<nil> <nil>"},
      {Value(), 'Z', "<nil> <nil>"},
      {Value::IdealInt(1), 'Z', "error: internal error 006"},
  };
  for (const auto& c : cases) {
    // The input and the target type are added to the message, since the table's rows carry no
    // names of their own.
    EXPECT_EQ(show(convert(c.v, c.code)), c.want) << show(c.v) << " to " << TypeName(c.code);
  }
}

TEST(Convert, BlobAndStringRoundTrip) {
  // The explicit length 3 keeps the zero byte, at which a plain C string would end. The byte 0xFF
  // never occurs in valid UTF-8, so the test shows that both directions carry bytes over
  // unchanged, without stopping at a zero or replacing anything.
  std::string text("a\0\xff", 3);
  auto blob = convert(Value::String(text), qBlob);
  // Stops the test on a failed conversion, because the next line dereferences the result.
  ASSERT_TRUE(blob);
  EXPECT_EQ(convert(*blob, qString)->AsString(), text);
}

TEST(Convert, DurationTexts) {
  // want is text so that a row can expect either a count of nanoseconds or an error message. The
  // rows at 2^63 show the uneven range: 9223372036854775808ns is accepted only with a minus sign.
  // ".5s" and "1.s" show that digits on one side of the point are enough, while ".s" has none and
  // fails.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"+5s", "5000000000"},
      {"1h2m3.5s", "3723500000000"},
      {"2us", "2000"},
      {"2µs", "2000"},
      {"2μs", "2000"},
      {".5s", "500000000"},
      {"1.s", "1000000000"},
      {"9223372036854775807ns", "9223372036854775807"},
      {"-9223372036854775808ns", "-9223372036854775808"},
      {"9223372036854775808ns", "time: invalid duration 9223372036854775808ns"},
      {"3000000h", "time: invalid duration 3000000h"},
      {"", "time: invalid duration "},
      {"-", "time: invalid duration -"},
      {".s", "time: invalid duration .s"},
      {"s", "time: invalid duration s"},
      {"1", "time: missing unit in duration 1"},
      {"1.5", "time: missing unit in duration 1.5"},
      {"1x", "time: unknown unit x in duration 1x"},
  };
  for (const auto& c : cases) {
    auto r = ParseDurationText(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().Message(), c.want) << c.text;
  }
  // A fraction longer than any count of nanoseconds needs: its further digits change nothing.
  struct Long {
    // With 400 ones the result is cut to 111111111 ns, and the negative text is cut towards zero
    // in the same way. For the nines the parser keeps 18 digits, which as a double round to 10^18,
    // so the fraction counts as a full hour and the total is two hours. In the last row the
    // leading zeros still enlarge the scale, so the sevens after them come to far less than one
    // nanosecond.
    std::string text;
    int64_t want;
  } longs[] = {
      {"0." + std::string(400, '1') + "s", 111111111},
      {"-0." + std::string(400, '1') + "s", -111111111},
      {"1." + std::string(400, '9') + "h", 7200000000000},
      {"0." + std::string(30, '0') + std::string(370, '7') + "h", 0},
  };
  for (const auto& c : longs) {
    auto r = ParseDurationText(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().Message(), std::to_string(c.want)) << c.text;
  }
}

// An independent model of wrap-around: the exact integer reduced modulo 2^N by GMP.
Value modelWrap(const mpz_class& exact, Kind target) {
  // Builds the expected value without the casts that the tested code uses. The floor remainder
  // lies in 0 to 2^N - 1 even for negative input, so for 8 bits both 200 and -56 leave 200. A
  // signed target then subtracts 2^N from the upper half, and 200 - 256 gives -56.
  int bits = KindBits(target);
  mpz_class r;
  mpz_fdiv_r_2exp(r.get_mpz_t(), exact.get_mpz_t(), static_cast<mp_bitcnt_t>(bits));
  bool isSigned = IsSignedInt(target) || target == Kind::Duration;
  mpz_class half;
  mpz_ui_pow_ui(half.get_mpz_t(), 2, static_cast<unsigned long>(bits - 1));
  // half * 2 is 2^N. After this step r lies within the signed range of the target, so get_si below
  // returns it exactly.
  if (isSigned && r >= half) r -= half * 2;
  if (isSigned) return Value::Signed(target, r.get_si());
  return Value::Unsigned(target, mpz_get_ui(r.get_mpz_t()));
}

TEST(ConvertProperty, IntegerConversionsAreTwosComplementTruncation) {
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937_64 rng(seed);
  // Kind::Int and Kind::Uint are left out because convert refuses them, and the loop asserts that
  // each conversion succeeds.
  const Kind sources[] = {Kind::Int8,     Kind::Int16,     Kind::Int32,     Kind::Int64,
                          Kind::Uint8,    Kind::Uint16,    Kind::Uint32,    Kind::Uint64,
                          Kind::IdealInt, Kind::IdealUint, Kind::IdealRune, Kind::Duration};
  const Kind targets[] = {Kind::Int8,   Kind::Int16,  Kind::Int32,  Kind::Int64,   Kind::Uint8,
                          Kind::Uint16, Kind::Uint32, Kind::Uint64, Kind::Duration};
  for (int n = 0; n < 20000; ++n) {
    Kind sk = sources[rng() % std::size(sources)];
    // The random shift spreads the values over all bit lengths. Plain 64-bit draws would nearly
    // always be huge and would seldom come near the bounds of the narrow kinds. Half of the
    // patterns are then negated, which also gives small negative numbers.
    uint64_t bits = rng() >> (rng() % 64);
    if (rng() % 2) bits = 0 - bits;
    Value v = IsUnsignedInt(sk) ? Value::Unsigned(sk, bits)
                                : Value::Signed(sk, static_cast<int64_t>(bits));
    // Read back from v and not taken from bits, because building the value has already wrapped it
    // to the width of its source kind. With bits = 300 and an int8 source, the number to convert
    // is 44.
    mpz_class exact = IsUnsignedInt(sk) ? BigOfUnsigned(v.AsUint()) : BigOf(v.AsInt());
    Kind tk = targets[rng() % std::size(targets)];
    auto got = convert(v, static_cast<int>(tk));
    ASSERT_TRUE(got) << show(v);
    ASSERT_EQ(show(*got), show(modelWrap(exact, tk))) << show(v) << " to " << KindName(tk);
    // A bigint of the same value wraps the same way, except uint64, which takes the magnitude.
    auto fromBig = convert(Value::BigInt(exact), static_cast<int>(tk));
    // For -5 the two expectations differ: uint64 must give 5, while every other target follows the
    // model on -5 itself.
    Value want = tk == Kind::Uint64 ? modelWrap(abs(exact), tk) : modelWrap(exact, tk);
    ASSERT_EQ(show(*fromBig), show(want)) << exact.get_str() << " to " << KindName(tk);
  }
}

// Floats within the range where truncation is defined agree with the exact truncated value.
TEST(ConvertProperty, FloatsTruncateThenWrap) {
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937_64 rng(seed);
  // All draws stay inside the signed 32-bit range, the narrowest one at which a float saturates,
  // so no target saturates and plain wrapping is the right expectation for each of them.
  std::uniform_real_distribution<double> mag(-2147483648.0, 2147483647.0);
  const Kind targets[] = {Kind::Int8,   Kind::Int16,  Kind::Int32,  Kind::Int64,   Kind::Uint8,
                          Kind::Uint16, Kind::Uint32, Kind::Uint64, Kind::Duration};
  for (int n = 0; n < 20000; ++n) {
    double f = mag(rng);
    Kind tk = targets[rng() % std::size(targets)];
    auto got = convert(Value::Float64(f), static_cast<int>(tk));
    // The model receives the number already cut towards zero: -2.5 becomes -2, and as uint8 that
    // is 256 - 2 = 254. Rounding down instead would give 253.
    ASSERT_EQ(show(*got), show(modelWrap(mpz_class(std::trunc(f)), tk))) << f;
  }
}

// A rational's decimal expansion to 1200 significant digits, read by strtod: it rounds as the exact
// value does, except for ties closer than that, which random operands do not hit.
double strtodOf(const mpq_class& q) {
  // 1200 decimal digits need about 1200 * 3.32 = 3987 bits, so 4200 bits leave some to spare and
  // the printed digits are not limited by the precision of f.
  mpf_class f(q, 4200);
  char* s = nullptr;
  gmp_asprintf(&s, "%.1200Fe", f.get_mpf_t());
  double d = std::strtod(s, nullptr);
  // gmp_asprintf allocates the text and leaves it to the caller. free matches GMP's default
  // allocator; with custom GMP memory functions this line would have to change too.
  free(s);
  return d;
}

// The nearest double of big numbers, against the platform's correctly rounded text reading.
TEST(ConvertProperty, NearestDouble) {
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937_64 rng(seed);
  gmp_randclass grand(gmp_randinit_default);
  // The GMP generator takes the same seed as rng, so the one traced number repeats the operands as
  // well as their sizes.
  grand.seed(static_cast<unsigned long>(seed));
  for (int n = 0; n < 5000; ++n) {
    // Sizes run from 1 to 1200 bits. Doubles end just below 2^1024, so the longest integers also
    // check that both sides overflow to infinity.
    mpz_class num = grand.get_z_bits(1 + rng() % 1200);
    // get_z_bits can return 0, and the added 1 keeps the denominator from being zero.
    mpz_class den = grand.get_z_bits(1 + rng() % 1200) + 1;
    if (rng() % 2) num = -num;
    // An integer's decimal text is exact, so strtod rounds the very same number and no digit limit
    // is needed, unlike for the quotient below.
    ASSERT_EQ(NearestDouble(num), std::strtod(num.get_str().c_str(), nullptr)) << num.get_str();
    mpq_class q(num, den);
    q.canonicalize();
    // The decimal expansion to 1200 significant digits rounds as the exact value would, except in
    // ties so close that they do not occur with random operands.
    ASSERT_EQ(NearestDouble(q), strtodOf(q)) << BigRatText(q);
  }
  EXPECT_EQ(NearestDouble(mpq_class(1, 3)), 1.0 / 3);
  // 2^-1074 is the smallest positive double, so 3 / 2^1075 is exactly one and a half of it. That
  // tests a tie among subnormal numbers, which random operands would hardly ever reach.
  mpz_class tiny;
  mpz_ui_pow_ui(tiny.get_mpz_t(), 2, 1074);
  EXPECT_EQ(NearestDouble(mpq_class(mpz_class(3), tiny * 2)),
            std::numeric_limits<double>::denorm_min() * 2);  // 1.5 ulp rounds to even
}

// Random floats' texts read back to the same value.
TEST(ConvertProperty, FloatTextsReadBack) {
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937_64 rng(seed);
  for (int n = 0; n < 20000; ++n) {
    // Reusing random bits as a double spreads the test over all exponents, subnormal numbers
    // included; a uniform distribution would yield almost only large magnitudes.
    double f = std::bit_cast<double>(rng());
    // NaN is not equal to itself, so the comparison below could not hold for it. Skipping here
    // also skips the float32 half of this round.
    if (!std::isfinite(f)) continue;
    std::string text = Value::Float64(f).String();
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), f) << text;
    float g = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(g)) continue;
    text = Value::Float32(g).String();
    // The text must be read by strtof: a float32 is printed with the digits that tell it from
    // other floats, as 0.1 is, and read as a double that text is generally a different number from
    // g.
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), g) << text;
  }
}

}  // namespace
}  // namespace zb::value
