#include "zb/driver/driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>

#include "common/format.h"
#include "zb/storage/storage.h"

namespace zb::driver {
namespace {

std::string errOf(const common::Status& st) {
  return st ? "<none>" : st.error().Message();
}
template <typename T>
std::string errOf(const common::Result<T>& r) {
  return r ? "<none>" : r.error().Message();
}

// Rows of three values, counting how many the plan produced.
class countingRows final : public plan::plan {
 public:
  countingRows(int n, std::vector<Value> row) : n_(n), row_(std::move(row)) {}
  std::vector<std::string> fieldNames() const override {
    return std::vector<std::string>(row_.size(), "c");
  }
  common::Status Do(expr::execCtx*, const zb::plan::RowFunc& f) const override {
    for (int i = 0; i < n_; ++i) {
      ++produced;
      if (!TRY(f(zb::plan::RowID(), row_))) break;
    }
    return common::Ok();
  }
  void explain(zb::plan::indentWriter&) const override {}
  common::Result<zb::plan::filterResult> filter(const expr::ExprRef&) override {
    return zb::plan::filterResult{};
  }
  bool hasID() const override { return false; }
  mutable std::atomic<int> produced{0};

 private:
  int n_;
  std::vector<Value> row_;
};

// One row, then a failed walk.
class failingRows final : public plan::plan {
 public:
  std::vector<std::string> fieldNames() const override { return {"c"}; }
  common::Status Do(expr::execCtx*, const zb::plan::RowFunc& f) const override {
    if (!TRY(f(zb::plan::RowID(), {Value::Int64(1)}))) return common::Ok();
    return common::Fail("walk failed");
  }
  void explain(zb::plan::indentWriter&) const override {}
  common::Result<zb::plan::filterResult> filter(const expr::ExprRef&) override {
    return zb::plan::filterResult{};
  }
  bool hasID() const override { return false; }
};

db::RecordsetRef setOf(db::DB& d, std::shared_ptr<plan::plan> p) {
  auto ctx = std::make_shared<db::execCtx>();
  ctx->db = &d;
  return std::make_shared<db::recordset>(ctx, std::move(p), nullptr);
}

TEST(Driver, OpenNamesAndSharing) {
  auto a = MemDriver().Open("m1");
  ASSERT_TRUE(a) << errOf(a);
  auto b = FileDriver().Open("memory://m1");
  ASSERT_TRUE(b) << errOf(b);
  EXPECT_EQ(&(*a)->DB(), &(*b)->DB());
  EXPECT_EQ(MemDriver().RefCount("m1"), 2);
  EXPECT_TRUE((*a)->Close());
  EXPECT_EQ(MemDriver().RefCount("m1"), 1);
  EXPECT_TRUE((*b)->Close());
  EXPECT_EQ(MemDriver().RefCount("m1"), 0);

  struct Case {
    sqlDriver* d;
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {&FileDriver(), "file:///", "invalid DB name \"/\""},
      {&FileDriver(), "file://", "invalid DB name \"\""},
      {&FileDriver(), "file://?headroom=1", "invalid DB name \"\""},
      {&FileDriver(), "file://.", "invalid DB name \".\""},
      {&FileDriver(), "file:///tmp/x%00.db", "invalid DB name \"/tmp/x\\x00.db\""},
      {&FileDriver(), "ftp://x", "open: unexpected/unsupported scheme: ftp"},
      {&FileDriver(), "file.db", "open: unexpected/unsupported scheme: "},
      {&FileDriver(), "file://x.db?headroom=abc", "parsing \"abc\": invalid syntax"},
      {&MemDriver(), "ftp://x", "open: unexpected/unsupported scheme: ftp"},
  };
  for (const auto& c : cases) {
    auto r = c.d->Open(c.name);
    EXPECT_EQ(errOf(r), c.want) << c.name;
  }
}

// A name's host counts with its port: hosts that differ only there name different databases.
TEST(Driver, NameHoldsTheHostsPort) {
  auto one = MemDriver().Open("memory://hp:1/x");
  ASSERT_TRUE(one) << errOf(one);
  auto two = MemDriver().Open("memory://hp:2/x");
  ASSERT_TRUE(two) << errOf(two);
  auto six = FileDriver().Open("memory://[::1]:6/x");
  ASSERT_TRUE(six) << errOf(six);
  EXPECT_NE(&(*one)->DB(), &(*two)->DB());
  EXPECT_EQ(MemDriver().RefCount("hp:1/x"), 1);
  EXPECT_EQ(MemDriver().RefCount("hp:2/x"), 1);
  EXPECT_EQ(MemDriver().RefCount("[::1]:6/x"), 1);
  EXPECT_EQ(MemDriver().RefCount("hp/x"), 0);
  for (auto* c : {&*one, &*two, &*six}) {
    EXPECT_TRUE((*c)->Close());
  }
}

TEST(Driver, FileDatabasesAreShared) {
  char tmpl[] = "/tmp/zb_driver_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string name = std::string(tmpl) + "/x.db";
  auto a = FileDriver().Open(name);
  ASSERT_TRUE(a) << errOf(a);
  EXPECT_TRUE(std::filesystem::exists(name));
  auto b = FileDriver().Open("file://" + name + "?headroom=4096");
  ASSERT_TRUE(b) << errOf(b);
  EXPECT_EQ(&(*a)->DB(), &(*b)->DB());
  EXPECT_EQ(FileDriver().RefCount(name), 2);
  EXPECT_TRUE((*a)->Close());
  EXPECT_EQ(FileDriver().RefCount(name), 1);
  EXPECT_TRUE((*b)->Close());
  EXPECT_EQ(FileDriver().RefCount(name), 0);
  // Closed for good: the lock is gone, so the file opens again.
  auto c = FileDriver().Open(name);
  ASSERT_TRUE(c) << errOf(c);
  EXPECT_TRUE((*c)->Close());
  // A URL's %-escapes denote the characters they encode.
  auto escaped = FileDriver().Open("file://" + std::string(tmpl) + "/a%20b.db");
  ASSERT_TRUE(escaped) << errOf(escaped);
  EXPECT_TRUE(std::filesystem::exists(std::string(tmpl) + "/a b.db"));
  EXPECT_EQ(FileDriver().RefCount(std::string(tmpl) + "/a b.db"), 1);
  EXPECT_TRUE((*escaped)->Close());
  std::filesystem::remove_all(tmpl);
}

TEST(Driver, TransactionsNestOnOneContext) {
  auto c = MemDriver().Open("tx");
  ASSERT_TRUE(c);
  Conn& conn = **c;
  EXPECT_EQ(errOf(conn.Commit()), "COMMIT: Not in transaction");
  EXPECT_EQ(errOf(conn.Rollback()), "ROLLBACK: Not in transaction");
  ASSERT_TRUE(conn.Begin());
  ASSERT_TRUE(conn.Begin());
  EXPECT_EQ(conn.TransactionLevel(), 2);
  EXPECT_TRUE(conn.Commit());
  EXPECT_TRUE(conn.Rollback());
  EXPECT_EQ(conn.TransactionLevel(), 0);
  EXPECT_EQ(errOf(conn.Commit()), "COMMIT: Not in transaction");
  EXPECT_EQ(errOf(conn.Exec("CREATE TABLE t (a int)", {})),
            "attempt to update the DB outside of a transaction");
  ASSERT_TRUE(conn.Begin());
  auto ddl = conn.Exec("CREATE TABLE t (a int)", {});
  ASSERT_TRUE(ddl) << errOf(ddl);
  EXPECT_TRUE(ddl->IsNoRows());
  EXPECT_FALSE(ddl->RowsAffected());
  auto both = conn.Exec("CREATE TABLE u (a int); INSERT INTO u VALUES ($1)", {Value::Int64(4)});
  ASSERT_TRUE(both) << errOf(both);
  EXPECT_EQ(both->RowsAffected().value_or(-1), 1);
  EXPECT_EQ(both->LastInsertId().value_or(-1), 1);
  EXPECT_EQ(errOf(conn.Query("BEGIN TRANSACTION; COMMIT;", {})),
            "query statement does not produce a result set (no top level SELECT)");
  ASSERT_TRUE(conn.Commit());
  auto rows = conn.Query("EXPLAIN COMMIT", {});
  ASSERT_TRUE(rows) << errOf(rows);
  std::vector<Value> dest(1);
  ASSERT_TRUE((*rows)->Next(dest));
  EXPECT_EQ(dest[0].kind(), value::Kind::Blob);  // texts arrive as bytes
  EXPECT_TRUE((*rows)->Next(dest).error().Is(storage::errEOF()));
  EXPECT_TRUE(conn.Close());
}

// Closing a connection ends the transaction it left open, its own BEGIN TRANSACTION statements'
// levels included; until then no other connection could write, nor the database close.
TEST(Driver, ClosingAConnectionRollsBackItsTransaction) {
  auto a = MemDriver().Open("closetx");
  auto b = MemDriver().Open("closetx");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Begin());
  ASSERT_TRUE((*a)->Begin());
  ASSERT_TRUE(
      (*a)->Exec("CREATE TABLE t (a int); BEGIN TRANSACTION; INSERT INTO t VALUES (1)", {}));
  EXPECT_TRUE((*a)->Close());
  db::TCtx probe;
  // No transaction is open any more (another context's would answer "invalid passed ...").
  ASSERT_EQ((*b)->DB().Run(&probe, "COMMIT").err.value_or(common::Error("<none>")).Message(),
            "COMMIT: Not in transaction");
  ASSERT_TRUE((*b)->Begin());
  EXPECT_EQ(errOf((*b)->Exec("INSERT INTO t VALUES (2)", {})),
            "INSERT INTO t: table does not exist");
  ASSERT_TRUE((*b)->Rollback());

