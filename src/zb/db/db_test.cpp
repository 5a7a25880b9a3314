/*
 * Drives a database through Run, Close and Info and checks error texts, record sets, transaction
 * levels and the catalogue that come back. Most tests open a new database in memory, and two use a
 * file in a temporary directory. A hand-made plan of five fixed rows lets the record-set and
 * locking rules be tested without a table or SQL. Transaction contexts live on the test's stack
 * and are known by their address, so a test passes the same object again to stay inside its
 * transaction. The tests with threads set a flag before the closing COMMIT, and a blocked thread
 * checks that flag once it gets through.
 */
#include "zb/db/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/format.h"
#include "zb/parser/compile.h"

namespace zb::db {
namespace {

std::unique_ptr<DB> openMem() {
  auto db = OpenMem();
  EXPECT_TRUE(db) << db.error().Message();
  return std::move(*db);
}

std::string errText(const RunResult& r) {
  return r.err ? r.err->Message() : std::string("<none>");
}

// Five rows of one column, 1 to 5, with running ids.
class fiveRows final : public plan::plan {
 public:
  std::vector<std::string> fieldNames() const override { return {"n"}; }
  common::Status Do(expr::execCtx*, const zb::plan::RowFunc& f) const override {
    std::vector<Value> row(1);
    for (int64_t n = 1; n <= 5; ++n) {
      // The same vector is refilled for all five rows, so a callback that wants to keep a row has
      // to copy it during the call.
      row[0] = Value::Int64(n);
      // A false answer ends the loop and Do still returns Ok, while an error from f leaves Do at
      // once as its own result. Stopping early is thus no failure for the reader.
      if (!TRY(f(zb::plan::RowID(n), row))) break;
    }
    return common::Ok();
  }
  void explain(zb::plan::indentWriter&) const override {}
  common::Result<zb::plan::filterResult> filter(const expr::ExprRef&) override {
    return zb::plan::filterResult{};
  }
  bool hasID() const override { return false; }
};

// Builds the record set by hand instead of through Run, so that a test can choose tx freely: null,
// the owner of the write transaction, or a foreign context. The record set reaches its database
// only through ctx->db, a plain pointer, so db has to outlive it.
RecordsetRef fiveRowSet(DB& db, TCtx* tx) {
  auto ctx = std::make_shared<execCtx>();
  ctx->db = &db;
  return std::make_shared<recordset>(ctx, std::make_shared<fiveRows>(), tx);
}

std::vector<int64_t> numbers(const std::vector<std::vector<Value>>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.at(0).AsInt());
  return out;
}

TEST(Recordset, RowsLimitOffsetAndFirstRow) {
  auto db = openMem();
  auto rs = fiveRowSet(*db, nullptr);
  struct Case {
    int64_t limit, offset;
    std::vector<int64_t> want;
  };
  // The offset is applied before the limit: Rows(2, 3) passes over 1, 2 and 3 and then takes 4 and
  // 5. An offset past the end, as in Rows(-1, 9), gives no rows and no error, and a limit of 9
  // over five rows simply gives all five.
  const std::vector<Case> cases = {
      {-1, 0, {1, 2, 3, 4, 5}}, {0, 0, {}}, {2, 3, {4, 5}}, {-1, 9, {}}, {1, 4, {5}},
      {9, 0, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    auto rows = rs->Rows(c.limit, c.offset);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(numbers(*rows), c.want) << "Rows(" << c.limit << ", " << c.offset << ")";
  }
  auto first = rs->FirstRow();
  // There are two layers to check: the outer result fails on an error, and the inner optional is
  // empty when the read worked but found no row.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((**first)[0].AsInt(), 1);
  EXPECT_EQ(rs->Fields(), std::vector<std::string>{"n"});

  // With names: the names come first, and stopping there reads no row.
  std::vector<std::string> seen;
  // The callback answers false on its first call, which brings the field names. Had reading gone
  // on, seen would also hold "1" from the first row.
  ASSERT_TRUE(rs->Do(true, [&](const std::vector<Value>& row) -> common::Result<bool> {
    seen.push_back(row[0].String());
    return false;
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"n"});
  // The callback's own error has to come out of Do with its text unchanged.
  auto failing = rs->Do(false, [](const std::vector<Value>&) -> common::Result<bool> {
    return common::Fail("enough");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "enough");
}

// Record sets may be read by several tasks at once; a grouped SELECT * completes its node's
// field list on its first run, which must not race with the other reader's run.
TEST(Recordset, TasksReadOneGroupedRecordSetAtOnce) {
  auto db = openMem();
  TCtx tc;
  RunResult made = db->Run(&tc,
                           "BEGIN TRANSACTION; CREATE TABLE t (a int, b string);"
                           "INSERT INTO t VALUES(1, \"x\"), (2, \"y\"), (1, \"z\"); COMMIT;");
  ASSERT_FALSE(made.err) << made.err->Message();
  // The field list is completed only on a record set's first run, so each round makes a new record
  // set to give the two threads another chance to meet there.
  for (int round = 0; round < 20; ++round) {
    // Column a holds 1, 2 and 1, which makes two groups; hence the expected "2". With a null
    // context and no open transaction, both reads hold the read side of the lock and can overlap.
    RunResult r = db->Run(nullptr, "SELECT * FROM t GROUP BY a;");
    ASSERT_FALSE(r.err) << r.err->Message();
    ASSERT_EQ(r.rs.size(), 1u);
    RecordsetRef rs = r.rs[0];
    // Each thread writes only its own element, and seen[1] is read after the join, so the test
    // adds no race of its own. An element holds the row count or, if the read failed, the error
    // message, which then shows up in the comparison.
    std::string seen[2];
    std::thread other([&] {
      auto rows = rs->Rows(-1, 0);
      seen[1] = rows ? common::Sprintf("%v", rows->size()) : rows.error().Message();
    });
    auto rows = rs->Rows(-1, 0);
    seen[0] = rows ? common::Sprintf("%v", rows->size()) : rows.error().Message();
    other.join();
    EXPECT_EQ(seen[0], "2");
    EXPECT_EQ(seen[1], "2");
  }
}

// Rows takes the rows that the plans hand over instead of copying them: it must see exactly what a
// reader lent each row sees, with every cell loaded, on every kind of node, again on a second
// read of the same record set, and inside the write transaction of the call's own context.
TEST(Recordset, RowsTakeOverWhatDoLends) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zb_db_rows_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  file::Options opts;
  opts.CanCreate = true;
  auto opened = OpenFile(std::string(tmpl) + "/a.zb", std::move(opts));
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  TCtx tc;
  // Long texts and times are stored as lazily loaded cells.
  std::string fill =
      "BEGIN TRANSACTION; CREATE TABLE t (k int64, s string, w time);"
      "CREATE INDEX t_k ON t (k); CREATE TABLE u (x string);"
      "INSERT INTO u VALUES(\"u1\"), (\"u2\");";
  for (int k = 1; k <= 6; ++k) {
    // Even k give long texts: 302 times 'c' for k = 2, 304 times 'e' for 4 and 306 times 'g' for
    // 6. The stored key is k % 4, so 1 to 6 become 1, 2, 3, 0, 1, 2, and the query for k == 2
    // finds two rows.
    std::string text = k % 2 == 0 ? std::string(300 + k, static_cast<char>('a' + k)) : "short";
    fill +=
        common::Sprintf("INSERT INTO t VALUES(%d, \"%s\", parseTime(\"%s\", \"%s\"));", k % 4, text,
                        "2006-01-02 15:04:05", common::Sprintf("2020-0%d-0%d 10:00:00", k, 7 - k));
  }
  fill += "COMMIT;";
  RunResult made = db.Run(&tc, fill);
  ASSERT_FALSE(made.err) << made.err->Message();

  // Writes a value that is still an unloaded cell as "<cell>", so that a missed load shows in the
  // text instead of passing for data.
  auto text = [](const std::vector<std::vector<Value>>& rows) {
    std::string out;
    for (const auto& r : rows) {
      for (const auto& v : r) {
        out += v.kind() == value::Kind::Cell ? std::string("<cell>") : v.String();
        out += "|";
      }
      out += "\n";
    }
    return out;
  };
  const char* queries[] = {
      "SELECT * FROM t ORDER BY w DESC;",             // a table scan into a sort
      "SELECT * FROM t WHERE k >= 1 ORDER BY s, w;",  // an index scan into a sort
      "SELECT * FROM t WHERE k == 2;",                // an index scan
      "SELECT s, k, w FROM t ORDER BY k, w;",         // a field list into a sort
      "SELECT DISTINCT k FROM t;",
      "SELECT * FROM t, u WHERE t.k > 0 ORDER BY u.x, t.w DESC;",
      "SELECT * FROM t, u;",
  };
  // The first round reads beside other readers, since no transaction is open even though tc is
  // passed. In the second, tc owns the write transaction and the same reads run under the state
  // lock.
  for (const bool inTx : {false, true}) {
    if (inTx) {
      ASSERT_FALSE(db.Run(&tc, "BEGIN TRANSACTION;").err);
    }
    for (const char* q : queries) {
      SCOPED_TRACE(std::string(q) + (inTx ? " in a transaction" : ""));
      RunResult r = db.Run(&tc, q);
      ASSERT_FALSE(r.err) << r.err->Message();
      ASSERT_EQ(r.rs.size(), 1u);
      std::vector<std::vector<Value>> lent;
      ASSERT_TRUE(r.rs[0]->Do(false, [&](const std::vector<Value>& row) -> common::Result<bool> {
        // The row is only lent for the call, so it is copied here. These copies are the reference
        // that Rows is compared with.
        lent.push_back(row);
        return true;
      }));
      ASSERT_GE(lent.size(), 2u);
      const std::string want = text(lent);
      EXPECT_EQ(want.find("<cell>"), std::string::npos);
      // The row with 302 times 'c' has key 2 and so passes all the WHERE clauses above. Only the
      // DISTINCT query, which selects nothing but k, cannot show it and is left out by this test
      // on its text.
      if (std::string(q).find(" k FROM") == std::string::npos) {
        EXPECT_NE(want.find(std::string(302, 'c')), std::string::npos);
      }
      // Rows takes values over from the plan. If it took them from something the plan keeps
      // between runs, the second pass would come out different.
      for (int pass = 0; pass < 2; ++pass) {
        auto all = r.rs[0]->Rows(-1, 0);
        ASSERT_TRUE(all) << all.error().Message();
        EXPECT_EQ(text(*all), want) << "pass " << pass;
      }
      auto some = r.rs[0]->Rows(2, 1);
      ASSERT_TRUE(some) << some.error().Message();
      // Rows(2, 1) should give lent[1] and lent[2]. The query for k == 2 yields just two rows, so
      // the end is capped at 2 and one row is expected there.
      const size_t end = std::min<size_t>(3, lent.size());
      EXPECT_EQ(text(*some),
                text(std::vector<std::vector<Value>>(lent.begin() + 1, lent.begin() + end)));
    }
    if (inTx) {
      ASSERT_FALSE(db.Run(&tc, "ROLLBACK;").err);
    }
  }
  EXPECT_TRUE(db.Close());
  std::filesystem::remove_all(tmpl);
}

TEST(DB, StatementStepTexts) {
  auto db = openMem();
  TCtx tc;
  struct Case {
    TCtx* ctx;
    std::string src;
    std::string wantErr;
  };
  // The cases share one database and run in order, so each has to leave no transaction open for
  // the next. The two nested ones close both levels they open, one of them with a ROLLBACK after
  // the inner COMMIT. "BEGIN" fails at 1:6 because the text ends after five characters.
  const std::vector<Case> cases = {
      {&tc, "COMMIT", "COMMIT: Not in transaction"},
      {&tc, "ROLLBACK", "ROLLBACK: Not in transaction"},
      {nullptr, "BEGIN TRANSACTION",
       "BEGIN TRANSACTION: cannot start a transaction in nil TransactionCtx"},
      {&tc, "BEGIN", "1:6: unexpected $end, expected TRANSACTION"},
      {&tc, "CREATE TABLE t (a int)", "attempt to update the DB outside of a transaction"},
      {nullptr, "CREATE TABLE t (a int)", "attempt to update the DB outside of a transaction"},
      {&tc, "BEGIN TRANSACTION; BEGIN TRANSACTION; COMMIT; COMMIT;", "<none>"},
      {&tc, "BEGIN TRANSACTION; BEGIN TRANSACTION; COMMIT; ROLLBACK;", "<none>"},
  };
  for (const auto& c : cases) {
    auto r = db->Run(c.ctx, c.src);
    EXPECT_EQ(errText(r), c.wantErr) << c.src;
    // Only the text that does not compile gives -1; a statement that compiles and then fails still
    // gives 0.
    EXPECT_EQ(r.index, c.src == "BEGIN" ? -1 : 0) << c.src;
    EXPECT_TRUE(r.rs.empty()) << c.src;
  }
  // A failing Run rolls back the levels it opened: the next BEGIN of another context proceeds.
  auto fail = db->Run(&tc, "BEGIN TRANSACTION; BEGIN TRANSACTION; SELECT * FROM nosuch;");
  EXPECT_TRUE(fail.err);
  EXPECT_EQ(fail.index, 0);
  EXPECT_EQ(errText(db->Run(&tc, "COMMIT")), "COMMIT: Not in transaction");
  TCtx other;
  // If the failed Run had left a level open, this BEGIN would wait for it and the test would hang
  // here rather than report a wrong text.
  EXPECT_EQ(errText(db->Run(&other, "BEGIN TRANSACTION; COMMIT;")), "<none>");

  // A level of an earlier Run that this one closes does not offset the level it opens itself: the
  // failing Run leaves the owner at the level it found, less the one its COMMIT closed.
  for (int before : {1, 2}) {
    for (int i = 0; i < before; ++i) ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
    auto mixed =
        db->Run(&tc, "COMMIT; BEGIN TRANSACTION; CREATE TABLE t (a int); SELECT * FROM nosuch;");
    EXPECT_TRUE(mixed.err) << before;
    for (int i = 1; i < before; ++i) EXPECT_EQ(errText(db->Run(&tc, "COMMIT")), "<none>") << before;
    EXPECT_EQ(errText(db->Run(&tc, "COMMIT")), "COMMIT: Not in transaction") << before;
    // The error proves that the CREATE TABLE was undone with its level. This Run fails after its
    // own BEGIN, which is rolled back too, so the next round starts with no transaction open.
    EXPECT_EQ(errText(db->Run(&other, "BEGIN TRANSACTION; DROP TABLE t; COMMIT;")),
              "DROP TABLE: table t does not exist")
        << before;
  }
}

TEST(DB, ArgumentsAreCheckedBeforeAnythingRuns) {
  auto db = openMem();
  TCtx tc;
  auto r = db->Run(&tc, "BEGIN TRANSACTION;", {Value::Int64(1), Value(), Value::IdealInt(3)});
  // Arguments are counted from 0 in the message, so arg[2] is the third one. The integer and the
  // default-constructed Value before it are accepted.
  EXPECT_EQ(errText(r), "cannot use arg[2] (type idealInt):unsupported type");
  // Nothing ran: no transaction is open.
  EXPECT_EQ(errText(db->Run(&tc, "COMMIT")), "COMMIT: Not in transaction");
}

TEST(DB, ExplainIsARecordSet) {
  auto db = openMem();
  struct Case {
    std::string src, want;
  };
  // The text comes from the compiled statement, not from the source: int is written as int64, IF
  // EXISTS is gone, a semicolon is added and a doubled EXPLAIN counts once. Nothing is carried
  // out, so a CREATE TABLE is accepted here without a transaction, and the INSERT may name a table
  // that does not exist.
  const std::vector<Case> cases = {
      {"EXPLAIN CREATE TABLE t (a int NOT NULL, b int b > 0 DEFAULT 1)",
       "CREATE TABLE t (a int64 NOT NULL, b int64 b > 0 DEFAULT 1);"},
      {"EXPLAIN EXPLAIN DROP TABLE IF EXISTS t", "DROP TABLE t;"},
      {"EXPLAIN INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1);"},
  };
  for (const auto& c : cases) {
    auto r = db->Run(nullptr, c.src);
    ASSERT_FALSE(r.err) << errText(r);
    ASSERT_EQ(r.rs.size(), 1u);
    EXPECT_EQ(r.rs[0]->Fields(), std::vector<std::string>{""});
    auto rows = r.rs[0]->Rows(-1, 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0].AsString(), c.want);
  }

  // An EXPLAIN's record set holds the call's context like any other: read after that context
  // began a transaction it runs as the owner's read instead of waiting for its own transaction to
  // end, and read by a context that does not own the open transaction it is refused.
  TCtx tc, other;
  auto r = db->Run(&tc, "EXPLAIN SELECT 1");
  ASSERT_FALSE(r.err) << errText(r);
  ASSERT_EQ(r.rs.size(), 1u);
  ASSERT_EQ(static_cast<const recordset&>(*r.rs[0]).tx, &tc);
  ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
  auto rows = r.rs[0]->Rows(-1, 0);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_FALSE(rows->empty());
  ASSERT_FALSE(db->Run(&tc, "COMMIT").err);
  // Run while no transaction is open, so that Run itself succeeds. The refusal below then comes
  // from reading the record set, not from making it.
  auto mine = db->Run(&other, "EXPLAIN SELECT 1");
  ASSERT_FALSE(mine.err) << errText(mine);
  ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
  auto refused = mine.rs.at(0)->Rows(-1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid passed transaction context");
  ASSERT_FALSE(db->Run(&tc, "ROLLBACK").err);
}

TEST(DB, CloseAndClosedDB) {
  auto db = openMem();
  TCtx tc;
  auto rs = fiveRowSet(*db, nullptr);
  ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
  // A refused Close must leave the database as it was; the COMMIT after it shows that the
  // transaction is still open.
  auto st = db->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot close DB while open transaction exist");
  ASSERT_FALSE(db->Run(&tc, "COMMIT").err);  // still open and usable
  EXPECT_TRUE(db->Close());
  // Closing a closed database succeeds and does nothing more that a caller could notice here.
  EXPECT_TRUE(db->Close());
  EXPECT_EQ(errText(db->Run(&tc, "BEGIN TRANSACTION")), "database is closed");
  EXPECT_EQ(errText(db->Run(nullptr, "EXPLAIN COMMIT")), "database is closed");
  // This record set was made before the Close. The check happens at each read, so an old record
  // set is refused as well, while the DB object itself must still exist.
  auto rows = rs->Rows(-1, 0);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "database is closed");
}

// Waits (without sleeping) until the DB has n BEGINs queued.
void awaitWaiters(DB& db, size_t n) {
  while (db.TEST_waiters() != n) std::this_thread::yield();
}

TEST(DB, BeginOfAnotherContextWaitsForTheOutermostCommit) {
  auto db = openMem();
  TCtx a, b, c;
  ASSERT_FALSE(db->Run(&a, "BEGIN TRANSACTION").err);
  std::atomic<bool> outerCommit{false};
  std::atomic<int> proceeded{0};
  auto waiter = [&](TCtx* t) {
    auto r = db->Run(t, "BEGIN TRANSACTION");
    // Checked after BEGIN has returned: a waiter let through before the outermost COMMIT would
    // find the flag still false.
    EXPECT_TRUE(outerCommit.load());
    EXPECT_FALSE(r.err) << errText(r);
    ++proceeded;
    // Each waiter has to close its transaction, or the other one would stay blocked in its BEGIN
    // and the joins below would not return.
    EXPECT_FALSE(db->Run(t, "COMMIT").err);
  };
  std::thread tb(waiter, &b);
  // Makes sure b is queued before c is started, so the longest waiter is known.
  awaitWaiters(*db, 1);
  std::thread tc(waiter, &c);
  // Every statement of the owner wakes the longest waiter, which queues again.
  ASSERT_FALSE(db->Run(&a, "BEGIN TRANSACTION; COMMIT;").err);
  awaitWaiters(*db, 2);
  ASSERT_FALSE(db->Run(&a, "EXPLAIN COMMIT").err);
  awaitWaiters(*db, 2);
  EXPECT_EQ(proceeded.load(), 0);
  // Set before the COMMIT runs, because a waiter may get through before Run returns to this
  // thread.
  outerCommit = true;
  ASSERT_FALSE(db->Run(&a, "COMMIT").err);
  tb.join();
  tc.join();
  EXPECT_EQ(proceeded.load(), 2);
  EXPECT_TRUE(db->Close());
}

TEST(DB, ReadsDuringAWriteTransaction) {
  auto db = openMem();
  TCtx owner, foreign;
  // The three record sets have the same rows and differ only in their context, so any difference
  // in the results below comes from the transaction rules alone.
  auto foreignSet = fiveRowSet(*db, &foreign);
  auto ownerSet = fiveRowSet(*db, &owner);
  auto freeSet = fiveRowSet(*db, nullptr);
  ASSERT_FALSE(db->Run(&owner, "BEGIN TRANSACTION").err);
  auto rows = foreignSet->Rows(-1, 0);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "invalid passed transaction context");
  EXPECT_EQ(errText(db->Run(&foreign, "EXPLAIN COMMIT")), "invalid passed transaction context");
  EXPECT_EQ(errText(db->Run(&foreign, "COMMIT")), "invalid passed transaction context");
  // The message differs from the one for the same statement when no transaction is open, which
  // StatementStepTexts checks.
  EXPECT_EQ(errText(db->Run(nullptr, "BEGIN TRANSACTION")),
            "BEGIN TRANSACTION: Must use R/W context, have nil");
  EXPECT_EQ(errText(db->Run(nullptr, "CREATE TABLE t (a int64)")),
            "attempt to update the DB outside of a transaction");
  auto own = ownerSet->Rows(-1, 0);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 5u);

