/*
 * Checks the order on values and rows. Fixed pairs pin single results and error texts, a full
 * cross of sample kinds checks the rule for each pair of them, and random triples of one kind test
 * the laws an order must obey; rows and the choice of sortable kinds have tests of their own. In
 * the fixed tests a comparison's result is turned into text, so a sign and a failure go through
 * the same expectation. Small helpers build times and cells, a cell already holding the value or
 * the error that loading will give.
 */
#include "zb/value/collate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

namespace zb::value {
namespace {

using common::Sprintf;

std::string show(const common::Result<int>& r) {
  return r ? std::to_string(*r) : r.error().Message();
}

// mono is optional because any number can be a reading, 0 and -5 included. When it is left out,
// hasMono is not set and only sec and nsec can decide.
Value timeAt(int64_t sec, ZoneRef zone, int32_t nsec = 0, std::optional<int64_t> mono = {}) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.zone = std::move(zone);
  if (mono) {
    t.hasMono = true;
    t.mono = *mono;
  }
  return Value::TimeOf(t);
}

// Takes a Result so that a case can also hand in a failure, which then surfaces from Expand as the
// error of the comparison.
Value cell(common::Result<Value> r) {
  return Value::CellOf(std::make_shared<PresetCell>(std::move(r)));
}

// Several expected results depend on the side a value stands on. An untyped -1 to the right of a
// uint8 is read as its unsigned pattern 2^64 - 1, so 200 sorts before it. An untyped 0.1 to the
// right of a float32 is rounded first and equals 0.1f; on the left it is compared as a double, and
// since 0.1f widened is about 0.1000000015, it sorts before.
TEST(Collate, Values) {
  const double nan = std::nan("");
  struct Case {
    Value a, b;
    std::string want;
  } cases[] = {
      // NULL first.
      {Value(), Value(), "0"},
      {Value(), Value::Int64(5), "-1"},
      {Value::Int64(5), Value(), "1"},
      // bool: false before true, and before any non-bool on its right.
      {Value::Bool(false), Value::Bool(true), "-1"},
      {Value::Bool(true), Value::Bool(true), "0"},
      {Value::Bool(true), Value::Int64(1), "-1"},
      {Value::Int64(1), Value::Bool(true), "internal error 024"},
      // Integers.
      {Value::Signed(Kind::Int8, -1), Value::IdealInt(3), "-1"},
      {Value::Unsigned(Kind::Uint8, 200), Value::IdealInt(-1), "-1"},
      {Value::Unsigned(Kind::Uint64, 5), Value::IdealUint(5), "0"},
      {Value::IdealInt(1), Value::Unsigned(Kind::Uint8, 1), "internal error 015"},
      {Value::IdealUint(1), Value::IdealInt(1), "internal error 013"},
      {Value::IdealRune(1), Value::IdealInt(1), "internal error 014"},
      {Value::IdealRune(1), Value::Signed(Kind::Int, 2), "-1"},
      {Value::Signed(Kind::Int, 1), Value::Signed(Kind::Int, 1), "internal error 036"},
      {Value::Signed(Kind::Int, 1), Value(), "internal error 036"},
      {Value::Signed(Kind::Int16, 1), Value::Signed(Kind::Int32, 1), "internal error 022"},
      // Floats: a NaN sorts after every number and equals another NaN, so that the order is one.
      {Value::Float64(nan), Value::Float64(nan), "0"},
      {Value::Float64(1), Value::Float64(nan), "-1"},
      {Value::Float64(nan), Value::Float64(INFINITY), "1"},
      {Value::Float32(-INFINITY), Value::Float32(nanf("")), "-1"},
      {Value::Float64(-0.0), Value::Float64(0), "0"},
      {Value::Complex(Kind::Complex128, {nan, 0}), Value::Complex(Kind::Complex128, {5, 1}), "1"},
      {Value::Complex(Kind::Complex128, {1, nan}), Value::Complex(Kind::Complex128, {1, nan}), "0"},
      {Value::Complex(Kind::Complex128, {1, 7}), Value::Complex(Kind::Complex128, {1, nan}), "-1"},
      {Value::Float32(0.1f), Value::IdealFloat(0.1), "0"},
      {Value::IdealFloat(0.1), Value::Float32(0.1f), "-1"},
      {Value::Float64(1), Value::Float32(1), "internal error 020"},
      {Value::Complex(Kind::Complex128, {1, 5}), Value::Complex(Kind::Complex128, {2, 0}), "-1"},
      {Value::Complex(Kind::Complex128, {1, 2}), Value::Complex(Kind::Complex128, {1, 3}), "-1"},
      {Value::Complex(Kind::Complex64, {0.1, 0}), Value::Complex(Kind::IdealComplex, {0.1, 0}),
       "0"},
      {Value::Complex(Kind::IdealComplex, {0.1, 0}), Value::Complex(Kind::Complex64, {0.1, 0}),
       "0"},
      {Value::Complex(Kind::IdealComplex, {1, 0}), Value::IdealFloat(1), "internal error 012"},
      // Bytes.
      {Value::String("B"), Value::String("a"), "-1"},
      {Value::String("ab"), Value::String("abc"), "-1"},
      {Value::Blob({1, 2}), Value::Blob({1, 2, 0}), "-1"},
      {Value::Blob({2}), Value::Blob({1, 2, 0}), "1"},
      {Value::String("a"), Value::Blob({1}), "internal error 029"},
      // Big numbers, exactly.
      {Value::BigInt(mpz_class(10)), Value::IdealInt(10), "0"},
      {Value::BigInt(mpz_class("18446744073709551616")), Value::IdealUint(UINT64_MAX), "1"},
      {Value::BigRat(mpq_class(1, 3)), Value::IdealInt(1), "-1"},
      {Value::BigRat(mpq_class(1, 3)), Value::BigRat(mpq_class(1, 2)), "-1"},
      {Value::BigInt(mpz_class(1)), Value::IdealFloat(1), "internal error 031"},
      // Time and duration.
      {timeAt(100, UTC()), timeAt(100, FixedZone("X", 3600)), "0"},
      {timeAt(99, UTC()), timeAt(100, nullptr), "-1"},
      {timeAt(100, UTC(), 7), timeAt(100, nullptr, 6), "1"},
      // Monotonic readings decide only when both times hold one.
      {timeAt(100, nullptr, 0, 5), timeAt(99, nullptr, 0, 9), "-1"},
      {timeAt(100, nullptr, 0, 5), timeAt(99, nullptr), "1"},
      {timeAt(99, nullptr), timeAt(100, nullptr, 0, -5), "-1"},
      {Value::Duration(-1), Value::Duration(1), "-1"},
      {Value::Duration(1), Value::IdealInt(1), "internal error 034"},
      {timeAt(1, nullptr), Value::Duration(1), "internal error 033"},
      // Cells are loaded, a then b.
      {cell(Value::Int64(2)), cell(Value::Int64(1)), "1"},
      {cell(common::Fail("disk on fire")), cell(Value::Int64(1)), "disk on fire"},
      {cell(Value::Int64(2)), Value::Int64(1), "internal error 035"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(collate1(c.a, c.b)), c.want) << Sprintf("%v %T / %v %T", c.a, c.a, c.b, c.b);
  }
}

// The rule table of collate1 as a whole: for each kind of a, the kinds of b it orders (samples of
// one value each, so every accepted pair is equal) and the failure for every other kind of b.
TEST(Collate, KindPairs) {
  // The samples stand for one and the same value, so an accepted pair must give 0 and another
  // answer points at the kind rule, not at the numbers. The names are matched as strings with
  // those in the rules below, so both lists must spell them alike.
  const std::vector<std::pair<std::string, Value>> samples = {
      {"bool", Value::Bool(true)},
      {"int8", Value::Signed(Kind::Int8, 1)},
      {"int16", Value::Signed(Kind::Int16, 1)},
      {"int32", Value::Signed(Kind::Int32, 1)},
      {"int64", Value::Int64(1)},
      {"uint8", Value::Unsigned(Kind::Uint8, 1)},
      {"uint16", Value::Unsigned(Kind::Uint16, 1)},
      {"uint32", Value::Unsigned(Kind::Uint32, 1)},
      {"uint64", Value::Unsigned(Kind::Uint64, 1)},
      {"idealInt", Value::IdealInt(1)},
      {"idealUint", Value::IdealUint(1)},
      {"idealRune", Value::IdealRune(1)},
      {"int", Value::Signed(Kind::Int, 1)},
      {"uint", Value::Unsigned(Kind::Uint, 1)},
      {"float32", Value::Float32(1)},
      {"float64", Value::Float64(1)},
      {"idealFloat", Value::IdealFloat(1)},
      {"complex64", Value::Complex(Kind::Complex64, {1, 0})},
      {"complex128", Value::Complex(Kind::Complex128, {1, 0})},
      {"idealComplex", Value::Complex(Kind::IdealComplex, {1, 0})},
      {"string", Value::String("1")},
      {"blob", Value::Blob({1})},
      {"bigint", Value::BigInt(mpz_class(1))},
      {"bigrat", Value::BigRat(mpq_class(1))},
      {"duration", Value::Duration(1)},
      {"time", timeAt(1, nullptr)},
  };
  // Bool, int and uint have no entry: the loop below handles bool by name and takes any other
  // sample without a rule for a kind refused on the left. A new sample needs its rule here, or 036
  // is expected of it.
  struct Rule {
    std::string a;
    std::vector<std::string> accepted;
    std::string failure;
  } rules[] = {
      {"int8", {"int8", "idealInt"}, "internal error 021"},
      {"int16", {"int16", "idealInt"}, "internal error 022"},
      {"int32", {"int32", "idealInt"}, "internal error 023"},
      {"int64", {"int64", "idealInt"}, "internal error 024"},
      {"uint8", {"uint8", "idealInt", "idealUint"}, "internal error 025"},
      {"uint16", {"uint16", "idealInt", "idealUint"}, "internal error 026"},
      {"uint32", {"uint32", "idealInt", "idealUint"}, "internal error 027"},
      {"uint64", {"uint64", "idealInt", "idealUint"}, "internal error 028"},
      {"idealInt", {"idealInt", "int8", "int16", "int32", "int64", "int"}, "internal error 015"},
      {"idealUint",
       {"idealUint", "uint8", "uint16", "uint32", "uint64", "uint"},
       "internal error 013"},
      {"idealRune", {"idealRune", "int8", "int16", "int32", "int64", "int"}, "internal error 014"},
      {"float32", {"float32", "idealFloat"}, "internal error 019"},
      {"float64", {"float64", "idealFloat"}, "internal error 020"},
      {"idealFloat", {"idealFloat", "float64", "float32"}, "internal error 016"},
      {"complex64", {"complex64", "idealComplex"}, "internal error 017"},
      {"complex128", {"complex128", "idealComplex"}, "internal error 018"},
      {"idealComplex", {"complex64", "complex128", "idealComplex"}, "internal error 012"},
      {"string", {"string"}, "internal error 029"},
      {"blob", {"blob"}, "internal error 030"},
      {"bigint", {"bigint", "idealInt", "idealUint"}, "internal error 031"},
      {"bigrat", {"bigrat", "idealInt", "idealUint"}, "internal error 032"},
      {"duration", {"duration"}, "internal error 034"},
      {"time", {"time"}, "internal error 033"},
  };
  for (const auto& [aName, a] : samples) {
    const Rule* rule = nullptr;
    for (const Rule& r : rules) {
      if (r.a == aName) rule = &r;
    }
    // NULL on the right sorts before a, giving 1, except for int and uint: collate1 refuses those
    // on the left before it looks at b.
    EXPECT_EQ(show(collate1(a, Value())),
              rule != nullptr || aName == "bool" ? "1" : "internal error 036")
        << aName;
    for (const auto& [bName, b] : samples) {
      std::string want;
      if (aName == "bool") {
        want = bName == "bool" ? "0" : "-1";
      } else if (rule == nullptr) {
        want = "internal error 036";  // a machine-word integer
      } else if (std::find(rule->accepted.begin(), rule->accepted.end(), bName) !=
                 rule->accepted.end()) {
        want = "0";
      } else {
        // The error number belongs to a's kind, whatever b is, so one text per rule is enough.
        want = rule->failure;
      }
      // 26 samples on each side make 676 pairs. Both orders of two kinds are covered, which
      // matters because the rules are not symmetric.
      EXPECT_EQ(show(collate1(a, b)), want) << aName << " / " << bName;
    }
  }
}

TEST(Collate, Rows) {
  using Row = std::vector<Value>;
  auto i = [](int64_t v) { return Value::Int64(v); };
  EXPECT_EQ(show(collate({}, {i(1)})), "-1");
  EXPECT_EQ(show(collate({}, {})), "0");
  EXPECT_EQ(show(collate({i(1)}, {})), "1");
  EXPECT_EQ(show(collate({i(1), i(2)}, {i(1)})), "1");
  // The extra NULL still makes the right row longer, and so later; it does not count as an absent
  // element.
  EXPECT_EQ(show(collate({i(1)}, {i(1), Value()})), "-1");
  // The first unequal element decides before length does. Here the left row is the longer one, so
  // collate calls collate1(2, 1), gets 1 and returns -1.
  EXPECT_EQ(show(collate({i(1), i(3)}, {i(2)})), "-1");
  EXPECT_EQ(show(collate({i(2), i(3)}, {i(2), i(3)})), "0");
  EXPECT_EQ(show(collateDesc({i(1)}, {i(2)})), "1");
  EXPECT_EQ(show(collators(false)({i(1)}, {i(2)})), "1");
  EXPECT_EQ(show(collators(true)({i(1)}, {i(2)})), "-1");
  // The shorter row's value stands left: an int64 row against a longer bool row fails only in
  // one order.
  Row ints{i(1), i(1)};
  Row bools{Value::Bool(true)};
  EXPECT_EQ(show(collate(bools, ints)), "-1");
  // With the rows swapped the call is still collate1(true, 1), as the shorter row goes left; its
  // -1 is negated to 1.
  EXPECT_EQ(show(collate(ints, bools)), "1");
  // Now the int64 row is the shorter one, so an int64 stands left of a bool, which collate1
  // refuses.
  EXPECT_EQ(show(collate({i(1)}, {Value::Bool(true), i(1)})), "internal error 024");
}

TEST(Collate, OrderedTypes) {
  // Being comparable is not enough: collate1 orders bools, blobs and complex numbers among
  // themselves, yet isOrderedType turns them down for ORDER BY.
  EXPECT_FALSE(isOrderedType(Value::Bool(true))->ordered);
  EXPECT_FALSE(isOrderedType(Value::Blob({}))->ordered);
  EXPECT_FALSE(isOrderedType(Value())->ordered);
  EXPECT_FALSE(isOrderedType(Value::Complex(Kind::IdealComplex, {}))->ordered);
  EXPECT_FALSE(isOrderedType(Value::Unsigned(Kind::Uint, 1))->ordered);
  EXPECT_TRUE(isOrderedType(Value::IdealRune(1))->ordered);
  EXPECT_TRUE(isOrderedType(Value::Duration(1))->ordered);
  EXPECT_TRUE(isOrderedType(Value::BigRat(mpq_class(1, 2)))->ordered);
  // The cell is loaded inside the call and y carries the loaded time, so a caller has no need to
  // load it again.
  auto loaded = isOrderedType(cell(timeAt(5, nullptr)));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->ordered);
  EXPECT_EQ(loaded->y.kind(), Kind::Time);
  EXPECT_EQ(isOrderedType(cell(common::Fail("gone"))).error().Message(), "gone");
}

