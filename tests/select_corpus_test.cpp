// Every SELECT of tests/select_corpus.txt runs against the same four tables in a zb file database
// and must give the rows the corpus lists after it. The corpus header says which forms are left out
// and why.

#include <gtest/gtest.h>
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

// A row as the corpus writes it: each cell's kind and value as text.
using Row = std::vector<std::string>;

struct Result {
  std::optional<std::string> err;
  std::vector<Row> rows;
};

using Cell = std::variant<std::monostate, int64_t, std::string>;

struct Table {
  std::string name;
  std::vector<std::pair<std::string, bool>> cols;  // name, is text
  std::vector<std::vector<Cell>> rows;
};

// Join keys: a.id 1 and 6 meet several b rows, 2 and 4 one, 3, 5, 7 and NULL none; b.aid 9 meets
// no a row. a.g meets c.g for 10 (one), 20 (several), 30 (none) and NULL (never).
const std::vector<Table>& fixture() {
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

// The text constants of the corpus, ?1 and ?2.
const std::string kParam1 = "apple";
const std::string kParam2 = "z";

std::string cell(const Value& v) {
  if (v.IsNull()) return "NULL";
  if (v.kind() == Kind::Bool) return v.AsBool() ? "1" : "0";
  if (v.kind() == Kind::String) return "'" + v.AsString() + "'";
  if (zb::value::IsSignedInt(v.kind())) return common::Sprintf("%d", v.AsInt());
  return common::Sprintf("other(%v)", v);
}

class Database {
 public:
  Database() {
    char tmpl[] = "/tmp/zb_corpus_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    zb::file::Options opts;
    opts.CanCreate = true;
    auto opened = zb::db::OpenFile(dir_ + "/corpus.zb", std::move(opts));
    if (!opened) {
      ADD_FAILURE() << opened.error().Message();
      return;
    }
    db_ = std::move(*opened);
  }

  ~Database() {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return db_ != nullptr; }

  // Creates and fills every table, row by row through parameters.
  void load() {
    // The transaction belongs to this one context: a context made per statement would only find
    // it again by reusing the address of the one that began it.
    zb::db::TCtx tc;
    auto run = [&](const std::string& q, std::vector<Value> args = {}) {
      auto r = db_->Run(&tc, q, std::move(args));
      EXPECT_FALSE(r.err) << q << ": " << r.err->Message();
    };
    run("BEGIN TRANSACTION");
    for (const auto& t : fixture()) {
      std::string cols, params;
      for (size_t i = 0; i < t.cols.size(); ++i) {
        const auto& [name, text] = t.cols[i];
        std::string sep = i ? ", " : "";
        cols += sep + name + (text ? " string" : " int64");
        params += sep + common::Sprintf("$%d", static_cast<int>(i + 1));
      }
      run("CREATE TABLE " + t.name + " (" + cols + ")");
      std::string insert = "INSERT INTO " + t.name + " VALUES (" + params + ")";
      for (const auto& row : t.rows) {
        std::vector<Value> args;
        for (const auto& c : row) {
          if (const auto* v = std::get_if<int64_t>(&c)) {
            args.push_back(Value::Int64(*v));
          } else if (const auto* s = std::get_if<std::string>(&c)) {
            args.push_back(Value::String(*s));
          } else {
            args.emplace_back();
          }
        }
        run(insert, std::move(args));
      }
    }
    run("COMMIT");
  }

  Result query(const std::string& q) {
    Result res;
    zb::db::TCtx tc;
    auto r = db_->Run(&tc, q, {Value::String(kParam1), Value::String(kParam2)});
    if (r.err) {
      res.err = r.err->Message();
      return res;
    }
    if (r.rs.size() != 1) {
      res.err = common::Sprintf("%d record sets", static_cast<int>(r.rs.size()));
      return res;
    }
    auto st = r.rs[0]->Do(false, [&](const std::vector<Value>& row) -> common::Result<bool> {
      Row out;
      for (const auto& v : row) out.push_back(cell(v));
      res.rows.push_back(std::move(out));
      return true;
    });
    if (!st) res.err = st.error().Message();
    return res;
  }

 private:
  std::string dir_;
  std::unique_ptr<zb::db::DB> db_;
};

// Whether the statement's outermost clause orders it; the corpus orders such statements totally.
bool ordered(const std::string& q) {
  int depth = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '(') ++depth;
    if (q[i] == ')') --depth;
    if (depth == 0 && q.compare(i, 8, "ORDER BY") == 0) return true;
  }
  return false;
}

std::string show(const Result& r) {
  if (r.err) return "error: " + *r.err + "\n";
  std::string out;
  for (const auto& row : r.rows) {
    out += ">";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? " | " : " ") + row[i];
    out += "\n";
  }
  return out.empty() ? "(no rows)\n" : out;
}

struct Entry {
  std::string query;
  std::vector<Row> rows;
};

std::vector<Entry> corpus() {
  std::ifstream in(ZB_SELECT_CORPUS);
  std::vector<Entry> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("--")) continue;
    if (!line.starts_with("> ")) {
      out.push_back({line, {}});
      continue;
    }
    if (out.empty()) {
      ADD_FAILURE() << "a row before any statement: " << line;
      continue;
    }
    Row row;
    for (size_t pos = 2;;) {
      size_t bar = line.find(" | ", pos);
      row.push_back(line.substr(pos, bar == std::string::npos ? bar : bar - pos));
      if (bar == std::string::npos) break;
      pos = bar + 3;
    }
    out.back().rows.push_back(std::move(row));
  }
  return out;
}

// The statements whose rows differ from the corpus, each with both sets of rows.
std::vector<std::string> mismatches(Database& db, const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    Result got = db.query(e.query);
    if (!got.err && !ordered(e.query)) std::sort(got.rows.begin(), got.rows.end());
    if (got.err || got.rows != e.rows) {
      out.push_back(e.query + "\nwant:\n" + show(Result{{}, e.rows}) + "got:\n" + show(got));
    }
  }
  return out;
}

TEST(SelectCorpus, EveryStatementGivesItsRows) {
  auto entries = corpus();
  ASSERT_GE(entries.size(), 200u) << "corpus " << ZB_SELECT_CORPUS;
  Database db;
  ASSERT_TRUE(db.ok());
  db.load();
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto bad = mismatches(db, entries);
  for (const auto& m : bad) ADD_FAILURE() << m;
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << entries.size() << " statements";
}

// The check itself tells rows apart: a differing value, kind, order or row count is a mismatch,
// and an unordered statement's rows may come in any order.
TEST(SelectCorpus, CheckSeesDifferences) {
  Database db;
  ASSERT_TRUE(db.ok());
  db.load();
  struct Case {
    Entry entry;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{"SELECT id, name FROM a WHERE id == 2", {{"2", "'pear'"}}}, true},
      {{"SELECT id, name FROM a WHERE id == 2", {{"3", "'pear'"}}}, false},
      {{"SELECT id, name FROM a WHERE id == 2", {{"'2'", "'pear'"}}}, false},
      {{"SELECT id, name FROM a WHERE id == 2", {}}, false},
      {{"SELECT id FROM a WHERE id < 3", {{"1"}, {"2"}}}, true},
      {{"SELECT id FROM a WHERE id < 3 ORDER BY id DESC", {{"1"}, {"2"}}}, false},
      {{"SELECT id FROM a WHERE id < 3", {{"1"}}}, false},
      {{"SELECT id < 2 FROM a WHERE id == 1", {{"1"}}}, true},
      {{"SELECT nosuch FROM a", {}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mismatches(db, {c.entry}).empty(), c.matches) << c.entry.query;
  }
}

}  // namespace
