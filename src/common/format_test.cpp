#include "common/format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace fmtcheck {

// A record with its own %v and %+v forms, through the extension hook.
struct Pair {
  int a = 0;
  int b = 0;
};

void FormatValue(common::Formatter& f, const Pair& p, char32_t verb) {
  if (verb != 'v') return f.BadVerb(verb);
  f.Pad(f.PlusV() ? common::Sprintf("{A:%d B:%d}", p.a, p.b)
                  : common::Sprintf("{%d %d}", p.a, p.b));
}

std::string FormatTypeName(const Pair&) {
  return "fmtcheck.Pair";
}

// A type that only has a String() member.
struct Point {
  int x = 0;
  int y = 0;
  std::string String() const { return common::Sprintf("(%d,%d)", x, y); }
};

// Bytes with a text form of their own: String() wins over the byte-array form.
struct Digest : std::array<uint8_t, 2> {
  std::string String() const { return "digest"; }
};

}  // namespace fmtcheck

namespace common {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string got;
  std::string_view want;
};

void expectAll(std::initializer_list<Case> cases) {
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << "row " << row;
    ++row;
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(Format, Integers) {
  expectAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%x", std::numeric_limits<int64_t>::min()), "-8000000000000000"},
      {Sprintf("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%08X", 0xBEEFu), "0000BEEF"},
      {Sprintf("%016X", uint64_t{0x1234}), "0000000000001234"},
      {Sprintf("%08X", -1), "-0000001"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%-08d|", 3), "3       |"},
      {Sprintf("%+d|% d|%+d", 5, 5, -5), "+5| 5|-5"},
      {Sprintf("%#x %#X %#o %#b %O", 255, 255, 8, 5, 8), "0xff 0XFF 010 0b101 0o10"},
      {Sprintf("%.3d|%6.3d|%.0d|%3.0d|", 7, 7, 0, 0), "007|   007||   |"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%c|%c", 0x263A, 'A'), "\u263A|A"},
      {Sprintf("%q|%+q|%q", 'x', 0x263A, '\n'), "'x'|'\\u263a'|'\\n'"},
      {Sprintf("%U|%#U", 0x1F600, 'A'), "U+1F600|U+0041 'A'"},
      // The sign's room comes out of a zero-padded width, a blank sign too.
      {Sprintf("% 05d|%+05d", 12, 12), " 0012|+0012"},
      {Sprintf("%#o|%#o", 0, 1), "0|01"},
      // A back quote cannot quote itself.
      {Sprintf("%#q|%#q", '`', 'x'), "'`'|`x`"},
      // At least four hexadecimal digits, more with a larger precision.
      {Sprintf("%.2U|%.6U", 'A', 'A'), "U+0041|U+000041"},
      // Past the last code point there is no character to show beside the number.
      {Sprintf("%#U|%c", uint64_t{0x110000}, 0x800), "U+110000|\u0800"},
  });
}

TEST(Format, TextsAndBytes) {
  std::vector<uint8_t> dead{0xde, 0xad};
  std::vector<uint8_t> hi{'h', 'i'};
  expectAll({
      {Sprintf("%s|%v", "hi", std::string("there")), "hi|there"},
      {Sprintf("%-34s|", "abc"), "abc                               |"},
      {Sprintf("%5s|%-5s|%05s", "ab", "ab", "ab"), "   ab|ab   |000ab"},
      {Sprintf("%.2s|%6s|%5s", "h\u00e9llo", "h\u00e9llo", "h\u00e9llo"),
       "h\u00e9| h\u00e9llo|h\u00e9llo"},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), ""},
      {Sprintf("%x|%X|% x|%#x|% #X", "hi", "hi", "hi\xff", "hi", "hi"),
       "6869|6869|68 69 ff|0x6869|0X68 0X69"},
      {Sprintf("%6x|%-6x|%.1x|%4x|", "hi", "hi", "hi", ""), "  6869|6869  |68|    |"},
      {Sprintf("%x|%X|%v|%s|%q", dead, dead, hi, hi, hi), "dead|DEAD|[104 105]|hi|\"hi\""},
      {Sprintf("%x", std::span<const uint8_t>(dead)), "dead"},
      {Sprintf("%t|%v|%6t|", true, false, true), "true|false|  true|"},
  });
}

