// The index kinds and query shapes that agreement_test.cpp leaves out must answer as a plain scan
// of the memory back end, too: unique indices (refusing the same duplicates), expression indices,
// the index on id(), two tables joined on indexed columns, GROUP BY, DISTINCT, ORDER BY, LIMIT
// and OFFSET, and transactions rolled back. Each round makes the same two tables in four
// databases (memory and file, each with and without the extra indices), changes them randomly
// and compares every answer. ZB_AGREE_ROUNDS sets the number of rounds, ZB_SEED replays one.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/format.h"
#include "zb/db/agreement_testing.h"
#include "zb/db/db.h"

namespace zb::db {
namespace {

namespace fs = std::filesystem;
using agreement::describe;
using agreement::pick;
using agreement::subject;

// Tables: t (a int64, s string, c int64, b int64) with b a unique tag; u (k int64, v string).
// Every database refuses a second equal non-NULL c in t and v in u, and a second equal pair of
// k and v in u unless both are NULL. The plain ones do it through expression indices, which no
// query plan reads; the indexed ones through simple unique indices as well, beside plain indices on a, s, id(), u.k and an expression index on two columns.
// Row ids are counted for the whole database, and each index takes ids for its rows in the index
// catalogue tables (one for the index, one per expression): the plain databases make as many
// index rows on a table w that no query reads, so that t and u get the same ids everywhere.
const char* const kPlainDDL =
    "BEGIN TRANSACTION;"
    "CREATE TABLE t (a int64, s string, c int64, b int64);"
    "CREATE TABLE u (k int64, v string);"
    "CREATE UNIQUE INDEX tc1 ON t (c + 0);"
    "CREATE UNIQUE INDEX uv1 ON u (v + \"\");"
    "CREATE UNIQUE INDEX ukv ON u (k, v);"
    "CREATE TABLE w (w1 int64, w2 int64, w3 int64, w4 int64, w5 int64, w6 int64, w7 int64);"
    "CREATE INDEX xw1 ON w (w1); CREATE INDEX xw2 ON w (w2); CREATE INDEX xw3 ON w (w3);"
    "CREATE INDEX xw4 ON w (w4); CREATE INDEX xw5 ON w (w5); CREATE INDEX xw6 ON w (w6);"
    "CREATE INDEX xw7 ON w (w7); CREATE INDEX xw12 ON w (w1, w2);"
    "COMMIT;";
const char* const kIndexedDDL =
    "BEGIN TRANSACTION;"
    "CREATE TABLE t (a int64, s string, c int64, b int64);"
    "CREATE TABLE u (k int64, v string);"
    "CREATE UNIQUE INDEX tc1 ON t (c + 0);"
    "CREATE UNIQUE INDEX uv1 ON u (v + \"\");"
    "CREATE UNIQUE INDEX ukv ON u (k, v);"
    "CREATE INDEX ta ON t (a);"
    "CREATE INDEX ts ON t (s);"
    "CREATE UNIQUE INDEX tc ON t (c);"
    "CREATE INDEX tid ON t (id());"
    "CREATE INDEX tas ON t (a, s);"
    "CREATE INDEX uk ON u (k);"
    "CREATE UNIQUE INDEX uv ON u (v);"
    "CREATE INDEX uid ON u (id());"
    "COMMIT;";

class AgreementMoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_agree_more_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool round(uint64_t seed);

