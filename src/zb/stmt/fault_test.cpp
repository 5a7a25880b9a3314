// For every k, the k-th change a run makes through the storage contract (a record written or
// deleted, a row id taken, an index created or changed, the commit) fails: CREATE TABLE, CREATE
// INDEX and 100 INSERTs in one transaction over the database file. The failure ends the run, the
// transaction is rolled back as the database object does, and a reopened file shows the state
// before the run, every index holding exactly its table's rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "zb/file/file.h"
#include "zb/parser/compile.h"
#include "zb/stmt/ddl.h"
#include "zb/stmt/dml.h"

namespace zb::stmt {
namespace {

namespace fs = std::filesystem;
namespace st = ::zb::storage;
using st::Values;
using value::Value;

// Numbers the changes of one run and picks the one that fails. The storage wrapper and its index
// wrappers share one counter by pointer, so the numbering runs across both. Equality makes it fire
// once: with failAt = 3, calls 1 and 2 pass, call 3 fails and call 4 passes again.
struct faultCounter {
  int failAt = 0;
  int calls = 0;
  bool hit() { return ++calls == failAt; }
};

common::Error injected() {
  return common::Error("injected failure");
}

// Forwards to a real index, but a change chosen by the counter returns the error before x_ is
// touched, so the failed call itself leaves nothing half done. Seeks are neither counted nor
// failed.
class faultyIndex final : public st::btreeIndex {
 public:
  faultyIndex(std::shared_ptr<st::btreeIndex> x, faultCounter* c) : x_(std::move(x)), c_(c) {}
  common::Status Clear() override { return c_->hit() ? common::Fail(injected()) : x_->Clear(); }
  common::Status Create(const Values& v, int64_t h) override {
    return c_->hit() ? common::Fail(injected()) : x_->Create(v, h);
  }
  common::Status Delete(const Values& v, int64_t h) override {
    return c_->hit() ? common::Fail(injected()) : x_->Delete(v, h);
  }
  common::Status Drop() override { return c_->hit() ? common::Fail(injected()) : x_->Drop(); }
  common::Result<std::pair<std::unique_ptr<st::indexIterator>, bool>> Seek(
      const Values& v) override {
    return x_->Seek(v);
  }
  common::Result<std::unique_ptr<st::indexIterator>> SeekFirst() override {
    return x_->SeekFirst();
  }
  common::Result<std::unique_ptr<st::indexIterator>> SeekLast() override { return x_->SeekLast(); }

