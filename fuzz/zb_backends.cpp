// SQL statement lists run on the same small database twice: once in memory and once in a database
// file (a copy of one made at start). The text is compiled once and its statements run one at a
// time on both, inside a transaction the driver opens; then both are committed and the file is
// opened again.
// Properties: each statement fails on both or on neither; it affects as many rows and gives the
// same last insert id; its record sets hold the same rows, in the same order where ORDER BY fixes
// the order (a LIMIT or OFFSET without ORDER BY may pick other rows of equal count); after the run,
// and after the commit and the reopening, both hold the same tables, columns, rows and index
// entries.
//
// Differences that are allowed, not findings:
// - a time whose zone offset has a seconds part: the file cannot store it (nor sort it in a
//   temporary table) and says so, where the memory back end keeps it; the run stops comparing
//   there, as the two databases no longer hold the same rows;
// - a time of a named zone reads back from the file in a nameless zone of the same offset, so
//   times are compared without their zone's name;
// - an index key from the file holds integers, floats and complex numbers in their widest kind,
//   and only its first value turned back from the stored form;
// - an all-NULL entry of a unique index on several values sorts first in memory and, in the
//   file, among the entries whose first value is NULL by its handle;
// - the register of indices (__Index2) holds each index's storage root, -1 in memory;
// - the last insert id belongs to the open database: the file's starts at 0 after opening;
// - rows that the engine yields in an order it does not fix: ties of a non-unique index come in
//   the order of their storage handles, which each back end gives out in its own way. So a LIMIT
//   or OFFSET without ORDER BY, or one inside a sub-select or a changing statement, may pick
//   other rows, and INSERT ... SELECT may give the same rows other ids; the run then stops
//   comparing, or compares rows without their ids. A grouped field that is neither a GROUP BY
//   column nor an aggregate shows the group's first row in that order, and a sum or average of
//   floats adds in it: such values are not compared;
// - the clock functions and sleep(), whose answers differ between any two runs.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/format.h"
#include "fuzz/fuzz.h"
#include "zb/db/db.h"
#include "zb/parser/compile.h"
#include "zb/plan/fields.h"
#include "zb/plan/group.h"
#include "zb/plan/select.h"
#include "zb/value/collate.h"