// A random value of one ordered kind (its own kind only, so every pair has a rule).
Value randomOf(Kind k, std::mt19937_64& rng) {
  // The random shift spreads the values over all magnitudes; without it nearly every draw would be
  // above 2^56 and small numbers would hardly appear.
  uint64_t bits = rng() >> (rng() % 64);
  if (rng() % 4 == 0) bits = rng() % 5;  // small values make ties
  bool neg = rng() % 2;
  switch (k) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Duration:
      return Value::Signed(k, static_cast<int64_t>(neg ? 0 - bits : bits));
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      return Value::Unsigned(k, bits);
    case Kind::Float32:
    case Kind::Float64:
      // Zero is a multiple of 11 too, so the small draws alone make about one float in twenty a
      // NaN, enough for two NaNs to meet now and then.
      if (bits % 11 == 0) return Value::Float(k, std::nan(""));
      return Value::Float(k, (neg ? -1.0 : 1.0) * static_cast<double>(bits) / 7);
    case Kind::Complex128: {
      // A remainder of 6 gives a NaN, the others a number from 0 to 4, so real parts often tie and
      // the imaginary part has to decide.
      auto part = [&](uint64_t r) { return r % 7 == 6 ? std::nan("") : static_cast<double>(r % 5); };
      return Value::Complex(k, {part(bits), part(rng())});
    }
    case Kind::String: {
      std::string s;
      // At most three letters out of a to c allow only 40 strings, the empty one included, which
      // makes equal strings and prefixes common.
      for (uint64_t n = rng() % 4; n > 0; --n) s.push_back(static_cast<char>('a' + rng() % 3));
      return Value::String(s);
    }
    case Kind::BigInt:
      return Value::BigInt(mpz_class(static_cast<long>(bits % 1000)) - 500);
    case Kind::BigRat:
      return Value::BigRat(mpq_class(static_cast<long>(bits % 100) - 50, 1 + rng() % 7));
    case Kind::Time: {
      Time t;
      t.sec = static_cast<int64_t>(bits % 100);
      // With seconds below 100, equal seconds come up and nsec has to decide.
      t.nsec = static_cast<int32_t>(rng() % 3);
      return Value::TimeOf(t);
    }
    default:
      return Value::Bool(bits % 2);
  }
}

