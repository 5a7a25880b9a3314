/*
 * Checks FormatDuration and ParseDuration against tables of text and nanosecond counts, then feeds
 * the output of the first to the second. Many rows sit at the ends of the 64-bit range, where a
 * magnitude of 2^63 is valid only with a minus sign. Refusals are compared by their full message,
 * so rewording one breaks a row.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace common {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Duration, Text) {
  struct Row {
    nanoseconds d;
    std::string_view want;
  };
  // A zero fraction disappears, but zero seconds stay once there are minutes: 60s gives "1m0s".
  // For 8min + 1ns the nine fraction digits give ".000000001" and leave 480 seconds, which split
  // into 0s and 8m.
  const Row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {3300ms, "3.3s"},
      {32s, "32s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Row& r : rows) EXPECT_EQ(FormatDuration(r.d), r.want) << r.d.count();
}

TEST(Duration, ParseAccepts) {
  struct Row {
    std::string_view text;
    nanoseconds want;
  };
  // Terms add up in any order, so "10.5s4m" is 4m10.5s. The repeating third of an hour goes
  // through a double, whose product must come to 20 minutes before the cast truncates it.
  const Row rows[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
  };
  for (const Row& r : rows) {
    auto got = ParseDuration(r.text);
    // Stops the test here on failure, because a failed result holds no value for the next line to
    // read.
    ASSERT_TRUE(got) << r.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), r.want.count()) << r.text;
  }
}

TEST(Duration, ParseRefuses) {
  struct Row {
    std::string_view text;
    std::string_view message;
  };
  // "1.1.1s" lacks a unit rather than being invalid: the number 1.1 ends at the second point,
  // where no unit letters follow. 9223372036854775.808us is exactly 2^63 ns, which passes the
  // checks on each term and is refused only at the end for want of a minus sign.
  const Row rows[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1.1.1s", R"(time: missing unit in duration "1.1.1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
      // 2^64 must not wrap around to zero while its digits are read.
      {"18446744073709551616ns", R"(time: invalid duration "18446744073709551616ns")"},
      // Two terms of 2^63 each: their sum must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Row& r : rows) {
    auto got = ParseDuration(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().Message(), r.message);
  }
}

TEST(Duration, TextReadsBack) {
  // 3601s + 1ns travels as "1h0m1.000000001s", so inner zero fields and the last nanosecond must
  // both survive.
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 999ns, 1500us, 59s, 3601s + 1ns, -7h,
                                                          nanoseconds(kMax), nanoseconds(kMin)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace common