namespace {

namespace fs = std::filesystem;
using common::Bytes;
using zb::db::DB;
using zb::db::TCtx;
using zb::value::Value;
using Row = std::vector<Value>;

constexpr const char* kSetup =
    "BEGIN TRANSACTION;"
    "CREATE TABLE t (a int64, s string, b float64 DEFAULT 1.5, w time, d duration);"
    "CREATE INDEX t_a ON t (a);"
    "CREATE UNIQUE INDEX t_s ON t (s);"
    "CREATE INDEX t_e ON t (a + 1, len(s));"
    "CREATE INDEX t_w ON t (w);"
    "CREATE TABLE u (k int64 NOT NULL, v blob, n bigint k > 0, r bigrat, f float32);"
    "CREATE INDEX u_id ON u (id());"
    "CREATE UNIQUE INDEX u_kf ON u (k, f);"
    "CREATE INDEX u_v ON u (v);"
    "INSERT INTO t VALUES"
    "  (1, \"one\", 2.5, parseTime(\"2006-01-02\", \"2020-05-06\"), duration(\"1h\")),"
    "  (2, \"two\", -1, NULL, NULL), (NULL, NULL, NULL, NULL, duration(\"-3s\")),"
    "  (2, \"x\", 0, parseTime(\"2006-01-02 15:04\", \"1999-12-31 23:59\"), NULL),"
    "  (-7, \"seven\", NULL, parseTime(\"2006-01-02\", \"2020-05-06\"), NULL);"
    "INSERT INTO t (a, s) VALUES (3, \"three\"), (2, \"deux\");"
    "INSERT INTO u VALUES (1, blob(\"abc\"), bigint(7), NULL, 1.5),"
    "  (3, NULL, NULL, bigrat(\"1/3\"), NULL),"
    "  (1, NULL, bigint(\"-123456789012345678901234567890\"), bigrat(2), -0.25),"
    "  (9223372036854775807, blob(\""
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "\"), bigint(1) << 100, NULL, NULL);"
    "COMMIT;";

std::vector<Bytes> Seeds() {
  const char* texts[] = {
      // joins, ordering, limits
      "SELECT * FROM t, u WHERE t.a == u.k ORDER BY t.s DESC LIMIT 2 OFFSET 1;",
      "SELECT t.s, u.n FROM t LEFT OUTER JOIN u ON t.a == u.k ORDER BY t.a, t.s;"
      "SELECT * FROM t RIGHT OUTER JOIN u ON t.a == u.k WHERE u.v IS NULL;"
      "SELECT * FROM t FULL OUTER JOIN u ON t.a == u.k ORDER BY u.k DESC;",
      "SELECT a, count(*), sum(b), min(s), max(w) FROM t GROUP BY a ORDER BY a;"
      "SELECT DISTINCT k FROM u WHERE k IN (SELECT a FROM t) ORDER BY k;"
      "SELECT k, count(n), max(v) FROM u GROUP BY k;",
      "SELECT a FROM t ORDER BY a LIMIT 3; SELECT s FROM t ORDER BY a, s DESC OFFSET 2;"
      "SELECT * FROM t WHERE a == 2 LIMIT 1; SELECT * FROM t ORDER BY w LIMIT 2 OFFSET 2;",
      // index-using WHERE, IN, LIKE, BETWEEN
      "SELECT * FROM t WHERE a > 1 && a < 3; SELECT * FROM t WHERE a + 1 == 3;"
      "SELECT * FROM t WHERE s >= \"t\"; SELECT * FROM t WHERE a IN (1, 2, NULL);"
      "SELECT * FROM t WHERE s LIKE \"^t\"; SELECT * FROM t WHERE a BETWEEN -7 AND 2;"
      "SELECT * FROM t WHERE a NOT BETWEEN 1 AND 2; SELECT * FROM u WHERE id() == 9;"
      "SELECT * FROM t WHERE w > parseTime(\"2006-01-02\", \"2000-01-01\");"
      "SELECT * FROM u WHERE v IS NOT NULL; SELECT * FROM t WHERE a IS NULL;",
      // DML
      "INSERT INTO t (a, s) VALUES (5, \"five\"); UPDATE t SET b = b * 2 WHERE a > 1;"
      "DELETE FROM u WHERE k == 1; SELECT id(), a FROM t; SELECT * FROM u;"
      "INSERT INTO u (k) VALUES (4); INSERT INTO u SELECT * FROM u WHERE k == 3;",
      "UPDATE t s = \"two\" WHERE a == 1; UPDATE u n = NULL WHERE k == 3;"
      "INSERT INTO u VALUES (0, NULL, NULL, NULL, NULL); INSERT INTO t VALUES (NULL, \"x\");"
      "DELETE FROM t WHERE s LIKE \"e$\"; INSERT INTO t (a) VALUES (2), (2), (2);"
      "SELECT * FROM t WHERE a == 2;",
      // definitions
      "CREATE TABLE v (x int, y string); INSERT INTO v SELECT a, s FROM t WHERE a IS NOT NULL;"
      "CREATE INDEX v_x ON v (x); CREATE UNIQUE INDEX v_y ON v (y + \"!\");"
      "SELECT * FROM v WHERE x >= 1 && y LIKE \"o\"; DROP INDEX t_e;",
      "ALTER TABLE t ADD c int32; UPDATE t c = 3; ALTER TABLE t DROP COLUMN b;"
      "DROP INDEX t_a; TRUNCATE TABLE u; DROP TABLE IF EXISTS v; SELECT * FROM __Table;"
      "SELECT * FROM __Column; SELECT * FROM __Index;",
      "CREATE INDEX IF NOT EXISTS t_b ON t (b); CREATE UNIQUE INDEX t_a2 ON t (a);"
      "DROP TABLE u; DROP TABLE t; CREATE TABLE t (z string); INSERT INTO t VALUES (\"z\");"
      "SELECT id(), z FROM t;",
      // transactions
      "BEGIN TRANSACTION; DELETE FROM t; ROLLBACK; SELECT count(*) FROM t;"
      "BEGIN TRANSACTION; INSERT INTO t (a) VALUES (8); BEGIN TRANSACTION; DROP INDEX t_a;"
      "COMMIT; SELECT * FROM t WHERE a == 8; ROLLBACK; SELECT * FROM t WHERE a == 8;",
      "BEGIN TRANSACTION; DROP TABLE t; DROP TABLE u; COMMIT; ROLLBACK;"
      "INSERT INTO u (k) VALUES (5); SELECT id(), k FROM u;",
      // what the file keeps otherwise: a zone's offset but not its name, an all-NULL unique key
      "INSERT INTO t (a, w) VALUES (4, date(2020, 7, 1, 12, 0, 0, 0, \"Europe/Amsterdam\"));"
      "SELECT a, w, hour(w) FROM t WHERE w > parseTime(\"2006-01-02\", \"2020-06-01\");"
      "CREATE TABLE p (x int8, y int8); CREATE UNIQUE INDEX p_xy ON p (x, y);"
      "INSERT INTO p VALUES (NULL, NULL), (NULL, -128), (NULL, 5), (1, NULL);",
      // a group's rows in an order the engine does not fix
      "DELETE FROM t WHERE a == 2; UPDATE u SET v = blob(\"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\");"
      "INSERT INTO t (a, s, b) VALUES (2, \"p1\", 0.1), (2, \"p2\", 0.2), (2, \"p3\", 1e16),"
      "  (2, \"p4\", -1e16); DELETE FROM t WHERE s == \"p2\"; INSERT INTO t (a, b) VALUES (2, 1);"
      "SELECT a, s, count(*), sum(b), max(s) FROM t WHERE a == 2 GROUP BY a;",
      // sub-selects, explain
      "SELECT * FROM (SELECT a, s FROM t WHERE a != 2;) AS q LEFT OUTER JOIN u ON q.a == u.k;"
      "EXPLAIN SELECT * FROM t WHERE a == 2 && s > \"a\";"
      "SELECT a, count(*) FROM (SELECT a FROM t ORDER BY a LIMIT 4) AS q GROUP BY a;",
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

// A value as text. A time is shown without its zone's name: the file keeps a time's offset, not
// its zone, and reads a time of a named zone back in a nameless zone of the same offset.
std::string text(const Value& v) {
  std::string out = common::Sprintf("%T:%v", v, v);
  if (v.kind() == zb::value::Kind::Time) out.resize(std::min(out.size(), out.rfind(' ')));
  return out;
}

size_t count(const std::string& text, const char* word) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t n = 0;
  for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) n++;
  return n;
}

std::string show(const Row& row) {
  std::string out;
  for (const auto& v : row) out += text(v) + "|";
  return out;
}

std::string show(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& r : rows) out += show(r) + "\n";
  return out;
}