// On random values of each kind, NaNs included, collate1 is antisymmetric and transitive.
TEST(CollateProperty, OrderLaws) {
  // The seed changes from run to run and is traced into a failure; putting the traced number here
  // replays that run.
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937_64 rng(seed);
  const Kind kinds[] = {Kind::Int8,    Kind::Int64,  Kind::Uint16,    Kind::Uint64, Kind::Float32,
                        Kind::Float64, Kind::String, Kind::BigInt,    Kind::BigRat, Kind::Duration,
                        Kind::Time,    Kind::Bool,   Kind::Complex128};
  for (int n = 0; n < 30000; ++n) {
    Kind k = kinds[rng() % std::size(kinds)];
    // Only a may be NULL, about one time in ten; b and c are of kind k. Two values of one of these
    // kinds have a rule and NULL is ordered on either side, so the results below can be
    // dereferenced without a check.
    Value a = rng() % 10 == 0 ? Value() : randomOf(k, rng);
    Value b = randomOf(k, rng), c = randomOf(k, rng);
    int ab = *collate1(a, b), ba = *collate1(b, a), bc = *collate1(b, c), ac = *collate1(a, c);
    ASSERT_EQ(ab, -ba) << Sprintf("%v %v", a, b);
    if (ab <= 0 && bc <= 0) {
      ASSERT_LE(ac, 0) << Sprintf("%v %v %v", a, b, c);
    }
    // Equality has to carry over on its own: the check above would still accept -1 for an a and a
    // c that both equal b.
    if (ab == 0 && bc == 0) {
      ASSERT_EQ(ac, 0);
    }
  }
}

}  // namespace
}  // namespace zb::value
