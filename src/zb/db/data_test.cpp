// The row and definition statements through Run on a database file, reopened: the script of the
// engine's acceptance, constraints and defaults loaded again at open, the register following a
// rollback, and an expression index loaded back from the register.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "zb/db/db.h"

namespace zb::db {
namespace {

// One Run per line: the rows of its record sets as "a|b" joined by ", ", or "error: ...".
std::string run(DB& db, const std::string& src, std::vector<Value> args = {}) {
  TCtx tc;
  auto r = db.Run(&tc, src, std::move(args));
  if (r.err) return "error: " + r.err->Message();
  std::string out;
  for (const auto& rs : r.rs) {
    auto rows = rs->Rows(-1, 0);
    if (!rows) return "error: " + rows.error().Message();
    for (const auto& row : *rows) {
      if (!out.empty()) out += ", ";
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) out += "|";
        out += row[i].IsNull() ? "NULL" : common::Sprintf("%s", row[i].String());
      }
    }
  }
  return out;
}

TEST(DataStatements, ScriptAndReopen) {
  // A stored offset that is the local zone's reads back in that zone, under its name: the texts
  // below are those of a UTC machine.
  setenv("TZ", "UTC", 1);
  char tmpl[] = "/tmp/zb_data_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string name = std::string(tmpl) + "/s.zb";
  struct Step {
    std::string src, want;
  };
  const std::vector<Step> script = {
      {R"(BEGIN TRANSACTION; CREATE TABLE t (a int, b string); INSERT INTO t VALUES (1, "x"), (2, "y"), (3, "z"); COMMIT;)",
       ""},
      {R"(BEGIN TRANSACTION; UPDATE t a = a * 10 WHERE b == "y"; DELETE FROM t WHERE a == 3; COMMIT;)",
       ""},
      {"SELECT id(), a FROM t", "2|20, 1|1"},
      {R"(INSERT INTO t VALUES (4, "w"))",
       "error: attempt to update the DB outside of a transaction"},
      {"BEGIN TRANSACTION; CREATE TABLE c (a int NOT NULL, b int b > 0 DEFAULT 1); INSERT INTO c "
       "(a) VALUES (5); COMMIT;",
       ""},
      {"BEGIN TRANSACTION; INSERT INTO c VALUES (NULL, 2); COMMIT;",
       "error: column a: constraint violation: NOT NULL"},
      {"BEGIN TRANSACTION; INSERT INTO c VALUES (1, -1); COMMIT;",
       "error: column b: constraint violation: b > 0"},
      {"BEGIN TRANSACTION; ALTER TABLE c ADD d int NOT NULL; COMMIT;",
       "error: ALTER TABLE c ADD d: cannot add constrained column to table with existing data"},
      {R"(BEGIN TRANSACTION; ALTER TABLE c ADD e string DEFAULT "dflt"; INSERT INTO c (a) VALUES (7); COMMIT;)",
       ""},
      {"SELECT a, b, e FROM c", "7|1|dflt, 5|1|NULL"},
      {"BEGIN TRANSACTION; CREATE TABLE r (a int); CREATE INDEX ra ON r (a); ROLLBACK;", ""},
      {"BEGIN TRANSACTION; CREATE TABLE s (b int); CREATE INDEX sb ON s (b); COMMIT;", ""},
      {"BEGIN TRANSACTION; CREATE TABLE w (a int); INSERT INTO w SELECT 1, 2; COMMIT;",
       "error: INSERT INTO w: expected 1 value(s), have 2"},
      {"BEGIN TRANSACTION; CREATE INDEX sx ON s (b * 2); INSERT INTO s VALUES (4); COMMIT;", ""},
      // Stored as texts, compiled again at the open: a negated negative constant must not print
      // as "--", which reads as a comment.
      {"BEGIN TRANSACTION; CREATE TABLE n (a int a > -(-8), b int DEFAULT -(-9)); COMMIT;", ""},
      // ... nor a negated predicate as "!a IS NULL", which reads as (!a) IS NULL.
      {"BEGIN TRANSACTION; CREATE TABLE p (a bool, b bool !(a IS NULL)); INSERT INTO p VALUES "
       "(true, true); COMMIT;",
       ""},
      {"BEGIN TRANSACTION; INSERT INTO p VALUES (NULL, true); COMMIT;",
       "error: column b: constraint violation: !(a IS NULL)"},
      // ... nor the smallest integers as -9223372036854775808, which reads as an unsigned value.
      {"BEGIN TRANSACTION; CREATE TABLE m (a int64 a != -int64(9223372036854775807), b int64 "
       "DEFAULT -int64(9223372036854775807) - 1, c int64 DEFAULT -int64(9223372036854775807)); "
       "INSERT INTO m (a) VALUES (1); COMMIT;",
       ""},
      // ... nor a time constant as date(2017, January, 1, ..., UTC), whose month and zone read as
      // column names. The second 02:30 of a night the clocks go back must stay the second one (the
      // file keeps a time's offset, not its zone).
      {R"(BEGIN TRANSACTION; CREATE TABLE d (a int, t time t >= date(2017, 1, 1, 0, 0, 0, 0, "UTC"), u time DEFAULT date(2021, 10, 31, 2, 30, 0, 0, "Europe/Berlin") + duration("1h"), y int DEFAULT year(date(2017, 1, 1, 0, 0, 0, 0, "Europe/Berlin"))); INSERT INTO d (a, t) VALUES (1, date(2018, 1, 1, 0, 0, 0, 0, "UTC")); COMMIT;)",
       ""},
      {R"(BEGIN TRANSACTION; INSERT INTO d (a, t) VALUES (2, date(2016, 12, 31, 0, 0, 0, 0, "UTC")); COMMIT;)",
       R"(error: column t: constraint violation: t >= date(2017, 1, 1, 0, 0, 0, 0, "UTC"))"},
      {"SELECT a, t, u, y FROM d", "1|2018-01-01 00:00:00 +0000 UTC|2021-10-31 02:30:00 +0100 +0100|2017"},
      // ... nor a character constant beyond ASCII as its number, which must fit the column's type.
      {R"(BEGIN TRANSACTION; CREATE TABLE ch (a int8 a != '\xe9', b int8 b != '\x01' << '\x08' | '\x05'); INSERT INTO ch VALUES (1, 1); COMMIT;)",
       ""},
      {"BEGIN TRANSACTION; INSERT INTO ch VALUES (1, 5); COMMIT;",
       R"(error: column b: constraint violation: b != ('\x01' << '\x08' | '\x05'))"},
      // ... nor a folded constant of a column type as a bare number where nothing gives it its
      // type back: a built-in's argument, a prefix operator's operand.
      {R"(BEGIN TRANSACTION; CREATE TABLE ty (p int, s string s != formatFloat(float64(1.5), 'f', p), b uint8 DEFAULT -uint8(1), c int8 DEFAULT -int8(-128), f string DEFAULT formatInt(int64(255), 16), r float32 DEFAULT real(complex64(1.5+2i))); INSERT INTO ty (p, s) VALUES (1, "x"); COMMIT;)",
       ""},
      {R"(BEGIN TRANSACTION; INSERT INTO ty (p, s) VALUES (2, "1.50"); COMMIT;)",
       R"(error: column s: constraint violation: s != formatFloat(float64(1.5), 102, p))"},
      // ... nor a blob constant as the list [120], which does not parse: the open would fail.
      {R"(BEGIN TRANSACTION; CREATE TABLE bl (b blob b != blob("x")); CREATE INDEX blx ON bl (b == blob("\xff\x00")); INSERT INTO bl VALUES (blob("\xff\x00")); COMMIT;)",
       ""},
      {R"(BEGIN TRANSACTION; INSERT INTO bl VALUES (blob("x")); COMMIT;)",
       R"(error: column b: constraint violation: b != blob("x"))"},
  };
  {
    file::Options opts;
    opts.CanCreate = true;
    auto db = OpenFile(name, std::move(opts));
    ASSERT_TRUE(db) << db.error().Message();
    for (const Step& s : script) EXPECT_EQ(run(**db, s.src), s.want) << s.src;
    EXPECT_TRUE((*db)->Close());
  }
  auto db = OpenFile(name);
  ASSERT_TRUE(db) << db.error().Message();
  // The call's context counts the rows its statements change and keeps the last insert id.
  TCtx tc;
  auto r = (*db)->Run(&tc,
                      "BEGIN TRANSACTION; INSERT INTO s VALUES (5), (6); UPDATE s b = b + 1 WHERE "
                      "b > 4; DELETE FROM s WHERE b == 4; COMMIT;");
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(tc.RowsAffected, 5);
  EXPECT_GT(tc.LastInsertID, 0);
  EXPECT_EQ(run(**db, "SELECT a, b, e FROM c"), "7|1|dflt, 5|1|NULL");
  EXPECT_EQ(run(**db, "SELECT IndexName FROM __Index2 WHERE TableName == \"s\""), "sx, sb");
  // Constraints and the expression index are in force after the open.
  EXPECT_EQ(run(**db, "BEGIN TRANSACTION; INSERT INTO c (a, b) VALUES (NULL, 2); COMMIT;"),
            "error: column a: constraint violation: NOT NULL");
  EXPECT_EQ(run(**db, "BEGIN TRANSACTION; INSERT INTO n (a) VALUES (8); COMMIT;"),
            "error: column a: constraint violation: a > 8");
  EXPECT_EQ(
      run(**db, "BEGIN TRANSACTION; INSERT INTO n (a) VALUES (10); COMMIT; SELECT a, b FROM n"),
      "10|9");
  EXPECT_EQ(run(**db,
                "BEGIN TRANSACTION; INSERT INTO p VALUES (false, false); COMMIT; SELECT a FROM p"),
            "false, true");
  EXPECT_EQ(run(**db, "BEGIN TRANSACTION; INSERT INTO p VALUES (NULL, false); COMMIT;"),
            "error: column b: constraint violation: !(a IS NULL)");
  EXPECT_EQ(
      run(**db, "BEGIN TRANSACTION; INSERT INTO m (a) VALUES (2); COMMIT; SELECT a, b, c FROM m"),
      "2|-9223372036854775808|-9223372036854775807, 1|-9223372036854775808|-9223372036854775807");
  EXPECT_EQ(run(**db, "BEGIN TRANSACTION; INSERT INTO m (a) VALUES (-int64(9223372036854775807)); "
                      "COMMIT;"),
            "error: column a: constraint violation: a != (-9223372036854775806 - 1)");
  EXPECT_EQ(run(**db, R"(BEGIN TRANSACTION; INSERT INTO d (a, t) VALUES (3, date(2017, 1, 1, 0, 0, 0, 0, "Europe/Berlin")); COMMIT;)"),
            R"(error: column t: constraint violation: t >= date(2017, 1, 1, 0, 0, 0, 0, "UTC"))");
  EXPECT_EQ(run(**db, R"(BEGIN TRANSACTION; INSERT INTO d (a, t) VALUES (4, date(2017, 1, 1, 0, 0, 0, 0, "UTC")); COMMIT; SELECT a, t, u, y FROM d WHERE a == 4)"),
            "4|2017-01-01 00:00:00 +0000 UTC|2021-10-31 02:30:00 +0100 +0100|2017");
  EXPECT_EQ(run(**db, R"(BEGIN TRANSACTION; INSERT INTO ty (p, s) VALUES (1, "1.5"); COMMIT;)"),
            R"(error: column s: constraint violation: s != formatFloat(float64(1.5), 102, p))");
  EXPECT_EQ(run(**db, R"(BEGIN TRANSACTION; INSERT INTO ty (p, s) VALUES (3, "y"); COMMIT; SELECT p, s, b, c, f, r FROM ty)"),
            "3|y|255|-128|ff|1.5, 1|x|255|-128|ff|1.5");
  EXPECT_EQ(run(**db, "BEGIN TRANSACTION; INSERT INTO ch (a) VALUES (-23); COMMIT;"),
            R"(error: column a: constraint violation: a != '\xe9')");
  EXPECT_EQ(run(**db, "BEGIN TRANSACTION; INSERT INTO ch VALUES (2, 5); COMMIT;"),
            R"(error: column b: constraint violation: b != ('\x01' << '\x08' | '\x05'))");
  EXPECT_EQ(run(**db, "BEGIN TRANSACTION; INSERT INTO ch VALUES (2, 6); COMMIT; SELECT a, b FROM ch"),
            "2|6, 1|1");
  EXPECT_EQ(run(**db, R"(BEGIN TRANSACTION; INSERT INTO bl VALUES (blob("x")); COMMIT;)"),
            R"(error: column b: constraint violation: b != blob("x"))");
  EXPECT_EQ(run(**db, R"(BEGIN TRANSACTION; INSERT INTO bl VALUES (blob("y")); COMMIT; SELECT b FROM bl WHERE b == blob("\xff\x00") || b == blob("y"))"),
            "[121], [255 0]");
  // The open compiled the stored texts into this database's own cache, not into one another
  // database shares.
  EXPECT_GT((*db)->exprCache.size(), 0u);
  auto other = OpenMem();
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ((*other)->exprCache.size(), 0u);
  auto& s = *(*db)->root()->tables.at("s");
  ASSERT_TRUE(s.indices2.contains("sx"));
  EXPECT_EQ(s.indices2.at("sx")->sources, std::vector<std::string>{"b * 2"});
  EXPECT_TRUE((*db)->Close());
  std::filesystem::remove_all(tmpl);
}