  // A read without a context waits for the transaction's end.
  std::atomic<bool> committed{false};
  // Needs a thread of its own: read on this one, it would wait for a COMMIT that this same thread
  // has yet to run.
  std::thread reader([&] {
    auto r = freeSet->Rows(-1, 0);
    EXPECT_TRUE(committed.load());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 5u);
  });
  committed = true;
  ASSERT_FALSE(db->Run(&owner, "COMMIT").err);
  reader.join();
  // The record set refused above now reads normally, since the decision depends on the state at
  // the time of the read, not on when the set was made.
  auto later = foreignSet->Rows(-1, 0);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 5u);
}

// A level's changes are its own until it commits: its rollback restores the tables and their
// descriptors as they were when it opened, its commit hands them to the level below.
TEST(DB, NestedLevelsRollBackOnlyTheirOwnChanges) {
  auto db = openMem();
  TCtx tc;
  // Kept to show that a rollback restores this same root object in place instead of putting
  // another one in the database.
  auto root = db->root();
  // Adds a table directly in the catalogue root, without a CREATE TABLE statement. It is called
  // only while a transaction of tc is open, so the table belongs to the innermost level.
  auto create = [&](const std::string& name) {
    auto t = db->root()->createTable(name, {storage::col{0, "a", 'l', nullptr, nullptr}});
    ASSERT_TRUE(t) << t.error().Message();
  };
  auto columns = [&](const std::string& name) { return db->root()->tables.at(name)->fieldNames(); };
  // Passes tc because the counts are taken inside its open transaction; a read without a context
  // would wait for that transaction to end. A failed read counts as 0 rows and so misses the
  // expected numbers.
  auto rows = [&](const std::string& name) {
    auto r = db->Run(&tc, "SELECT * FROM " + name);
    EXPECT_FALSE(r.err) << errText(r);
    if (r.err || r.rs.empty()) return size_t{0};
    return r.rs[0]->Rows(-1, 0).value_or(std::vector<std::vector<Value>>{}).size();
  };
  ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
  create("t");
  ASSERT_FALSE(db->Run(&tc, "INSERT INTO t VALUES(1)").err);
  ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
  EXPECT_EQ(root->Levels(), 2u);
  // Remembered as a bare address for comparison after the rollback, which has to bring back this
  // descriptor and not an equal copy.
  storage::table* t = db->root()->tables.at("t").get();
  create("u");
  ASSERT_FALSE(db->Run(&tc, "ALTER TABLE t ADD b string; INSERT INTO t VALUES(2, \"x\");").err);
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rows("t"), 2u);
  ASSERT_FALSE(db->Run(&tc, "ROLLBACK").err);
  EXPECT_EQ(db->root(), root);
  EXPECT_EQ(root->Levels(), 1u);
  EXPECT_FALSE(db->root()->tables.contains("u"));
  EXPECT_EQ(db->root()->tables.at("t").get(), t);  // the same descriptor, restored
  EXPECT_EQ(columns("t"), std::vector<std::string>{"a"});
  EXPECT_EQ(rows("t"), 1u);
  // This inner level ends in a COMMIT, so v and the dropped t are now changes of the outer level.
  // The outer ROLLBACK then has to undo them together with the creation of t.
  ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
  create("v");
  ASSERT_FALSE(db->Run(&tc, "INSERT INTO t VALUES(3); DROP TABLE t;").err);
  ASSERT_FALSE(db->Run(&tc, "COMMIT").err);
  EXPECT_TRUE(db->root()->tables.contains("v"));
  EXPECT_FALSE(db->root()->tables.contains("t"));
  // The outer level still undoes what the committed inner one did.
  ASSERT_FALSE(db->Run(&tc, "ROLLBACK").err);
  EXPECT_EQ(root->Levels(), 0u);
  EXPECT_TRUE(db->root()->tables.empty());
  EXPECT_EQ(db->root()->thead, nullptr);
  ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
  create("t");
  create("v");
  ASSERT_FALSE(db->Run(&tc, "COMMIT").err);
  EXPECT_EQ(root->Levels(), 0u);
  EXPECT_TRUE(db->root()->tables.contains("t"));
  EXPECT_TRUE(db->root()->tables.contains("v"));
  // Tables are linked newest first: v was created after t, so it is the head and t follows it.
  EXPECT_EQ(db->root()->thead->name, "v");
  EXPECT_EQ(db->root()->thead->tnext->name, "t");
}