TEST(Format, QuotedTextEscapes) {
  expectAll({
      {Sprintf("%q", "a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")"},
      {Sprintf("%q", "\x01\x7f\a\b\f\v"), R"("\x01\x7f\a\b\f\v")"},
      {Sprintf("%q",
               "\xff"
               "a"),
       R"("\xffa")"},
      {Sprintf("%q", "\xe2\x82"), R"("\xe2\x82")"},  // truncated sequence: byte by byte
      {Sprintf("%q", "\u00e9\U0001F600"), "\"\u00e9\U0001F600\""},
      {Sprintf("%+q", "\u00e9\U0001F600"), R"("\u00e9\U0001f600")"},
      {Sprintf("%q", "\u00a0\u0085\u2028\ufeff"), R"("\u00a0\u0085\u2028\ufeff")"},
      {Sprintf("%#q|%#q", "a b", "a`b"), "`a b`|\"a`b\""},
      {Sprintf("%8q|%-8q|%.2q", "ab", "ab", "abc"), "    \"ab\"|\"ab\"    |\"ab\""},
      {Quote("tab\there"), R"("tab\there")"},
      // The shortest and longest encodings at each length's bounds, and a surrogate's bytes.
      {Sprintf("%q|%q", "\u0080", "\xed\xbf\xbf"), R"("\u0080"|"\xed\xbf\xbf")"},
      {Sprintf("%+q", "\U00010000"), R"("\U00010000")"},
      // A byte order mark cannot stand between back quotes; a tab can.
      {Sprintf("%#q|%#q", "\ufeff", "a\tb"), "\"\\ufeff\"|`a\tb`"},
  });
}

TEST(Format, Floats) {
  expectAll({
      {Sprintf("%22.8f|", 3.14159265358979), "            3.14159265|"},
      {Sprintf("%0.2f%%", 12.345), "12.35%"},
      {Sprintf("%f|%.1f|%.0f|%.0f|%.0f", 1.0, 0.05, 0.5, 1.5, 2.5), "1.000000|0.1|0|2|2"},
      {Sprintf("%e|%E|%.2e", 1234.5678, 1234.5678, 0.0), "1.234568e+03|1.234568E+03|0.00e+00"},
      {Sprintf("%g|%g|%G|%.3g|%.2g|%g", 1e6, 1e-7, 1e-7, 1234.0, 100.0, 1e100),
       "1e+06|1e-07|1E-07|1.23e+03|1e+02|1e+100"},
      {Sprintf("%8.3f|%-8.3f|%08.3f|%+.1f|% .1f", -3.14159, -3.14159, -3.14159, 2.0, 2.0),
       "  -3.142|-3.142  |-003.142|+2.0| 2.0"},
      {Sprintf("%08.3f|%+08.2f", 3.14159, 3.14159), "0003.142|+0003.14"},
      {Sprintf("%#g|%#.0f|%#e|%#.3g", 1.0, 1.0, 1.0, 2.0), "1.00000|1.|1.000000e+00|2.00"},
      // %.0g means one digit; a lone zero counts once among %#g's six.
      {Sprintf("%.0g|%.0g|%#g", 1.5, 150.0, 0.0), "2|2e+02|0.00000"},
      {Sprintf("%.3f", 1e300).substr(0, 8), "10000000"},
      {Sprintf("%5.1f|%05v|%+f|%+v|% v|%-6v|", kNaN, kInf, kNaN, kNaN, kNaN, -kInf),
       "  NaN| +Inf|+NaN|NaN| NaN|-Inf  |"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%T|%T", 0.1f, 0.1), "float32|float64"},
  });
}

// The default text of a float: the shortest digits that read back; the exponent form below 1e-4
// and from 1e6 up.
TEST(Format, FloatDefaultText) {
  struct Row {
    double v;
    std::string_view want;
  };
  const Row rows[] = {
      {1e6, "1e+06"},
      {0.5, "0.5"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1e21, "1e+21"},
      {1e20, "1e+20"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-2.5, "-2.5"},
      {123456789, "1.23456789e+08"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {kNaN, "NaN"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Sprintf("%v", r.v), r.want);
    EXPECT_EQ(FormatFloat(r.v), r.want);
  }
  expectAll({
      {FormatFloat(1.5, 'f', -1), "1.5"},
      {FormatFloat(1e21, 'f', -1), "1000000000000000000000"},
      {FormatFloat(0.1, 'e', -1), "1e-01"},
      {FormatFloat(1.0 / 3, 'g', 3), "0.333"},
      {FormatFloat(0.1f, 'g', -1, 32), "0.1"},
      {FormatFloat(0.1f, 'g', -1, 64), "0.10000000149011612"},
  });
}

// Any precision gives the exact decimal digits of the value, correctly rounded, with the zeros
// past the exact expansion written out.
TEST(Format, FloatsAtLargePrecisions) {
  constexpr float kMaxFloat = std::numeric_limits<float>::max();
  expectAll({
      {Sprintf("%.59e", 1.5), "1.50000000000000000000000000000000000000000000000000000000000e+00"},
      {Sprintf("%.60e", 1e-300),
       "1.000000000000000025059091835208759685696146807703705249925342e-300"},
      {Sprintf("%.58E", -2.0 / 3),
       "-6.6666666666666662965923251249478198587894439697265625000000E-01"},
      {Sprintf("%.80e", 5e-324),
       "4.94065645841246544176568792868221372365059802614324764425585682500675507270208752e-324"},
      {Sprintf("%.64e", 0.1f),
       "1.0000000149011611938476562500000000000000000000000000000000000000e-01"},
      {Sprintf("%.65G", -9.276476555305006e-37f),
       "-9.2764765553050056810860128135171151514142394793260418800093000777E-37"},
      {Sprintf("%.60g", 0.1), "0.1000000000000000055511151231257827021181583404541015625"},
      {Sprintf("%.70g", 1e300),
       "1.000000000000000052504760255204420248704468581108159154915854115511802e+300"},
      {Sprintf("%.62G", -1e-310),
       "-9.9999999999999694493275028976919693605773152470381150334840936E-311"},
      {Sprintf("%.61v", 2.0 / 3), "0.66666666666666662965923251249478198587894439697265625"},
      {Sprintf("%.75v", 1e-40f),
       "9.99994610111475958152591905227349949604220526961919185041279068749432712426e-41"},
      {Sprintf("%.58f", 0.1), "0.1000000000000000055511151231257827021181583404541015625000"},
      {Sprintf("%.80f", -1e-5),
       "-0.0000100000000000000008180305391403130954586231382563710212707519531250000000000"
       "0"},
      {Sprintf("%.60f", kMaxFloat),
       "340282346638528859811704183484516925440."
       "000000000000000000000000000000000000000000000000000000000000"},
      // The bad-verb text shows the operand with the verb's flags.
      {Sprintf("%.60d", 1.5), "%!d(float64=1.5)"},
      {FormatFloat(1.5, 'e', 59),
       "1.50000000000000000000000000000000000000000000000000000000000e+00"},
  });
}

// A float32 form rounds its value to a float first.
TEST(Format, Float32FormsRoundToFloat) {
  constexpr double kOverflow = 0x1p128 - 0x1p103;  // halfway between the largest float and 2^128
  expectAll({
      {FormatFloat(0.1, 'e', 10, 32), "1.0000000149e-01"},
      {FormatFloat(0.1, 'g', -1, 32), "0.1"},
      {FormatFloat(1e300, 'g', -1, 32), "+Inf"},
      {FormatFloat(-1e300, 'e', 3, 32), "-Inf"},
      {FormatFloat(kOverflow, 'g', -1, 32), "+Inf"},
      {FormatFloat(std::nextafter(kOverflow, 0.0), 'g', -1, 32), "3.4028235e+38"},
      {FormatFloat(1e-50, 'g', -1, 32), "0"},
      {FormatFloat(-1e-50, 'g', -1, 32), "-0"},
      {FormatFloat(kNaN, 'g', -1, 32), "NaN"},
  });
}

// FormatFloat at every precision agrees with the C library's exact conversion, writes nothing but
// a sign, digits, a point and an exponent, and reads back to the value once it carries enough
// significant digits. COMMON_FORMAT_SEED=<n> replays a run; the seed is printed.
TEST(Format, FloatsAtAnyPrecisionAreExact) {
  const char* env = std::getenv("COMMON_FORMAT_SEED");
  uint64_t seed = env != nullptr ? std::strtoull(env, nullptr, 10) : std::random_device{}();
  std::printf("format seed: %llu (COMMON_FORMAT_SEED=%llu replays it)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  for (int n = 0; n < 3000; ++n) {
    bool float32 = n % 3 == 0;
    double v;
    do {
      uint64_t bits = rng();
      v = float32 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits)))
                  : std::bit_cast<double>(bits);
    } while (!std::isfinite(v));
    const char fmt = "efgE"[rng() % 4];
    const int prec = static_cast<int>(rng() % 801);
    std::string got = FormatFloat(v, fmt, prec, float32 ? 32 : 64);
    SCOPED_TRACE(Sprintf("seed %d: FormatFloat(%v, '%c', %d, %d) = %s", seed, v, fmt, prec,
                         float32 ? 32 : 64, got));

    const char cFormat[] = {'%', '.', '*', fmt, '\0'};
    std::vector<char> want(2000);
    int length = std::snprintf(want.data(), want.size(), cFormat, prec, v);
    ASSERT_EQ(got, std::string_view(want.data(), static_cast<size_t>(length)));
    ASSERT_EQ(got.find_first_not_of("+-.0123456789eE"), std::string::npos);

    // Significant digits shown: for 'f' those after the point plus the whole part's.
    int exponent = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(v))));
    int significant = fmt == 'f' ? prec + exponent : fmt == 'g' ? std::max(prec, 1) : prec + 1;
    if (significant < (float32 ? 10 : 18)) continue;
    if (float32) {
      float back = 0;
      auto res = std::from_chars(got.data(), got.data() + got.size(), back);
      ASSERT_EQ(res.ec, std::errc());
      EXPECT_EQ(back, static_cast<float>(v));
    } else {
      double back = 0;
      auto res = std::from_chars(got.data(), got.data() + got.size(), back);
      ASSERT_EQ(res.ec, std::errc());
      EXPECT_EQ(back, v);
    }
  }
}