// The database file keeps the narrower numeric kinds in their 64-bit form inside index keys; an
// index scan must give the rows that a full scan of the same table gives, for every kind.
TEST(DataStatements, IndexScansOfNarrowNumericColumns) {
  char tmpl[] = "/tmp/zb_data_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  file::Options opts;
  opts.CanCreate = true;
  auto db = OpenFile(std::string(tmpl) + "/n.zb", std::move(opts));
  ASSERT_TRUE(db) << db.error().Message();
  const std::vector<std::string> ordered = {"int8",   "int16",  "int32",  "uint8",
                                            "uint16", "uint32", "float32"};
  struct Case {
    std::string where, want;
    bool ordering;  // the type must be ordered
  };
  const std::vector<Case> cases = {
      {"c == 2", "b, c", false},   {"c != 2", "a, e", false},  {"c > 1 && c <= 2", "b, c", true},
      {"c >= 2", "b, c, e", true}, {"c < 3", "a, b, c", true}, {"c > 1 && c < 3", "b, c", true},
      {"c IS NULL", "d", false},
  };
  std::vector<std::string> types = ordered;
  types.push_back("complex64");
  for (const auto& typ : types) {
    for (const char* tn : {"p", "x"}) {
      std::string src =
          common::Sprintf("BEGIN TRANSACTION; CREATE TABLE %s%s (c %s, d string); ", tn, typ, typ);
      if (std::string(tn) == "x") src += common::Sprintf("CREATE INDEX i%s ON x%s (c); ", typ, typ);
      src += common::Sprintf(
          "INSERT INTO %s%s VALUES (1, \"a\"), (2, \"b\"), (2, \"c\"), (NULL, \"d\"), "
          "(3, \"e\"); COMMIT;",
          tn, typ);
      ASSERT_EQ(run(**db, src), "") << src;
    }
    const bool isOrdered = typ != "complex64";
    for (const Case& c : cases) {
      if (c.ordering && !isOrdered) continue;
      for (const char* tn : {"p", "x"}) {
        std::string q = common::Sprintf("SELECT d FROM %s%s WHERE %s ORDER BY d", tn, typ, c.where);
        EXPECT_EQ(run(**db, q), c.want) << q;
      }
      std::string plan =
          run(**db, common::Sprintf("EXPLAIN SELECT d FROM x%s WHERE %s", typ, c.where));
      EXPECT_NE(plan.find("using index"), std::string::npos)
          << typ << " " << c.where << ": " << plan;
    }
  }
  EXPECT_TRUE((*db)->Close());
  std::filesystem::remove_all(tmpl);
}