// A ROLLBACK leaves the context with the last inserted id of the level it returns to, and the
// index register goes with the level that made it: the next CREATE INDEX makes it anew.
TEST(DB, RollbackRestoresTheLastInsertIDAndTheIndexRegister) {
  auto db = openMem();
  TCtx tc;
  auto r =
      db->Run(&tc, "BEGIN TRANSACTION; CREATE TABLE t (a int64); INSERT INTO t VALUES(1); COMMIT;");
  ASSERT_FALSE(r.err) << errText(r);
  const int64_t kept = tc.LastInsertID;
  EXPECT_GT(kept, 0);
  // The INSERT takes a new id in between. Equality with kept shows that ROLLBACK put back the id
  // of the committed row rather than leaving that of the undone one.
  r = db->Run(&tc, "BEGIN TRANSACTION; INSERT INTO t VALUES(2); ROLLBACK;");
  ASSERT_FALSE(r.err) << errText(r);
  EXPECT_EQ(tc.LastInsertID, kept);

  r = db->Run(&tc, "BEGIN TRANSACTION; CREATE INDEX x ON t(a); ROLLBACK;");
  ASSERT_FALSE(r.err) << errText(r);
  EXPECT_FALSE(db->root()->tables.contains("__Index2"));
  // The rollback removed the register table, so hasIndex2 has to go back to 0 with it. If it
  // stayed at 2, this CREATE INDEX would rely on a table that is no longer there.
  r = db->Run(&tc, "BEGIN TRANSACTION; CREATE INDEX x ON t(a); COMMIT;");
  ASSERT_FALSE(r.err) << errText(r);
  r = db->Run(nullptr, "SELECT IndexName FROM __Index2 WHERE TableName == \"t\"");
  ASSERT_FALSE(r.err) << errText(r);
  ASSERT_EQ(r.rs.size(), 1u);
  auto names = r.rs[0]->Rows(-1, 0);
  ASSERT_TRUE(names) << names.error().Message();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].at(0).AsString(), "x");
}

