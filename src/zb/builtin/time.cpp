// Time and duration built-ins, and sleep.

#include <chrono>
#include <thread>

#include "common/format.h"
#include "zb/builtin/functions.h"

namespace zb::builtin {

namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

namespace {

// The monotonic clock's zero: readings are nanoseconds since the process started.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Only the difference between two readings of the same process means anything. The steady clock
// does not follow changes of the system time, which is why builtinSince prefers these readings to
// the wall clock.
int64_t monoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              kProcessStart)
      .count();
}

// A time argument: null for NULL, invArg for another kind.
Result<const vl::Time*> timeArg(const Value& v, std::string_view word) {
  if (v.IsNull()) return nullptr;
  if (v.kind() != Kind::Time) return common::Fail(invArg(v, word));
  // Points to the time inside the argument, so a caller that wants to change it copies it first,
  // as builtinTimeIn does.
  return &v.AsTime();
}

// Shared body of the calendar getters: the time is split into its civil parts and get picks one.
// The lambdas passed in capture nothing, which lets them convert to a plain function pointer. The
// word only matters for the error about a wrong kind.
Result<Value> field(const Args& arg, std::string_view word, int64_t (*get)(const vl::Civil&)) {
  const vl::Time* t = TRY(timeArg(arg[0], word));
  if (t == nullptr) return Value();
  return Value::Int64(get(vl::ToCivil(*t)));
}

// d in units of u nanoseconds: whole units plus the remainder's fraction, so that large
// durations keep their precision.
Result<Value> measure(const Args& arg, std::string_view word, int64_t u) {
  const Value& d = arg[0];
  if (d.IsNull()) return Value();
  if (d.kind() != Kind::Duration) return common::Fail(invArg(d, word));
  int64_t ns = d.AsInt();
  // 90 minutes in hours is 1 + 0.5 = 1.5. Division and remainder both truncate toward zero, so for
  // -90 minutes the parts are -1 and -0.5 and still add up correctly.
  return Value::Float64(static_cast<double>(ns / u) +
                        static_cast<double>(ns % u) / static_cast<double>(u));
}

// "local" is the local zone itself; every other text goes through the lookup.
Result<vl::ZoneRef> zoneArg(const std::string& name) {
  // The match is exact; another spelling such as "Local" is handed to loadZone.
  if (name == "local") return localZone();
  return loadZone(name);
}

// Saturated at the int64 range.
int64_t saturate(__int128 ns) {
  // The argument is 128 bits wide so that a difference of two int64 readings is still exact when
  // it is compared with the limits.
  if (ns > INT64_MAX) return INT64_MAX;
  if (ns < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(ns);
}

}  // namespace

Result<Value> builtinYear(const Args& arg, EvalMap*) {
  return field(arg, "year", [](const vl::Civil& c) -> int64_t { return c.year; });
}
Result<Value> builtinMonth(const Args& arg, EvalMap*) {
  return field(arg, "month", [](const vl::Civil& c) -> int64_t { return c.month; });
}
Result<Value> builtinDay(const Args& arg, EvalMap*) {
  return field(arg, "day", [](const vl::Civil& c) -> int64_t { return c.day; });
}
Result<Value> builtinHour(const Args& arg, EvalMap*) {
  return field(arg, "hour", [](const vl::Civil& c) -> int64_t { return c.hour; });
}
Result<Value> builtinMinute(const Args& arg, EvalMap*) {
  return field(arg, "minute", [](const vl::Civil& c) -> int64_t { return c.minute; });
}
Result<Value> builtinSecond(const Args& arg, EvalMap*) {
  return field(arg, "second", [](const vl::Civil& c) -> int64_t { return c.second; });
}
Result<Value> builtinNanosecond(const Args& arg, EvalMap*) {
  return field(arg, "nanosecond", [](const vl::Civil& c) -> int64_t { return c.nsec; });
}
Result<Value> builtinWeekday(const Args& arg, EvalMap*) {
  return field(arg, "weekday", [](const vl::Civil& c) -> int64_t { return c.weekday; });
}
Result<Value> builtinYearday(const Args& arg, EvalMap*) {
  return field(arg, "yearDay", [](const vl::Civil& c) -> int64_t { return c.yearDay; });
}

Result<Value> builtinHours(const Args& arg, EvalMap*) {
  return measure(arg, "hours", 3600000000000);
}
Result<Value> builtinMinutes(const Args& arg, EvalMap*) {
  return measure(arg, "minutes", 60000000000);
}
Result<Value> builtinSeconds(const Args& arg, EvalMap*) {
  return measure(arg, "seconds", 1000000000);
}
// Returns the stored count as an integer, so no precision is lost, whereas the larger units above
// give a float64.
Result<Value> builtinNanoseconds(const Args& arg, EvalMap*) {
  const Value& d = arg[0];
  if (d.IsNull()) return Value();
  if (d.kind() != Kind::Duration) return common::Fail(invArg(d, "nanoseconds"));
  return Value::Int64(d.AsInt());
}

