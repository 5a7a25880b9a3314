/*
 * Checks the function table and the life of a call node: making it, folding its constant
 * arguments, writing it as text, evaluating and cloning it. Nodes are mostly built through
 * `newCall` and then inspected or run against a hand-filled evaluation map, with no execution
 * context. Errors are compared by their full message, so a change of wording fails here too.
 */
#include <gtest/gtest.h>

#include "zb/builtin/builtin.h"
#include "zb/builtin/test_util.h"
#include "zb/expr/expr.h"

namespace zb::builtin {
namespace {

namespace ex = ::zb::expr;
namespace vl = ::zb::value;
using testutil::Ident;
using testutil::Lit;
using vl::Kind;

// Gives either the node's text or its error in one string, so a table of cases can hold accepted
// and refused calls side by side.
std::string callText(const std::string& f, std::vector<ExprRef> args) {
  auto node = newCall(f, std::move(args));
  return node ? (*node)->String() : "error: " + node.error().Message();
}

TEST(BuiltinTable, NamesMatchExactlyWithTheirRows) {
  // Together with the 37 rows looked up below, this size rules out an extra function that no row
  // here mentions.
  EXPECT_EQ(builtin().size(), 37u);
  struct Row {
    const char* name;
    int min, max;
    bool isStatic, isAggregate;
  };
  // Every row: a change to one changes what SQL text compiles, folds or groups.
  const Row rows[] = {
      {"__testBlob", 1, 1, true, false},  {"__testString", 1, 1, true, false},
      {"avg", 1, 1, false, true},         {"complex", 2, 2, true, false},
      {"contains", 2, 2, true, false},    {"count", 0, 1, false, true},
      {"date", 8, 8, true, false},        {"day", 1, 1, true, false},
      {"formatTime", 2, 2, true, false},  {"formatFloat", 1, 4, true, false},
      {"formatInt", 1, 2, true, false},   {"hasPrefix", 2, 2, true, false},
      {"hasSuffix", 2, 2, true, false},   {"hour", 1, 1, true, false},
      {"hours", 1, 1, true, false},       {"id", 0, 1, false, false},
      {"imag", 1, 1, true, false},        {"len", 1, 1, true, false},
      {"max", 1, 1, false, true},         {"min", 1, 1, false, true},
      {"minute", 1, 1, true, false},      {"minutes", 1, 1, true, false},
      {"month", 1, 1, true, false},       {"nanosecond", 1, 1, true, false},
      {"nanoseconds", 1, 1, true, false}, {"now", 0, 0, false, false},
      {"parseTime", 2, 2, true, false},   {"real", 1, 1, true, false},
      {"second", 1, 1, true, false},      {"seconds", 1, 1, true, false},
      {"since", 1, 1, false, false},      {"sleep", 1, 1, false, false},
      {"sum", 1, 1, false, true},         {"timeIn", 2, 2, true, false},
      {"weekday", 1, 1, true, false},     {"year", 1, 1, true, false},
      {"yearDay", 1, 1, true, false},
  };
  // The trace names the row in a failure, since the expectations print only numbers and flags.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto it = builtin().find(r.name);
    ASSERT_NE(it, builtin().end());
    EXPECT_EQ(it->second.minArgs, r.min);
    EXPECT_EQ(it->second.maxArgs, r.max);
    EXPECT_EQ(it->second.isStatic, r.isStatic);
    EXPECT_EQ(it->second.isAggregate, r.isAggregate);
  }
  // Near misses: other letter case, a missing underscore prefix, and a function the table does not
  // have.
  for (const char* absent : {"yearday", "Count", "COUNT", "testBlob", "lower"}) {
    EXPECT_EQ(builtin().count(absent), 0u) << absent;
  }
}

// Names and argument counts refused when the node is made; the arguments shown as SQL texts.
TEST(NewCall, RefusesUnknownNamesAndWrongCounts) {
  // Ideal integers stand for number literals, which the error texts show bare, as in `now(1)`.
  auto i = [](int64_t n) { return Lit(Value::IdealInt(n)); };
  struct Case {
    std::string f;
    std::vector<ExprRef> args;
    std::string want;
  };
  // Counts are tried on both sides of the range: `date` needs 8 and gets 3, `formatInt` takes at
  // most 2 and gets 3. The rune 'f' is written as its code, 102. The last three are accepted and
  // give back their own text.
  const Case cases[] = {
      {"Count", {Ident("x")}, "error: undefined: Count"},
      {"COUNT", {Ident("x")}, "error: undefined: COUNT"},
      {"now", {i(1)}, "error: too many arguments to now(1)"},
      {"date", {i(2020), i(1), i(1)}, "error: missing argument to date(2020, 1, 1)"},
      {"formatFloat", {}, "error: missing argument to formatFloat()"},
      {"formatInt", {Ident("x"), i(10), i(2)}, "error: too many arguments to formatInt(x, 10, 2)"},
      {"formatInt",
       {Ident("x"), Lit(Value::String("a")), Lit(Value::IdealRune('f'))},
       "error: too many arguments to formatInt(x, \"a\", 102)"},
      {"len", {Ident("s")}, "len(s)"},
      {"now", {}, "now()"},
      {"contains", {Ident("a"), Ident("b")}, "contains(a, b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callText(c.f, c.args), c.want) << c.f;
  }
}

// The flag is set to true before each refused call, so reading false afterwards proves that
// `newCall` cleared it.
TEST(NewCall, ReportsAggregatesOnlyForAcceptedCalls) {
  bool isAgg = true;
  ASSERT_TRUE(newCall("sum", {Ident("x")}, &isAgg));
  EXPECT_TRUE(isAgg);
  ASSERT_TRUE(newCall("len", {Ident("x")}, &isAgg));
  EXPECT_FALSE(isAgg);
  isAgg = true;
  // Known name but no argument, where `sum` needs one: the count check fails before the flag is
  // set.
  EXPECT_FALSE(newCall("sum", {}, &isAgg));
  EXPECT_FALSE(isAgg);
  isAgg = true;
  // Here the name lookup fails, the earliest way out.
  EXPECT_FALSE(newCall("Sum", {Ident("x")}, &isAgg));
  EXPECT_FALSE(isAgg);
}

// Constant arguments fold when the node is made; the call itself stays a call.
TEST(NewCall, FoldsConstantArgumentsNotTheCall) {
  // The argument is a literal, so the call is static, yet its kind is still `call`: nothing has
  // run the function.
  auto inner = newCall("len", {Lit(Value::String("abc"))});
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)->kind(), ex::NodeKind::call);
  EXPECT_TRUE((*inner)->isStatic());