TEST(DB, SelectRunsThroughThePlanner) {
  auto db = openMem();
  TCtx tc;
  ASSERT_FALSE(db->Run(&tc, "BEGIN TRANSACTION").err);
  ASSERT_TRUE(db->root()->createTable("t", {storage::col{0, "a", 'l', nullptr, nullptr}}));
  ASSERT_FALSE(db->Run(&tc, "COMMIT").err);
  // A SELECT is planned during Run, so the unknown table fails here and not at the first read. The
  // record sets of the two statements before it are still handed back and can be read.
  auto r = db->Run(nullptr, "SELECT * FROM t; SELECT 1 + 2 AS n, \"x\"; SELECT * FROM u;");
  EXPECT_EQ(errText(r), "table u does not exist");
  ASSERT_EQ(r.rs.size(), 2u);
  EXPECT_EQ(r.rs[0]->Fields(), std::vector<std::string>{"a"});
  auto none = r.rs[0]->FirstRow();
  ASSERT_TRUE(none);
  // An empty table is not an error: the result is good and the optional inside it is empty.
  EXPECT_FALSE(none->has_value());
  auto row = r.rs[1]->FirstRow();
  ASSERT_TRUE(row && row->has_value()) << (row ? "" : row.error().Message());
  EXPECT_EQ((**row)[0].AsInt(), 3);
  EXPECT_EQ((**row)[1].AsString(), "x");
}

