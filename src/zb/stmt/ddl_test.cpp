// The data definition statements over a memory back end, with a stand-in for the database
// object's system-table operations that logs each call and keeps __Column2's rows in a map (the
// constraint lists are rebuilt from it), so the order of checks, the register calls and the
// constraint lifecycle can be seen.

#include "zb/stmt/ddl.h"

#include <gtest/gtest.h>

#include <map>

#include "zb/mem/mem.h"
#include "zb/parser/compile.h"
#include "zb/stmt/dml.h"
#include "zb/stmt/exec.h"

namespace zb::stmt {
namespace {

using storage::col;
using value::Value;

// Fixture whose statements all run against one in-memory catalogue inside one open transaction
// level. run() compiles and executes text, the host_ callbacks append to log_ and keep column2_
// and hasIndex2_ up to date, and the tests compare error texts, log_ and the catalogue itself.
class DDL : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = mem::newMemStorage();
    ASSERT_TRUE(m.has_value());
    store_ = *m;
    auto r = storage::newRoot(store_.get());
    ASSERT_TRUE(r.has_value());
    root_ = *r;
    // No test commits this level, and the nested levels that INSERT ... SELECT and index-keeping
    // writes open sit inside it.
    ASSERT_TRUE(store_->BeginTransaction().has_value());

    // Makes a one-column placeholder table in the catalogue, so a system table's name is really
    // taken. An existing table is left alone, which makes repeated calls harmless.
    auto sys = [this](const std::string& name) -> common::Status {
      if (root_->tables.contains(name)) return common::Ok();
      TRY(root_->createTable(name, {col{0, "x", value::qString, nullptr, nullptr}}));
      return common::Ok();
    };
    host_.hasIndex2 = [this] { return hasIndex2_; };
    host_.createColumn2 = [this, sys] {
      log_ += "createColumn2 ";
      return sys("__Column2");
    };
    host_.insertColumn2 = [this](const std::string& t, const std::string& c, bool notNull,
                                 const std::string& k, const std::string& d) {
      // %q quotes the last two texts, so a column with no check or no default shows as "" in the
      // log instead of vanishing from it.
      log_ += common::Sprintf("insertColumn2(%s,%s,%t,%q,%q) ", t, c, notNull, k, d);
      // A second call for the same table and column replaces the earlier entry.
      column2_[{t, c}] = {notNull, k, d};
      return common::Ok();
    };
    host_.deleteColumn2 = [this](const std::string& t, const std::string& c) {
      log_ += common::Sprintf("deleteColumn2(%s,%s) ", t, c);
      column2_.erase({t, c});
      return common::Ok();
    };
    host_.createIndex2 = [this, sys]() -> common::Status {
      log_ += "createIndex2 ";
      TRY(sys("__Index2"));
      TRY(sys("__Index2_Expr"));
      // hasIndex2 reports this from now on. The expected logs depend on it: createIndex2 appears
      // for the first index only, and later ones go to insertIndex2.
      hasIndex2_ = 2;
      return common::Ok();
    };
    // The last argument is neither named nor logged, so no test depends on its value.
    host_.insertIndex2 = [this](const std::string& t, const std::string& x,
                                const std::vector<std::string>& e, bool unique, bool simple,
                                int64_t) {
      log_ += common::Sprintf("insertIndex2(%s,%s,%v,%t,%t) ", t, x, e, unique, simple);
      return common::Ok();
    };
    host_.deleteIndex2ByIndexName = [this](const std::string& x) {
      log_ += "deleteIndex2ByIndexName(" + x + ") ";
      return common::Ok();
    };
    host_.deleteIndex2ByTableName = [this](const std::string& t) {
      log_ += "deleteIndex2ByTableName(" + t + ") ";
      return common::Ok();
    };
    // Rebuilds both lists from column2_, position by position along t.cols. A list is either empty
    // or as long as t.cols, with null for columns that have nothing. Expressions are compiled
    // before either list is assigned, so a text that fails to compile leaves the table's old lists
    // in place.
    host_.constraintsAndDefaults = [this](storage::table& t) -> common::Status {
      std::vector<std::shared_ptr<const storage::constraint>> ks(t.cols.size());
      std::vector<expr::ExprRef> ds(t.cols.size());
      bool anyK = false, anyD = false;
      for (size_t i = 0; i < t.cols.size(); ++i) {
        auto it = column2_.find({t.name, t.cols[i].name});
        if (it == column2_.end()) continue;
        const auto& [notNull, k, d] = it->second;
        // A constraint object with no expression stands for NOT NULL; one with an expression is a
        // check. For "a int NOT NULL" k is empty, so only the bare object is stored, while "b int
        // b > 0" gets its compiled expression.
        if (notNull || !k.empty()) {
          auto c = std::make_shared<storage::constraint>();
          if (!k.empty()) c->expr = TRY(parser::CompileExpr(k));
          ks[i] = c;
          anyK = true;
        }
        if (!d.empty()) {
          ds[i] = TRY(parser::CompileExpr(d));
          anyD = true;
        }
      }
      // Assigning an empty list when no column has an entry also clears what was there before, as
      // after the only constrained column is dropped. Row checks are skipped altogether when both
      // lists are empty.
      t.constraints = anyK ? ks : decltype(ks){};
      t.defaults = anyD ? ds : decltype(ds){};
      return common::Ok();
    };
  }

