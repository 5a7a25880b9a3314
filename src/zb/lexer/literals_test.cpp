/*
 * Runs the three literal conversions over tables of cases, one table and one loop per function.
 * Each row pairs a text with either the expected value or a mark that the conversion must fail,
 * and the loop checks the branch that fits. Several rows sit on the two sides of a limit, so a
 * bound that is off by one shows up.
 */
#include "zb/lexer/literals.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::lexer {
namespace {

// Integer texts by their prefix; failures name the text and the cause.
TEST(Literals, ParseUint) {
  // An empty `err` marks a row that must succeed. The octal rows are tight:
  // 01777777777777777777777 is 2^64-1, and 02000000000000000000000 is 2^64, the first value that
  // no longer fits.
  struct Case {
    std::string text;
    uint64_t want;
    std::string err;
  } cases[] = {
      {"0", 0, ""},
      {"012", 10, ""},
      {"0x1F", 31, ""},
      {"0XfF", 255, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, ""},
      {"01777777777777777777777", UINT64_MAX, ""},
      {"18446744073709551616", 0, "parsing \"18446744073709551616\": value out of range"},
      {"02000000000000000000000", 0, "parsing \"02000000000000000000000\": value out of range"},
      {"08", 0, "parsing \"08\": invalid syntax"},
      {"0x", 0, "parsing \"0x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseUintLiteral(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Floats round to nearest; overflow fails, underflow does not.
TEST(Literals, ParseFloat) {
  // 2.4703282292062328e-324 lies just above half the smallest subnormal, so it rounds up to that
  // subnormal, not down to 0. The row 1e999x wants the syntax error: an overflow must not hide
  // trailing text.
  struct Case {
    std::string text;
    double want;
    std::string err;
  } cases[] = {
      {"1.", 1, ""},
      {".5", 0.5, ""},
      {"1e3", 1000, ""},
      {"1.5E+3", 1500, ""},
      {"0.1", 0.1, ""},
      {"1e-999", 0, ""},
      {"2.4703282292062328e-324", 4.9406564584124654e-324, ""},
      {"1.7976931348623157e308", 1.7976931348623157e308, ""},
      {"1e999", 0, "parsing \"1e999\": value out of range"},
      {"1.8e308", 0, "parsing \"1.8e308\": value out of range"},
      {"1x", 0, "parsing \"1x\": invalid syntax"},
      {"1e999x", 0, "parsing \"1e999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseFloatLiteral(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      // Exact comparison without a tolerance: a result one unit off in the last place fails.
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The quoting rules: escapes by quote kind, exact digit counts, one character in apostrophes.
TEST(Literals, Unquote) {
  struct Case {
    std::string quoted;
    std::string want;  // "!" for a failure
  } cases[] = {
      {"\"\"", ""},
      {"\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\"", "\a\b\f\n\r\t\v\\\""},
      {"\"\\101\\x41\\u0041\\U00000041\"", "AAAA"},
      {"\"\\xff\\377\"", "\xff\xff"},
      {"\"\\uDFFF\"", "\xef\xbf\xbd"},
      {"\"\\UFFFFFFFF\"", "!"},
      {"\"\\0\"", "!"},
      {"\"\\u12\"", "!"},
      {"\"\\'\"", "!"},
      {"\"a\nb\"", "!"},
      {"\"a\"b\"", "!"},
      {"'\\''", "'"},
      {"'\\\"'", "!"},
      {"'ab'", "!"},
      {"'\\x41\\x42'", "!"},
      {"''", "!"},
      {"'\n'", "!"},
      {"'\xe2\x82\xac'", "\xe2\x82\xac"},
      {"`a\\n\r\n`", "a\\n\n"},
      {"`a`b`", "!"},
      {"\"\\u0000\\U0010FFFF\"", std::string("\0\xf4\x8f\xbf\xbf", 5)},
      {"\"", "!"},
      {"\"ab", "!"},
      {"xabx", "!"},
  };
  for (const auto& c : cases) {
    auto got = Unquote(c.quoted);
    // Since "!" means failure, no row can expect "!" as decoded text.
    if (c.want == "!") {
      ASSERT_FALSE(got.has_value()) << c.quoted;
      EXPECT_EQ(got.error().Message(), "invalid syntax");
    } else {
      ASSERT_TRUE(got.has_value()) << c.quoted;
      EXPECT_EQ(*got, c.want) << c.quoted;
    }
  }
}

}  // namespace
}  // namespace zb::lexer
