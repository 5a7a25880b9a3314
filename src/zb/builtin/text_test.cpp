/*
 * Pins the results and exact error texts of the text, number, complex and test-generator
 * built-ins. Most tests hand a table of calls to runCases, which goes through CallText, so
 * building the call by name, evaluating it and rendering value and type are checked together.
 * Others call the built-ins or formatFloatText directly and inspect the value itself. The last
 * test compares formatFloatText with the C library on random doubles, from a seed that it prints
 * and that ZB_SEED can set.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>

#include "zb/builtin/builtin.h"
#include "zb/builtin/functions.h"
#include "zb/builtin/test_util.h"

namespace zb::builtin {
namespace {

namespace vl = ::zb::value;
using testutil::CallText;
using vl::Kind;

// A plain literal converts through const char* and stops at its first zero byte, so S("a\0b")
// holds just "a". Texts with embedded zeros need std::string with an explicit length, as the two
// "contains" rows with "\0" show.
Value S(std::string s) {
  return Value::String(std::move(s));
}
// An ideal integer has no fixed width, so coercion can fit it to what a function wants. It serves
// as a precision or a base, while formatInt refuses it as the number to write.
Value I(int64_t n) {
  return Value::IdealInt(n);
}
// Gives a character as a number of its own kind: formatFloat coerces it to a uint8 format code,
// and complex reads it as its code point, 97 for 'a'.
Value R(char c) {
  return Value::IdealRune(c);
}

// One call and its expected rendering. The arguments are ready-made values, so a row picks the
// exact kind a function sees.
struct Case {
  const char* f;
  std::vector<Value> args;
  // The value's text, a space and its type in angle brackets, which keeps "2 <float32>" and "2
  // <float64>" apart. A failed call, whether refused when built or when evaluated, reads "error: "
  // and the message.
  std::string want;
};

// Checks with EXPECT, so a failing row is reported with its call and the rows after it still run.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string args;
    for (const auto& a : c.args) args += a.String() + " ";
    // CallText takes the arguments by value and moves from its own copy, so the const table stays
    // intact.
    EXPECT_EQ(CallText(c.f, c.args), c.want) << c.f << "(" << args << ")";
  }
}

// Texts are bytes; NULL passes through; the three predicates name "string" in their errors.
TEST(TextFunctions, WorkOnBytes) {
  // Arguments are examined left to right, and the first that is NULL or of the wrong kind decides.
  // So (1, NULL) is an error about the 1, while (NULL, 1) is NULL and the 1 is never looked at.
  // The accented letter in the first row is two bytes in UTF-8, which makes the length 6 and not
  // 5.
  runCases({
      {"len", {S("h\xc3\xa9llo")}, "6 <int64>"},
      {"len", {S("")}, "0 <int64>"},
      {"len", {Value()}, "<nil> <<nil>>"},
      {"len", {Value::Blob({1, 2})}, "error: invalid argument [1 2] (type blob) for len"},
      {"contains", {S("abc"), S("")}, "true <bool>"},
      {"contains", {S(""), S("")}, "true <bool>"},
      {"contains", {S("abc"), S("bc")}, "true <bool>"},
      {"contains", {S("abc"), S("cb")}, "false <bool>"},
      {"contains", {S("a\0b"), S(std::string("\0", 1))}, "false <bool>"},
      {"contains", {S(std::string("a\0b", 3)), S(std::string("\0", 1))}, "true <bool>"},
      {"hasPrefix", {S("abc"), S("")}, "true <bool>"},
      {"hasPrefix", {S("ab"), S("abc")}, "false <bool>"},
      {"hasPrefix", {S("abc"), S("ab")}, "true <bool>"},
      {"hasSuffix", {S("abc"), S("")}, "true <bool>"},
      {"hasSuffix", {S("bc"), S("abc")}, "false <bool>"},
      {"hasSuffix", {S("abc"), S("bc")}, "true <bool>"},
      {"contains", {S("abc"), I(1)}, "error: invalid argument 1 (type idealInt) for string"},
      {"hasPrefix", {I(1), Value()}, "error: invalid argument 1 (type idealInt) for string"},
      {"hasSuffix", {Value(), I(1)}, "<nil> <<nil>>"},
      {"hasSuffix", {S("a"), Value()}, "<nil> <<nil>>"},
  });
}

// Without a fourth argument the bit size follows the kind of x, and without a third the precision
// is -1, the shortest text that reads back. The check for infinity comes before the format is
// looked at: 1e39 with the unknown format 'z' is "+Inf" at 32 bits but "%z" at 64, where it is
// finite.
TEST(FormatFloat, WritesByFormatPrecisionAndBitSize) {
  Value f64 = Value::Float64(0.1);
  // Widened to a double, 0.1f is 0.10000000149011612. Those digits appear when 64 bits are asked
  // for, while the default for this kind is 32 bits and gives 0.1.
  Value f32 = Value::Float32(0.1f);
  Value pi = Value::Float64(3.14159);
  // The 'b' rows follow from the stored bits. For the double 1 the significand with its leading
  // bit is 2^52 = 4503599627370496 and the exponent is 1023 - 1023 - 52 = -52. A stored exponent
  // of 0 counts as 1, so zero gives 1 - 1023 - 52 = -1074, or 1 - 127 - 23 = -149 as a float32.
  // 0x1p128 - 0x1p103 lies halfway between the largest float32 and 2^128 and rounds up to
  // infinity; 0x1.fffffep127 is that largest float32 and stays finite.
  runCases({
      {"formatFloat", {f64}, "0.1 <string>"},
      {"formatFloat", {f32}, "0.1 <string>"},
      {"formatFloat", {f32, R('g'), I(-1), I(64)}, "0.10000000149011612 <string>"},
      {"formatFloat", {f64, R('g'), I(-1), I(32)}, "0.1 <string>"},
      {"formatFloat", {pi, R('f'), I(2)}, "3.14 <string>"},
      {"formatFloat", {pi, R('f'), I(0)}, "3 <string>"},
      {"formatFloat", {Value::Float64(1234.56), R('e'), I(3)}, "1.235e+03 <string>"},
      {"formatFloat", {Value::Float64(1234.56), R('E'), I(0)}, "1E+03 <string>"},
      {"formatFloat", {Value::Float64(1.5e6), R('e')}, "1.5e+06 <string>"},
      {"formatFloat", {Value::Float64(123456789), R('g'), I(4)}, "1.235e+08 <string>"},
      {"formatFloat", {Value::Float64(0.0001), R('G'), I(3)}, "0.0001 <string>"},
      {"formatFloat", {Value::Float64(0.00001), R('g'), I(0)}, "1e-05 <string>"},
      {"formatFloat", {Value::Float64(1), R('b')}, "4503599627370496p-52 <string>"},
      {"formatFloat", {Value::Float64(-0.5), R('b'), I(7)}, "-4503599627370496p-53 <string>"},
      {"formatFloat", {Value::Float32(1), R('b')}, "8388608p-23 <string>"},
      {"formatFloat", {Value::Float64(0), R('b')}, "0p-1074 <string>"},
      {"formatFloat", {Value::Float64(0x1p60), R('b')}, "4503599627370496p+8 <string>"},
      {"formatFloat", {Value::Float64(0x1p52), R('b')}, "4503599627370496p+0 <string>"},
      // Subnormal float32s: the smallest exponent, no implicit leading bit.
      {"formatFloat", {Value::Float32(0x1p-149f), R('b')}, "1p-149 <string>"},
      {"formatFloat", {Value::Float32(0), R('b')}, "0p-149 <string>"},
      {"formatFloat", {f64, R('x')}, "%x <string>"},
      {"formatFloat", {Value::Float64(std::nan("")), R('f'), I(2)}, "NaN <string>"},
      {"formatFloat", {Value::Float64(-INFINITY), R('b')}, "-Inf <string>"},
      {"formatFloat", {Value::Float64(1e39), R('g'), I(-1), I(32)}, "+Inf <string>"},
      // Not-a-number and the infinities read alike in every format, also once rounded to 32 bits.
      {"formatFloat", {Value::Float64(-1e39), R('b'), I(-1), I(32)}, "-Inf <string>"},
      {"formatFloat", {Value::Float64(0x1p128 - 0x1p103), R('b'), I(-1), I(32)}, "+Inf <string>"},
      {"formatFloat",
       {Value::Float64(0x1.fffffep127), R('b'), I(-1), I(32)},
       "16777215p+104 <string>"},
      {"formatFloat", {Value::Float64(std::nan("")), R('z')}, "NaN <string>"},
      {"formatFloat", {Value::Float64(1e39), R('z'), I(-1), I(32)}, "+Inf <string>"},
      {"formatFloat", {Value::Float64(1e39), R('z')}, "%z <string>"},
      // Character codes arrive as numbers: 'f' is 102.
      {"formatFloat", {pi, I(102), I(1)}, "3.1 <string>"},
      {"formatFloat", {Value(), I(1)}, "<nil> <<nil>>"},
      {"formatFloat", {pi, Value()}, "<nil> <<nil>>"},
      {"formatFloat", {pi, R('f'), I(2), Value()}, "<nil> <<nil>>"},
      // Examined x, then the fourth, third and second.
      {"formatFloat",
       {pi, Value(), S("p")},
       "error: invalid argument p (type string) for formatFloat"},
      {"formatFloat", {pi, S("f")}, "error: invalid argument f (type string) for formatFloat"},
      {"formatFloat", {pi, I(300)}, "error: invalid argument 300 (type idealInt) for formatFloat"},
      {"formatFloat", {pi, R('g'), I(-1), I(16)}, "error: formatFloat: invalid bit size 16"},
      {"formatFloat",
       {pi, R('e'), I(INT32_MAX)},
       "error: formatFloat: precision 2147483647 exceeds 1048576"},
      {"formatFloat", {Value::Float64(0.5), R('f'), I(-7)}, "0.5 <string>"},
      {"formatFloat",
       {Value::IdealFloat(1.5)},
       "error: invalid argument 1.5 (type idealFloat) for formatFloat"},
      {"formatFloat", {Value::Int64(1)}, "error: invalid argument 1 (type int64) for formatFloat"},
  });
}

// A bit size or precision the writer cannot use fails only once every argument is taken: a NULL
// or a refused argument examined after it still decides the result.
TEST(FormatFloat, UnusableBitSizeOrPrecisionFailsLast) {
  Value pi = Value::Float64(3.14159);
  // Pairs bit size 16 or precision INT32_MAX with a NULL or a text that is examined later and
  // wins. In the last row nothing else is wrong, so the bit size error shows.
  runCases({
      {"formatFloat", {pi, Value(), I(2), I(16)}, "<nil> <<nil>>"},
      {"formatFloat", {pi, R('f'), Value(), I(16)}, "<nil> <<nil>>"},
      {"formatFloat",
       {pi, R('f'), S("a"), I(16)},
       "error: invalid argument a (type string) for formatFloat"},
      {"formatFloat",
       {pi, S("f"), I(2), I(16)},
       "error: invalid argument f (type string) for formatFloat"},
      {"formatFloat", {pi, Value(), I(INT32_MAX)}, "<nil> <<nil>>"},
      {"formatFloat",
       {pi, S("e"), I(INT32_MAX)},
       "error: invalid argument e (type string) for formatFloat"},
      {"formatFloat", {pi, R('f'), I(2), I(16)}, "error: formatFloat: invalid bit size 16"},
  });
}

// The largest precision allowed is still written in full.
TEST(FormatFloat, TakesTheLargestPrecision) {
  // Must equal kMaxPrecision, which is local to builtinFormatFloat; if the limit there changes,
  // this value has to follow. The test of INT32_MAX above also spells the limit out in its
  // message.
  constexpr int kMax = 1 << 20;
  auto wide = builtinFormatFloat(Args{{Value::Float64(0.5), R('f'), I(kMax)}}, nullptr);
  // Stops the test on an error, since the next line dereferences the result.
  ASSERT_TRUE(wide) << wide.error().Message();
  // The precision counts digits after the point: one 5 and then 1048575 zeros make 1048576.
  EXPECT_EQ(wide->AsString(), "0.5" + std::string(kMax - 1, '0'));
}

// Digits are produced lowest first and reversed at the end: -5 in base 2 yields 1, 0, 1 and then
// '-', read backwards as "-101". INT64_MIN has no positive int64 counterpart, so its row exercises
// the magnitude taken in unsigned arithmetic. 1295 is 35 * 36 + 35, the largest two-digit number
// in base 36. Bases 1 and 37 sit just outside the accepted range of 2 to 36.
TEST(FormatInt, WritesInBase) {
  runCases({
      {"formatInt", {Value::Signed(Kind::Int8, -5), I(2)}, "-101 <string>"},
      {"formatInt",
       {Value::Unsigned(Kind::Uint64, UINT64_MAX), I(16)},
       "ffffffffffffffff <string>"},
      {"formatInt", {Value::Int64(INT64_MIN), I(36)}, "-1y2p0ij32e8e8 <string>"},
      {"formatInt", {Value::Int64(0)}, "0 <string>"},
      {"formatInt", {Value::Signed(Kind::Int16, 1295), I(36)}, "zz <string>"},
      // Every typed integer width.
      {"formatInt", {Value::Signed(Kind::Int32, INT32_MIN), I(16)}, "-80000000 <string>"},
      {"formatInt", {Value::Unsigned(Kind::Uint8, 255), I(2)}, "11111111 <string>"},
      {"formatInt", {Value::Unsigned(Kind::Uint16, 65535), I(8)}, "177777 <string>"},
      {"formatInt", {Value::Unsigned(Kind::Uint32, UINT32_MAX), I(36)}, "1z141z3 <string>"},
      {"formatInt", {Value::Int64(7), Value()}, "<nil> <<nil>>"},
      {"formatInt", {I(255)}, "error: invalid argument 255 (type idealInt) for formatInt"},
      {"formatInt", {Value::Int64(7), I(1)}, "error: formatInt: invalid base 1"},
      {"formatInt", {Value::Int64(7), I(37)}, "error: formatInt: invalid base 37"},
      // The base is taken by its low 32 bits: 2^32 + 16 is 16.
      {"formatInt", {Value::Int64(255), I((int64_t{1} << 32) + 16)}, "ff <string>"},
      {"formatInt",
       {Value::Int64(7), S("2")},
       "error: invalid argument 2 (type string) for formatInt"},
  });
}

// Both parts are first coerced to one kind, and that kind selects the result: float32 gives
// complex64, float64 and the sized integers give complex128, ideal numbers give idealComplex.
// Kinds that still differ produce the "invalid types" error with both parts. Two texts share a
// kind, so they pass that check and fail later as an invalid argument. NULL is tested before
// coercion and therefore wins over a text.
TEST(Complex, BuildsAndTakesApart) {
  // A typed int64 takes an ideal 2 along to its own kind but does not combine with the typed
  // float64 below.
  Value i5 = Value::Int64(5);
  Value f25 = Value::Float64(2.5);
  Value g = Value::Float32(1.5f);
  // UINT64_MAX as a double rounds to 2^64, printed as 1.8446744073709552e+19; read as a signed
  // number it would come out as -1.
  runCases({
      {"complex", {I(1), I(2)}, "(1+2i) <idealComplex>"},
      {"complex", {g, I(1)}, "(1.5+1i) <complex64>"},
      {"complex", {i5, I(2)}, "(5+2i) <complex128>"},
      {"complex", {Value::IdealFloat(0.5), R('a')}, "(0.5+97i) <idealComplex>"},
      {"complex", {i5, f25}, "error: complex(int64(5), float64(2.5)): invalid types"},
      {"complex", {S("a"), i5}, "error: complex(string(\"a\"), int64(5)): invalid types"},
      // Numbers print as their text form, not as expression literals; texts as %q writes them.
      {"complex",
       {Value::Float64(std::nan("")), i5},
       "error: complex(float64(NaN), int64(5)): invalid types"},
      {"complex",
       {Value::Float64(-HUGE_VAL), i5},
       "error: complex(float64(-Inf), int64(5)): invalid types"},
      {"complex",
       {Value::Complex(Kind::Complex128, {1, 2}), f25},
       "error: complex(complex128((1+2i)), float64(2.5)): invalid types"},
      {"complex",
       {Value::IdealRune(233), S("x")},
       "error: complex(idealRune(233), string(\"x\")): invalid types"},
      {"complex", {S("a"), S("b")}, "error: invalid argument a (type string) for complex"},
      {"complex", {Value(), S("b")}, "<nil> <<nil>>"},
      {"complex", {I(1), Value()}, "<nil> <<nil>>"},
      // Two runes, and unsigned parts read as unsigned.
      {"complex", {R('a'), R('b')}, "(97+98i) <idealComplex>"},
      {"complex",
       {Value::Unsigned(Kind::Uint64, UINT64_MAX), Value::Unsigned(Kind::Uint64, 3)},
       "(1.8446744073709552e+19+3i) <complex128>"},
      // A text ending in a backslash as %q writes it, not as an expression literal.
      {"complex", {S("a\\"), i5}, "error: complex(string(\"a\\\\\"), int64(5)): invalid types"},
      {"imag", {Value::Complex(Kind::Complex64, {1, 2})}, "2 <float32>"},
      {"real", {Value::Complex(Kind::Complex64, {1, 2})}, "1 <float32>"},
      {"imag", {Value::Complex(Kind::IdealComplex, {1, 2})}, "2 <float64>"},
      {"imag", {Value::Complex(Kind::Complex128, {1, -3})}, "-3 <float64>"},
      {"real", {Value()}, "<nil> <<nil>>"},
      {"real", {f25}, "error: invalid argument 2.5 (type float64) for real"},
  });
}

// Three checks meet a count in turn. A uint64 of 2^63 fails the int64 limit; INT64_MAX passes that
// one and fails the limit of 2^30 bytes; a value of kind Uint skips the first check and is refused
// by intExpr as a non-integer. Unlike in the other functions tested here, NULL is an error and not
// a NULL result.
TEST(TestGenerators, SameCountSameBytes) {
  runCases({
      {"__testBlob", {I(0)}, "[] <blob>"},
      {"__testString", {I(0)}, " <string>"},
      {"__testBlob", {I(-1)}, "error: invalid LIMIT or OFFSET value -1 (must be non-negative)"},
      {"__testBlob", {Value()}, "error: non-integer expression: <nil> (value of type <nil>)"},
      {"__testString", {S("3")}, "error: non-integer expression: 3 (value of type string)"},
      {"__testBlob",
       {Value::Unsigned(Kind::Uint64, uint64_t{1} << 63)},
       "error: test generator count 9223372036854775808 exceeds 9223372036854775807"},
      {"__testBlob",
       {Value::Unsigned(Kind::Uint64, INT64_MAX)},
       "error: test generator count 9223372036854775807 exceeds 1073741824 bytes"},
      {"__testBlob",
       {Value::Unsigned(Kind::Uint, uint64_t{1} << 63)},
       "error: non-integer expression: 9223372036854775808 (value of type uint)"},
      {"__testBlob",
       {Value::Int64(int64_t{1} << 40)},
       "error: test generator count 1099511627776 exceeds 1073741824 bytes"},
  });
  // The count 3 arrives once as an ideal integer and once as a uint8. Both become the same int64,
  // which is length and seed at once, so blob and text must hold equal bytes.
  auto blob = builtinTestBlob(Args{{I(3)}}, nullptr);
  auto text = builtinTestString(Args{{Value::Unsigned(Kind::Uint8, 3)}}, nullptr);
  ASSERT_TRUE(blob && text);
  ASSERT_EQ(blob->AsBlob().size(), 3u);
  EXPECT_EQ(std::string(blob->AsBlob().begin(), blob->AsBlob().end()), text->AsString());
  // The low bytes of a 64-bit generator seeded by n.
  std::mt19937_64 gen(3);
  // Draws in the same order as the generator under test, one 64-bit draw for each byte. The C++
  // standard fixes the sequence of mt19937_64, so the expected bytes do not depend on the library.
  for (uint8_t b : blob->AsBlob()) EXPECT_EQ(b, static_cast<uint8_t>(gen()));
  auto longer = builtinTestBlob(Args{{I(4)}}, nullptr);
  ASSERT_TRUE(longer);
  // Only the first three bytes are compared, because the different lengths alone would make the
  // blobs unequal. A longer blob is not an extension of a shorter one.
  EXPECT_NE(std::vector<uint8_t>(longer->AsBlob().begin(), longer->AsBlob().begin() + 3),
            blob->AsBlob());  // another seed
}

// Random doubles: the shortest texts read back exactly; 'e' and 'f' at a precision equal printf.
TEST(FormatFloat, AgreesWithStrtodAndPrintf) {
  uint64_t seed = std::random_device{}();
  // Read as a decimal number; a text that does not start with one gives seed 0.
  if (const char* s = std::getenv("ZB_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("seed %llu (set ZB_SEED to repeat)\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> precs(0, 30);
  int failures = 0;
  // The limit is checked once a round and a round can report three failures, so a bad run ends
  // with 10 to 12 of them.
  for (int n = 0; n < 100000 && failures < 10; ++n) {
    // Random bits spread evenly over the exponents, so huge, tiny and negative numbers all turn
    // up, which a uniform range of values would hardly give.
    double x = std::bit_cast<double>(rng());
    // Infinities are covered by the tables above, and NaN would fail the comparison below because
    // it is unequal to itself. Skipped rounds still count towards the 100000.
    if (!std::isfinite(x)) continue;
    std::string g = formatFloatText(x, 'g', -1, 64);
    // Reading the text back must give the same double; this proves that no digit is missing, not
    // that the text is the shortest.
    if (std::strtod(g.c_str(), nullptr) != x) {
      ++failures;
      // Hexadecimal output shows the exact double, so a failure can be reproduced without
      // rounding.
      ADD_FAILURE() << "shortest " << g << " of " << std::hexfloat << x;
    }
    int prec = precs(rng);
    char want[512];
    std::snprintf(want, sizeof want, "%.*e", prec, x);
    if (formatFloatText(x, 'e', prec, 64) != want) {
      ++failures;
      ADD_FAILURE() << "'e' " << prec << " of " << std::hexfloat << x;
    }
    // %f of large magnitudes is long; a narrower sample keeps the run short.
    double y = std::ldexp(x, -std::ilogb(x) + static_cast<int>(rng() % 80) - 40);
    // y keeps the significand of x but has a magnitude from 2^-40 to below 2^40. That is at most
    // 13 digits before the point and 30 after it, so the text fits the buffer.
    std::snprintf(want, sizeof want, "%.*f", prec, y);
    if (formatFloatText(y, 'f', prec, 64) != want) {
      ++failures;
      ADD_FAILURE() << "'f' " << prec << " of " << std::hexfloat << y;
    }
  }
}

}  // namespace
}  // namespace zb::builtin
