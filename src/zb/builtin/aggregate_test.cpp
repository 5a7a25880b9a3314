#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "zb/builtin/builtin.h"
#include "zb/builtin/functions.h"
#include "zb/builtin/test_util.h"

namespace zb::builtin {
namespace {

namespace ex = ::zb::expr;
namespace vl = ::zb::value;
using testutil::Ident;
using testutil::Lit;
using vl::Kind;

using Row = std::map<std::string, Value>;

// The grouped SELECT's side of the protocol: per group a fresh map, every field evaluated per row
// (columns set, "$id" NULL), then once more with "$agg"; no group at all: one map with "$agg0".
// Rows are grouped by `groupBy` when it is given. Each output row's values as "%v <%T>" texts.
common::Result<std::vector<std::vector<std::string>>> grouped(const std::vector<ExprRef>& fields,
                                                              const std::vector<Row>& rows,
                                                              const std::string& groupBy = "") {
  std::map<std::string, std::vector<const Row*>> groups;
  for (const auto& r : rows) {
    groups[groupBy.empty() ? "" : r.at(groupBy).String()].push_back(&r);
  }
  auto evalAll = [&](ex::EvalMap& m) -> common::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& f : fields) {
      Value v = TRY(f->eval(nullptr, &m));
      out.push_back(v.String() + " <" + std::string(v.TypeName()) + ">");
    }
    return out;
  };
  std::vector<std::vector<std::string>> out;
  if (groups.empty()) {
    ex::EvalMap m;
    m.Set("$agg0", Value::Bool(true));
    out.push_back(TRY(evalAll(m)));
    return out;
  }
  for (const auto& [key, members] : groups) {
    ex::EvalMap m;
    for (const Row* r : members) {
      for (const auto& [name, v] : *r) m.Set(name, v);
      m.Set("$id", Value());
      TRY(evalAll(m));
    }
    m.Set("$agg", Value::Bool(true));
    out.push_back(TRY(evalAll(m)));
  }
  return out;
}

ExprRef agg(const std::string& f, std::vector<ExprRef> args) {
  auto n = newCall(f, std::move(args));
  EXPECT_TRUE(n) << f;
  return *n;
}

std::vector<Row> column(std::vector<Value> xs) {
  std::vector<Row> rows;
  for (auto& x : xs) rows.push_back(Row{{"x", std::move(x)}});
  return rows;
}

// One aggregate of x over a column: its single output value, or the error.
std::string over(const std::string& f, std::vector<Value> xs) {
  auto r = grouped({agg(f, {Ident("x")})}, column(std::move(xs)));
  if (!r) return "error: " + r.error().Message();
  return (*r)[0][0];
}

Value i8(int64_t n) {
  return Value::Signed(Kind::Int8, n);
}
Value i64(int64_t n) {
  return Value::Int64(n);
}
Value u8(uint64_t n) {
  return Value::Unsigned(Kind::Uint8, n);
}
Value i16(int64_t n) {
  return Value::Signed(Kind::Int16, n);
}
Value i32(int64_t n) {
  return Value::Signed(Kind::Int32, n);
}
Value u16(uint64_t n) {
  return Value::Unsigned(Kind::Uint16, n);
}
Value u32(uint64_t n) {
  return Value::Unsigned(Kind::Uint32, n);
}
Value f32(float f) {
  return Value::Float32(f);
}
Value f64(double f) {
  return Value::Float64(f);
}
Value c128(double re, double im) {
  return Value::Complex(Kind::Complex128, {re, im});
}

