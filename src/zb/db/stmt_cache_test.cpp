#include "zb/db/stmt_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb::db {
namespace {

std::unique_ptr<DB> openMem() {
  auto db = OpenMem();
  EXPECT_TRUE(db) << db.error().Message();
  return std::move(*db);
}

// What a caller sees of a run: the position, the error and every row of every record set.
std::string outcome(const RunResult& r) {
  std::string s = std::to_string(r.index) + " " + (r.err ? r.err->Message() : "<ok>");
  for (const auto& rs : r.rs) {
    auto rows = rs->Rows(-1, 0);
    if (!rows) {
      s += " | rows: " + rows.error().Message();
      continue;
    }
    s += " |";
    for (const auto& row : *rows) {
      for (const auto& v : row) s += " " + v.String();
      s += ";";
    }
  }
  return s;
}

// The same texts, over and over, through Run on one database and through the cache on another,
// while the schema changes under them: every step must look the same. A kept list that had bound
// the table it names when first run would insert into a dropped table or miss the new column.
TEST(StmtCache, RunsAsRunWhileTheSchemaChanges) {
  auto plain = openMem();
  auto cached = openMem();
  StmtCache cache;
  const std::string ensure =
      "BEGIN TRANSACTION; CREATE TABLE IF NOT EXISTS t (a string);"
      "CREATE UNIQUE INDEX IF NOT EXISTS t_a ON t (a); COMMIT;";
  const std::string insert = "BEGIN TRANSACTION; INSERT INTO t VALUES($1); COMMIT;";
  const std::string select = "SELECT * FROM t ORDER BY a;";
  struct Step {
    std::string text;
    std::vector<Value> args;
  };
  const std::vector<Step> steps = {
      {select, {}},  // no table yet
      {ensure, {}},
      {insert, {Value::String("x")}},
      {insert, {Value::String("x")}},  // the unique index refuses it
      {ensure, {}},                    // changes nothing
      {insert, {Value::String("y")}},
      {select, {}},
      {"BEGIN TRANSACTION; DROP TABLE t; COMMIT;", {}},  // behind the kept lists
      {insert, {Value::String("z")}},                    // no table
      {select, {}},
      {"BEGIN TRANSACTION; CREATE TABLE t (a string, b int64); COMMIT;", {}},
      {insert, {Value::String("z")}},  // one value for two columns
      {ensure, {}},                    // makes only the index again
      {"BEGIN TRANSACTION; INSERT INTO t VALUES($1, 7); COMMIT;", {Value::String("z")}},
      {insert, {Value::String("z")}},
      {select, {}},
      {"BEGIN TRANSACTION; CREATE TABLE t_a (c int64); COMMIT;", {}},  // no compile error
      {"SELEC nonsense", {}},                                          // a compile error
      {insert, {Value::Int64(1)}},                                     // a wrong type
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    TCtx a, b;
    std::string want = outcome(plain->Run(&a, steps[i].text, steps[i].args));
    std::string got = outcome(cache.Run(*cached, &b, steps[i].text, steps[i].args));
    EXPECT_EQ(got, want);
    EXPECT_EQ(b.RowsAffected, a.RowsAffected);
  }
  // The ensure, insert, select, the two-value insert and the three schema texts; not the text
  // that did not compile.
  EXPECT_EQ(cache.Size(), 7u);
}

TEST(StmtCache, KeepsTheMostRecentlyUsedTexts) {
  StmtCache cache(2);
  auto a = cache.Get("SELECT 1;");
  auto b = cache.Get("SELECT 2;");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*cache.Get("SELECT 1;"), *a);  // kept, and now the most recent
  auto c = cache.Get("SELECT 3;");         // forgets SELECT 2
  ASSERT_TRUE(c);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(*cache.Get("SELECT 1;"), *a);
  EXPECT_EQ(*cache.Get("SELECT 3;"), *c);
  auto b2 = cache.Get("SELECT 2;");  // compiled again, forgetting SELECT 1
  ASSERT_TRUE(b2);
  EXPECT_NE(*b2, *b);
  EXPECT_EQ((*b2)->String(), (*b)->String());
  EXPECT_NE(*cache.Get("SELECT 1;"), *a);

