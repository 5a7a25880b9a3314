// SQL statement lists run on a small in-memory database (two tables with an index, a few rows),
// inside a transaction of their own that is then rolled back. Texts that end or open transactions
// themselves, or sleep, run as they are.
// Properties: every run ends in record sets or an error that says why; a record set reads the
// same rows twice (the clock functions aside); a rollback gives back the tables, indices and rows
// the database had before; the database then closes.

#include <string>

#include "fuzz/fuzz.h"
#include "zb/db/db.h"

namespace {

using common::Bytes;
using zb::db::DB;
using zb::db::TCtx;

constexpr const char* kSetup =
    "BEGIN TRANSACTION;"
    "CREATE TABLE t (a int64, s string, b float64 DEFAULT 1.5, w time);"
    "CREATE INDEX t_a ON t (a);"
    "CREATE UNIQUE INDEX t_s ON t (s);"
    "CREATE TABLE u (k int64 NOT NULL, v blob, n bigint k > 0);"
    "CREATE INDEX u_id ON u (id());"
    "INSERT INTO t VALUES (1, \"one\", 2.5, parseTime(\"2006-01-02\", \"2020-05-06\")),"
    "  (2, \"two\", -1, NULL), (NULL, NULL, NULL, NULL), (2, \"x\", 0, NULL);"
    "INSERT INTO u VALUES (1, blob(\"abc\"), bigint(7)), (3, NULL, NULL), (1, NULL, bigint(-2));"
    "COMMIT;";

std::vector<Bytes> Seeds() {
  const char* texts[] = {
      "SELECT * FROM t, u WHERE t.a == u.k ORDER BY t.s DESC LIMIT 2 OFFSET 1;",
      "SELECT a, count(*), sum(b), min(s), max(w) FROM t GROUP BY a;"
      "SELECT DISTINCT k FROM u WHERE k IN (SELECT a FROM t) ORDER BY k;",
      "INSERT INTO t (a, s) VALUES (5, \"five\"); UPDATE t SET b = b * 2 WHERE a > 1;"
      "DELETE FROM u WHERE k == 1; SELECT id(), a FROM t; SELECT * FROM u;",
      "CREATE TABLE v (x int, y string); INSERT INTO v SELECT a, s FROM t WHERE a IS NOT NULL;"
      "CREATE INDEX v_x ON v (x); SELECT * FROM v WHERE x >= 1 && y LIKE \"o\";",
      "ALTER TABLE t ADD c int32; UPDATE t c = 3; ALTER TABLE t DROP COLUMN b;"
      "DROP INDEX t_a; TRUNCATE TABLE u; DROP TABLE IF EXISTS v; SELECT * FROM __Table;",
      "SELECT * FROM (SELECT a, s FROM t WHERE a != 2;) AS q LEFT OUTER JOIN u ON q.a == u.k;"
      "SELECT * FROM t FULL OUTER JOIN u ON t.a == u.k WHERE u.v IS NULL;",
      "EXPLAIN SELECT * FROM t WHERE a == 2 && s > \"a\"; SELECT * FROM __Column;"
      "SELECT * FROM __Index; INSERT INTO u VALUES (0, NULL, NULL);",
      "BEGIN TRANSACTION; CREATE INDEX t_e ON t (a + 1, len(s)); INSERT INTO t VALUES "
      "(9, \"nine\", 9, now()); COMMIT; SELECT * FROM t WHERE a == 9;",
      "BEGIN TRANSACTION; DELETE FROM t; ROLLBACK; SELECT count(*) FROM t;",
  };
  std::vector<Bytes> out;
  for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
  return out;
}

bool hasWord(const std::string& text, const char* word) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

// The rows of a record set as text, at most kMaxRows of them, or the error that ended the read.
constexpr size_t kMaxRows = 2000;
std::string readAll(const zb::db::Recordset& rs) {
  std::string out;
  size_t n = 0;
  auto st = rs.Do(true, [&](const std::vector<zb::value::Value>& row) -> common::Result<bool> {
    for (const auto& v : row) out += v.String() + "|";
    out += "\n";
    return ++n < kMaxRows;
  });
  if (!st) {
    FUZZ_CHECK(!st.error().Message().empty(), "a read fails without a message");
    out += "error: " + st.error().Message();
  }
  return out;
}

// Everything the database holds: its catalogue and each table's rows with their ids.
std::string dump(DB& db, TCtx* tc) {
  auto info = db.Info();
  FUZZ_CHECK(info.has_value(), "Info: %s", info.error().Message().c_str());
  std::string out;
  for (const auto& ix : info->Indices) {
    out += "index " + ix.Name + " " + ix.Table + " " + ix.Column + (ix.Unique ? " unique" : "");
    for (const auto& e : ix.ExpressionList) out += " " + e;
    out += "\n";
  }
  std::string query = "SELECT * FROM __Table; SELECT * FROM __Column; SELECT * FROM __Index;";
  for (const auto& t : info->Tables) {
    out += "table " + t.Name + "\n";
    query += "SELECT id() FROM " + t.Name + " ORDER BY id(); SELECT * FROM " + t.Name +
             " ORDER BY id();";
  }
  auto r = db.Run(tc, query);
  FUZZ_CHECK(!r.err, "%s: %s", query.c_str(), r.err ? r.err->Message().c_str() : "");
  for (const auto& rs : r.rs) out += readAll(*rs);
  return out;
}

void Run(fuzz::Input in) {
  std::string text(in.begin(), in.end());
  // sleep() waits as long as it is asked to; the clock functions change between reads.
  if (hasWord(text, "sleep")) return;
  const bool clock = hasWord(text, "now") || hasWord(text, "since");
  const bool ownTx = hasWord(text, "begin") || hasWord(text, "commit") || hasWord(text, "rollback");

  auto opened = zb::db::OpenMem();
  FUZZ_CHECK(opened.has_value(), "OpenMem: %s", opened.error().Message().c_str());
  DB& db = **opened;
  TCtx tc;
  auto setup = db.Run(&tc, kSetup);
  FUZZ_CHECK(!setup.err, "setup: %s", setup.err ? setup.err->Message().c_str() : "");
  const std::string before = ownTx ? std::string() : dump(db, &tc);

  if (!ownTx) {
    auto begin = db.Run(&tc, "BEGIN TRANSACTION;");
    FUZZ_CHECK(!begin.err, "BEGIN: %s", begin.err ? begin.err->Message().c_str() : "");
  }
  auto r = db.Run(&tc, text);
  if (r.err) FUZZ_CHECK(!r.err->Message().empty(), "a run fails without a message");
  for (const auto& rs : r.rs) {
    std::string first = readAll(*rs);
    if (clock) continue;
    std::string second = readAll(*rs);
    FUZZ_CHECK(first == second, "a record set reads\n%s\nthen\n%s", first.c_str(), second.c_str());
  }
  r.rs.clear();

  if (!ownTx) {
    auto rollback = db.Run(&tc, "ROLLBACK;");
    FUZZ_CHECK(!rollback.err, "ROLLBACK: %s", rollback.err ? rollback.err->Message().c_str() : "");
    const std::string after = dump(db, &tc);
    FUZZ_CHECK(after == before, "the rollback left\n%s\nwhere there was\n%s", after.c_str(),
               before.c_str());
  } else {
    // Close levels the text left open; a failed ROLLBACK means none is left.
    for (int i = 0; i < 4096 && !db.Run(&tc, "ROLLBACK;").err; ++i) {
    }
  }
  auto closed = db.Close();
  FUZZ_CHECK(closed.has_value(), "Close: %s", closed.error().Message().c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
