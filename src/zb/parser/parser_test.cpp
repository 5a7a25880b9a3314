#include "zb/parser/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "zb/parser/compile.h"
#include "zb/parser/tables.h"

namespace zb::parser {
namespace {

// "OK", or the parser's message (the last entry of the error list) with its position.
std::string parse(const std::string& text, bool expression = false) {
  auto lx = lexer::newLexer(text);
  EXPECT_TRUE(lx.has_value());
  if (expression) (*lx)->inj = lexer::parseExpression;
  int rc = yyParse(**lx);
  if (rc == 0) return "OK";
  const auto& errs = (*lx)->errs;
  EXPECT_FALSE(errs.Empty());
  return errs.Empty() ? "no message" : errs[errs.Size() - 1].String();
}

bool accepted(const std::string& text, bool expression = false) {
  return parse(text, expression) == "OK";
}

// The forms the dialect accepts and refuses.
TEST(Parse, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      // Empty statements between separators.
      {"", true},
      {";", true},
      {";;", true},
      // The grammar takes EXPLAIN alone; its action refuses it (no statement to explain).
      {"EXPLAIN", false},
      {"EXPLAIN;", false},
      // Comparisons chain; a suffix (IN, IS, BETWEEN) does not follow another.
      {"SELECT * FROM t WHERE a < b < c", true},
      {"SELECT * FROM t WHERE a BETWEEN 1 AND 2 AND b", true},
      {"SELECT * FROM t WHERE x IN (1) IN (2)", false},
      {"SELECT * FROM t WHERE x IS NULL IS NULL", false},
      {"SELECT * FROM t WHERE x IS NOT NULL AND y NOT IN (1, 2,)", true},
      // One prefix operator; NOT is no operator of its own.
      {"SELECT - -x", false},
      {"SELECT !!x", false},
      {"SELECT NOT x", false},
      {"SELECT -(-x), !(!x), ^x, +x", true},
      // Trailing commas and optional words.
      {"SELECT a, b, FROM t, WHERE c", true},
      {"UPDATE t c = 1", true},
      {"UPDATE t SET c = 1, d = 2, WHERE e", true},
      {"INSERT INTO t VALUES (1), (2),", true},
      {"INSERT INTO t (a, b,) VALUES (1, 2)", true},
      {"CREATE TABLE t (a int, b string,)", true},
      {"CREATE TABLE IF NOT EXISTS t (a int NOT NULL DEFAULT 1, b string b != \"\")", true},
      {"CREATE UNIQUE INDEX IF NOT EXISTS x ON t (a, id(),)", true},
      {"ALTER TABLE t ADD c float; ALTER TABLE t DROP COLUMN c", true},
      {"DROP TABLE IF EXISTS t; DROP INDEX IF EXISTS x; TRUNCATE TABLE t", true},
      {"BEGIN TRANSACTION; COMMIT; ROLLBACK", true},
      // Joins: one clause, of a named kind.
      {"SELECT * FROM a, b AS x LEFT OUTER JOIN c ON a.i == c.i", true},
      {"SELECT * FROM a FULL JOIN (SELECT * FROM b;) AS y ON x", true},
      {"SELECT * FROM a INNER JOIN b ON x", false},
      {"SELECT * FROM a JOIN b ON x", false},
      {"SELECT * FROM a LEFT JOIN b ON x RIGHT JOIN c ON y", false},
      // Clause order and contents.
      {"SELECT a FROM t GROUP BY a, b, ORDER BY a, b DESC LIMIT 2 OFFSET 1", true},
      {"SELECT a FROM t GROUP BY a + 1", false},
      {"SELECT a FROM t OFFSET 1 LIMIT 2", false},
      {"SELECT DISTINCT a AS b FROM t", true},
      {"SELECT a b FROM t", false},
      {"SELECT * FROM t u", false},
      // Sub-selects: ";" inside IN and FROM, not inside EXISTS.
      {"SELECT * FROM t WHERE EXISTS (SELECT * FROM u)", true},
      {"SELECT * FROM t WHERE EXISTS (SELECT * FROM u;)", false},
      {"SELECT * FROM t WHERE NOT EXISTS (SELECT * FROM u)", true},
      {"SELECT * FROM t WHERE x IN (SELECT y FROM u;)", true},
      {"SELECT * FROM t WHERE x IN ()", false},
      // Primary expressions: conversions, calls, index and slice suffixes.
      {"SELECT int(x), string(x)[1], s[:], s[1:], s[:2], s[1:2], id(), count(*), len(s,)", true},
      {"SELECT t.c FROM t", true},
      {"SELECT * FROM t.c", false},
      {"INSERT INTO t SELECT * FROM u", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted(c.text), c.ok) << c.text << ": " << parse(c.text);
  }
}

// The message of a syntax error: the refused token and what the state accepts, at the position
// just past the refused token.
TEST(Parse, SyntaxErrorMessages) {
  struct Case {
    std::string text;
    bool expression;
    std::string message;
  } cases[] = {
      {"BEGIN", false, "1:6: unexpected $end, expected TRANSACTION"},
      {"COMMIT TRANSACTION", false, "1:19: unexpected TRANSACTION, expected one of [$end, ';']"},
      {"SELECT * FROM", false,
       "1:14: unexpected $end, expected RecordSetList or one of ['(', identifier]"},
      {"DROP t", false, "1:7: unexpected identifier, expected one of [INDEX, TABLE]"},
      {"SELECT * FROM t ORDER BY a DESC ASC", false,
       "1:36: unexpected ASC, expected one of [$end, ')', ';', LIMIT, OFFSET]"},
      {"CREATE TABLE t (", false,
       "1:17: unexpected $end, expected table column definition or identifier"},
      {")", false,
       "1:2: unexpected ')', expected Start or one of [$end, ';', ALTER, BEGIN, COMMIT, CREATE, "
       "DELETE, DROP, EXPLAIN, INSERT, ROLLBACK, SELECT, TRUNCATE, UPDATE, parse expression "
       "prefix]"},
      {"1 2", true,
       // the 48 tokens that may follow a literal anywhere
       "1:4: unexpected integer literal, expected one of [!=, $end, &&, &^, '%', '&', '(', ')', "
       "'*', '+', ',', '-', '/', ':', ';', '<', '=', '>', '[', ']', '^', '|', <<, <=, ==, >=, >>, "
       "AND, AS, ASC, BETWEEN, DEFAULT, DESC, FROM, FULL, GROUP, IN, IS, LEFT, LIKE, LIMIT, NOT, "
       "OFFSET, OR, ORDER, RIGHT, WHERE, ||]"},
      {"SELECT $", false, "1:9: unexpected '$', expected"},
      {"SELECT 1e999", false, "1:13: unexpected 65533, expected"},
      {"SELECT \xee\x81\x8b", false, "1:11: unexpected 57419, expected"},
      // U+E000 has the code of the end token; standing alone it is refused, not taken for the end.
      {"SELECT 1 \xee\x80\x80 x", false, "1:13: unexpected 57344, expected"},
      {"SELECT \f", false, "1:9: unexpected '\\f', expected"},
      // Characters that start no token, named as character literals name them.
      {"SELECT \v", false, "1:9: unexpected '\\v', expected"},
      {"SELECT \a", false, "1:9: unexpected '\\a', expected"},
      {"SELECT \b", false, "1:9: unexpected '\\b', expected"},
      {"SELECT \\", false, "1:9: unexpected '\\\\', expected"},
      {"SELECT '", false, "1:9: unexpected '\\'', expected"},
      {"SELECT \x01", false, "1:9: unexpected '\\x01', expected"},
      {"SELECT \x1f", false, "1:9: unexpected '\\x1f', expected"},
      {"SELECT #", false, "1:9: unexpected '#', expected"},
      {"SELECT \x7f", false, "1:9: unexpected 127, expected"},
      {"SELECT a\0b", false, "OK"},
  };
  for (const auto& c : cases) {
    std::string got = parse(c.text, c.expression);
    if (c.message.ends_with("expected")) {
      EXPECT_TRUE(got.starts_with(c.message + " ")) << c.text << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

// Every state's expected text names its nonterminals by their descriptions, also in a state that
// no token sequence reaches with an error: ORDER BY's expression list is completed only on a
// token that the state after it accepts.
TEST(Parse, ExpectedTextsUseTheDescriptions) {
  const std::string_view orderBy =
      "expected ORDER BY clause optional collation specification or one of [$end, ')', ';', ASC, "
      "DESC, LIMIT, OFFSET]";
  int found = 0;
  for (int state = 0; state < kStateCount; state++) {
    if (kExpected[state].find("ORDER BY clause optional") != std::string_view::npos) {
      EXPECT_EQ(kExpected[state], orderBy) << state;
      found++;
    }
  }
  EXPECT_EQ(found, 1);
}

// A list of expected tokens holding '%' is recorded as written, not as a format.
TEST(Parse, PercentInMessage) {
  std::string got = parse("SELECT a b", false);
  EXPECT_NE(got.find("'%'"), std::string::npos) << got;
}

// The stack grows past its first 200 cells; nothing after the first error is read.
TEST(Parse, DeepNestingAndStop) {
  std::string text = "SELECT " + std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_EQ(parse(text), "OK");
  EXPECT_EQ(parse("SELECT " + std::string(5000, '(') + "1"),
            "1:5009: unexpected $end, expected logical or operator or one of [')', OR, ||]");

  auto lx = lexer::newLexer("SELECT ) 1e999");
  EXPECT_EQ(yyParse(**lx), 1);
  EXPECT_EQ((*lx)->errs.Size(), 1u);  // the bad literal after the error is never read
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// A tree deeper than kMaxNesting is refused at the reduction that would exceed it (walking it
// recursively would overflow the stack: printing, planning, evaluating or merely destroying it),
// whether the nesting comes from operator chains, prefix operators, postfix suffixes or
// sub-selects. Parentheses around parentheses, lists and constants add no level.
TEST(Parse, NestingLimit) {
  const std::string tooDeep = "nested too deeply: more than 1000 levels";
  struct Case {
    std::string text;
    bool expression;
    std::string message;  // "OK", or the message without its position
  } cases[] = {
      // An operand and 999 operators: 1000 nodes; one more is refused.
      {"x" + repeat("+x", 999), true, "OK"},
      {"x" + repeat("+x", 1000), true, tooDeep},
      {"s" + repeat("[1:]", 999), true, "OK"},
      // An IN list is two: its element is tested through a comparison.
      {repeat("x IN (", 499) + "x" + repeat(")", 499), true, "OK"},
      {repeat("x IN (", 500) + "x" + repeat(")", 500), true, tooDeep},
      {repeat("x NOT IN (1, ", 500) + "x" + repeat(")", 500), true, tooDeep},
      {"s" + repeat("[1]", 1000), true, tooDeep},
      // An index or the bounds of a slice are one level below the node that holds them.
      {"s[x" + repeat("+x", 998) + "]", true, "OK"},
      {"s[x" + repeat("+x", 999) + "]", true, tooDeep},
      {"s[1:x" + repeat("+x", 998) + "]", true, "OK"},
      {"s[x" + repeat("+x", 998) + ":]", true, "OK"},
      {"s[1:x" + repeat("+x", 999) + "]", true, tooDeep},
      {repeat("-(", 400) + "x" + repeat(")", 400), true, "OK"},
      {repeat("-(", 600) + "x" + repeat(")", 600), true, tooDeep},
      {"SELECT " + repeat("(x+", 100000) + "x" + repeat(")", 100000) + " FROM t", false, tooDeep},
      {"SELECT * FROM t WHERE " + repeat("x IN (SELECT x FROM t WHERE ", 300) + "x" +
           repeat(")", 300),
       false, "OK"},
      {"SELECT * FROM t WHERE " + repeat("x IN (SELECT x FROM t WHERE ", 1000) + "x" +
           repeat(")", 1000),
       false, tooDeep},
      {repeat("SELECT * FROM (", 1000) + "SELECT 1" + repeat(")", 1000), false, tooDeep},
      // No level of their own.
      {repeat("(", 100000) + "x" + repeat(")", 100000), true, "OK"},
      {repeat("-(", 5000) + "1" + repeat(")", 5000), true, "OK"},
      {"1" + repeat("+1", 5000), true, "OK"},
      {"x IN (" + repeat("x,", 5000) + "x)", true, "OK"},
      {"SELECT " + repeat("x+x,", 5000) + "x FROM t", false, "OK"},
      {repeat("SELECT x;", 5000), false, "OK"},
  };
  for (const auto& c : cases) {
    std::string got = parse(c.text, c.expression);
    if (got != "OK") got = got.substr(got.find(": ") + 2);
    EXPECT_EQ(got, c.message) << c.text.substr(0, 60);
  }
  // The position is that of the token read when the level was exceeded.
  EXPECT_EQ(parse("x" + repeat("+x", 1000), true), "1:2002: " + tooDeep);
}

// x BETWEEN lo AND hi is built as x >= lo && x <= hi, so its operand is printed and evaluated
// twice, and a BETWEEN over a parenthesised BETWEEN doubles it again: thirty such levels, a
// text of 600 bytes, would print as gigabytes. The operands a text repeats may add no more than
// kMaxRepeated bytes beyond its own length; bounds are not repeated, and BETWEENs side by side,
// however large their operands, never reach that.
TEST(Parse, RepeatedBetweenOperands) {
  const std::string tooLarge = "expression too large: nested BETWEEN repeats its operand too often";
  auto nested = [](int n, const std::string& x) {
    std::string e = x;
    for (int i = 0; i < n; i++) e = "(" + e + " BETWEEN 1 AND 2)";
    return e;
  };
  auto notNested = [](int n, const std::string& x) {
    std::string e = x;
    for (int i = 0; i < n; i++) e = "(" + e + " NOT BETWEEN 1 AND 2)";
    return e;
  };
  std::string bounds = "y";
  for (int i = 0; i < 300; i++) bounds = "y BETWEEN (" + bounds + ") AND 2";
  std::string flat = "SELECT " + repeat("a BETWEEN 1 AND 2, ", 20000) + "1 FROM t";
  std::string wide = "SELECT (x IN (" + repeat("a, ", 200000) + "a)) BETWEEN 1 AND 2 FROM t";
  struct Case {
    std::string text;
    bool expression;
    std::string message;  // "OK", or the message without its position
  } cases[] = {
      {nested(10, "x"), true, "OK"},
      {nested(30, "x"), true, tooLarge},
      {"SELECT " + nested(40, "x") + " FROM t", false, tooLarge},
      {"SELECT * FROM t WHERE " + nested(10, repeat("x", 10000)), false, tooLarge},
      {"CREATE TABLE t (x bool " + nested(25, "x") + ")", false, tooLarge},
      {notNested(30, "x"), true, tooLarge},
      {bounds, true, "OK"},
      {flat, false, "OK"},
      {wide, false, "OK"},
  };
  for (const auto& c : cases) {
    std::string got = parse(c.text, c.expression);
    if (got != "OK") got = got.substr(got.find(": ") + 2);
    EXPECT_EQ(got, c.message) << c.text.substr(0, 60);
  }
  // What is accepted prints within the allowance.
  for (int n = 1; n < 40; n++) {
    auto e = CompileExpr(nested(n, "x"));
    if (!e) break;
    size_t size = (*e)->String().size();
    EXPECT_LT(size, size_t(kMaxRepeated) * 2) << n;
    if (size >= size_t(kMaxRepeated) * 2) break;
  }
}

// An empty rule reduced when the stack is exactly full starts its value from the cell just
// above the top, which must exist: (a) the stack starts with yyMaxDepth cells, (b) a text nests
// until the stack is full, (c) the next reduction is of an empty rule (an empty argument list), (d)
// its value is read from the cell above the top. Every nesting depth around the first growth.
TEST(Parse, EmptyRuleAtFullStack) {
  for (int n = 0; n < 260; n++) {
    std::string open(size_t(n), '('), close(size_t(n), ')');
    EXPECT_EQ(parse("SELECT " + open + "id()" + close), "OK") << n;
    EXPECT_EQ(parse(open + "id()" + close, true), "OK") << n;
    EXPECT_EQ(parse("SELECT * FROM t WHERE " + open + "x IN (1,)" + close), "OK") << n;
  }
}

// Reduced sees every reduction and can stop the parse.
TEST(Parse, ReducedStops) {
  struct Counter : yyLexerEx {
    std::vector<int> rules;
    bool Reduced(int rule, int, const lexer::yySymType&) override {
      rules.push_back(rule);
      return rule == 172;  // Statement ::= SelectStmt
    }
  } counter;
  auto lx = lexer::newLexer("SELECT 1; COMMIT");
  EXPECT_EQ(yyParse(**lx, &counter), -1);
  ASSERT_FALSE(counter.rules.empty());
  EXPECT_EQ(counter.rules.back(), 172);
  EXPECT_EQ(yySymName('#'), "'#'");
  EXPECT_EQ(yySymName(lexer::selectKwd), "selectKwd");
  EXPECT_EQ(yySymName('('), "'('");
  EXPECT_EQ(yySymName(lexer::yyEOFCode), "$end");
  EXPECT_EQ(yySymName(lexer::yyErrCode), "error");
  EXPECT_EQ(yySymName(lexer::yyDefault), "$default");
  EXPECT_EQ(yySymName(65533), "65533");
  auto two = lexer::newLexer("x");
  lexer::yySymType tok;
  EXPECT_EQ(yylex1(**two, tok), lexer::identifier);
  EXPECT_EQ(yylex1(**two, tok), lexer::yyEOFCode);
}

// Reduced is told the state in which each reduction took place: one whose action on some
// lookahead is to reduce by that rule.
TEST(Parse, ReducedGetsTheReducingState) {
  struct Recorder : yyLexerEx {
    std::vector<std::pair<int, int>> seen;
    bool Reduced(int rule, int state, const lexer::yySymType&) override {
      seen.push_back({rule, state});
      return false;
    }
  } recorder;
  auto lx = lexer::newLexer("SELECT a, b + 1 FROM t WHERE c IN (1, 2) ORDER BY a; COMMIT");
  EXPECT_EQ(yyParse(**lx, &recorder), 0);
  EXPECT_GT(recorder.seen.size(), 20u);
  for (auto [rule, state] : recorder.seen) {
    bool reduces = false;
    for (int symbol = 0; symbol < kSymbolCount; symbol++) {
      reduces = reduces || Action(state, symbol) == -rule;
    }
    EXPECT_TRUE(reduces) << "rule " << rule << " in state " << state;
  }
}

}  // namespace
}  // namespace zb::parser