TEST(DB, DataStatementsRun) {
  auto db = openMem();
  TCtx tc;
  auto r = db->Run(&tc,
                   "BEGIN TRANSACTION; CREATE TABLE t (a int64, b string);"
                   "INSERT INTO t VALUES (1, \"x\"), (2, \"y\"); COMMIT;");
  ASSERT_FALSE(r.err) << errText(r);
  EXPECT_EQ(tc.RowsAffected, 2);
  EXPECT_EQ(tc.LastInsertID, 2);  // COMMIT leaves it as the INSERT set it
  // Run ends without an error and without a COMMIT, so the transaction stays open for the next Run
  // with tc.
  r = db->Run(&tc, "BEGIN TRANSACTION; INSERT INTO t VALUES (3, \"z\");");
  ASSERT_FALSE(r.err) << errText(r);
  EXPECT_EQ(tc.LastInsertID, 3);
  ASSERT_FALSE(db->Run(&tc, "ROLLBACK").err);
  auto sel = db->Run(nullptr, "SELECT a, b FROM t ORDER BY a");
  ASSERT_FALSE(sel.err) << errText(sel);
  auto rows = sel.rs.at(0)->Rows(-1, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1][1].AsString(), "y");
  EXPECT_EQ(errText(db->Run(nullptr, "INSERT INTO t VALUES (4, \"w\")")),
            "attempt to update the DB outside of a transaction");
}