TEST(Aggregates, FoldAColumn) {
  const double nan = std::nan("");
  struct Case {
    const char* f;
    std::vector<Value> xs;
    std::string want;
  };
  const Case cases[] = {
      // Wrap-around in the values' own kind; averages rounded toward zero.
      {"avg", {i64(1), i64(2)}, "1 <int64>"},
      {"avg", {i8(100), i8(100)}, "-28 <int8>"},
      {"avg", {i64(-3), i64(0)}, "-1 <int64>"},
      {"avg", {f32(1), f32(2)}, "1.5 <float32>"},
      {"avg", {u8(200), u8(100), u8(3)}, "15 <uint8>"},
      {"avg", {i16(-7), i16(2)}, "-2 <int16>"},
      {"avg", {i32(7), i32(2)}, "4 <int32>"},
      {"avg", {u16(65535), u16(3)}, "1 <uint16>"},
      {"avg", {u32(9), u32(2)}, "5 <uint32>"},
      {"sum", {u8(200), u8(100)}, "44 <uint8>"},
      {"sum", {c128(1, 2), c128(3, 4)}, "(4+6i) <complex128>"},
      {"sum", {f32(0.1f), f32(0.2f)}, "0.3 <float32>"},
      {"sum", {Value(), i64(5), Value()}, "5 <int64>"},
      // Counting skips NULLs; the others are NULL over NULLs only.
      {"count", {Value(), i64(1), Value()}, "1 <int64>"},
      {"count", {Value(), Value()}, "0 <int64>"},
      {"sum", {Value(), Value()}, "<nil> <<nil>>"},
      {"avg", {Value()}, "<nil> <<nil>>"},
      {"max", {Value()}, "<nil> <<nil>>"},
      // Order: bytewise texts, numbers, a NaN never replaced nor replacing, a later NULL.
      {"max", {Value::String("B"), Value::String("a")}, "a <string>"},
      {"min", {Value::String("ab"), Value::String("a")}, "a <string>"},
      {"max", {i64(3), Value(), i64(-1)}, "3 <int64>"},
      {"min", {Value(), i64(3), i64(-1), Value()}, "-1 <int64>"},
      {"max", {f64(nan), f64(1), f64(5)}, "NaN <float64>"},
      {"max", {f64(1), f64(nan), f64(0)}, "1 <float64>"},
      {"min", {Value::String("\xff"), Value::String("\x01")}, "\x01 <string>"},
      // Refused first values.
      {"avg", {c128(1, 2)}, "error: avg: cannot accept (1+2i) (value if type complex128)"},
      {"avg",
       {Value::Complex(Kind::Complex64, {1, 2})},
       "error: avg: cannot accept (1+2i) (value if type complex64)"},
      {"max", {Value::Bool(true)}, "error: max: cannot accept true (value if type bool)"},
      {"max", {Value::BigInt(mpz_class(7))}, "error: max: cannot accept 7 (value if type bigint)"},
      {"min", {Value::Duration(1)}, "error: min: cannot accept 1ns (value if type duration)"},
      {"sum", {Value(), Value::String("a")}, "error: sum: cannot accept a (value if type string)"},
      {"sum", {i64(1), i8(1)}, "error: sum: value 1 of type int8 does not match the int64 so far"},
      {"max", {i64(1), i8(1)}, "error: max: value 1 of type int8 does not match the int64 so far"},
      {"min",
       {i64(1), Value::TimeOf(vl::Time{.sec = 0, .nsec = 0, .zone = vl::UTC()})},
       "error: min: value 1970-01-01 00:00:00 +0000 UTC of type time does not match the int64 so "
       "far"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(over(c.f, c.xs), c.want) << c.f << " " << c.xs.size();
  }
}

TEST(Aggregates, TimesByInstantFirstZoneKept) {
  vl::Time a{.sec = 100, .nsec = 0, .zone = vl::FixedZone("AAA", 3600)};
  vl::Time b{.sec = 100, .nsec = 0, .zone = vl::FixedZone("BBB", 7200)};
  vl::Time later{.sec = 101, .nsec = 0, .zone = vl::UTC()};
  EXPECT_EQ(over("max", {Value::TimeOf(a), Value::TimeOf(b)}),
            "1970-01-01 01:01:40 +0100 AAA <time>");
  EXPECT_EQ(over("min", {Value::TimeOf(later), Value::TimeOf(b), Value::TimeOf(a)}),
            "1970-01-01 02:01:40 +0200 BBB <time>");
  // Two readings of the monotonic clock order the times, whatever their wall clocks say.
  vl::Time first{.sec = 200, .nsec = 0, .zone = vl::UTC(), .hasMono = true, .mono = 5};
  vl::Time second{.sec = 100, .nsec = 0, .zone = vl::UTC(), .hasMono = true, .mono = 9};
  EXPECT_EQ(over("max", {Value::TimeOf(first), Value::TimeOf(second)}),
            "1970-01-01 00:01:40 +0000 UTC m=+0.000000009 <time>");
  // Only one of the two has a reading: by instant, though the other's reading is zero.
  vl::Time wall{.sec = 250, .nsec = 0, .zone = vl::UTC()};
  EXPECT_EQ(over("max", {Value::TimeOf(first), Value::TimeOf(wall)}),
            "1970-01-01 00:04:10 +0000 UTC <time>");
  EXPECT_EQ(over("min", {Value::TimeOf(wall), Value::TimeOf(first)}),
            "1970-01-01 00:03:20 +0000 UTC m=+0.000000005 <time>");
  // Within one second, by the nanoseconds.
  vl::Time early{.sec = 100, .nsec = 5, .zone = vl::UTC()};
  vl::Time late{.sec = 100, .nsec = 7, .zone = vl::UTC()};
  EXPECT_EQ(over("max", {Value::TimeOf(early), Value::TimeOf(late)}),
            "1970-01-01 00:01:40.000000007 +0000 UTC <time>");
  EXPECT_EQ(over("min", {Value::TimeOf(late), Value::TimeOf(early)}),
            "1970-01-01 00:01:40.000000005 +0000 UTC <time>");
}

// Empty input, with and without GROUP BY: count 0, every other aggregate NULL, a column 0.
TEST(Aggregates, EmptyInputGivesOneRow) {
  std::vector<ExprRef> fields = {agg("count", {}),
                                 agg("sum", {Ident("x")}),
                                 agg("avg", {Ident("x")}),
                                 agg("max", {Ident("x")}),
                                 agg("min", {Ident("x")}),
                                 Ident("x"),
                                 agg("sum", {Lit(Value::IdealInt(1))})};
  for (std::string groupBy : {"", "g"}) {
    auto r = grouped(fields, {}, groupBy);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], (std::vector<std::string>{"0 <int64>", "<nil> <<nil>>", "<nil> <<nil>>",
                                                 "<nil> <<nil>>", "<nil> <<nil>>", "0 <int64>",
                                                 "<nil> <<nil>>"}));
  }
}