  // Now the inner call is an argument, and being static it is evaluated: the 3 bytes of "abc" give
  // the int64 value 3.
  auto outer = newCall("len", {*inner});
  ASSERT_TRUE(outer);
  const auto& c = static_cast<const call&>(**outer);
  ASSERT_EQ(c.arg[0]->kind(), ex::NodeKind::value);
  const Value& folded = static_cast<const ex::value&>(*c.arg[0]).val;
  EXPECT_EQ(folded.kind(), Kind::Int64);
  EXPECT_EQ(folded.AsInt(), 3);

  // len(formatInt(len(T))): the innermost becomes 3, the middle the text "3".
  auto middle = newCall("formatInt", {*newCall("len", {Lit(Value::String("abc"))})});
  ASSERT_TRUE(middle);
  auto top = newCall("len", {*middle});
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)->String(), "len(\"3\")");
  // A folded argument is written with its type, so that the text compiles to the same call.
  EXPECT_EQ((*middle)->String(), "formatInt(int64(3))");

  // A non-static argument stays as it is.
  auto field = newCall("len", {Ident("s")});
  ASSERT_TRUE(field);
  EXPECT_FALSE((*field)->isStatic());
  EXPECT_EQ(static_cast<const call&>(**field).arg[0]->kind(), ex::NodeKind::ident);
}

// An error in a constant argument surfaces when the enclosing call is made, not when it is
// evaluated.
TEST(NewCall, FailsWithTheErrorOfAFailingConstantArgument) {
  // One argument is within the range of 1 to 4, so the node is made although evaluating it fails.
  auto inner = newCall("formatFloat", {Lit(Value::IdealFloat(1.5))});
  ASSERT_TRUE(inner);  // not evaluated yet
  auto outer = newCall("len", {*inner});
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().Message(), "invalid argument 1.5 (type idealFloat) for formatFloat");
}