// INSERT ... SELECT from the same table sees none of the rows it inserts, also when the SELECT
// reads the table through an index, which takes each new row at once.
TEST(DB, InsertSelectDoesNotReadItsOwnRows) {
  struct Case {
    std::string insert;
    int64_t want;  // rows afterwards
  };
  // In the first case 2, 3 and 4 are selected and 5, 6 and 7 added, which makes 7 rows. If the
  // SELECT saw its own rows it would go on up to 14 and leave 14 rows; the bound a < 12 is what
  // would end such a run. The last case has no WHERE and doubles 4 rows to 8.
  const Case cases[] = {
      {"INSERT INTO t SELECT a + 3 FROM t WHERE a > 1 && a < 12", 7},
      {"INSERT INTO t SELECT x + 3 FROM (SELECT a AS x FROM t WHERE a >= 2 && a < 12)", 7},
      {"INSERT INTO t SELECT a + 3 FROM t", 8},
  };
  for (const auto& c : cases) {
    auto db = openMem();
    TCtx tc;
    auto r = db->Run(&tc,
                     "BEGIN TRANSACTION; CREATE TABLE t (a int64); CREATE INDEX xa ON t(a);"
                     "INSERT INTO t VALUES (1), (2), (3), (4);" +
                         c.insert + "; COMMIT;");
    ASSERT_FALSE(r.err) << c.insert << ": " << errText(r);
    auto n = db->Run(nullptr, "SELECT count(*) FROM t");
    ASSERT_FALSE(n.err) << errText(n);
    auto row = n.rs.at(0)->FirstRow();
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((**row)[0].AsInt(), c.want) << c.insert;
  }
}