// INSERT ... SELECT from the same table reads the table as it was before the statement, also when
// the SELECT goes through one of the table's indices (the rows it stores must not be met again).
TEST(DataStatements, InsertSelectThroughItsOwnIndex) {
  char tmpl[] = "/tmp/zb_data_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct Case {
    std::string index, where;
  };
  const std::vector<Case> cases = {
      {"CREATE UNIQUE INDEX xa ON t (a)", "a > 0 && a < 100"},
      {"CREATE INDEX xi ON t (id())", "id() > 0 && a < 100"},
  };
  for (bool onFile : {false, true}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE((onFile ? "file: " : "mem: ") + c.index);
      file::Options opts;
      opts.CanCreate = true;
      auto db = onFile ? OpenFile(common::Sprintf("%s/%d.zb", tmpl, i), std::move(opts)) : OpenMem();
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_EQ(run(**db, "BEGIN TRANSACTION; CREATE TABLE t (a int64); " + c.index +
                              "; INSERT INTO t VALUES (1), (2); COMMIT;"),
                "");
      EXPECT_NE(run(**db, "EXPLAIN SELECT a FROM t WHERE " + c.where).find("using index"),
                std::string::npos);
      EXPECT_EQ(run(**db, "BEGIN TRANSACTION; INSERT INTO t SELECT a + 10 FROM t WHERE " +
                              c.where + "; COMMIT; SELECT a FROM t ORDER BY a"),
                "1, 2, 11, 12");
      EXPECT_EQ(run(**db, "SELECT a FROM t WHERE " + c.where + " ORDER BY a"), "1, 2, 11, 12");
      EXPECT_TRUE((*db)->Close());
    }
  }
  std::filesystem::remove_all(tmpl);
}