  // Runs the statements of src in order and stops at the first that fails, returning its message;
  // the effects of those before it stay. A text that does not compile runs nothing and is reported
  // with the prefix "compile: ".
  std::string run(const std::string& src) {
    auto l = parser::Compile(src);
    if (!l) return "compile: " + l.error().Message();
    expr::execCtx ctx;
    for (const StmtRef& s : l->l) {
      common::Status st;
      switch (s->kind()) {
        case Kind::createTable:
          st = execCreateTable(&ctx, *root_, static_cast<const createTableStmt&>(*s), host_);
          break;
        case Kind::createIndex:
          st = execCreateIndex(&ctx, *root_, static_cast<const createIndexStmt&>(*s), host_);
          break;
        case Kind::dropTable:
          st = execDropTable(&ctx, *root_, static_cast<const dropTableStmt&>(*s), host_);
          break;
        case Kind::dropIndex:
          st = execDropIndex(&ctx, *root_, static_cast<const dropIndexStmt&>(*s), host_);
          break;
        case Kind::alterTableAdd:
          st = execAlterTableAdd(&ctx, *root_, static_cast<const alterTableAddStmt&>(*s), host_);
          break;
        case Kind::alterTableDropColumn:
          st = execAlterTableDropColumn(&ctx, *root_,
                                        static_cast<const alterTableDropColumnStmt&>(*s), host_);
          break;
        case Kind::truncateTable:
          st = execTruncateTable(&ctx, *root_, static_cast<const truncateTableStmt&>(*s));
          break;
        case Kind::insertInto:
          st = execInsert(&ctx, *root_, static_cast<const insertIntoStmt&>(*s), affected_);
          break;
        // UPDATE, DELETE and SELECT end up here; this helper covers the definition statements and
        // INSERT only.
        default:
          return "unexpected statement";
      }
      if (!st) return st.error().Message();
    }
    return "ok";
  }

  // The name must exist, since at() throws for an unknown one.
  storage::table& table(const std::string& name) { return *root_->tables.at(name); }
  // Returns the log and empties it, so each expectation covers just the calls made since the
  // previous takeLog().
  std::string takeLog() { return std::exchange(log_, ""); }