// Info describes the current root: during another context's open write transaction its new tables
// already show; NOT NULL, constraint and default texts come from what CREATE TABLE entered in
// __Column2; a unique index on id() has the column "id()". The virtual tables read the same
// through record sets, one row copy per table.
TEST(DB, InfoAndTheVirtualTables) {
  auto db = openMem();
  TCtx tc;
  // The transaction is left open on purpose, so that Info has to describe uncommitted tables to a
  // caller that passes no context.
  auto r = db->Run(&tc,
                   "BEGIN TRANSACTION; CREATE TABLE a (x int, s string NOT NULL, n int n > 0 "
                   "DEFAULT 7); CREATE UNIQUE INDEX aid ON a (id());");
  ASSERT_FALSE(r.err) << errText(r);

  auto d = db->Info();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Name, db->Name());
  const TableInfo* t = nullptr;
  // The table is looked up by name because the list can hold other tables too. The pointer found
  // refers into d, which therefore has to stay unchanged while it is used.
  for (const auto& ti : d->Tables) {
    if (ti.Name == "a") t = &ti;
  }
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Columns.size(), 3u);
  struct Want {
    std::string name, type;
    bool notNull;
    std::string constraint, dflt;
  };
  const Want want[] = {{"x", "int64", false, "", ""},
                       {"s", "string", true, "", ""},
                       {"n", "int64", false, "n > 0", "7"}};
  for (size_t i = 0; i < 3; i++) {
    const ColumnInfo& c = t->Columns[i];
    EXPECT_EQ(c.Name, want[i].name);
    EXPECT_EQ(c.Type.String(), want[i].type);
    EXPECT_EQ(c.NotNull, want[i].notNull) << c.Name;
    EXPECT_EQ(c.Constraint, want[i].constraint);
    EXPECT_EQ(c.Default, want[i].dflt);
  }
  const IndexInfo* x = nullptr;
  for (const auto& ii : d->Indices) {
    if (ii.Name == "aid") x = &ii;
  }
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Table, "a");
  EXPECT_EQ(x->Column, "id()");
  EXPECT_TRUE(x->Unique);
  EXPECT_EQ(x->ExpressionList, std::vector<std::string>{"id()"});
  EXPECT_EQ(Type{0}.String(), "");
  ASSERT_FALSE(db->Run(&tc, "COMMIT").err);

  // Read only after the COMMIT: without a context these reads would otherwise wait for the
  // transaction of tc.
  r = db->Run(nullptr,
              "SELECT Schema FROM __Table WHERE Name == \"a\"; SELECT Name FROM __Table; "
              "SELECT IsUnique FROM __Index WHERE Name == \"aid\";");
  ASSERT_FALSE(r.err) << errText(r);
  ASSERT_EQ(r.rs.size(), 3u);
  auto one = r.rs[0]->Rows(-1, 0);
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].at(0).AsString(),
            "CREATE TABLE a (x int64, s string NOT NULL, n int64 n > 0 DEFAULT 7);");
  auto all = r.rs[1]->Rows(-1, 0);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> names;
  for (const auto& row : *all) names.push_back(row.at(0).AsString());
  // d was taken before the COMMIT, which changes no table, so the virtual table has to list the
  // same names in the same order.
  ASSERT_EQ(names.size(), d->Tables.size());
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(names[i], d->Tables[i].Name);
  auto uq = r.rs[2]->FirstRow();
  ASSERT_TRUE(uq && uq->has_value());
  EXPECT_TRUE((**uq)[0].AsBool());

  ASSERT_TRUE(db->Close());
  auto closed = db->Info();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "database is closed");
}

