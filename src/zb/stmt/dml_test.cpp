// INSERT, UPDATE and DELETE over catalogues of the memory and the file back ends: affected rows,
// the last insert id, every index kept in step, constraints and defaults, the row chain after
// deletions anywhere, and INSERT ... SELECT through a stand-in planner.

#include "zb/stmt/dml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zb/file/file.h"
#include "zb/mem/mem.h"
#include "zb/parser/compile.h"

namespace zb::stmt {
namespace {

namespace fs = std::filesystem;
using storage::col;
using storage::Values;
using value::Value;

StmtRef compile(const std::string& src) {
  auto l = parser::Compile(src);
  EXPECT_TRUE(l.has_value()) << src << ": " << (l ? "" : l.error().Message());
  return l ? l->l.at(0) : nullptr;
}

class DML : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = mem::newMemStorage();
    ASSERT_TRUE(m.has_value());
    store_ = *m;
    useStore(store_.get());
  }
  void TearDown() override {
    if (!tmpDir_.empty()) fs::remove_all(tmpDir_);
  }
  // A new database file, made the statements' store, in a temporary directory that goes when the
  // test ends; null (and a failure) when it cannot be made.
  std::shared_ptr<file::file> useNewFile() {
    if (tmpDir_.empty()) {
      std::string dir = (fs::temp_directory_path() / "zb_dml_XXXXXX").string();
      if (mkdtemp(dir.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return nullptr;
      }
      tmpDir_ = dir;
    }
    file::Options o;
    o.CanCreate = true;
    auto f = file::openFileBackend(tmpDir_ + "/f.zb", std::move(o));
    if (!f) {
      ADD_FAILURE() << f.error().Message();
      return nullptr;
    }
    useStore(f->get());
    return std::move(*f);
  }
  // A new store of either back end for the next round of a test: memory, or a database file that
  // `f` keeps open.
  bool useBackEnd(bool onFile, std::shared_ptr<file::file>& f) {
    if (!onFile) {
      SetUp();
      return !HasFatalFailure();
    }
    f = useNewFile();
    return f != nullptr;
  }
  void useStore(storage::storage* s) {
    auto r = storage::newRoot(s);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    root_ = *r;
    ASSERT_TRUE(s->BeginTransaction().has_value());
  }

  storage::table* create(const std::string& name, std::vector<col> cols) {
    auto t = root_->createTable(name, std::move(cols));
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? t->get() : nullptr;
  }

  // Runs one statement text; "ok" or the error text.
  std::string run(const std::string& src) {
    StmtRef s = compile(src);
    if (!s) return "no statement";
    expr::execCtx ctx;
    common::Status st;
    switch (s->kind()) {
      case Kind::insertInto:
        st = execInsert(&ctx, *root_, static_cast<const insertIntoStmt&>(*s), affected_);
        break;
      case Kind::update:
        st = execUpdate(&ctx, *root_, static_cast<const updateStmt&>(*s), affected_);
        break;
      case Kind::deleteFrom:
        st = execDelete(&ctx, *root_, static_cast<const deleteStmt&>(*s), affected_);
        break;
      default:
        return "not a row statement";
    }
    return st ? "ok" : st.error().Message();
  }

  // id:values of every row, newest first.
  std::string rows(const std::string& name) {
    const storage::table& t = *root_->tables.at(name);
    std::string out;
    for (int64_t h = t.head; h != 0;) {
      auto rec = t.row0(nullptr, h);
      if (!rec) return out + "error " + rec.error().Message();
      auto r = t.row(nullptr, h);
      Values vals = r->second;
      for (Value& v : vals) v = *value::expand1(v);
      out += common::Sprintf("%d:%v ", r->first, vals);
      h = (*rec)[0].AsInt();
    }
    return out;
  }

  static std::string entries(storage::btreeIndex& x) {
    auto it = x.SeekFirst();
    if (!it) return it.error().Is(storage::errEOF()) ? "" : "error " + it.error().Message();
    std::string out;
    for (;;) {
      auto e = (*it)->Next();
      if (!e) return e.error().Is(storage::errEOF()) ? out : "error " + e.error().Message();
      out += (e->values ? common::Sprintf("%v", *e->values) : std::string("none")) + " ";
    }
  }

  std::shared_ptr<mem::mem> store_;
  std::shared_ptr<storage::root> root_;
  std::string tmpDir_;
  int64_t affected_ = 0;
};

col C(int index, std::string name, int typ) {
  return col{index, std::move(name), typ, nullptr, nullptr};
}

TEST_F(DML, InsertUpdateDelete) {
  create("t", {C(0, "a", value::qInt64), C(1, "b", value::qString)});
  EXPECT_EQ(run(R"(INSERT INTO t VALUES (1, "x"), (2, "y"), (3, "z"))"), "ok");
  EXPECT_EQ(affected_, 3);
  EXPECT_EQ(root_->lastInsertID, 3);
  EXPECT_EQ(run(R"(UPDATE t a = a * 10 WHERE b == "y")"), "ok");
  EXPECT_EQ(affected_, 4);
  EXPECT_EQ(run("DELETE FROM t WHERE a == 3"), "ok");
  EXPECT_EQ(affected_, 5);
  EXPECT_EQ(rows("t"), "2:[20 y] 1:[1 x] ");

  struct Case {
    std::string src, want;
  };
  for (const Case& c : std::vector<Case>{
           {"INSERT INTO t VALUES (1, \"x\"), (2)", "INSERT INTO t: expected 2 value(s), have 1"},
           {"INSERT INTO t (a, c) VALUES (1, 2)", "INSERT INTO t: unknown column c"},
           {"INSERT INTO u VALUES (1)", "INSERT INTO u: table does not exist"},
           {"INSERT INTO t VALUES (\"s\", \"x\")",
            "cannot use s (type string) in assignment to, or comparison with, column a (type "
            "int64)"},
           {"UPDATE u a = 1", "UPDATE: table u does not exist"},
           {"UPDATE t c = 1", "UPDATE: unknown column c"},
           {"UPDATE t a = \"s\"",
            "cannot use s (type string) in assignment to, or comparison with, column a (type "
            "int64)"},
           {"UPDATE t a = 1 WHERE a",
            "invalid WHERE expression %!s(int64=20) (value of type int64)"},
           {"DELETE FROM u WHERE a == 1", "DELETE FROM: table u does not exist"},
       }) {
    EXPECT_EQ(run(c.src), c.want) << c.src;
  }
  // Nothing was inserted by the refused statements.
  EXPECT_EQ(rows("t"), "2:[20 y] 1:[1 x] ");

  // A column list leaves the other columns NULL; a NULL condition skips the row.
  EXPECT_EQ(run("INSERT INTO t (b) VALUES (\"w\")"), "ok");
  EXPECT_EQ(run("UPDATE t a = 0 WHERE a > 5"), "ok");
  EXPECT_EQ(rows("t"), "4:[<nil> w] 2:[0 y] 1:[1 x] ");
  EXPECT_EQ(root_->lastInsertID, 4);
}

TEST_F(DML, UpdateSeesTheRowBeforeTheChange) {
  create("t", {C(0, "a", value::qInt64), C(1, "b", value::qInt64)});
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 2)"), "ok");
  EXPECT_EQ(run("UPDATE t a = b, b = a"), "ok");
  EXPECT_EQ(rows("t"), "1:[2 1] ");
}