  // The last connection: the database closes instead of refusing with its transaction open.
  ASSERT_TRUE((*b)->Begin());
  EXPECT_EQ(errOf((*b)->Close()), "<none>");
  EXPECT_EQ(MemDriver().RefCount("closetx"), 0);
}

// A host may drop a connection before the statements and readers it made: they must not reach
// into the connection or the database that are gone, but report the database closed.
TEST(Driver, StatementsAndReadersOutliveTheirConnection) {
  auto c = MemDriver().Open("outlive");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Begin());
  ASSERT_TRUE((*c)->Exec("CREATE TABLE t (a int64); INSERT INTO t VALUES (1), (2)", {}));
  ASSERT_TRUE((*c)->Commit());
  auto open = (*c)->Prepare("SELECT a FROM t");
  auto closed = (*c)->Prepare("SELECT a FROM t");
  ASSERT_TRUE(open && closed);
  ASSERT_TRUE((*closed)->Close());
  auto rows = (*c)->Query("SELECT a FROM t ORDER BY a; SELECT count(*) FROM t", {});
  ASSERT_TRUE(rows) << errOf(rows);
  std::vector<Value> dest(1);
  ASSERT_TRUE((*rows)->Next(dest));
  EXPECT_EQ(dest[0].AsInt(), 1);
  c->reset();  // the last connection: the database closes with it
  EXPECT_EQ(MemDriver().RefCount("outlive"), 0);