// EXPLAIN of a SELECT is its plan's explanation; a SELECT that cannot be planned explains as the
// error's line.
TEST(DB, ExplainSelectShowsThePlan) {
  auto db = openMem();
  TCtx tc;
  auto r =
      db->Run(&tc, "BEGIN TRANSACTION; CREATE TABLE a (x int); CREATE TABLE b (y int); COMMIT;");
  ASSERT_FALSE(r.err) << errText(r);
  // Failures of Run or of the read are marked with a lower-case "error: ", so they cannot be
  // mistaken for an explanation that itself starts with "ERROR: ".
  auto lines = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto e = db->Run(nullptr, sql);
    if (e.err || e.rs.size() != 1) return std::vector<std::string>{"error: " + errText(e)};
    auto rows = e.rs[0]->Rows(-1, 0);
    if (!rows) return std::vector<std::string>{"error: " + rows.error().Message()};
    for (const auto& row : *rows) out.push_back(row.at(0).AsString());
    return out;
  };
  // Each source is indented inside the product. Its own field is plain x or y, and only the joined
  // output puts the table name in front.
  EXPECT_EQ(lines("EXPLAIN SELECT * FROM a, b"),
            (std::vector<std::string>{
                "┌Compute Cartesian product of", "│   ┌Iterate all rows of table \"a\"",
                "│   └Output field names [\"x\"]", "│   ┌Iterate all rows of table \"b\"",
                "│   └Output field names [\"y\"]", "└Output field names [\"a.x\" \"b.y\"]"}));
  // The Run succeeds and the planning error is the one row of the result, whereas the same SELECT
  // without EXPLAIN fails in Run.
  EXPECT_EQ(lines("EXPLAIN SELECT * FROM nosuch"),
            std::vector<std::string>{"ERROR: table nosuch does not exist"});
}

TEST(DB, OpenFileKeepsTheCatalogue) {
  char tmpl[] = "/tmp/zb_db_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string name = std::string(tmpl) + "/a.zb";
  file::Options opts;
  opts.CanCreate = true;
  {
    auto db = OpenFile(name, std::move(opts));
    ASSERT_TRUE(db) << db.error().Message();
    TCtx tc;
    ASSERT_FALSE((*db)->Run(&tc, "BEGIN TRANSACTION").err);
    ASSERT_TRUE((*db)->root()->createTable("t", {storage::col{0, "a", 'l', nullptr, nullptr}}));
    ASSERT_FALSE((*db)->Run(&tc, "COMMIT").err);
    EXPECT_EQ((*db)->Name(), name);
    EXPECT_TRUE((*db)->Close());
  }
  // Opened with default options and after the first DB object is gone, so the table t can only
  // have come from the file.
  auto again = OpenFile(name);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->root()->tables.contains("t"));
  EXPECT_TRUE((*again)->Close());
  std::filesystem::remove_all(tmpl);
}

TEST(DB, FixedStatementsAndSystemNames) {
  const auto& f = fixed();
  // The numbers are statements per fixed text; a change to one of the engine's own texts that adds
  // or drops a statement shows up here.
  EXPECT_EQ(f.createIndex2.l.size(), 6u);
  EXPECT_EQ(f.createColumn2.l.size(), 2u);
  EXPECT_EQ(f.deleteIndex2ByTableName.l.size(), 2u);
  EXPECT_EQ(f.beginTransaction.String(), "BEGIN TRANSACTION;\n");
  auto user = parser::Compile("CREATE TABLE __Index2 (a int)");
  ASSERT_FALSE(user);
  // The text is 29 characters long, so 1:30 is the position just after its end: the name is
  // refused once the whole statement has been read, not where it stands.
  EXPECT_EQ(user.error().Message(), "1:30: name is used for system tables: __Index2");
  EXPECT_EQ(value::type2Str().size(), 19u);
}

TEST(DB, IsExplainStmt) {
  struct Case {
    std::string src;
    bool want;
  };
  // An EXPLAIN counts when it stands alone or between BEGIN TRANSACTION and COMMIT. A COMMIT after
  // it without the BEGIN, or a closing ROLLBACK, makes the answer false.
  const std::vector<Case> cases = {
      {"EXPLAIN COMMIT", true},
      {"BEGIN TRANSACTION; EXPLAIN COMMIT; COMMIT", true},
      {"EXPLAIN COMMIT; COMMIT", false},
      {"BEGIN TRANSACTION; EXPLAIN COMMIT; ROLLBACK", false},
      {"COMMIT", false},
  };
  for (const auto& c : cases) {
    auto l = parser::Compile(c.src);
    ASSERT_TRUE(l) << c.src;
    EXPECT_EQ(l->IsExplainStmt(), c.want) << c.src;
  }
}

}  // namespace
}  // namespace zb::db