  // Declared before root_, which was built on a raw pointer to it: members are destroyed in
  // reverse order, so the catalogue goes before its store.
  std::shared_ptr<mem::mem> store_;
  std::shared_ptr<storage::root> root_;
  ddlHost host_;
  int hasIndex2_ = 0;
  std::string log_;
  // (table, column) to (not null, check text, default text); an empty text means there is none.
  std::map<std::pair<std::string, std::string>, std::tuple<bool, std::string, std::string>>
      column2_;
  int64_t affected_ = 0;
};

TEST_F(DDL, CreateTableChecks) {
  EXPECT_EQ(run("CREATE TABLE t (a int, b string)"), "ok");
  EXPECT_EQ(run("CREATE TABLE IF NOT EXISTS t (z bool)"), "ok");
  // Still the first definition: the (z bool) of the IF NOT EXISTS statement was ignored. Each name
  // follows a letter for its type, here l for int and s for string.
  EXPECT_EQ(storage::cols2meta(table("t").cols0), "la|sb");
  EXPECT_EQ(run("CREATE TABLE t (z bool)"), "CREATE TABLE: table exists t");
  EXPECT_EQ(run("CREATE TABLE u (a int, a int)"), "CREATE TABLE: duplicate column a");
  EXPECT_EQ(run("CREATE INDEX xi ON t (a)"), "ok");
  // Tables and indices share one set of names, so an index on t blocks a table called xi.
  EXPECT_EQ(run("CREATE TABLE xi (a int)"), "CREATE TABLE: table t has index xi");
  EXPECT_EQ(takeLog(), "createIndex2 ");
  // Constraints and defaults go to __Column2, created before the first one.
  EXPECT_EQ(run("CREATE TABLE c (a int NOT NULL, b int b > 0 DEFAULT 1, e string)"), "ok");
  EXPECT_EQ(takeLog(),
            "createColumn2 insertColumn2(c,a,true,\"\",\"\") "
            "insertColumn2(c,b,false,\"b > 0\",\"1\") ");
  // One slot for each column, although e has no constraint and got no insertColumn2 call.
  EXPECT_EQ(table("c").constraints.size(), 3u);
  EXPECT_EQ(run("INSERT INTO c (a) VALUES (5)"), "ok");
  EXPECT_EQ(run("INSERT INTO c VALUES (NULL, 2, \"x\")"),
            "column a: constraint violation: NOT NULL");
  EXPECT_EQ(run("INSERT INTO c VALUES (1, -1, \"x\")"), "column b: constraint violation: b > 0");
  // A refused duplicate enters no constraint that a later table of that name would load.
  EXPECT_EQ(run("CREATE TABLE d (a int NOT NULL, b int DEFAULT 7, a string)"),
            "CREATE TABLE: duplicate column a");
  // The duplicate is the third column, yet the NOT NULL of the first was not entered either: the
  // column names are checked before any register call.
  EXPECT_EQ(takeLog(), "");
  EXPECT_EQ(run("CREATE TABLE d (a int, b int); INSERT INTO d VALUES (NULL, NULL)"), "ok");
  EXPECT_TRUE(table("d").constraints.empty());
  EXPECT_TRUE(table("d").defaults.empty());
}

