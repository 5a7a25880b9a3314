#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "zb/builtin/builtin.h"
#include "zb/builtin/functions.h"
#include "zb/builtin/test_util.h"

namespace zb::builtin {
namespace {

namespace vl = ::zb::value;
using testutil::CallText;
using vl::Kind;

Value I(int64_t n) {
  return Value::IdealInt(n);
}
Value S(std::string s) {
  return Value::String(std::move(s));
}

// A UTC time value of a civil date.
Value utc(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int32_t ns = 0) {
  vl::Time t;
  t.sec = vl::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  t.nsec = ns;
  t.zone = vl::UTC();
  return Value::TimeOf(t);
}

std::vector<Value> dateArgs(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s,
                            int64_t ns, std::string zone) {
  return {I(y), I(mo), I(d), I(h), I(mi), I(s), I(ns), S(std::move(zone))};
}

// Tests that read the local zone set TZ themselves: each test sets what it reads.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    hadTZ_ = old != nullptr;
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  std::string saved_;
  bool hadTZ_ = false;
};

// Overflowing fields move upward with floor division.
TEST(Date, NormalisesItsFields) {
  struct Case {
    std::vector<Value> args;
    std::string want;
  };
  const Case cases[] = {
      {dateArgs(2020, 2, 30, 0, 0, 0, 0, "UTC"), "2020-03-01 00:00:00 +0000 UTC <time>"},
      {dateArgs(2020, 13, 1, 0, 0, 0, 0, "UTC"), "2021-01-01 00:00:00 +0000 UTC <time>"},
      {dateArgs(2020, 1, 0, 0, 0, 0, 0, "UTC"), "2019-12-31 00:00:00 +0000 UTC <time>"},
      {dateArgs(2020, 1, 1, 0, 0, 0, -1, "UTC"), "2019-12-31 23:59:59.999999999 +0000 UTC <time>"},
      {dateArgs(2020, 10, 32, 24, 0, 0, 1500000000, ""), "2020-11-02 00:00:01.5 +0000 UTC <time>"},
      {dateArgs(2020, 0, 1, -1, 0, 0, 0, "UTC"), "2019-11-30 23:00:00 +0000 UTC <time>"},
      // Each number is taken by its low 32 bits: 2^32 + 2020 is 2020.
      {dateArgs((int64_t{1} << 32) + 2020, 1, 1, 0, 0, 0, 0, "UTC"),
       "2020-01-01 00:00:00 +0000 UTC <time>"},
      {dateArgs(2021, 6, 1, 12, 0, 0, 0, "Asia/Tokyo"), "2021-06-01 12:00:00 +0900 JST <time>"},
      // Typed int64 numbers as well as untyped ones.
      {{Value::Int64(2020), Value::Int64(2), Value::Int64(30), Value::Int64(1), Value::Int64(2),
        Value::Int64(3), Value::Int64(4), S("UTC")},
       "2020-03-01 01:02:03.000000004 +0000 UTC <time>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallText("date", c.args), c.want) << c.args[0].String();
  }
}

TEST(Date, RefusesNullAndOtherKinds) {
  for (size_t k = 0; k < 8; ++k) {
    auto args = dateArgs(2020, 1, 1, 0, 0, 0, 0, "UTC");
    args[k] = Value();
    EXPECT_EQ(CallText("date", args), "error: invalid argument <nil> (type <nil>) for date") << k;
  }
  auto args = dateArgs(2020, 1, 1, 0, 0, 0, 0, "UTC");
  args[1] = Value::Signed(Kind::Int32, 1);
  EXPECT_EQ(CallText("date", args), "error: invalid argument 1 (type int32) for date");
  args = dateArgs(2020, 1, 1, 0, 0, 0, 0, "UTC");
  args[7] = I(0);
  EXPECT_EQ(CallText("date", args), "error: invalid argument 0 (type idealInt) for date");
  EXPECT_EQ(CallText("date", dateArgs(2020, 1, 1, 0, 0, 0, 0, "No/Such_Zone")),
            "error: unknown time zone No/Such_Zone");
}

TEST(TimeFields, ReadTheCivilFieldsInTheTimesZone) {
  Value t = utc(2020, 12, 31, 23, 4, 5, 6);
  struct Case {
    const char* f;
    Value arg;
    std::string want;
  };
  const Case cases[] = {
      {"year", t, "2020 <int64>"},
      {"month", t, "12 <int64>"},
      {"day", t, "31 <int64>"},
      {"hour", t, "23 <int64>"},
      {"minute", t, "4 <int64>"},
      {"second", t, "5 <int64>"},
      {"nanosecond", t, "6 <int64>"},
      {"yearDay", t, "366 <int64>"},
      {"weekday", utc(2006, 1, 1), "0 <int64>"},
      {"weekday", utc(2020, 12, 31), "4 <int64>"},
      {"yearDay", utc(2021, 12, 31), "365 <int64>"},
      {"year", utc(-5, 3, 1), "-5 <int64>"},
      {"year", Value(), "<nil> <<nil>>"},
      {"yearDay", I(1), "error: invalid argument 1 (type idealInt) for yearDay"},
      {"month", S("x"), "error: invalid argument x (type string) for month"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallText(c.f, {c.arg}), c.want) << c.f;
  }
  // In the zone the time is shown in: 23:04 UTC is 08:04 the next day in Tokyo.
  auto tokyo = CallText("timeIn", {t, S("Asia/Tokyo")});
  EXPECT_EQ(tokyo, "2021-01-01 08:04:05.000000006 +0900 JST <time>");
}

TEST(DurationMeasures, KeepTheRemaindersFraction) {
  const int64_t ms = 1000000;
  struct Case {
    const char* f;
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {"hours", 90 * 60 * 1000 * ms, "1.5 <float64>"},
      {"seconds", -1500 * ms, "-1.5 <float64>"},
      {"minutes", 1, "1.6666666666666667e-11 <float64>"},
      {"nanoseconds", -7, "-7 <int64>"},
      {"hours", INT64_MAX, "2.5620477880152157e+06 <float64>"},
      // Whole seconds plus the remainder's fraction: the plain quotient of doubles ends in ...389.
      {"seconds", 4611686018427388422, "4.611686018427388e+09 <float64>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallText(c.f, {Value::Duration(c.ns)}), c.want) << c.f;
  }
  EXPECT_EQ(CallText("seconds", {I(1)}), "error: invalid argument 1 (type idealInt) for seconds");
  EXPECT_EQ(CallText("nanoseconds", {I(1)}),
            "error: invalid argument 1 (type idealInt) for nanoseconds");
  EXPECT_EQ(CallText("hours", {Value()}), "<nil> <<nil>>");
}

TEST(Zones, LookupRefusesPathsAndFindsDatabaseNames) {
  struct Case {
    std::string name;
    std::string want;  // the zone's name, or the error
  };
  const Case cases[] = {
      {"", "UTC"},
      {"UTC", "UTC"},
      {"Asia/Tokyo", "Asia/Tokyo"},
      {"../etc/passwd", "error: invalid time zone name \"../etc/passwd\""},
      {"/etc/passwd", "error: invalid time zone name \"/etc/passwd\""},
      {"a\\b", "error: invalid time zone name \"a\\\\b\""},
      {"\\Asia", "error: invalid time zone name \"\\\\Asia\""},
      {std::string("Asia/Tokyo\0x", 12), "error: invalid time zone name \"Asia/Tokyo\\x00x\""},
      {"Mars/Olympus", "error: unknown time zone Mars/Olympus"},
      {"asia/tokyo", "error: unknown time zone asia/tokyo"},
  };
  for (const auto& c : cases) {
    auto z = loadZone(c.name);
    EXPECT_EQ(z ? (*z)->Name() : "error: " + z.error().Message(), c.want) << c.name;
  }
}

TEST_F(LocalZone, LocalNamesTheProcesssZone) {
  setenv("TZ", "Asia/Tokyo", 1);
  Value t = utc(2021, 1, 1);
  EXPECT_EQ(CallText("timeIn", {t, S("local")}), "2021-01-01 09:00:00 +0900 JST <time>");
  EXPECT_EQ(CallText("timeIn", {t, S("Local")}), "2021-01-01 09:00:00 +0900 JST <time>");
  EXPECT_EQ(CallText("timeIn", {t, S("LOCAL")}), "error: unknown time zone LOCAL");
  EXPECT_EQ((*loadZone("Local"))->Name(), "Local");
  setenv("TZ", "", 1);
  EXPECT_EQ(CallText("timeIn", {t, S("local")}), "2021-01-01 00:00:00 +0000 UTC <time>");
}

// At transitions: a civil time in an overlap takes the earlier instant, one in a gap is read
// with the offset in force before it. Past a zone file's last transition (2037) its footer's rule
// goes on: summer time in 2050 and 2060, north and south, with the same gap and overlap rule.
TEST(Zones, TransitionsTakeTheEarlierOffsetAlsoPastTheLastOne) {
  struct Case {
    std::vector<Value> args;
    std::string want;
  };
  const Case cases[] = {
      // 02:30 does not exist on 28 March 2021 in Berlin: read at +0100, it is 03:30 CEST.
      {dateArgs(2021, 3, 28, 2, 30, 0, 0, "Europe/Berlin"),
       "2021-03-28 03:30:00 +0200 CEST <time>"},
      // 02:30 happens twice on 31 October 2021: the first, in summer time.
      {dateArgs(2021, 10, 31, 2, 30, 0, 0, "Europe/Berlin"),
       "2021-10-31 02:30:00 +0200 CEST <time>"},
      {dateArgs(2021, 10, 31, 3, 30, 0, 0, "Europe/Berlin"),
       "2021-10-31 03:30:00 +0100 CET <time>"},
      // The same past 2037, by the footer's rule.
      {dateArgs(2050, 7, 1, 12, 0, 0, 0, "Europe/Berlin"), "2050-07-01 12:00:00 +0200 CEST <time>"},
      {dateArgs(2050, 1, 1, 12, 0, 0, 0, "Europe/Berlin"), "2050-01-01 12:00:00 +0100 CET <time>"},
      {dateArgs(2050, 3, 27, 2, 30, 0, 0, "Europe/Berlin"),
       "2050-03-27 03:30:00 +0200 CEST <time>"},
      {dateArgs(2050, 10, 30, 2, 30, 0, 0, "Europe/Berlin"),
       "2050-10-30 02:30:00 +0200 CEST <time>"},
      {dateArgs(2050, 10, 30, 3, 30, 0, 0, "Europe/Berlin"),
       "2050-10-30 03:30:00 +0100 CET <time>"},
      {dateArgs(2060, 1, 1, 12, 0, 0, 0, "Australia/Sydney"),
       "2060-01-01 12:00:00 +1100 AEDT <time>"},
      {dateArgs(2060, 7, 1, 12, 0, 0, 0, "Australia/Sydney"),
       "2060-07-01 12:00:00 +1000 AEST <time>"},
      {dateArgs(2060, 7, 1, 12, 0, 0, 0, "America/New_York"),
       "2060-07-01 12:00:00 -0400 EDT <time>"},
      {dateArgs(2060, 7, 1, 12, 0, 0, 0, "Asia/Tokyo"), "2060-07-01 12:00:00 +0900 JST <time>"},
      // Dublin's rule names its winter offset the summer one (GMT below IST): the gap still
      // reads with the offset before it, as in the years the file lists.
      {dateArgs(2021, 3, 28, 1, 30, 0, 0, "Europe/Dublin"), "2021-03-28 02:30:00 +0100 IST <time>"},
      {dateArgs(2050, 3, 27, 1, 30, 0, 0, "Europe/Dublin"), "2050-03-27 02:30:00 +0100 IST <time>"},
      {dateArgs(2050, 10, 30, 1, 30, 0, 0, "Europe/Dublin"),
       "2050-10-30 01:30:00 +0100 IST <time>"},
      {dateArgs(2050, 7, 1, 12, 0, 0, 0, "Europe/Dublin"), "2050-07-01 12:00:00 +0100 IST <time>"},
      {dateArgs(2050, 1, 1, 12, 0, 0, 0, "Europe/Dublin"), "2050-01-01 12:00:00 +0000 GMT <time>"},
      // Half-hour and 45-minute offsets with half-hour and one-hour summer steps.
      {dateArgs(2050, 10, 2, 2, 15, 0, 0, "Australia/Lord_Howe"),
       "2050-10-02 02:45:00 +1100 +11 <time>"},
      {dateArgs(2050, 4, 3, 1, 45, 0, 0, "Australia/Lord_Howe"),
       "2050-04-03 01:45:00 +1100 +11 <time>"},
      {dateArgs(2050, 7, 1, 12, 0, 0, 0, "Australia/Lord_Howe"),
       "2050-07-01 12:00:00 +1030 +1030 <time>"},
      {dateArgs(2050, 9, 25, 3, 0, 0, 0, "Pacific/Chatham"),
       "2050-09-25 04:00:00 +1345 +1345 <time>"},
      {dateArgs(2050, 4, 3, 3, 0, 0, 0, "Pacific/Chatham"),
       "2050-04-03 03:00:00 +1345 +1345 <time>"},
      {dateArgs(2050, 7, 1, 12, 0, 0, 0, "Pacific/Chatham"),
       "2050-07-01 12:00:00 +1245 +1245 <time>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallText("date", c.args), c.want) << c.args[0].String() << " " << c.args[7].String();
  }
  // An instant read back in the zone: 10:00 UTC on 1 July 2050 is noon in Berlin.
  EXPECT_EQ(CallText("timeIn", {utc(2050, 7, 1, 10), S("Europe/Berlin")}),
            "2050-07-01 12:00:00 +0200 CEST <time>");
}

// A zone answers each instant with the period it falls in, whatever was asked before: one second
// either side of a transition, back and forth in time, with other zones asked in between (each
// thread keeps the last period it was given), and at the int64 limit.
TEST(Zones, EachInstantGetsTheOffsetOfItsOwnPeriod) {
  const int64_t berlinSummer = vl::DaysFromCivil(2021, 3, 28) * 86400 + 3600;  // 01:00 UTC
  const int64_t berlinWinter = vl::DaysFromCivil(2021, 10, 31) * 86400 + 3600;
  const int64_t newYorkSummer = vl::DaysFromCivil(2021, 3, 14) * 86400 + 7 * 3600;
  const int64_t july = vl::DaysFromCivil(2021, 7, 1) * 86400;
  const int64_t lastJuly = INT64_MAX - int64_t{150} * 86400;
  const int64_t berlinSummer2050 = vl::DaysFromCivil(2050, 3, 27) * 86400 + 3600;
  const int64_t berlinWinter2050 = vl::DaysFromCivil(2050, 10, 30) * 86400 + 3600;
  struct Case {
    std::string zone;
    int64_t at;
    int offset;
    std::string abbrev;
  };
  const Case cases[] = {
      {"Europe/Berlin", berlinSummer - 1, 3600, "CET"},
      {"Europe/Berlin", berlinSummer, 7200, "CEST"},
      {"America/New_York", july, -14400, "EDT"},  // inside Berlin's summer period
      {"Europe/Berlin", july, 7200, "CEST"},
      {"Europe/Berlin", berlinWinter - 1, 7200, "CEST"},
      {"Europe/Berlin", berlinWinter, 3600, "CET"},
      {"Europe/Berlin", berlinWinter - 1, 7200, "CEST"},
      {"Europe/Berlin", berlinSummer - 1, 3600, "CET"},  // before the period just given
      {"America/New_York", newYorkSummer - 1, -18000, "EST"},
      {"America/New_York", newYorkSummer, -14400, "EDT"},
      {"Asia/Tokyo", july, 9 * 3600, "JST"},
      {"Asia/Tokyo", berlinSummer, 9 * 3600, "JST"},
      {"Europe/Berlin", berlinSummer, 7200, "CEST"},
      // The summer-time rule holds up to the last instant a time can hold: INT64_MAX seconds is
      // 4 December (winter in the north), and 150 days before it is July.
      {"Europe/Berlin", INT64_MAX, 3600, "CET"},
      {"Europe/Berlin", lastJuly, 7200, "CEST"},
      {"America/New_York", INT64_MAX, -18000, "EST"},
      {"America/New_York", lastJuly, -14400, "EDT"},
      {"Australia/Sydney", INT64_MAX, 39600, "AEDT"},
      {"Australia/Sydney", lastJuly, 36000, "AEST"},
      // Past the last transition the footer's rule switches at the same instants.
      {"Europe/Berlin", berlinSummer2050 - 1, 3600, "CET"},
      {"Europe/Berlin", berlinSummer2050, 7200, "CEST"},
      {"Europe/Berlin", berlinWinter2050 - 1, 7200, "CEST"},
      {"Europe/Berlin", berlinWinter2050, 3600, "CET"},
  };
  for (const auto& c : cases) {
    auto z = loadZone(c.zone);
    ASSERT_TRUE(z) << c.zone;
    vl::Zone::At got = (*z)->Lookup(c.at);
    EXPECT_EQ(got.offset, c.offset) << c.zone << " " << c.at;
    EXPECT_EQ(got.abbrev, c.abbrev) << c.zone << " " << c.at;
  }
}

// The local zone follows TZ at every call, also back to a zone it had before.
TEST_F(LocalZone, FollowsEachChangeOfTZ) {
  const int64_t january = vl::DaysFromCivil(2021, 1, 1) * 86400;
  struct Case {
    const char* tz;
    int offset;
  };
  const Case cases[] = {
      {"Asia/Tokyo", 9 * 3600}, {"Europe/Berlin", 3600},
      {"Asia/Tokyo", 9 * 3600}, {"", 0},
      {"Asia/Tokyo", 9 * 3600}, {":Europe/Berlin", 3600},
      {"Europe/Berlin", 3600},  {"Mars/Olympus", 0},
      {"Asia/Tokyo", 9 * 3600},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(localZone()->Lookup(january).offset, c.offset) << c.tz;
    }
  }
}

// TZ may name the zone by its file: a file of the database, through links too, and
// /etc/localtime as the system's zone. A path to anything else falls back to UTC.
TEST_F(LocalZone, TZMayNameTheZonesFile) {
  const int64_t january = vl::DaysFromCivil(2021, 1, 1) * 86400;
  const int64_t july = vl::DaysFromCivil(2021, 7, 1) * 86400;
  std::string dir = ::testing::TempDir() + "tz_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string link = dir + "/localtime";
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Australia/Lord_Howe", link.c_str()), 0);
  unsetenv("TZ");
  const vl::ZoneRef system = localZone();
  struct Case {
    std::string tz;
    int january, july;  // offsets
  };
  const Case cases[] = {
      {":/usr/share/zoneinfo/Asia/Tokyo", 9 * 3600, 9 * 3600},
      {"/usr/share/zoneinfo/America/New_York", -5 * 3600, -4 * 3600},
      {"/usr/share/zoneinfo/Europe/../Asia/Kathmandu", 5 * 3600 + 45 * 60, 5 * 3600 + 45 * 60},
      {link, 11 * 3600, 10 * 3600 + 30 * 60},
      {":" + link, 11 * 3600, 10 * 3600 + 30 * 60},
      {"/etc/localtime", system->Lookup(january).offset, system->Lookup(july).offset},
      {":/etc/localtime", system->Lookup(january).offset, system->Lookup(july).offset},
      {"/no/such/zone", 0, 0},
      {"/usr/share/zoneinfo/zone.tab", 0, 0},
      {dir, 0, 0},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz.c_str(), 1);
    EXPECT_EQ(localZone()->Lookup(january).offset, c.january) << c.tz;
    EXPECT_EQ(localZone()->Lookup(july).offset, c.july) << c.tz;
  }
  setenv("TZ", link.c_str(), 1);
  EXPECT_EQ(CallText("date", dateArgs(2021, 10, 3, 2, 15, 0, 0, "local")),
            "2021-10-03 02:45:00 +1100 +11 <time>");
  unlink(link.c_str());
  rmdir(dir.c_str());
}

TEST_F(LocalZone, NowCarriesAMonotonicReadingThatTimeInDrops) {
  setenv("TZ", "UTC", 1);
  auto now = builtinNow({}, nullptr);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->AsTime().Location().Name(), "Local");
  std::string text = now->String();
  EXPECT_NE(text.find(" m=+"), std::string::npos) << text;
  Args in;
  in.v = {*now, S("UTC")};
  auto moved = builtinTimeIn(in, nullptr);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->String().find(" m="), std::string::npos) << moved->String();
  EXPECT_EQ(moved->AsTime().sec, now->AsTime().sec);

