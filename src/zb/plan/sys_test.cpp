// The schema description and the virtual tables __Table, __Column and __Index over the catalogue
// on the memory back end. Constraints and defaults are entered into the stored register __Column2
// as its rows, the way the database object's DDL leaves them.

#include "zb/plan/sys.h"

#include <gtest/gtest.h>

#include "zb/mem/mem.h"
#include "zb/parser/compile.h"
#include "zb/plan/select.h"

namespace zb::plan {
namespace {

namespace vl = ::zb::value;
using storage::col;
using storage::Values;

// The last two members stay null, so constraint or default text in a test's output can only have
// come from the register's rows.
col C(int index, std::string name, int typ) {
  return col{index, std::move(name), typ, nullptr, nullptr};
}

// Gives each test a fresh memory store and catalogue root and connects them to the planner through
// the plan environment. Tests build tables straight on the root with create and column2, then
// compile, plan and run SELECT text with query, so no DDL statement and no database object is
// involved.
class SysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = mem::newMemStorage();
    ASSERT_TRUE(m);
    store_ = *m;
    auto r = storage::newRoot(store_.get());
    ASSERT_TRUE(r) << r.error().Message();
    root_ = *r;
    // The environment is handed out as raw pointers to the fixture's members, so it is usable only
    // while the fixture lives.
    SetPlanEnv([this](execCtx*) -> common::Result<planEnv> {
      return planEnv{root_.get(), &mu_, &exists_};
    });
  }
  // The installed function captured this; left in place, it would reach a destroyed fixture if a
  // plan asked for its environment later.
  void TearDown() override { SetPlanEnv(nullptr); }

  // Creates the table and adds its rows in one transaction. The checks are EXPECT_ because
  // GoogleTest's ASSERT_ macros return without a value and cannot be used in a function that
  // returns one. The result is a plain pointer, null when creation failed; the catalogue root
  // keeps the table alive.
  storage::table* create(const std::string& name, std::vector<col> cols,
                         const std::vector<Values>& rows = {}) {
    EXPECT_TRUE(store_->BeginTransaction());
    auto t = root_->createTable(name, std::move(cols));
    EXPECT_TRUE(t) << t.error().Message();
    for (const auto& r : rows) {
      auto id = (*t)->addRecord(&ctx_, r);
      EXPECT_TRUE(id) << id.error().Message();
    }
    EXPECT_TRUE(store_->Commit());
    return t ? t->get() : nullptr;
  }

  // The register with one row per (table, column, NOT NULL, constraint text, default text).
  void column2(
      const std::vector<std::tuple<std::string, std::string, bool, std::string, std::string>>&
          rows) {
    std::vector<Values> vs;
    // The tuple's order is the order of the five columns created below; the two must change
    // together.
    for (const auto& [t, c, nn, k, d] : rows) {
      vs.push_back({Value::String(t), Value::String(c), Value::Bool(nn), Value::String(k),
                    Value::String(d)});
    }
    // The field names must be spelled as readColumn2 looks them up, or describe fails with
    // "unknown field".
    create("__Column2",
           {C(0, "TableName", vl::qString), C(1, "Name", vl::qString), C(2, "NotNull", vl::qBool),
            C(3, "ConstraintExpr", vl::qString), C(4, "DefaultExpr", vl::qString)},
           vs);
  }

  // Plans the first statement only. An EXPLAIN is unwrapped to the statement inside it, and the
  // cast is unchecked, so the text must hold a SELECT.
  common::Result<PlanRef> plan(const std::string& sql) {
    auto l = TRY(parser::Compile(sql));
    stmt::StmtRef s = l.l.at(0);
    if (s->kind() == stmt::Kind::explain) s = static_cast<const stmt::explainStmt&>(*s).s;
    return planSelect(static_cast<const stmt::selectStmt&>(*s), &ctx_);
  }

  // The rows as "id:v|v|v" (id the running count, or "-" for none), or "error: <text>".
  std::vector<std::string> query(const std::string& sql, int stopAfter = -1) {
    std::vector<std::string> out;
    auto p = plan(sql);
    if (!p) return {"error: " + p.error().Message()};
    int n = 0;
    auto s = (*p)->Do(&ctx_, [&](const RowID& id, const Values& row) -> common::Result<bool> {
      // Counted before the test below, so stopAfter = 1 answers false on the very first row; a
      // negative stopAfter never stops.
      n++;
      std::string line = std::holds_alternative<int64_t>(id)
                             ? std::to_string(std::get<int64_t>(id)) + ":"
                             : std::string("-:");
      for (size_t i = 0; i < row.size(); i++) line += (i ? "|" : "") + row[i].String();
      out.push_back(line);
      return stopAfter < 0 || n < stopAfter;
    });
    // A failure during the run is appended after the rows already delivered, so a test sees both;
    // a failure in planning gives the error alone.
    if (!s) out.push_back("error: " + s.error().Message());
    return out;
  }