// A record set's rows, at most kMaxRows of them (then capped), or the error that ended the read.
constexpr size_t kMaxRows = 1000;
struct Rows {
  std::vector<Row> rows;
  bool capped = false;
  std::optional<std::string> err;
};

Rows readAll(const zb::db::Recordset& rs) {
  Rows out;
  auto got = rs.Rows(int64_t(kMaxRows) + 1, 0);
  if (!got) {
    out.err = got.error().Message();
    return out;
  }
  out.rows = std::move(*got);
  if (out.rows.size() > kMaxRows) {
    out.rows.resize(kMaxRows);
    out.capped = true;
  }
  return out;
}

// One database and its transaction context (known by its address: it stays where it is).
struct Side {
  const char* name;
  std::unique_ptr<DB> db;
  TCtx tc;
};

// The template database file, made on first use, and the working copy each run opens.
struct Files {
  std::string dir, tmpl, work;
};

void removeWork(const std::string& work) {
  std::error_code ec;
  fs::remove(work, ec);
  // The log beside it, in case a close left it.
  for (const auto& e : fs::directory_iterator(fs::path(work).parent_path(), ec)) {
    if (e.path() != fs::path(work) && e.path().filename().string() != "t.zb") {
      fs::remove(e.path(), ec);
    }
  }
}