  std::string dir_;
};

bool AgreementMoreTest::round(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto opened = agreement::openFour(dir_, seed, " with indices", [](bool indexed) {
    return std::string(indexed ? kIndexedDDL : kPlainDDL);
  });
  if (!opened) return false;
  std::vector<subject> dbs = std::move(*opened);
  auto closeAll = [&] {
    for (auto& s : dbs) s.close();
  };

  // A duplicate is refused by whichever unique index meets it first: two errors agree.
  auto agree = [&](const std::string& sql, const std::vector<Value>& args) {
    return agreement::agreeAll(dbs, sql, args, seed, common::Sprintf("seed %d", seed));
  };

  auto intOrNull = [&](int range) {
    return rng() % 8 == 0 ? Value() : Value::Int64(int64_t(rng() % range) - 2);
  };
  auto strOrNull = [&] {
    return rng() % 8 == 0 ? Value() : Value::String(pick<std::string>(rng, {"", "a", "ab", "b", "x"}));
  };
  auto uniqueC = [&] { return rng() % 6 == 0 ? Value() : Value::Int64(int64_t(rng() % 30)); };
  auto uniqueV = [&] {
    return rng() % 6 == 0 ? Value() : Value::String(common::Sprintf("v%d", rng() % 20));
  };

  int64_t nextTag = 0;
  // A statement refused part way by a unique index keeps the rows it changed before (only the
  // transaction undoes them); UPDATE and DELETE visit rows in the table's order whatever index
  // their WHERE could use, so that part is the same everywhere and multi-row changes may collide.
  auto statement = [&]() {
    switch (rng() % 13) {
      case 0:
        return agree("UPDATE t SET a = $1, s = $2 WHERE b == $3;",
                     {intOrNull(6), strOrNull(), Value::Int64(int64_t(rng() % (nextTag + 1)))});
      case 1:
        return agree("UPDATE t SET c = $1 WHERE b == $2;",
                     {uniqueC(), Value::Int64(int64_t(rng() % (nextTag + 1)))});
      case 2:
        return agree("DELETE FROM t WHERE b == $1;", {Value::Int64(int64_t(rng() % (nextTag + 1)))});
      case 3:
        return agree("DELETE FROM t WHERE a == $1;", {intOrNull(6)});
      case 4:
        return agree("UPDATE t SET s = $1 WHERE a == $2;", {strOrNull(), intOrNull(6)});
      case 5:
        return agree("INSERT INTO u VALUES ($1, $2);", {intOrNull(6), uniqueV()});
      case 6:
        return agree("DELETE FROM u WHERE k == $1;", {intOrNull(6)});
      case 10:
        return agree("UPDATE t SET c = $1 WHERE a == $2;", {uniqueC(), intOrNull(6)});
      case 11:
        return agree("UPDATE u SET v = $1 WHERE k == $2;", {uniqueV(), intOrNull(6)});
      case 12:
        return rng() % 3 ? agree("DELETE FROM t WHERE c > $1;", {uniqueC()})
                         : agree("TRUNCATE TABLE u;", {});
      default:
        return agree("INSERT INTO t VALUES ($1, $2, $3, $4);",
                     {intOrNull(6), strOrNull(), uniqueC(), Value::Int64(nextTag++)});
    }
  };
  // Row ids agree until a file database is opened again after a rollback. The file back end
  // keeps its id counter in the file, where a rollback restores it, and in memory, where it does
  // not (nor does the memory back end's): the ids a rolled-back transaction took are given out
  // again only after reopening the file. Ids stay unique among the stored rows either way, but
  // from then on new rows get other ids in the file, so id() is no longer compared.
  bool ids = true;
  bool rolledBack = false;
  auto idOr = [&](const char* other) { return ids ? "id()" : other; };
  // Everything, by every index: the whole state of both tables, ids included.
  auto dump = [&] {
    return agree(common::Sprintf("SELECT %s, a, s, c, b FROM t ORDER BY b;", idOr("b")), {}) &&
           agree(common::Sprintf("SELECT %s, k, v FROM u ORDER BY %s;", idOr("k"), idOr("k, v")),
                 {}) &&
           agree("SELECT c, b FROM t WHERE c IS NOT NULL ORDER BY c;", {}) &&
           agree(common::Sprintf("SELECT %s, b FROM t WHERE id() > 0 ORDER BY b;", idOr("b")),
                 {}) &&
           agree("SELECT count() FROM t WHERE a IS NULL;", {}) &&
           agree("SELECT count() FROM t WHERE s IS NOT NULL;", {}) &&
           agree("SELECT v FROM u WHERE v IS NOT NULL ORDER BY v;", {});
  };
  // One transaction of count statements, committed or rolled back.
  auto change = [&](int count, bool rollback) {
    if (!agree("BEGIN TRANSACTION;", {})) return false;
    for (int i = 0; i < count; ++i) {
      if (!statement()) return false;
    }
    if (rollback && !dump()) return false;  // the state that the rollback must undo
    rolledBack = rolledBack || rollback;
    return agree(rollback ? "ROLLBACK;" : "COMMIT;", {});
  };

  static const char* const kOps[] = {"==", "!=", "<", "<=", ">", ">="};
  auto op = [&] { return kOps[rng() % 6]; };
  auto query = [&] {
    std::vector<Value> args;
    auto arg = [&](Value v) {
      args.push_back(std::move(v));
      return common::Sprintf("$%d", args.size());
    };
    // A condition on t, one or two of its indexed columns.
    auto tPred = [&](const char* q) -> std::string {
      auto one = [&]() -> std::string {
        switch (rng() % 6) {
          case 0:
            return common::Sprintf("%sa %s %s", q, op(), arg(intOrNull(6)));
          case 1:
            return common::Sprintf("%ss %s %s", q, op(), arg(strOrNull()));
          case 2:
            return common::Sprintf("%sc %s %s", q, op(), arg(uniqueC()));
          case 3:
            // id() of a joined table is not one of its columns; keep it to single tables.
            if (*q == 0 && ids) return common::Sprintf("id() %s %d", op(), int64_t(rng() % 40));
            return common::Sprintf("%sb %s %d", q, op(), int64_t(rng() % 12));
          case 4:
            return common::Sprintf("%s%s IS %sNULL", q, pick<std::string>(rng, {"a", "s", "c"}),
                                   rng() % 2 ? "NOT " : "");
          default:
            return common::Sprintf("%s%s IN (%s, %s)", q, "a", arg(intOrNull(6)), arg(intOrNull(6)));
        }
      };
      std::string p = one();
      if (rng() % 3 == 0) p += common::Sprintf(" %s %s", rng() % 2 ? "&&" : "||", one());
      return p;
    };
    std::string sql;
    switch (rng() % 10) {
      case 0:
        sql = common::Sprintf("SELECT %s, a, s, c, b FROM t WHERE %s ORDER BY b;", idOr("b"),
                              tPred(""));
        break;
      case 1: {
        std::string p = tPred("");
        // A direction applies to the whole ORDER BY list.
        sql = common::Sprintf("SELECT a, s, c, b FROM t WHERE %s ORDER BY %s, b%s LIMIT %d OFFSET %d;",
                              p, pick<std::string>(rng, {"a", "s", "c", "s, a", "a, c"}),
                              rng() % 2 ? " DESC" : "", int64_t(rng() % 5), int64_t(rng() % 4));
        break;
      }
      case 2:
        sql = common::Sprintf(
            "SELECT a, count(), sum(c), min(s), max(b) FROM t WHERE %s GROUP BY a ORDER BY a;",
            tPred(""));
        break;
      case 3:
        sql = common::Sprintf("SELECT s, a, count() FROM t WHERE %s GROUP BY s, a ORDER BY s, a;",
                              tPred(""));
        break;
      case 4:
        if (rng() % 2) {
          sql = common::Sprintf("SELECT DISTINCT a, s FROM t WHERE %s ORDER BY %s;", tPred(""),
                                pick<std::string>(rng, {"a, s", "s, a", "a, s DESC"}));
        } else {
          const std::string col = pick<std::string>(rng, {"a", "s"});
          sql = common::Sprintf("SELECT DISTINCT %s FROM t WHERE %s ORDER BY %s;", col, tPred(""),
                                col);
        }
        break;
      case 5: {
        // A cross join with the join condition and a filter in WHERE.
        std::string p = tPred("t.");
        sql = common::Sprintf(
            "SELECT t.b, t.a, u.k, u.v FROM t, u WHERE t.a %s u.k && (%s) ORDER BY t.b, u.v, u.k;",
            rng() % 3 ? "==" : "<", p);
        break;
      }
      case 6: {
        std::string p = tPred("t.");
        sql = common::Sprintf(
            "SELECT t.b, t.s, u.k, u.v FROM t %s JOIN u ON t.s == u.v || t.a == u.k WHERE %s "
            "ORDER BY t.b, u.v, u.k;",
            pick<std::string>(rng, {"LEFT", "LEFT OUTER", "RIGHT", "FULL"}), p);
        break;
      }
      case 7: {
        std::string p = tPred("t.");
        // GROUP BY takes plain names: the join is named by a sub-select.
        sql = common::Sprintf(
            "SELECT k, count(b), min(v) FROM (SELECT u.k AS k, t.b AS b, u.v AS v FROM t, u "
            "WHERE t.a == u.k && (%s)) GROUP BY k ORDER BY k;",
            p);
        break;
      }
      case 8: {
        // A WHERE over an outer join that a sub-select's own WHERE has already filtered: the
        // outer condition must still see the rows padded with NULLs.
        std::string inner = tPred("t.");
        std::string outer =
            rng() % 2 ? tPred("t.") : common::Sprintf("u.k %s %s", op(), arg(intOrNull(6)));
        sql = common::Sprintf(
            "SELECT * FROM (SELECT * FROM t %s JOIN u ON t.a == u.k WHERE %s) WHERE %s "
            "ORDER BY t.b, u.v, u.k;",
            pick<std::string>(rng, {"LEFT", "RIGHT", "FULL"}), inner, outer);
        break;
      }
      default: {
        // A sub-select of t over an index, joined again with u.
        std::string p = tPred("");
        sql = common::Sprintf(
            "SELECT x.b, u.v FROM (SELECT b, a, s FROM t WHERE %s) AS x, u WHERE x.a == u.k "
            "ORDER BY x.b, u.v;",
            p);
      }
    }
    return agree(sql, std::move(args));
  };

  bool ok = change(40, false) && dump();
  for (int step = 0; ok && step < 6; ++step) {
    for (int q = 0; ok && q < 15; ++q) ok = query();
    if (ok) ok = change(10, rng() % 2 == 0);
    if (ok) ok = dump();
    if (ok && step % 2 == 1) {
      for (auto& d : dbs) ok = ok && d.reopen();
      ids = ids && !rolledBack;
      if (ok) ok = dump();
    }
  }
  closeAll();
  return ok;
}

TEST_F(AgreementMoreTest, IndicesJoinsGroupingAndRollbackAnswerAsAPlainScan) {
  agreement::runRounds(8, [&](uint64_t seed) { return round(seed); });
}

// An expression index of several expressions, made when the index catalogue tables already
// exist, reads its expressions back in the order they were written when the file is opened
// again: the rows that hold them are found through an index whose equal keys come in the order
// of their record handles, and a freed handle (here the earlier index's, given back by DROP
// INDEX) puts a later expression first. Reopened with its expressions swapped, the index
// computed keys [s, a] for a tree of keys [a, s]: the next insert failed with an internal error.
TEST_F(AgreementMoreTest, ExpressionIndexKeepsItsOrderWhenReopened) {
  const std::string path = dir_ + "/order.zb";
  file::Options o;
  o.CanCreate = true;
  auto f = OpenFile(path, std::move(o));
  ASSERT_TRUE(f) << f.error().Message();
  subject db(std::move(*f), "");
  db.path = path;
  for (const char* ddl : {"CREATE INDEX x0 ON t (c + 0);", "CREATE INDEX x0 ON t (c + 0); "
                                                           "DROP INDEX x0;"}) {
    SCOPED_TRACE(ddl);
    ASSERT_EQ(db.run(common::Sprintf("BEGIN TRANSACTION; DROP TABLE IF EXISTS t;"
                                     "CREATE TABLE t (a int64, s string, c int64); %s COMMIT;",
                                     ddl)),
              "");
    ASSERT_EQ(db.run("BEGIN TRANSACTION; CREATE INDEX xas ON t (a, s, c); "
                     "INSERT INTO t VALUES (1, \"x\", 3); COMMIT;"),
              "");
    ASSERT_TRUE(db.reopen());
    EXPECT_EQ(db.run("BEGIN TRANSACTION; INSERT INTO t VALUES (2, \"y\", 4); "
                     "DELETE FROM t WHERE a == 1; COMMIT;"),
              "");
    EXPECT_EQ(db.run("SELECT a, s, c FROM t;"), "int64:2 string:y int64:4 \n");
    EXPECT_EQ(db.run("SELECT Expr FROM __Index2_Expr WHERE Index2_ID IN "
                     "(SELECT id() FROM __Index2 WHERE IndexName == \"xas\") ORDER BY id();"),
              "string:a \nstring:s \nstring:c \n");
    ASSERT_EQ(db.run("BEGIN TRANSACTION; DROP INDEX xas; COMMIT;"), "");
  }
  db.close();
}

}  // namespace
}  // namespace zb::db