// Quoting escapes what is not printable (controls, format characters, other spaces, unassigned
// code points, noncharacters, private use) and keeps letters, marks, numbers, punctuation and
// symbols of every script as they are.
TEST(Format, QuotingEscapesWhatIsNotPrintable) {
  const char32_t escaped[] = {
      0x0600,  0x0601,   0x0602,  0x0603,  0x0604,  0x0605,  0x06DD,  0x070F,
      0x08E2,  0x110BD,  0x110CD, 0x13430, 0x13434, 0x13438, 0x1BCA0, 0x1BCA3,
      0x1D173, 0x1D17A,  0x0378,  0x0EFF,  0x2FFFD, 0xFDD0,  0xFDEF,  0xFFFE,
      0x1FFFF, 0x10FFFF, 0xE000,  0x00AD,  0x2060,  0x3000,  0x2029,  0x0085,
  };
  for (char32_t r : escaped) {
    std::string text = Sprintf("%c", static_cast<uint32_t>(r));
    std::string want = r < 0x10000 ? Sprintf("\"\\u%04x\"", static_cast<uint32_t>(r))
                                   : Sprintf("\"\\U%08x\"", static_cast<uint32_t>(r));
    EXPECT_EQ(Quote(text), want) << Sprintf("%U", static_cast<uint32_t>(r));
    EXPECT_EQ(Sprintf("%q", text), want);
    EXPECT_EQ(Sprintf("%#U", static_cast<uint32_t>(r)), Sprintf("%U", static_cast<uint32_t>(r)));
  }
  // Latin, Greek, Cyrillic, Arabic, Devanagari with a vowel sign, a combining accent, Han, Hangul,
  // a digit of another script, a currency sign, an emoji, Han of the newest extension block.
  const std::string_view kept[] = {
      "\u00e9", "\u03b1\u03b2", "\u0416", "\u0628", "\u0915\u093f", "e\u0301",
      "\u4e2d", "\ud55c",       "\u0667", "\u20ac", "\U0001F600",   "\U00031350",
  };
  for (std::string_view text : kept) {
    EXPECT_EQ(Quote(text), "\"" + std::string(text) + "\"");
  }
  expectAll({
      {Sprintf("%#U", 0xE9), "U+00E9 '\u00e9'"},
      {Sprintf("%q", "a\u0378b"), R"("a\u0378b")"},
      {Sprintf("%+q", "\u00e9"), R"("\u00e9")"},
      {Sprintf("%q", 0x0600), R"('\u0600')"},
      // The last rune of a printable range and the first after it.
      {Sprintf("%q", "\u00ac\u00ad"), "\"\u00ac\\u00ad\""},
  });
}