  Args one;
  one.v = {*now};
  auto since = builtinSince(one, nullptr);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->kind(), Kind::Duration);
  EXPECT_GE(since->AsInt(), 0);
  // Without a monotonic reading, by the wall clock; a far past saturates.
  vl::Time far;
  far.sec = INT64_MIN / 2;
  one.v = {Value::TimeOf(far)};
  auto saturated = builtinSince(one, nullptr);
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->AsInt(), INT64_MAX);
  vl::Time farFuture;
  farFuture.sec = INT64_MAX / 2;
  one.v = {Value::TimeOf(farFuture)};
  auto ahead = builtinSince(one, nullptr);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->AsInt(), INT64_MIN);
  // So does the span to a monotonic reading that time arithmetic moved to the far past.
  vl::Time farMono = now->AsTime();
  farMono.mono = INT64_MIN;
  one.v = {Value::TimeOf(farMono)};
  auto span = builtinSince(one, nullptr);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->AsInt(), INT64_MAX);
}

TEST(TimeIn, ChecksBothArguments) {
  Value t = utc(2020, 1, 1);
  EXPECT_EQ(CallText("timeIn", {t, I(5)}), "error: invalid argument 5 (type idealInt) for timeIn");
  EXPECT_EQ(CallText("timeIn", {t, Value()}), "<nil> <<nil>>");
  EXPECT_EQ(CallText("timeIn", {Value(), I(5)}), "<nil> <<nil>>");
  EXPECT_EQ(CallText("timeIn", {I(5), Value()}),
            "error: invalid argument 5 (type idealInt) for timeIn");
  EXPECT_EQ(CallText("timeIn", {t, S("../x")}), "error: invalid time zone name \"../x\"");
}