TEST_F(DML, DeleteAnywhereKeepsTheChain) {
  struct Case {
    std::string where, want;
  };
  for (const Case& c : std::vector<Case>{{"a == 5", "4 3 2 1 "},
                                         {"a == 3", "5 4 2 1 "},
                                         {"a == 1", "5 4 3 2 "},
                                         {"a % 2 == 1", "4 2 "},
                                         {"true", ""}}) {
    SetUp();
    storage::table* t = create("t", {C(0, "a", value::qInt64)});
    ASSERT_TRUE(t->addIndex(false, "byid", -1).has_value());
    ASSERT_TRUE(t->addIndex(false, "bya", 0).has_value());
    for (int i = 1; i <= 5; ++i)
      ASSERT_EQ(run(common::Sprintf("INSERT INTO t VALUES (%d)", i)), "ok");
    ASSERT_EQ(run("DELETE FROM t WHERE " + c.where), "ok");
    std::string ids;
    for (int64_t h = t->head; h != 0;) {
      auto rec = t->row0(nullptr, h);
      ASSERT_TRUE(rec.has_value());
      ids += common::Sprintf("%d ", (*rec)[1].AsInt());
      h = (*rec)[0].AsInt();
    }
    EXPECT_EQ(ids, c.want) << c.where;
    // Both indices hold exactly the surviving rows.
    std::string want;
    for (auto it = c.want.rbegin(); it != c.want.rend(); ++it) {
      if (*it != ' ') want += std::string("[") + *it + "] ";
    }
    EXPECT_EQ(entries(*t->indices[0]->x), want) << c.where;
    EXPECT_EQ(entries(*t->indices[1]->x), want) << c.where;
  }
}