TEST(Format, WrongMissingAndExtraOperands) {
  expectAll({
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%5d", "hi"), "%!d(string=   hi)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%s", uint64_t{3}), "%!s(uint64=3)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("hi", 1), "hi%!(EXTRA int=1)"},
      {Sprintf("%d", 1, "a", 2.5), "1%!(EXTRA string=a, float64=2.5)"},
      {Sprintf("", nullptr), "%!(EXTRA <nil>)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%!"), "%!!(MISSING)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v|%d", nullptr, nullptr), "<nil>|%!d(<nil>)"},
      {Sprintf("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42), "   42|42   |42   |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", "x", 1), "%!(BADPREC)1"},
      // A negative width from an operand pads on the right, never with zeros; a negative
      // precision is no precision; operand widths past a million and written widths of more
      // than seven digits are refused (the length keeps a failure's message short).
      {Sprintf("%0*d|", -5, 1), "1    |"},
      {Sprintf("%.*d", -1, 5), "%!(BADPREC)5"},
      {Sprintf("%*d", -2000000, 5), "%!(BADWIDTH)5"},
      {std::to_string(Sprintf("%20000000d", 1).size()), "1"},
      {Sprintf("%T %T %T %T %T", 1, "s", 2.0, true, int64_t{1}), "int string float64 bool int64"},
  });
}

