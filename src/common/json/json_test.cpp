/*
 * Checks the JSON reader and writer against hand-written expectations and against second
 * implementations kept in the tests. Reading is covered first: number rounding, surrogate mending,
 * nesting depth, and where Parse, ParseFirst, Validate and Unquote agree or differ. Writing
 * follows, with fixed tables plus random texts and numbers compared with a plain byte-wise encoder
 * and a formatter that has no integer shortcut. The last tests cover integer conversion, log text
 * and indented output. Results are tested for success before their value is read, mostly with
 * ASSERT, because a failed Result holds no value to compare.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/format.h"

namespace common::json {
namespace {

// Every number read from text is a float equal to the correctly rounded value of its decimal.
TEST(Parse, NumbersBecomeCorrectlyRoundedFloats) {
  // Several rows are integers that the parser reports as int64 or uint64, so they prove that
  // pushNumber rereads the text as a float. 9007199254740993 is 2^53 + 1, halfway between two
  // floats, and rounds to the even one, 9007199254740992; 18446744073709551615 rounds up to 2^64.
  const char* texts[] = {"0",
                         "-0",
                         "7",
                         "-42",
                         "3.9",
                         "9007199254740993",
                         "18446744073709551615",
                         "123456789012345678901234567890",
                         "0.30000000000000004",
                         "1.7976931348623157e308",
                         "5e-324",
                         "2.2250738585072011e-308",
                         "1E+2"};
  for (const char* text : texts) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().Message();
    ASSERT_TRUE(v->is_double()) << text;
    // strtod reads the same text without going through the parser, so the expected value does not
    // depend on the code under test.
    double want = std::strtod(text, nullptr);
    // -0.0 and 0.0 compare equal, so the sign of "-0" has to be checked apart from the value.
    EXPECT_EQ(std::signbit(v->get_double()), std::signbit(want)) << text;
    EXPECT_EQ(v->get_double(), want) << text;
  }
}

// A number below half the smallest subnormal is valid JSON whose correctly rounded value is a
// zero of its sign; one beyond the largest float has no value and is refused.
TEST(Parse, NumbersThatUnderflowReadAsZero) {
  struct Row {
    const char* text;
    double want;
  };
  // Half the smallest subnormal lies between the fourth and fifth rows, so ...327e-324 becomes
  // zero and ...328e-324 becomes 5e-324. The long integer row has 30 digits, so its leading digit
  // stands at exponent 29 - 360 = -331 and belowSmallestFloat answers true. In the last row no
  // digit is nonzero, so belowSmallestFloat would answer false and the signed zero has to come
  // from std::from_chars itself.
  const Row rows[] = {
      {"2e-324", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", 5e-324},
      {"0.00000000001e-320", 0.0},
      {"123456789012345678901234567890e-360", 0.0},
      {"1e-2147483647", 0.0},
      {"[-0.0000e-500]", -0.0},
  };
  for (const Row& r : rows) {
    auto v = Parse(r.text);
    ASSERT_TRUE(v) << r.text << ": " << v.error().Message();
    // One row wraps its number in an array, so the number to check is that array's first element.
    const auto& number = v->is_array() ? v->as_array()[0] : *v;
    ASSERT_TRUE(number.is_double()) << r.text;
    EXPECT_EQ(number.get_double(), r.want) << r.text;
    EXPECT_EQ(std::signbit(number.get_double()), std::signbit(r.want)) << r.text;
  }
  // The last text has an exponent that would fit by itself; its many integer digits push the value
  // past the largest float. This is why belowSmallestFloat adds the digit position to the exponent
  // before it looks at the sign.
  for (const char* text : {"1e309", "-1e400", "1000000000000000000000e300"}) {
    EXPECT_FALSE(Parse(text)) << text;
  }
}

// A UTF-16 escape that is not half of a surrogate pair reads as U+FFFD; pairs and escaped
// backslashes are left alone.
TEST(Parse, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Row {
    const char* text;
    std::string_view want;
  };
  const Row rows[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\uDBFFx")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\udc00\udc00")", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // two low halves are no pair
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\\xEF\xBF\xBD"},
  };
  for (const Row& r : rows) {
    auto v = Parse(r.text);
    ASSERT_TRUE(v) << r.text << ": " << v.error().Message();
    EXPECT_EQ(std::string_view(v->as_string()), r.want) << r.text;
  }
  // The mending works on the raw text before parsing, so it reaches object keys as well as string
  // values.
  auto obj = Parse(R"({"\udfff":1})");
  ASSERT_TRUE(obj) << obj.error().Message();
  EXPECT_TRUE(obj->as_object().contains("\xEF\xBF\xBD"));
  // With three hex digits the escape is not recognised by replaceLoneSurrogates, so it reaches the
  // parser unchanged and is refused there.
  EXPECT_FALSE(Parse(R"("\ud80")"));
}

TEST(Parse, NestedNumbersAndLastDuplicateKeyWins) {
  auto v = Parse(R"( {"a":[1,{"b":2}],"a2":{"c":true,"c":null}} )");
  ASSERT_TRUE(v) << v.error().Message();
  const auto& o = v->as_object();
  EXPECT_TRUE(o.at("a").as_array()[0].is_double());
  EXPECT_EQ(o.at("a").as_array()[1].as_object().at("b").as_double(), 2.0);
  // Both members named "c" are pushed on the value stack; building the object keeps one entry,
  // with the later value.
  EXPECT_EQ(o.at("a2").as_object().size(), 1u);
  EXPECT_TRUE(o.at("a2").as_object().at("c").is_null());
}

TEST(Parse, RejectsWhatIsNotOneDocument) {
  // The inputs fail at different stages: "{} x" and "{}{}" parse and are then refused for what
  // follows, 1e400 is refused in pushNumber, and the rest are refused by the parser as empty, cut
  // short or malformed.
  const char* bad[] = {"",     "   ", "{} x",  "{}{}",     "{\"a\":}",
                       "[1,]", "nul", "1e400", "\"\xff\"", "{\"a\":1"};
  for (const char* text : bad) {
    auto v = Parse(text);
    EXPECT_FALSE(v) << "accepted: " << text;
    if (!v) {
      // rfind with position 0 can match nowhere but at the start, so this is a prefix test; the
      // rest of the message comes from the library and is left open.
      EXPECT_EQ(v.error().Message().rfind("json: ", 0), 0u) << v.error().Message();
    }
  }
}

TEST(Parse, RefusesDeepNesting) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(Parse(deep));
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_TRUE(Parse(fine));
}

// Nesting is refused from one level past the limit on, by Parse and Validate alike.
TEST(Parse, NestingLimitIsExact) {
  // Builds `depth` opening brackets followed by as many closing ones, so the innermost array is
  // empty and the depth is exactly the argument.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(512)));
  EXPECT_TRUE(Validate(nested(512)));
  EXPECT_FALSE(Parse(nested(513)));
  EXPECT_FALSE(Validate(nested(513)));
}

// Validate accepts what Parse accepts and nothing after it.
TEST(Validate, OneDocumentOnly) {
  EXPECT_TRUE(Validate(" [1, {\"a\": null}] "));
  // "{} x" and "[1] [2]" start with a complete value, so they fail on the check that the parser
  // used up the whole text. The empty text and the unterminated string fail because write_some is
  // told that no more input will come.
  for (std::string_view text : {"", "{} x", "[1] [2]", "{\"a\":}", "\"a"}) {
    EXPECT_FALSE(Validate(text)) << text;
  }
}

// Plain texts are taken as they stand, everything else as Parse reads it.
TEST(Unquote, PlainAndEscapedTexts) {
  // value_or turns a failure into "?", which no row expects, so an error shows up as a mismatch.
  // The first two rows take the shortcut that copies the inside of the quotes; an empty inside
  // counts as plain.
  EXPECT_EQ(Unquote(R"("plain text")").value_or("?"), "plain text");
  EXPECT_EQ(Unquote(R"("")").value_or("?"), "");
  // A backslash rules out the shortcut, and so does a raw byte from 0x80 as in the next row; both
  // go through Parse, which decodes escapes and checks the UTF-8.
  EXPECT_EQ(Unquote(R"("a\"b\u00e9")").value_or("?"), "a\"b\u00e9");
  EXPECT_EQ(Unquote("\"\u00e9\"").value_or("?"), "\u00e9");
  // The first text begins and ends with a quote but has another inside, so a test of the two ends
  // alone would wrongly accept it. A single quote character is shorter than two bytes and must not
  // be taken as both the opening and the closing one.
  for (std::string_view text : {"\"a\"b\"", "\"tab\there\"", "\"", "plain"}) {
    EXPECT_FALSE(Unquote(text)) << text;
  }
  // "5" is valid JSON, so the failure comes from the kind check after Parse, and the message names
  // the kind through KindName.
  auto number = Unquote("5");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Message(), "json: not a string: number");
}

struct MarshalCase {
  boost::json::value in;
  std::string want;
};

TEST(Marshal, CompactSortedEscapedAndShortest) {
  // The floats sit on the edges of the exponent form: 1e20 and 1e-6 are written out, 1e21 and 1e-7
  // are not. FormatFloat gives "1e-07", from which the zero is dropped, while the exponent of
  // 1.5e-10 has no leading zero and stays. "Alpha" precedes "alpha" because uppercase letters have
  // smaller byte values, and the nested object is sorted too.
  const MarshalCase cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {int64_t{-5}, "-5"},
      {5.0, "5"},
      {-0.0, "-0"},
      {3.9, "3.9"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e300, "-2.5e+300"},
      {"a\"b\\c\n\t\x01<>&", R"("a\"b\\c\n\t\u0001\u003c\u003e\u0026")"},
      {"\u00e9\u2028\u2029\U0001F600", "\"\u00e9\\u2028\\u2029\U0001F600\""},
      {"\xff"
       "a"
       "\xc3",
       R"("\ufffda\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {boost::json::array{1.0, "x", nullptr}, R"([1,"x",null])"},
      {boost::json::object{
           {"zeta", 1.0}, {"Alpha", 2.0}, {"alpha", boost::json::object{{"b", 1.0}, {"a", 2.0}}}},
       R"({"Alpha":2,"alpha":{"a":2,"b":1},"zeta":1})"},
      {boost::json::object{}, "{}"},
      {boost::json::array{}, "[]"},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.in);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

// Every byte a text can hold, alone and between plain runs: the escapes, control characters,
// DEL kept as it is, and each kind of malformed UTF-8 replaced byte by byte.
TEST(Marshal, TextEscapesByteForByte) {
  struct Row {
    std::string_view in;
    std::string_view want;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain text, no escapes", R"("plain text, no escapes")"},
      {std::string_view("a\0b", 3), R"("a\u0000b")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"\"\\/", R"("\"\\/")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\b\f\n\r\t\v", R"("\b\f\n\r\t\u000b")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // four bytes, at the end
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF, the last code point
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},  // line and paragraph separators
      {"\x80", R"("\ufffd")"},                                // a lone continuation byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"ab\xe2\x82", R"("ab\ufffd\ufffd")"},  // cut short at the end
      {"\xe2\x82x\xe2\x82\xac", "\"\\ufffd\\ufffdx\xe2\x82\xac\""},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
  };
  for (const Row& r : rows) {
    // The text already in `out` shows that AppendQuoted adds to the string and does not replace
    // it.
    std::string out = "prefix:";
    AppendQuoted(out, r.in);
    EXPECT_EQ(out, "prefix:" + std::string(r.want)) << testing::PrintToString(std::string(r.in));
    auto marshalled = Marshal(boost::json::value(boost::json::string(r.in)));
    ASSERT_TRUE(marshalled);
    EXPECT_EQ(*marshalled, r.want);
  }
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  std::string out;
  AppendQuoted(out, controls);
  EXPECT_EQ(out, R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                 R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
                 R"(\u001d\u001e\u001f")");
}

// The encoder as it was first written, one byte at a time: the text encoder must put out exactly
// what it did.
std::string referenceQuote(std::string_view s) {
  auto escape = [](std::string& out, uint32_t c) {
    out += "\\u";
    // Writes four hex digits, highest first: for 0x2028 the shifts 12, 8, 4 and 0 give 2, 0, 2 and
    // 8.
    for (int shift = 12; shift >= 0; shift -= 4) out += "0123456789abcdef"[(c >> shift) & 0xF];
  };
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          escape(out, c);
          break;
        default:
          if (c < 0x20)
            escape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Drops the length marker from the lead byte: E2 has n = 3, the mask is 0x0F and 2 remains.
    // With n = 0 the result is meaningless, but `valid` is then false and cp is not used.
    uint32_t cp = c & (0x7F >> n);
    bool valid = n != 0 && c <= 0xF4 && s.size() - i >= n;
    // `valid` is tested before each read, so a sequence cut short by the end of the text is not
    // read past its end.
    for (size_t k = 1; valid && k < n; ++k) {
      auto b = static_cast<uint8_t>(s[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n; anything lower is an overlong form.
    // The first two entries are fillers, as n is 0, 2, 3 or 4, and for 0 the test below stops at
    // !valid.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += "\\ufffd";
      // Moves on by one byte, not n, so a good character right after a broken sequence is kept: E2
      // 82 'x' gives two replacements and then x.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      escape(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + '"';
}

// Random texts from pieces that matter to the encoder (plain runs of every length, escapes,
// controls, valid and broken UTF-8) give the same bytes as the reference encoder.
TEST(Marshal, TextMatchesByteAtATimeEncoder) {
  // Broken pieces can join with their neighbours into valid characters: C3 followed by the piece
  // 80 is a good two-byte sequence. Such joins are what a table of single cases would miss.
  const std::string_view pieces[] = {"a",
                                     "plain",
                                     "0123456789abcdefghijklmnop",
                                     "\"",
                                     "\\",
                                     "<",
                                     ">",
                                     "&",
                                     "\n",
                                     "\t",
                                     "\b",
                                     "\x01",
                                     "\x1f",
                                     "\x7f",
                                     std::string_view("\0", 1),
                                     "\xc3\xa9",
                                     "\xe2\x82\xac",
                                     "\xf0\x9f\x98\x80",
                                     "\xe2\x80\xa8",
                                     "\xe2\x80\xa9",
                                     "\x80",
                                     "\xc3",
                                     "\xe2\x82",
                                     "\xf0\x9f",
                                     "\xc0\x80",
                                     "\xed\xa0\x80",
                                     "\xf4\x90\x80\x80",
                                     "\xff"};
  // The fixed seed makes the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Zero to eleven pieces; zero gives the empty text.
    int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) {
      if (rng() % 4 == 0) {
        text += static_cast<char>(rng() % 256);  // any byte at all
      } else {
        text += pieces[rng() % std::size(pieces)];
      }
    }
    std::string got;
    AppendQuoted(got, text);
    ASSERT_EQ(got, referenceQuote(text)) << testing::PrintToString(text);
  }
}

// Numbers as the float formatter writes them: whole numbers too (of every size up to 2^53 and
// past it), integer kinds at their limits, and objects of every size in key order.
TEST(Marshal, NumbersAndObjectsOfEverySize) {
  // Follows the same rules as appendFloat but without its integer shortcut, so equal output shows
  // that the shortcut writes the same digits as the formatter.
  auto reference = [](double d) {
    double m = std::fabs(d);
    if (m != 0 && (m < 1e-6 || m >= 1e21)) {
      std::string t = FormatFloat(d, 'e', -1);
      size_t n = t.size();
      // "1e-07" has five characters, with 'e', '-' and '0' at indices 1, 2 and 3, so index 3 is
      // erased and "1e-7" remains. "1e-10" has a '1' there and is left alone.
      if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
      return t;
    }
    return FormatFloat(d, 'f', -1);
  };
  // 9007199254740991 is the last whole number the shortcut takes, and 9007199254740992, which is
  // 2^53, the first it leaves to the formatter. 0.5 and 4503599627370495.5 have fractions and must
  // not be cut to integers.
  std::vector<double> numbers = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 0.5,
                                 -0.5,
                                 1.5,
                                 999999.0,
                                 1e15,
                                 1e16,
                                 1e20,
                                 1e21,
                                 9007199254740991.0,
                                 9007199254740992.0,
                                 -9007199254740991.0,
                                 9007199254740994.0,
                                 4503599627370495.5,
                                 2147483648.0,
                                 736000000.0,
                                 0.999999999999};
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    // Shifting by 0 to 63 bits spreads the values over different digit counts; unshifted random
    // numbers would nearly all be huge.
    int64_t whole = static_cast<int64_t>(rng() >> (rng() % 64));
    numbers.push_back(static_cast<double>(k % 2 ? whole : -whole));
    uint64_t bits = rng();
    double any;
    // Copies random bits into a double, which reaches subnormals and extreme exponents. NaN and
    // infinities are skipped because Marshal fails on them.
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) numbers.push_back(any);
  }
  for (double d : numbers) {
    auto got = Marshal(boost::json::value(d));
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, reference(d)) << FormatFloat(d, 'g', 17);
  }
  for (int64_t i : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    EXPECT_EQ(*Marshal(boost::json::value(i)), std::to_string(i));
  }
  EXPECT_EQ(*Marshal(boost::json::value(uint64_t{0})), "0");

  // encodeObject sorts up to 32 members in an array on the stack and more in a vector, so 31, 32
  // and 33 cover both sides of that switch.
  for (size_t size : {1, 2, 31, 32, 33, 100}) {
    std::vector<std::string> keys;
    for (size_t k = 0; k < size; ++k) keys.push_back("k" + std::to_string(rng() % 100000));
    boost::json::object obj;
    std::map<std::string, int64_t> sorted;  // the last value of a repeated key wins in both
    for (size_t k = 0; k < keys.size(); ++k) {
      obj[keys[k]] = static_cast<int64_t>(k);
      sorted[keys[k]] = static_cast<int64_t>(k);
    }
    std::string want = "{";
    for (const auto& [key, value] : sorted) {
      // A size above 1 means that something follows the opening brace, so a comma is due.
      if (want.size() > 1) want += ',';
      want += '"' + key + "\":" + std::to_string(value);
    }
    want += '}';
    auto got = Marshal(obj);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << size;
  }
}

TEST(Marshal, FailsOnNaNAndInfinity) {
  // The bad number sits in an array inside an object, so the error has to travel back through both
  // nested encode calls.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto got = Marshal(boost::json::object{{"a", boost::json::array{d}}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("json: unsupported value: ", 0), 0u);
  }
}

TEST(Marshal, ParseOfMarshalGivesTheSameText) {
  const char* text =
      R"({"a":[1,2.5,-0.001,1e-7,1e+21],"b":{"c":"\u003c\u2028","d":null,"e":false},"f":""})";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  auto once = Marshal(*v);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, text);
}

// The first value is read as Parse reads a whole document (its nesting limit and mended
// surrogates included), whatever follows it; a text that does not start with a whole value fails
// as Parse fails.
TEST(ParseFirst, ReadsTheFirstValueAsParseDoes) {
  // The bracket rows with 32 and 33 levels straddle Boost.JSON's default depth limit, and 512 is
  // the limit set in parseOptions; ParseFirst must use that one too. The comment row is refused
  // because comments are off by default in the parse options.
  std::vector<std::string> texts = {
      R"({"id":1,"method":"m","params":[]})",
      R"({"id":1} trailing)",
      R"({"a":1}{"b":2})",
      "  [1, 2.5e3, -0, true, null] ,",
      R"("text \u00e9 \ud800")",
      "123abc",
      "1e999",
      "",
      "   ",
      "{",
      R"({"a":})",
      "nul",
      "\"\xff\"",
      "[1,]",
      "// comment\n1",
      std::string(32, '[') + std::string(32, ']') + "x",
      std::string(33, '[') + std::string(33, ']') + "x",
      std::string(512, '[') + std::string(512, ']') + "x",
  };
  const std::string_view atoms[] = {"{",    "}",     "[",         "]",       ",",
                                    ":",    "\"k\"", "1",         "-2.5e-3", "true",
                                    "null", " ",     "\"\\u12\"", "x",       "\"\xc3\xa9\""};
  std::mt19937 rng(5);
  for (int k = 0; k < 5000; ++k) {
    std::string text;
    for (int n = static_cast<int>(rng() % 10); n > 0; --n) text += atoms[rng() % std::size(atoms)];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto whole = Parse(text);
    auto first = ParseFirst(text);
    if (whole) {
      ASSERT_TRUE(first);
      EXPECT_EQ(*first, *whole);
      // The added text makes the whole invalid for Parse, so success shows that ParseFirst stops
      // after the first value.
      auto followed = ParseFirst(text + " x}");
      ASSERT_TRUE(followed);
      EXPECT_EQ(*followed, *whole);
    } else if (whole.error().Message() == "json: extra data") {
      // Parse reports extra data after the parser has finished a value without error, so
      // ParseFirst must succeed on the same text.
      EXPECT_TRUE(first);
    } else {
      ASSERT_FALSE(first);
      // Here the first value itself is bad, so both must stop at the same error.
      EXPECT_EQ(first.error().Message(), whole.error().Message());
    }
  }
}

TEST(Integers, TruncatedWithinRangeOrNothing) {
  struct Case {
    boost::json::value in;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
  };
  // -0.5 fits an unsigned target because truncation gives 0, while -1.0 does not. 2^63 is one past
  // INT64_MAX, so it converts to unsigned but not to signed, and -2^63 the other way round. A
  // string that holds digits is not a number and gives nothing.
  const Case cases[] = {
      {3.9, 3, 3},
      {-3.9, std::nullopt, -3},
      {-0.5, 0, 0},
      {-1.0, std::nullopt, -1},
      {18446744073709549568.0, 18446744073709549568u, std::nullopt},  // the largest below 2^64
      {18446744073709551616.0, std::nullopt, std::nullopt},           // 2^64
      {9223372036854775808.0, 9223372036854775808u, std::nullopt},    // 2^63
      {-9223372036854775808.0, std::nullopt, INT64_MIN},
      {std::nan(""), std::nullopt, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
      {int64_t{-7}, std::nullopt, -7},
      {int64_t{0}, 0, 0},
      {uint64_t{9223372036854775807u}, 9223372036854775807u, INT64_MAX},
      {uint64_t{18446744073709551615u}, 18446744073709551615u, std::nullopt},
      {"3", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label = PlainText(&c.in);
    // Two empty optionals compare equal and an empty one differs from one that holds 0, so
    // "nothing" and zero are told apart.
    EXPECT_EQ(ToUint64(c.in), c.u) << label;
    EXPECT_EQ(ToInt64(c.in), c.i) << label;
  }
}

TEST(PlainText, EachKind) {
  boost::json::value nested = boost::json::object{{"b", 1.0}, {"a", "x"}};
  boost::json::value nan = std::nan("");
  struct Case {
    const boost::json::value* in;
    std::string want;
  };
  // The cases hold pointers, so these values must be named variables that live until the loop is
  // done.
  boost::json::value text = "a b", num = 3.9, big = 1e6, yes = true, null = nullptr;
  // The first row is a null pointer and the second points to a JSON null; both read "<nil>". 1e6
  // takes the default float text, unlike Marshal, which would write 1000000, and NaN is written
  // where Marshal would fail.
  const Case cases[] = {{nullptr, "<nil>"},
                        {&null, "<nil>"},
                        {&text, "a b"},
                        {&num, "3.9"},
                        {&big, "1e+06"},
                        {&yes, "true"},
                        {&nested, R"({"a":"x","b":1})"},
                        {&nan, "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(PlainText(c.in), c.want);
}

TEST(Indented, OneLinePerMemberInEitherKeyOrder) {
  // Integers stay integers here: boost::json's own parser, not Parse.
  const boost::json::value v =
      boost::json::parse(R"({"b":[1,{},[]],"a":{"d":"x\"y","c":true},"e":null})");
  // The empty object and list stay on one line because they fall through to
  // boost::json::serialize. The 1 is an int64 here; boost would write a double 1.0 in exponent
  // form.
  EXPECT_EQ(Indented(v, "\t", KeyOrder::kAsIs),
            "{\n"
            "\t\"b\": [\n\t\t1,\n\t\t{},\n\t\t[]\n\t],\n"
            "\t\"a\": {\n\t\t\"d\": \"x\\\"y\",\n\t\t\"c\": true\n\t},\n"
            "\t\"e\": null\n"
            "}");
  // Sorting applies at each level, so "c" now precedes "d" in the inner object, while list
  // elements keep their order.
  EXPECT_EQ(Indented(v, "  ", KeyOrder::kSorted),
            "{\n"
            "  \"a\": {\n    \"c\": true,\n    \"d\": \"x\\\"y\"\n  },\n"
            "  \"b\": [\n    1,\n    {},\n    []\n  ],\n"
            "  \"e\": null\n"
            "}");
  // A value with no members adds no lines, so neither the unit nor the key order has an effect.
  EXPECT_EQ(Indented(boost::json::value("s"), "  ", KeyOrder::kSorted), "\"s\"");
  EXPECT_EQ(Indented(boost::json::object{}, "  ", KeyOrder::kSorted), "{}");
  EXPECT_EQ(Indented(boost::json::array{}, "\t", KeyOrder::kAsIs), "[]");
}

}  // namespace
}  // namespace common::json