// now(), since(x), sleep(1), id() and the aggregates are never constants.
TEST(Call, NonStaticFunctionsAreNotFolded) {
  std::vector<std::pair<std::string, std::vector<ExprRef>>> calls = {
      {"now", {}},
      {"since", {Lit(Value::TimeOf(vl::Time{}))}},
      {"sleep", {Lit(Value::IdealInt(1))}},
      {"id", {}},
      {"count", {}},
      {"sum", {Lit(Value::IdealInt(1))}},
  };
  // `staticExpr` must hand back the very same node, which the pointer comparison checks. For
  // `sum(1)` this shows that a constant argument is not enough to make a call constant.
  for (auto& [f, args] : calls) {
    auto node = newCall(f, args);
    ASSERT_TRUE(node) << f;
    EXPECT_FALSE((*node)->isStatic()) << f;
    auto same = ex::staticExpr(*node);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->get(), node->get()) << f;
  }
  // The counterpart: `len("ab")` is static, so the sum is folded at once, 2 + 1 giving 3.
  auto bin = ex::newBinaryOperation('+', *newCall("len", {Lit(Value::String("ab"))}),
                                    Lit(Value::IdealInt(1)));
  ASSERT_TRUE(bin);
  EXPECT_EQ((*bin)->String(), "3");
}

TEST(Call, EvaluatesArgumentsThenTheFunction) {
  ex::EvalMap m;
  m.Set("s", Value::String("héllo"));
  auto lenS = newCall("len", {Ident("s")});
  ASSERT_TRUE(lenS);
  auto v = (*lenS)->eval(nullptr, &m);
  ASSERT_TRUE(v);
  // `len` counts bytes, not characters: é takes two in UTF-8, so five letters give 6.
  EXPECT_EQ(v->AsInt(), 6);

  // The argument's own error comes back; later arguments are not evaluated.
  auto bad = newCall("contains", {Ident("nope"), Ident("s")});
  ASSERT_TRUE(bad);
  auto e = (*bad)->eval(nullptr, &m);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "unknown field nope");

  // Both arguments evaluate without error here, so the message comes from the function itself.
  auto wrongKind = newCall("contains", {Ident("s"), Lit(Value::IdealInt(1))});
  ASSERT_TRUE(wrongKind);
  auto w = (*wrongKind)->eval(nullptr, &m);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "invalid argument 1 (type idealInt) for string");

  // A lazily loaded cell is loaded before the call.
  m.Set("c", Value::CellOf(std::make_shared<vl::PresetCell>(Value::String("abcd"))));
  auto lenC = newCall("len", {Ident("c")});
  ASSERT_TRUE(lenC);
  auto lc = (*lenC)->eval(nullptr, &m);
  ASSERT_TRUE(lc);
  EXPECT_EQ(lc->AsInt(), 4);

  // Constructed directly, because `newCall` would refuse the name; this is the way to reach the
  // lookup failure in `eval`.
  call unknown("nosuch", {});
  auto u = unknown.eval(nullptr, &m);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "unknown function nosuch");
}

// "$fn" names the call whose function runs: set after the arguments, so a call nested in them
// does not take the outer aggregate's key.
TEST(Call, FnIsTheCallWhoseFunctionRuns) {
  ex::EvalMap m;
  m.Set("s", Value::String("abc"));
  auto outer = newCall("max", {*newCall("len", {Ident("s")})});
  ASSERT_TRUE(outer);
  // The first evaluation plays one row of a group: `len` yields 3 and `max` stores it under the
  // outer node.
  ASSERT_TRUE((*outer)->eval(nullptr, &m));
  EXPECT_EQ(m.Fn(), outer->get());
  // State found under the outer node shows that the nested `len`, which set "$fn" earlier in the
  // same evaluation, did not keep the key.
  EXPECT_NE(m.State(outer->get()), nullptr);
  // From here on the map asks for the group's result, so the second evaluation returns the stored
  // maximum, 3.
  m.Set("$agg", Value::Bool(true));
  auto v = (*outer)->eval(nullptr, &m);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsInt(), 3);
}

TEST(Call, CloneBindsParametersAndKeepsQualifiers) {
  auto node = newCall("contains", {Ident("t.s"), std::make_shared<ex::parameter>(1)});
  ASSERT_TRUE(node);
  // Parameter 1 takes the first value, "x". The list names `t` as a qualifier to drop, yet `t.s`
  // must come out unchanged, because `call::clone` passes an empty list on to its arguments.
  auto c = (*node)->clone({Value::String("x")}, {"t"});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->String(), "contains(t.s, \"x\")");
  // With no values to bind, cloning the parameter fails and its error becomes the result of the
  // whole clone.
  auto missing = (*node)->clone({}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing $1");
}

}  // namespace
}  // namespace zb::builtin