  for (auto* s : {open->get(), closed->get()}) {
    EXPECT_TRUE(s->Close());
    EXPECT_EQ(errOf(s->Exec({})), "database is closed");
    EXPECT_EQ(errOf(s->Query({})), "database is closed");
  }
  // The rows read before are still there; the next record set finds the database closed.
  ASSERT_TRUE((*rows)->Next(dest));
  EXPECT_EQ(dest[0].AsInt(), 2);
  ASSERT_TRUE((*rows)->NextResultSet());
  EXPECT_EQ(errOf((*rows)->Next(dest)), "database is closed");
  EXPECT_TRUE((*rows)->Close());
}

// A reader whose walk is held up by its full queue (more rows than the queue keeps) still holds
// the database: closing its connection must not wait for a drain that only its own caller could
// do. The reader then gives the rows it had queued and "database is closed", never a quiet end.
TEST(Driver, ClosingAConnectionEndsTheWalkOfItsUndrainedReader) {
  constexpr int kRows = 1200;  // more than twice what a reader queues
  std::string insert = "INSERT INTO t VALUES (0)";
  for (int i = 1; i < kRows; ++i) insert += common::Sprintf(", (%d)", i);
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "inside a transaction" : "outside a transaction");
    std::string name = inTransaction ? "undrainedtx" : "undrained";
    auto c = MemDriver().Open(name);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Begin());
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t (a int64)", {}));
    ASSERT_TRUE((*c)->Exec(insert, {}));
    ASSERT_TRUE((*c)->Commit());
    if (inTransaction) {
      ASSERT_TRUE((*c)->Begin());
    }
    auto rows = (*c)->Query("SELECT a FROM t ORDER BY a", {});
    ASSERT_TRUE(rows) << errOf(rows);
    std::vector<Value> dest(1);
    ASSERT_TRUE((*rows)->Next(dest));
    c->reset();  // closes (rolling back) and, as the last connection, closes the database
    EXPECT_EQ(MemDriver().RefCount(name), 0);

    int read = 1;
    common::Status next;
    while ((next = (*rows)->Next(dest))) {
      EXPECT_EQ(dest[0].AsInt(), read);
      ++read;
    }
    EXPECT_EQ(errOf(next), "database is closed");
    EXPECT_LT(read, kRows);
    EXPECT_TRUE((*rows)->Close());
  }
}