TEST_F(DML, UpdateMovesIndexEntries) {
  storage::table* t = create("t", {C(0, "a", value::qInt64), C(1, "b", value::qString)});
  ASSERT_TRUE(t->addIndex(true, "ua", 0).has_value());
  ASSERT_TRUE(t->addIndex(false, "nb", 1).has_value());
  auto e = parser::CompileExpr("a + 100");
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(t->addIndex2(nullptr, false, "ea", {*e}).has_value());
  EXPECT_EQ(run(R"(INSERT INTO t VALUES (1, "x"), (2, "y"))"), "ok");
  EXPECT_EQ(run("UPDATE t a = 5 WHERE a == 1"), "ok");
  EXPECT_EQ(entries(*t->indices[1]->x), "[2] [5] ");
  EXPECT_EQ(entries(*t->indices[2]->x), "[x] [y] ");
  EXPECT_EQ(entries(*t->indices2["ea"]->x), "[102] [105] ");
  // A column assigned twice moves the entry of its stored value.
  EXPECT_EQ(run("UPDATE t a = 6, a = 7, b = \"v\", b = \"w\" WHERE a == 5"), "ok");
  EXPECT_EQ(rows("t"), "2:[2 y] 1:[7 w] ");
  EXPECT_EQ(entries(*t->indices[1]->x), "[2] [7] ");
  EXPECT_EQ(entries(*t->indices[2]->x), "[w] [y] ");
  EXPECT_EQ(entries(*t->indices2["ea"]->x), "[102] [107] ");
  // A duplicate in the unique index ends the statement.
  EXPECT_EQ(run("UPDATE t a = 2 WHERE a == 7"),
            "cannot insert into unique index: duplicate value(s): [2]");
}

TEST_F(DML, ConstraintsAndDefaults) {
  storage::table* t = create("c", {C(0, "a", value::qInt64), C(1, "b", value::qInt64)});
  auto gt = parser::CompileExpr("b > 0");
  auto one = parser::CompileExpr("1");
  ASSERT_TRUE(gt && one);
  t->constraints = {std::make_shared<storage::constraint>(),
                    std::make_shared<storage::constraint>(storage::constraint{*gt})};
  t->defaults = {nullptr, *one};
  EXPECT_EQ(run("INSERT INTO c (a) VALUES (5)"), "ok");
  EXPECT_EQ(run("INSERT INTO c VALUES (NULL, 2)"), "column a: constraint violation: NOT NULL");
  EXPECT_EQ(run("INSERT INTO c VALUES (1, -1)"), "column b: constraint violation: b > 0");
  EXPECT_EQ(run("UPDATE c b = 0"), "column b: constraint violation: b > 0");
  EXPECT_EQ(run("UPDATE c b = NULL"), "ok");  // the default comes back
  EXPECT_EQ(rows("c"), "1:[5 1] ");
}

