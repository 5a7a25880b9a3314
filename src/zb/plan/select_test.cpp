// SELECT planning and the plan nodes over the catalogue on the memory back end: statements are
// compiled from SQL text, planned with planSelect and run or explained. Tables and rows are made
// through the catalogue directly.

#include "zb/plan/select.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "zb/file/file.h"
#include "zb/file/temp.h"
#include "zb/mem/mem.h"
#include "zb/parser/compile.h"
#include "zb/plan/index.h"
#include "zb/plan/scan.h"

namespace zb::plan {
namespace {

namespace fs = std::filesystem;
namespace vl = ::zb::value;
namespace st = ::zb::storage;
using storage::col;
using storage::Values;

col C(int index, std::string name, int typ) {
  return col{index, std::move(name), typ, nullptr, nullptr};
}

// The memory back end with temporary tables in files from a maker of the test's choosing, as the
// database file back end makes them.
class fileTempStore final : public st::storage {
 public:
  fileTempStore(std::shared_ptr<mem::mem> m, file::TempFileMaker maker)
      : m_(std::move(m)), maker_(std::move(maker)) {}
  bool Acid() const override { return false; }
  common::Status BeginTransaction() override { return m_->BeginTransaction(); }
  common::Status Close() override { return m_->Close(); }
  common::Status Commit() override { return m_->Commit(); }
  common::Result<int64_t> Create(Values& data) override { return m_->Create(data); }
  common::Result<std::pair<int64_t, std::shared_ptr<st::btreeIndex>>> CreateIndex(
      bool unique) override {
    return m_->CreateIndex(unique);
  }
  common::Result<std::shared_ptr<st::temp>> CreateTemp(bool asc) override {
    return file::newFileTemp(maker_, asc);
  }
  common::Status Delete(int64_t h, const std::vector<col>& blobCols) override {
    return m_->Delete(h, blobCols);
  }
  common::Result<int64_t> ID() override { return m_->ID(); }
  std::string Name() const override { return m_->Name(); }
  common::Result<std::shared_ptr<st::btreeIndex>> OpenIndex(bool unique, int64_t handle) override {
    return m_->OpenIndex(unique, handle);
  }
  common::Result<Values> Read(int64_t h, const std::vector<col>* cols) override {
    return m_->Read(h, cols);
  }
  common::Status ResetID() override { return m_->ResetID(); }
  common::Status Rollback() override { return m_->Rollback(); }
  common::Status Update(int64_t h, Values& data) override { return m_->Update(h, data); }
  common::Status UpdateRow(int64_t h, const std::vector<col>& blobCols, Values& data) override {
    return m_->UpdateRow(h, blobCols, data);
  }
  common::Result<int64_t> Verify() override { return m_->Verify(); }

 private:
  std::shared_ptr<mem::mem> m_;
  file::TempFileMaker maker_;
};

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_plan_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto m = mem::newMemStorage();
    ASSERT_TRUE(m);
    store_ = std::make_shared<fileTempStore>(*m, [this](std::string_view, std::string_view prefix) {
      return file::TempFile(dir_, prefix);
    });
    auto r = storage::newRoot(store_.get());
    ASSERT_TRUE(r) << r.error().Message();
    root_ = *r;
    SetPlanEnv([this](execCtx*) -> common::Result<planEnv> {
      return planEnv{root_.get(), &mu_, &exists_};
    });
  }
  void TearDown() override {
    SetPlanEnv(nullptr);
    fs::remove_all(dir_);
  }

  storage::table* create(const std::string& name, std::vector<col> cols,
                         const std::vector<Values>& rows,
                         const std::vector<std::pair<std::string, int>>& indices = {}) {
    EXPECT_TRUE(store_->BeginTransaction());
    auto t = root_->createTable(name, std::move(cols));
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return nullptr;
    for (const auto& [xname, colIndex] : indices) {
      auto x = (*t)->addIndex(false, xname, colIndex);
      EXPECT_TRUE(x) << x.error().Message();
    }
    for (const auto& r : rows) {
      auto id = (*t)->addRecord(&ctx_, r);
      EXPECT_TRUE(id) << id.error().Message();
    }
    EXPECT_TRUE(store_->Commit());
    return t->get();
  }

  // t(a int64, b string) with (1, "x"), (2, "y"), (3, "z") added in that order.
  void makeT() {
    create("t", {C(0, "a", vl::qInt64), C(1, "b", vl::qString)},
           {{Value::Int64(1), Value::String("x")},
            {Value::Int64(2), Value::String("y")},
            {Value::Int64(3), Value::String("z")}});
  }

  // n(c int64, d int64) with (1, 10), (2, 20), (11, 30), (12, 40), an index nx on c when asked.
  void makeN(bool indexed) {
    std::vector<std::pair<std::string, int>> x;
    if (indexed) x.push_back({"nx", 0});
    create("n", {C(0, "c", vl::qInt64), C(1, "d", vl::qInt64)},
           {{Value::Int64(1), Value::Int64(10)},
            {Value::Int64(2), Value::Int64(20)},
            {Value::Int64(11), Value::Int64(30)},
            {Value::Int64(12), Value::Int64(40)}},
           x);
  }

  common::Result<PlanRef> plan(const std::string& sql) {
    auto l = TRY(parser::Compile(sql));
    if (l.l.size() != 1) return common::Fail("one statement expected");
    stmt::StmtRef s = l.l[0];
    if (s->kind() == stmt::Kind::explain) s = static_cast<const stmt::explainStmt&>(*s).s;
    if (s->kind() != stmt::Kind::select) return common::Fail("SELECT expected");
    // Each statement runs in an execution of its own, as in the database: answers of EXISTS
    // sub-selects are kept by the sub-select's address, which a later statement may reuse.
    exists_.clear();
    return planSelect(static_cast<const stmt::selectStmt&>(*s), &ctx_);
  }

  // The rows of a query as "v|v|v", or "error: <text>".
  std::vector<std::string> query(const std::string& sql, std::vector<Value> args = {},
                                 int stopAfter = -1, int* calls = nullptr) {
    ctx_.arg = std::move(args);
    std::vector<std::string> out;
    auto p = plan(sql);
    if (!p) return {"error: " + p.error().Message()};
    int n = 0;
    auto s = (*p)->Do(&ctx_, [&](const RowID&, const Values& row) -> common::Result<bool> {
      n++;
      std::string line;
      for (size_t i = 0; i < row.size(); i++) {
        Value v = TRY(vl::expand1(row[i]));
        line += (i ? "|" : "") + v.String();
      }
      out.push_back(line);
      return stopAfter < 0 || n < stopAfter;
    });
    if (calls) *calls = n;
    if (!s) out.push_back("error: " + s.error().Message());
    return out;
  }

