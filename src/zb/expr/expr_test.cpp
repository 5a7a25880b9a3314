/*
 * Checks the expression layer from three sides: the builders that fold and rewrite trees, the text
 * a tree prints as, and evaluation over literals, a row's map, parameters and sub-selects. Small
 * helpers build trees, and show() and built() turn a result or its error into one string, so that
 * most tests are tables of input and expected text. A row reaches a tree through EvalMap and
 * arguments through execCtx; either pointer is null where the tree under test has no need of it.
 * Two doubles replace a function call and a SELECT. The last tests run one node from many threads
 * and push random operands through the operators, accepting just a value or a known error.
 */
#include "zb/expr/expr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "common/format.h"

namespace zb::expr {
namespace {

namespace vl = ::zb::value;
using common::Sprintf;
using vl::Kind;

// Tree builders, as the parser would call them.
ExprRef lit(Value v) {
  return std::make_shared<value>(std::move(v));
}
ExprRef I(int64_t v) {
  // An untyped constant, which takes the kind of the operand beside it: 2 added to an int64
  // parameter holding 3 gives "5 int64". Use Value::Int64 or Value::Signed where a test depends on
  // a typed operand.
  return lit(Value::IdealInt(v));
}
ExprRef F(double v) {
  return lit(Value::IdealFloat(v));
}
ExprRef S(std::string s) {
  return lit(Value::String(std::move(s)));
}
ExprRef B(bool b) {
  return lit(Value::Bool(b));
}
ExprRef N() {
  // A default-constructed Value is NULL; show() prints it as "<nil> <nil>", while a tree prints it
  // as "NULL".
  return lit(Value());
}
ExprRef id(std::string s) {
  return std::make_shared<ident>(std::move(s));
}
ExprRef P(ExprRef e) {
  return std::make_shared<pexpr>(std::move(e));
}
// Goes through the real builder, so the node that comes back may be folded, mirrored or rewritten
// and need not be a binaryOperation at all. Tests that depend on the exact shape call the
// binaryOperation constructor instead.
ExprRef bin(int op, ExprRef x, ExprRef y) {
  auto r = newBinaryOperation(op, std::move(x), std::move(y));
  EXPECT_TRUE(r) << r.error().Message();
  // EXPECT_TRUE lets the test go on after a failure, so a NULL literal stands in for the missing
  // tree and the caller can still dereference its result.
  return r ? *r : N();
}
ExprRef un(int op, ExprRef x) {
  auto r = newUnaryOperation(op, std::move(x));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : N();
}

// "<%v> <%T>" of a result, or "error: <text>".
std::string show(const common::Result<Value>& r) {
  // The "error: " prefix is added here and is not part of the message, so a table can hold values
  // and errors in one string column. Tests that read error().Message() themselves compare without
  // it.
  if (!r) return "error: " + r.error().Message();
  return Sprintf("%v %T", *r, *r);
}

// Compares trees by their text alone, so two shapes that print alike pass as equal: a unary minus
// over 5 and the literal -5 both give "-5". Where the shape matters, a test has to look at kind()
// as well.
std::string built(const common::Result<ExprRef>& r) {
  if (!r) return "error: " + r.error().Message();
  return (*r)->String();
}

// A call node standing in for the built-in functions.
class fakeCall final : public callNode {
 public:
  using callNode::callNode;
  // The arguments are left out of the text, so a call holding id("t") still prints as "id()" in
  // the expected strings.
  std::string String() const override { return f + "()"; }
  common::Result<ExprRef> clone(const std::vector<Value>&,
                                const std::vector<std::string>&) const override {
    // Passes the same argument nodes on to the clone and ignores both the parameter values and the
    // qualifiers, so this double cannot show whether arguments are rewritten by a clone.
    return std::make_shared<fakeCall>(f, arg);
  }
  common::Result<Value> eval(execCtx*, EvalMap*) const override { return Value::Int64(1); }
  // Not static although eval gives a constant 1: the build tests expect "id()" to survive in the
  // text, which it could not do if a builder replaced the call by its value.
  bool isStatic() const override { return false; }
};

// Whether the list is empty matters to the builders: 5 == id() is turned round to "id() == 5",
// while 1 < id() with an argument inside keeps its order.
ExprRef idCall(std::vector<ExprRef> args = {}) {
  return std::make_shared<fakeCall>("id", std::move(args));
}

// Construction: folding, negation, mirroring and the texts that come out.
TEST(ExprBuild, FoldsAndRewrites) {
  // The three nodes are shared by many rows of the table below. That works as long as the builders
  // leave their operands unchanged and make new nodes around them.
  ExprRef a = id("a"), b = id("b"), x = id("x");
  // Rows that negate expect the opposite comparison and not a wrapped one: !(a < 5) becomes a >=
  // 5. Where no opposite operator exists the ! stays, as in !(a && b). A constant on the left of a
  // comparison moves to the right with the operator mirrored, so 1 < a becomes a > 1.
  struct Case {
    // Holds the builder's outcome, error included. All builders run while the array is being
    // filled, before the first comparison, so a crash in one row hides the results of the others.
    common::Result<ExprRef> e;
    // Some texts show the order of the checks. NULL / 0 expects "division by zero", so a zero
    // divisor is looked for before NULL is folded. The divisor "s" gives "s == 0" in its error,
    // because the check compares the constant divisor with 0 and reports that comparison, not the
    // division.
    std::string text;
  } cases[] = {
      {newUnaryOperation('!', P(bin('<', a, I(5)))), "a >= 5"},
      {newUnaryOperation('!', P(bin(vl::eq, a, b))), "a != b"},
      {newUnaryOperation('!', P(bin('>', a, I(5)))), "a <= 5"},
      {newUnaryOperation('!', P(bin(vl::ge, a, I(5)))), "a < 5"},
      {newUnaryOperation('!', P(bin(vl::le, a, I(5)))), "a > 5"},
      {newUnaryOperation('!', P(bin(vl::neq, a, b))), "a == b"},
      {newUnaryOperation('!', un('!', a)), "a"},
      {newUnaryOperation('!', un('^', a)), "!(^a)"},
      {newUnaryOperation('!', P(bin(vl::andand, a, b))), "!(a && b)"},
      {newUnaryOperation('-', I(5)), "-5"},
      {newUnaryOperation('-', P(bin('+', I(1), I(2)))), "-3"},
      {newUnaryOperation('-', P(bin('+', a, b))), "-(a + b)"},
      {newBinaryOperation('<', I(1), a), "a > 1"},
      {newBinaryOperation(vl::ge, bin('+', b, I(1)), a), "a <= b + 1"},
      {newBinaryOperation(vl::eq, I(5), idCall()), "id() == 5"},
      {newBinaryOperation('<', I(1), idCall({id("t")})), "1 < id()"},
      {newBinaryOperation('<', idCall({id("t")}), id("a")), "id() < a"},
      {newBinaryOperation('<', a, b), "a < b"},
      {newBinaryOperation('+', I(1), a), "1 + a"},
      {newBinaryOperation('*', P(bin('+', I(1), I(2))), x), "3 * x"},
      {newBinaryOperation('*', I(2), P(bin('+', x, I(1)))), "2 * (x + 1)"},
      {newBinaryOperation('+', I(1), I(2)), "3"},
      {newBinaryOperation(vl::eq, a, B(true)), "a"},
      {newBinaryOperation(vl::eq, a, B(false)), "!a"},
      {newBinaryOperation(vl::neq, B(true), a), "!a"},
      {newBinaryOperation(vl::neq, B(false), a), "a"},
      {newBinaryOperation(vl::eq, B(true), a), "a"},
      {newBinaryOperation(vl::eq, B(false), a), "!a"},
      {newBinaryOperation(vl::neq, a, B(true)), "!a"},
      {newBinaryOperation(vl::neq, a, B(false)), "a"},
      {newBinaryOperation(vl::eq, P(bin('<', a, b)), B(false)), "a >= b"},
      {newBinaryOperation(vl::eq, I(5), B(true)), "5"},
      {newBinaryOperation(vl::eq, N(), B(true)), "NULL"},
      {newBinaryOperation('/', x, I(0)), "error: division by zero"},
      {newBinaryOperation('%', x, I(0)), "error: division by zero"},
      {newBinaryOperation('/', x, F(0)), "error: division by zero"},
      {newBinaryOperation('/', N(), I(0)), "error: division by zero"},
      {newBinaryOperation('/', x, S("s")),
       "error: invalid operation: s == 0 (mismatched types string and int64)"},
      {newBinaryOperation('/', I(0), N()), "NULL"},
      {newBinaryOperation('/', x, N()), "NULL"},
      {newBinaryOperation(vl::andand, x, N()), "NULL"},
      {newBinaryOperation(vl::oror, x, N()), "NULL"},
      {newBinaryOperation(vl::andand, N(), x), "NULL && x"},
      {newBinaryOperation(vl::andand, N(), B(true)), "NULL"},
      {newBinaryOperation(vl::andand, N(), B(false)), "NULL"},
      {newBinaryOperation(vl::oror, N(), B(true)), "NULL"},
      {newBinaryOperation('+', I(1), S("x")),
       "error: invalid operation: 1 + x (mismatched types int64 and string)"},
      {newBetween(x, I(1), I(5), false), "x >= 1 && x <= 5"},
      {newBetween(x, I(1), I(5), true), "x < 1 || x > 5"},
      {newBetween(x, I(5), N(), false), "NULL"},
      {newBetween(x, N(), I(5), false), "NULL && x <= 5"},
      {newBetween(I(3), I(1), I(5), false), "true"},
      {newIndex(S("abc"), I(3)), "error: invalid string index 3 (out of bounds for 3-byte string)"},
      {newIndex(id("s"), I(-1)), "error: invalid string index -1 (index must be non-negative)"},
      {newIndex(id("s"), S("a")), "error: non-integer string index a (value of type string)"},
      {newIndex(I(5), I(0)), "error: invalid operation: 5[0] (index of type value)"},
      {newIndex(N(), I(0)), "NULL"},
      {newIndex(S("abc"), N()), "NULL"},
      {newSlice(id("s"), I(1), nullptr), "s[1:]"},
      {newSlice(id("s"), nullptr, nullptr), "s[:]"},
      {newSlice(id("s"), P(id("i")), P(id("j"))), "s[(i):(j)]"},
      {newSlice(id("s"), P(I(1)), P(I(2))), "s[1:2]"},
  };
  // BETWEEN has no node of its own in these texts: x between 1 and 5 becomes x >= 1 && x <= 5, and
  // the negated form x < 1 || x > 5. With constants throughout it folds on, so 3 between 1 and 5
  // ends as "true".
  for (const auto& c : cases) EXPECT_EQ(built(c.e), c.text);
}

TEST(ExprBuild, ShapesForThePlanner) {
  auto rel = [](ExprRef e) {
    // The builder may have folded the tree into something else, so the kind has to be tested
    // before the static_cast below it.
    if (e->kind() != NodeKind::binaryOperation) return std::string("not binary");
    auto r = static_cast<const binaryOperation&>(*e).isIdentRelOpVal();
    return r.ok ? r.name + " " + r.val.String() : std::string("false");
  };
  EXPECT_EQ(rel(bin('>', id("a"), I(1))), "a 1");
  // A qualified name is refused, while the unqualified a above is accepted; a caller that relies
  // on the match gets plain column names.
  EXPECT_EQ(rel(bin('>', id("t.a"), I(1))), "false");
  // A call without arguments also counts as the named side, and its name is reported with the
  // parentheses, as "id()".
  EXPECT_EQ(rel(bin(vl::ge, idCall(), I(10))), "id() 10");
  EXPECT_EQ(rel(bin('>', id("a"), id("b"))), "false");
  EXPECT_EQ(rel(bin('>', bin('+', id("a"), I(1)), I(2))), "false");
  // The shape alone, a name and then a constant, is not enough: + is no comparison, so the answer
  // is false.
  EXPECT_EQ(rel(bin('+', id("a"), I(1))), "false");

  EXPECT_EQ(isConstValue(*I(5)).String(), "5");
  EXPECT_EQ(isConstValue(Value::IdealInt(5)).String(), "5");
  // NULL is the answer for "not a constant", so a caller cannot tell a constant NULL from a column
  // by this result.
  EXPECT_TRUE(isConstValue(*id("a")).IsNull());
  // The typed int64 5 is refused where the untyped 5 above is accepted.
  EXPECT_TRUE(isConstValue(Value::Int64(5)).IsNull());

  // Holds one name of each sort: the plain column a, the qualified b.c, and t, which occurs just
  // as an argument of a call.
  ExprRef e = bin(vl::andand, bin('<', id("a"), id("b.c")), bin('>', idCall({id("t")}), I(0)));
  // The short form reports the plain column alone. With both flags set, the call further down adds
  // b.c, and t stays out of the set even then.
  EXPECT_EQ(mentionedColumns(*e), (std::set<std::string>{"a"}));
  std::set<std::string> all;
  ASSERT_TRUE(mentionedColumns0(*e, true, true, all));
  EXPECT_EQ(all, (std::set<std::string>{"a", "b.c"}));

  ExprRef neg = *newUnaryOperation('-', I(5));
  // Negating a constant at build time leaves a unary node over 5, although its text is already
  // "-5". It takes staticExpr to turn it into a single value node, which is why kind() is checked
  // on both sides.
  EXPECT_EQ(neg->kind(), NodeKind::unaryOperation);
  EXPECT_EQ((*staticExpr(neg))->kind(), NodeKind::value);
  EXPECT_EQ((*staticExpr(neg))->String(), "-5");
  ExprRef a = id("a");
  // Compares pointers, not texts: an expression that is not static must come back as the very same
  // node, without a copy.
  EXPECT_EQ(*staticExpr(a), a);
}

TEST(ExprText, Literals) {
  vl::Time t;
  // Days since the epoch times 86400, plus the time of day: 15 * 3600 + 4 * 60 + 5 = 54245
  // seconds, which is 15:04:05.
  t.sec = vl::DaysFromCivil(2017, 3, 4) * 86400 + 15 * 3600 + 4 * 60 + 5;
  t.zone = vl::UTC();
  // Runes above one byte are spelled as shifted bytes. 0x10FFFF is 0x10 << 16 | 0xff << 8 | 0xff,
  // with the shift counts 16 and 8 written as '\x10' and '\x08' themselves. For 0x10000 the two
  // low bytes are zero and are left out, which leaves '\x01' << '\x10'.
  struct Case {
    Value v;
    // Blob texts keep valid UTF-8 as it is and escape the rest: the bytes c3 a9 come out as é,
    // while the lone ff becomes \xff and the zero byte \x00. A whole bigrat still shows its
    // denominator, so 4 prints as "4/1".
    std::string text;
  } cases[] = {
      {Value(), "NULL"},
      {Value::String("a\"b\n"), "\"a\\\"b\\n\""},
      {Value::BigInt(mpz_class(-12)), "bigint(\"-12\")"},
      {Value::BigRat(mpq_class(3, 2)), "bigrat(\"3/2\")"},
      {Value::BigRat(mpq_class(4)), "bigrat(\"4/1\")"},
      {Value::Duration(90'000'000'000), "duration(\"1m30s\")"},
      {Value::Float64(1e6), "1e+06"},
      {Value::Float64(2), "2"},
      {Value::IdealRune('a'), "97"},
      {Value::IdealRune(233), "'\\xe9'"},
      {Value::IdealRune(0x10FFFF), "'\\x10' << '\\x10' | '\\xff' << '\\x08' | '\\xff'"},
      {Value::IdealRune(0x10000), "'\\x01' << '\\x10'"},
      {Value::Complex(Kind::Complex128, {1, 2}), "1+2i"},
      {Value::Blob({97, 98}), "blob(\"ab\")"},
      {Value::Blob({}), "blob(\"\")"},
      {Value::Blob({0, 34, 92, 0xff, 0xc3, 0xa9}), "blob(\"\\x00\\\"\\\\\\xffé\")"},
      {Value::TimeOf(t), "date(2017, 3, 4, 15, 4, 5, 0, \"UTC\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LiteralText(c.v), c.text);
  // Built by the constructor so that no rewriting comes between tree and text. The complex
  // constant needs its own parentheses, because y * 1+2i would be read as (y * 1) + 2i.
  EXPECT_EQ(binaryOperation('*', id("y"), lit(Value::Complex(Kind::Complex128, {1, 2}))).String(),
            "y * (1+2i)");
  EXPECT_EQ(unaryOperation('-', lit(Value::Complex(Kind::IdealComplex, {1, 2}))).String(),
            "-(1+2i)");
  // Without the parentheses the same characters could be read as a ^ (b * c), a different tree.
  EXPECT_EQ(binaryOperation('*', bin('^', id("a"), id("b")), id("c")).String(), "(a ^ b) * c");
  // A statement argument's machine word has no conversion to keep it typed.
  EXPECT_EQ(TypedText(*lit(Value::Signed(Kind::Int, 5))), "5");
}

// The dialect has no literal for an infinity, a NaN or a time: each of these prints as a text that
// compiles again to the same value (the parser's tests read them back).
TEST(ExprText, ConstantsWithoutALiteral) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The instant is 09:00 UTC in each case and the zone changes only how it is written: +3600
  // seconds gives 10:00, -5400 gives 07:30 and 31500, which is 8 hours 45 minutes, gives 17:45.
  auto at = [](vl::ZoneRef zone) {
    vl::Time t;
    t.sec = vl::DaysFromCivil(2017, 3, 4) * 86400 + 9 * 3600;
    t.zone = std::move(zone);
    return Value::TimeOf(t);
  };
  auto before = [](vl::ZoneRef zone) {
    vl::Time t;
    t.sec = vl::DaysFromCivil(-1, 3, 4) * 86400 + 9 * 3600;
    t.zone = std::move(zone);
    return Value::TimeOf(t);
  };
  // 1e308 * 10 is past the largest float64 and so yields +Inf, and Inf - Inf yields NaN. For
  // times, a zone name made of letters, such as CET, adds MST to the layout and the name to the
  // text; an empty name or a numeric one such as +0845 leaves just the offset.
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {Value::Float64(inf), "1e308 * 10"},
      {Value::Float64(-inf), "-1e308 * 10"},
      {Value::IdealFloat(nan), "1e308 * 10 - 1e308 * 10"},
      {Value::Float32(-inf), "-1e308 * 10"},
      {Value::Complex(Kind::Complex128, {inf, 2}), "complex(1e308 * 10, 2)"},
      {Value::Complex(Kind::Complex64, {0.5, nan}), "complex(0.5, 1e308 * 10 - 1e308 * 10)"},
      {at(vl::FixedZone("", 3600)),
       "parseTime(\"2006-01-02 15:04:05.000000000 -07:00:00\", \"2017-03-04 10:00:00.000000000 "
       "+01:00:00\")"},
      {at(vl::FixedZone("", -5400)),
       "parseTime(\"2006-01-02 15:04:05.000000000 -07:00:00\", \"2017-03-04 07:30:00.000000000 "
       "-01:30:00\")"},
      {at(vl::FixedZone("+0845", 31500)),
       "parseTime(\"2006-01-02 15:04:05.000000000 -07:00:00\", \"2017-03-04 17:45:00.000000000 "
       "+08:45:00\")"},
      {at(vl::FixedZone("SET", 0)),
       "parseTime(\"2006-01-02 15:04:05.000000000 -07:00:00 MST\", \"2017-03-04 "
       "09:00:00.000000000 +00:00:00 SET\")"},
      {at(vl::FixedZone("CET", 3600)),
       "parseTime(\"2006-01-02 15:04:05.000000000 -07:00:00 MST\", \"2017-03-04 "
       "10:00:00.000000000 +01:00:00 CET\")"},
      // A year before 1 does not fit the layout's four digits: its instant is kept, in UTC.
      {before(vl::FixedZone("", 3600)), "date(-1, 3, 4, 9, 0, 0, 0, \"UTC\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LiteralText(c.v), c.text);
  // As operands they keep their grouping.
  ExprRef plusInf = lit(Value::Float64(inf));
  // The grouping changes the value and not just the looks. With x = 0.001, x * 1e308 * 10 read
  // from the left is 1e306, while x * (1e308 * 10) is infinite.
  EXPECT_EQ(binaryOperation('*', id("x"), plusInf).String(), "x * (1e308 * 10)");
  EXPECT_EQ(binaryOperation('-', plusInf, id("x")).String(), "(1e308 * 10) - x");
  EXPECT_EQ(unaryOperation('-', lit(Value::IdealFloat(nan))).String(),
            "-(1e308 * 10 - 1e308 * 10)");
  // The constructor is called directly, with a null sub-select because the list is what is being
  // tested. The shared_ptr lets the next check reuse the same list for the negated form.
  auto in = std::make_shared<pIn>(id("x"), std::vector<ExprRef>{I(1), I(2), I(3)}, false, nullptr);
  EXPECT_EQ(in->String(), "x IN (1,2,3)");
  EXPECT_EQ(pIn(id("x"), in->list, true, nullptr).String(), "x NOT IN (1,2,3)");
  EXPECT_EQ(isNull(id("x"), true).String(), "x IS NOT NULL");
  EXPECT_EQ(conversion(vl::qInt32, id("x")).String(), "int32(x)");
  EXPECT_EQ(pLike(id("s"), S("^a")).String(), "s LIKE \"^a\"");
  EXPECT_EQ(parameter(3).String(), "$3");
}

TEST(ExprClone, ParametersAndQualifiers) {
  // The second argument supplies the values for $1, $2 and so on, and the third names the table
  // qualifiers to strip. The clone's error, if it has one, ends up in the same string as its text.
  auto cl = [](ExprRef e, std::vector<Value> arg, std::vector<std::string> unq) {
    return built(e->clone(arg, unq));
  };
  EXPECT_EQ(cl(id("t.c"), {}, {"t"}), "c");
  EXPECT_EQ(cl(id("t.c"), {}, {"u"}), "t.c");
  // Just the leading part is removed, so a.b.c loses a and keeps b.c. In the next check a bare c
  // stays whole although c is in the list, because there it is the column name and not a
  // qualifier.
  EXPECT_EQ(cl(id("a.b.c"), {}, {"a"}), "b.c");
  EXPECT_EQ(cl(id("c"), {}, {"c"}), "c");
  auto p3 = std::make_shared<parameter>(3);
  // Parameters count from 1, so two values cover $1 and $2 and $3 is missing. Evaluating the node
  // without a context must report the same error instead of reading through the null pointer.
  EXPECT_EQ(cl(p3, {Value::Int64(1), Value::Int64(2)}, {}), "error: missing $3");
  EXPECT_EQ(show(p3->eval(nullptr, nullptr)), "error: missing $3");
  EXPECT_EQ(cl(std::make_shared<parameter>(1), {Value()}, {}), "NULL");
  // The builder accepts this division because the divisor is not known yet. Cloning puts 0 in its
  // place and must repeat the builder's check, so the error appears at clone time and not for the
  // first row.
  ExprRef div = bin('/', id("x"), std::make_shared<parameter>(1));
  EXPECT_EQ(div->String(), "x / $1");
  EXPECT_EQ(cl(div, {Value::Float64(0)}, {}), "error: division by zero");
  auto sum = bin('+', std::make_shared<parameter>(1), I(2));
  // The parameter becomes the typed 3, and the untyped 2 beside it then takes the kind int64,
  // which gives "5 int64".
  auto folded = sum->clone({Value::Int64(3)}, {});
  ASSERT_TRUE(folded);
  EXPECT_EQ(show((*folded)->eval(nullptr, nullptr)), "5 int64");
}

// BETWEEN stands its tested operand in both comparisons; a clone keeps it one node at every level
// of a nested BETWEEN, whose clone would otherwise hold 2^depth copies of the innermost operand.
TEST(ExprClone, BetweenKeepsItsOperandShared) {
  // Gives the left operand when both comparisons point to the same node, and null for any other
  // shape or for two equal copies. The result is a raw pointer, so the tree passed in must stay
  // alive for as long as it is used.
  auto sharedOperand = [](const ExprRef& e) -> const expression* {
    if (e->kind() != NodeKind::binaryOperation) return nullptr;
    const auto& o = static_cast<const binaryOperation&>(*e);
    if (o.l->kind() != NodeKind::binaryOperation || o.r->kind() != NodeKind::binaryOperation) {
      return nullptr;
    }
    const auto& a = static_cast<const binaryOperation&>(*o.l);
    const auto& b = static_cast<const binaryOperation&>(*o.r);
    return a.l == b.l ? a.l.get() : nullptr;
  };
  for (bool negated : {false, true}) {
    // The operand is qualified and the lower bound is a parameter, so the clone has real rewriting
    // to do on both sides. A tree with nothing to change could pass by returning its old nodes.
    auto one = newBetween(id("t.x"), std::make_shared<parameter>(1), I(9), negated);
    ASSERT_TRUE(one);
    auto cl = (*one)->clone({Value::Int64(2)}, {"t"});
    ASSERT_TRUE(cl);
    EXPECT_EQ((*cl)->String(), negated ? "x < 2 || x > 9" : "x >= 2 && x <= 9");
    ASSERT_NE(sharedOperand(*cl), nullptr);
    EXPECT_EQ(sharedOperand(*cl)->String(), "x");

    // An operand that is not a column stands on the right of both mirrored comparisons.
    auto mirrored = newBetween(bin('+', id("x"), I(1)), id("lo"), id("hi"), negated);
    ASSERT_TRUE(mirrored);
    auto mc = (*mirrored)->clone({}, {});
    ASSERT_TRUE(mc);
    EXPECT_EQ((*mc)->String(), negated ? "lo > x + 1 || hi < x + 1" : "lo <= x + 1 && hi >= x + 1");
    // Here the tested operand stands on the right of each comparison, where sharedOperand does not
    // look, so the two right-hand pointers are compared directly.
    const auto& join = static_cast<const binaryOperation&>(**mc);
    EXPECT_EQ(static_cast<const binaryOperation&>(*join.l).r,
              static_cast<const binaryOperation&>(*join.r).r);

    // Each round wraps the previous BETWEEN as the operand of a new one. If a clone copied the
    // operand once per comparison, 16 levels would make 2^16 = 65536 copies of the innermost
    // column.
    ExprRef deep = id("t.x");
    for (int i = 0; i < 16; i++) {
      auto b = newBetween(P(deep), I(1), I(2), negated);
      ASSERT_TRUE(b) << b.error().Message();
      deep = *b;
    }
    auto deepClone = deep->clone({}, {"t"});
    ASSERT_TRUE(deepClone);
    // Walks from the outermost BETWEEN down to the column, one pexpr per level, and so checks the
    // sharing at each depth and not just at the top.
    for (ExprRef e = *deepClone; e->kind() != NodeKind::ident;) {
      const expression* in = sharedOperand(e);
      ASSERT_NE(in, nullptr);
      // Has to stop the test on failure, because the cast on the following line is valid for a
      // pexpr alone.
      ASSERT_EQ(in->kind(), NodeKind::pexpr);
      // Reassigning e is no danger to the raw pointer read here, since deepClone keeps the whole
      // tree alive during the walk.
      e = static_cast<const pexpr&>(*in).expr;
    }
  }
}

TEST(ExprEval, IdentsAndSimpleKinds) {
  EvalMap m;
  m.Set("x", Value());
  m.Set("s", Value::String("abc"));
  // A field that is present with the value NULL is a result; a field that is absent is an error.
  // The next check holds the other half of that rule.
  EXPECT_EQ(show(id("x")->eval(nullptr, &m)), "<nil> <nil>");
  EXPECT_EQ(show(id("y")->eval(nullptr, &m)), "error: unknown field y");
  EXPECT_EQ(show(un('-', id("y"))->eval(nullptr, &m)), "error: unknown field y");
  // This entry marks the group of an aggregate over no rows. While it is set, even a field the map
  // does not hold reads as the int64 0 instead of failing.
  m.Set("$agg0", Value::Bool(true));
  EXPECT_EQ(show(id("y")->eval(nullptr, &m)), "0 int64");
  // The value wraps into the narrower kind instead of being refused: 300 - 256 = 44.
  EXPECT_EQ(show(conversion(vl::qInt8, I(300)).eval(nullptr, nullptr)), "44 int8");
  EXPECT_EQ(show(isNull(N(), false).eval(nullptr, nullptr)), "true bool");
  EXPECT_EQ(show(isNull(I(0), false).eval(nullptr, nullptr)), "false bool");
  EXPECT_EQ(show(isNull(S(""), true).eval(nullptr, nullptr)), "true bool");
  // A null map behaves like an empty one, and IS NULL passes its operand's error on instead of
  // taking it for NULL.
  EXPECT_EQ(show(isNull(id("nope"), false).eval(nullptr, nullptr)), "error: unknown field nope");
  execCtx ec;
  ec.arg = {Value::Signed(Kind::Int, 7)};
  EXPECT_EQ(show(parameter(1).eval(&ec, nullptr)), "7 int");
}

// Fields compared where they lie in the map: each way a field can stand must give what the
// copying evaluation gives (a cell loaded, a missing field's error, the empty group's 0).
TEST(ExprEval, FieldOperandsReadInPlace) {
  // Wraps a ready result, value or error, as a cell, so the table can test a field that has to be
  // loaded first and one whose loading fails.
  auto cell = [](common::Result<Value> r) {
    return Value::CellOf(std::make_shared<vl::PresetCell>(std::move(r)));
  };
  struct Case {
    std::string name;
    Value x;  // the field's value; NULL with name "missing" leaves it out
    // Expected texts for x > 5, 5 < x and x == y, in that order, where y holds the same value as
    // x. The mismatch errors name the operands in the order they were written, so the first two
    // differ for a string.
    std::string gt5, fiveLtX, eqX;
  };
  const Case cases[] = {
      {"int64", Value::Int64(7), "true bool", "true bool", "true bool"},
      {"int64 equal", Value::Int64(5), "false bool", "false bool", "true bool"},
      {"int64 min", Value::Int64(INT64_MIN), "false bool", "false bool", "true bool"},
      {"int8", Value::Signed(Kind::Int8, 7), "true bool", "true bool", "true bool"},
      {"uint64", Value::Unsigned(Kind::Uint64, 3), "false bool", "false bool", "true bool"},
      {"float64", Value::Float64(5.5), "true bool", "true bool", "true bool"},
      {"null", Value(), "<nil> <nil>", "<nil> <nil>", "<nil> <nil>"},
      {"string", Value::String("a"),
       "error: invalid operation: a > 5 (mismatched types string and int64)",
       "error: invalid operation: 5 < a (mismatched types int64 and string)", "true bool"},
      {"cell", cell(Value::Int64(9)), "true bool", "true bool", "true bool"},
      {"bad cell", cell(common::Fail("cell gone")), "error: cell gone", "error: cell gone",
       "error: cell gone"},
      {"missing", Value(), "error: unknown field x", "error: unknown field x",
       "error: unknown field x"},
  };
  for (const auto& c : cases) {
    for (bool agg0 : {false, true}) {
      EvalMap m;
      if (c.name != "missing") m.Set("x", c.x);
      // Set even in the case where x is left out, so that x is the one field that can be reported
      // as unknown.
      m.Set("y", c.x);
      if (agg0) m.Set("$agg0", Value::Bool(true));
      auto gt = bin('>', id("x"), I(5));
      // Built by the constructor on purpose: bin() would mirror 5 < x into x > 5, and a literal on
      // the left with a field on the right would go untested.
      auto lt = std::make_shared<binaryOperation>('<', I(5), id("x"));
      auto eq = std::make_shared<binaryOperation>(vl::eq, id("x"), id("y"));
      // With the marker set the stored values no longer count: 0 > 5 is false and 0 == 0 is true,
      // whether x holds a string, a failing cell or nothing.
      if (agg0) {
        // Every field reads as the int64 0 in the empty group.
        EXPECT_EQ(show(gt->eval(nullptr, &m)), "false bool") << c.name;
        EXPECT_EQ(show(eq->eval(nullptr, &m)), "true bool") << c.name;
        continue;
      }
      EXPECT_EQ(show(gt->eval(nullptr, &m)), c.gt5) << c.name;
      EXPECT_EQ(show(lt->eval(nullptr, &m)), c.fiveLtX) << c.name;
      if (c.name != "missing") {
        EXPECT_EQ(show(eq->eval(nullptr, &m)), c.eqX) << c.name;
      }
    }
  }
}

// The map scans a few names and indexes many: both must find, replace and forget the same.
TEST(EvalMapFields, AgreeWithAModelAcrossTheIndexThreshold) {
  // A fixed seed, so a failure comes back at the same step with the same history.
  std::mt19937_64 rng(7);
  std::map<std::string, int64_t> model;
  EvalMap m;
  for (int step = 0; step < 4000; ++step) {
    std::string name = "c" + std::to_string(rng() % 40);
    // Two draws in four set a name, one erases and one does nothing. Sets outnumber erases, so the
    // map starts empty and grows to hold roughly two thirds of the 40 names, passing through small
    // and larger sizes on the way.
    switch (rng() % 4) {
      case 0:
      case 1:
        m.Set(name, Value::Int64(step));
        model[name] = step;
        break;
      case 2:
        m.Erase(name);
        model.erase(name);
        break;
      default:
        break;
    }
    // Probes all 40 names after each step, the absent ones included. An erase that disturbs some
    // other entry is then caught at the step that caused it.
    for (int n = 0; n < 40; ++n) {
      std::string probe = "c" + std::to_string(n);
      const Value* v = m.Get(probe);
      auto it = model.find(probe);
      ASSERT_EQ(v != nullptr, it != model.end()) << probe << " at step " << step;
      if (v != nullptr) {
        ASSERT_EQ(v->AsInt(), it->second) << probe << " at step " << step;
      }
    }
  }
  m.Set("$agg0", Value::Bool(true));
  EXPECT_TRUE(m.HasAgg0());
  // The marker has to follow Erase as well as Set. A flag that stayed on would make each field of
  // a later row read as 0.
  m.Erase("$agg0");
  EXPECT_FALSE(m.HasAgg0());
}

// The operator table on literal operands, as folding evaluates it.
TEST(ExprEval, Operators) {
  const double inf = std::numeric_limits<double>::infinity();
  // Wraps at eight bits: 127 + 1 gives -128, and 100 + 100 = 200 gives 200 - 256 = -56. An untyped
  // operand must fit the kind first, so 1 is accepted beside an int8 while 300 is a mismatch
  // error.
  auto i8 = [](int64_t v) { return Value::Signed(Kind::Int8, v); };
  auto u8 = [](uint64_t v) { return Value::Unsigned(Kind::Uint8, v); };
  // Division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2 is -3
  // with remainder -1, and 7 % -2 is 1.
  auto i64 = [](int64_t v) { return Value::Int64(v); };
  // The bigint remainder is expected to be non-negative, unlike that of int64: -7 % 2 gives 1,
  // although -7 / 2 still truncates to -3. Bit operators treat a negative number as two's
  // complement without end, so -1 & 255 is 255.
  auto big = [](long v) { return Value::BigInt(mpz_class(v)); };
  // Counts nanoseconds, and arithmetic works on that plain count: 3s / 2s is the integer 1 and
  // prints as "1ns", not as a ratio.
  auto dur = [](int64_t v) { return Value::Duration(v); };
  // Trace of one quotient: (1+2i) / (3+4i) = (1+2i)(3-4i) / 25 = (11+2i) / 25 = 0.44+0.08i.
  auto cx = [](Kind k, double re, double im) { return Value::Complex(k, {re, im}); };
  auto tm = [](int64_t sec) {
    vl::Time t;
    t.sec = sec;
    return Value::TimeOf(t);
  };
  // Adds a nanosecond part, so a difference has to combine both fields: (10s + 500ns) - (4s +
  // 200ns) is 6.0000003s.
  auto tmNs = [](int64_t sec, int32_t nsec) {
    vl::Time t;
    t.sec = sec;
    t.nsec = nsec;
    return Value::TimeOf(t);
  };
  // Carries a monotonic reading beside the wall time. When both operands have one, the difference
  // comes from the readings alone: 5 - 2 = 3ns, although the wall times lie 10 s apart. If one
  // side lacks it, the wall times decide, which gives 6s.
  auto tmMono = [](int64_t sec, int64_t mono) {
    vl::Time t;
    t.sec = sec;
    t.hasMono = true;
    t.mono = mono;
    return Value::TimeOf(t);
  };
  // Dividing this value by -1 overflows in C++, where it is undefined, so the operators need their
  // own path for the divisor -1. The table expects the quotient to wrap back to the minimum and
  // the remainder to be 0.
  const int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const int64_t kMax64 = std::numeric_limits<int64_t>::max();
  // Most integer rows test the edges of a width: 300 * 300 = 90000 as int16 is 90000 - 65536 =
  // 24464. For instants the difference is clamped instead of wrapped: 20'000'000'000 s is 2e19 ns,
  // more than an int64 holds, so the largest duration comes out, and the smallest one for the
  // negated case.
  struct Case {
    Value x;
    // A character for the one-character operators and a vl:: code for the longer ones; both are
    // plain ints in the same space.
    int op;
    // Shift counts at or past the width are valid: a left shift then gives 0, and a right shift of
    // a negative number gives -1. For a bigint, 3 << (2^32 + 1) expects 6, so the count is reduced
    // to its low 32 bits, here 1, before shifting.
    Value y;
    // NULL comes before kind checks in arithmetic and ordering, but the logical operators look
    // further: NULL && false is false and NULL || true is true, because the known side settles the
    // answer.
    std::string want;
  } cases[] = {
      // NULL rule before any kind test.
      {Value(), '+', Value::Bool(true), "<nil> <nil>"},
      {Value::Blob({}), '*', Value(), "<nil> <nil>"},
      {Value(), '<', Value::Bool(true), "<nil> <nil>"},
      {Value(), vl::lsh, Value::String("x"), "<nil> <nil>"},
      // Equality and ordering.
      {Value::IdealInt(1), vl::eq, Value::String("a"),
       "error: invalid operation: 1 == a (mismatched types int64 and string)"},
      {Value::Bool(true), '<', Value::Bool(false),
       "error: invalid operation: true < false (operator < not defined on bool)"},
      {Value::Signed(Kind::Int, 1), vl::eq, Value::Signed(Kind::Int, 1),
       "error: invalid operation: 1 == 1 (mismatched types int and int)"},
      {Value::Float64(0), vl::eq, Value::Float64(-0.0), "true bool"},
      {Value::Float64(std::nan("")), vl::le, Value::Float64(1), "false bool"},
      {Value::Float64(std::nan("")), vl::neq, Value::Float64(std::nan("")), "true bool"},
      {Value::String("ab"), '<', Value::String("abc"), "true bool"},
      {Value::BigRat(mpq_class(1, 2)), vl::eq, Value::BigRat(mpq_class(2, 4)), "true bool"},
      {Value::BigRat(mpq_class(1, 2)), '<', Value::BigRat(mpq_class(2, 5)), "false bool"},
      {big(2), vl::eq, big(3), "false bool"},
      {cx(Kind::Complex128, 1, 2), vl::eq, cx(Kind::Complex128, 1, 3), "false bool"},
      {Value::Blob({1}), vl::eq, Value::Blob({2}), "false bool"},
      {Value::Blob({2}), '<', Value::Blob({1, 0}), "false bool"},
      {Value::Unsigned(Kind::Uint64, 18446744073709551615u), '>', Value::Unsigned(Kind::Uint64, 1),
       "true bool"},
      {dur(1), vl::eq, dur(1), "true bool"},
      {dur(1), '<', dur(2), "true bool"},
      {Value::Float64(std::nan("")), vl::ge, Value::Float64(1), "false bool"},
      {tm(5), vl::ge, tm(5), "true bool"},
      {tm(4), '<', tm(5), "true bool"},
      {tm(6), '<', tm(5), "false bool"},
      // An int64 against an untyped integer, each comparison at equality.
      {i64(5), '<', Value::IdealInt(5), "false bool"},
      {i64(5), '>', Value::IdealInt(5), "false bool"},
      {i64(5), vl::le, Value::IdealInt(5), "true bool"},
      {i64(5), vl::ge, Value::IdealInt(5), "true bool"},
      {i64(5), vl::eq, Value::IdealInt(5), "true bool"},
      {i64(5), vl::neq, Value::IdealInt(5), "false bool"},
      {Value::IdealInt(5), vl::le, i64(5), "true bool"},
      {i8(5), '<', Value::IdealInt(6), "true bool"},
      {i8(5), '<', Value::IdealInt(600),
       "error: invalid operation: 5 < 600 (mismatched types int8 and int64)"},
      // Logical operators.
      {Value::Bool(true), vl::andand, Value(), "<nil> <nil>"},
      {Value(), vl::andand, Value::Bool(false), "false bool"},
      {Value(), vl::oror, Value::Bool(true), "true bool"},
      {Value(), vl::oror, Value::Bool(false), "<nil> <nil>"},
      {Value::Bool(true), vl::andand, Value::IdealInt(1),
       "error: invalid operation: true && 1 (mismatched types bool and int64)"},
      {Value(), vl::oror, Value::IdealInt(1),
       "error: invalid operation: <nil> || 1 (mismatched types <nil> and int64)"},
      {Value::IdealInt(1), vl::andand, Value::Bool(true),
       "error: invalid operation: &&1 (operator && not defined on idealInt)"},
      // Shifts.
      {i8(64), vl::lsh, Value::IdealInt(1), "-128 int8"},
      {i64(1), vl::lsh, Value(), "<nil> <nil>"},
      {Value::IdealInt(1), vl::lsh, Value::IdealInt(64), "0 idealInt"},
      {i64(-1), vl::rsh, Value::IdealUint(64), "-1 int64"},
      {Value::Unsigned(Kind::Uint64, 18446744073709551615u), vl::lsh, Value::IdealUint(64),
       "0 uint64"},
      {Value::Unsigned(Kind::Uint64, 18446744073709551615u), vl::rsh, Value::IdealUint(64),
       "0 uint64"},
      {dur(1), vl::lsh, Value::IdealUint(64), "0s duration"},
      {dur(-4), vl::rsh, Value::IdealUint(64), "-1ns duration"},
      {big(0), vl::lsh, Value::IdealUint(1u << 27), "0 bigint"},
      {Value::IdealInt(1), vl::lsh, Value::IdealInt(70), "0 idealInt"},
      {Value::IdealInt(-8), vl::rsh, Value::IdealInt(100), "-1 idealInt"},
      {Value::IdealInt(-8), vl::rsh, Value::IdealInt(-1), "-1 idealInt"},
      {u8(255), vl::rsh, u8(9), "0 uint8"},
      {big(-5), vl::rsh, Value::IdealInt(1), "-3 bigint"},
      {big(3), vl::lsh, Value::IdealUint((uint64_t{1} << 32) + 1), "6 bigint"},
      {big(1), vl::lsh, Value::IdealUint(1u << 27),
       "error: invalid operation: 1 << 134217728 (result would exceed 67108864 bits)"},
      {Value::IdealInt(8), vl::rsh, i64(2),
       "error: invalid operation: 8 << 2 (shift count type int64, must be unsigned integer)"},
      {Value::IdealFloat(1.5), vl::lsh, Value::IdealInt(2),
       "error: invalid operation: 1.5 << 2 (operator << not defined on idealFloat)"},
      {Value::Blob({}), vl::lsh, Value::IdealInt(2),
       "error: invalid operation: [] << 2 (mismatched types blob and int64)"},
      {i64(1), vl::lsh, dur(2),
       "error: invalid operation: 1 << 2ns (mismatched types int64 and duration)"},
      {dur(-4), vl::rsh, Value::IdealUint(1), "-2ns duration"},
      {Value::Signed(Kind::Int, 1), vl::lsh, Value::IdealUint(1),
       "error: invalid operation: 1 << 1 (mismatched types int and uint64)"},
      // Integer arithmetic wraps; only a zero divisor fails.
      {i8(127), '+', Value::IdealInt(1), "-128 int8"},
      {i8(100), '+', i8(100), "-56 int8"},
      {u8(0), '-', u8(1), "255 uint8"},
      {Value::Signed(Kind::Int16, 300), '*', Value::Signed(Kind::Int16, 300), "24464 int16"},
      {i64(std::numeric_limits<int64_t>::max()), '+', i64(1), "-9223372036854775808 int64"},
      {Value::Signed(Kind::Int32, -2147483648), '/', Value::Signed(Kind::Int32, -1),
       "-2147483648 int32"},
      {i64(kMin64), '/', i64(-1), "-9223372036854775808 int64"},
      {i64(kMin64), '%', i64(-1), "0 int64"},
      {i64(7), '/', i64(-1), "-7 int64"},
      {i64(7), '%', i64(-1), "0 int64"},
      {u8(7), '/', u8(3), "2 uint8"},
      {u8(7), '%', u8(3), "1 uint8"},
      {i64(-7), '/', i64(2), "-3 int64"},
      {i64(-7), '%', i64(2), "-1 int64"},
      {i64(7), '%', i64(-2), "1 int64"},
      {i64(1), '/', i64(0), "error: runtime error: integer divide by zero"},
      {Value::IdealUint(9223372036854775808u), '+', Value::IdealUint(9223372036854775808u),
       "0 idealUint"},
      {i64(6), vl::andnot, i64(3), "4 int64"},
      {dur(3'000'000'000), '/', dur(2'000'000'000), "1ns duration"},
      {dur(3), '%', dur(0), "error: runtime error: integer divide by zero"},
      {Value::Signed(Kind::Int, 1), '+', Value::IdealInt(1),
       "error: invalid operation: 1 + 1 (mismatched types int and int64)"},
      {i8(1), '+', Value::IdealInt(300),
       "error: invalid operation: 1 + 300 (mismatched types int8 and int64)"},
      {Value::Signed(Kind::Int32, 1), '+', i64(1),
       "error: invalid operation: 1 + 1 (mismatched types int32 and int64)"},
      // Big numbers.
      {big(-7), '/', big(2), "-3 bigint"},
      {big(-7), '%', big(2), "1 bigint"},
      {big(7), '%', big(-2), "1 bigint"},
      {big(-7), '%', big(-2), "1 bigint"},
      {big(-1), '&', big(255), "255 bigint"},
      {big(-6), vl::andnot, big(3), "-8 bigint"},
      {big(6), '^', big(-1), "-7 bigint"},
      {big(1), '/', big(0), "error: division by zero"},
      {Value::BigRat(mpq_class(1, 3)), '+', Value::BigRat(mpq_class(1, 6)), "1/2 bigrat"},
      {Value::BigRat(mpq_class(1, 3)), '%', Value::BigRat(mpq_class(1, 6)),
       "error: invalid operation: 1/3 % 1/6 (mismatched types bigrat and bigrat)"},
      {Value::BigRat(mpq_class(1, 3)), '/', Value::BigRat(mpq_class(0)), "error: division by zero"},
      // Floats and complex numbers.
      {Value::Float64(1), '/', Value::Float64(0), "+Inf float64"},
      {Value::Float64(-1), '/', Value::Float64(0), "-Inf float64"},
      {Value::Float64(0), '/', Value::Float64(0), "NaN float64"},
      {Value::Float64(7.5), '%', Value::Float64(2),
       "error: invalid operation: 7.5 % 2 (operator % not defined on float64)"},
      {Value::Float32(0.1f), '+', Value::Float32(0.2f), "0.3 float32"},
      {cx(Kind::IdealComplex, 0.1, 0), '+', cx(Kind::IdealComplex, 0, 0.2),
       "(0.10000000149011612+0.20000000298023224i) idealComplex"},
      {cx(Kind::IdealComplex, 0, 0.1), '+', cx(Kind::IdealComplex, 0, 0.2),
       "(0+0.30000001192092896i) idealComplex"},
      {cx(Kind::Complex128, 0.1, 0), '+', cx(Kind::Complex128, 0, 0.2), "(0.1+0.2i) complex128"},
      {cx(Kind::Complex128, 1, 2), '/', cx(Kind::Complex128, 3, 4), "(0.44+0.08i) complex128"},
      {cx(Kind::Complex128, 1, 1), '/', cx(Kind::Complex128, 0, 0), "(+Inf+Infi) complex128"},
      {cx(Kind::Complex128, inf, 1), '/', cx(Kind::Complex128, 1, 1), "(+Inf-Infi) complex128"},
      {cx(Kind::Complex128, 1, 1), '/', cx(Kind::Complex128, inf, 0), "(0+0i) complex128"},
      {cx(Kind::Complex128, inf, inf), '/', cx(Kind::Complex128, 1e-300, 1e300),
       "(+Inf-Infi) complex128"},
      {cx(Kind::Complex64, 1, 2), '*', cx(Kind::Complex64, 3, 4), "(-5+10i) complex64"},
      // Texts, bools, blobs, instants.
      {Value::String("ab"), '+', Value::String("cd"), "abcd string"},
      {Value::String("ab"), '-', Value::String("cd"),
       "error: invalid operation: ab - cd (operator - not defined on string)"},
      {Value::Bool(true), '+', Value::IdealInt(1),
       "error: invalid operation: true + 1 (operator + not defined on bool)"},
      {Value::IdealInt(1), '+', Value::Bool(true),
       "error: invalid operation: 1 + true (mismatched types int64 and bool)"},
      {Value::Blob({1}), '+', Value::Blob({2}),
       "error: invalid operation: [1] + [2] (mismatched types blob and blob)"},
      {tm(10), '+', dur(1'500'000'000), "1970-01-01 00:00:11.5 +0000 UTC time"},
      {dur(1'500'000'000), '+', tm(10), "1970-01-01 00:00:11.5 +0000 UTC time"},
      {tm(10), '-', dur(kMin64), "1677-09-21 00:12:53.145224192 +0000 UTC time"},
      {tm(10), '-', dur(1'500'000'000), "1970-01-01 00:00:08.5 +0000 UTC time"},
      // A monotonic reading moves with the instant, and is dropped where it would overflow.
      {tmMono(10, 5), '+', dur(1), "1970-01-01 00:00:10.000000001 +0000 UTC m=+0.000000006 time"},
      {tmMono(10, kMax64), '+', dur(1), "1970-01-01 00:00:10.000000001 +0000 UTC time"},
      {tmMono(10, 5), '-', tmMono(0, 2), "3ns duration"},
      {tmMono(10, 5), '-', tm(4), "6s duration"},
      {tm(10), '-', tmMono(4, 5), "6s duration"},
      {tm(10), '-', tm(4), "6s duration"},
      {tmNs(10, 500), '-', tmNs(4, 200), "6.0000003s duration"},
      {tm(20'000'000'000), '-', tm(0), "2562047h47m16.854775807s duration"},
      {tm(-20'000'000'000), '-', tm(0), "-2562047h47m16.854775808s duration"},
      {dur(1), '-', tm(4),
       "error: invalid operation: 1ns - 1970-01-01 00:00:04 +0000 UTC (mismatched types "
       "duration and time)"},
      {tm(1), '*', Value::IdealInt(2),
       "error: invalid operation: 1970-01-01 00:00:01 +0000 UTC * 2 (mismatched types time and "
       "int64)"},
  };
  for (const auto& c : cases) {
    // Calls the operator function on bare values, without a tree, so no builder check or rewriting
    // hides what the operator itself answers.
    EXPECT_EQ(show(binaryOp(c.op, c.x, c.y)), c.want)
        << Sprintf("%v %T %v %v %T", c.x, c.x, static_cast<vl::iop>(c.op), c.y, c.y);
  }
  EXPECT_EQ(show(binaryOp(12345, i64(1), i64(2))), "error: internal error 037");
  // The right operand would fail as an unknown field, yet the unknown operator is the error
  // expected, so it has to be recognised before that operand is evaluated.
  binaryOperation bad(12345, I(1), id("nope"));
  EXPECT_EQ(show(bad.eval(nullptr, nullptr)), "error: internal error 037");
}

// Each sub-select or UPDATE that squares a bigint or doubles a string doubles its size, so the
// operators that grow a value refuse a result past the limits instead of making it; a result
// at the limit is made as before.
TEST(ExprEval, GrowingResultsStopAtTheirLimits) {
  auto pow2 = [](uint64_t n) {  // 2^n: n + 1 bits
    mpz_class z;
    mpz_setbit(z.get_mpz_t(), n);
    return z;
  };
  auto big = [](mpz_class z) { return Value::BigInt(std::move(z)); };
  // mpq_class keeps the two numbers as given and does not reduce them. The pairs in this table
  // have no common factor, which keeps the bit counts below exact.
  auto rat = [](mpz_class num, mpz_class den) { return Value::BigRat(mpq_class(num, den)); };
  // The limit is on the length of the result, not on the growth: an empty string plus one that is
  // already a byte too long is refused as well.
  auto text = [](size_t n) { return Value::String(std::string(n, 'x')); };
  // 2^n has n + 1 bits, so 2^(K-11) * 1024 = 2^(K-1) has exactly K bits and is made, while times
  // 2048 gives 2^K with K + 1 bits and is refused. For a bigrat, 1/2^(K-12) * 1/1024 = 1/2^(K-2)
  // counts 1 + (K-1) = K bits.
  const uint64_t K = kMaxBigBits;
  const std::string over = " (result would exceed 67108864 bits)";
  struct Case {
    Value x;
    int op;
    Value y;
    uint64_t size;  // of the result: bits of a bigint, numerator and denominator bits of a
                    // bigrat, bytes of a string; 0 when `want` is the error
    std::string want;
  } cases[] = {
      // A long factor times a short one keeps the test quick; the bound is on the result.
      {big(pow2(K - 11)), '*', big(1024), K, ""},
      {big(pow2(K - 11)), '*', big(2048), 0, "invalid operation: operator * on bigint" + over},
      {big(-2048), '*', big(pow2(K - 11)), 0, "invalid operation: operator * on bigint" + over},
      {big(pow2(K - 1)), '+', big(pow2(K - 1) - 1), K, ""},
      {big(pow2(K - 1)), '+', big(pow2(K - 1)), 0,
       "invalid operation: operator + on bigint" + over},
      {big(-pow2(K - 1)), '-', big(pow2(K - 1)), 0,
       "invalid operation: operator - on bigint" + over},
      // Operators that make nothing longer keep working on a number past the limit.
      {big(pow2(K)), '/', big(2), K, ""},
      {big(pow2(K)), '|', big(1), K + 1, ""},
      {big(pow2(K)), '-', big(pow2(K)), 1, ""},
      // A bigrat counts its numerator and denominator together, in lowest terms.
      {rat(1, pow2(K - 12)), '*', rat(1, 1024), K, ""},
      {rat(1, pow2(K - 12)), '*', rat(1, 2048), 0,
       "invalid operation: operator * on bigrat" + over},
      {rat(1, pow2(K - 12)), '/', rat(2048, 1), 0,
       "invalid operation: operator / on bigrat" + over},
      {rat(1, pow2(K - 2)), '+', rat(1, 3), 0, "invalid operation: operator + on bigrat" + over},
      {rat(pow2(K), 1), '-', rat(pow2(K), 1), 2, ""},
      {text(kMaxStringBytes / 2), '+', text(kMaxStringBytes / 2), kMaxStringBytes, ""},
      {text(kMaxStringBytes / 2), '+', text(kMaxStringBytes / 2 + 1), 0,
       "invalid operation: operator + on string (result would exceed 67108864 bytes)"},
      {text(0), '+', text(kMaxStringBytes + 1), 0,
       "invalid operation: operator + on string (result would exceed 67108864 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = binaryOp(c.op, c.x, c.y);
    // Names the kinds of the operands and not their values, which would fill the output with
    // millions of digits.
    SCOPED_TRACE(Sprintf("%T %v %T, size %d", c.x, static_cast<vl::iop>(c.op), c.y, c.size));
    if (c.size == 0) {
      // A result is not printed: it would be millions of digits long.
      EXPECT_EQ(r ? "no error" : r.error().Message(), c.want);
      continue;
    }
    // The result is dereferenced right below, so a failure here must end the test.
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->kind(), c.x.kind());
    uint64_t size = 0;
    if (r->kind() == Kind::String) {
      size = r->AsString().size();
    } else if (r->kind() == Kind::BigInt) {
      // In base 2 the count is exact and ignores the sign, and zero counts as one bit. That is why
      // 2^K - 2^K expects size 1 as a bigint, and 2 as a bigrat, whose value 0/1 has one bit above
      // and one below.
      size = mpz_sizeinbase(r->AsBigInt().get_mpz_t(), 2);
    } else {
      size = mpz_sizeinbase(r->AsBigRat().get_num_mpz_t(), 2) +
             mpz_sizeinbase(r->AsBigRat().get_den_mpz_t(), 2);
    }
    EXPECT_EQ(size, c.size);
  }
}

TEST(ExprEval, UnaryOperators) {
  // Negation wraps within the operand's kind: -(-128) stays -128 as int8, and -1 as uint8 is 255.
  // For the untyped unsigned 2^63 - 1 the result is 2^64 - 2^63 + 1 = 9223372036854775809.
  // Complement on a bigint follows -x - 1, so ^5 is -6.
  struct Case {
    int op;
    Value v;
    std::string want;
  } cases[] = {
      {'-', Value::Signed(Kind::Int8, -128), "-128 int8"},
      {'-', Value::Unsigned(Kind::Uint8, 1), "255 uint8"},
      {'-', Value::IdealUint(9223372036854775807u), "9223372036854775809 idealUint"},
      {'^', Value::IdealInt(0), "-1 idealInt"},
      {'^', Value::Unsigned(Kind::Uint16, 0), "65535 uint16"},
      {'^', Value::BigInt(mpz_class(5)), "-6 bigint"},
      {'+', Value::BigInt(mpz_class(5)), "5 bigint"},
      {'-', Value::Duration(5), "-5ns duration"},
      {'^', Value::Unsigned(Kind::Uint64, 0), "18446744073709551615 uint64"},
      {'^', Value::BigRat(mpq_class(1, 2)),
       "error: invalid operation: ^1/2 (operator ^ not defined on bigrat)"},
      {'-', Value::Float64(0), "-0 float64"},
      {'-', Value::IdealRune(5), "-5 idealRune"},
      {'!', Value(), "<nil> <nil>"},
      {'^', Value(), "<nil> <nil>"},
      {'+', Value::String("abc"),
       "error: invalid operation: +abc (operator + not defined on string)"},
      {'!', Value::IdealInt(1),
       "error: invalid operation: !1 (operator ! not defined on idealInt)"},
      {'-', Value::Bool(true), "error: invalid operation: -true (operator - not defined on bool)"},
      {'^', Value::IdealFloat(2.5),
       "error: invalid operation: ^2.5 (operator ^ not defined on idealFloat)"},
      {'~', Value::IdealInt(1), "error: internal error 039"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(unaryOp(c.op, c.v)), c.want);
}

// Evaluation through trees over one row's map.
TEST(ExprEval, ThroughTheTree) {
  EvalMap m;
  m.Set("a", Value::Int64(3));
  m.Set("s", Value::String("abc"));
  m.Set("e", Value::String(""));
  m.Set("n", Value::Int64(5));
  m.Set("i", Value::Signed(Kind::Int, 1));
  m.Set("z", Value::Int64(0));
  m.Set("nul", Value());
  // The one field stored as a cell, with a value too large for int8 so that a conversion shows
  // both the loading and the wrapping: 300 becomes 44.
  m.Set("c", Value::CellOf(std::make_shared<vl::PresetCell>(Value::Int64(300))));
  auto ev = [&](const ExprRef& e) { return show(e->eval(nullptr, &m)); };
  EXPECT_EQ(ev(bin('+', N(), id("a"))), "<nil> <nil>");
  // A zero that comes with the row cannot be seen when the tree is built, so it is reported at
  // evaluation and with another text than a constant zero divisor gets.
  EXPECT_EQ(ev(bin('/', id("a"), id("z"))), "error: runtime error: integer divide by zero");
  EXPECT_EQ(ev(bin('+', id("i"), I(1))),
            "error: invalid operation: 1 + 1 (mismatched types int and int64)");
  EXPECT_EQ(ev(bin('>', bin('+', id("a"), id("nope")), I(1))), "error: unknown field nope");
  // With a = 3 the left side is false and settles the result, so the unknown field on the right
  // must not be evaluated; if it were, its error would replace the answer.
  EXPECT_EQ(ev(bin(vl::andand, bin('>', id("a"), I(5)), id("nope"))), "false bool");
  EXPECT_EQ(ev(*newIndex(S("abc"), I(1))), "98 uint8");
  // Indexing counts bytes and not characters: é is c3 a9 in UTF-8, and c3 is 195.
  EXPECT_EQ(ev(*newIndex(S("é"), I(0))), "195 uint8");
  EXPECT_EQ(ev(*newIndex(S("abc"), F(1.7))), "98 uint8");
  EXPECT_EQ(ev(*newIndex(id("s"), I(3))),
            "error: run time error: invalid string index 3 (out of bounds for 3-byte string)");
  EXPECT_EQ(ev(*newIndex(id("s"), id("i"))),
            "error: run time error: non-integer string index 1 (value of type int)");
  EXPECT_EQ(ev(*newIndex(id("nope"), I(0))), "error: run time error: unknown field nope");
  // One bound that depends on the row is enough to make the slice non-static, even with a constant
  // string and the other bound left out.
  EXPECT_FALSE((*newSlice(S("abc"), nullptr, id("j")))->isStatic());
  EXPECT_EQ(ev(*newSlice(id("s"), I(1), nullptr)), "bc string");
  EXPECT_EQ(ev(*newSlice(id("s"), nullptr, I(2))), "ab string");
  EXPECT_EQ(ev(*newSlice(id("s"), nullptr, I(3))), "abc string");
  EXPECT_EQ(ev(*newSlice(id("s"), nullptr, I(4))),
            "error: invalid slice index 4 (out of bounds for 3-byte string)");
  // The two bounds have different limits. A high bound may equal the length, so [:3] of "abc" is
  // the whole string, while a low bound equal to the length is an error. By the same rule [0:]
  // fails on the empty string although [:0] does not.
  EXPECT_EQ(ev(*newSlice(id("s"), I(3), nullptr)),
            "error: invalid slice index 3 (out of bounds for 3-byte string)");
  EXPECT_EQ(ev(*newSlice(id("e"), I(0), nullptr)),
            "error: invalid slice index 0 (out of bounds for 0-byte string)");
  EXPECT_EQ(ev(*newSlice(id("e"), nullptr, I(0))), " string");
  EXPECT_EQ(ev(*newSlice(id("s"), I(2), I(1))),
            "error: invalid slice indices 2 > 1 (low bound above high bound)");
  EXPECT_EQ(ev(*newSlice(id("s"), I(1), I(1))), " string");
  EXPECT_EQ(ev(*newSlice(id("s"), N(), I(2))), "<nil> <nil>");
  // A NULL bound makes the whole slice NULL, whether it was written as a literal or arrives with
  // the row.
  EXPECT_EQ(ev(*newSlice(id("s"), id("nul"), I(2))), "<nil> <nil>");
  EXPECT_EQ(ev(*newSlice(id("s"), I(1), id("nul"))), "<nil> <nil>");
  // A conversion loads a cell before it converts the value.
  EXPECT_EQ(ev(std::make_shared<conversion>(vl::qInt8, id("c"))), "44 int8");
  EXPECT_EQ(ev(*newSlice(id("n"), I(1), nullptr)),
            "error: run time error: cannot slice %!s(int64=5) (type int64)");
  EXPECT_EQ(ev(*newSlice(id("s"), id("i"), nullptr)),
            "error: invalid slice index %!s(int=1) (type int)");
}

TEST(ExprEval, Counts) {
  auto lo = [](Value v) {
    auto r = limOffExpr(v);
    return r ? std::to_string(*r) : r.error().Message();
  };
  EXPECT_EQ(lo(Value::IdealInt(10)), "10");
  EXPECT_EQ(lo(Value::IdealInt(-1)), "invalid LIMIT or OFFSET value -1 (must be non-negative)");
  EXPECT_EQ(lo(Value::IdealFloat(1.5)),
            "non-integer used in LIMIT or OFFSET: 1.5 (value of type idealFloat)");
  EXPECT_EQ(lo(Value::String("10")),
            "non-integer used in LIMIT or OFFSET: 10 (value of type string)");
  EXPECT_EQ(lo(Value::Unsigned(Kind::Uint64, 18446744073709551615u)), "18446744073709551615");
  // The same 64 bits read as signed: 2^64 - 1 becomes -1. limOffExpr returns an unsigned count and
  // keeps the full value.
  EXPECT_EQ(*intExpr(Value::Unsigned(Kind::Uint64, 18446744073709551615u)), -1);
  EXPECT_EQ(intExpr(Value()).error().Message(),
            "non-integer expression: <nil> (value of type <nil>)");
}

// An untyped float index or bound counts with its fraction dropped, over the whole unsigned
// range, whether the string is a constant or comes with the row.
TEST(ExprEval, UntypedFloatIndexKeepsItsWholeValue) {
  const std::string abc = "abc";
  struct Case {
    // 2^63 and 1e19 are above the int64 maximum but below 2^64, so a conversion by way of a signed
    // integer would spoil them. -0.5 must be refused before its fraction is dropped, or it would
    // turn into a valid 0.
    double x;
    std::string index, bound;
  } cases[] = {
      {2.9, "2", "2"},
      {1e19, "invalid string index 10000000000000000000 (out of bounds for 3-byte string)",
       "invalid slice index 10000000000000000000 (out of bounds for 3-byte string)"},
      {9223372036854775808.0,
       "invalid string index 9223372036854775808 (out of bounds for 3-byte string)",
       "invalid slice index 9223372036854775808 (out of bounds for 3-byte string)"},
      {-0.5, "invalid string index -0.5 (index must be non-negative)",
       "invalid slice index -0.5 (index must be non-negative)"},
  };
  auto count = [](const common::Result<uint64_t>& r) {
    return r ? std::to_string(*r) : r.error().Message();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(count(indexExpr(&abc, Value::IdealFloat(c.x))), c.index);
    EXPECT_EQ(count(sliceExpr(&abc, Value::IdealFloat(c.x), 1)), c.bound);
  }
  // A constant index of a column's string is checked when built and kept as its count.
  EvalMap m;
  m.Set("s", Value::String(abc));
  auto built = newIndex(id("s"), F(1e19));
  // Building succeeds because the length of a column's string is not known yet. The range error
  // then has to show the whole count at evaluation, with the prefix "run time error: ".
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(show((*built)->eval(nullptr, &m)),
            "error: run time error: invalid string index 10000000000000000000 (out of bounds for "
            "3-byte string)");
}

// ---- Predicates -------------------------------------------------------------------------------

TEST(ExprPredicates, InLists) {
  EvalMap m;
  m.Set("x", Value::Int64(3));
  // The empty fourth argument means that the list is used and no sub-select is run.
  auto in = [&](ExprRef e, std::vector<ExprRef> l, bool n) {
    return show(pIn(std::move(e), std::move(l), n, nullptr).eval(nullptr, &m));
  };
  EXPECT_EQ(in(N(), {I(1), I(2)}, false), "<nil> <nil>");
  // A NULL on the left stays NULL under NOT IN as well; the negation applies to a true or false
  // answer alone.
  EXPECT_EQ(in(N(), {I(1), I(2)}, true), "<nil> <nil>");
  // A NULL in the list matches nothing and does not make the answer NULL, so 1 IN (NULL) is false
  // and its negation true. Standard SQL gives unknown for both.
  EXPECT_EQ(in(I(1), {N()}, false), "false bool");
  EXPECT_EQ(in(I(1), {N()}, true), "true bool");
  EXPECT_EQ(in(I(1), {N(), I(2)}, false), "false bool");
  EXPECT_EQ(in(I(2), {I(1), I(2), N()}, false), "true bool");
  EXPECT_EQ(in(id("x"), {I(1), I(3)}, false), "true bool");
  EXPECT_EQ(in(id("x"), {I(1), I(3)}, true), "false bool");
  EXPECT_EQ(in(id("x"), {I(1), I(2)}, true), "true bool");
  EXPECT_EQ(in(id("x"), {I(1), S("a")}, false),
            "error: invalid operation: 3 == a (mismatched types int64 and string)");
  // The list is tested in order and the search stops at the first match, so the string after 3 is
  // not compared. In the check above, 1 does not match, the string is reached and the kinds clash.
  EXPECT_EQ(in(id("x"), {I(3), S("a")}, false), "true bool");
}

// A SELECT double: rows of preset values (one value each, unless given whole), counting how
// often it runs.
class fakeSelect final : public selectStmt {
 public:
  fakeSelect(std::vector<std::string> names, std::vector<Value> rows) : names_(std::move(names)) {
    // Turns each value into a row of its own. The other constructor takes rows as they are, which
    // is the way to get a row with no values.
    for (auto& v : rows) rows_.push_back({std::move(v)});
  }
  fakeSelect(std::vector<std::string> names, std::vector<std::vector<Value>> rows)
      : names_(std::move(names)), rows_(std::move(rows)) {}
  std::string String() const override { return "SELECT y FROM t;"; }
  common::Result<std::shared_ptr<const plan>> makePlan(execCtx*) const override {
    // The plan keeps a bare pointer to this statement, so the statement has to outlive each plan
    // made from it.
    return std::make_shared<fakePlan>(this);
  }
  int Runs() const { return runs_.load(); }

 private:
  class fakePlan final : public plan {
   public:
    explicit fakePlan(const fakeSelect* s) : s_(s) {}
    std::vector<std::string> fieldNames() const override { return s_->names_; }
    common::Status Do(execCtx*, const RowFunc& f) const override {
      // Counts executions and not plans made, so a test can tell whether an answer came from a
      // fresh run or from a stored result.
      ++s_->runs_;
      int64_t id = 0;
      for (const auto& row : s_->rows_) {
        // The consumer's false ends the scan early without an error, as a real plan must allow.
        if (!TRY(f(++id, row))) break;
      }
      return common::Ok();
    }

   private:
    const fakeSelect* s_;
  };
  std::vector<std::string> names_;
  std::vector<std::vector<Value>> rows_;
  // Mutable because the plan reaches the statement through a const pointer and still has to count.
  mutable std::atomic<int> runs_{0};
};

TEST(ExprPredicates, InSubSelect) {
  // The typed parameter settles which fakeSelect constructor is used; a braced list passed to the
  // class directly could fit both.
  auto sel = [](std::vector<Value> rows, std::vector<std::string> names = {"y"}) {
    return std::make_shared<fakeSelect>(std::move(names), std::move(rows));
  };
  auto i32 = [](int64_t v) { return Value::Signed(Kind::Int32, v); };
  auto run = [](ExprRef e, std::shared_ptr<fakeSelect> s, bool n) {
    // A new map for each call, because the sub-select's result is kept with the map and would
    // otherwise be reused for the next case.
    EvalMap m;
    m.Set("x", Value::Int64(3));
    return show(pIn(std::move(e), {}, n, std::move(s)).eval(nullptr, &m));
  };
  EXPECT_EQ(run(id("x"), sel({}), false), "false bool");
  EXPECT_EQ(run(id("x"), sel({}), true), "true bool");
  EXPECT_EQ(run(id("x"), sel({Value(), Value()}), false), "false bool");
  EXPECT_EQ(run(I(3), sel({i32(1), i32(3)}), false), "true bool");
  // The field is an int64 and the rows are int32, so the equal number 3 does not match, and no
  // mismatch error is raised. The untyped constant 3 in the check above does match, since it takes
  // the kind of the rows.
  EXPECT_EQ(run(id("x"), sel({i32(1), i32(3)}), false), "false bool");
  EXPECT_EQ(run(N(), sel({i32(1)}), false), "<nil> <nil>");
  // The answer depends on table contents, so even a constant operand must not let the node be
  // folded when the tree is built.
  EXPECT_FALSE(pIn(I(3), {}, false, sel({i32(3)})).isStatic());
  EXPECT_EQ(run(I(3), sel({i32(3)}, {"a", "b"}), false),
            "error: IN (SELECT y FROM t;): mismatched field count, have 2, need 1");
  EXPECT_EQ(run(I(3), sel({Value::BigInt(mpz_class(3))}), false),
            "error: IN (SELECT y FROM t;): invalid field type: bigint");
  // Matching must follow == and not the bit patterns: 0 equals -0.0 although their bits differ,
  // and in the next check NaN does not match a NaN.
  EXPECT_EQ(run(F(0), sel({Value::Float64(-0.0)}), false), "true bool");
  EXPECT_EQ(run(F(std::nan("")), sel({Value::Float64(std::nan(""))}), false), "false bool");
  EXPECT_EQ(run(lit(Value::Complex(Kind::Complex128, {-0.0, 1})),
                sel({Value::Complex(Kind::Complex128, {0, 1})}), false),
            "true bool");
  // The tested constant takes the kind of the last value.
  EXPECT_EQ(run(I(3), sel({i32(3), Value::Int64(5)}), false), "false bool");
  // The last row is an int64, so the constant 5 becomes an int64 and matches it. In the check
  // above 3 becomes an int64 too and therefore misses the int32 3.
  EXPECT_EQ(run(I(5), sel({i32(3), Value::Int64(5)}), false), "true bool");
  // A row without values (SELECT * ... GROUP BY over no rows gives one) holds no value.
  auto whole = [](std::vector<std::vector<Value>> rows) {
    return std::make_shared<fakeSelect>(std::vector<std::string>{"y"}, std::move(rows));
  };
  EXPECT_EQ(run(I(3), whole({{}}), false), "false bool");
  EXPECT_EQ(run(I(3), whole({{}}), true), "true bool");
  EXPECT_EQ(run(I(3), whole({{}, {i32(3)}}), false), "true bool");

  // One run per evaluation map, however many rows are tested.
  auto s = sel({i32(7), i32(9)});
  // One node with one map across all rows, the way a scan would use it. Only x is replaced from
  // row to row, so whatever the first evaluation stored in the map stays there.
  pIn node(id("x"), {}, false, s);
  EvalMap m;
  int hits = 0;
  for (int row = 0; row < 1000; ++row) {
    m.Set("x", i32(row));
    auto r = node.eval(nullptr, &m);
    ASSERT_TRUE(r);
    hits += r->AsBool();
  }
  EXPECT_EQ(s->Runs(), 1);
  // The rows run from 0 to 999 and the sub-select yields 7 and 9, so exactly two of them match.
  EXPECT_EQ(hits, 2);
  // Without a map it still answers, running the sub-select each time.
  EXPECT_EQ(show(pIn(I(7), {}, false, s).eval(nullptr, nullptr)), "true bool");
  EXPECT_EQ(s->Runs(), 2);
}

TEST(ExprPredicates, Like) {
  EvalMap m;
  m.Set("s", Value::String("abc"));
  m.Set("p", Value::String("b"));
  auto like = [&](ExprRef e, ExprRef p) { return show(pLike(e, p).eval(nullptr, &m)); };
  // The pattern is a regular expression that may match at any place in the subject, so "b" is
  // found inside "abc" unless ^ or $ ties it down. The % of SQL has no special meaning here.
  EXPECT_EQ(like(S("abc"), S("b")), "true bool");
  EXPECT_EQ(like(S("abc"), S("^b")), "false bool");
  EXPECT_EQ(like(S("abc"), S("a.c")), "true bool");
  EXPECT_EQ(like(S("a%"), S("a%")), "true bool");
  EXPECT_EQ(like(S("ab"), S("a%")), "false bool");
  // The pattern "(" is invalid, but a NULL subject gives NULL before that can become an error.
  EXPECT_EQ(like(N(), S("(")), "<nil> <nil>");
  EXPECT_EQ(like(S("abc"), N()), "<nil> <nil>");
  EXPECT_EQ(like(id("s"), id("p")), "true bool");
  EXPECT_EQ(like(S("x"), S("(")), "error: missing ): (");
  EXPECT_EQ(like(I(5), S("5")), "error: non-string expression in LIKE: 5 (value of type idealInt)");
  EXPECT_EQ(like(S("5"), I(5)), "error: non-string pattern in LIKE: 5 (value of type idealInt)");
  // A byte outside a valid UTF-8 sequence is one character, U+FFFD.
  struct {
    // Subjects are raw bytes written as hex escapes. In C++ such an escape swallows each hex digit
    // that follows it, so a letter from a to f cannot stand directly behind one in these strings.
    std::string subject, pattern;
    bool want;
  } bytes[] = {
      {"\xff", "^.*$", true},
      {"\xff", "^.$", true},
      {"a\xffz", "^a.z$", true},
      {"caf\xe9", "^caf[^a-z]$", true},
      {"\xff", "^\\x{FFFD}$", true},
      {"\xe6\x97", "^..$", true},       // a sequence cut short: one character per byte
      {"\xed\xa0\x80", "^...$", true},  // a surrogate
      {"\xc0\x80", "^..$", true},       // an overlong form
      {"\xe6\x97\xa5", "^.$", true},    // a valid sequence stays one character
      {"a\xffz", "^az$", false},
  };
  for (const auto& c : bytes) {
    EXPECT_EQ(like(S(c.subject), S(c.pattern)), c.want ? "true bool" : "false bool") << c.pattern;
  }
  // A clone starts from the caches as they stand; a parameter pattern is never cached.
  pLike withParam(id("s"), std::make_shared<parameter>(1));
  execCtx ec;
  ec.arg = {Value::String("^a")};
  EXPECT_EQ(show(withParam.eval(&ec, &m)), "true bool");
  // Binds $1 to "z" for good, so evaluating the clone with the old context, where $1 is "^a", must
  // still use "z" and fail on "abc". The original is evaluated again afterwards to show that the
  // clone left it unchanged.
  auto bound = withParam.clone({Value::String("z")}, {});
  ASSERT_TRUE(bound);
  EXPECT_EQ(show((*bound)->eval(&ec, &m)), "false bool");
  EXPECT_EQ(show(withParam.eval(&ec, &m)), "true bool");
}

// One LIKE node with a constant pattern, evaluated by many threads at once (run under TSan too).
TEST(ExprPredicates, LikeCachesUnderConcurrency) {
  auto node = std::make_shared<pLike>(id("s"), S("^a+b$"));
  std::vector<std::thread> threads;
  std::atomic<int> matches{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which is sound because the threads are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      // Each thread has its own map, so the node and its caches are the one piece of expression
      // state they share.
      EvalMap m;
      for (int n = 0; n < 200; ++n) {
        // One to three letters a, then b for odd n and c for even n. The pattern accepts the b
        // forms alone, which makes 100 matches in 200 rounds for each thread.
        m.Set("s", Value::String(std::string(1 + (n + t) % 3, 'a') + (n % 2 ? "b" : "c")));
        auto r = node->eval(nullptr, &m);
        if (r && r->AsBool()) ++matches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(matches.load(), 8 * 100);
}

// ---- Property: every operator on random operands gives a value or a known error ----------------

Value randomValue(std::mt19937_64& rng) {
  // The random shift spreads the values over all magnitudes; without it nearly all of them would
  // be close to 2^64.
  uint64_t bits = rng() >> (rng() % 64);
  // A third of the draws are 0 to 3, so that zero divisors, small shift counts and equal operands
  // turn up often.
  if (rng() % 3 == 0) bits = rng() % 4;
  bool neg = rng() % 2;
  // The negation is done on the unsigned number, where it wraps. On a signed one it would be
  // undefined for the smallest value.
  int64_t s = static_cast<int64_t>(neg ? 0 - bits : bits);
  // Random bits read as a double can be NaN, infinite or subnormal. Half of the time an ordinary
  // fraction replaces them, so finite arithmetic is tested too.
  double f = std::bit_cast<double>(rng());
  if (rng() % 2) f = static_cast<double>(s) / 3;
  switch (rng() % 24) {
    case 0:
      return Value();
    case 1:
      return Value::Bool(bits % 2);
    case 2:
      return Value::Signed(Kind::Int8, s);
    case 3:
      return Value::Signed(Kind::Int64, s);
    case 4:
      return Value::Unsigned(Kind::Uint16, bits);
    case 5:
      return Value::Unsigned(Kind::Uint64, bits);
    case 6:
      return Value::IdealInt(s);
    case 7:
      return Value::IdealUint(bits);
    case 8:
      return Value::IdealRune(static_cast<int32_t>(s));
    case 9:
      return Value::IdealFloat(f);
    case 10:
      return Value::Float32(static_cast<float>(f));
    case 11:
      return Value::Float64(f);
    case 12:
      return Value::Complex(Kind::Complex64, {f, static_cast<double>(s)});
    case 13:
      return Value::Complex(Kind::IdealComplex, {static_cast<double>(s), f});
    case 14:
      return Value::String(std::string(bits % 5, 'x'));
    case 15:
      return Value::Blob(common::Bytes(bits % 3, 7));
    case 16:
      return Value::BigInt(mpz_class(static_cast<long>(s)));
    case 17:
      // The denominator lies between 1 and 9 and so cannot be zero, which a rational number does
      // not allow.
      return Value::BigRat(mpq_class(static_cast<long>(s % 1000), 1 + bits % 9));
    case 18:
      return Value::Duration(s);
    case 19: {
      vl::Time t;
      t.sec = s;
      t.hasMono = neg;
      t.mono = s;
      return Value::TimeOf(t);
    }
    case 20:
      return Value::Signed(Kind::Int, s);
    case 21:
      return Value::Unsigned(Kind::Uint, bits);
    case 22:
      return Value::Signed(Kind::Int32, s);
    default:
      return Value::Complex(Kind::Complex128, {f, f});
  }
}

bool knownError(const std::string& text) {
  static const char* kPrefixes[] = {"invalid operation: ", "runtime error: integer divide by zero",
                                    "division by zero"};
  for (const char* p : kPrefixes) {
    // Messages are compared without the "error: " that show() adds. An "internal error" text has
    // no entry in the list, so an operator missing for some pair of kinds fails the test.
    if (text.starts_with(p)) return true;
  }
  return false;
}

TEST(ExprProperty, RandomOperandsThroughEveryOperator) {
  uint64_t seed = std::random_device{}();
  // The seed differs from run to run, so it is put into the failure message; setting it by hand
  // repeats the same sequence of operands.
  SCOPED_TRACE(Sprintf("seed %d", seed));
  std::mt19937_64 rng(seed);
  const int ops[] = {vl::andand, vl::oror, vl::eq,  vl::neq,    '<', vl::le, '>',
                     vl::ge,     vl::lsh,  vl::rsh, vl::andnot, '%', '&',    '*',
                     '+',        '-',      '/',     '^',        '|'};
  for (int n = 0; n < 50000; ++n) {
    Value x = randomValue(rng), y = randomValue(rng);
    int op = ops[rng() % std::size(ops)];
    auto r = binaryOp(op, x, y);
    if (!r) {
      ASSERT_TRUE(knownError(r.error().Message())) << r.error().Message();
    }
    // Picks one of four characters from the literal, each a unary operator. None of them divides,
    // so the one kind of error accepted below is "invalid operation: ".
    auto u = unaryOp("!+-^"[rng() % 4], x);
    if (!u) {
      ASSERT_TRUE(u.error().Message().starts_with("invalid operation: ")) << u.error().Message();
    }
  }
}

}  // namespace
}  // namespace zb::expr