// A default that an UPDATE fills into a stored NULL changes an indexed column that no assignment
// names (a column added with its default after the rows were stored): its index entry moves too,
// so that look-ups find the new value and a later DELETE finds the entry it removes.
TEST_F(DML, UpdateMovesTheEntryOfADefaultedColumn) {
  for (bool onFile : {false, true}) {
    SCOPED_TRACE(onFile ? "file" : "mem");
    std::shared_ptr<file::file> f;
    ASSERT_TRUE(useBackEnd(onFile, f));
    storage::table* t = create("t", {C(0, "a", value::qInt64), C(1, "c", value::qInt64)});
    ASSERT_EQ(run("INSERT INTO t (a) VALUES (1), (2)"), "ok");
    auto five = parser::CompileExpr("5");
    ASSERT_TRUE(five.has_value());
    t->defaults = {nullptr, *five};
    ASSERT_TRUE(t->addIndex(false, "xc", 1).has_value());
    ASSERT_EQ(entries(*t->indices[2]->x), "[<nil>] [<nil>] ");
    EXPECT_EQ(run("UPDATE t a = a + 10 WHERE a == 1"), "ok");
    EXPECT_EQ(rows("t"), "2:[2 <nil>] 1:[11 5] ");
    EXPECT_EQ(entries(*t->indices[2]->x), "[<nil>] [5] ");
    EXPECT_EQ(run("UPDATE t a = a + 10"), "ok");
    EXPECT_EQ(entries(*t->indices[2]->x), "[5] [5] ");
    EXPECT_EQ(run("DELETE FROM t WHERE a > 0"), "ok");
    EXPECT_EQ(rows("t"), "");
    EXPECT_EQ(entries(*t->indices[2]->x), "");
    if (f) {
      ASSERT_TRUE(f->Commit().has_value());
      root_.reset();
      ASSERT_TRUE(f->Close().has_value());
    }
  }
}

// A stand-in for the planner: SELECT yields the rows of `selectRows`.
std::vector<std::vector<Value>> selectRows;
std::vector<std::string> selectFields;

class rowsPlan final : public expr::plan {
 public:
  std::vector<std::string> fieldNames() const override { return selectFields; }
  common::Status Do(expr::execCtx*, const RowFunc& f) const override {
    int64_t id = 0;
    for (const auto& r : selectRows) {
      if (!TRY(f(expr::RowID(++id), r))) break;
    }
    return common::Ok();
  }
};

TEST_F(DML, InsertSelect) {
  SetSelectPlanner(
      [](const selectStmt&, expr::execCtx*) -> common::Result<std::shared_ptr<const expr::plan>> {
        return std::make_shared<rowsPlan>();
      });
  storage::table* t = create("w", {C(0, "a", value::qInt64), C(1, "b", value::qString)});
  ASSERT_TRUE(t->addIndex(false, "wa", 0).has_value());
  selectFields = {"x", "y"};
  selectRows = {{Value::IdealInt(1), Value::String("p")}, {Value::IdealInt(2), Value::String("q")}};
  EXPECT_EQ(run("INSERT INTO w SELECT 1, 2"), "ok");
  EXPECT_EQ(affected_, 2);
  EXPECT_EQ(root_->lastInsertID, 2);
  EXPECT_EQ(rows("w"), "2:[2 q] 1:[1 p] ");
  EXPECT_EQ(entries(*t->indices[1]->x), "[1] [2] ");

  // Wider than the targets: refused before anything is stored.
  selectFields = {"x", "y"};
  EXPECT_EQ(run("INSERT INTO w (a) SELECT 1, 2"), "INSERT INTO w: expected 1 value(s), have 2");
  selectRows.clear();
  EXPECT_EQ(run("INSERT INTO w (a) SELECT 1, 2"), "INSERT INTO w: expected 1 value(s), have 2");
  // A failing row leaves the head where it was.
  selectRows = {{Value::IdealInt(3), Value::String("r")}, {Value::String("bad"), Value()}};
  EXPECT_NE(run("INSERT INTO w SELECT 1, 2"), "ok");
  EXPECT_EQ(rows("w"), "2:[2 q] 1:[1 p] ");

  // The rows get the table's defaults and must meet its constraints, as the rows of VALUES do.
  storage::table* c = create("c", {C(0, "a", value::qInt64), C(1, "b", value::qInt64)});
  auto gt = parser::CompileExpr("b > 0");
  auto one = parser::CompileExpr("1");
  ASSERT_TRUE(gt && one);
  c->constraints = {nullptr, std::make_shared<storage::constraint>(storage::constraint{*gt})};
  c->defaults = {nullptr, *one};
  selectFields = {"x"};
  selectRows = {{Value::IdealInt(7)}};
  EXPECT_EQ(run("INSERT INTO c (a) SELECT 1"), "ok");
  selectFields = {"x", "y"};
  selectRows = {{Value::IdealInt(8), Value::IdealInt(-1)}};
  EXPECT_EQ(run("INSERT INTO c SELECT 1, 2"), "column b: constraint violation: b > 0");
  EXPECT_EQ(rows("c"), "4:[7 1] ");
  SetSelectPlanner(nullptr);
}