TEST(Aggregates, ConstantArguments) {
  auto rows = column({i64(1), Value(), i64(3)});
  auto counted = grouped({agg("count", {Lit(Value::IdealInt(1))}), agg("count", {})}, rows);
  ASSERT_TRUE(counted);
  EXPECT_EQ((*counted)[0], (std::vector<std::string>{"3 <int64>", "3 <int64>"}));
  auto summed = grouped({agg("sum", {Lit(Value::IdealInt(1))})}, rows);
  ASSERT_FALSE(summed);
  EXPECT_EQ(summed.error().Message(), "sum: cannot accept 1 (value if type idealInt)");
}

// Each node keeps its own state; each group starts from nothing.
TEST(Aggregates, StatePerNodeAndGroup) {
  std::vector<Row> rows = {
      {{"g", Value::String("a")}, {"x", i64(1)}},
      {{"g", Value::String("a")}, {"x", i64(2)}},
      {{"g", Value::String("b")}, {"x", i64(10)}},
  };
  std::vector<ExprRef> fields = {Ident("g"), agg("sum", {Ident("x")}), agg("sum", {Ident("x")}),
                                 agg("max", {Ident("x")}), agg("count", {})};
  auto r = grouped(fields, rows, "g");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (std::vector<std::string>{"a <string>", "3 <int64>", "3 <int64>", "2 <int64>",
                                               "2 <int64>"}));
  EXPECT_EQ((*r)[1], (std::vector<std::string>{"b <string>", "10 <int64>", "10 <int64>",
                                               "10 <int64>", "1 <int64>"}));
}

TEST(Aggregates, OutsideAGroupedEvaluationFail) {
  Args one;
  one.v = {i64(1)};
  ex::EvalMap noCall;  // a map, but no call node to keep state under
  for (Func f : {builtinCount, builtinSum, builtinAvg, builtinMax, builtinMin}) {
    auto v = f(one, nullptr);
    EXPECT_FALSE(v);
    EXPECT_FALSE(f(one, &noCall));
  }
}

// id(): the row's id for one source, per source name in a join, NULL in a grouped SELECT.
TEST(ID, ReadsTheRowsID) {
  auto idNone = *newCall("id", {});
  auto idT = *newCall("id", {Ident("t")});
  auto idV = *newCall("id", {Ident("v")});
  auto idX = *newCall("id", {Ident("x")});
  auto text = [](const ExprRef& e, ex::EvalMap& m) {
    auto v = e->eval(nullptr, &m);
    return v ? v->String() : "error: " + v.error().Message();
  };

  ex::EvalMap single;
  single.Set("$id", i64(42));
  EXPECT_EQ(text(idNone, single), "42");
  EXPECT_EQ(text(idT, single), "42");  // whatever t names

  ex::EvalMap join;
  join.SetHasJoinIds(true);
  join.JoinIds()["t"] = 7;
  join.JoinIds()["u"] = 8;
  join.Set("x", i64(1));
  EXPECT_EQ(text(idT, join), "7");
  EXPECT_EQ(text(idNone, join), "<nil>");
  EXPECT_EQ(text(idV, join), "error: value not available: id(v)");
  EXPECT_EQ(text(idX, join), "error: id(1): the argument of id in a join must name a source");
  // A join's rows come with "$id" NULL, which names no row of its own.
  join.Set("$id", Value());
  EXPECT_EQ(text(idT, join), "7");

  ex::EvalMap group;
  group.Set("$id", Value());
  EXPECT_EQ(text(idNone, group), "<nil>");
  ex::EvalMap none;
  EXPECT_EQ(text(idNone, none), "<nil>");
  EXPECT_EQ(testutil::CallText("id", {}), "<nil> <<nil>>");  // no map at all
}

}  // namespace
}  // namespace zb::builtin
