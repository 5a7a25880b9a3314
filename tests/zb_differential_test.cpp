// Every SELECT of tests/zb_differential/select.sql runs against the same four tables in a zb file
// database and an in-memory SQLite database; both must give the same rows. The corpus header says
// which forms are left out and why.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/format.h"
#include "zb/db/db.h"
#include "zb/value/value.h"

namespace {

using zb::value::Kind;
using zb::value::Value;

// A row as both engines must agree on it: each cell's kind and value as text.
using Row = std::vector<std::string>;

// The answer of one engine to one statement. When err is set, rows may still hold what was read
// before the failure, so err is looked at first.
struct Result {
  std::optional<std::string> err;
  std::vector<Row> rows;
};

using Cell = std::variant<std::monostate, int64_t, std::string>;

// Each row holds one cell per column of cols, in the same order. A monostate cell, written {} in
// the fixture, is NULL.
struct Table {
  std::string name;
  std::vector<std::pair<std::string, bool>> cols;  // name, is text
  std::vector<std::vector<Cell>> rows;
};

// Join keys: a.id 1 and 6 meet several b rows, 2 and 4 one, 3, 5, 7 and NULL none; b.aid 9 meets
// no a row. a.g meets c.g for 10 (one), 20 (several), 30 (none) and NULL (never).
const std::vector<Table>& fixture() {
  // Table e stays empty, and b holds the row (6, z, 6) twice, so an engine that merged duplicates
  // would return fewer rows.
  static const std::vector<Table> tables = {
      {"a",
       {{"id", false}, {"name", true}, {"g", false}},
       {{1, "apple", 10},
        {2, "pear", 10},
        {3, "plum", 20},
        {4, {}, 20},
        {5, "apple", {}},
        {6, "fig", 30},
        {{}, "kiwi", 10},
        {7, "pear", 30}}},
      {"b",
       {{"aid", false}, {"tag", true}, {"n", false}},
       {{1, "x", 5},
        {1, "y", 7},
        {1, "x", {}},
        {2, "z", 3},
        {4, {}, 1},
        {9, "x", 2},
        {{}, "y", 4},
        {6, "z", 6},
        {6, "z", 6}}},
      {"c",
       {{"g", false}, {"label", true}},
       {{10, "ten"}, {20, "twenty"}, {20, "vingt"}, {40, "forty"}, {{}, "none"}}},
      {"e", {{"k", false}, {"s", true}}, {}},
  };
  return tables;
}

// The text constants of the corpus, ?1 and ?2 in both engines.
const std::string kParam1 = "apple";
const std::string kParam2 = "z";

// Writes a zb cell in the same text form sqliteCell uses; the two must change together. Quotes
// keep the string '1' apart from the integer 1, and 'NULL' from NULL. A Bool becomes 1 or 0
// because SQLite has no boolean type and gives its comparisons as integers.
std::string zbCell(const Value& v) {
  if (v.IsNull()) return "NULL";
  if (v.kind() == Kind::Bool) return v.AsBool() ? "1" : "0";
  if (v.kind() == Kind::String) return "'" + v.AsString() + "'";
  if (zb::value::IsSignedInt(v.kind())) return common::Sprintf("%d", v.AsInt());
  return common::Sprintf("other(%v)", v);
}

// The type is read before sqlite3_column_text, which may convert the cell and leave its reported
// type undefined. Floats and blobs reach the default branch and match only if zb prints the same
// text there.
std::string sqliteCell(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return common::Sprintf("%d", static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_TEXT:
      return "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'";
    default:
      return common::Sprintf("other(%s)",
                             reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
  }
}

// Owns both databases and the temporary directory. A test checks ok(), calls load() once and only
// then queries.
class Engines {
 public:
  // A constructor can't return an error, so a failure is reported to gtest and the handles not yet
  // opened stay null for ok() to see.
  Engines() {
    // An array rather than a pointer to a literal, since mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/zb_differential_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    zb::file::Options opts;
    opts.CanCreate = true;
    auto opened = zb::db::OpenFile(dir_ + "/diff.zb", std::move(opts));
    if (!opened) {
      ADD_FAILURE() << opened.error().Message();
      return;
    }
    zb_ = std::move(*opened);
    if (sqlite3_open(":memory:", &lite_) != SQLITE_OK) ADD_FAILURE() << "sqlite3_open failed";
  }

  // The zb file is closed before its directory is removed. An empty dir_ means mkdtemp failed and
  // there is nothing to delete.
  ~Engines() {
    if (zb_) {
      EXPECT_TRUE(zb_->Close());
    }
    if (lite_ != nullptr) sqlite3_close(lite_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return zb_ && lite_ != nullptr; }

  // Creates and fills every table in both databases, row by row through parameters.
  void load() {
    zbRun("BEGIN TRANSACTION");
    liteExec("BEGIN");
    for (const auto& t : fixture()) {
      std::string zbCols, liteCols, params;
      // For table b this builds "aid int64, tag string, n int64", "aid INTEGER, tag TEXT, n
      // INTEGER" and "$1, $2, $3". SQLite numbers $ names by first appearance, so $1 is its
      // parameter 1 and one INSERT text serves both engines.
      for (size_t i = 0; i < t.cols.size(); ++i) {
        const auto& [name, text] = t.cols[i];
        std::string sep = i ? ", " : "";
        zbCols += sep + name + (text ? " string" : " int64");
        liteCols += sep + name + (text ? " TEXT" : " INTEGER");
        params += sep + common::Sprintf("$%d", static_cast<int>(i + 1));
      }
      zbRun("CREATE TABLE " + t.name + " (" + zbCols + ")");
      liteExec("CREATE TABLE " + t.name + " (" + liteCols + ")");
      std::string insert = "INSERT INTO " + t.name + " VALUES (" + params + ")";
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(lite_, insert.c_str(), -1, &st, nullptr), SQLITE_OK);
      for (const auto& row : t.rows) {
        std::vector<Value> args;
        // A statement that has been stepped must be reset before SQLite accepts new bindings. On
        // the first row this does nothing.
        sqlite3_reset(st);
        for (size_t i = 0; i < row.size(); ++i) {
          int n = static_cast<int>(i + 1);
          if (const auto* v = std::get_if<int64_t>(&row[i])) {
            args.push_back(Value::Int64(*v));
            sqlite3_bind_int64(st, n, *v);
          } else if (const auto* s = std::get_if<std::string>(&row[i])) {
            args.push_back(Value::String(*s));
            // SQLITE_TRANSIENT makes SQLite keep its own copy of the text.
            sqlite3_bind_text(st, n, s->c_str(), -1, SQLITE_TRANSIENT);
          } else {
            args.emplace_back();
            sqlite3_bind_null(st, n);
          }
        }
        zbRun(insert, std::move(args));
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(lite_);
      }
      sqlite3_finalize(st);
    }
    zbRun("COMMIT");
    liteExec("COMMIT");
  }

  Result zbQuery(const std::string& q) {
    Result res;
    zb::db::TCtx tc;
    // zb gets both constants whether or not the statement names them, while liteQuery binds only
    // as many as SQLite reports.
    auto r = zb_->Run(&tc, q, {Value::String(kParam1), Value::String(kParam2)});
    if (r.err) {
      res.err = r.err->Message();
      return res;
    }
    // A corpus statement must give exactly one record set; none or several counts as an error and
    // so as a mismatch.
    if (r.rs.size() != 1) {
      res.err = common::Sprintf("%d record sets", static_cast<int>(r.rs.size()));
      return res;
    }
    // Cells are turned into text inside the callback, so the result keeps no reference to the
    // engine's row.
    auto st = r.rs[0]->Do(false, [&](const std::vector<Value>& row) -> common::Result<bool> {
      Row out;
      for (const auto& v : row) out.push_back(zbCell(v));
      res.rows.push_back(std::move(out));
      return true;
    });
    if (!st) res.err = st.error().Message();
    return res;
  }

  Result liteQuery(const std::string& q) {
    Result res;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(lite_, q.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      res.err = sqlite3_errmsg(lite_);
      return res;
    }
    // This is the largest parameter index, not the number of parameters: a statement that names
    // only ?2 reports 2, and its text still lands at index 2.
    int np = sqlite3_bind_parameter_count(st);
    if (np >= 1) sqlite3_bind_text(st, 1, kParam1.c_str(), -1, SQLITE_TRANSIENT);
    if (np >= 2) sqlite3_bind_text(st, 2, kParam2.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row out;
      for (int i = 0; i < sqlite3_column_count(st); ++i) out.push_back(sqliteCell(st, i));
      res.rows.push_back(std::move(out));
    }
    // The loop ends on SQLITE_DONE or on an error. The message is copied before the statement is
    // finalized, as a later call may overwrite it.
    if (rc != SQLITE_DONE) res.err = sqlite3_errmsg(lite_);
    // An unfinalized statement would make sqlite3_close in the destructor return SQLITE_BUSY and
    // leave the connection open.
    sqlite3_finalize(st);
    return res;
  }

 private:
  // gtest evaluates the streamed message only when the check fails, so r.err is dereferenced only
  // when it is set.
  void zbRun(const std::string& q, std::vector<Value> args = {}) {
    zb::db::TCtx tc;
    auto r = zb_->Run(&tc, q, std::move(args));
    EXPECT_FALSE(r.err) << q << ": " << r.err->Message();
  }
  void liteExec(const std::string& q) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(lite_, q.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << q << ": " << msg;
    // SQLite allocated the message, so SQLite frees it; on success msg is null and this does
    // nothing.
    sqlite3_free(msg);
  }

  std::string dir_;
  std::unique_ptr<zb::db::DB> zb_;
  sqlite3* lite_ = nullptr;
};

// Whether the statement's outermost clause orders it; the corpus orders such statements totally.
bool ordered(const std::string& q) {
  // Only an ORDER BY outside all parentheses counts: in "SELECT id FROM (SELECT id FROM a ORDER BY
  // id)" it sits at depth 1, so the answer is false. The match is on exact text, so the corpus
  // must write it in capitals with a single space.
  int depth = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '(') ++depth;
    if (q[i] == ')') --depth;
    if (depth == 0 && q.compare(i, 8, "ORDER BY") == 0) return true;
  }
  return false;
}