// A reader made inside a transaction keeps that transaction's context: once it has ended, the
// reader's next record set must not read inside a later transaction of another connection, even
// one whose context took the freed context's place (an optimised build without the address
// sanitizer, whose quarantine keeps freed memory from coming back at once, shows it).
TEST(Driver, ReaderOfAnEndedTransactionNeverReadsInsideAnother) {
  auto a = MemDriver().Open("ended");
  auto b = MemDriver().Open("ended");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Begin());
  ASSERT_TRUE((*a)->Exec("CREATE TABLE t (a int64)", {}));
  ASSERT_TRUE((*a)->Commit());
  ASSERT_TRUE((*a)->Begin());
  auto rows = (*a)->Query("SELECT count(*) FROM t; SELECT count(*) FROM t", {});
  ASSERT_TRUE(rows) << errOf(rows);
  std::vector<Value> dest(1);
  ASSERT_TRUE((*rows)->Next(dest));
  EXPECT_EQ(dest[0].AsInt(), 0);
  ASSERT_TRUE((*a)->Commit());
  ASSERT_TRUE((*b)->Begin());
  ASSERT_TRUE((*b)->Exec("INSERT INTO t VALUES (1)", {}));
  ASSERT_TRUE((*rows)->NextResultSet());
  EXPECT_EQ(errOf((*rows)->Next(dest)), "invalid passed transaction context");
  EXPECT_TRUE((*rows)->Close());
  ASSERT_TRUE((*b)->Rollback());
}

TEST(Driver, NamedParameters) {
  auto r = replaceNamed("SELECT * FROM t WHERE a == $x", {{"x", 1, Value::Int64(5)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "SELECT * FROM t WHERE a == $1");
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0].AsInt(), 5);
  EXPECT_EQ(errOf(replaceNamed("SELECT $y", {{"x", 1, Value::Int64(5)}})),
            "unknown named parameter y");
  // An ordinal past the arguments names no slot (and must not size the value list).
  EXPECT_EQ(errOf(replaceNamed("SELECT $x", {{"x", std::numeric_limits<int>::max(), Value()}})),
            "argument x: ordinal 2147483647 out of range 1 to 1");
  EXPECT_EQ(errOf(replaceNamed("SELECT $x", {{"x", 0, Value::Int64(5)}})),
            "unknown named parameter x");
  EXPECT_EQ(errOf(replaceNamed("SELECT $x", {{"x", 2, Value::Int64(5)}})),
            "argument x: ordinal 2 out of range 1 to 1");
  auto p = filterNamedArgs("SELECT * FROM t WHERE a == $2 && b == $a && c == $b && d == $a");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "SELECT * FROM t WHERE a == $2 && b == $3 && c == $4 && d == $5");
  struct Filtered {
    std::string query, want;
  };
  const std::vector<Filtered> filtered = {
      {"SELECT $3, $1, $a", "SELECT $3 , $1 , $4"},
      {"SELECT $2147483647", "SELECT $2147483647"},
      {"SELECT $2147483648", "parsing \"2147483648\": value out of range"},
      {"SELECT $99999999999", "parsing \"99999999999\": value out of range"},
      // Parameters numbered with a question mark are numbered parameters too.
      {"SELECT ?2 + $a", "SELECT ?2 + $3"},
      {"SELECT ?1, $a, $1", "SELECT ?1 , $2 , $1"},
  };
  for (const auto& c : filtered) {
    auto got = filterNamedArgs(c.query);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.query;
  }
  auto t = tokenize("SELECT \"a b\", `c`, 'x' -- comment\n FROM t");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            (std::vector<std::string>{"SELECT", "\"a b\"", ",", "`c`", ",", "'x'", "FROM", "t"}));

  auto c = MemDriver().Open("named");
  ASSERT_TRUE(c);
  auto one = (*c)->PrepareContext("EXPLAIN DELETE FROM t WHERE a == $2 && b == $a");
  ASSERT_TRUE(one) << errOf(one);
  EXPECT_EQ((*one)->NumInput(), 3);
  auto two = (*c)->Prepare("EXPLAIN COMMIT; EXPLAIN COMMIT");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->NumInput(), -1);
  EXPECT_EQ(two->use_count(), 2);  // the caller's and the connection's
  EXPECT_TRUE((*two)->Close());
  EXPECT_EQ(two->use_count(), 1);  // closed: the connection keeps no hold on it
}