  std::string explain(const std::string& sql, std::vector<Value> args = {}) {
    ctx_.arg = std::move(args);
    auto p = plan(sql);
    if (!p) return "error: " + p.error().Message();
    indentWriter w;
    (*p)->explain(w);
    return w.String();
  }

  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().string());
    return out;
  }

  using rows = std::vector<std::string>;
  std::string dir_;
  std::shared_ptr<fileTempStore> store_;
  std::shared_ptr<storage::root> root_;
  std::shared_mutex mu_;
  std::unordered_map<const void*, bool> exists_;
  execCtx ctx_;
};

TEST_F(SelectTest, OneSource) {
  makeT();
  struct Case {
    std::string sql;
    rows want;
  };
  const Case cases[] = {
      {"SELECT * FROM t", {"3|z", "2|y", "1|x"}},
      {"SELECT b, a FROM t", {"z|3", "y|2", "x|1"}},
      {"SELECT a FROM t LIMIT 2 OFFSET 1", {"2", "1"}},
      {"SELECT 1 FROM t", {"1", "1", "1"}},
      {"SELECT a * 10 AS x, id() FROM t WHERE a != 2", {"30|3", "10|1"}},
      {"SELECT x FROM t", {"error: unknown field x"}},
      {"SELECT a + x + y FROM t", {"error: unknown field x"}},
      {"SELECT * FROM nosuch", {"error: table nosuch does not exist"}},
      {"SELECT 1 + 2 AS x WHERE false", {"3"}},
      {"SELECT v FROM (SELECT a AS v FROM t;) AS s", {"3", "2", "1"}},
      {"SELECT x.a FROM t AS x", {"error: unknown field x.a"}},
      {"SELECT * FROM t WHERE y > 1 && a > 1", {"error: unknown field y"}},
      // The first missing name of the text, not one found earlier inside it.
      {"SELECT * FROM t WHERE xy < x", {"error: unknown field xy"}},
      {"SELECT * FROM t WHERE \"x\" == y + x", {"error: unknown field y"}},
      {"SELECT * FROM t WHERE a",
       {"error: invalid boolean expression %!s(int64=3) (value of type int64)"}},
      {"SELECT a FROM t LIMIT 0", {}},
      {"SELECT a FROM t LIMIT 1.5",
       {"error: non-integer used in LIMIT or OFFSET: 1.5 (value of type idealFloat)"}},
      {"SELECT a FROM t LIMIT -1",
       {"error: invalid LIMIT or OFFSET value -1 (must be non-negative)"}},
      {"SELECT a FROM t WHERE false LIMIT -1", {}},
      {"SELECT a FROM t, t", {"error: t, t: duplicate name t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.want) << c.sql;
  // A condition that is NULL for a row drops the row.
  create("w", {C(0, "p", vl::qBool), C(1, "q", vl::qInt64)},
         {{Value::Bool(true), Value::Int64(1)},
          {Value(), Value::Int64(2)},
          {Value::Bool(false), Value::Int64(3)}});
  EXPECT_EQ(query("SELECT q FROM w WHERE p"), rows{"1"});
  EXPECT_EQ(query("SELECT q FROM w WHERE !p"), rows{"3"});
  // A condition on a column the table lacks fails when it is planned, not on the first row.
  create("e", {C(0, "k", vl::qInt64)}, {});
  for (std::string where : {"x > 1", "x IS NULL", "x", "!x"}) {
    EXPECT_EQ(query("SELECT * FROM e WHERE " + where), rows{"error: unknown field x"}) << where;
  }
}

// Of several unknown names the error names the one written first, found as a whole name: not
// inside a longer or qualified name, a function's name or a text literal written before it.
TEST_F(SelectTest, UnknownFieldNamesTheFirstWrittenName) {
  makeT();
  struct Case {
    std::string sql, name;
  };
  const Case cases[] = {
      {"SELECT xa, x FROM t", "xa"},
      {"SELECT ab + z, b FROM (SELECT a AS ab FROM t;)", "z"},
      {"SELECT a + zz, z FROM t", "zz"},
      {"SELECT \"q\" + r, q FROM t", "r"},
      {"SELECT len(b) + w, len FROM t", "w"},
      {"SELECT t.a + y, a FROM t", "t.a"},
      {"SELECT x.b + b, x FROM t", "x.b"},
      {"SELECT * FROM t ORDER BY a + zz, z", "zz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query(c.sql), rows{"error: unknown field " + c.name}) << c.sql;
  }
}

TEST_F(SelectTest, LimitAndOffsetCountRowsThatReachThem) {
  makeN(false);
  EXPECT_EQ(query("SELECT c FROM n LIMIT 1 OFFSET 2"), rows{"2"});
  EXPECT_EQ(query("SELECT c FROM n LIMIT $1", {Value()}), rows{});
  EXPECT_EQ(query("SELECT c FROM n OFFSET $1", {Value()}), rows{});
  EXPECT_EQ(query("SELECT c FROM n LIMIT $1 OFFSET $2", {Value::IdealInt(2), Value::IdealInt(1)}),
            (rows{"11", "2"}));
  int calls = 0;
  EXPECT_EQ(query("SELECT * FROM n", {}, 1, &calls), rows{"12|40"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(query("SELECT * FROM n ORDER BY c", {}, 1, &calls), rows{"1|10"});
  EXPECT_EQ(calls, 1);
}

TEST_F(SelectTest, ExplainOfScansFiltersAndFields) {
  makeN(false);
  EXPECT_EQ(explain("SELECT * FROM n WHERE d > 1"),
            "┌Iterate all rows of table \"n\"\n"
            "└Output field names [\"c\" \"d\"]\n"
            "┌Filter on d > 1\n"
            "│Possibly useful indices\n"
            "│CREATE INDEX xn_d ON n(d);\n"
            "└Output field names [\"c\" \"d\"]\n");
  // The same hint twice prints one line; id() makes the name xn_id.
  EXPECT_EQ(explain("SELECT * FROM n WHERE d > 1 && d < 5 && id() > 2"),
            "┌Iterate all rows of table \"n\"\n"
            "└Output field names [\"c\" \"d\"]\n"
            "┌Filter on d > 1 && d < 5 && id() > 2\n"
            "│Possibly useful indices\n"
            "│CREATE INDEX xn_d ON n(d);\n"
            "│CREATE INDEX xn_id ON n(id());\n"
            "└Output field names [\"c\" \"d\"]\n");
  EXPECT_EQ(explain("SELECT 1 FROM n"),
            "┌Iterate all rows of table \"n\"\n"
            "└Output field names []\n"
            "┌Evaluate 1 as \"\",\n"
            "└Output field names [\"\"]\n");
  EXPECT_EQ(explain("SELECT 1, 2 AS two"),
            "┌Selects values from dummy table\n└Output field names [\"\" \"\"]\n");
  EXPECT_EQ(explain("SELECT c AS x FROM n LIMIT 2 OFFSET 1"),
            "┌Iterate all rows of table \"n\"\n"
            "└Output field names [\"c\" \"d\"]\n"
            "┌Evaluate c as \"x\",\n"
            "└Output field names [\"x\"]\n"
            "┌Skip first 1 records\n"
            "└Output field names [\"x\"]\n"
            "┌Pass first 2 records\n"
            "└Output field names [x]\n");
  EXPECT_EQ(hintIndexName("t(c)"), "t_c");
  EXPECT_EQ(hintIndexName("t(id())"), "t_id");
  EXPECT_EQ(hintIndexName("a__b(c-d)"), "a_b_c_d");
}

TEST_F(SelectTest, DamagedRowRecordFailsTheScan) {
  makeT();
  storage::table& t = *root_->tables.at("t");
  ASSERT_TRUE(store_->BeginTransaction());
  Values bad{Value::String("x"), Value::Int64(3), Value::Int64(3), Value::String("z")};
  ASSERT_TRUE(store_->Update(t.head, bad));
  ASSERT_TRUE(store_->Commit());
  const std::string want = common::Sprintf("error: corrupted DB: row record %d of table t", t.head);
  EXPECT_EQ(query("SELECT * FROM t"), rows{want});
  EXPECT_EQ(query("SELECT 1 FROM t"), rows{want});
}

TEST_F(SelectTest, IndexRangesFromWhere) {
  makeN(true);
  EXPECT_EQ(query("SELECT c FROM n WHERE c > 1 && c < 10"), rows{"2"});
  EXPECT_EQ(explain("SELECT * FROM n WHERE c > 1 && c < 10"),
            "┌Iterate all rows of table \"n\" using index \"nx\" where c > 1 && c < 10\n"
            "└Output field names [\"c\" \"d\"]\n");
  EXPECT_EQ(explain("SELECT * FROM n WHERE c > 5 && c < 5"),
            "┌Iterate no rows\n└Output field names [\"c\" \"d\"]\n");
  EXPECT_EQ(explain("SELECT * FROM n WHERE c BETWEEN 1 AND 5"),
            "┌Iterate all rows of table \"n\" using index \"nx\" where c >= 1 && c <= 5\n"
            "└Output field names [\"c\" \"d\"]\n");
  EXPECT_EQ(explain("SELECT * FROM n WHERE $1 < c", {Value::IdealInt(3)}),
            "┌Iterate all rows of table \"n\" using index \"nx\" where c > 3\n"
            "└Output field names [\"c\" \"d\"]\n");
  // A conjunct the index cannot take stays in a filter over the index scan.
  EXPECT_EQ(explain("SELECT * FROM n WHERE c >= 2 && d < 35 && c != 11"),
            "┌Iterate all rows of table \"n\" using index \"nx\" where c >= 2\n"
            "└Output field names [\"c\" \"d\"]\n"
            "┌Filter on d < 35 && c != 11\n"
            "└Output field names [\"c\" \"d\"]\n");
  EXPECT_EQ(query("SELECT c FROM n WHERE c >= 2 && d < 35 && c != 11"), rows{"2"});
  EXPECT_EQ(explain("SELECT * FROM n ORDER BY d DESC LIMIT 2 OFFSET 1"),
            "┌Iterate all rows of table \"n\"\n"
            "└Output field names [\"c\" \"d\"]\n"
            "┌Order descending by d,\n"
            "└Output field names [\"c\" \"d\"]\n"
            "┌Skip first 1 records\n"
            "└Output field names [\"c\" \"d\"]\n"
            "┌Pass first 2 records\n"
            "└Output field names [c d]\n");
  EXPECT_EQ(query("SELECT * FROM n ORDER BY d DESC LIMIT 2 OFFSET 1"), (rows{"11|30", "2|20"}));
  EXPECT_EQ(query("SELECT c FROM n ORDER BY d"), rows{"error: unknown field d"});
  // Under the test switch an index name in FROM reads the index's values.
  EXPECT_EQ(query("SELECT * FROM nx"), rows{"error: table nx does not exist"});
  TEST_setIsTesting(true);
  EXPECT_EQ(query("SELECT * FROM nx"), (rows{"1", "2", "11", "12"}));
  EXPECT_EQ(explain("SELECT * FROM nx"),
            "┌Iterate all values of index \"nx\"\n└Output field names N/A\n");
  TEST_setIsTesting(false);
}

// A condition offered to a filter node whose source answers it with an index scan: the filter
// stays over the scan, so the rows meet both conditions.
TEST_F(SelectTest, FilterOverAnIndexScanKeepsItsCondition) {
  makeN(true);
  const std::string sub = "(SELECT * FROM n WHERE d > 15;)";
  EXPECT_EQ(query("SELECT c FROM " + sub + " WHERE c < 12"), (rows{"2", "11"}));
  EXPECT_EQ(query("SELECT c FROM " + sub + " WHERE c > 1 && c <= 11"), (rows{"2", "11"}));
  EXPECT_EQ(query("SELECT c FROM " + sub + " WHERE c < 2"), rows{});
  EXPECT_EQ(explain("SELECT * FROM " + sub + " WHERE c < 12"),
            "┌Iterate all rows of table \"n\" using index \"nx\" where c < 12\n"
            "└Output field names [\"c\" \"d\"]\n"
            "┌Filter on d > 15\n"
            "│Possibly useful indices\n"
            "│CREATE INDEX xn_d ON n(d);\n"
            "└Output field names [\"c\" \"d\"]\n");
}

TEST_F(SelectTest, IndexScanKinds) {
  // c holds NULL, NULL, 3, 5, 5, 6, 7 (inserted in a shuffled order); b is a bool with NULLs.
  std::vector<Values> data;
  const std::vector<std::pair<std::optional<int64_t>, std::optional<bool>>> vals = {
      {5, true},  {std::nullopt, false}, {7, std::nullopt}, {3, true},
      {6, false}, {std::nullopt, true},  {5, false}};
  for (const auto& [c, b] : vals) {
    data.push_back({c ? Value::Int64(*c) : Value(), b ? Value::Bool(*b) : Value()});
  }
  create("s", {C(0, "c", vl::qInt64), C(1, "b", vl::qBool)}, data, {{"sc", 0}, {"sb", 1}});
  struct Case {
    std::string where;
    std::string want;  // the c values in output order
    int kind;
  };
  const Case cases[] = {
      {"c == 5", "5 5", indexEq},
      {"c > 5", "6 7", indexGt},
      {"c >= 5", "5 5 6 7", indexGe},
      {"c < 6", "3 5 5", indexLt},
      {"c <= 5", "3 5 5", indexLe},
      {"c != 5", "3 6 7", indexNe},
      {"c IS NULL", "<nil> <nil>", indexIsNull},
      {"c IS NOT NULL", "3 5 5 6 7", indexIsNotNull},
      {"c >= 5 && c <= 6", "5 5 6", indexIntervalCC},
      {"c >= 5 && c < 7", "5 5 6", indexIntervalCO},
      {"c > 5 && c <= 7", "6 7", indexIntervalOC},
      {"c > 3 && c < 7", "5 5 6", indexIntervalOO},
      {"c > 1 && c < 5", "3", indexIntervalOO},
      {"c >= 5 && c <= 5", "5 5", indexEq},
      {"c != 5 && c > 5", "6 7", indexGt},
      {"b", "5 3 <nil>", indexTrue},
      {"!b", "<nil> 6 5", indexFalse},
  };
  for (const auto& c : cases) {
    auto p = plan("SELECT c FROM s WHERE " + c.where);
    ASSERT_TRUE(p) << c.where << ": " << p.error().Message();
    std::string got;
    for (const auto& r : query("SELECT c FROM s WHERE " + c.where))
      got += (got.empty() ? "" : " ") + r;
    EXPECT_EQ(got, c.want) << c.where;
    indentWriter w;
    (*p)->explain(w);
    EXPECT_NE(w.String().find("using index"), std::string::npos) << c.where << "\n" << w.String();
  }
  // Conditions that prove the range empty.
  for (std::string where :
       {"c > 5 && c < 5", "c == 5 && c > 7", "b && !b", "c >= 5 && c == 4", "c >= 5 && c < 5",
        "c > 5 && c <= 5", "c <= 5 && c > 5", "c < 5 && c > 5"}) {
    EXPECT_EQ(explain("SELECT * FROM s WHERE " + where),
              "┌Iterate no rows\n└Output field names [\"c\" \"b\"]\n")
        << where;
    EXPECT_EQ(query("SELECT * FROM s WHERE " + where), rows{}) << where;
  }
  // A != of the open bound is implied by the range: the range stays, with no filter over it. A
  // != alone is a range of its own.
  for (const auto& [where, range] : std::vector<std::pair<std::string, std::string>>{
           {"c > 5 && c != 5", "c > 5"}, {"c < 5 && c != 5", "c < 5"}, {"c != 5", "c != 5"}}) {
    EXPECT_EQ(explain("SELECT * FROM s WHERE " + where),
              "┌Iterate all rows of table \"s\" using index \"sc\" where " + range +
                  "\n└Output field names [\"c\" \"b\"]\n")
        << where;
  }
  // Only a bool column, bare or under !, is tested by its index; any other stays a filter.
  EXPECT_EQ(explain("SELECT * FROM s WHERE c"),
            "┌Iterate all rows of table \"s\"\n"
            "└Output field names [\"c\" \"b\"]\n"
            "┌Filter on c\n"
            "└Output field names [\"c\" \"b\"]\n");
  EXPECT_EQ(query("SELECT * FROM s WHERE c"),
            rows{"error: invalid boolean expression %!s(int64=5) (value of type int64)"});
  EXPECT_EQ(explain("SELECT * FROM s WHERE -b").find("using index"), std::string::npos);
  EXPECT_EQ(explain("SELECT * FROM s WHERE !b"),
            "┌Iterate all rows of table \"s\" using index \"sb\" where !b\n"
            "└Output field names [\"c\" \"b\"]\n");
}

// Every narrowing of a range by a further comparison must leave exactly the rows a plain scan
// gives: each kind of range (those reached by two conditions too, with the bound a != left
// behind) against each operator, at and around both bounds.
TEST_F(SelectTest, NarrowedRangesAnswerAsAPlainScan) {
  std::vector<Values> data;
  for (int64_t v : {0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8}) data.push_back({Value::Int64(v)});
  data.push_back({Value()});
  data.push_back({Value()});
  create("ix", {C(0, "c", vl::qInt64)}, data, {{"ixc", 0}});
  create("px", {C(0, "c", vl::qInt64)}, data);
  const char* ranges[] = {
      "c == 4",
      "c >= 2",
      "c > 2",
      "c <= 6",
      "c < 6",
      "c != 4",
      "c >= 2 && c <= 6",
      "c >= 2 && c < 6",
      "c > 2 && c <= 6",
      "c > 2 && c < 6",
      "c != 4 && c < 6",
      "c != 4 && c > 2",
      "c != 4 && c >= 4",
      "c != 4 && c <= 4",
      "c <= 6 && c >= 6",
      "c >= 2 && c != 2",
  };
  auto sorted = [](rows r) {
    std::sort(r.begin(), r.end());
    return r;
  };
  for (const char* range : ranges) {
    for (const char* op : {"<", "<=", "==", ">=", ">", "!="}) {
      for (int v = 1; v <= 7; v++) {
        const std::string where = common::Sprintf(" WHERE %s && c %s %d", range, op, v);
        EXPECT_EQ(sorted(query("SELECT c FROM ix" + where)),
                  sorted(query("SELECT c FROM px" + where)))
            << where;
        // The range took the first conditions: the table is not read row by row.
        EXPECT_EQ(explain("SELECT c FROM ix" + where).find("table \"ix\"\n"), std::string::npos)
            << where;
      }
    }
  }
}

TEST_F(SelectTest, RowIDShortcuts) {
  makeN(false);
  const std::string none = "┌Iterate no rows\n└Output field names [\"c\" \"d\"]\n";
  const std::string all = "┌Iterate all rows of table \"n\"\n└Output field names [\"c\" \"d\"]\n";
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() < 1"), none);
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() == 0"), none);
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() <= 0"), none);
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() IS NULL"), none);
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() > 0"), all);
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() >= 1"), all);
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() != 0"), all);
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() IS NOT NULL"), all);
  EXPECT_EQ(explain("SELECT * FROM n WHERE id() < 1 ORDER BY c"), none);
  EXPECT_EQ(query("SELECT * FROM n WHERE id() < 1"), rows{});
  EXPECT_EQ(query("SELECT c FROM n WHERE id() >= 2"), (rows{"12", "11", "2"}));
  // One past each shortcut's limit the rows are tested: row 1 is the only one with an id below 2.
  struct Case {
    std::string where;
    rows want;
  };
  const Case past[] = {
      {"id() < 2", {"1"}},
      {"id() <= 1", {"1"}},
      {"id() == 1", {"1"}},
      {"id() > 1", {"12", "11", "2"}},
      {"id() >= 2", {"12", "11", "2"}},
      {"id() != 1", {"12", "11", "2"}},
  };
  for (const auto& c : past)
    EXPECT_EQ(query("SELECT c FROM n WHERE " + c.where), c.want) << c.where;
  auto bad = query("SELECT * FROM n WHERE id() == \"a\"");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("error: ")) << bad[0];
  EXPECT_NE(bad[0].find("string"), std::string::npos) << bad[0];
}

// The id() shortcuts answer from whether a source hands on ids; they must give what testing id()
// row by row gives: NULL after ORDER BY and for the row without FROM, 1 upward for a system table.
TEST_F(SelectTest, RowIDShortcutsFollowTheIDsHandedOn) {
  makeN(false);
  struct Case {
    std::string sql;
    rows want;
  };
  const std::string sorted = "SELECT c, id() FROM (SELECT c FROM n ORDER BY c;) WHERE ";
  const std::string sys = "SELECT Name, id() FROM __Table WHERE ";
  const Case cases[] = {
      {sorted + "id() IS NULL", {"1|<nil>", "2|<nil>", "11|<nil>", "12|<nil>"}},
      {sorted + "id() IS NOT NULL", {}},
      {sorted + "id() > 0", {}},
      {sorted + "id() >= 1", {}},
      {sorted + "id() != 0", {}},
      {"SELECT id() FROM (SELECT 1;) WHERE id() IS NULL", {"<nil>"}},
      {"SELECT id() FROM (SELECT 1;) WHERE id() IS NOT NULL", {}},
      {"SELECT id() FROM (SELECT 1;) WHERE id() > 0", {}},
      {sys + "id() IS NOT NULL", {"n|1"}},
      {sys + "id() IS NULL", {}},
      {sys + "id() > 0", {"n|1"}},
      {sys + "id() < 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.want) << c.sql;
}

TEST_F(SelectTest, ExistsRunsOnce) {
  makeT();
  create("u", {C(0, "x", vl::qInt64)}, {});
  EXPECT_EQ(query("SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u)"), (rows{"3", "2", "1"}));
  EXPECT_EQ(query("SELECT a FROM t WHERE EXISTS (SELECT * FROM u)"), rows{});
  EXPECT_EQ(query("SELECT a FROM t WHERE EXISTS (SELECT * FROM t WHERE a == 2) LIMIT 1"),
            rows{"3"});
  // Within one execution the clause may be planned again; the sub-select's first answer stands.
  auto l = parser::Compile("SELECT a FROM t WHERE EXISTS (SELECT * FROM u)");
  ASSERT_TRUE(l) << l.error().Message();
  const auto& s = static_cast<const stmt::selectStmt&>(*l->l[0]);
  auto count = [&]() {
    auto p = planSelect(s, &ctx_);
    EXPECT_TRUE(p) << p.error().Message();
    int n = 0;
    if (p) {
      EXPECT_TRUE((*p)->Do(&ctx_, [&](const RowID&, const Values&) -> common::Result<bool> {
        n++;
        return true;
      }));
    }
    return n;
  };
  exists_.clear();
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(store_->BeginTransaction());
  ASSERT_TRUE(root_->tables.at("u")->addRecord(&ctx_, {Value::Int64(1)}));
  ASSERT_TRUE(store_->Commit());
  EXPECT_EQ(count(), 0);
  exists_.clear();  // a new execution asks again
  EXPECT_EQ(count(), 3);
}

TEST_F(SelectTest, GroupingDistinctAndOrdering) {
  create("m", {C(0, "k", vl::qString), C(1, "v", vl::qInt64)},
         {{Value::String("x"), Value::Int64(1)},
          {Value::String("y"), Value::Int64(2)},
          {Value::String("x"), Value::Int64(3)}});
  struct Case {
    std::string sql;
    rows want;
  };
  const Case cases[] = {
      {"SELECT k, count(*), sum(v) FROM m GROUP BY k ORDER BY k", {"x|2|4", "y|1|2"}},
      {"SELECT count(*) FROM m", {"3"}},
      {"SELECT count(*) FROM m WHERE v > 10", {"0"}},
      // A plain field takes the value of the group's first row in scan order (newest first).
      {"SELECT k, v FROM m GROUP BY k", {"x|3", "y|2"}},
      {"SELECT * FROM m GROUP BY k", {"x|3", "y|2"}},
      {"SELECT k FROM m GROUP BY nosuch", {"error: unknown field nosuch"}},
      // Every aggregate sees every row of its group, also where && or || would skip its operand
      // on what another aggregate gives before the group is done.
      {"SELECT max(v) IS NOT NULL && count() > 2, count() FROM m", {"true|3"}},
      {"SELECT max(v) IS NULL || sum(v) > 3 FROM m", {"true"}},
      {"SELECT k, min(v) > 0 && (max(v) > 2 || count() == 1) FROM m GROUP BY k ORDER BY k",
       {"x|true", "y|true"}},
      // The fields around the aggregates are evaluated once per group, on its rows' last values.
      {"SELECT k, v != 0 && 6 / v > 1, count() FROM m GROUP BY k ORDER BY k",
       {"x|true|2", "y|true|1"}},
      {"SELECT DISTINCT k FROM m", {"x", "y"}},
      {"SELECT v FROM m ORDER BY v DESC", {"3", "2", "1"}},
      {"SELECT k, v FROM m ORDER BY k, v", {"x|1", "x|3", "y|2"}},
      {"SELECT v FROM m ORDER BY 1", {"3", "2", "1"}},
      {"SELECT v FROM m ORDER BY v > 1", {"error: cannot order by true (type bool)"}},
      {"SELECT v FROM m ORDER BY w", {"error: unknown field w"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.want) << c.sql;
  auto unknown = plan("SELECT k FROM m GROUP BY nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown field nosuch");
  EXPECT_EQ(explain("SELECT k, count(*) FROM m GROUP BY k, v"),
            "┌Iterate all rows of table \"m\"\n"
            "└Output field names [\"k\" \"v\"]\n"
            "┌Group by k, v,\n"
            "└Output field names [\"k\" \"v\"]\n"
            "┌Evaluate k as \"k\", count() as \"\",\n"
            "└Output field names [\"k\" \"\"]\n");
  EXPECT_EQ(explain("SELECT DISTINCT k FROM m"),
            "┌Iterate all rows of table \"m\"\n"
            "└Output field names [\"k\" \"v\"]\n"
            "┌Evaluate k as \"k\",\n"
            "└Output field names [\"k\"]\n"
            "┌Compute distinct rows\n"
            "└Output field names [k]\n");
}

// * over a grouping is planned as the list of the grouping's columns: an empty source's one row
// has a value per column, as with the columns named, and EXPLAIN shows them.
TEST_F(SelectTest, SelectAllOverAGroupingListsItsColumns) {
  create("m", {C(0, "k", vl::qString), C(1, "v", vl::qInt64)},
         {{Value::String("x"), Value::Int64(1)}, {Value::String("y"), Value::Int64(2)}});
  EXPECT_EQ(explain("SELECT * FROM m GROUP BY k"),
            "┌Iterate all rows of table \"m\"\n"
            "└Output field names [\"k\" \"v\"]\n"
            "┌Group by k,\n"
            "└Output field names [\"k\" \"v\"]\n"
            "┌Evaluate k as \"k\", v as \"v\",\n"
            "└Output field names [\"k\" \"v\"]\n");
  const std::string none = "FROM m WHERE v > 10 GROUP BY k";
  const rows named = query("SELECT k, v " + none);
  ASSERT_EQ(named.size(), 1u);
  ASSERT_EQ(std::count(named[0].begin(), named[0].end(), '|'), 1) << named[0];
  EXPECT_EQ(query("SELECT * " + none), named);
  EXPECT_EQ(query("SELECT v FROM (SELECT * " + none + ";)"),
            query("SELECT v FROM (SELECT k, v " + none + ";)"));
  EXPECT_EQ(query("SELECT * FROM (SELECT * " + none + ";) AS s, m"),
            query("SELECT * FROM (SELECT k, v " + none + ";) AS s, m"));
}

TEST_F(SelectTest, OrderingKeepsArrivalOrderAndTypes) {
  create(
      "o",
      {C(0, "x", vl::qInt8), C(1, "s", vl::qInt64), C(2, "f", vl::qFloat32), C(3, "bl", vl::qBlob)},
      {{Value::Signed(vl::Kind::Int8, 2), Value::Int64(1), Value::Float32(0.5f),
        Value::Blob({'a'})},
       {Value(), Value::Int64(2), Value(), Value()},
       {Value::Signed(vl::Kind::Int8, 1), Value::Int64(3), Value::Float32(1.5f),
        Value::Blob(common::Bytes(100000, 'b'))},
       {Value::Signed(vl::Kind::Int8, 2), Value::Int64(4), Value(), Value()}});
  // Rows are scanned newest first: s = 4, 3, 2, 1.
  EXPECT_EQ(query("SELECT x, s FROM o ORDER BY x"), (rows{"<nil>|2", "1|3", "2|4", "2|1"}));
  EXPECT_EQ(query("SELECT x, s FROM o ORDER BY x DESC"), (rows{"2|1", "2|4", "1|3", "<nil>|2"}));
  auto p = plan("SELECT * FROM o ORDER BY s");
  ASSERT_TRUE(p);
  std::vector<Values> got;
  ASSERT_TRUE((*p)->Do(&ctx_, [&](const RowID&, const Values& row) -> common::Result<bool> {
    got.push_back(row);
    return true;
  }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0][0].kind(), vl::Kind::Int8);
  EXPECT_EQ(got[0][2].kind(), vl::Kind::Float32);
  EXPECT_EQ(got[0][3].kind(), vl::Kind::Blob);
  EXPECT_EQ(got[2][3].kind(), vl::Kind::Blob);
  EXPECT_EQ(got[2][3].AsBlob().size(), 100000u);
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(SelectTest, TemporaryFilesLiveOnlyWhileTheRunDoes) {
  makeN(false);
  auto during = [&](const std::string& sql, int stopAfter) {
    auto p = plan(sql);
    ASSERT_TRUE(p) << p.error().Message();
    int n = 0;
    auto s = (*p)->Do(&ctx_, [&](const RowID&, const Values&) -> common::Result<bool> {
      auto files = tempFiles();
      EXPECT_EQ(files.size(), 1u) << sql;
      if (files.size() == 1) {
        EXPECT_TRUE(fs::path(files[0]).filename().string().starts_with("zb-tmp-"));
        struct stat st;
        EXPECT_EQ(stat(files[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
      return ++n < stopAfter;
    });
    EXPECT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(tempFiles().empty()) << sql;
  };
  during("SELECT * FROM n ORDER BY d", 100);
  during("SELECT * FROM n ORDER BY d", 1);
  during("SELECT DISTINCT c FROM n", 1);
  during("SELECT c, count(*) FROM n GROUP BY c", 1);
  // The file is gone before its table is dropped: the drop's failure is the run's error.
  for (std::string sql : {"SELECT * FROM n ORDER BY d", "SELECT DISTINCT c FROM n",
                          "SELECT c, count(*) FROM n GROUP BY c"}) {
    auto p = plan(sql);
    ASSERT_TRUE(p) << p.error().Message();
    auto s = (*p)->Do(&ctx_, [&](const RowID&, const Values&) -> common::Result<bool> {
      for (const auto& f : tempFiles()) fs::remove(f);
      return true;
    });
    ASSERT_FALSE(s) << sql;
    EXPECT_TRUE(s.error().Message().ends_with(": missing")) << sql << ": " << s.error().Message();
  }
  // Evaluation fails mid-sort: the file goes too.
  auto failed = query("SELECT * FROM n ORDER BY 10 / (c - 11)");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].ends_with("integer divide by zero")) << failed[0];
  EXPECT_TRUE(tempFiles().empty());
}

// With the default maker, a sort makes its file in $TMPDIR only once its rows pass the memory a
// table keeps: a small sort makes none and works without a usable $TMPDIR; a large one fails there
// with the open error. Neither leaves a file behind.
TEST_F(SelectTest, DefaultMakerFileOnlyForASortThatSpills) {
  auto m = mem::newMemStorage();
  ASSERT_TRUE(m);
  auto store = std::make_shared<fileTempStore>(*m, file::TempFile);
  auto r = storage::newRoot(store.get());
  ASSERT_TRUE(r);
  root_ = *r;
  store_ = store;
  makeN(false);
  // Three rows of 100,000-byte blobs are more than a table keeps in memory.
  create("b", {C(0, "s", vl::qInt64), C(1, "bl", vl::qBlob)},
         {{Value::Int64(1), Value::Blob(common::Bytes(100000, 'a'))},
          {Value::Int64(3), Value::Blob(common::Bytes(100000, 'c'))},
          {Value::Int64(2), Value::Blob(common::Bytes(100000, 'b'))}});
  const std::string missing = dir_ + "/missing";
  struct Case {
    std::string sql;
    bool spills;
  };
  const Case cases[] = {{"SELECT * FROM n ORDER BY d DESC", false},
                        {"SELECT s, bl FROM b ORDER BY s", true}};
  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    setenv("TMPDIR", dir_.c_str(), 1);
    auto p = plan(c.sql);
    ASSERT_TRUE(p) << p.error().Message();
    size_t filesDuring = 99, rowsSeen = 0;
    auto s = (*p)->Do(&ctx_, [&](const RowID&, const Values&) -> common::Result<bool> {
      if (rowsSeen++ == 0) {
        auto files = tempFiles();
        filesDuring = files.size();
        if (files.size() == 1) {
          EXPECT_TRUE(fs::path(files[0]).filename().string().starts_with("zb-tmp-"));
        }
      }
      return true;
    });
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(filesDuring, c.spills ? 1u : 0u);
    EXPECT_TRUE(tempFiles().empty());
    const std::vector<std::string> want = query(c.sql);
    ASSERT_EQ(want.size(), rowsSeen);

    setenv("TMPDIR", missing.c_str(), 1);
    auto got = query(c.sql);
    if (c.spills) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with("error: open " + missing + "/zb-tmp-")) << got[0];
      EXPECT_TRUE(got[0].ends_with(": No such file or directory")) << got[0];
    } else {
      EXPECT_EQ(got, want);
    }
    EXPECT_TRUE(tempFiles().empty());
  }
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(query("SELECT * FROM n ORDER BY d DESC"), (rows{"12|40", "11|30", "2|20", "1|10"}));
}

// The same planning over the database file: its temporary tables come from the maker in its
// options, and the rows' blob-like values are deferred cells of the file.
TEST_F(SelectTest, OverTheDatabaseFile) {
  file::Options o;
  o.CanCreate = true;
  int made = 0;
  o.TempFile = [&](std::string_view, std::string_view prefix) {
    made++;
    return file::TempFile(dir_, prefix);
  };
  auto fb = file::openFileBackend(dir_ + "/q.zb", std::move(o));
  ASSERT_TRUE(fb) << fb.error().Message();
  std::shared_ptr<file::file> db(std::move(*fb));
  auto r = storage::newRoot(db.get());
  ASSERT_TRUE(r) << r.error().Message();
  root_ = *r;
  ASSERT_TRUE(db->BeginTransaction());
  auto t = root_->createTable("f", {C(0, "k", vl::qInt64), C(1, "b", vl::qBlob)});
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->addIndex(false, "fk", 0));
  for (int64_t k : {3, 1, 2}) {
    ASSERT_TRUE(
        (*t)->addRecord(&ctx_, {Value::Int64(k), Value::Blob(common::Bytes(70000, uint8_t(k)))}));
  }
  ASSERT_TRUE(db->Commit());
  auto sizes = [&](const std::string& sql) {
    auto p = plan(sql);
    std::string out;
    if (!p) return "error: " + p.error().Message();
    auto s = (*p)->Do(&ctx_, [&](const RowID&, const Values& row) -> common::Result<bool> {
      Value b = TRY(vl::expand1(row[1]));
      out += common::Sprintf("%v:%d ", row[0], b.AsBlob().size());
      return true;
    });
    return s ? out : "error: " + s.error().Message();
  };
  EXPECT_EQ(sizes("SELECT * FROM f ORDER BY k"), "1:70000 2:70000 3:70000 ");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(sizes("SELECT * FROM f WHERE k >= 2"), "2:70000 3:70000 ");
  EXPECT_EQ(sizes("SELECT k, b FROM f GROUP BY k ORDER BY k DESC"), "3:70000 2:70000 1:70000 ");
  EXPECT_EQ(made, 3);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (fs::path(e.path()).filename().string().starts_with("zb-tmp-")) left.push_back(e.path());
  }
  EXPECT_TRUE(left.empty());
  root_ = nullptr;
  ASSERT_TRUE(db->Close());
}

TEST_F(SelectTest, Joins) {
  create("a", {C(0, "x", vl::qInt64)}, {{Value::Int64(1)}, {Value::Int64(2)}});
  create("b", {C(0, "y", vl::qInt64)}, {{Value::Int64(1)}, {Value::Int64(2)}, {Value::Int64(3)}});
  struct Case {
    std::string sql;
    rows want;
  };
  const Case cases[] = {
      {"SELECT * FROM a, b", {"2|3", "2|2", "2|1", "1|3", "1|2", "1|1"}},
      {"SELECT * FROM a FULL JOIN b ON a.x == b.y", {"2|2", "1|1", "<nil>|3"}},
      {"SELECT * FROM a LEFT JOIN b ON a.x == b.y + 10", {"2|<nil>", "1|<nil>"}},
      {"SELECT * FROM a RIGHT JOIN b ON a.x == b.y", {"<nil>|3", "2|2", "1|1"}},
      {"SELECT * FROM b FULL JOIN a ON a.x == b.y", {"3|<nil>", "2|2", "1|1"}},
      {"SELECT * FROM (SELECT * FROM a WHERE false;) AS e FULL JOIN b ON e.x == b.y",
       {"<nil>|3", "<nil>|2", "<nil>|1"}},
      {"SELECT b.y FROM a, b WHERE a.x > 1 && b.y < 3", {"2", "1"}},
      {"SELECT a.x, s.v FROM a, (SELECT y AS v FROM b WHERE y == 3;) AS s", {"2|3", "1|3"}},
      {"SELECT * FROM a, a", {"error: a, a: duplicate name a"}},
      {"SELECT * FROM (SELECT * FROM a, b;), a",
       {"error: cannot join on recordset with already qualified field names (use the AS clause): "
        "a.x"}},
      // A source's names are refused before a later source is planned or named.
      {"SELECT * FROM (SELECT * FROM a, b;), nosuch",
       {"error: cannot join on recordset with already qualified field names (use the AS clause): "
        "a.x"}},
      {"SELECT * FROM (SELECT * FROM a, b;) AS s, a, a",
       {"error: cannot join on recordset with already qualified field names (use the AS clause): "
        "a.x"}},
      {"SELECT * FROM a, nosuch, (SELECT * FROM a, b;)", {"error: table nosuch does not exist"}},
      {"SELECT * FROM a LEFT JOIN b ON a.x + b.y",
       {"error: invalid ON expression %!s(int64=5) (value of type int64)"}},
      // The rows of a full join's right source that matched nothing come without ids: id(t) of
      // any source is NULL there, whatever the rows before them had.
      {"SELECT id(a), b.y FROM a FULL JOIN b ON a.x == b.y", {"2|2", "1|1", "<nil>|3"}},
      {"SELECT b.y FROM a FULL JOIN b ON a.x == b.y WHERE id(a) IS NULL", {"3"}},
      {"SELECT id(a) AS i, b.y FROM a FULL JOIN b ON a.x == b.y ORDER BY i, b.y",
       {"<nil>|3", "1|1", "2|2"}},
      // A padded source has no id in the map, however the rows before it matched.
      {"SELECT a.x FROM a LEFT JOIN b ON a.x == b.y + 1 WHERE id(b) > 0",
       {"2", "error: value not available: id(b)"}},
      {"SELECT b.y FROM a RIGHT JOIN b ON a.x == b.y - 1 WHERE id(a) > 0",
       {"3", "2", "error: value not available: id(a)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.want) << c.sql;
  // Only a named field of a source with a name is qualified.
  auto p = plan("SELECT * FROM a, (SELECT y + 1 FROM b;) AS s, (SELECT y AS v FROM b;)");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->fieldNames(), (std::vector<std::string>{"a.x", "", "v"}));
  int calls = 0;
  EXPECT_EQ(query("SELECT * FROM a, b", {}, 1, &calls), rows{"2|3"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(query("SELECT * FROM a FULL JOIN b ON a.x == b.y", {}, 1, &calls), rows{"2|2"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(explain("SELECT * FROM a, b"),
            "┌Compute Cartesian product of\n"
            "│   ┌Iterate all rows of table \"a\"\n"
            "│   └Output field names [\"x\"]\n"
            "│   ┌Iterate all rows of table \"b\"\n"
            "│   └Output field names [\"y\"]\n"
            "└Output field names [\"a.x\" \"b.y\"]\n");
  EXPECT_EQ(explain("SELECT * FROM a, (SELECT y AS v FROM b;) AS s WHERE a.x > 1"),
            "┌Compute Cartesian product of\n"
            "│   ┌Iterate all rows of table \"a\"\n"
            "│   └Output field names [\"x\"]\n"
            "│   ┌Iterate all rows of virtual table \"s\"\n"
            "│   │   ┌Iterate all rows of table \"b\"\n"
            "│   │   └Output field names [\"y\"]\n"
            "│   │   ┌Evaluate y as \"v\",\n"
            "│   │   └Output field names [\"v\"]\n"
            "│   └Output field names [\"v\"]\n"
            "└Output field names [\"a.x\" \"s.v\"]\n"
            "┌Filter on a.x > 1\n"
            "│Possibly useful indices\n"
            "│CREATE INDEX xa_x ON a(x);\n"
            "└Output field names [\"a.x\" \"s.v\"]\n");
  // A name qualified with another source's name is no column of a source: it gives no hint.
  EXPECT_EQ(explain("SELECT * FROM a, b WHERE a.x IS NULL").find("ON b("), std::string::npos);
  EXPECT_EQ(explain("SELECT * FROM a LEFT JOIN b ON a.x == b.y"),
            "┌Compute Cartesian product of\n"
            "│   ┌Iterate all rows of table \"a\"\n"
            "│   └Output field names [\"x\"]\n"
            "│   ┌Iterate all rows of table \"b\"\n"
            "│   └Output field names [\"y\"]\n"
            "│   Extend the product with all NULL rows of \"b\" when no match for a.x == b.y\n"
            "└Output field names [\"a.x\" \"b.y\"]\n");
}

// A condition on a join is given to a source only when it is about that source: an unqualified
// name is the field of an unnamed sub-select, and id() is NULL for a joined row. Whether the
// source has an index must not change the answer.
TEST_F(SelectTest, JoinConditionsStayWithTheirSource) {
  create("a", {C(0, "x", vl::qInt64)}, {{Value::Int64(1)}, {Value::Int64(2)}});
  create("b", {C(0, "y", vl::qInt64)}, {{Value::Int64(1)}, {Value::Int64(3)}});
  create("c", {C(0, "x", vl::qInt64)}, {{Value::Int64(1)}, {Value::Int64(2)}},
         {{"cid", -1}, {"cx", 0}});
  struct Case {
    std::string sql;
    rows want;
  };
  for (const char* t : {"a", "c"}) {
    const std::string from = std::string("SELECT * FROM ") + t;
    const Case cases[] = {
        // x is the sub-select's field; the table's own x is t.x.
        {from + ", (SELECT y AS x FROM b;) WHERE x > 2", {"2|3", "1|3"}},
        {from + ", (SELECT y AS v FROM b;) WHERE v > 2", {"2|3", "1|3"}},
        {from + ", (SELECT y AS v FROM b;) WHERE v > 2 && " + t + ".x > 1", {"2|3"}},
        {"SELECT * FROM (SELECT y AS x FROM b;), " + std::string(t) + " WHERE x < 2",
         {"1|2", "1|1"}},
        {from + ", b WHERE id() > 0", {}},
        {from + ", b WHERE id() IS NOT NULL", {}},
        {from + ", b WHERE " + t + ".x > 1 && y > 1", {"error: unknown field y"}},
        {from + ", b WHERE x > 1", {"error: unknown field x"}},
        {from + ", b WHERE " + t + ".x > 1 && b.y > 1", {"2|3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.want) << c.sql;
  }
  // The condition on the table's own column still reaches its index.
  EXPECT_NE(explain("SELECT * FROM c, (SELECT y AS v FROM b;) WHERE c.x > 1")
                .find("using index \"cx\" where x > 1"),
            std::string::npos);
}

// A WHERE over an outer join keeps all of its condition, also when the join comes from a
// sub-select whose own WHERE put a filter over it: a source narrowed by the condition would give
// NULL-padded rows for the rows it left out, and those rows fail the condition.
TEST_F(SelectTest, OuterJoinUnderAFilterKeepsTheWholeCondition) {
  create("a", {C(0, "x", vl::qInt64)}, {{Value::Int64(1)}, {Value::Int64(2)}});
  create("b", {C(0, "x", vl::qInt64), C(1, "y", vl::qInt64)},
         {{Value::Int64(1), Value::Int64(10)}, {Value::Int64(2), Value::Int64(20)}}, {{"by", 1}});
  struct Case {
    std::string sql;
    rows want;
  };
  const Case cases[] = {
      {"SELECT * FROM (SELECT * FROM a LEFT JOIN b ON a.x == b.x WHERE a.x > 0;) WHERE b.y == 10",
       {"1|1|10"}},
      {"SELECT * FROM (SELECT * FROM a LEFT JOIN b ON a.x == b.x WHERE a.x > 0;) WHERE b.y > 15",
       {"2|2|20"}},
      {"SELECT * FROM (SELECT * FROM a FULL JOIN b ON a.x == b.x WHERE a.x > 0;) "
       "WHERE b.y != 10 && a.x > 0",
       {"2|2|20"}},
      {"SELECT * FROM (SELECT * FROM b RIGHT JOIN a ON a.x == b.x WHERE a.x > 0;) "
       "WHERE b.y < 15",
       {"1|10|1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace zb::plan
