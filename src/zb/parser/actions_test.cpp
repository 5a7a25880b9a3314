// What the parser builds: the statement and clause records, checked field by field, the
// refusals of the actions, and the text round trip of compiled statements.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zb/builtin/functions.h"
#include "zb/parser/compile.h"
#include "zb/value/value.h"

namespace zb::parser {
namespace {

namespace st = ::zb::stmt;
using expr::ExprRef;
using expr::NodeKind;
using value::Value;

st::List compile(const std::string& text, bool root = false) {
  auto l = Compile(text, root);
  EXPECT_TRUE(l.has_value()) << text << ": " << (l ? "" : l.error().Message());
  return l ? *l : st::List{};
}

template <typename T>
const T& only(const st::List& l) {
  static const T none{};
  EXPECT_EQ(l.l.size(), 1u);
  if (l.l.size() != 1) return none;
  const T* s = dynamic_cast<const T*>(l.l[0].get());
  EXPECT_NE(s, nullptr);
  return s ? *s : none;
}

std::string errorOf(const std::string& text, bool root = false) {
  auto l = Compile(text, root);
  return l ? "accepted" : l.error().Message();
}

std::string textOf(const ExprRef& e) {
  return e ? e->String() : "<none>";
}

TEST(Actions, SystemNames) {
  struct Case {
    std::string text;
    std::string error;  // "" when the parser accepts it without the root flag
  } cases[] = {
      {"CREATE TABLE __Table (a int)", "1:29: name is used for system tables: __Table"},
      {"CREATE TABLE IF NOT EXISTS __Index (a int)",
       "1:43: name is used for system tables: __Index"},
      {"DROP TABLE IF EXISTS __Column2", "1:31: name is used for system tables: __Column2"},
      {"DROP TABLE __Index2_Expr", "1:25: name is used for system tables: __Index2_Expr"},
      {"UPDATE __Index2 SET a = 1", "1:26: name is used for system tables: __Index2"},
      {"DELETE FROM __Column", "1:21: name is used for system tables: __Column"},
      {"DELETE FROM __Column WHERE a", "1:29: name is used for system tables: __Column"},
      {"INSERT INTO __Table VALUES (1)", "1:31: name is used for system tables: __Table"},
      {"CREATE INDEX __Index ON t (a)", "1:30: name is used for system tables: __Index"},
      {"CREATE INDEX i ON __Table (a)", "1:30: name is used for system tables: __Table"},
      {"CREATE INDEX __Index2 ON __Table (a)", "1:37: name is used for system tables: __Index2"},
      // Checked only where the statement names a table it creates or changes rows of.
      {"TRUNCATE TABLE __Column2", ""},
      {"ALTER TABLE __Column2 ADD x int", ""},
      {"INSERT INTO __Column2 SELECT * FROM t", ""},
      {"DROP INDEX __Index", ""},
      {"SELECT * FROM __Table", ""},
      // Exact names only.
      {"CREATE TABLE __table (a int)", ""},
      {"CREATE TABLE __Index3 (a int)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.text), c.error.empty() ? "accepted" : c.error) << c.text;
    EXPECT_EQ(errorOf(c.text, true), "accepted") << c.text;
  }

  auto d = compile("DELETE FROM t");
  EXPECT_EQ(only<st::truncateTableStmt>(d).tableName, "t");
  auto dw = compile("DELETE FROM t WHERE x > 1");
  EXPECT_EQ(only<st::deleteStmt>(dw).tableName, "t");
  EXPECT_EQ(textOf(only<st::deleteStmt>(dw).where), "x > 1");
}

TEST(Actions, CreateIndex) {
  struct Case {
    std::string text;
    std::string colName;
    std::vector<std::string> exprs;
    bool unique, ifNotExists;
  } cases[] = {
      {"CREATE INDEX i ON t (a + 1)", "", {"a + 1"}, false, false},
      {"CREATE INDEX i ON t ((a))", "a", {"a"}, false, false},
      {"CREATE INDEX i ON t (t.a)", "t.a", {"t.a"}, false, false},
      {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t (id())", "id()", {"id()"}, true, true},
      {"CREATE INDEX i ON t (a, b)", "", {"a", "b"}, false, false},
      {"CREATE INDEX i ON t (len(s))", "", {"len(s)"}, false, false},
      {"CREATE UNIQUE INDEX i ON t (a)", "a", {"a"}, true, false},
      {"CREATE INDEX IF NOT EXISTS i ON t (id(t))", "", {"id(t)"}, false, true},
  };
  for (const auto& c : cases) {
    auto l = compile(c.text);
    const auto& s = only<st::createIndexStmt>(l);
    EXPECT_EQ(s.indexName, "i") << c.text;
    EXPECT_EQ(s.tableName, "t") << c.text;
    EXPECT_EQ(s.colName, c.colName) << c.text;
    EXPECT_EQ(s.unique, c.unique) << c.text;
    EXPECT_EQ(s.ifNotExists, c.ifNotExists) << c.text;
    std::vector<std::string> got;
    for (const auto& e : s.exprList) got.push_back(textOf(e));
    EXPECT_EQ(got, c.exprs) << c.text;
  }
  struct Refused {
    std::string text, error;
  } refused[] = {
      {"CREATE INDEX x ON x (a)", "1:24: index name collision: x"},
      {"CREATE INDEX a ON t (a)", "1:24: index name collision: a"},
      {"CREATE INDEX a ON t ((a))", "1:26: index name collision: a"},
      // The collision is checked before the system names.
      {"CREATE INDEX __Table ON __Table (a)", "1:36: index name collision: __Table"},
  };
  for (const auto& c : refused) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

TEST(Actions, TablesAndColumns) {
  auto l =
      compile("CREATE TABLE IF NOT EXISTS t (a int NOT NULL, b int b > 0 DEFAULT (1), c string,)");
  const auto& ct = only<st::createTableStmt>(l);
  EXPECT_TRUE(ct.ifNotExists);
  EXPECT_EQ(ct.tableName, "t");
  ASSERT_EQ(ct.cols.size(), 3u);
  EXPECT_EQ(ct.cols[0].name, "a");
  EXPECT_EQ(ct.cols[0].typ, value::qInt64);
  ASSERT_NE(ct.cols[0].constraint, nullptr);
  EXPECT_EQ(ct.cols[0].constraint->expr, nullptr);
  EXPECT_EQ(ct.cols[0].dflt, nullptr);
  ASSERT_NE(ct.cols[1].constraint, nullptr);
  EXPECT_EQ(textOf(ct.cols[1].constraint->expr), "b > 0");
  EXPECT_EQ(textOf(ct.cols[1].dflt), "1");  // parentheses removed
  EXPECT_EQ(ct.cols[2].typ, value::qString);
  EXPECT_EQ(ct.cols[2].constraint, nullptr);
  for (const auto& c : ct.cols) EXPECT_EQ(c.index, 0);

  auto a = compile("ALTER TABLE t ADD d float32 d < 1.5 DEFAULT 0.5");
  const auto& add = only<st::alterTableAddStmt>(a);
  EXPECT_EQ(add.tableName, "t");
  EXPECT_EQ(add.c.name, "d");
  EXPECT_EQ(add.c.typ, value::qFloat32);
  EXPECT_EQ(textOf(add.c.constraint->expr), "d < 1.5");
  EXPECT_EQ(textOf(add.c.dflt), "0.5");

  auto dc = compile("ALTER TABLE t DROP COLUMN d");
  EXPECT_EQ(only<st::alterTableDropColumnStmt>(dc).colName, "d");
  auto di = compile("DROP INDEX IF EXISTS x");
  EXPECT_TRUE(only<st::dropIndexStmt>(di).ifExists);
  EXPECT_EQ(only<st::dropIndexStmt>(di).indexName, "x");
  auto dt = compile("DROP TABLE t");
  EXPECT_FALSE(only<st::dropTableStmt>(dt).ifExists);

  auto ins = compile("INSERT INTO t (a, b) VALUES (1, (2)), ($1, $3)");
  const auto& in = only<st::insertIntoStmt>(ins);
  EXPECT_EQ(in.colNames, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(in.lists.size(), 2u);
  EXPECT_EQ(textOf(in.lists[0][1]), "2");
  EXPECT_EQ(textOf(in.lists[1][1]), "$3");
  EXPECT_EQ(in.sel, nullptr);
  EXPECT_EQ(ins.params, 3);

  auto up = compile("UPDATE t a = a + 1, b = (2)");
  const auto& u = only<st::updateStmt>(up);
  ASSERT_EQ(u.list.size(), 2u);
  EXPECT_EQ(u.list[1].colName, "b");
  EXPECT_EQ(textOf(u.list[1].expr), "2");
  EXPECT_EQ(u.where, nullptr);

  // Empty statements are dropped.
  EXPECT_EQ(compile(";SELECT 1;;SELECT 2;").l.size(), 2u);
  EXPECT_EQ(compile("").l.size(), 0u);
}

TEST(Actions, Select) {
  auto j = compile("SELECT * FROM a, b AS x LEFT OUTER JOIN c ON (a.i == c.i)");
  const auto& s = only<st::selectStmt>(j);
  EXPECT_TRUE(s.flds.empty());
  ASSERT_EQ(s.from.sources.size(), 3u);
  const char* names[] = {"a", "b", "c"};
  const char* aliases[] = {"", "x", ""};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::get<std::string>(s.from.sources[i].source), names[i]);
    EXPECT_EQ(s.from.sources[i].alias, aliases[i]);
  }
  EXPECT_EQ(s.from.typ, st::leftJoin);
  EXPECT_EQ(textOf(s.from.on), "(a.i == c.i)");  // the ON condition keeps its parentheses

  auto one = compile("SELECT 1");
  EXPECT_TRUE(only<st::selectStmt>(one).from.isZero());
  auto noFrom = compile("SELECT * FULL JOIN u ON 1");
  EXPECT_EQ(only<st::selectStmt>(noFrom).from.sources.size(), 1u);
  EXPECT_EQ(only<st::selectStmt>(noFrom).from.typ, st::fullJoin);
  auto right = compile("SELECT * FROM t RIGHT JOIN u ON 1");
  EXPECT_EQ(only<st::selectStmt>(right).from.typ, st::rightJoin);

  auto sub = compile("SELECT * FROM (SELECT * FROM t;) AS s");
  const auto& src = only<st::selectStmt>(sub).from.sources;
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[0].alias, "s");
  EXPECT_EQ(std::get<1>(src[0].source)->String(), "SELECT * FROM t;");

  auto f = compile(
      "SELECT DISTINCT ((a)), b AS c, t.a, a + 1 FROM t GROUP BY a, b "
      "ORDER BY a, (b) DESC LIMIT (2) OFFSET 1");
  const auto& fs = only<st::selectStmt>(f);
  EXPECT_TRUE(fs.distinct);
  std::vector<std::string> fieldNames, fieldTexts;
  for (const auto& fl : fs.flds) {
    fieldNames.push_back(fl.name);
    fieldTexts.push_back(textOf(fl.expr));
  }
  EXPECT_EQ(fieldNames, (std::vector<std::string>{"a", "c", "t.a", ""}));
  EXPECT_EQ(fieldTexts, (std::vector<std::string>{"a", "b", "t.a", "a + 1"}));
  EXPECT_EQ(fs.group->colNames, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(fs.order->by.size(), 2u);
  EXPECT_EQ(textOf(fs.order->by[1]), "b");
  EXPECT_FALSE(fs.order->asc);
  EXPECT_EQ(textOf(fs.limit->expr), "2");
  EXPECT_EQ(textOf(fs.offset->expr), "1");
  auto asc = compile("SELECT a FROM t ORDER BY a");
  EXPECT_TRUE(only<st::selectStmt>(asc).order->asc);

  for (bool exists : {true, false}) {
    auto w = compile(std::string("SELECT * FROM t WHERE ") + (exists ? "" : "NOT ") +
                     "EXISTS (SELECT * FROM u)");
    const auto& ws = *only<st::selectStmt>(w).where;
    EXPECT_EQ(ws.expr, nullptr);
    EXPECT_EQ(ws.exists, exists);
    ASSERT_NE(ws.sel, nullptr);
    EXPECT_EQ(ws.sel->String(), "SELECT * FROM u;");
  }

  // Aggregate flags belong to the innermost SELECT.
  struct Agg {
    std::string text;
    bool outer, inner;
  } aggs[] = {
      {"SELECT count(*) FROM t", true, false},
      {"SELECT a FROM t WHERE b IN (SELECT max(c) FROM u)", false, true},
      {"SELECT a FROM t WHERE count(*) > 1", true, false},
      {"SELECT max(a) FROM t WHERE b IN (SELECT c FROM u)", true, false},
      {"SELECT len(a) FROM t", false, false},
  };
  for (const auto& c : aggs) {
    auto l = compile(c.text);
    const auto& o = only<st::selectStmt>(l);
    EXPECT_EQ(o.hasAggregates, c.outer) << c.text;
    if (o.where && o.where->expr && o.where->expr->kind() == NodeKind::pIn) {
      const auto& in = static_cast<const expr::pIn&>(*o.where->expr);
      ASSERT_NE(in.sel, nullptr);
      EXPECT_EQ(dynamic_cast<const st::selectStmt&>(*in.sel).hasAggregates, c.inner) << c.text;
    }
  }
  auto cnt = compile("SELECT count(*) FROM t");
  const auto& call = static_cast<const expr::callNode&>(*only<st::selectStmt>(cnt).flds[0].expr);
  EXPECT_EQ(call.f, "count");
  EXPECT_TRUE(call.arg.empty());
}

TEST(Actions, Expressions) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a = 1", "a == 1"},
      {"a AND b OR c", "a && b || c"},
      {"x NOT IN (1, (2))", "x NOT IN (1,2)"},
      {"((a))", "a"},
      {"(a) + ((b))", "(a) + (b)"},
      {"$1 < c", "c > $1"},
      {"s[:2]", "s[:2]"},
      {"s[(1):]", "s[1:]"},
      {"s[(1)]", "s[1]"},
      {"int8((a))", "int8(a)"},
      {"a IS NOT NULL", "a IS NOT NULL"},
      {"a LIKE \"x%\"", "a LIKE \"x%\""},
      {"1 + 2 * 3", "7"},
      {"a NOT BETWEEN 2 AND 4 && b", "(a < 2 || a > 4) && b"},
      // Texts that must read back: "--x" is a comment, "!!x" no expression, and a complex
      // constant's text is a sum.
      {"-(-x)", "-(-x)"},
      {"-(-8)", "-(-8)"},
      {"^(-8)", "^(-8)"},
      {"-(-1.5)", "-(-1.5)"},
      {"-(8)", "-8"},
      // A predicate binds looser than a prefix operator: "!x IS NULL" is (!x) IS NULL.
      {"!(x IS NULL)", "!(x IS NULL)"},
      {"!(x IS NOT NULL)", "!(x IS NOT NULL)"},
      {"-(x IN (1,2))", "-(x IN (1,2))"},
      {"!(x LIKE \"a\")", "!(x LIKE \"a\")"},
      {"(x LIKE \"a\") == false", "!(x LIKE \"a\")"},
      {"(!x) IS NULL", "(!x) IS NULL"},
      {"!(^x)", "!(^x)"},
      {"^(-x)", "^(-x)"},
      {"y * 1.5i", "y * (0+1.5i)"},
      // Each binary operator as itself.
      {"a ^ b", "a ^ b"},
      {"a | b", "a | b"},
      {"a &^ b", "a &^ b"},
      {"a & b", "a & b"},
      {"a << b", "a << b"},
      {"a >> b", "a >> b"},
      {"a % b", "a % b"},
      {"a / b", "a / b"},
      {"a * b", "a * b"},
      {"a - b", "a - b"},
      {"a + b", "a + b"},
      {"a >= b", "a >= b"},
      {"a > b", "a > b"},
      {"a <= b", "a <= b"},
      {"a < b", "a < b"},
      {"a != b", "a != b"},
      {"2i - y", "(0+2i) - y"},
  };
  for (const auto& c : cases) {
    auto e = CompileExpr(c.text);
    ASSERT_TRUE(e.has_value()) << c.text << ": " << e.error().Message();
    EXPECT_EQ(textOf(*e), c.want) << c.text;
  }
  struct Refused {
    std::string text, error;
  } refused[] = {
      {"COUNT(*)", "1:9: invalid expression COUNT(*)"},
      {"sum(*)", "1:7: invalid expression sum(*)"},
      {"t.count(*)", "1:11: invalid expression t.count(*)"},
      {"(count)(x)", "1:11: expected identifier or qualified identifier"},
      {"a[1](x)", "1:8: expected identifier or qualified identifier"},
      {"nosuch(1)", "1:10: undefined: nosuch"},
      {"1 / 0", "1:6: division by zero"},
  };
  for (const auto& c : refused) {
    auto e = CompileExpr(c.text);
    EXPECT_EQ(e ? "accepted" : e.error().Message(), c.error) << c.text;
  }
  auto p = compile("SELECT $3 + $1");
  EXPECT_EQ(p.params, 3);
}

// Constants that have no literal of their own (an infinity, a NaN, a complex with one of them, a
// time in a zone without a plain abbreviation) print as texts that compile again to the same text;
// the numbers also to the same value.
TEST(Actions, ConstantTextsCompileAgain) {
  struct Case {
    std::string text, want, value;
  } cases[] = {
      {"1e308 * 10", "1e308 * 10", "+Inf"},
      {"-1e308 * 10", "-1e308 * 10", "-Inf"},
      {"float32(1e300) * 10", "1e308 * 10", "+Inf"},
      {"1e308 * 10 - 1e308 * 10", "1e308 * 10 - 1e308 * 10", "NaN"},
      {"-(1e308 * 10 - 1e308 * 10)", "-(1e308 * 10 - 1e308 * 10)", "NaN"},
      {"complex(1e308 * 10, 2)", "complex(1e308 * 10, 2)", "(+Inf+2i)"},
      {"-(1+2i)", "-(1+2i)", "(-1-2i)"},
      // An untyped complex sum is computed at complex64 precision: a part that a float32 does not
      // hold exactly goes through complex(), or it would read back rounded (1e300 as +Inf).
      {"real(complex(0.1, 0.2))", "real(complex(0.1, 0.2))", "0.1"},
      {"imag(-complex(1, 0.3))", "imag(complex(-1, -0.3))", "-0.3"},
      {"real(complex(1e300, 2))", "real(complex(1e+300, 2))", "1e+300"},
      {"imag(complex128(complex(2, 0.1)))", "imag(complex128(complex(2, 0.1)))", "0.1"},
      {"real(complex(0.5, -0.25))", "real(0.5-0.25i)", "0.5"},
      {"x * (1e308 * 10)", "x * (1e308 * 10)", ""},
      {"(1e308 * 10) - x", "(1e308 * 10) - x", ""},
      {"x IN (1e308 * 10, 1)", "x IN (1e308 * 10,1)", ""},
      // A slice binds tighter than a prefix operator or a sum: -1[0:] is -(1[0:]).
      {"(-1)[0:]", "(-1)[0:]", ""},
      {"(1+2i)[:x]", "(1+2i)[:x]", ""},
      {"(1e308 * 10)[x:]", "(1e308 * 10)[x:]", ""},
      {"(-int64(9223372036854775807) - 1)[:]", "(-9223372036854775806 - 2)[:]", ""},
      // The literal 9223372036854775807 and above is an untyped unsigned constant, whose
      // negation wraps (-9223372036854775808 reads as the unsigned 9223372036854775808): the
      // integers beyond -9223372036854775806 print as sums that fold back to them.
      {"-int64(9223372036854775807) - 1", "-9223372036854775806 - 2", "-9223372036854775808"},
      {"-int64(9223372036854775807)", "-(9223372036854775806 + 1)", "-9223372036854775807"},
      {"^int64(9223372036854775807)", "^(9223372036854775806 + 1)", "-9223372036854775808"},
      {"-(-int64(9223372036854775807) - 1)", "-(-9223372036854775806 - 2)", "-9223372036854775808"},
      {"-int64(9223372036854775806)", "-9223372036854775806", "-9223372036854775806"},
      {"x * -int64(9223372036854775807)", "x * (-9223372036854775806 - 1)", ""},
      {"x != -int64(9223372036854775807) - 1", "x != (-9223372036854775806 - 2)", ""},
  };
  for (const auto& c : cases) {
    auto e = CompileExpr(c.text);
    ASSERT_TRUE(e.has_value()) << c.text << ": " << e.error().Message();
    EXPECT_EQ(textOf(*e), c.want) << c.text;
    auto again = CompileExpr(textOf(*e));
    ASSERT_TRUE(again.has_value()) << c.want << ": " << again.error().Message();
    EXPECT_EQ(textOf(*again), c.want);
    if (c.value.empty()) continue;
    auto v1 = (*e)->eval(nullptr, nullptr), v2 = (*again)->eval(nullptr, nullptr);
    ASSERT_TRUE(v1.has_value() && v2.has_value()) << c.text;
    EXPECT_EQ(v1->String(), c.value) << c.text;
    EXPECT_EQ(v2->String(), c.value) << c.want;
  }
  // A folded constant of a column type keeps its type where nothing gives it back: as an argument
  // of a built-in, which takes its arguments as they are, and under a prefix operator of a
  // narrower integer type.
  struct TypedCase {
    std::string text, want;
  } typed[] = {
      {"formatInt(int64(255), 16)", "formatInt(int64(255), 16)"},
      {"formatInt(uint8(1) + uint8(255), 2)", "formatInt(uint8(0), 2)"},
      {"formatFloat(float64(1.5), 'f', 2)", "formatFloat(float64(1.5), 102, 2)"},
      {"formatFloat(float32(0.1))", "formatFloat(float32(0.1))"},
      {"real(complex64(1.5+2i))", "real(complex64(1.5+2i))"},
      {"imag(complex128(1+2i))", "imag(complex128(1+2i))"},
      {"formatInt(int64(-9223372036854775807) - 1)", "formatInt(int64(-9223372036854775806 - 2))"},
      {"formatFloat(float64(1e308 * 10))", "formatFloat(float64(1e308 * 10))"},
      {"-uint8(1)", "-uint8(1)"},
      {"-int8(-128)", "-int8(-128)"},
      {"^uint16(0)", "^uint16(0)"},
      {"formatInt(uint8(1) << x, 2)", "formatInt(uint8(1) << x, 2)"},
  };
  for (const auto& c : typed) {
    auto e = CompileExpr(c.text);
    ASSERT_TRUE(e.has_value()) << c.text << ": " << e.error().Message();
    EXPECT_EQ(textOf(*e), c.want) << c.text;
    auto again = CompileExpr(textOf(*e));
    ASSERT_TRUE(again.has_value()) << c.want << ": " << again.error().Message();
    EXPECT_EQ(textOf(*again), c.want);
    expr::EvalMap row;
    row.Set("x", Value::Unsigned(value::Kind::Uint8, 7));
    auto v1 = (*e)->eval(nullptr, &row), v2 = (*again)->eval(nullptr, &row);
    ASSERT_TRUE(v1.has_value()) << c.text << ": " << v1.error().Message();
    ASSERT_TRUE(v2.has_value()) << c.want << ": " << v2.error().Message();
    EXPECT_EQ(v1->TypeName(), v2->TypeName()) << c.want;
    EXPECT_EQ(v1->String(), v2->String()) << c.want;
  }
  // A character constant compiles again to the same untyped rune, which takes a narrower type by
  // its low bits (an untyped integer of the same number would have to fit); ASCII prints as its
  // number.
  for (int32_t r :
       {97, 127, 128, 233, 255, 256, 1000, 0x10FFFF, -1, -23, -256, INT32_MIN, INT32_MAX}) {
    std::string text = expr::LiteralText(Value::IdealRune(r));
    if (r >= 0 && r <= 127) {
      EXPECT_EQ(text, std::to_string(r));
    }
    auto e = CompileExpr("(" + text + ") + '\\x00'");
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().Message();
    auto v = (*e)->eval(nullptr, nullptr);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().Message();
    if (r < 0 || r > 127) {
      EXPECT_EQ(v->kind(), value::Kind::IdealRune) << text;
    }
    EXPECT_EQ(v->AsInt(), r) << text;
    auto again = CompileExpr(textOf(*e));
    ASSERT_TRUE(again.has_value()) << textOf(*e) << ": " << again.error().Message();
    EXPECT_EQ(textOf(*again), textOf(*e));
    auto narrowed = CompileExpr("int8(0) + (" + text + ")");
    ASSERT_TRUE(narrowed.has_value()) << text << ": " << narrowed.error().Message();
    EXPECT_EQ(textOf(*narrowed), std::to_string(static_cast<int8_t>(r))) << text;
  }
  // A blob's text compiles again to the same bytes.
  for (const auto& bytes : {common::Bytes{}, common::Bytes{0, 34, 92, 10, 0xff, 0xc3, 0xa9, 'a'},
                            common::Bytes{'a', 92}}) {
    std::string text = expr::LiteralText(Value::Blob(bytes));
    auto e = CompileExpr(text + " == " + text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().Message();
    auto v = CompileExpr(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().Message();
    auto b = (*v)->eval(nullptr, nullptr);
    ASSERT_TRUE(b.has_value() && b->kind() == value::Kind::Blob) << text;
    EXPECT_EQ(b->AsBlob(), bytes) << text;
    EXPECT_EQ(textOf(*e), "true");
  }
  // A string's text compiles again to the same bytes, also with another string after it in the
  // text: there a closing quote right after a backslash would not end the first one.
  for (std::string s : {"\\", "a\\", "\\\\", "\"\\", "\\\"", "a\\b"}) {
    std::string text = expr::LiteralText(Value::String(s));
    auto e = CompileExpr(text + " + " + text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().Message();
    auto v = (*e)->eval(nullptr, nullptr);
    ASSERT_TRUE(v.has_value() && v->kind() == value::Kind::String) << text;
    EXPECT_EQ(v->AsString(), s + s) << text;
  }
  // A time's text compiles again to the same instant, in its zone: a month's name or a bare
  // abbreviation would read back as a column name. A fixed offset is read back by parseTime, which
  // takes the local zone where that has the same offset, and keeps only a name it can read.
  auto berlin = builtin::loadZone("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().Message();
  struct TimeCase {
    int64_t sec;
    int32_t nsec;
    value::ZoneRef zone;
    bool sameName;  // the zone's name and abbreviation come back too
  } times[] = {
      {1488618000, 0, value::UTC(), true},
      {1488618000, 7, value::FixedZone("", 3600), true},
      {1488618000, 999999999, value::FixedZone("", -5400 - 7), true},
      {1488618000, 0, value::FixedZone("+0845", 31500), false},
      {1488618000, 0, value::FixedZone("SET", 0), true},
      {1488618000, 0, value::FixedZone("ABCDE", -3600), true},
      {1488618000, 0, *berlin, true},
      // The second 02:30 of 31 October 2021 in Berlin, when the clocks went back.
      {1635643800, 0, *berlin, true},
      {-62135596800 - 86400, 0, value::UTC(), true},
      {-62135596800 - 86400, 0, *berlin, true},
  };
  for (const auto& c : times) {
    value::Time t;
    t.sec = c.sec;
    t.nsec = c.nsec;
    t.zone = c.zone;
    std::string text = expr::LiteralText(Value::TimeOf(t));
    auto e = CompileExpr(text + " + duration(0)");
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().Message();
    auto v = (*e)->eval(nullptr, nullptr);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().Message();
    ASSERT_EQ(v->kind(), value::Kind::Time) << text;
    const value::Time& back = v->AsTime();
    EXPECT_EQ(back.sec, t.sec) << text;
    EXPECT_EQ(back.nsec, t.nsec) << text;
    EXPECT_EQ(back.ZoneAt().offset, t.ZoneAt().offset) << text;
    bool local = value::IsFixedZone(*c.zone) && c.zone->Name() != "UTC" &&
                 builtin::localZone()->Lookup(c.sec).offset == t.ZoneAt().offset;
    if (!c.sameName || local) continue;
    EXPECT_EQ(back.Location().Name(), c.zone->Name()) << text;
    EXPECT_EQ(back.ZoneAt().abbrev, t.ZoneAt().abbrev) << text;
    EXPECT_EQ(textOf(*e), text);
  }
}

// A stored constraint, default or index text is compiled again when the database is opened, so a
// text that compiles must print as a text that compiles again, however deep it nests. Printing
// adds parentheses the source did not have around a mirrored comparison's left side ("a == b ==
// c" prints as "c == (a == b)"), a level deeper at every link of such a chain. A long chain of
// shifts must print at all: printing it once looked at each left side twice, twice per link.
TEST(Actions, DeepTextsCompileAgain) {
  auto chain = [](std::string_view link, int n) {
    std::string s = "a";
    for (int i = 0; i < n; i++) s += link;
    return s;
  };
  int accepted = 0, refused = 0;
  for (std::string_view link : {" == b", " < b", " && x NOT BETWEEN 1 AND 2", " << 7"}) {
    for (int n : {10, 300, 499, 500, 501, 700, 999, 1100}) {
      std::string text = chain(link, n);
      auto e = CompileExpr(text);
      if (!e) {
        EXPECT_NE(e.error().Message().find("nested too deeply"), std::string::npos)
            << e.error().Message();
        refused++;
        continue;
      }
      accepted++;
      auto again = CompileExpr(textOf(*e));
      ASSERT_TRUE(again.has_value())
          << link << " x" << n << " prints as a text refused: " << again.error().Message();
      EXPECT_EQ(textOf(*again), textOf(*e)) << link << " x" << n;
    }
  }
  EXPECT_GE(accepted, 9);
  EXPECT_GE(refused, 3);
  // BETWEEN prints as two comparisons, so a BETWEEN in a bound of another reads back two levels
  // deeper: y BETWEEN (y BETWEEN (...) AND 2) AND 2 prints as y >= (y >= (...) && y <= 2) && ...
  for (std::string_view form : {"y BETWEEN (@) AND 2", "y NOT BETWEEN 1 AND (@)"}) {
    for (int n : {100, 300, 332, 333, 400, 498}) {
      std::string text = "y";
      for (int i = 0; i < n; i++) {
        size_t at = form.find('@');
        text = std::string(form.substr(0, at)) + text + std::string(form.substr(at + 1));
      }
      auto e = CompileExpr(text);
      if (!e) continue;
      auto again = CompileExpr(textOf(*e));
      ASSERT_TRUE(again.has_value())
          << form << " x" << n << " prints as a text refused: " << again.error().Message();
      EXPECT_EQ(textOf(*again), textOf(*e)) << form << " x" << n;
    }
  }
}

// Whatever nests as deep as the parser accepts can be evaluated, walked and destroyed by the
// recursive code of the engine without overflowing its stack. An IN list tests its operand
// against each element through a comparison made when it runs, a level between it and the
// element that the tree does not show.
TEST(Actions, DeepestAcceptedEvaluates) {
  auto nest = [](std::string_view form, int n) {
    std::string e = "x";
    for (int i = 0; i < n; i++) {
      size_t at = form.find('@');
      e = std::string(form.substr(0, at)) + e + std::string(form.substr(at + 1));
    }
    return e;
  };
  for (std::string_view form : {"x IN (@)", "x NOT IN (1, @)", "x + (@)", "-(@)", "int64(@)",
                                "(@) IS NULL", "(@) LIKE s", "x BETWEEN (@) AND 2"}) {
    int lo = 1, hi = 2000;  // accepted, refused
    while (hi - lo > 1) {
      int mid = (lo + hi) / 2;
      (CompileExpr(nest(form, mid)).has_value() ? lo : hi) = mid;
    }
    EXPECT_GE(lo, 300) << form;
    auto e = CompileExpr(nest(form, lo));
    ASSERT_TRUE(e.has_value()) << form;
    expr::EvalMap row;
    row.Set("x", Value::Int64(1));
    row.Set("s", Value::String("a"));
    auto v = (*e)->eval(nullptr, &row);
    EXPECT_TRUE(v.has_value() || !v.error().Message().empty()) << form;
    EXPECT_FALSE((*e)->String().empty()) << form;
  }
}

TEST(Actions, RefusedStatements) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"SELECT a, a", "1:12: duplicate field name \"a\""},
      {"SELECT a, b AS a FROM t", "1:22: duplicate field name \"a\""},
      {"DELETE FROM t WHERE EXISTS (SELECT * FROM u)",
       "1:45: DELETE FROM: WHERE EXISTS is not supported"},
      {"DELETE FROM t WHERE NOT EXISTS (SELECT * FROM u)",
       "1:49: DELETE FROM: WHERE EXISTS is not supported"},
      {"UPDATE t a = 1 WHERE NOT EXISTS (SELECT * FROM u)",
       "1:50: UPDATE: WHERE EXISTS is not supported"},
      {"EXPLAIN", "1:8: EXPLAIN: missing statement"},
      {"EXPLAIN; SELECT 1", "1:9: EXPLAIN: missing statement"},
      {"SELECT $0", "1:10: parameter number must be non zero (and 1 more errors)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
  for (const char* ok : {"SELECT a + 1, a + 1 FROM t", "SELECT t.a, a FROM t"}) {
    EXPECT_EQ(errorOf(ok), "accepted") << ok;
  }
}

// Compiling a statement's text gives the same text again, and the WHERE expressions of the two
// compilations agree on every row of a grid.
TEST(Actions, RoundTrip) {
  const char* texts[] = {
      "BEGIN TRANSACTION; COMMIT; ROLLBACK",
      "CREATE TABLE t (a int, b string NOT NULL, c float64 c > 0 && c < 10 DEFAULT 1.5)",
      "CREATE TABLE IF NOT EXISTS t (d duration, e time, f blob, g bigint, h bigrat, i bool)",
      "CREATE TABLE t (a int8, b int16, c int32, d uint8, e uint16, f uint32, g uint64, h byte)",
      "CREATE TABLE t (a complex64, b complex128, c rune, d uint, e float, f float32)",
      "CREATE UNIQUE INDEX IF NOT EXISTS x ON t (a)",
      "CREATE INDEX x ON t (a + b, len(s))",
      "CREATE INDEX x ON t (id())",
      "ALTER TABLE t ADD c int c != 0 DEFAULT -1",
      "ALTER TABLE t ADD c string NOT NULL",
      "ALTER TABLE t DROP COLUMN c",
      "DROP TABLE IF EXISTS t",
      "DROP INDEX x",
      "TRUNCATE TABLE t",
      "DELETE FROM t",
      "DELETE FROM t WHERE a > 1 && (b < 2 || c)",
      "UPDATE t a = a * 2, b = \"x\" WHERE a IS NULL",
      "UPDATE t SET a = 1",
      "INSERT INTO t VALUES (1, \"a\"), (2, NULL)",
      "INSERT INTO t (a, b) SELECT a, b FROM u WHERE a > $1",
      "EXPLAIN SELECT * FROM t",
      "EXPLAIN EXPLAIN DELETE FROM t WHERE a",
      "SELECT DISTINCT a, b AS c, t.d FROM t AS x, (SELECT * FROM u;) AS y WHERE a < b",
      "SELECT * FROM t WHERE EXISTS (SELECT * FROM u WHERE x)",
      "SELECT * FROM t WHERE NOT EXISTS (SELECT * FROM u)",
      "SELECT a FROM t GROUP BY a, b ORDER BY a, b DESC LIMIT 10 OFFSET $2",
      "SELECT count(*), max(a) FROM t",
      "SELECT * FROM a RIGHT JOIN b ON a.x == b.y",
      "SELECT * FROM a, b FULL OUTER JOIN c AS z ON a.x == z.y",
      "SELECT * FROM t WHERE a - (b - c) > 0",
      "SELECT * FROM t WHERE (a + b) * c >= a / (b % 3)",
      "SELECT * FROM t WHERE a & b | c ^ a &^ b << 1 >> 2 != 0",
      "SELECT * FROM t WHERE -a < +b && !p || ^a == 0",
      "SELECT * FROM t WHERE a BETWEEN 1 AND 3 && b NOT BETWEEN 2 AND 4",
      "SELECT * FROM t WHERE (a NOT BETWEEN 2 AND 4) == p",
      "SELECT * FROM t WHERE a IN (1, 2, NULL) || b NOT IN (SELECT c FROM u)",
      "SELECT * FROM t WHERE s LIKE \"^a\" && s IS NOT NULL && (a IS NULL) == p",
      "SELECT * FROM t WHERE int64(a) + 1 < 3 && s[1:] != \"\" && s[:1] == s[0:1]",
      "SELECT * FROM t WHERE (a < b) == p && (p || q) != q",
      "SELECT * FROM t WHERE a < b < p",
      "SELECT * FROM t WHERE a == true && (p == false) && (a + b == false) == q",
  };
  std::vector<Value> ints = {Value(), Value::Int64(-1), Value::Int64(0), Value::Int64(2),
                             Value::Int64(5)};
  std::vector<Value> bools = {Value(), Value::Bool(true), Value::Bool(false)};
  auto where = [](const st::List& l) -> ExprRef {
    if (l.l.empty()) return nullptr;
    const st::stmt* s = l.l[0].get();
    if (auto* sel = dynamic_cast<const st::selectStmt*>(s)) {
      return sel->where ? sel->where->expr : nullptr;
    }
    if (auto* d = dynamic_cast<const st::deleteStmt*>(s)) return d->where;
    if (auto* u = dynamic_cast<const st::updateStmt*>(s)) return u->where;
    return nullptr;
  };
  auto result = [](const ExprRef& e, expr::EvalMap& m) {
    auto v = e->eval(nullptr, &m);
    return v ? common::Sprintf("%T %v", *v, *v) : "error " + v.error().Message();
  };
  int evaluated = 0;
  for (const char* text : texts) {
    auto first = compile(text);
    std::string once = first.String();
    auto second = compile(once);
    EXPECT_EQ(second.String(), once) << text;
    ExprRef w1 = where(first), w2 = where(second);
    if (!w1 || !w2) continue;
    for (const auto& a : ints) {
      for (const auto& b : ints) {
        for (const auto& p : bools) {
          expr::EvalMap m;
          m.Set("a", a);
          m.Set("b", b);
          m.Set("c", b);
          m.Set("p", p);
          m.Set("q", p);
          m.Set("s", Value::String("ab"));
          EXPECT_EQ(result(w2, m), result(w1, m)) << once;
          evaluated++;
        }
      }
    }
  }
  EXPECT_GT(evaluated, 0);
}

}  // namespace
}  // namespace zb::parser