// A quote left open stays open in the rewritten text: the characters after it, which the lexer
// gives back one by one, are not joined into tokens that would read as part of the statement.
TEST(Driver, UnclosedQuoteStaysOpen) {
  struct Case {
    std::string query, want;
  };
  const std::vector<Case> cases = {
      {"SELECT \"x", "SELECT \"x"},
      {"SELECT * FROM t WHERE a == \"1 || $a == 1", "SELECT * FROM t WHERE a == \"1 || $a == 1"},
      {"SELECT $a, `x\ny", "SELECT $1 , `x\ny"},
      {"SELECT 1 \";", "SELECT 1 \";"},
  };
  for (const auto& c : cases) {
    auto got = filterNamedArgs(c.query);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.query;
  }
  auto r = replaceNamed("SELECT $a FROM t WHERE \"x", {{"a", 1, Value::Int64(1)}});
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->first, "SELECT $1 FROM t WHERE \"x");

  auto c = MemDriver().Open("unclosed");
  ASSERT_TRUE(c);
  for (const char* q : {"SELECT \"x", "SELECT 1 FROM t WHERE \"a || 1"}) {
    EXPECT_FALSE((*c)->Prepare(q)) << q;
    EXPECT_FALSE((*c)->PrepareContext(q)) << q;
    EXPECT_FALSE((*c)->QueryContext(q, {})) << q;
  }
  EXPECT_TRUE((*c)->Close());
}

TEST(Driver, ValueConversions) {
  struct Case {
    Value in;
    std::string want;  // "%T %v" of the result, or the error
  };
  const std::vector<Case> cases = {
      {Value(), "<nil>"},
      {Value::Unsigned(value::Kind::Uint64, std::numeric_limits<uint64_t>::max()), "int64 -1"},
      {Value::Signed(value::Kind::Int8, -3), "int64 -3"},
      {Value::Duration(1500), "int64 1500"},
      {Value::IdealFloat(2.5), "float64 2.5"},
      {Value::Float32(1.5f), "internal error 004"},
      {Value::IdealRune(65), "internal error 004"},
      {Value::Complex(value::Kind::Complex128, {1, 2}), "blob (1+2i)"},
      {Value::String("hé"), "blob hé"},
  };
  for (const auto& c : cases) {
    auto r = convertValue(c.in);
    std::string got;
    if (!r) {
      got = r.error().Message();
    } else if (r->IsNull()) {
      got = "<nil>";
    } else if (r->kind() == value::Kind::Blob) {
      got = "blob " + std::string(r->AsBlob().begin(), r->AsBlob().end());
    } else {
      got = common::Sprintf("%T %v", *r, *r);
    }
    EXPECT_EQ(got, c.want) << c.in.String();
  }
}

TEST(Driver, RowReaders) {
  auto d = db::OpenMem();
  ASSERT_TRUE(d);
  auto wide = std::make_shared<countingRows>(
      2, std::vector<Value>{Value::Int64(1), Value::Int64(2), Value::Int64(3)});
  Rows rows({setOf(**d, wide),
             setOf(**d, std::make_shared<countingRows>(1, std::vector<Value>{Value::Float32(1)}))});
  std::vector<Value> two(2), three(3);
  EXPECT_EQ(errOf(rows.Next(two)), "field count mismatch: got 3, need 2");
  ASSERT_TRUE(rows.Next(three));
  EXPECT_EQ(three[2].AsInt(), 3);
  EXPECT_TRUE(rows.Next(three).error().Is(storage::errEOF()));
  // Nothing follows the end: asked again, the reader says so again instead of waiting.
  EXPECT_TRUE(rows.Next(three).error().Is(storage::errEOF()));
  ASSERT_TRUE(rows.HasNextResultSet());
  ASSERT_TRUE(rows.NextResultSet());
  std::vector<Value> one(1);
  EXPECT_EQ(errOf(rows.Next(one)), "internal error 004");
  EXPECT_FALSE(rows.HasNextResultSet());
  EXPECT_TRUE(rows.NextResultSet().error().Is(storage::errEOF()));
  EXPECT_TRUE(rows.Close());

  // Close before the last row stops the task: far fewer rows than the plan has are produced.
  auto many = std::make_shared<countingRows>(1'000'000, std::vector<Value>{Value::Int64(7)});
  driverRows r(setOf(**d, many));
  ASSERT_TRUE(r.Next(one));
  EXPECT_TRUE(r.Close());
  EXPECT_LT(many->produced.load(), 1'000'000);
  EXPECT_TRUE(r.Next(one).error().Is(storage::errEOF()));

  // A row with fewer values than the destination has slots is refused too; a walk that fails
  // gives its rows and then its error.
  driverRows failing(setOf(**d, std::make_shared<failingRows>()));
  std::vector<Value> wider(2);
  EXPECT_EQ(errOf(failing.Next(wider)), "field count mismatch: got 1, need 2");
  EXPECT_EQ(errOf(failing.Next(one)), "walk failed");
  EXPECT_TRUE(failing.Close());
}