TEST(Format, ErrorsDurationsListsAndOwnTypes) {
  fmtcheck::Pair pair{1, 2};
  fmtcheck::Point point{3, 4};
  std::vector<int> ints{1, 2, 3};
  std::vector<std::string> texts{"a", "b"};
  expectAll({
      {Sprintf("%v|%s|%q", Error("boom"), Error("boom"), Error("boom")), "boom|boom|\"boom\""},
      {Sprintf("%d", Error("x")), "%!d(error=x)"},
      {Sprintf("%v|%s|%d|%v", 90s, 500ms, 1ms, 0s), "1m30s|500ms|1000000|0s"},
      {Sprintf("%v|%q|%v|%03d", ints, texts, std::vector<int>{}, ints),
       "[1 2 3]|[\"a\" \"b\"]|[]|[001 002 003]"},
      {Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
      {Sprintf("%T", ints), "[]int"},
      {Sprintf("%v %+v|%8v|", pair, pair, pair), "{1 2} {A:1 B:2}|   {1 2}|"},
      {Sprintf("%d|%T", pair, pair), "%!d(fmtcheck.Pair={1 2})|fmtcheck.Pair"},
      {Sprintf("%v|%s|%-8v|%q", point, point, point, point), "(3,4)|(3,4)|(3,4)   |\"(3,4)\""},
      {Sprintf("%v|%x", fmtcheck::Digest{{1, 2}}, fmtcheck::Digest{{1, 2}}), "digest|646967657374"},
  });
}

TEST(Format, PrintAndPrintln) {
  expectAll({
      // A blank only between two operands that are both not texts.
      {Sprint("a", 1, 2, "b", "c", 3.5, true), "a1 2bc3.5 true"},
      {Sprint(Error("e"), 1), "e 1"},
      {Sprint(1e6, 0.5), "1e+06 0.5"},
      {Sprint(), ""},
      {Sprintln("a", 1, "b"), "a 1 b\n"},
      {Sprintln(), "\n"},
  });
}

}  // namespace
}  // namespace common