// Never destroyed: the exit handler that removes the directory runs after static destructors.
const Files& files() {
  static const Files* f = [] {
    auto* f = new Files;
    std::string pattern = (fs::temp_directory_path() / "zb_backends-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    f->dir = pattern;
    f->tmpl = f->dir + "/t.zb";
    f->work = f->dir + "/w.zb";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(files().dir, ec);
    });
    zb::file::Options o;
    o.CanCreate = true;
    auto db = zb::db::OpenFile(f->tmpl, std::move(o));
    FUZZ_CHECK(db.has_value(), "OpenFile: %s", db.error().Message().c_str());
    TCtx tc;
    auto r = (*db)->Run(&tc, kSetup);
    FUZZ_CHECK(!r.err, "setup on the file: %s", r.err ? r.err->Message().c_str() : "");
    auto closed = (*db)->Close();
    FUZZ_CHECK(closed.has_value(), "Close: %s", closed.error().Message().c_str());
    return f;
  }();
  return *f;
}

std::unique_ptr<DB> openWork() {
  auto db = zb::db::OpenFile(files().work);
  FUZZ_CHECK(db.has_value(), "OpenFile: %s", db.error().Message().c_str());
  return std::move(*db);
}

bool equalKeys(const Row& x, const Row& y) {
  auto c = zb::value::collate(x, y);
  return c && *c == 0;
}

// An index key value as both back ends give it back: the file keeps integers, floats and complex
// numbers in their widest kind, and turns back only a key's first value from its stored form (a
// later blob-like value comes back as the bytes of its cell head).
std::string keyValue(const Value& v, size_t pos) {
  using zb::value::Kind;
  const Kind k = v.kind();
  if (v.IsNull()) return "NULL";
  if (pos > 0 && (k == Kind::Blob || k == Kind::Duration || k == Kind::BigInt ||
                  k == Kind::BigRat || k == Kind::Time)) {
    return "stored";
  }
  if (k == Kind::Duration) return common::Sprintf("duration:%v", v);
  if (zb::value::IsSignedInt(k)) return common::Sprintf("int:%d", v.AsInt());
  if (zb::value::IsUnsignedInt(k)) return common::Sprintf("uint:%d", v.AsUint());
  if (k == Kind::Float32 || k == Kind::Float64) return common::Sprintf("float:%v", v.AsFloat());
  if (k == Kind::Complex64 || k == Kind::Complex128) {
    return common::Sprintf("complex:%v", Value::Complex(Kind::Complex128, v.AsComplex()));
  }
  return text(v);
}

// The rows of the queries, each record set as it comes, or sorted when sort is set.
std::string runDump(Side& s, const std::string& query, bool keys, bool sort = false) {
  auto r = s.db->Run(&s.tc, query);
  FUZZ_CHECK(!r.err, "%s: %s: %s", s.name, query.c_str(), r.err ? r.err->Message().c_str() : "");
  std::string out;
  for (const auto& rs : r.rs) {
    Rows rows = readAll(*rs);
    FUZZ_CHECK(!rows.err, "%s: a dump read fails: %s", s.name, rows.err->c_str());
    out += "--\n";
    if (!keys) {
      std::vector<std::string> lines;
      for (const auto& row : rows.rows) lines.push_back(show(row) + "\n");
      if (sort) std::sort(lines.begin(), lines.end());
      for (const auto& l : lines) out += l;
      continue;
    }
    // An all-NULL entry of a unique index reads as one NULL. In memory it sorts first; the file
    // keys it as [NULL, handle], which sorts among the entries whose first value is NULL by its
    // handle: only their number is compared.
    std::vector<Row> keys;
    size_t nulls = 0;
    for (auto& row : rows.rows) {
      if (row.size() == 1 && row[0].IsNull()) {
        nulls++;
      } else {
        keys.push_back(std::move(row));
      }
    }
    out += common::Sprintf("%d all NULL\n", nulls);
    // Equal keys (0 and -0, one instant in two zones) come in the order of their handles.
    for (size_t from = 0; from < keys.size();) {
      size_t to = from + 1;
      while (to < keys.size() && equalKeys(keys[from], keys[to])) to++;
      std::vector<std::string> lines;
      for (size_t n = from; n < to; n++) {
        std::string line;
        for (size_t i = 0; i < keys[n].size(); i++) line += keyValue(keys[n][i], i) + "|";
        lines.push_back(line + "\n");
      }
      std::sort(lines.begin(), lines.end());
      for (const auto& l : lines) out += l;
      from = to;
    }
  }
  return out;
}