  // Only plans the statement and prints the plan; Do is never called, so the output does not
  // depend on the rows.
  std::string explain(const std::string& sql) {
    auto p = plan(sql);
    if (!p) return "error: " + p.error().Message();
    indentWriter w;
    (*p)->explain(w);
    return w.String();
  }

  using rows = std::vector<std::string>;
  // Members are destroyed in reverse order, so root_, built over a raw pointer to the store, goes
  // before store_. Keep store_ declared first.
  std::shared_ptr<mem::mem> store_;
  std::shared_ptr<storage::root> root_;
  std::shared_mutex mu_;
  std::unordered_map<const void*, bool> exists_;
  execCtx ctx_;
};

TEST_F(SysTest, EmptyDatabaseHasNoRows) {
  for (const char* t : {"__Table", "__Column", "__Index"}) {
    EXPECT_EQ(query(std::string("SELECT * FROM ") + t), rows{}) << t;
  }
  // describe is also called directly, to show that a catalogue without tables, and so without the
  // register, gives an empty description and not an error.
  auto d = describe(*root_, &ctx_);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->Tables.empty());
  EXPECT_TRUE(d->Indices.empty());
}

TEST_F(SysTest, DescriptionWithoutRegister) {
  create("t", {C(0, "a", vl::qInt64), C(1, "b", vl::qString)});
  auto d = describe(*root_, &ctx_);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Tables.size(), 1u);
  EXPECT_EQ(d->Tables[0].Name, "t");
  ASSERT_EQ(d->Tables[0].Columns.size(), 2u);
  const char* names[] = {"a", "b"};
  const char* types[] = {"int64", "string"};
  for (int i = 0; i < 2; i++) {
    const ColumnInfo& c = d->Tables[0].Columns[i];
    EXPECT_EQ(c.Name, names[i]);
    EXPECT_EQ(c.Type.String(), types[i]);
    EXPECT_FALSE(c.NotNull);
    EXPECT_EQ(c.Constraint, "");
    EXPECT_EQ(c.Default, "");
  }
  // With no register rows the options are empty, so each column is just its name and type.
  EXPECT_EQ(query("SELECT Schema FROM __Table"), rows{"1:CREATE TABLE t (a int64, b string);"});
}

TEST_F(SysTest, TypeString) {
  EXPECT_EQ(Type{vl::qInt64}.String(), "int64");
  EXPECT_EQ(Type{vl::qBigRat}.String(), "bigrat");
  // Neither 0 nor '?' is a column type code, and both must give "" and not fail.
  EXPECT_EQ(Type{0}.String(), "");
  EXPECT_EQ(Type{'?'}.String(), "");
}

// The constraint and default texts come from the register, whatever the catalogue holds. A filter
// over a virtual table hands on its running ids (__Column2 is the first table in name order).
TEST_F(SysTest, SchemaFromRegister) {
  create("t", {C(0, "a", vl::qInt64), C(1, "b", vl::qInt64), C(2, "c", vl::qString)});
  create("u", {C(0, "x", vl::qFloat64)});
  // The rows cover NOT NULL alone, a default alone and all three together. The last one names a
  // column that u does not have and must leave u's schema text unchanged.
  column2({{"t", "a", true, "", ""},
           {"t", "b", false, "", "7"},
           {"t", "c", true, "c != \"\"", "\"n\""},
           {"u", "nosuch", true, "", ""}});
  // For c the pieces " NOT NULL", the constraint text with a leading space and " DEFAULT " with
  // its text are joined in that order. The ids are 2 and 3 because "_" sorts before lower-case
  // letters, which makes __Column2 row 1.
  EXPECT_EQ(query("SELECT Name, Schema FROM __Table WHERE Name == \"t\" || Name == \"u\""),
            (rows{"2:t|CREATE TABLE t (a int64 NOT NULL, b int64 DEFAULT 7, c string NOT NULL "
                  "c != \"\" DEFAULT \"n\");",
                  "3:u|CREATE TABLE u (x float64);"}));
  // The register is a stored table and describes itself.
  EXPECT_EQ(query("SELECT Schema FROM __Table WHERE Name == \"__Column2\""),
            rows{"1:CREATE TABLE __Column2 (TableName string, Name string, NotNull bool, "
                 "ConstraintExpr string, DefaultExpr string);"});
}