// Dropping the last table resets the row id counter; rolling the drop back brings the table's rows
// back, and the rows inserted next must not get their ids again.
TEST(DataStatements, RolledBackDropOfTheLastTableKeepsRowIdsUnique) {
  char tmpl[] = "/tmp/zb_data_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  for (bool onFile : {false, true}) {
    SCOPED_TRACE(onFile ? "file" : "mem");
    file::Options opts;
    opts.CanCreate = true;
    auto db = onFile ? OpenFile(std::string(tmpl) + "/i.zb", std::move(opts)) : OpenMem();
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_EQ(run(**db, "BEGIN TRANSACTION; CREATE TABLE t (a int64); INSERT INTO t VALUES (1), "
                        "(2); COMMIT;"),
              "");
    // At the outermost level, and in a nested one.
    EXPECT_EQ(run(**db, "BEGIN TRANSACTION; DROP TABLE t; ROLLBACK; BEGIN TRANSACTION; INSERT "
                        "INTO t VALUES (3); COMMIT; SELECT id(), a FROM t"),
              "3|3, 2|2, 1|1");
    EXPECT_EQ(run(**db, "BEGIN TRANSACTION; BEGIN TRANSACTION; DROP TABLE t; CREATE TABLE u (b "
                        "int64); INSERT INTO u VALUES (9); ROLLBACK; INSERT INTO t VALUES (4); "
                        "COMMIT; SELECT id(), a FROM t"),
              "4|4, 3|3, 2|2, 1|1");
    // A nested level that drops it and commits, inside a level that rolls back.
    EXPECT_EQ(run(**db, "BEGIN TRANSACTION; BEGIN TRANSACTION; DROP TABLE t; CREATE TABLE u (b "
                        "int64); INSERT INTO u VALUES (9); COMMIT; ROLLBACK; BEGIN TRANSACTION; "
                        "INSERT INTO t VALUES (5); COMMIT; SELECT id(), a FROM t"),
              "5|5, 4|4, 3|3, 2|2, 1|1");
    // A drop that stays still starts the ids again.
    EXPECT_EQ(run(**db, "BEGIN TRANSACTION; DROP TABLE t; CREATE TABLE u (b int64); INSERT INTO u "
                        "VALUES (9); COMMIT; SELECT id(), b FROM u"),
              "1|9");
    EXPECT_TRUE((*db)->Close());
  }
  std::filesystem::remove_all(tmpl);
}