// Everything a database holds: its catalogue, each table's ids and its rows in id order (or, when
// not byID, as a multiset), and each index's keys in index order.
std::string dump(Side& s, bool byID = true) {
  auto info = s.db->Info();
  FUZZ_CHECK(info.has_value(), "%s: Info: %s", s.name, info.error().Message().c_str());
  std::string out;
  std::string rows = "SELECT * FROM __Table; SELECT * FROM __Column; SELECT * FROM __Index;";
  std::string keys;
  for (const auto& t : info->Tables) {
    out += "table " + t.Name + "\n";
    for (const auto& c : t.Columns) {
      out += common::Sprintf(" %s %d %v %q %q\n", c.Name, c.Type.code, c.NotNull, c.Constraint,
                             c.Default);
    }
    // The register of indices keeps each index's storage root, which the memory back end does
    // not have (-1).
    const std::string fields =
        t.Name == "__Index2" ? "TableName, IndexName, IsUnique, IsSimple" : "*";
    rows += "SELECT id() FROM " + t.Name + " ORDER BY id(); SELECT " + fields + " FROM " + t.Name +
            (byID ? " ORDER BY id();" : ";");
  }
  for (const auto& ix : info->Indices) {
    out += "index " + ix.Name + " " + ix.Table + " " + ix.Column + (ix.Unique ? " unique" : "");
    for (const auto& e : ix.ExpressionList) out += " " + e;
    out += "\n";
    keys += "SELECT * FROM " + ix.Name + ";";
  }
  out += runDump(s, rows, false, !byID);
  if (!keys.empty()) out += runDump(s, keys, true);
  return out;
}

// Where two dumps part: the lines from the first that differs, a few of each.
std::string parting(const std::string& x, const std::string& y) {
  size_t at = 0;
  while (at < x.size() && at < y.size() && x[at] == y[at]) at++;
  at = x.rfind('\n', at == 0 ? 0 : at - 1);
  at = at == std::string::npos ? 0 : at + 1;
  auto lines = [&](const std::string& s) {
    size_t end = at;
    for (int n = 0; n < 6 && end != std::string::npos; n++) end = s.find('\n', end + 1);
    return s.substr(std::min(at, s.size()),
                    end == std::string::npos ? std::string::npos : end - at);
  };
  return "memory:\n" + lines(x) + "\nfile:\n" + lines(y);
}

// The order plan under a record set's LIMIT and OFFSET, if any; cut tells whether there was one.
const zb::plan::orderByDefaultPlan* orderOf(const zb::plan::plan& p, bool& cut) {
  const zb::plan::plan* q = &p;
  for (;;) {
    if (auto* l = dynamic_cast<const zb::plan::limitDefaultPlan*>(q)) {
      cut = true;
      q = l->src.get();
    } else if (auto* o = dynamic_cast<const zb::plan::offsetDefaultPlan*>(q)) {
      cut = true;
      q = o->src.get();
    } else {
      return dynamic_cast<const zb::plan::orderByDefaultPlan*>(q);
    }
  }
}