 private:
  std::shared_ptr<st::btreeIndex> x_;
  faultCounter* c_;
};

// Does the same for a whole storage, which it borrows and never closes by itself. depth_ tracks
// the open transaction levels, because a failing commit has to act differently on a nested level
// than on the outermost one.
class faultyStorage final : public st::storage {
 public:
  faultyStorage(st::storage* s, faultCounter* c) : s_(s), c_(c) {}
  bool Acid() const override { return s_->Acid(); }
  common::Status BeginTransaction() override {
    TRY(s_->BeginTransaction());
    // Raised only once the inner begin has succeeded, so a failed begin needs no matching
    // rollback.
    ++depth_;
    return common::Ok();
  }
  common::Status Close() override { return s_->Close(); }
  // A failing commit of a nested level closes the level, as the back ends' does; the outermost
  // one stays open for the caller's rollback.
  common::Status Commit() override {
    // At depth 2 a failure rolls the inner level back and leaves depth 1; at depth 1 it changes
    // nothing, and the test's own Rollback then closes the level.
    if (c_->hit()) {
      if (depth_ > 1) {
        --depth_;
        (void)s_->Rollback();
      }
      return common::Fail(injected());
    }
    --depth_;
    return s_->Commit();
  }
  common::Result<int64_t> Create(Values& data) override {
    if (c_->hit()) return common::Fail(injected());
    return s_->Create(data);
  }
  common::Result<std::pair<int64_t, std::shared_ptr<st::btreeIndex>>> CreateIndex(
      bool unique) override {
    if (c_->hit()) return common::Fail(injected());
    auto [h, x] = TRY(s_->CreateIndex(unique));
    // Wrapped so that later changes made through this index are counted too; a bare index would
    // let them bypass the counter.
    std::shared_ptr<st::btreeIndex> w = std::make_shared<faultyIndex>(std::move(x), c_);
    return std::pair(h, std::move(w));
  }
  common::Result<std::shared_ptr<st::temp>> CreateTemp(bool asc) override {
    return s_->CreateTemp(asc);
  }
  common::Status Delete(int64_t h, const std::vector<st::col>& blobCols) override {
    return c_->hit() ? common::Fail(injected()) : s_->Delete(h, blobCols);
  }
  common::Result<int64_t> ID() override {
    if (c_->hit()) return common::Fail(injected());
    return s_->ID();
  }
  std::string Name() const override { return s_->Name(); }
  common::Result<std::shared_ptr<st::btreeIndex>> OpenIndex(bool unique, int64_t h) override {
    // Opening changes nothing and so is not counted, but the index it returns still has to be
    // wrapped.
    auto x = TRY(s_->OpenIndex(unique, h));
    return std::shared_ptr<st::btreeIndex>(std::make_shared<faultyIndex>(std::move(x), c_));
  }
  common::Result<Values> Read(int64_t h, const std::vector<st::col>* cols) override {
    return s_->Read(h, cols);
  }
  common::Status ResetID() override { return c_->hit() ? common::Fail(injected()) : s_->ResetID(); }
  common::Status Rollback() override {
    --depth_;
    return s_->Rollback();
  }
  common::Status Update(int64_t h, Values& data) override {
    return c_->hit() ? common::Fail(injected()) : s_->Update(h, data);
  }
  common::Status UpdateRow(int64_t h, const std::vector<st::col>& blobCols, Values& data) override {
    return c_->hit() ? common::Fail(injected()) : s_->UpdateRow(h, blobCols, data);
  }
  common::Result<int64_t> Verify() override { return s_->Verify(); }
  common::Result<Value> expandStored(const Value& v) override { return s_->expandStored(v); }