TEST_F(DDL, CreateIndexChecksInOrder) {
  ASSERT_EQ(run("CREATE TABLE t (a int, b string); CREATE TABLE u (c int)"), "ok");
  struct Case {
    std::string src, want;
  };
  // The cases share one catalogue and run in this order, so later ones rely on indices made by
  // earlier ones: xa2 is refused because xa already covers column a.
  for (const Case& c : std::vector<Case>{
           {"CREATE INDEX xa ON t (a)", "ok"},
           {"CREATE INDEX xa ON u (c)", "CREATE INDEX: table t already has an index named xa"},
           {"CREATE INDEX IF NOT EXISTS xa ON u (c)", "ok"},
           {"CREATE INDEX u ON t (b)", "CREATE INDEX: index name collision with existing table: u"},
           {"CREATE INDEX xv ON v (a)", "CREATE INDEX: table does not exist v"},
           {"CREATE INDEX b ON t (a)",
            "CREATE INDEX: index name collision with existing column: b"},
           {"CREATE INDEX xz ON t (z)", "CREATE INDEX: column does not exist: z"},
           {"CREATE INDEX xz ON t (a + z)", "CREATE INDEX: column does not exist: z"},
           {"CREATE INDEX xa2 ON t (a)", "CREATE INDEX: column a already has an index: xa"},
           {"CREATE UNIQUE INDEX xid ON t (id())", "ok"},
           {"CREATE INDEX xe ON u (c * 2, c)", "ok"},
           // IF NOT EXISTS: a name held by the named table (simple or expression index, on
           // whatever column) or by another makes nothing; a free name makes the index once.
           {"CREATE INDEX IF NOT EXISTS xa ON t (b)", "ok"},
           {"CREATE INDEX IF NOT EXISTS xe ON u (c)", "ok"},
           {"CREATE INDEX IF NOT EXISTS xid ON u (c)", "ok"},
           {"CREATE INDEX IF NOT EXISTS xb ON t (b)", "ok"},
           {"CREATE INDEX IF NOT EXISTS xb ON t (b)", "ok"},
           {"CREATE INDEX IF NOT EXISTS xw ON v (a)", "CREATE INDEX: table does not exist v"},
           {"CREATE INDEX IF NOT EXISTS xw ON t (z)", "CREATE INDEX: column does not exist: z"},
       }) {
    EXPECT_EQ(run(c.src), c.want) << c.src;
  }
  // Refused statements and IF NOT EXISTS statements that made nothing leave no call. xa, the first
  // index, shows only as createIndex2. An index on id() counts as simple, as one on a single
  // column does, while xe with its two expressions does not.
  EXPECT_EQ(takeLog(),
            "createIndex2 insertIndex2(t,xid,[id()],true,true) "
            "insertIndex2(u,xe,[c * 2 c],false,false) insertIndex2(t,xb,[b],false,true) ");
  EXPECT_TRUE(table("t").findIndexByName("xb").simple != nullptr);
  EXPECT_TRUE(table("u").findIndexByName("xe").expression != nullptr);
  // The IF NOT EXISTS statement for xa on u answered "ok" but made nothing there.
  EXPECT_TRUE(table("u").findIndexByName("xa") ? false : true);
}

TEST_F(DDL, ARefusedIndexIsNotLeftBehind) {
  // Both rows hold "x" in b, so a unique index over b, or over b + "!", meets a duplicate while it
  // is filled from the existing rows.
  ASSERT_EQ(run(R"(CREATE TABLE t (a int, b string); INSERT INTO t VALUES (1, "x"), (2, "x"))"),
            "ok");
  struct Case {
    std::string name, refused, want, plain;
  };
  for (const Case& c : std::vector<Case>{
           {"xb", "CREATE UNIQUE INDEX xb ON t (b)", "duplicate value(s): [x]",
            "CREATE INDEX xb ON t (b)"},
           {"xe", "CREATE UNIQUE INDEX xe ON t (b + \"!\")", "duplicate value(s): [x!]",
            "CREATE INDEX xe ON t (b + \"!\")"},
           {"xf", "CREATE INDEX xf ON t (blob(b))",
            "value of a complex index cannot be of blob-like type: blob", "CREATE INDEX xf ON t (a)"},
       }) {
    std::string got = run(c.refused);
    // Only the two ends of the message are compared; the wording between them is left open.
    EXPECT_TRUE(got.starts_with("CREATE INDEX: ") && got.ends_with(c.want)) << c.refused << ": "
                                                                             << got;
    EXPECT_FALSE(root_->findIndexByName(c.name)) << c.refused;
    // The name is free again, and the index made under it holds every row.
    EXPECT_EQ(run(c.plain), "ok") << c.plain;
    auto found = root_->findIndexByName(c.name);
    ASSERT_TRUE(found) << c.plain;
    // A found index has either its simple or its expression side set; xb and xf are simple here,
    // xe is not. Both lead to the same kind of tree.
    auto& x = found->second.simple ? *found->second.simple->x : *found->second.expression->x;
    auto it = x.SeekFirst();
    ASSERT_TRUE(it.has_value()) << c.plain;
    int n = 0;
    while ((*it)->Next()) ++n;
    EXPECT_EQ(n, 2) << c.plain;
  }
  // Only xe is an expression index; xb and xf went into the per-column list.
  EXPECT_EQ(table("t").indices2.size(), 1u);
}

