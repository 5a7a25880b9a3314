// SQL statement lists run on a small database (two tables with an index, a few rows) in memory, or
// in a file when ZB_EXEC_FILE_DIR names a directory for it, inside a transaction of their own that
// is then rolled back; each statement runs alone, with the same five arguments, so that the
// database can be checked between statements. Texts that end or open transactions themselves run
// as they are, in one call; texts that sleep are skipped.
// Properties: every run ends in record sets or an error that says why; a record set reads the
// same rows twice (the clock functions aside); after each statement, failed ones included, the
// back end's structure checks and every index holds exactly one entry per row of its table, with
// the row's key; a rollback gives back the tables, indices, rows and record count the database had
// before; the database then closes, and a database file opened again holds what it held.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/chain_guard.h"
#include "common/format.h"
#include "fuzz/fuzz.h"
#include "zb/db/db.h"
#include "zb/file/records.h"

namespace {

using common::Bytes;
using zb::db::DB;
using zb::db::TCtx;
using zb::value::Value;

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
      // Index upkeep: UPDATE and DELETE of indexed columns, a unique clash part-way through a
      // statement, every index kind.
      "UPDATE t SET a = a + 10, s = s + \"!\" WHERE a IS NOT NULL; SELECT * FROM t WHERE a > 5;"
      "SELECT * FROM t WHERE s == \"one!\"; DELETE FROM t WHERE s > \"t\"; SELECT s FROM t;",
      "UPDATE t SET s = s + \"2\" WHERE a == 2; SELECT s FROM t ORDER BY s; UPDATE t SET s = NULL"
      " WHERE a == 2; UPDATE t SET s = \"same\";",
      "INSERT INTO t SELECT a + 100, s + \"c\", b, w FROM t WHERE s IS NOT NULL; SELECT count(*) "
      "FROM t; INSERT INTO t SELECT a, s, b, w FROM t WHERE a == 1;",
      "CREATE INDEX t_x ON t (a * 2, s + \"z\"); CREATE UNIQUE INDEX u_x ON u (k, id());"
      "UPDATE t SET a = 3 WHERE s == \"x\"; DELETE FROM t WHERE a == 1; INSERT INTO u VALUES "
      "(5, blob(\"z\"), NULL); UPDATE u SET n = bigint(9) WHERE k == 3; SELECT * FROM t WHERE a "
      "* 2 == 6; SELECT * FROM u WHERE k == 1 && n == bigint(7);",
      "DELETE FROM u WHERE id() == 2; SELECT id(), k FROM u WHERE id() > 1; INSERT INTO u (k) "
      "VALUES (8); UPDATE u SET k = k + 1 WHERE id() >= 1; SELECT * FROM u WHERE id() == 8;",
      "CREATE UNIQUE INDEX t_id ON t (id()); DELETE FROM t WHERE id() == 1; INSERT INTO t (a) "
      "VALUES (1); CREATE UNIQUE INDEX t_e ON t (a, s); INSERT INTO t (a) VALUES (NULL);"
      "INSERT INTO t (a) VALUES (NULL); UPDATE t SET s = NULL WHERE a == 2;",
      // Defaults, constraints and NOT NULL on INSERT and UPDATE.
      "UPDATE t SET b = NULL WHERE a == 1; INSERT INTO t (a) VALUES (7); SELECT a, b FROM t;"
      "INSERT INTO u VALUES (NULL, NULL, NULL); INSERT INTO u (v) VALUES (blob(\"x\"));"
      "UPDATE u SET n = bigint(0) - bigint(5);",
      "CREATE TABLE v (x int64 NOT NULL DEFAULT 7, y string y != \"\", z time DEFAULT "
      "parseTime(\"2006\", \"2001\")); CREATE UNIQUE INDEX v_xy ON v (x, y); INSERT INTO v (y) "
      "VALUES (\"a\"), (\"b\"); INSERT INTO v (y) VALUES (\"a\"); UPDATE v SET x = NULL;"
      "UPDATE v SET y = \"\"; SELECT * FROM v ORDER BY y;",
      "ALTER TABLE u ADD z string DEFAULT \"d\"; INSERT INTO u (k) VALUES (4); CREATE INDEX u_z "
      "ON u (z); UPDATE u SET z = NULL WHERE k == 1; SELECT * FROM u WHERE z == \"d\";",
      // DELETE through sub-queries and joins.
      "DELETE FROM t WHERE a IN (SELECT k FROM u WHERE k > 0); DELETE FROM u WHERE k NOT IN "
      "(SELECT a FROM t WHERE a IS NOT NULL); SELECT * FROM t; SELECT * FROM u;",
      "DELETE FROM t WHERE a == 2 && s IN (SELECT s FROM t WHERE a == 2); UPDATE u SET k = 2 "
      "WHERE k IN (SELECT t.a FROM t, u WHERE t.a == u.k);",
      // Columns and indices come and go.
      "ALTER TABLE t ADD c int32; CREATE INDEX t_c ON t (c); UPDATE t SET c = int32(a) WHERE a "
      "IS NOT NULL; ALTER TABLE t DROP COLUMN c; SELECT * FROM t; INSERT INTO t VALUES (3, "
      "\"three\", 3, NULL);",
      "ALTER TABLE t DROP COLUMN a; SELECT * FROM t; INSERT INTO t VALUES (\"q\", 1, NULL);"
      "ALTER TABLE t ADD a int64; UPDATE t SET a = 4; CREATE INDEX t_a2 ON t (a);",
      "DROP INDEX t_s; CREATE UNIQUE INDEX t_s2 ON t (s); DROP INDEX u_id; CREATE INDEX u_k ON u "
      "(k); SELECT * FROM u WHERE k == 1; DROP INDEX t_a; CREATE INDEX t_a ON t (a);",
      "CREATE INDEX IF NOT EXISTS t_a ON t (a); DROP INDEX IF EXISTS nope; CREATE TABLE IF NOT "
      "EXISTS t (z int); DROP TABLE IF EXISTS nope; CREATE INDEX t_b ON t (b);",
      "TRUNCATE TABLE t; INSERT INTO t VALUES (1, \"one\", 1, NULL); SELECT * FROM t WHERE s == "
      "\"one\"; TRUNCATE TABLE u; SELECT id() FROM u; INSERT INTO u (k) VALUES (1);",
      "DROP TABLE t; CREATE TABLE t (a string); CREATE INDEX t_a ON t (a); INSERT INTO t VALUES "
      "(\"z\"); SELECT * FROM t WHERE a == \"z\"; DROP TABLE u; SELECT * FROM __Index;",
      "INSERT INTO u SELECT k + 10, v, n FROM u; INSERT INTO t (a, s) SELECT a, s + \"2\" FROM t "
      "WHERE s IS NOT NULL; SELECT * FROM t WHERE a == 2 ORDER BY s;",
      // Transactions nested in the text, a failure inside them.
      "BEGIN TRANSACTION; UPDATE t SET a = 9; BEGIN TRANSACTION; DELETE FROM t WHERE a == 9;"
      "ROLLBACK; CREATE INDEX t_b ON t (b); COMMIT; SELECT * FROM t WHERE b > 0;",
      "BEGIN TRANSACTION; INSERT INTO t VALUES (3, \"three\", 0, NULL); INSERT INTO t VALUES (4, "
      "\"one\", 0, NULL); COMMIT; SELECT * FROM t;",
      "BEGIN TRANSACTION; BEGIN TRANSACTION; TRUNCATE TABLE u; COMMIT; ALTER TABLE u DROP COLUMN "
      "v; ROLLBACK; SELECT * FROM u;",
      // Reads: grouping, DISTINCT, ordering, limits, the index paths, built-ins.
      "SELECT s, count(a), avg(b), sum(a) FROM t GROUP BY s ORDER BY s; SELECT k, min(n), "
      "max(n), count(v) FROM u GROUP BY k; SELECT count(*) FROM t WHERE false GROUP BY a;",
      "SELECT DISTINCT a FROM t ORDER BY a DESC LIMIT 1 OFFSET 1; SELECT DISTINCT * FROM u "
      "ORDER BY k, id(); SELECT * FROM t ORDER BY w LIMIT 0; SELECT * FROM u LIMIT 5 OFFSET 9;",
      "SELECT * FROM t WHERE a >= 1 && a < 3; SELECT * FROM t WHERE s > \"o\" && s < \"x\";"
      "SELECT * FROM t WHERE a IS NULL; SELECT * FROM t WHERE a BETWEEN 1 AND 2 ORDER BY a;"
      "SELECT * FROM t WHERE s LIKE \"^o\"; SELECT * FROM t WHERE a IN (2, 3) && s != \"x\";",
      "SELECT len(s), s[1:], s[:1], hasPrefix(s, \"o\"), hasSuffix(s, \"e\"), contains(s, \"w\"),"
      " formatFloat(b, 'e', 3, 64), formatInt(a, 16), year(w), month(w), formatTime(w, "
      "\"2006\"), complex(b, 1), real(complex(b, 1)), imag(1i * b) FROM t;",
      "SELECT int8(a), uint16(a), float32(b), string(a), duration(a), hours(duration(a)), "
      "timeIn(w, \"UTC\"), weekday(w), yearDay(w), date(2020, 1, 2, 3, 4, 5, 6, \"UTC\") FROM t;",
      "SELECT a, k, count(*) FROM (SELECT t.a AS a, u.k AS k FROM t, u WHERE t.a == u.k;) AS j "
      "GROUP BY a, k; SELECT * FROM t "
      "RIGHT OUTER JOIN u ON t.a == u.k ORDER BY u.k; SELECT * FROM t AS x, t AS y WHERE x.a == "
      "y.a && x.s < y.s;",
      "SELECT * FROM (SELECT DISTINCT a FROM t;) AS q WHERE q.a > 1; SELECT * FROM t WHERE a "
      "IN (SELECT k FROM u GROUP BY k) ORDER BY s LIMIT 2;",
      "SELECT * FROM __Table WHERE Name == \"t\"; SELECT Name, Type FROM __Column WHERE "
      "TableName == \"u\"; SELECT * FROM __Index ORDER BY Name; SELECT * FROM __Index2;"
      "SELECT * FROM __Column2;",
      "EXPLAIN SELECT * FROM t WHERE a > 1 ORDER BY a; EXPLAIN SELECT DISTINCT s FROM t, u;"
      "EXPLAIN SELECT * FROM u WHERE id() == 1; EXPLAIN DELETE FROM t WHERE a == 1;",
      // Limits of the types.
      "INSERT INTO t VALUES (9223372036854775807, \"max\", 1e308, NULL); UPDATE t SET a = a + 1"
      " WHERE a > 0; UPDATE t SET b = b * 1e308; SELECT a, b FROM t; UPDATE t SET a = -a - 1;",
      // Arguments.
      "SELECT * FROM t WHERE a == $1 || s == $2; INSERT INTO t VALUES ($1 + 5, $2 + \"z\", $3, "
      "$5); INSERT INTO u VALUES ($1, $4, NULL); CREATE INDEX t_p ON t (a + $1); UPDATE t SET a = "
      "a + 1; SELECT * FROM u WHERE v == $4;",
      "UPDATE t SET w = w + duration(1) WHERE w IS NOT NULL; SELECT w - w, w > now() FROM t;"
      "SELECT * FROM t WHERE w < parseTime(\"2006\", \"2021\");",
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

// The largest table whose indices are checked entry by entry.
constexpr size_t kMaxCheckedRows = 4096;

// Whether the database is a file, and which (open sets them).
bool gFile = false;
std::filesystem::path gPath;

// An indexed value as the index gives it back. The file's indices keep the scalar forms of the
// record store (int32 comes back as int64) and, for a blob-like value, the bytes of its cell head,
// which the row does not show (it reads such a value as a cell to load): those compare as "*".
std::string valueText(const Value& v) {
  if (!gFile) return common::Sprintf("%T:%v", v, v);
  if (v.kind() == zb::value::Kind::Cell ||
      zb::storage::isBlobLikeType(static_cast<int>(v.kind()))) {
    return "*";
  }
  auto scalar = zb::file::toScalar(v);
  Value stored = scalar ? zb::file::fromScalar(*scalar) : v;
  return common::Sprintf("%T:%v", stored, stored);
}

std::string entryText(const std::optional<zb::storage::Values>& values, int64_t h) {
  std::string out = common::Sprintf("%d:", h);
  if (!values) return out + "all NULL";
  for (const auto& v : *values) out += " " + valueText(v);
  return out;
}

// The entries of one index, sorted; an error ends the walk as a finding.
std::vector<std::string> indexEntries(zb::storage::btreeIndex& x, const std::string& name) {
  std::vector<std::string> out;
  auto it = x.SeekFirst();
  if (!it && it.error().Is(zb::storage::errEOF())) return out;
  FUZZ_CHECK(it.has_value(), "index %s: SeekFirst: %s", name.c_str(), it.error().Message().c_str());
  for (;;) {
    auto e = (*it)->Next();
    if (!e && e.error().Is(zb::storage::errEOF())) break;
    FUZZ_CHECK(e.has_value(), "index %s: Next: %s", name.c_str(), e.error().Message().c_str());
    out.push_back(entryText(e->values, e->h));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the back end's structure, and that every index of every table (the system tables too)
// holds one entry per row with the key the row gives, and nothing else. Reads the catalogue
// directly: the driver is the only user of the database and no statement runs meanwhile. Expression
// indices whose keys cannot be recomputed later (the clock functions, parameters) are left out.
void checkIndices(DB& db, bool clock) {
  auto verified = db.store()->Verify();
  FUZZ_CHECK(verified.has_value(), "Verify: %s", verified.error().Message().c_str());
  const auto& root = db.root();
  if (!root) return;
  zb::db::execCtx ec;
  ec.db = &db;
  for (const auto& [name, t] : root->tables) {
    if (!t->hasIndices()) continue;
    std::vector<std::pair<int64_t, zb::storage::Values>> rows;  // handle, [next, id, slots...]
    common::ChainGuard guard;
    bool small = true;
    for (int64_t hr = t->head; hr != 0;) {
      FUZZ_CHECK(!guard.Loops(hr), "table %s: the row chain loops at %lld", name.c_str(),
                 static_cast<long long>(hr));
      if (rows.size() == kMaxCheckedRows) {
        small = false;
        break;
      }
      auto rec = t->row0(&ec, hr);
      FUZZ_CHECK(rec.has_value(), "table %s: row %lld: %s", name.c_str(),
                 static_cast<long long>(hr), rec.error().Message().c_str());
      int64_t next = (*rec)[0].AsInt();
      rows.emplace_back(hr, std::move(*rec));
      hr = next;
    }
    if (!small) continue;
    auto compare = [&](const std::string& ixName, zb::storage::btreeIndex& x, bool unique,
                       std::vector<std::string> want) {
      std::sort(want.begin(), want.end());
      std::vector<std::string> have = indexEntries(x, ixName);
      if (have == want) return;
      std::string wantText, haveText;
      for (const auto& w : want) wantText += "  " + w + "\n";
      for (const auto& h : have) haveText += "  " + h + "\n";
      fuzz::Fail("index %s%s of table %s holds\n%swhere the rows give\n%s", ixName.c_str(),
                 unique ? " (unique)" : "", name.c_str(), haveText.c_str(), wantText.c_str());
    };
    auto keyOf = [](bool unique, zb::storage::Values key) {
      // A unique index keeps an all-NULL key without its values.
      bool allNull = std::all_of(key.begin(), key.end(), [](const auto& v) { return v.IsNull(); });
      return unique && allNull ? std::optional<zb::storage::Values>() : std::optional(key);
    };
    for (size_t i = 0; i < t->indices.size(); ++i) {
      const auto& ix = t->indices[i];
      if (!ix) continue;
      std::vector<std::string> want;
      for (const auto& [hr, rec] : rows) {
        want.push_back(
            entryText(keyOf(ix->unique, {i + 1 < rec.size() ? rec[i + 1] : Value()}), hr));
      }
      compare(ix->name, *ix->x, ix->unique, std::move(want));
    }
    for (const auto& [ixName, ix] : t->indices2) {
      bool skip = false;
      for (const auto& src : ix->sources) {
        skip = skip || hasWord(src, "now") || hasWord(src, "since") || hasWord(src, "$");
      }
      if (skip || clock) continue;
      std::vector<std::string> want;
      for (const auto& [hr, rec] : rows) {
        zb::storage::Values vals(rec.begin() + 2, rec.end());
        auto key = ix->eval(*t->store, &ec, t->cols, rec[1].AsInt(), vals);
        FUZZ_CHECK(key.has_value(), "index %s of table %s: the key of row %lld: %s", ixName.c_str(),
                   name.c_str(), static_cast<long long>(hr), key.error().Message().c_str());
        want.push_back(entryText(keyOf(ix->unique, std::move(*key)), hr));
      }
      compare(ixName, *ix->x, ix->unique, std::move(want));
    }
  }
}

// Everything the database holds: its catalogue and each table's rows with their ids.
std::string dump(DB& db, TCtx* tc) {
  auto info = db.Info();
  FUZZ_CHECK(info.has_value(), "Info: %s", info.error().Message().c_str());
  // The back end's count of live records: a rollback that left one behind shows here.
  auto records = db.store()->Verify();
  FUZZ_CHECK(records.has_value(), "Verify: %s", records.error().Message().c_str());
  std::string out = common::Sprintf("records %d\n", *records);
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

common::Result<std::unique_ptr<DB>> reopen(const std::filesystem::path& path, bool create) {
  zb::file::Options o;
  o.CanCreate = create;
  return zb::db::OpenFile(path.string(), std::move(o));
}

// A new database for each input: in memory, or with ZB_EXEC_FILE_DIR set a database file (with
// its log and lock) in a directory of this process under it, emptied first.
common::Result<std::unique_ptr<DB>> open() {
  static const char* const under = std::getenv("ZB_EXEC_FILE_DIR");
  gFile = under != nullptr && *under != 0;
  if (!gFile) return zb::db::OpenMem();
  static const std::filesystem::path dir =
      std::filesystem::path(under) / common::Sprintf("zb_exec-%d", static_cast<int>(getpid()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  gPath = dir / "db";
  return reopen(gPath, true);
}

void Run(fuzz::Input in) {
  std::string text(in.begin(), in.end());
  // sleep() waits as long as it is asked to; the clock functions change between reads.
  if (hasWord(text, "sleep")) return;
  const bool clock = hasWord(text, "now") || hasWord(text, "since");
  const bool ownTx = hasWord(text, "begin") || hasWord(text, "commit") || hasWord(text, "rollback");

  auto opened = open();
  FUZZ_CHECK(opened.has_value(), "open: %s", opened.error().Message().c_str());
  DB& db = **opened;
  TCtx tc;
  auto setup = db.Run(&tc, kSetup);
  FUZZ_CHECK(!setup.err, "setup: %s", setup.err ? setup.err->Message().c_str() : "");
  const std::string before = ownTx ? std::string() : dump(db, &tc);

  if (!ownTx) {
    auto begin = db.Run(&tc, "BEGIN TRANSACTION;");
    FUZZ_CHECK(!begin.err, "BEGIN: %s", begin.err ? begin.err->Message().c_str() : "");
  }
  // Record sets are read as soon as their statement has run, and once more after the last.
  std::vector<zb::db::RecordsetRef> sets;
  auto readTwice = [&](const zb::db::RecordsetRef& rs) {
    std::string first = readAll(*rs);
    if (clock) return;
    std::string second = readAll(*rs);
    FUZZ_CHECK(first == second, "a record set reads\n%s\nthen\n%s", first.c_str(), second.c_str());
  };
  // The arguments $1.. of every statement: one of each kind the setup's columns hold.
  const std::vector<Value> args = {Value::Int64(2), Value::String("one"), Value::Float64(1.5),
                                   Value::Blob({'a', 'b', 'c'}), Value()};
  if (ownTx) {
    auto r = db.Run(&tc, text, args);
    if (r.err) FUZZ_CHECK(!r.err->Message().empty(), "a run fails without a message");
    for (const auto& rs : r.rs) readTwice(rs);
    sets = std::move(r.rs);
    checkIndices(db, clock);
  } else if (auto list = db.Compile(text); !list) {
    FUZZ_CHECK(!list.error().Message().empty(), "a compile fails without a message");
  } else {
    for (const auto& s : list->l) {
      auto r = db.Execute(&tc, zb::stmt::List{{s}, list->params}, args);
      if (r.err) FUZZ_CHECK(!r.err->Message().empty(), "a statement fails without a message");
      for (const auto& rs : r.rs) readTwice(rs);
      sets.insert(sets.end(), r.rs.begin(), r.rs.end());
      checkIndices(db, clock);
      if (r.err) break;
    }
  }
  for (const auto& rs : sets) readAll(*rs);
  sets.clear();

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
  // A database file opened again holds what it held when it was closed.
  const std::string last = gFile ? dump(db, &tc) : std::string();
  auto closed = db.Close();
  FUZZ_CHECK(closed.has_value(), "Close: %s", closed.error().Message().c_str());
  if (!gFile) return;
  auto again = reopen(gPath, false);
  FUZZ_CHECK(again.has_value(), "open again: %s", again.error().Message().c_str());
  checkIndices(**again, clock);
  const std::string reread = dump(**again, &tc);
  FUZZ_CHECK(reread == last, "opened again, the file holds\n%s\nwhere it held\n%s", reread.c_str(),
             last.c_str());
  closed = (*again)->Close();
  FUZZ_CHECK(closed.has_value(), "Close: %s", closed.error().Message().c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