// Rewriting a row stores each of its blob-like cells anew, under new piece handles, while an index
// on a blob column keys the row by its cell head: the row's entry has to move even when the UPDATE
// assigns only other columns, or it names freed pieces and the index is lost to every later use.
TEST(DataStatements, UpdateMovesTheIndexEntryOfAnUnassignedBlobColumn) {
  char tmpl[] = "/tmp/zb_data_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Long blobs of differing contents, so that their pieces differ in size.
  auto blob = [](size_t n, uint8_t seed) {
    common::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 % 251);
    return Value::Blob(std::move(b));
  };
  for (bool onFile : {false, true}) {
    SCOPED_TRACE(onFile ? "file" : "mem");
    file::Options opts;
    opts.CanCreate = true;
    auto db = onFile ? OpenFile(std::string(tmpl) + "/b.zb", std::move(opts)) : OpenMem();
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_EQ(run(**db,
                  "BEGIN TRANSACTION; CREATE TABLE t (a int, b blob, c blob); CREATE INDEX "
                  "xb ON t (b); CREATE UNIQUE INDEX xc ON t (c); INSERT INTO t VALUES (1, $1, "
                  "$2), (2, $3, $4); COMMIT;",
                  {blob(70000, 1), blob(300, 2), blob(140000, 3), blob(70000, 4)}),
              "");
    // Another blob column assigned, then a plain one.
    ASSERT_EQ(
        run(**db, "BEGIN TRANSACTION; UPDATE t c = $1 WHERE a == 1; COMMIT;", {blob(200000, 5)}),
        "");
    ASSERT_EQ(run(**db, "BEGIN TRANSACTION; UPDATE t a = a + 10; COMMIT;"), "");
    const std::string byB = "SELECT a FROM t WHERE b == $1";
    EXPECT_EQ(run(**db, byB, {blob(70000, 1)}), "11");
    EXPECT_EQ(run(**db, byB, {blob(140000, 3)}), "12");
    EXPECT_EQ(run(**db, "SELECT a FROM t WHERE c == $1", {blob(200000, 5)}), "11");
    EXPECT_EQ(run(**db, "SELECT a FROM t WHERE c == $1", {blob(70000, 4)}), "12");
    EXPECT_EQ(run(**db,
                  "BEGIN TRANSACTION; INSERT INTO t VALUES (3, $1, $2); DELETE FROM t WHERE "
                  "a == 11; COMMIT; SELECT a FROM t WHERE b > blob(\"\") ORDER BY a",
                  {blob(90000, 7), blob(90000, 8)}),
              "3, 12");
    EXPECT_EQ(run(**db, "SELECT a FROM t WHERE c > blob(\"\") ORDER BY a"), "3, 12");
    EXPECT_TRUE((*db)->Close());
  }
  std::filesystem::remove_all(tmpl);
}