TEST_F(DDL, DropStatements) {
  // Column a is used by xa and, through c + a, by xe; xb and xc do not mention it.
  ASSERT_EQ(run("CREATE TABLE t (a int NOT NULL, b string, c int); CREATE INDEX xa ON t (a);"
                "CREATE INDEX xb ON t (b); CREATE INDEX xe ON t (c + a); CREATE INDEX xc ON t (c)"),
            "ok");
  takeLog();
  EXPECT_EQ(run("DROP INDEX IF EXISTS nope; DROP TABLE IF EXISTS nope"), "ok");
  EXPECT_EQ(run("DROP INDEX nope"), "DROP INDEX: index nope does not exist");
  EXPECT_EQ(run("DROP TABLE nope"), "DROP TABLE: table nope does not exist");
  EXPECT_EQ(run("DROP INDEX xb"), "ok");
  EXPECT_FALSE(table("t").findIndexByName("xb"));
  // Dropping a column removes its simple index and every expression index that mentions it.
  EXPECT_EQ(run("ALTER TABLE t DROP COLUMN a"), "ok");
  // The column's own entry goes first, then its simple index, then the expression index that
  // mentions it.
  EXPECT_EQ(takeLog(),
            "deleteIndex2ByIndexName(xb) deleteColumn2(t,a) deleteIndex2ByIndexName(xa) "
            "deleteIndex2ByIndexName(xe) ");
  EXPECT_TRUE(table("t").indices2.empty());
  EXPECT_TRUE(table("t").findIndexByName("xc"));
  EXPECT_TRUE(table("t").constraints.empty());
  EXPECT_EQ(run("ALTER TABLE t DROP COLUMN a"),
            "ALTER TABLE t DROP COLUMN: column a does not exist");
  // The first statement succeeds and leaves c alone in the table, so the second is refused.
  EXPECT_EQ(run("ALTER TABLE t DROP COLUMN b; ALTER TABLE t DROP COLUMN c"),
            "ALTER TABLE t DROP COLUMN: cannot drop the only column: c");
  EXPECT_EQ(run("ALTER TABLE v DROP COLUMN c"), "ALTER TABLE: table v does not exist");

  // A dropped table's constraints are gone with it.
  ASSERT_EQ(run("CREATE TABLE w (a int NOT NULL)"), "ok");
  takeLog();
  EXPECT_EQ(run("DROP TABLE w"), "ok");
  // The index entries are cleared by table name even though w has no index.
  EXPECT_EQ(takeLog(), "deleteIndex2ByTableName(w) deleteColumn2(w,a) ");
  EXPECT_EQ(run("CREATE TABLE w (a int); INSERT INTO w VALUES (NULL)"), "ok");
}

