// For every k, the k-th write, truncation or sync of the database file or its log fails during one
// Run (CREATE TABLE, CREATE INDEX, 100 INSERTs, COMMIT) through the database object. The Run
// returns the error. A fault before the log is synced leaves the prior state and the same DB goes
// on working; a fault after it cannot be undone (the commit is durable), so the DB refuses further
// work until it is reopened, and the reopen shows the Run's rows. Either way every index of the
// reopened file holds exactly its table's rows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "strata/testing.h"
#include "zb/db/db.h"

namespace zb::db {
namespace {

namespace fs = std::filesystem;

using strata::testing::FaultCounter;
using faultyFile = strata::testing::FaultyFile;

// Options opening a database whose file and log count their changes against c.
file::Options faultyOptions(std::unique_ptr<strata::OSFile> os, FaultCounter* c) {
  file::Options o;
  o.OSFile = std::make_unique<faultyFile>(std::move(os), c);
  o.TEST_wrapLog = [c](std::unique_ptr<strata::OSFile> log) {
    return std::unique_ptr<strata::OSFile>(std::make_unique<faultyFile>(std::move(log), c));
  };
  return o;
}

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
    if (!it && it.error().Is(storage::errEOF())) {
      if (!rows.empty()) out += " " + ix->name + "!=rows";
      continue;
    }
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