// The ORDER BY key of each row, evaluated over the record set's field names as the order plan
// does; none when a key depends on more than the row (a row id, a sub-select) or fails.
std::optional<std::vector<Row>> keysOf(const zb::db::Recordset& rs,
                                       const zb::plan::orderByDefaultPlan& o,
                                       const std::vector<Row>& rows) {
  for (const auto& e : o.by) {
    const std::string text = e->String();
    if (hasWord(text, "id(") || hasWord(text, "select")) return std::nullopt;
  }
  auto* r = dynamic_cast<const zb::db::recordset*>(&rs);
  if (r == nullptr) return std::nullopt;
  std::vector<Row> keys;
  zb::expr::EvalMap m;
  for (const auto& row : rows) {
    for (size_t i = 0; i < o.fields.size() && i < row.size(); i++) {
      if (!o.fields[i].empty()) m.Set(o.fields[i], row[i]);
    }
    Row key;
    for (const auto& e : o.by) {
      auto v = e->eval(r->ctx.get(), &m);
      if (!v) return std::nullopt;
      key.push_back(std::move(*v));
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> sorted(const std::vector<Row>& rows, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; i++) out.push_back(show(rows[i]));
  std::sort(out.begin(), out.end());
  return out;
}

// The grouping under a record set's LIMIT, OFFSET, ORDER BY and DISTINCT, if any.
const zb::plan::selectFieldsGroupPlan* groupOf(const zb::plan::plan& p) {
  const zb::plan::plan* q = &p;
  for (;;) {
    if (auto* l = dynamic_cast<const zb::plan::limitDefaultPlan*>(q)) {
      q = l->src.get();
    } else if (auto* o = dynamic_cast<const zb::plan::offsetDefaultPlan*>(q)) {
      q = o->src.get();
    } else if (auto* b = dynamic_cast<const zb::plan::orderByDefaultPlan*>(q)) {
      q = b->src.get();
    } else if (auto* d = dynamic_cast<const zb::plan::distinctDefaultPlan*>(q)) {
      q = d->src.get();
    } else {
      return dynamic_cast<const zb::plan::selectFieldsGroupPlan*>(q);
    }
  }
}

// A grouped row with the values that depend on the order of the group's rows left out: a field
// that is neither a GROUP BY column nor an aggregate takes the group's first row in source order,
// and a sum or average of floats adds in arrival order.
std::string grouped(const zb::plan::selectFieldsGroupPlan& g, const Row& row) {
  const auto& cols = g.src->colNames;
  auto isCol = [&](const std::string& n) {
    return std::find(cols.begin(), cols.end(), n) != cols.end();
  };
  std::string out;
  for (size_t i = 0; i < row.size(); i++) {
    bool fixed = false;
    if (g.flds.empty()) {
      fixed = i < g.fields.size() && isCol(g.fields[i]);
    } else if (i < g.flds.size()) {
      const auto& e = *g.flds[i].expr;
      if (e.kind() == zb::expr::NodeKind::ident) {
        fixed = isCol(e.String());
      } else if (e.kind() == zb::expr::NodeKind::call) {
        std::string f = static_cast<const zb::expr::callNode&>(e).f;
        for (auto& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        using zb::value::Kind;
        const Kind k = row[i].kind();
        const bool inexact = k == Kind::Float32 || k == Kind::Float64 || k == Kind::Complex64 ||
                             k == Kind::Complex128;
        fixed =
            f == "count" || f == "min" || f == "max" || ((f == "sum" || f == "avg") && !inexact);
      }
    }
    out += (fixed ? text(row[i]) : std::string("?")) + "|";
  }
  return out;
}

// Whether two record sets of one statement agree: see the file comment.
bool agree(const zb::db::Recordset& mrs, const Rows& m, const zb::db::Recordset& frs,
           const Rows& f) {
  if (m.err || f.err) return m.err.has_value() == f.err.has_value();
  if (m.capped || f.capped) return m.capped == f.capped;
  if (show(m.rows) == show(f.rows)) return true;
  if (m.rows.size() != f.rows.size()) return false;
  if (const auto* g = groupOf(mrs.Plan())) {
    std::vector<std::string> x, y;
    for (const auto& r : m.rows) x.push_back(grouped(*g, r));
    for (const auto& r : f.rows) y.push_back(grouped(*g, r));
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
  }
  bool cut = false;
  const auto* o = orderOf(mrs.Plan(), cut);
  if (o == nullptr)
    return cut || sorted(m.rows, 0, m.rows.size()) == sorted(f.rows, 0, f.rows.size());
  auto mk = keysOf(mrs, *o, m.rows);
  auto fk = keysOf(frs, *o, f.rows);
  if (!mk || !fk) return sorted(m.rows, 0, m.rows.size()) == sorted(f.rows, 0, f.rows.size());
  for (size_t i = 0; i < mk->size(); i++) {
    if (!equalKeys((*mk)[i], (*fk)[i])) return false;
  }
  // Runs of equal keys may come in any order; under a LIMIT or OFFSET the first and the last run
  // may be cut from a longer one and hold other rows.
  for (size_t from = 0; from < mk->size();) {
    size_t to = from + 1;
    while (to < mk->size() && equalKeys((*mk)[from], (*mk)[to])) to++;
    const bool edge = from == 0 || to == mk->size();
    if (!(cut && edge) && sorted(m.rows, from, to) != sorted(f.rows, from, to)) return false;
    from = to;
  }
  return true;
}

// The error is the file's refusal of a time the memory back end keeps.
bool unstorableTime(const std::optional<common::Error>& err) {
  return err && err->Message().find("has a fractional minute") != std::string::npos;
}

void Run(fuzz::Input in) {
  std::string text(in.begin(), in.end());
  // sleep() waits as long as it is asked to; the clock functions answer differently on each side.
  if (hasWord(text, "sleep") || hasWord(text, "now") || hasWord(text, "since")) return;
  // The register of indices holds storage roots, which differ by design (see dump).
  if (hasWord(text, "index2")) return;
  zb::plan::TEST_setIsTesting(true);  // SELECT * FROM <index> reads an index's keys

  const Files& fl = files();
  // A text that does not compile runs nothing on either side.
  auto list = zb::parser::Compile(text);
  if (!list) return;
  removeWork(fl.work);
  {
    std::error_code ec;
    fs::copy_file(fl.tmpl, fl.work, fs::copy_options::overwrite_existing, ec);
    FUZZ_CHECK(!ec, "copy: %s", ec.message().c_str());
  }
  auto opened = zb::db::OpenMem();
  FUZZ_CHECK(opened.has_value(), "OpenMem: %s", opened.error().Message().c_str());
  Side mem{"memory", std::move(*opened), {}};
  Side file{"file", openWork(), {}};
  auto setup = mem.db->Run(&mem.tc, kSetup);
  FUZZ_CHECK(!setup.err, "setup: %s", setup.err ? setup.err->Message().c_str() : "");

  const int64_t memID0 = mem.db->root()->lastInsertID;
  bool diverged = false;
  // Set once rows were inserted in an order the engine does not fix (INSERT ... SELECT from an
  // index with ties): the same rows then have other ids on each side.
  bool idsDiffer = false;
  {
    std::vector<zb::stmt::List> one;
    zb::stmt::List begin = zb::db::fixed().beginTransaction;
    one.push_back(begin);
    for (const auto& s : list->l) one.push_back(zb::stmt::List{{s}, list->params});
    for (const auto& l : one) {
      const std::string what = l.String();
      const bool select = l.l[0]->kind() == zb::stmt::Kind::select;
      // A LIMIT or OFFSET below the top of a statement may pick other rows on each side, and
      // once ids differ a statement that reads them may change or show other rows.
      // So may a grouping or an aggregate there (see grouped).
      const bool cut = hasWord(what, "limit") || hasWord(what, "offset") ||
                       hasWord(what, "group by") || hasWord(what, "sum(") || hasWord(what, "avg(");
      const bool unfixed =
          (cut && (!select || count(what, "select") > 1)) || (idsDiffer && hasWord(what, "id("));
      if (unfixed && !select) {
        diverged = true;
        break;
      }
      auto rm = mem.db->Execute(&mem.tc, l);
      auto rf = file.db->Execute(&file.tc, l);
      if (unstorableTime(rf.err) && !unstorableTime(rm.err)) {
        diverged = true;
        break;
      }
      FUZZ_CHECK(rm.err.has_value() == rf.err.has_value(), "%s\nmemory: %s\nfile: %s", what.c_str(),
                 rm.err ? rm.err->Message().c_str() : "ok",
                 rf.err ? rf.err->Message().c_str() : "ok");
      // The last insert id lives in the open database, not in the file: the file's starts at 0
      // where the memory database's is that of the setup.
      const bool sameID = mem.tc.LastInsertID == file.tc.LastInsertID ||
                          (mem.tc.LastInsertID == memID0 && file.tc.LastInsertID == 0);
      FUZZ_CHECK(mem.tc.RowsAffected == file.tc.RowsAffected && sameID,
                 "%s\nmemory: %lld rows, last id %lld\nfile: %lld rows, last id %lld", what.c_str(),
                 (long long)mem.tc.RowsAffected, (long long)mem.tc.LastInsertID,
                 (long long)file.tc.RowsAffected, (long long)file.tc.LastInsertID);
      FUZZ_CHECK(rm.rs.size() == rf.rs.size(), "%s: %zu and %zu record sets", what.c_str(),
                 rm.rs.size(), rf.rs.size());
      if (!rm.err && l.l[0]->kind() == zb::stmt::Kind::insertInto && hasWord(what, "select") &&
          dump(mem) != dump(file)) {
        const std::string dm = dump(mem, false), df = dump(file, false);
        FUZZ_CHECK(dm == df, "%s\nthe dumps part at\n%s", what.c_str(), parting(dm, df).c_str());
        idsDiffer = true;
      }
      for (size_t i = 0; i < rm.rs.size() && !unfixed; i++) {
        Rows m = readAll(*rm.rs[i]);
        Rows f = readAll(*rf.rs[i]);
        if (unstorableTime(f.err ? std::optional(common::Error(*f.err)) : std::nullopt) && !m.err) {
          continue;
        }
        FUZZ_CHECK(agree(*rm.rs[i], m, *rf.rs[i], f), "%s\nmemory:\n%s%s\nfile:\n%s%s",
                   what.c_str(), show(m.rows).c_str(), m.err ? m.err->c_str() : "",
                   show(f.rows).c_str(), f.err ? f.err->c_str() : "");
      }
    }
  }

  if (!diverged) {
    const std::string dm = dump(mem, !idsDiffer);
    const std::string df = dump(file, !idsDiffer);
    FUZZ_CHECK(dm == df, "after the run the dumps part at\n%s", parting(dm, df).c_str());
    // Commit what is open, then the file must read back the same.
    for (int i = 0; i < 4096 && !mem.db->Run(&mem.tc, "COMMIT;").err; ++i) {
    }
    for (int i = 0; i < 4096 && !file.db->Run(&file.tc, "COMMIT;").err; ++i) {
    }
    auto closed = file.db->Close();
    FUZZ_CHECK(closed.has_value(), "Close: %s", closed.error().Message().c_str());
    file.db = openWork();
    const std::string dr = dump(file, !idsDiffer);
    FUZZ_CHECK(dm == dr, "after reopening the dumps part at\n%s", parting(dm, dr).c_str());
  }
  for (Side* s : {&mem, &file}) {
    for (int i = 0; i < 4096 && !s->db->Run(&s->tc, "ROLLBACK;").err; ++i) {
    }
    auto closed = s->db->Close();
    FUZZ_CHECK(closed.has_value(), "%s: Close: %s", s->name, closed.error().Message().c_str());
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