// Takes year, month, day, hour, minute, second, nanosecond and a zone name. Out-of-range numbers
// are carried into the next unit and not refused. NULL is not passed through here: it fails the
// kind check like any other wrong argument.
Result<Value> builtinDate(const Args& arg, EvalMap*) {
  int64_t n[7];
  for (size_t k = 0; k < 7; ++k) {
    const Value& v = arg[k];
    if (v.kind() != Kind::Int64 && v.kind() != Kind::IdealInt) {
      return common::Fail(invArg(v, "date"));
    }
    // Each number is taken by its low 32 bits.
    n[k] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.AsInt())));
  }
  if (arg[7].kind() != Kind::String) return common::Fail(invArg(arg[7], "date"));
  vl::ZoneRef zone = TRY(zoneArg(arg[7].AsString()));
  // Integer division truncates toward zero, so one is subtracted when the division is inexact and
  // the signs differ: floorDiv(-1, 60) is 0 - 1 = -1. A second of -1 thus becomes 59 with one
  // minute less.
  auto floorDiv = [](int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
  int64_t year = n[0], month = n[1], day = n[2], hour = n[3], minute = n[4], sec = n[5],
          nsec = n[6];
  // Carry upward with floor division, so that no remainder is negative.
  sec += floorDiv(nsec, 1000000000);
  // The carry has to be added to the next unit before this unit is reduced, since both lines
  // compute it from the unreduced value. The units go from smallest to largest so that each carry
  // is itself carried on.
  nsec -= floorDiv(nsec, 1000000000) * 1000000000;
  minute += floorDiv(sec, 60);
  sec -= floorDiv(sec, 60) * 60;
  hour += floorDiv(minute, 60);
  minute -= floorDiv(minute, 60) * 60;
  day += floorDiv(hour, 24);
  hour -= floorDiv(hour, 24) * 24;
  // Months count from 1, hence the shift: month 13 gives a carry of 1 and month 1, month 0 gives a
  // carry of -1 and month 12.
  year += floorDiv(month - 1, 12);
  month -= floorDiv(month - 1, 12) * 12;
  // Days are counted on from the first of the month, so a day outside the month needs no carry:
  // day 0 is the last day of the month before.
  int64_t days = vl::DaysFromCivil(year, month, 1) + day - 1;
  int64_t local = days * 86400 + hour * 3600 + minute * 60 + sec;
  vl::Time t;
  // The seconds so far are local clock time; civilToUnix applies the zone.
  t.sec = civilToUnix(*zone, local);
  t.nsec = static_cast<int32_t>(nsec);
  t.zone = zone;
  return Value::TimeOf(std::move(t));
}

Result<Value> builtinNow(const Args&, EvalMap*) {
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  vl::Time t;
  // Rounds down for times before 1970 so that nsec is never negative: -1 ns becomes second -1 and
  // nanosecond 999999999.
  t.sec = ns / 1000000000 - (ns % 1000000000 < 0);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  t.zone = localZone();
  // The time carries both clocks: sec and nsec for the calendar, mono for measuring elapsed time
  // in builtinSince.
  t.hasMono = true;
  t.mono = monoNow();
  return Value::TimeOf(std::move(t));
}

Result<Value> builtinSince(const Args& arg, EvalMap*) {
  const vl::Time* t = TRY(timeArg(arg[0], "since"));
  if (t == nullptr) return Value();
  // A reading moved far by time arithmetic can lie a whole range away from now: saturate too.
  if (t->hasMono) return Value::Duration(saturate(static_cast<__int128>(monoNow()) - t->mono));
  // A time without a monotonic reading is measured by the wall clock, so a clock adjustment in
  // between shows in the result. A time in the future gives a negative duration.
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  __int128 now = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  // Nanoseconds since 1970 leave the int64 range after about 292 years, hence the 128-bit product.
  __int128 then = static_cast<__int128>(t->sec) * 1000000000 + t->nsec;
  return Value::Duration(saturate(now - then));
}

Result<Value> builtinTimeIn(const Args& arg, EvalMap*) {
  const vl::Time* t = TRY(timeArg(arg[0], "timeIn"));
  if (t == nullptr) return Value();
  const Value& z = arg[1];
  if (z.IsNull()) return Value();
  if (z.kind() != Kind::String) return common::Fail(invArg(z, "timeIn"));
  // The copy keeps sec and nsec, so the result is the same instant shown in another zone.
  vl::Time out = *t;
  out.zone = TRY(zoneArg(z.AsString()));
  // Without the monotonic reading, builtinSince falls back to the wall clock for the result.
  out.hasMono = false;
  out.mono = 0;
  return Value::TimeOf(std::move(out));
}

Result<Value> builtinFormatTime(const Args& arg, EvalMap*) {
  const vl::Time* t = TRY(timeArg(arg[0], "formatTime"));
  if (t == nullptr) return Value();
  const Value& layout = arg[1];
  if (layout.IsNull()) return Value();
  if (layout.kind() != Kind::String) return common::Fail(invArg(layout, "formatTime"));
  return Value::String(formatTime(*t, layout.AsString()));
}

Result<Value> builtinParseTime(const Args& arg, EvalMap*) {
  // Each argument is fully checked before the next: a NULL first argument hides a wrong second
  // one, and a wrong first one is an error even if the second is NULL.
  for (size_t k = 0; k < 2; ++k) {
    if (arg[k].IsNull()) return Value();
    if (arg[k].kind() != Kind::String) return common::Fail(invArg(arg[k], "parseTime"));
  }
  return Value::TimeOf(TRY(parseTime(arg[0].AsString(), arg[1].AsString())));
}

Result<Value> builtinSleep(const Args& arg, EvalMap*) {
  const Value& d = arg[0];
  int64_t ns;
  switch (d.kind()) {
    case Kind::Null:
      return Value();
    case Kind::Duration:
      ns = d.AsInt();
      break;
    // A plain integer counts seconds, so 2 waits 2000000000 ns. The product is formed in unsigned
    // arithmetic because signed overflow is undefined; 10000000000 wraps to a negative count and
    // returns at once.
    case Kind::Int64:
    case Kind::IdealInt:
      // Seconds, wrapping in 64 bits.
      ns = static_cast<int64_t>(static_cast<uint64_t>(d.AsInt()) * 1000000000u);
      break;
    default:
      return common::Fail(invArg(d, "sleep"));
  }
  // The task waits holding what its statement holds.
  if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  return Value();
}

}  // namespace zb::builtin