TEST_F(DDL, AlterTableAdd) {
  ASSERT_EQ(run("CREATE TABLE c (a int); CREATE INDEX xa ON c (a); INSERT INTO c VALUES (5)"),
            "ok");
  // Refused because c already holds a row. The default added below is accepted on the same table.
  EXPECT_EQ(run("ALTER TABLE c ADD d int NOT NULL"),
            "ALTER TABLE c ADD d: cannot add constrained column to table with existing data");
  EXPECT_EQ(run("ALTER TABLE c ADD a string"), "ALTER TABLE c ADD: column a exists");
  EXPECT_EQ(run("ALTER TABLE x ADD a string"), "ALTER TABLE: table x does not exist");
  EXPECT_EQ(run("ALTER TABLE c ADD e string DEFAULT \"dflt\"; INSERT INTO c (a) VALUES (7)"), "ok");
  storage::table& t = table("c");
  EXPECT_EQ(storage::cols2meta(t.cols0), "la|se");
  // Slot 0 belongs to the row id and slot i + 1 to column i, so two columns need three slots.
  // Adding e must extend the list, or its slot would be missing.
  EXPECT_EQ(t.indices.size(), 3u);
  // The stored list of roots has grown in step: nothing for the id, the root of xa, and 0 for the
  // new column.
  EXPECT_EQ(common::Sprintf("%v", *store_->Read(t.hxroots, nullptr)),
            common::Sprintf("[<nil> %d 0]", t.indices[1]->xroot));
  std::string got;
  // Follows the chain from the head through the next handle in each record's first cell, newest
  // row first. The row with 5 was stored before e existed and reads as NULL there, since a default
  // is not applied on reading.
  for (int64_t h = t.head; h != 0;) {
    auto r = t.row(nullptr, h);
    got += common::Sprintf("%v ", r->second);
    h = (*t.row0(nullptr, h))[0].AsInt();
  }
  EXPECT_EQ(got, "[7 dflt] [5 <nil>] ");
  // An empty table takes a constrained column; TRUNCATE empties it.
  EXPECT_EQ(run("TRUNCATE TABLE c; ALTER TABLE c ADD d int NOT NULL"), "ok");
  EXPECT_EQ(run("TRUNCATE TABLE x"), "TRUNCATE TABLE: table x does not exist");
}

// The database object's way in: its execution contexts carry the catalogue and the counter.
struct envCtx : expr::execCtx {
  // Borrowed pointers, as is host; both stay null until the test has checked execData without an
  // environment.
  storage::root* root = nullptr;
  int64_t affected = 0;
  const ddlHost* host = nullptr;
};

TEST_F(DDL, ExecDataThroughTheRegisteredEnvironment) {
  auto l = parser::Compile(
      "CREATE TABLE e (a int); CREATE INDEX ea ON e (a); INSERT INTO e VALUES (1), (2);"
      "UPDATE e a = a + 1; DELETE FROM e WHERE a == 2; SELECT * FROM e");
  ASSERT_TRUE(l.has_value());
  envCtx ctx;
  // The environment is a setting outside the fixture, so it is cleared before the first check and
  // again at the end, to keep this callback from reaching other tests.
  SetDataEnv(nullptr);
  EXPECT_EQ(execData(*l->l[0], &ctx).error().Message(),
            "no database to run CREATE TABLE e (a int64);");
  SetDataEnv([](expr::execCtx* ec) -> common::Result<dataEnv> {
    // The cast is unchecked: while this callback is set, each context given to execData must
    // really be an envCtx.
    auto* c = static_cast<envCtx*>(ec);
    return dataEnv{c->root, &c->affected, c->host};
  });
  ctx.root = root_.get();
  ctx.host = &host_;
  // Stops before the last statement, the SELECT, which is not a data statement.
  for (size_t i = 0; i + 1 < l->l.size(); ++i) {
    EXPECT_TRUE(isDataStmt(l->l[i]->kind()));
    auto st = execData(*l->l[i], &ctx);
    EXPECT_TRUE(st.has_value()) << l->l[i]->String() << ": " << st.error().Message();
  }
  EXPECT_FALSE(isDataStmt(l->l.back()->kind()));
  // Two rows inserted, two updated to 2 and 3, and one deleted where a == 2 make 5; the CREATE
  // statements add nothing.
  EXPECT_EQ(ctx.affected, 5);
  EXPECT_EQ(root_->lastInsertID, 2);
  EXPECT_EQ(table("e").head != 0, true);
  SetDataEnv(nullptr);
}

}  // namespace
}  // namespace zb::stmt