TEST_F(SysTest, ColumnsNumberedPerTableIdsRunOn) {
  create("a", {C(0, "p", vl::qInt64), C(1, "q", vl::qBool)});
  create("b", {C(0, "r", vl::qBlob)});
  // Column r is the first of its table but the third row overall: Ordinal restarts at 1 in b while
  // the id counts on.
  EXPECT_EQ(query("SELECT * FROM __Column"),
            (rows{"1:a|1|p|int64", "2:a|2|q|bool", "3:b|1|r|blob"}));
  // A consumer that stops gets one call; the running id is the row's.
  EXPECT_EQ(query("SELECT * FROM __Column", 1), rows{"1:a|1|p|int64"});
}

TEST_F(SysTest, Indices) {
  storage::table* t = create("t", {C(0, "a", vl::qInt64), C(1, "b", vl::qString)});
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(store_->BeginTransaction());
  // Column -1 stands for the row id and lands in slot 0; column 1 lands in slot 2. Slot 1, for
  // column a, stays empty and must not show up as an index.
  ASSERT_TRUE(t->addIndex(true, "tid", -1));
  ASSERT_TRUE(t->addIndex(false, "tb", 1));
  auto e1 = parser::CompileExpr("a + 1");
  auto e2 = parser::CompileExpr("b");
  auto e3 = parser::CompileExpr("a * 2");
  ASSERT_TRUE(e1 && e2 && e3);
  auto x1 = t->addIndex2(&ctx_, false, "tx1", {*e1, *e2});
  ASSERT_TRUE(x1) << x1.error().Message();
  auto x2 = t->addIndex2(&ctx_, true, "tx2", {*e3});
  ASSERT_TRUE(x2) << x2.error().Message();
  ASSERT_TRUE(store_->Commit());

  auto d = describe(*root_, &ctx_);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Indices.size(), 4u);
  struct Want {
    std::string name, column;
    bool unique;
    std::vector<std::string> exprs;
  };
  // Indices on a column or the row id come in slot order, so tid precedes tb although its name
  // sorts after it; the indices on expressions follow in name order.
  const Want want[] = {{"tid", "id()", true, {"id()"}},
                       {"tb", "b", false, {"b"}},
                       {"tx1", "", false, {"a + 1", "b"}},
                       {"tx2", "", true, {"a * 2"}}};
  for (size_t i = 0; i < 4; i++) {
    const IndexInfo& x = d->Indices[i];
    EXPECT_EQ(x.Name, want[i].name);
    EXPECT_EQ(x.Table, "t");
    EXPECT_EQ(x.Column, want[i].column);
    EXPECT_EQ(x.Unique, want[i].unique);
    EXPECT_EQ(x.ExpressionList, want[i].exprs) << x.Name;
  }
  // tx1 and tx2 have an empty ColumnName, since their expressions are not part of the row.
  EXPECT_EQ(query("SELECT * FROM __Index"),
            (rows{"1:t|id()|tid|true", "2:t|b|tb|false", "3:t||tx1|false", "4:t||tx2|true"}));
}

TEST_F(SysTest, ExplainAndJoins) {
  // One stored row and one column: the join with __Column below then has exactly 1 x 1 rows.
  create("t", {C(0, "a", vl::qInt64)}, {{Value::Int64(1)}});
  EXPECT_EQ(explain("SELECT * FROM __Index"),
            "┌Iterate all rows of table \"__Index\"\n"
            "└Output field names [\"TableName\" \"ColumnName\" \"Name\" \"IsUnique\"]\n");
  // A virtual table joins like a stored one and is not framed as a virtual table.
  EXPECT_EQ(explain("SELECT * FROM t, __Table"),
            "┌Compute Cartesian product of\n"
            "│   ┌Iterate all rows of table \"t\"\n"
            "│   └Output field names [\"a\"]\n"
            "│   ┌Iterate all rows of table \"__Table\"\n"
            "│   └Output field names [\"Name\" \"Schema\"]\n"
            "└Output field names [\"t.a\" \"__Table.Name\" \"__Table.Schema\"]\n");
  // The joined row carries no integer id, hence the "-", although both inputs number their rows.
  EXPECT_EQ(query("SELECT t.a, c.Name FROM t, __Column AS c"), rows{"-:1|a"});
  // __Column2 is a stored table, not a virtual one, and this test never creates it, so the query
  // gives an error where __Column would give rows.
  EXPECT_EQ(query("SELECT * FROM __Column2"), rows{"error: table __Column2 does not exist"});
}

}  // namespace
}  // namespace zb::plan
