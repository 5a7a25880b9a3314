#pragma once
// The implementations behind the rows of the table (builtin.h), and what the time functions share
// with their tests, the probe and the benchmarks.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "zb/builtin/builtin.h"

namespace zb::builtin {

// int8..int64 and uint8..uint64: the integer kinds with a fixed width, not the ideal ones.
inline bool isTypedInteger(::zb::value::Kind k) {
  using enum ::zb::value::Kind;
  switch (k) {
    case Int8:
    case Int16:
    case Int32:
    case Int64:
    case Uint8:
    case Uint16:
    case Uint32:
    case Uint64:
      return true;
    default:
      return false;
  }
}

// clang-format off
// Time and duration (time.cpp).
common::Result<Value> builtinDate(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinDay(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinFormatTime(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinHour(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinHours(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinMinute(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinMinutes(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinMonth(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinNanosecond(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinNanoseconds(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinNow(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinParseTime(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinSecond(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinSeconds(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinSince(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinSleep(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinTimeIn(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinWeekday(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinYear(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinYearday(const Args& arg, EvalMap* ctx);
// Aggregates and id (aggregate.cpp).
common::Result<Value> builtinAvg(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinCount(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinID(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinMax(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinMin(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinSum(const Args& arg, EvalMap* ctx);
// Text, number, complex and test generators (text.cpp).
common::Result<Value> builtinComplex(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinContains(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinFormatFloat(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinFormatInt(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinHasPrefix(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinHasSuffix(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinImag(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinLen(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinReal(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinTestBlob(const Args& arg, EvalMap* ctx);
common::Result<Value> builtinTestString(const Args& arg, EvalMap* ctx);
// clang-format on

// The zone lookup: "" and "UTC" give UTC, "Local" the process's local zone (TZ as the C library
// reads it: unset is /etc/localtime, empty is UTC), any other name the system's time-zone
// database. A name holding "..", a NUL byte or beginning with '/' or '\' is refused unread.
common::Result<::zb::value::ZoneRef> loadZone(std::string_view name);
// The process's local zone, named "Local".
::zb::value::ZoneRef localZone();

// The offset a zone of the database gives abbreviation `abbrev` in the period nearest to the
// instant `near` that shows it (EDT's -0400 in New York in January too); nullopt when no period of
// the zone shows it, or z is no zone of the database.
std::optional<int> abbreviationOffset(const ::zb::value::Zone& z, std::string_view abbrev,
                                      int64_t near);

// The instant of a civil time (seconds since 1970 read as if the zone were UTC) in zone z. In an
// overlap at a transition the earlier instant; in a gap, the offset in force before it.
int64_t civilToUnix(const ::zb::value::Zone& z, int64_t localSeconds);

// t written by a layout of the reference instant Mon Jan 2 15:04:05 MST 2006 (-0700).
std::string formatTime(const ::zb::value::Time& t, std::string_view layout);
// A time read by a layout. A value without zone information is taken in `defaultZone`; a numeric
// offset that `matchZone` has at that instant, or an abbreviation it shows then or at any other
// time (read at its offset from the nearest such time), gives `matchZone`.
common::Result<::zb::value::Time> parseTimeIn(std::string_view layout, std::string_view value,
                                              const ::zb::value::ZoneRef& defaultZone,
                                              const ::zb::value::ZoneRef& matchZone);
// "parseTime": read in UTC against the local zone, then again in the zone the reading named when
// the database knows it.
common::Result<::zb::value::Time> parseTime(std::string_view layout, std::string_view value);

// "formatFloat"'s text: the common formats plus 'b' (binary exponent) and "%c" for other bytes.
std::string formatFloatText(double x, char fmt, int prec, int bitSize);

}  // namespace zb::builtin