// A row whose change fails part-way (a duplicate in the second index it reaches, a constraint
// broken after the row's old keys are known) changes nothing: the caller's transaction goes on
// with every index holding exactly the rows of its table.
TEST_F(DML, AFailingRowLeavesEveryIndexInStep) {
  SetSelectPlanner(
      [](const selectStmt&, expr::execCtx*) -> common::Result<std::shared_ptr<const expr::plan>> {
        return std::make_shared<rowsPlan>();
      });
  for (bool onFile : {false, true}) {
    SCOPED_TRACE(onFile ? "file" : "mem");
    std::shared_ptr<file::file> f;
    ASSERT_TRUE(useBackEnd(onFile, f));
    storage::table* t = create("t", {C(0, "a", value::qInt64), C(1, "b", value::qString)});
    ASSERT_TRUE(t->addIndex(false, "na", 0).has_value());
    ASSERT_TRUE(t->addIndex(true, "ub", 1).has_value());
    auto e = parser::CompileExpr("b + \"!\"");
    auto lt = parser::CompileExpr("a < 100");
    ASSERT_TRUE(e && lt);
    ASSERT_TRUE(t->addIndex2(nullptr, true, "eb", {*e}).has_value());
    t->constraints = {std::make_shared<storage::constraint>(storage::constraint{*lt}), nullptr};
    ASSERT_EQ(run(R"(INSERT INTO t VALUES (1, "p"), (2, "q"), (3, "r"))"), "ok");
    const std::string wantRows = "3:[3 r] 2:[2 q] 1:[1 p] ";
    auto inStep = [&](const std::string& after) {
      EXPECT_EQ(rows("t"), wantRows) << after;
      EXPECT_EQ(entries(*t->indices[1]->x), "[1] [2] [3] ") << after;
      EXPECT_EQ(entries(*t->indices[2]->x), "[p] [q] [r] ") << after;
      EXPECT_EQ(entries(*t->indices2["eb"]->x), "[p!] [q!] [r!] ") << after;
    };
    struct Case {
      std::string src, wantEnd;
      bool blockZ;  // another row holds the expression key "z!" meanwhile
    };
    selectFields = {"x", "y"};
    selectRows = {{Value::IdealInt(7), Value::String("s")},
                  {Value::IdealInt(8), Value::String("q")}};
    for (const Case& c : std::vector<Case>{
             {R"(INSERT INTO t VALUES (5, "q"))", "duplicate value(s): [q]", false},
             {R"(UPDATE t a = a + 10, b = "q" WHERE a == 1)", "duplicate value(s): [q]", false},
             {R"(UPDATE t b = "z" WHERE a == 3)", "duplicate value(s): [z!]", true},
             {"UPDATE t a = 500 WHERE a == 2", "column a: constraint violation: a < 100", false},
             {"INSERT INTO t SELECT 1, 2", "duplicate value(s): [q]", false},
         }) {
      auto& eb = *t->indices2["eb"]->x;
      if (c.blockZ) {
        ASSERT_TRUE(eb.Create({Value::String("z!")}, 999).has_value());
      }
      std::string got = run(c.src);
      EXPECT_TRUE(got.ends_with(c.wantEnd)) << c.src << ": " << got;
      if (c.blockZ) {
        ASSERT_TRUE(eb.Delete({Value::String("z!")}, 999).has_value());
      }
      inStep(c.src);
    }
    // The rows whose change failed are deleted with all their entries.
    EXPECT_EQ(run("DELETE FROM t WHERE a <= 2"), "ok");
    EXPECT_EQ(rows("t"), "3:[3 r] ");
    EXPECT_EQ(entries(*t->indices[1]->x), "[3] ");
    EXPECT_EQ(entries(*t->indices2["eb"]->x), "[r!] ");
    if (f) {
      ASSERT_TRUE(f->Commit().has_value());
      root_.reset();
      ASSERT_TRUE(f->Close().has_value());
    }
  }
  SetSelectPlanner(nullptr);
}