    FaultCounter counter;
    bool failed = false, broken = false;
    {
      auto os = strata::OpenOSFile(name, O_RDWR, 0666);
      ASSERT_TRUE(os);
      file::Options o = faultyOptions(std::move(*os), &counter);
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

// The database's schema and every table's rows as text, each part's lines sorted: the same for two
// databases holding the same tables, indices and rows, whatever the row ids.
std::string dump(DB& db) {
  auto lines = [&](const std::string& sql) -> std::string {
    TCtx tc;
    auto r = db.Run(&tc, sql);
    if (r.err) return "error: " + r.err->Message() + "\n";
    std::vector<std::string> out;
    for (const auto& rs : r.rs) {
      auto rows = rs->Rows(-1, 0);
      if (!rows) return "error: " + rows.error().Message() + "\n";
      for (const auto& row : *rows) {
        std::string line;
        for (const Value& v : row) line += common::Sprintf("%T:%v ", v, v);
        out.push_back(line);
      }
    }
    std::sort(out.begin(), out.end());
    std::string text;
    for (const auto& l : out) text += l + "\n";
    return text;
  };
  std::string out = lines("SELECT Name, Schema FROM __Table;") +
                    lines("SELECT TableName, Name, Type FROM __Column;") +
                    lines("SELECT TableName, ColumnName, Name, IsUnique FROM __Index;");
  TCtx tc;
  auto names = db.Run(&tc, "SELECT Name FROM __Table;");
  if (names.err || names.rs.empty()) return out + "error listing tables\n";
  auto rows = names.rs[0]->Rows(-1, 0);
  if (!rows) return out + "error listing tables\n";
  std::vector<std::string> tables;
  for (const auto& row : *rows) tables.push_back(row[0].AsString());
  std::sort(tables.begin(), tables.end());
  for (const auto& t : tables) out += "table " + t + "\n" + lines("SELECT * FROM " + t + ";");
  return out;
}

// "ok", or what the file's allocator check and its indices say against their tables.
std::string checkFile(const std::string& name) {
  auto f = file::openFileBackend(name, {});
  if (!f) return "open: " + f.error().Message();
  std::string out = "ok";
  if (auto v = (*f)->Verify(); !v) out = "verify: " + v.error().Message();
  auto r = storage::newRoot(f->get());
  if (!r) return "root: " + r.error().Message();
  for (storage::table* t = (*r)->thead; t; t = t->tnext) {
    std::string c = check(*t);
    if (c.find("!=rows") != std::string::npos || c.starts_with("error"))
      out += " " + t->name + ": " + c;
  }
  (void)(*f)->Close();
  return out;
}

// Each schema change, and a commit of many records over many pages, with the k-th change of the
// database file or its log cut, for every k: by an error, or by the end of the process there as a
// kill would end it. After an error before the commit point the same database holds the state
// before and commits a schema change and a row on top of it. Every reopen shows exactly the state
// the cut allows, its allocator checks clean and every index holds exactly its table's rows.
TEST(FaultInjection, SchemaChangesCutAtEveryChange) {
  std::string tmpl = (fs::temp_directory_path() / "zb_dbschema_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const std::string pad(1500, 'x');
  // What the same database commits after an error before the commit point.
  const std::string later =
      "BEGIN TRANSACTION; CREATE TABLE v (x int); INSERT INTO p VALUES (99, \"z\"); COMMIT;";
  std::string setup =
      "BEGIN TRANSACTION; CREATE TABLE p (a int, b string); CREATE INDEX pa ON p (a);"
      "CREATE UNIQUE INDEX pb ON p (b); CREATE TABLE q (n int, s string); CREATE INDEX qn ON q "
      "(n);";
  for (int i = 0; i < 30; ++i) {
    setup += common::Sprintf("INSERT INTO p VALUES (%d, \"b%d\");", i, i);
    setup += common::Sprintf("INSERT INTO q VALUES (%d, \"%s%d\");", i, pad, i);
  }
  setup += "COMMIT;";
  std::string many =
      "BEGIN TRANSACTION; CREATE TABLE r (n int, s string); CREATE INDEX rn ON r (n);";
  for (int i = 0; i < 40; ++i)
    many += common::Sprintf("INSERT INTO r VALUES (%d, \"%s%d\");", i, pad, i);
  many += "DELETE FROM q WHERE n < 20; COMMIT;";

  struct Case {
    const char* name;
    std::string work;
  } cases[] = {
      {"create table and index",
       "BEGIN TRANSACTION; CREATE TABLE u (x int); CREATE INDEX ux ON u (x);"
       "INSERT INTO u VALUES (7); COMMIT;"},
      {"create index over rows", "BEGIN TRANSACTION; CREATE INDEX qs ON q (s); COMMIT;"},
      {"alter add",
       "BEGIN TRANSACTION; ALTER TABLE p ADD c float; UPDATE p c = 1.5 WHERE a < 10; COMMIT;"},
      {"alter drop", "BEGIN TRANSACTION; DROP INDEX pa; ALTER TABLE p DROP COLUMN a; COMMIT;"},
      {"drop index", "BEGIN TRANSACTION; DROP INDEX pb; COMMIT;"},
      {"drop table", "BEGIN TRANSACTION; DROP TABLE q; COMMIT;"},
      {"truncate", "BEGIN TRANSACTION; TRUNCATE TABLE q; COMMIT;"},
      {"many records", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root / "base";
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string baseName = (base / "a.zb").string();
    std::string before, after, beforeLater;
    {
      file::Options o;
      o.CanCreate = true;
      auto db = OpenFile(baseName, std::move(o));
      ASSERT_TRUE(db) << db.error().Message();
      auto s = runOK(**db, setup);
      ASSERT_TRUE(s) << s.error().Message();
      before = dump(**db);
      ASSERT_TRUE((*db)->Close());
    }
    for (std::string* state : {&after, &beforeLater}) {
      const fs::path ref = root / "ref";
      fs::remove_all(ref);
      fs::copy(base, ref);
      auto db = OpenFile((ref / "a.zb").string());
      ASSERT_TRUE(db) << db.error().Message();
      auto s = runOK(**db, state == &after ? c.work : later);
      ASSERT_TRUE(s) << s.error().Message();
      *state = dump(**db);
      ASSERT_TRUE((*db)->Close());
      ASSERT_NE(before, *state);
    }

    for (bool exit : {false, true}) {
      int k = 1;
      for (;; ++k) {
        SCOPED_TRACE(testing::Message() << (exit ? "ended" : "failed") << " at change " << k);
        const fs::path dir = root / "cut";
        fs::remove_all(dir);
        fs::copy(base, dir);
        const std::string name = (dir / "a.zb").string();
        // Runs the work with its k-th change cut; "" when it never got that far.
        auto cutRun = [&]() -> std::string {
          FaultCounter counter;
          auto os = strata::OpenOSFile(name, O_RDWR, 0666);
          if (!os) return "open: " + os.error().Message();
          file::Options o = faultyOptions(std::move(*os), &counter);
          auto db = OpenFile(name, std::move(o));
          if (!db) return "open: " + db.error().Message();
          counter.exitAt = exit ? k : 0;
          counter.failAt = exit ? 0 : k;
          auto s = runOK(**db, c.work);
          counter.failAt = counter.exitAt = 0;
          std::string got = "not cut";
          if (!s) {
            const std::string msg = s.error().Message();
            if (msg.find("reopen the database") != std::string::npos) {
              got = "broken";
            } else {
              // Before the commit point: the same database goes on from the state before.
              got = dump(**db) == before ? "rolled back" : "rolled back to another state";
              if (!runOK(**db, later)) got += ", then refused work";
            }
          }
          (void)(*db)->Close();
          return got;
        };
        std::string outcome;
        if (!exit) {
          outcome = cutRun();
        } else {
          int fds[2];
          ASSERT_EQ(::pipe(fds), 0);
          pid_t pid = ::fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            ::close(fds[0]);
            std::string got = cutRun();
            (void)!::write(fds[1], got.data(), got.size());
            ::_exit(1);
          }
          ::close(fds[1]);
          int status = 0;
          ASSERT_EQ(::waitpid(pid, &status, 0), pid);
          char buf[256];
          for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            outcome.append(buf, size_t(n));
          ::close(fds[0]);
          ASSERT_TRUE(WIFEXITED(status));
          if (WEXITSTATUS(status) == 0) outcome = "ended";  // the cut ended it
        }
        if (outcome == "not cut") break;
        EXPECT_TRUE(outcome == "broken" || outcome == "rolled back" || outcome == "ended")
            << outcome;

        EXPECT_EQ(checkFile(name), "ok");
        auto db = OpenFile(name);
        ASSERT_TRUE(db) << db.error().Message();
        const std::string got = dump(**db);
        if (outcome == "broken") {
          EXPECT_EQ(got, after);
        } else if (outcome != "ended") {
          EXPECT_EQ(got, beforeLater);
        } else {
          EXPECT_TRUE(got == before || got == after) << got;
        }
        ASSERT_TRUE((*db)->Close());
        ASSERT_LT(k, 2000);
      }
      EXPECT_GT(k, 3);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace zb::db
