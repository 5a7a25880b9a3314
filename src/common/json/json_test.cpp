#include "common/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace common::json {
namespace {

// Every number read from text is a float equal to the correctly rounded value of its decimal.
TEST(Parse, NumbersBecomeCorrectlyRoundedFloats) {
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
    double want = std::strtod(text, nullptr);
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
    const auto& number = v->is_array() ? v->as_array()[0] : *v;
    ASSERT_TRUE(number.is_double()) << r.text;
    EXPECT_EQ(number.get_double(), r.want) << r.text;
    EXPECT_EQ(std::signbit(number.get_double()), std::signbit(r.want)) << r.text;
  }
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
  auto obj = Parse(R"({"\udfff":1})");
  ASSERT_TRUE(obj) << obj.error().Message();
  EXPECT_TRUE(obj->as_object().contains("\xEF\xBF\xBD"));
  EXPECT_FALSE(Parse(R"("\ud80")"));
}

TEST(Parse, NestedNumbersAndLastDuplicateKeyWins) {
  auto v = Parse(R"( {"a":[1,{"b":2}],"a2":{"c":true,"c":null}} )");
  ASSERT_TRUE(v) << v.error().Message();
  const auto& o = v->as_object();
  EXPECT_TRUE(o.at("a").as_array()[0].is_double());
  EXPECT_EQ(o.at("a").as_array()[1].as_object().at("b").as_double(), 2.0);
  EXPECT_EQ(o.at("a2").as_object().size(), 1u);
  EXPECT_TRUE(o.at("a2").as_object().at("c").is_null());
}

TEST(Parse, RejectsWhatIsNotOneDocument) {
  const char* bad[] = {"",     "   ", "{} x",  "{}{}",     "{\"a\":}",
                       "[1,]", "nul", "1e400", "\"\xff\"", "{\"a\":1"};
  for (const char* text : bad) {
    auto v = Parse(text);
    EXPECT_FALSE(v) << "accepted: " << text;
    if (!v) {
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

struct MarshalCase {
  boost::json::value in;
  std::string want;
};

TEST(Marshal, CompactSortedEscapedAndShortest) {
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

TEST(Marshal, FailsOnNaNAndInfinity) {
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

TEST(Integers, TruncatedWithinRangeOrNothing) {
  struct Case {
    boost::json::value in;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
  };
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
      {uint64_t{18446744073709551615u}, 18446744073709551615u, std::nullopt},
      {"3", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label = PlainText(&c.in);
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
  boost::json::value text = "a b", num = 3.9, big = 1e6, yes = true, null = nullptr;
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

}  // namespace
}  // namespace common::json