 private:
  st::storage* s_;
  faultCounter* c_;
  int depth_ = 0;
};

// Runs the statements of src in order, stopping at the first failure.
common::Status runAll(st::root& r, const std::string& src) {
  // The whole source is compiled before the first statement runs, so a syntax error leaves the
  // storage untouched.
  auto l = parser::Compile(src);
  if (!l) return common::Fail(l.error());
  expr::execCtx ctx;
  ddlHost host;
  int64_t affected = 0;
  for (const StmtRef& s : l->l) {
    switch (s->kind()) {
      case Kind::createTable:
        TRY(execCreateTable(&ctx, r, static_cast<const createTableStmt&>(*s), host));
        break;
      case Kind::createIndex:
        TRY(execCreateIndex(&ctx, r, static_cast<const createIndexStmt&>(*s), host));
        break;
      case Kind::insertInto:
        TRY(execInsert(&ctx, r, static_cast<const insertIntoStmt&>(*s), affected));
        break;
      default:
        return common::Fail("unexpected statement");
    }
  }
  return common::Ok();
}

// Row count of a table, and whether each of its simple indices holds exactly its rows' handles.
std::string check(st::table& t) {
  std::set<int64_t> rows;
  // Field 0 of each record holds the handle of the next row, and handle 0 ends the chain.
  for (int64_t h = t.head; h != 0;) {
    auto rec = t.row0(nullptr, h);
    if (!rec) return "error " + rec.error().Message();
    rows.insert(h);
    h = (*rec)[0].AsInt();
  }
  std::string out = common::Sprintf("%s:%d", t.name, rows.size());
  for (const auto& ix : t.indices) {
    if (!ix) continue;
    std::set<int64_t> entries;
    // A failed seek leaves the set empty and a failed Next ends the loop like the end of the index
    // does, so entries lost that way show up as "!=rows".
    if (auto it = ix->x->SeekFirst()) {
      for (;;) {
        auto e = (*it)->Next();
        if (!e) break;
        entries.insert(e->h);
      }
    }
    out += entries == rows ? " " + ix->name + "=rows" : " " + ix->name + "!=rows";
  }
  return out;
}

// Commits a small table p, then repeats the same work with k = 1, 2, 3 and so on until a run meets
// no failure. Each round reopens the file afterwards and compares a text summary of its tables.
TEST(FaultInjection, EveryFailingChangeLeavesThePriorState) {
  std::string tmpl = (fs::temp_directory_path() / "zb_fault_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl names the new directory from here on.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string name = tmpl + "/a.zb";
  auto open = [&](bool create) {
    file::Options o;
    o.CanCreate = create;
    auto f = file::openFileBackend(name, std::move(o));
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    return f ? std::move(*f) : nullptr;
  };
  {
    // Built without the fault wrapper and committed, so each round starts from the same three rows
    // in p.
    auto f = open(true);
    ASSERT_TRUE(f);
    auto r = st::newRoot(f.get());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(f->BeginTransaction().has_value());
    ASSERT_TRUE(runAll(**r,
                       "CREATE TABLE p (a int); CREATE INDEX pa ON p (a);"
                       "INSERT INTO p VALUES (1), (2), (3)"));
    ASSERT_TRUE(f->Commit().has_value());
    ASSERT_TRUE(f->Close().has_value());
  }
  // The index is created before the rows, so each INSERT has to maintain it as well as the table.
  std::string work = "CREATE TABLE t (a int, b string); CREATE UNIQUE INDEX ta ON t (a);";
  for (int i = 0; i < 100; ++i) work += common::Sprintf("INSERT INTO t VALUES (%d, \"%d\");", i, i);

  int failures = 0;
  // No upper bound is needed: once k exceeds the number of changes, nothing fails and the loop
  // breaks.
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    faultCounter counter{k, 0};
    bool failed = false;
    {
      auto f = open(false);
      ASSERT_TRUE(f);
      faultyStorage s(f.get(), &counter);
      // Loading the root must make no counted change, or the round with k = 1 would stop at the
      // assertion below.
      auto r = st::newRoot(&s);
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(s.BeginTransaction().has_value());
      auto run = runAll(**r, work);
      // The outermost commit is the last counted change, so the last failing round is the one that
      // hits it.
      if (run) run = s.Commit();
      if (!run) {
        failed = true;
        EXPECT_TRUE(run.error().Message().ends_with("injected failure")) << run.error().Message();
        // Rollback is not counted, and the counter has already passed failAt, so this reaches the
        // real storage.
        ASSERT_TRUE(s.Rollback().has_value());
      }
      ASSERT_TRUE(f->Close().has_value());
    }
    // Reopened without the wrapper and with a new root, so the summary comes from the file and not
    // from state left in memory.
    auto f = open(false);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->Verify().has_value());
    auto r = st::newRoot(f.get());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::string got;
    for (st::table* t = (*r)->thead; t; t = t->tnext) got += check(*t) + "; ";
    ASSERT_TRUE(f->Close().has_value());
    if (!failed) {
      // The table list starts with the newer table, so t comes before p.
      EXPECT_EQ(got, "t:100 ta=rows; p:3 pa=rows; ");
      break;
    }
    ++failures;
    EXPECT_EQ(got, "p:3 pa=rows; ");
  }
  // Guards against a test that passes without testing: if the wrapper stopped counting, k = 1
  // would already succeed and end the loop with no failures. The bound averages three changes for
  // each of the 100 INSERTs.
  EXPECT_GT(failures, 300);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace zb::stmt