TEST(Sleep, ReturnsNullAtOnceForNothingToWaitFor) {
  for (Value d : {I(0), I(-1), Value::Duration(0), Value::Duration(-5), Value(), Value::Int64(0)}) {
    EXPECT_EQ(CallText("sleep", {d}), "<nil> <<nil>>") << d.String();
  }
  EXPECT_EQ(CallText("sleep", {S("1s")}), "error: invalid argument 1s (type string) for sleep");
  EXPECT_EQ(CallText("sleep", {Value::Duration(1000)}), "<nil> <<nil>>");
}

// One instant written by every element.
TEST(Layouts, WriteEveryElement) {
  vl::Time t;
  t.sec = 1257894007;  // 2009-11-10 23:00:07 UTC
  t.nsec = 12345600;
  t.zone = vl::FixedZone("PST", -8 * 3600);  // 15:00:07 on Tuesday
  struct Case {
    const char* layout;
    const char* want;
  };
  const Case cases[] = {
      {"January Jan 1 01", "November Nov 11 11"},
      {"Monday Mon", "Tuesday Tue"},
      {"2 _2 02", "10 10 10"},
      {"15 3 03 4 04 5 05", "15 3 03 0 00 7 07"},
      {"2006 _2006 06", "2009 _2009 09"},
      {"PM pm", "PM pm"},
      {"MST", "PST"},
      {"-0700|-07:00|-07|-070000|-07:00:00", "-0800|-08:00|-08|-080000|-08:00:00"},
      {"Z0700|Z07:00|Z07|Z070000|Z07:00:00", "-0800|-08:00|-08|-080000|-08:00:00"},
      {".000 .0000000000 .999 .9", ".012 .0123456000 .012 "},
      // A run of one digit that a digit follows is no fraction; "01" in it is the month.
      {".0001 .09 .90", ".0011 .09 .90"},
      {"05.000000000", "07.012345600"},
      {"Janet Month Mon.", "Janet Month Tue."},
      {"no elements here", "no elements here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(t, c.layout), c.want) << c.layout;
  }
  vl::Time z;
  z.sec = 1;
  EXPECT_EQ(formatTime(z, "Z07:00 .999 MST 3PM 2 _2"), "Z  UTC 12AM 1  1");
  EXPECT_EQ(formatTime(z, "-0700 -07"), "+0000 +00");  // no "Z": zero is east
  z.zone = vl::FixedZone("", 5 * 3600 + 30 * 60);
  EXPECT_EQ(formatTime(z, "MST"), "+0530");
  EXPECT_EQ(formatTime(z, "-07:00:00 pm"), "+05:30:00 am");
  vl::Time noon;
  noon.sec = 12 * 3600;
  EXPECT_EQ(formatTime(noon, "3PM pm"), "12PM pm");
  vl::Time bc;  // 2017 years before year 0
  bc.sec = vl::DaysFromCivil(-2017, 3, 4) * 86400;
  EXPECT_EQ(formatTime(bc, "2006 06"), "-2017 17");
}

// Full layouts read back to the instant and offset they were written from.
TEST(Layouts, ReadBackWhatTheyWrite) {
  vl::Time t;
  t.sec = 1257894007;
  t.nsec = 12345600;
  t.zone = vl::FixedZone("", -8 * 3600);
  const char* layouts[] = {
      "2006-01-02T15:04:05Z07:00",
      "2006-01-02T15:04:05.999999999Z07:00",
      "Mon, 02 Jan 2006 15:04:05 -0700",
      "Monday, 02-Jan-06 15:04:05.000000000 -07:00:00",
      "January _2 2006 3:04:05.9999999PM -070000",
      "2006 01 02 15 04 05 -07",
      // A zone without an abbreviation writes its offset in place of one.
      "2006-01-02 15:04:05 MST",
  };
  for (const char* layout : layouts) {
    std::string text = formatTime(t, layout);
    auto back = parseTime(layout, text);
    ASSERT_TRUE(back) << layout << ": " << back.error().Message();
    bool keepsFraction = std::string_view(layout).find(".9999999") != std::string_view::npos ||
                         std::string_view(layout).find(".000000000") != std::string_view::npos;
    EXPECT_EQ(back->sec, t.sec) << layout << " " << text;
    if (keepsFraction) {
      EXPECT_EQ(back->nsec, t.nsec) << layout << " " << text;
    }
    EXPECT_EQ(back->ZoneAt().offset, -8 * 3600) << layout;
  }
  // Zones that the database names by their offset write it as their abbreviation.
  for (const char* name : {"America/Sao_Paulo", "Asia/Dubai", "Asia/Kathmandu"}) {
    auto zone = loadZone(name);
    ASSERT_TRUE(zone) << name;
    vl::Time z = t;
    z.zone = *zone;
    std::string text = formatTime(z, "2006-01-02 15:04:05 MST");
    auto back = parseTime("2006-01-02 15:04:05 MST", text);
    ASSERT_TRUE(back) << name << ": " << back.error().Message();
    EXPECT_EQ(back->sec, t.sec) << text;
    EXPECT_EQ(back->ZoneAt().offset, z.ZoneAt().offset) << text;
  }
  // Guam's abbreviation is not all capitals; a name that is no zone of its own reads as one.
  auto guam = parseTime("2006-01-02 15:04:05 MST", "2009-11-11 09:00:07 ChST");
  ASSERT_TRUE(guam) << guam.error().Message();
  EXPECT_EQ(guam->ZoneAt().abbrev, "ChST");
}

TEST_F(LocalZone, ParseTimeReadsValues) {
  setenv("TZ", "UTC", 1);
  struct Case {
    const char* layout;
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {"2006-01-02", "2017-03-04", "2017-03-04 00:00:00 +0000 UTC <time>"},
      // An abbreviation the database does not know: offset zero under that name.
      {"2006-01-02 MST", "2017-03-04 XYZ", "2017-03-04 00:00:00 +0000 XYZ <time>"},
      // One it knows as a zone: read again in it.
      {"2006-01-02 15:04 MST", "2017-03-04 10:00 EST", "2017-03-04 10:00:00 -0500 EST <time>"},
      {"2006-01-02 15:04 MST", "2017-03-04 10:00 UTC", "2017-03-04 10:00:00 +0000 UTC <time>"},
      {"2006-01-02T15:04:05Z07:00", "2017-03-04T10:00:00Z", "2017-03-04 10:00:00 +0000 UTC <time>"},
      {"2006-01-02T15:04:05Z07:00", "2017-03-04T10:00:00+09:00",
       "2017-03-04 10:00:00 +0900 +0900 <time>"},
      // Names in any letter case, one-digit fields, a fraction the layout does not show.
      {"Jan 2 06 3:4:5 pm", "fEB 9 99 1:2:3.25 pm", "1999-02-09 13:02:03.25 +0000 UTC <time>"},
      {"Monday 02 January 2006", "friday 04 march 2017", "2017-03-04 00:00:00 +0000 UTC <time>"},
      {"_2 Jan 06", " 4 Mar 68", "2068-03-04 00:00:00 +0000 UTC <time>"},
      {"2006-01-02  15", "2017-03-04 7", "2017-03-04 07:00:00 +0000 UTC <time>"},
      {"3PM", "12AM", "0000-01-01 00:00:00 +0000 UTC <time>"},
      {"3PM", "12PM", "0000-01-01 12:00:00 +0000 UTC <time>"},
      {"06", "69", "1969-01-01 00:00:00 +0000 UTC <time>"},
      {"2006-01-02", "2000-02-29", "2000-02-29 00:00:00 +0000 UTC <time>"},
      {"2006-01-02", "1900-02-29",
       "error: parsing time \"1900-02-29\" as \"2006-01-02\": day out of range"},
      {"2006-01-02", "2017-00-04",
       "error: parsing time \"2017-00-04\" as \"2006-01-02\": month out of range"},
      {"3PM", "13PM", "error: parsing time \"13PM\" as \"3PM\": hour out of range"},
      {"15:04", "10:60", "error: parsing time \"10:60\" as \"15:04\": minute out of range"},
      {"15:04:05", "10:00:60",
       "error: parsing time \"10:00:60\" as \"15:04:05\": second out of range"},
      {"2006-01-02 -07:00", "2017-03-04 +24:00", "2017-03-04 00:00:00 +2400 +2400 <time>"},
      {"2006-01-02 -07:00", "2017-03-04 +25:00",
       "error: parsing time \"2017-03-04 +25:00\" as \"2006-01-02 -07:00\": time zone offset "
       "hour out of range"},
      {"2006-01-02 -07:00:00", "2017-03-04 +01:00:60",
       "error: parsing time \"2017-03-04 +01:00:60\" as \"2006-01-02 -07:00:00\": time zone "
       "offset second out of range"},
      {"2006-01-02 MST", "2017-03-04 +25",
       "error: parsing time \"2017-03-04 +25\" as \"2006-01-02 MST\": time zone offset hour out "
       "of range"},
      {"05.000", "07.5ab",
       "error: parsing time \"07.5ab\" as \"05.000\": cannot parse \".5ab\" as \".000\""},
      {"2006-01-02 -07:00", "2017-03-04 +01:60",
       "error: parsing time \"2017-03-04 +01:60\" as \"2006-01-02 -07:00\": time zone offset "
       "minute out of range"},
      // Fixed-width numbers, blanks and signs as the layout has them.
      {"2006-01-02", "2017-3-04",
       "error: parsing time \"2017-3-04\" as \"2006-01-02\": cannot parse \"3-04\" as \"01\""},
      {"2006-01-02 15", "2017-03-0407",
       "error: parsing time \"2017-03-0407\" as \"2006-01-02 15\": cannot parse \"07\" as \" \""},
      {"2006-01-02 -0700", "2017-03-04 x0700",
       "error: parsing time \"2017-03-04 x0700\" as \"2006-01-02 -0700\": cannot parse "
       "\"x0700\" as \"-0700\""},
      // An abbreviation: three to five letters from a capital, or an offset of two or four digits.
      {"2006-01-02 MST", "2017-03-04 ABCDE", "2017-03-04 00:00:00 +0000 ABCDE <time>"},
      {"2006-01-02 MST", "2017-03-04 ABCDEF",
       "error: parsing time \"2017-03-04 ABCDEF\" as \"2006-01-02 MST\": cannot parse "
       "\"ABCDEF\" as \"MST\""},
      {"2006-01-02 MST", "2017-03-04 xyz",
       "error: parsing time \"2017-03-04 xyz\" as \"2006-01-02 MST\": cannot parse \"xyz\" as "
       "\"MST\""},
      {"2006-01-02 MST", "2017-03-04 +053",
       "error: parsing time \"2017-03-04 +053\" as \"2006-01-02 MST\": cannot parse \"+053\" as "
       "\"MST\""},
      {"2006-01-02", "2017-13-04",
       "error: parsing time \"2017-13-04\" as \"2006-01-02\": month out of range"},
      {"2006-01-02", "2017-02-29",
       "error: parsing time \"2017-02-29\" as \"2006-01-02\": day out of range"},
      {"2006-01-02", "2016-02-29", "2016-02-29 00:00:00 +0000 UTC <time>"},
      {"15:04", "24:00", "error: parsing time \"24:00\" as \"15:04\": hour out of range"},
      {"2006-01-02", "2017/03/04",
       "error: parsing time \"2017/03/04\" as \"2006-01-02\": cannot parse \"/03/04\" as \"-\""},
      {"2006-01-02", "17-03-04",
       "error: parsing time \"17-03-04\" as \"2006-01-02\": cannot parse \"17-03-04\" as \"2006\""},
      {"2006-01-02", "2017-03-04x",
       "error: parsing time \"2017-03-04x\" as \"2006-01-02\": extra text \"x\""},
      {"02 Jan", "04 Mat",
       "error: parsing time \"04 Mat\" as \"02 Jan\": cannot parse \"Mat\" as "
       "\"Jan\""},
      {"05.000", "07.5",
       "error: parsing time \"07.5\" as \"05.000\": cannot parse \".5\" as "
       "\".000\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallText("parseTime", {S(c.layout), S(c.value)}), c.want) << c.layout;
  }
  EXPECT_EQ(CallText("parseTime", {I(1), Value()}),
            "error: invalid argument 1 (type idealInt) for parseTime");
  EXPECT_EQ(CallText("parseTime", {Value(), I(1)}), "<nil> <<nil>>");
  EXPECT_EQ(CallText("parseTime", {S("2006"), I(1)}),
            "error: invalid argument 1 (type idealInt) for parseTime");
  EXPECT_EQ(CallText("parseTime", {S("2006"), Value()}), "<nil> <<nil>>");
  EXPECT_EQ(CallText("formatTime", {utc(2020, 1, 2), I(1)}),
            "error: invalid argument 1 (type idealInt) for formatTime");
  EXPECT_EQ(CallText("formatTime", {utc(2020, 1, 2), Value()}), "<nil> <<nil>>");
}

TEST_F(LocalZone, ParseTimeTakesTheLocalZoneForItsOffset) {
  setenv("TZ", "Asia/Tokyo", 1);
  auto t = parseTime("2006-01-02 15:04 -0700", "2017-03-04 10:00 +0900");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Location().Name(), "Local");
  auto m = parseTime("2006-01-02 15:04 MST", "2017-03-04 10:00 JST");
  ASSERT_TRUE(m);
  EXPECT_EQ(Value::TimeOf(*m).String(), "2017-03-04 10:00:00 +0900 JST");
  EXPECT_EQ(m->Location().Name(), "Local");
  // The local offset under another name is that name's zone, not the local one.
  auto named = parseTime("2006-01-02 15:04 MST -0700", "2017-03-04 10:00 XYZ +0900");
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(Value::TimeOf(*named).String(), "2017-03-04 10:00:00 +0900 XYZ");
  EXPECT_NE(named->Location().Name(), "Local");
}

// An abbreviation of a zone means that zone's offset for it, also on a date when the zone shows
// the other one (EDT in January is four hours west, not zero): the local zone's abbreviations give
// the local zone, and a zone of the database is read in at the abbreviation's own offset.
TEST_F(LocalZone, ParseTimeReadsAZonesAbbreviationOnEveryDate) {
  struct Case {
    const char* tz;
    const char* value;
    std::string want;
    const char* zone;
  };
  const Case cases[] = {
      {"America/New_York", "2021-01-15 10:00 EDT", "2021-01-15 09:00:00 -0500 EST", "Local"},
      {"America/New_York", "2021-07-15 10:00 EST", "2021-07-15 11:00:00 -0400 EDT", "Local"},
      {"America/New_York", "2021-07-15 10:00 EDT", "2021-07-15 10:00:00 -0400 EDT", "Local"},
      {"America/New_York", "2050-01-15 10:00 EDT", "2050-01-15 09:00:00 -0500 EST", "Local"},
      {"America/Chicago", "2021-07-15 10:00 CST", "2021-07-15 11:00:00 -0500 CDT", "Local"},
      {"Europe/Dublin", "2050-01-15 10:00 IST", "2050-01-15 09:00:00 +0000 GMT", "Local"},
      // Not the local zone's: a zone of that name in the database.
      {"UTC", "2021-07-15 10:00 CET", "2021-07-15 11:00:00 +0200 CEST", "CET"},
      {"UTC", "2021-01-15 10:00 CET", "2021-01-15 10:00:00 +0100 CET", "CET"},
      {"America/New_York", "2021-07-15 10:00 MST", "2021-07-15 10:00:00 -0700 MST", "MST"},
      // Known nowhere: offset zero under that name.
      {"America/New_York", "2021-07-15 10:00 XYZ", "2021-07-15 10:00:00 +0000 XYZ", "XYZ"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    auto t = parseTime("2006-01-02 15:04 MST", c.value);
    ASSERT_TRUE(t) << c.value << ": " << t.error().Message();
    EXPECT_EQ(Value::TimeOf(*t).String(), c.want) << c.tz << " " << c.value;
    EXPECT_EQ(t->Location().Name(), c.zone) << c.tz << " " << c.value;
  }
  // "UTC" is the UTC zone itself, whatever the local zone's abbreviations.
  setenv("TZ", "America/New_York", 1);
  auto u = parseTime("2006-01-02 15:04 MST", "2021-07-15 10:00 UTC");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->zone, vl::UTC());
}

}  // namespace
}  // namespace zb::builtin
