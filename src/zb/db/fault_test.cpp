// For every k, the k-th write, truncation or sync of the database file or its log fails during one
// Run (CREATE TABLE, CREATE INDEX, 100 INSERTs, COMMIT) through the database object. The Run
// returns the error. A fault before the log is synced leaves the prior state and the same DB goes
// on working; a fault after it cannot be undone (the commit is durable), so the DB refuses further
// work until it is reopened, and the reopen shows the Run's rows. Either way every index of the
// reopened file holds exactly its table's rows.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "zb/db/db.h"

namespace zb::db {
namespace {

namespace fs = std::filesystem;

struct faultCounter {
  int failAt = 0;  // 0: no fault
  int calls = 0;
  bool hit() { return failAt != 0 && ++calls == failAt; }
};

// A file whose changes (writes, truncations, syncs) count against a shared counter.
class faultyFile final : public strata::OSFile {
 public:
  faultyFile(std::unique_ptr<strata::OSFile> f, faultCounter* c) : f_(std::move(f)), c_(c) {}
  common::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  strata::IOResult Read(std::span<uint8_t> b) override { return f_->Read(b); }
  strata::IOResult ReadAt(std::span<uint8_t> b, int64_t off) override { return f_->ReadAt(b, off); }
  common::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  common::Result<strata::FileInfo> Stat() override { return f_->Stat(); }
  common::Status Sync() override {
    if (c_->hit()) return common::Fail("injected sync failure");
    return f_->Sync();
  }
  common::Status Truncate(int64_t size) override {
    if (c_->hit()) return common::Fail("injected truncate failure");
    return f_->Truncate(size);
  }
  strata::IOResult Write(std::span<const uint8_t> b) override {
    if (c_->hit()) return strata::IOResult{0, common::Error("injected write failure")};
    return f_->Write(b);
  }
  strata::IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    if (c_->hit()) return strata::IOResult{0, common::Error("injected write failure")};
    return f_->WriteAt(b, off);
  }

 private:
  std::unique_ptr<strata::OSFile> f_;
  faultCounter* c_;
};

// "rows N" for a table, plus " x!=rows" for every simple index not holding exactly its rows.
std::string check(storage::table& t) {
  std::set<int64_t> rows;
  for (int64_t h = t.head; h != 0;) {
    auto rec = t.row0(nullptr, h);
    if (!rec) return "error " + rec.error().Message();
    rows.insert(h);
    h = (*rec)[0].AsInt();
  }
  std::string out = common::Sprintf("rows %d", rows.size());
  for (const auto& ix : t.indices) {
    if (!ix) continue;
    std::set<int64_t> entries;
    auto it = ix->x->SeekFirst();
    if (!it) return "error " + it.error().Message();
    for (;;) {
      auto e = (*it)->Next();
      if (!e) break;
      entries.insert(e->h);
    }
    if (entries != rows) out += " " + ix->name + "!=rows";
  }
  return out;
}

common::Status runOK(DB& db, const std::string& src) {
  TCtx tc;
  auto r = db.Run(&tc, src);
  if (r.err) return common::Fail(*r.err);
  return common::Ok();
}

TEST(FaultInjection, EveryFailingWriteOfARun) {
  std::string tmpl = (fs::temp_directory_path() / "zb_dbfault_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string name = tmpl + "/a.zb";
  std::string work =
      "BEGIN TRANSACTION; CREATE TABLE t (a int, b string); CREATE INDEX ta ON t (a);";
  for (int i = 0; i < 100; ++i) work += common::Sprintf("INSERT INTO t VALUES (%d, \"%d\");", i, i);
  work += "COMMIT;";
  const std::string later = "BEGIN TRANSACTION; INSERT INTO p VALUES (4); COMMIT;";

  int before = 0, after = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    fs::remove_all(tmpl);
    fs::create_directory(tmpl);
    {
      file::Options o;
      o.CanCreate = true;
      auto db = OpenFile(name, std::move(o));
      ASSERT_TRUE(db) << db.error().Message();
      auto s = runOK(**db,
                     "BEGIN TRANSACTION; CREATE TABLE p (a int NOT NULL); CREATE INDEX pa ON p (a);"
                     "INSERT INTO p VALUES (1), (2), (3); COMMIT;");
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_TRUE((*db)->Close());
    }

    faultCounter counter;
    bool failed = false, broken = false;
    {
      auto os = strata::OpenOSFile(name, O_RDWR, 0666);
      ASSERT_TRUE(os);
      file::Options o;
      o.OSFile = std::make_unique<faultyFile>(std::move(*os), &counter);
      o.TEST_wrapLog = [&counter](std::unique_ptr<strata::OSFile> log) {
        return std::unique_ptr<strata::OSFile>(
            std::make_unique<faultyFile>(std::move(log), &counter));
      };
      auto db = OpenFile(name, std::move(o));
      ASSERT_TRUE(db) << db.error().Message();
      counter.failAt = k;
      auto s = runOK(**db, work);
      counter.failAt = 0;
      if (!s) {
        failed = true;
        const std::string msg = s.error().Message();
        EXPECT_NE(msg.find("injected"), std::string::npos) << msg;
        broken = msg.find("reopen the database") != std::string::npos;
      }
      // The same DB: usable after a fault before the commit point, refusing after one past it.
      auto l = runOK(**db, later);
      if (broken) {
        ASSERT_FALSE(l);
        EXPECT_NE(l.error().Message().find("reopen the database"), std::string::npos)
            << l.error().Message();
        (void)(*db)->Close();
      } else {
        ASSERT_TRUE(l) << l.error().Message();
        EXPECT_TRUE((*db)->Close());
      }
    }

    // The reopened database through the object, then every table and index of its file.
    {
      auto db = OpenFile(name);
      ASSERT_TRUE(db) << db.error().Message();
      EXPECT_TRUE(runOK(**db, later));  // constraints and register load; writes work
      EXPECT_TRUE((*db)->Close());
    }
    auto f = file::openFileBackend(name, {});
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE((*f)->Verify());
    auto r = storage::newRoot(f->get());
    ASSERT_TRUE(r) << r.error().Message();
    std::map<std::string, std::string> got;
    for (storage::table* t = (*r)->thead; t; t = t->tnext) got[t->name] = check(*t);
    ASSERT_TRUE((*f)->Close());
    std::map<std::string, std::string> want;
    for (const auto& [n, c] : got) {
      if (n.starts_with("__")) want[n] = c.substr(0, c.find(' ', 5));  // no "!=rows"
    }
    if (!failed || broken) {
      want["t"] = "rows 100";
      want["p"] = broken ? "rows 4" : "rows 5";
    } else {
      want["p"] = "rows 5";
    }
    EXPECT_EQ(got, want);
    if (!failed) break;
    (broken ? after : before)++;
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace zb::db
