/*
 * Checks ledger time in both directions: count to text and back, instant to count and back. It
 * also covers independence from the local time zone, the exact error for each kind of malformed
 * text, and wrapping on both sides of the 32-bit range.
 */
#include "chain/data/ledger_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace chain::data {
namespace {

using std::chrono::system_clock;

TEST(TavrinTime, TextForms) {
  // 59 days are January's 31 plus 28, which lands on February 29. The last row is the largest
  // count there is.
  struct Case {
    uint32_t t;
    std::string_view text, shortText;
  } cases[] = {
      {0, "2000-Jan-01 00:00:00", "00:00:00"},
      {86399, "2000-Jan-01 23:59:59", "23:59:59"},
      {86400, "2000-Jan-02 00:00:00", "00:00:00"},
      {59 * 86400, "2000-Feb-29 00:00:00", "00:00:00"},  // 2000 is a leap year
      {60 * 86400, "2000-Mar-01 00:00:00", "00:00:00"},
      {734654000, "2023-Apr-12 22:33:20", "22:33:20"},
      {UINT32_MAX, "2136-Feb-07 06:28:15", "06:28:15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TavrinTime t{c.t};
    EXPECT_EQ(t.String(), c.text);
    EXPECT_EQ(t.Short(), c.shortText);
    // A nonzero start means the row for count 0 also proves that SetString wrote the value.
    TavrinTime read{12345};
    ASSERT_TRUE(read.SetString(c.text));
    EXPECT_EQ(read.T, c.t);
  }
}

TEST(TavrinTime, TextIgnoresLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  // Makes the C library take up the changed TZ.
  tzset();
  EXPECT_EQ(TavrinTime{0}.String(), "2000-Jan-01 00:00:00");
  TavrinTime t;
  // Read as New York time, this midnight would be five hours later in UTC and give 104400.
  ASSERT_TRUE(t.SetString("2000-Jan-02 00:00:00"));
  EXPECT_EQ(t.T, 86400u);
  // A variable that was unset must be removed again, since an empty TZ is not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TavrinTime, ParseFailuresLeaveValueUnchanged) {
  // The first four rows fail on length or separators; the fourth has the right 20 characters but
  // no space at position 11. The later rows pass that check and each break one field.
  struct Case {
    std::string_view text, reason;
  } cases[] = {
      {"2000-01-02 00:00:00", "want the form 2000-Jan-01 00:00:00"},  // numeric month
      {"", "want the form 2000-Jan-01 00:00:00"},
      {"2000-Jan-02 00:00:00 ", "want the form 2000-Jan-01 00:00:00"},
      {"2000-Jan-2 00:00:000", "want the form 2000-Jan-01 00:00:00"},
      {"20x0-Jan-02 00:00:00", "bad year"},
      {"2000-jan-02 00:00:00", "bad month name"},
      {"2000-Feb-30 00:00:00", "day out of range"},
      {"2001-Feb-29 00:00:00", "day out of range"},
      {"2000-Jan-00 00:00:00", "day out of range"},
      {"2000-Jan-02 24:00:00", "hour out of range"},
      {"2000-Jan-02 00:60:00", "minute out of range"},
      {"2000-Jan-02 00:00:60", "second out of range"},
      {"2000-Jan-02 00:00:+1", "second out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An arbitrary start value that must survive the failed parse.
    TavrinTime t{777};
    auto r = t.SetString(c.text);
    // Must stop the test here, because the next check reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "bad ledger time \"" + std::string(c.text) + "\": " + std::string(c.reason));
    EXPECT_EQ(t.T, 777u);
  }
}

TEST(TavrinTime, FromInstantTruncatesAndWraps) {
  system_clock::time_point epoch{std::chrono::seconds(946684800)};
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The rows sit around the edges: fractions are dropped on both sides of the epoch, one whole
  // second before it wraps to the maximum, and 2^32 seconds after it comes back to 0.
  struct Case {
    system_clock::time_point instant;
    uint32_t t;
  } cases[] = {
      {epoch, 0},
      {epoch + milliseconds(500), 0},
      {epoch + milliseconds(1999), 1},
      {epoch - milliseconds(500), 0},  // toward zero, not down
      {epoch - seconds(1), UINT32_MAX},
      {epoch + seconds(int64_t(1) << 32), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavrinTime::FromInstant(c.instant).T, c.t);
  }
  EXPECT_EQ(TavrinTime{86400}.Time(), epoch + seconds(86400));
  // A year before the epoch wraps the same way when read from text.
  TavrinTime before;
  ASSERT_TRUE(before.SetString("1999-Dec-31 23:59:59"));
  EXPECT_EQ(before.T, UINT32_MAX);
}

TEST(TavrinTime, NowIsTheClockInLedgerSeconds) {
  // The two outer readings bracket Now(), so no exact time is needed. This relies on the clock not
  // being set back in between.
  auto low = TavrinTime::FromInstant(system_clock::now());
  auto now = TavrinTime::Now();
  auto high = TavrinTime::FromInstant(system_clock::now());
  EXPECT_LE(low, now);
  EXPECT_LE(now, high);
  TavrinTime t;
  t.SetUint32(42);
  EXPECT_EQ(t.Uint32(), 42u);
}

}  // namespace
}  // namespace chain::data
