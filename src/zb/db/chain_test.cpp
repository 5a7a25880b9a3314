// A database file whose row chain was damaged into a loop: every statement that walks the rows
// (scans, aggregates, UPDATE, DELETE, TRUNCATE, DROP TABLE, CREATE INDEX of both kinds) ends with
// the loop error instead of walking for ever, and a failed write leaves the allocator sound. The
// same statements on the undamaged file succeed.

#include <gtest/gtest.h>

#include <filesystem>

#include "zb/db/db.h"
#include "zb/file/file.h"
#include "zb/storage/catalog.h"

namespace zb::db {
namespace {

namespace fs = std::filesystem;
using storage::Values;

constexpr int kRows = 40;  // enough rows for the cycle check's window to double several times
constexpr const char* kLoop = "corrupted DB: row chain of table t loops at record ";

class RowChainLoop : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_chain_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    name_ = dir_ + "/a.zb";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh file with table t of kRows rows (a = 1 ... kRows), its row handles newest first.
  void build() {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    file::Options o;
    o.CanCreate = true;
    auto db = OpenFile(name_, std::move(o));
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    TCtx tc;
    std::string src = "BEGIN TRANSACTION; CREATE TABLE t (a int64, s string);";
    for (int i = 1; i <= kRows; ++i) src += common::Sprintf("INSERT INTO t VALUES (%d, \"x\");", i);
    src += "COMMIT;";
    auto r = (*db)->Run(&tc, src);
    ASSERT_FALSE(r.err) << r.err->Message();
    ASSERT_TRUE((*db)->Close().has_value());

    withFile([&](file::file& f, storage::table& t) {
      rows_.clear();
      for (int64_t h = t.head; h != 0;) {
        auto rec = f.Read(h, nullptr);
        ASSERT_TRUE(rec.has_value()) << rec.error().Message();
        rows_.push_back(h);
        h = (*rec)[0].AsInt();
      }
    });
    ASSERT_EQ(rows_.size(), size_t(kRows));
  }

  // Runs fn on the back end and table t of the closed file, then closes it again.
  void withFile(const std::function<void(file::file&, storage::table&)>& fn) {
    auto f = file::openFileBackend(name_, {});
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    {
      auto r = storage::newRoot(f->get());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_TRUE((*r)->tables.contains("t"));
      fn(**f, *(*r)->tables.at("t"));
    }
    ASSERT_TRUE((*f)->Close().has_value());
  }

  // Points the next handle of the row at position from (0: newest) to the row at position to.
  void link(size_t from, size_t to) {
    withFile([&](file::file& f, storage::table&) {
      ASSERT_TRUE(f.BeginTransaction().has_value());
      auto rec = f.Read(rows_[from], nullptr);
      ASSERT_TRUE(rec.has_value()) << rec.error().Message();
      (*rec)[0] = value::Value::Int64(rows_[to]);
      ASSERT_TRUE(f.Update(rows_[from], *rec).has_value());
      ASSERT_TRUE(f.Commit().has_value());
    });
  }

  // The statement's error text ("" on success), reading every record set it yields.
  std::string run(const std::string& src) {
    auto db = OpenFile(name_, {});
    if (!db) return "open: " + db.error().Message();
    TCtx tc;
    auto r = (*db)->Run(&tc, src);
    std::string err = r.err ? r.err->Message() : "";
    for (const auto& rs : r.rs) {
      if (!err.empty()) break;
      auto rows = rs->Rows(-1, 0);
      if (!rows) err = rows.error().Message();
    }
    auto closed = (*db)->Close();
    if (!closed) err += " / close: " + closed.error().Message();
    return err;
  }

  std::string dir_;
  std::string name_;
  std::vector<int64_t> rows_;  // row handles, newest first
};

TEST_F(RowChainLoop, EveryWalkEndsWithTheLoopError) {
  const std::vector<std::string> statements = {
      "SELECT * FROM t",
      "SELECT count(*) FROM t",
      "SELECT a FROM t WHERE a > 1000 ORDER BY a",
      "BEGIN TRANSACTION; UPDATE t SET a = a + 1; COMMIT;",
      "BEGIN TRANSACTION; UPDATE t SET a = 0 WHERE a > 1000; COMMIT;",
      "BEGIN TRANSACTION; DELETE FROM t WHERE a > 1000; COMMIT;",
      "BEGIN TRANSACTION; DELETE FROM t WHERE a % 2 == 0; COMMIT;",
      "BEGIN TRANSACTION; DELETE FROM t; COMMIT;",
      "BEGIN TRANSACTION; TRUNCATE TABLE t; COMMIT;",
      "BEGIN TRANSACTION; DROP TABLE t; COMMIT;",
      "BEGIN TRANSACTION; CREATE INDEX x ON t (a); COMMIT;",
      "BEGIN TRANSACTION; CREATE UNIQUE INDEX x ON t (a); COMMIT;",
      "BEGIN TRANSACTION; CREATE INDEX x ON t (a * 2); COMMIT;",
  };
  struct Shape {
    const char* what;
    size_t from, to;  // positions in the chain, 0 the newest; from == kRows: no damage
  };
  const Shape shapes[] = {
      {"sound chain", kRows, 0},
      {"oldest row back to the newest", kRows - 1, 0},
      {"oldest row back to the middle", kRows - 1, kRows / 2},
      {"oldest row to itself", kRows - 1, kRows - 1},
      {"second row back to the newest", 1, 0},
      {"newest row to itself", 0, 0},
  };
  for (const Shape& sh : shapes) {
    for (const std::string& src : statements) {
      SCOPED_TRACE(std::string(sh.what) + ": " + src);
      build();
      if (sh.from < size_t(kRows)) link(sh.from, sh.to);
      std::string err = run(src);
      if (sh.from == size_t(kRows)) {
        EXPECT_EQ(err, "");
        continue;
      }
      EXPECT_NE(err.find(kLoop), std::string::npos) << err;
      // The failed Run rolled back what it wrote before the loop was found: the allocator is
      // sound and every row is still there.
      withFile([&](file::file& f, storage::table& t) {
        auto v = f.Verify();
        EXPECT_TRUE(v.has_value()) << v.error().Message();
        EXPECT_EQ(t.head, rows_[0]);
        for (size_t i = 0; i < rows_.size(); ++i) {
          auto rec = f.Read(rows_[i], nullptr);
          ASSERT_TRUE(rec.has_value()) << rec.error().Message();
          ASSERT_EQ(rec->size(), 4u);
          EXPECT_EQ((*rec)[2].AsInt(), int64_t(kRows - i));
        }
      });
    }
  }
}

}  // namespace
}  // namespace zb::db