TEST_F(DML, FileBackEndKeepsBlobsAcrossUpdates) {
  {
    auto f = useNewFile();
    ASSERT_NE(f, nullptr);
    storage::table* t = create("t", {C(0, "a", value::qInt64), C(1, "b", value::qBlob)});
    ASSERT_TRUE(t->addIndex(false, "tb", 1).has_value());
    EXPECT_EQ(run(R"(INSERT INTO t VALUES (1, blob("x")), (2, blob("y")))"), "ok");
    EXPECT_EQ(run("UPDATE t a = a + 10"), "ok");
    EXPECT_EQ(run("UPDATE t b = blob(\"z\") WHERE a == 12"), "ok");
    EXPECT_EQ(run("DELETE FROM t WHERE a == 11"), "ok");
    ASSERT_TRUE(f->Commit().has_value());
    EXPECT_EQ(rows("t"), "2:[12 [122]] ");
    EXPECT_EQ(entries(*t->indices[2]->x), "[[122]] ");
    root_.reset();
    ASSERT_TRUE(f->Close().has_value());
  }
}

// A long blob's index key refers to the pieces stored with its row, and rewriting the row stores
// its blobs anew: an UPDATE of other columns must move the entry too, or the index is left
// holding a key whose pieces were freed (and then reused by the new ones of another column).
TEST_F(DML, UpdateOfOtherColumnsKeepsALongBlobsIndexEntry) {
  {
    auto f = useNewFile();
    ASSERT_NE(f, nullptr);
    storage::table* t =
        create("t", {C(0, "a", value::qInt64), C(1, "c", value::qBlob), C(2, "b", value::qBlob)});
    ASSERT_TRUE(t->addIndex(false, "tb", 2).has_value());
    const std::string x(1000, 'x'), y(2000, 'y'), z(5000, 'z');
    ASSERT_EQ(run("INSERT INTO t VALUES (1, blob(\"" + y + "\"), blob(\"" + x +
                  "\")), (2, NULL, blob(\"" + y + "\"))"),
              "ok");
    EXPECT_EQ(run("UPDATE t c = blob(\"" + z + "\")"), "ok");
    EXPECT_EQ(run("UPDATE t c = NULL, a = a + 10 WHERE a == 1"), "ok");
    // Each entry still loads as its row's value.
    auto lengths = [&]() -> std::string {
      auto it = t->indices[3]->x->SeekFirst();
      if (!it) return it.error().Is(storage::errEOF()) ? "" : "error " + it.error().Message();
      std::string out;
      for (;;) {
        auto e = (*it)->Next();
        if (!e) return e.error().Is(storage::errEOF()) ? out : "error " + e.error().Message();
        out += common::Sprintf("%d:%d ", e->h, e->values ? (*e->values)[0].AsBlob().size() : 0);
      }
    };
    const std::string before = lengths();
    EXPECT_EQ(before.find("error"), std::string::npos) << before;
    EXPECT_EQ(run("DELETE FROM t WHERE a == 11"), "ok");
    const std::string after = lengths();
    EXPECT_EQ(after.find("error"), std::string::npos) << after;
    // Only the remaining row's entry is left.
    EXPECT_EQ(std::count(after.begin(), after.end(), ' '), 1) << after;
    EXPECT_NE(after.find(":2000 "), std::string::npos) << after;
    ASSERT_TRUE(f->Commit().has_value());
    root_.reset();
    ASSERT_TRUE(f->Close().has_value());
  }
}

}  // namespace
}  // namespace zb::stmt
