/*
 * Converts between a 32-bit count of ledger seconds, system clock instants and UTC text. Printing
 * shifts the count to Unix seconds, then splits it into a day number, which becomes a calendar
 * date, and a second of the day. Parsing checks each fixed-width field, turns the date back into a
 * day number and stores the count last. All calendar work is plain integer arithmetic, so the
 * machine's time zone plays no part.
 */
#include "chain/data/ledger_time.h"

#include <array>

#include "common/format.h"

namespace chain::data {
namespace {

constexpr int64_t kEpochUnixSeconds = 946684800;
constexpr int64_t kSecondsPerDay = 86400;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
int64_t daysFromCivil(Civil c) {
  // Years are counted from March, which puts a leap day at the very end of a year. For 2000-01-01,
  // y is 1999, era 4, yoe 399, doy 306 and doe 146037, which gives day 10957, and 10957 * 86400 is
  // 946684800.
  int64_t y = c.year - (c.month <= 2);
  // Division truncates toward zero, so negative years are shifted first to round down to their
  // era.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (c.month + (c.month > 2 ? -3 : 9)) + 2) / 5 + c.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civilFromDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  unsigned day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so the civil year is one higher
  // for them.
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Month must be 1..12, as it indexes the table. 2000 is a leap year through the 400 rule; 1900 is
// not.
unsigned daysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Keeps the low 32 bits of a signed count of seconds since the epoch.
uint32_t wrap(int64_t seconds) {
  // Unsigned conversion is modular, so -1 becomes 4294967295.
  return uint32_t(uint64_t(seconds));
}

// Reads exactly `width` decimal digits at `at`.
bool digits(std::string_view text, size_t at, size_t width, unsigned& out) {
  if (at + width > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + width; i++) {
    // Signs and spaces are refused as well, so "+1" is not a two-digit number.
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + unsigned(text[i] - '0');
  }
  return true;
}

}  // namespace

TavrinTime TavrinTime::Now() {
  return FromInstant(std::chrono::system_clock::now());
}

TavrinTime TavrinTime::FromInstant(std::chrono::system_clock::time_point instant) {
  using std::chrono::nanoseconds;
  // 128 bits keep the subtraction from overflowing for instants near the low end of a 64-bit
  // nanosecond clock.
  __int128 sinceUnix = std::chrono::duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  __int128 sinceEpoch = sinceUnix - __int128(kEpochUnixSeconds) * 1'000'000'000;
  return TavrinTime{wrap(int64_t(sinceEpoch / 1'000'000'000))};  // '/' truncates toward zero
}

std::chrono::system_clock::time_point TavrinTime::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kEpochUnixSeconds + T));
}

std::string TavrinTime::String() const {
  // T is unsigned, so the sum is never negative and plain division and remainder split it
  // correctly.
  int64_t unix = kEpochUnixSeconds + T;
  Civil c = civilFromDays(unix / kSecondsPerDay);
  return common::Sprintf("%04d-%s-%02d ", c.year, kMonths[c.month - 1], c.day) + Short();
}

std::string TavrinTime::Short() const {
  // For T = 734654000 the remainder is 81200: 22 hours, 1353 % 60 = 33 minutes and 20 seconds.
  int64_t secondOfDay = (kEpochUnixSeconds + T) % kSecondsPerDay;
  return common::Sprintf("%02d:%02d:%02d", secondOfDay / 3600, secondOfDay / 60 % 60,
                         secondOfDay % 60);
}

// Layout: YYYY-Mon-DD hh:mm:ss, every field its full width, the month's name as written.
common::Status TavrinTime::SetString(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return common::Fail(common::Sprintf("bad ledger time %q: %s", text, reason));
  };
  // The length is tested first, which makes the fixed positions below valid to index.
  if (text.size() != 20 || text[4] != '-' || text[8] != '-' || text[11] != ' ' || text[14] != ':' ||
      text[17] != ':') {
    return fail("want the form 2000-Jan-01 00:00:00");
  }
  unsigned year, day, hour, minute, second;
  if (!digits(text, 0, 4, year)) return fail("bad year");
  unsigned month = 0;
  for (unsigned m = 0; m < kMonths.size(); m++) {
    if (text.substr(5, 3) == kMonths[m]) month = m + 1;
  }
  if (month == 0) return fail("bad month name");
  // This has to follow the month check, because daysInMonth cannot take month 0.
  if (!digits(text, 9, 2, day) || day == 0 || day > daysInMonth(year, month)) {
    return fail("day out of range");
  }
  if (!digits(text, 12, 2, hour) || hour > 23) return fail("hour out of range");
  if (!digits(text, 15, 2, minute) || minute > 59) return fail("minute out of range");
  if (!digits(text, 18, 2, second) || second > 59) return fail("second out of range");

  int64_t unix =
      daysFromCivil({year, month, day}) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // T is written only after every check has passed, which keeps it unchanged on failure. A date
  // before 2000 gives a negative difference and wraps.
  T = wrap(unix - kEpochUnixSeconds);
  return common::Ok();
}

}  // namespace chain::data
