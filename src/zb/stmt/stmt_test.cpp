// The statement records' behaviour beyond their texts: transaction indentation of a list,
// which kinds update, and EXPLAIN of the kinds that explain themselves by their text.

#include "zb/stmt/stmt.h"

#include <gtest/gtest.h>

#include "zb/parser/compile.h"

namespace zb::stmt {
namespace {

// A text that does not compile fails the test with the parser's message and yields an empty list.
// EXPECT is used since ASSERT needs a function returning void; the caller therefore runs on with
// the empty list.
List compile(const std::string& text) {
  auto l = parser::Compile(text);
  EXPECT_TRUE(l.has_value()) << text << ": " << (l ? "" : l.error().Message());
  return l ? *l : List{};
}

// The depth rises after a BEGIN and falls before its COMMIT or ROLLBACK is written, so the inner
// COMMIT stands at one tab and the ROLLBACK at none. The second COMMIT has no open transaction
// left to close, and the depth stays at zero.
TEST(List, StringIndentsTransactions) {
  EXPECT_EQ(compile("BEGIN TRANSACTION; BEGIN TRANSACTION; DROP TABLE t; COMMIT; "
                    "TRUNCATE TABLE u; ROLLBACK; COMMIT; DROP INDEX x")
                .String(),
            "BEGIN TRANSACTION;\n"
            "\tBEGIN TRANSACTION;\n"
            "\t\tDROP TABLE t;\n"
            "\tCOMMIT;\n"
            "\tTRUNCATE TABLE u;\n"
            "ROLLBACK;\n"
            "COMMIT;\n"
            "DROP INDEX x;\n");
  EXPECT_EQ(compile("").String(), "");
}

// One EXPLAIN counts, alone or wrapped in BEGIN and COMMIT. The same wrapping closed by ROLLBACK
// does not count, nor do two EXPLAINs, a plain SELECT or an empty list.
TEST(List, IsExplainStmt) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"EXPLAIN SELECT 1", true},
      {"BEGIN TRANSACTION; EXPLAIN DROP TABLE t; COMMIT", true},
      {"BEGIN TRANSACTION; EXPLAIN DROP TABLE t; ROLLBACK", false},
      {"EXPLAIN SELECT 1; EXPLAIN SELECT 1", false},
      {"SELECT 1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.text).IsExplainStmt(), c.want) << c.text;
}

// EXPLAIN of an INSERT counts as not updating, although the INSERT itself does.
TEST(Stmt, IsUpdating) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"SELECT * FROM t", false},
      {"EXPLAIN INSERT INTO t VALUES (1)", false},
      {"ALTER TABLE t ADD a int", true},
      {"ALTER TABLE t DROP COLUMN a", true},
      {"CREATE INDEX x ON t (a)", true},
      {"CREATE TABLE t (a int)", true},
      {"DELETE FROM t WHERE a", true},
      {"DROP INDEX x", true},
      {"DROP TABLE t", true},
      {"INSERT INTO t VALUES (1)", true},
      {"TRUNCATE TABLE t", true},
      {"UPDATE t a = 1", true},
  };
  for (const auto& c : cases) {
    auto l = compile(c.text);
    // ASSERT stops the test here, since the next line indexes the first statement.
    ASSERT_EQ(l.l.size(), 1u) << c.text;
    auto u = l.l[0]->isUpdating();
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(*u, c.want) << c.text;
  }
  // The database object handles these itself; asking them is a program fault.
  auto tx = compile("BEGIN TRANSACTION; COMMIT; ROLLBACK");
  // The messages stand in the order of the statements compiled above: 060 for BEGIN, 062 for
  // COMMIT, 064 for ROLLBACK.
  const char* faults[] = {"internal error 060", "internal error 062", "internal error 064"};
  for (size_t i = 0; i < 3; i++) {
    auto u = tx.l[i]->isUpdating();
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), faults[i]);
  }
}

// EXPLAIN prefixes, even nested ones, leave no trace in the output: just the innermost statement's
// text is written. The text is rebuilt from the record, so int comes out as int64.
TEST(Stmt, ExplainWritesTheText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"CREATE TABLE t (a int)", "CREATE TABLE t (a int64);\n"},
      {"EXPLAIN CREATE TABLE t (a int)", "CREATE TABLE t (a int64);\n"},
      {"EXPLAIN EXPLAIN INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1);\n"},
      {"COMMIT", "COMMIT;\n"},
  };
  for (const auto& c : cases) {
    auto l = compile(c.text);
    indentWriter w;
    l.l[0]->explain(nullptr, w);
    EXPECT_EQ(w.String(), c.want) << c.text;
  }
}

// String gives a normal form and not the source: IF EXISTS, SET, ASC and an alias equal to its
// column vanish, and LEFT JOIN gains OUTER. Unlike explain above, it keeps the word EXPLAIN. The
// doubled spaces around NOT and EXISTS are part of the expected text.
TEST(Stmt, TextForms) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"DROP TABLE IF EXISTS t", "DROP TABLE t;\n"},
      {"DROP INDEX IF EXISTS x", "DROP INDEX x;\n"},
      {"UPDATE t SET b = b + 1", "UPDATE t b=b + 1;\n"},
      {"SELECT a AS a FROM t ORDER BY a ASC", "SELECT a FROM t ORDER BY a;\n"},
      {"SELECT * FROM t WHERE NOT EXISTS (SELECT * FROM u)",
       "SELECT * FROM t WHERE  NOT  EXISTS ( SELECT * FROM u );\n"},
      {"SELECT * FROM t WHERE EXISTS (SELECT 1)", "SELECT * FROM t WHERE  EXISTS ( SELECT 1 );\n"},
      {"SELECT * FROM (SELECT 1) AS s, (SELECT 2)",
       "SELECT * FROM (SELECT 1;) AS s, (SELECT 2;);\n"},
      {"ALTER TABLE t ADD c int NOT NULL DEFAULT 1",
       "ALTER TABLE t ADD c int64 NOT NULL DEFAULT 1;\n"},
      {"CREATE INDEX x ON t ((a))", "CREATE INDEX x ON t (a);\n"},
      {"INSERT INTO t (a,) VALUES (1, 2)", "INSERT INTO t (a) VALUES (1, 2);\n"},
      {"EXPLAIN BEGIN TRANSACTION", "EXPLAIN BEGIN TRANSACTION;\n"},
      {"SELECT * LEFT JOIN u ON a", "SELECT * LEFT OUTER JOIN u ON a;\n"},
      {"SELECT * FROM t RIGHT JOIN u ON a", "SELECT * FROM t RIGHT OUTER JOIN u ON a;\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.text).String(), c.want) << c.text;
}

}  // namespace
}  // namespace zb::stmt