// A record set is planned when its statement runs and read later, by then perhaps after other
// statements changed the schema. A table or index it reads that has been dropped since (an index
// alone, either with its table, or by the rollback of the level that made it) has had its records
// or tree freed; on the file their blocks may by then hold other rows or another index, which must
// not pass for the planned table's rows. A column dropped since, or dropped and added again, must
// not let another column's values pass under its name.
TEST(DataStatements, ARecordSetReadAfterItsTableOrIndexIsDroppedReadsNoOtherRows) {
  char tmpl[] = "/tmp/zb_data_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct Case {
    std::string before;  // run before the SELECT in its transaction, rolled back after it
    std::string select;
    std::string change;  // run in a transaction of its own once the record set is made
    std::string want;
  };
  const std::string byIndex = "SELECT a, b FROM t WHERE a > 2";  // through its index on a
  const std::string byScan = "SELECT a, b FROM t";
  const std::string refill =
      "INSERT INTO v VALUES (50, \"v50\"), (51, \"v51\"), (52, \"v52\"), (53, \"v53\")";
  const std::vector<Case> cases = {
      {"", byIndex, "INSERT INTO t VALUES (7, \"b7\")", "3|b3, 4|b4, 7|b7"},
      {"", byIndex, "DROP INDEX ia; ROLLBACK; BEGIN TRANSACTION", "3|b3, 4|b4"},
      {"", byIndex, "DROP INDEX ia; CREATE INDEX iv ON v (a)", "error: index was dropped"},
      {"", byIndex, "DROP INDEX ia; CREATE INDEX ia ON t (a)", "error: index was dropped"},
      {"", byIndex, "DROP TABLE t; CREATE INDEX iv ON v (a)", "error: index was dropped"},
      {"DROP INDEX ia; CREATE INDEX ib ON t (a)", byIndex, "CREATE INDEX iv ON v (a)",
       "error: index was dropped"},
      {"CREATE TABLE w (a int64, b string); CREATE INDEX iw ON w (a); INSERT INTO w VALUES (5, "
       "\"w5\")",
       "SELECT a, b FROM w WHERE a > 2", "CREATE INDEX iv ON v (a)", "error: index was dropped"},
      {"", byScan, "INSERT INTO t VALUES (7, \"b7\")", "7|b7, 4|b4, 3|b3, 1|b1"},
      {"", byScan, "ALTER TABLE t ADD c int64", "4|b4, 3|b3, 1|b1"},
      {"", byScan, "ALTER TABLE t DROP COLUMN a", "error: unknown field a"},
      {"", "SELECT b, a FROM t",
       "ALTER TABLE t DROP COLUMN a; ALTER TABLE t ADD a string; UPDATE t SET a = \"new\"",
       "b4|new, b3|new, b1|new"},
      {"", byScan, "DROP TABLE t; ROLLBACK; BEGIN TRANSACTION", "4|b4, 3|b3, 1|b1"},
      {"", byScan, "DROP TABLE t; " + refill, "error: table t was dropped"},
      {"", byScan, "DROP TABLE t; CREATE TABLE t (a int64, b string); " + refill,
       "error: table t was dropped"},
      {"", "SELECT 1, \"x\" FROM t", "DROP TABLE t; " + refill, "error: table t was dropped"},
      {"CREATE TABLE w (a int64, b string); INSERT INTO w VALUES (5, \"w5\")", "SELECT a, b FROM w",
       refill, "error: table w was dropped"},
  };
  for (bool onFile : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((onFile ? "file: " : "mem: ") + c.before + " / " + c.select + " / " + c.change);
      file::Options opts;
      opts.CanCreate = true;
      std::filesystem::remove_all(std::string(tmpl) + "/r.zb");
      auto db = onFile ? OpenFile(std::string(tmpl) + "/r.zb", std::move(opts)) : OpenMem();
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_EQ(run(**db,
                    "BEGIN TRANSACTION; CREATE TABLE t (a int64, b string); CREATE INDEX ia "
                    "ON t (a); INSERT INTO t VALUES (1, \"b1\"), (3, \"b3\"), (4, \"b4\"); "
                    "CREATE TABLE v (a int64, b string); INSERT INTO v VALUES (10, "
                    "\"v10\"), (11, \"v11\"); COMMIT;"),
                "");
      TCtx owner;
      RunResult planned;
      if (c.before.empty()) {
        planned = (*db)->Run(nullptr, c.select);
      } else {
        planned = (*db)->Run(&owner, "BEGIN TRANSACTION; " + c.before + "; " + c.select);
        ASSERT_FALSE((*db)->Run(&owner, "ROLLBACK").err);
      }
      ASSERT_FALSE(planned.err) << planned.err->Message();
      ASSERT_EQ(planned.rs.size(), 1u);
      ASSERT_EQ(run(**db, "BEGIN TRANSACTION; " + c.change + "; COMMIT;"), "");
      std::string got;
      if (auto rows = planned.rs[0]->Rows(-1, 0); !rows) {
        got = "error: " + rows.error().Message();
      } else {
        for (const auto& row : *rows) {
          std::string line;
          for (const auto& v : row) line += (line.empty() ? "" : "|") + v.String();
          got += (got.empty() ? "" : ", ") + line;
        }
      }
      EXPECT_EQ(got, c.want);
      planned.rs.clear();
      EXPECT_TRUE((*db)->Close());
    }
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zb::db