// The options of a data-source text: a key's value is read whole, and only its own key counts.
TEST(Driver, OpenOptions) {
  char tmpl[] = "/tmp/zb_driver_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    std::string query, want;
  };
  const std::vector<Case> cases = {
      {"?headroom=4096x", "parsing \"4096x\": invalid syntax"},
      {"?headroom=99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
      {"?cache=1&headroom=abc", "parsing \"abc\": invalid syntax"},
      {"?headroomx=abc&headroom=4096", "<none>"},
      {"?xheadroom=abc", "<none>"},
      // Keys and values are read %-decoded, '+' as a blank; a pair that does not decode is none.
      {"?headroom=%34%30%39%36", "<none>"},
      {"?head%72oom=abc", "parsing \"abc\": invalid syntax"},
      {"?headroom=+5", "parsing \" 5\": invalid syntax"},
      {"?headroom=%zz", "<none>"},
      {"?headroom=%zz&headroom=x", "parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = FileDriver().Open("file://" + dir + "/o.db" + c.query);
    EXPECT_EQ(errOf(r), c.want) << c.query;
    if (r) {
      EXPECT_TRUE((*r)->Close());
    }
  }
  std::filesystem::remove_all(dir);
}

// Each statement that changes only the schema reports no rows; the others report what their
// transaction counted, nothing outside one.
TEST(Driver, ExecResults) {
  auto c = MemDriver().Open("execresults");
  ASSERT_TRUE(c);
  Conn& conn = **c;
  auto outside = conn.Exec("SELECT 1", {});
  ASSERT_TRUE(outside) << errOf(outside);
  EXPECT_FALSE(outside->IsNoRows());
  EXPECT_EQ(outside->RowsAffected().value_or(-1), 0);
  ASSERT_TRUE(conn.Begin());
  for (const char* q : {"CREATE TABLE t (a int, b int)", "ALTER TABLE t ADD c int",
                        "ALTER TABLE t DROP COLUMN c", "TRUNCATE TABLE t", "DROP TABLE t"}) {
    auto r = conn.Exec(q, {});
    ASSERT_TRUE(r) << q << ": " << errOf(r);
    EXPECT_TRUE(r->IsNoRows()) << q;
    EXPECT_EQ(errOf(r->LastInsertId()), "no LastInsertId available after DDL statement") << q;
    EXPECT_EQ(errOf(r->RowsAffected()), "no RowsAffected available after DDL statement") << q;
  }
  ASSERT_TRUE(conn.Rollback());
  // What a finished transaction counted is not reported again outside one.
  ASSERT_TRUE(conn.Begin());
  auto ins = conn.Exec("CREATE TABLE u (a int); INSERT INTO u VALUES (1), (2)", {});
  ASSERT_TRUE(ins) << errOf(ins);
  EXPECT_EQ(ins->RowsAffected().value_or(-1), 2);
  ASSERT_TRUE(conn.Commit());
  auto after = conn.Exec("SELECT 1", {});
  ASSERT_TRUE(after) << errOf(after);
  EXPECT_EQ(after->RowsAffected().value_or(-1), 0);
  EXPECT_EQ(after->LastInsertId().value_or(-1), 0);
  EXPECT_TRUE(conn.Close());
}

}  // namespace
}  // namespace zb::driver