  // A forgotten list still runs for whoever holds it.
  auto db = openMem();
  auto r = db->Execute(nullptr, **a);
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(outcome(r), "0 <ok> | 1;");

  auto bad = cache.Get("SELECT FROM;");
  ASSERT_FALSE(bad);
  TCtx ctx;
  EXPECT_EQ(outcome(cache.Run(*db, &ctx, "SELECT FROM;")), outcome(db->Run(&ctx, "SELECT FROM;")));
  EXPECT_EQ(cache.Size(), 2u);
}

// A kept shape run over many tables gives what the text naming each table gives, while the tables
// change under it, and stays one kept text. A shape whose statement were changed in place would
// read the last table named when run as its own text again; one bound to the table it met first
// would miss the drop and the new columns.
TEST(StmtCache, RunFromReadsTheNamedTableAsItsTextWould) {
  auto plain = openMem();
  auto cached = openMem();
  StmtCache cache;
  const std::string shapes[] = {
      "SELECT * FROM t ORDER BY a DESC;",
      "SELECT a FROM t WHERE b == $1 ORDER BY a;",
      "SELECT count() FROM t;",
      "SELECT a FROM t AS x WHERE a IN (SELECT a FROM p) LIMIT 1;",
  };
  // Each shape's text with another name for its table; the shapes name it only in FROM.
  auto textOf = [](const std::string& shape, const std::string& table) {
    std::string s = shape;
    s.replace(s.find(" t"), 2, " " + table);
    return s;
  };
  const std::vector<std::string> changes = {
      "",  // no table yet
      "BEGIN TRANSACTION; CREATE TABLE t (a string, b int64); CREATE TABLE p (a string, b int64);"
      "INSERT INTO t VALUES(\"t1\", 1), (\"t2\", 2); INSERT INTO p VALUES(\"p1\", 1); COMMIT;",
      "BEGIN TRANSACTION; CREATE INDEX p_b ON p (b); INSERT INTO p VALUES(\"p2\", 1); COMMIT;",
      "BEGIN TRANSACTION; DROP TABLE p; CREATE TABLE p (a string, c int64);"
      "INSERT INTO p VALUES(\"p3\", 3); COMMIT;",
      "BEGIN TRANSACTION; DROP TABLE p; COMMIT;",
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!changes[i].empty()) {
      TCtx a, b;
      ASSERT_EQ(outcome(cached->Run(&b, changes[i])), outcome(plain->Run(&a, changes[i])));
    }
    for (const auto& shape : shapes) {
      for (const std::string table : {"p", "t", "q", "p"}) {
        SCOPED_TRACE(std::to_string(i) + ": " + shape + " over " + table);
        std::vector<Value> args;
        if (shape.find("$1") != std::string::npos) args.push_back(Value::Int64(1));
        TCtx a, b;
        std::string want = outcome(plain->Run(&a, textOf(shape, table), args));
        EXPECT_EQ(outcome(cache.RunFrom(*cached, &b, shape, table, args)), want);
        EXPECT_EQ(outcome(cache.Run(*cached, &b, shape, args)),
                  outcome(plain->Run(&a, shape, args)));
      }
    }
  }
  EXPECT_EQ(cache.Size(), std::size(shapes));

  // Shapes that are not one SELECT from one table run nothing; a text that does not compile
  // fails as Run fails on it.
  TCtx ctx;
  for (const std::string shape :
       {"SELECT 1;", "SELECT * FROM t, p;", "SELECT * FROM (SELECT * FROM t);",
        "SELECT * FROM t; SELECT * FROM t;", "BEGIN TRANSACTION; DELETE FROM t; COMMIT;"}) {
    SCOPED_TRACE(shape);
    RunResult r = cache.RunFrom(*cached, &ctx, shape, "t");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(), "RunFrom: not one SELECT from one table: " + shape);
    EXPECT_TRUE(r.rs.empty());
  }
  EXPECT_EQ(outcome(cached->Run(&ctx, "SELECT count() FROM t;")), "0 <ok> | 2;");
  EXPECT_EQ(outcome(cache.RunFrom(*cached, &ctx, "SELECT FROM;", "t")),
            outcome(cached->Run(&ctx, "SELECT FROM;")));
}

}  // namespace
}  // namespace zb::db