// A row of 1, 'x' and 5 prints as 1|'x'|5 on its own line.
std::string show(const Result& r) {
  if (r.err) return "error: " + *r.err + "\n";
  std::string out;
  for (const auto& row : r.rows) {
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
    out += "\n";
  }
  return out.empty() ? "(no rows)\n" : out;
}

// One statement per line; blank lines and lines starting with -- are skipped. A file that can't be
// opened gives an empty list, which the minimum count in the test turns into a failure.
std::vector<std::string> corpus() {
  std::ifstream in(ZB_DIFF_CORPUS);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("--")) continue;
    out.push_back(line);
  }
  return out;
}

TEST(Differential, CorpusAgreesWithSqlite) {
  auto stmts = corpus();
  ASSERT_GE(stmts.size(), 200u) << "corpus " << ZB_DIFF_CORPUS;
  Engines eng;
  ASSERT_TRUE(eng.ok());
  eng.load();
  // A failed ASSERT inside load() leaves only load(), so the test looks for failures itself before
  // comparing half-filled tables.
  ASSERT_FALSE(::testing::Test::HasFailure());
  int failed = 0;
  for (const auto& q : stmts) {
    Result z = eng.zbQuery(q);
    Result l = eng.liteQuery(q);
    // An error in either engine is a mismatch, even when both fail.
    bool same = !z.err && !l.err;
    if (same) {
      // SQL promises no row order without an outer ORDER BY, so both sides are sorted. Duplicates
      // survive sorting and still count.
      if (!ordered(q)) {
        std::sort(z.rows.begin(), z.rows.end());
        std::sort(l.rows.begin(), l.rows.end());
      }
      same = z.rows == l.rows;
    }
    if (!same) {
      ++failed;
      ADD_FAILURE() << q << "\nzb:\n" << show(z) << "sqlite:\n" << show(l);
    }
  }
  EXPECT_EQ(failed, 0) << "of " << stmts.size() << " statements";
}

// The comparison itself tells rows apart: a differing value, kind or row count is a mismatch.
TEST(Differential, ComparisonSeesDifferences) {
  Engines eng;
  ASSERT_TRUE(eng.ok());
  eng.load();
  EXPECT_NE(show(eng.zbQuery("SELECT id FROM a WHERE id == 1")),
            show(eng.liteQuery("SELECT id FROM a WHERE id == 2")));
  EXPECT_NE(show(eng.zbQuery("SELECT id FROM a WHERE id == 1")),
            show(eng.liteQuery("SELECT name FROM a WHERE id == 1")));
  // 1 < 2 is true, which zbCell writes as 1, the same text as SQLite's integer 1.
  EXPECT_EQ(show(eng.zbQuery("SELECT id < 2 FROM a WHERE id == 1")),
            show(eng.liteQuery("SELECT 1 FROM a WHERE id == 1")));
  EXPECT_TRUE(eng.zbQuery("SELECT nosuch FROM a").err);
}

}  // namespace
