// Every row of a table answers a WHERE condition p with exactly one of true, false and NULL, so
// the rows of WHERE p, WHERE !(p) and WHERE (p) IS NULL together are the table's rows, each once.
// Each round fills one table with typed values (NULLs, duplicates, extremes, NaN) in four
// databases (memory and file, each with and without indices of every kind) and checks, for random
// conditions over several columns and typed arguments:
// - the three parts add up to the table, in rows, counts, sums, minima, maxima, DISTINCT rows and
//   groups; and the aggregates, DISTINCT rows and groups of WHERE p are those of its rows;
// - an equivalent condition (operands swapped, De Morgan's laws, IN and BETWEEN as comparisons)
//   selects the same rows, and so does p over a sub-select of the table, where no index serves,
//   and over a cross join of it with other rows;
// - DELETE WHERE p removes, and UPDATE WHERE p rewrites, exactly the rows of WHERE p;
// - ORDER BY gives those rows in order, and LIMIT and OFFSET cut that order;
// - the database with indices answers as the one without.
// ZB_AGREE_ROUNDS sets the number of rounds, ZB_SEED replays one round (its seed is printed),
// ZB_PARTITION_ROWS the number of rows a round starts with (30; hundreds spread an index over
// many pages).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/format.h"
#include "zb/db/agreement_testing.h"
#include "zb/db/db.h"
#include "zb/value/collate.h"

namespace zb::db {
namespace {

namespace fs = std::filesystem;
using agreement::pick;
using value::Kind;
using Row = std::vector<Value>;

// A column of the table: its name, type, a random value of the type (mostly from a small set, so
// rows share values) and the untyped constants that may stand beside it.
struct column {
  const char* name;
  const char* type;
  std::function<Value(std::mt19937_64&)> make;
  std::vector<const char*> literals;
  bool ordered;  // takes < and ORDER BY
};

std::vector<column> columns() {
  const double inf = std::numeric_limits<double>::infinity();
  auto int64s = [](std::mt19937_64& r) {
    return Value::Int64(pick<int64_t>(r, {INT64_MIN, -3, -1, 0, 0, 1, 2, 3, 7, INT64_MAX}));
  };
  const std::vector<const char*> ints = {"0", "1", "-1", "3", "9223372036854775807"};
  return {
      {"i", "int64", int64s, ints, true},
      {"j", "int64", int64s, ints, true},
      {"u",
       "uint64",
       [](std::mt19937_64& r) {
         return Value::Unsigned(Kind::Uint64,
                                pick<uint64_t>(r, {0, 1, 2, 3, uint64_t(1) << 63, UINT64_MAX}));
       },
       {"0", "1", "3", "18446744073709551615"},
       true},
      {"f",
       "float64",
       [inf](std::mt19937_64& r) {
         return Value::Float64(
             pick<double>(r, {-inf, -2.5, -1, -0.0, 0, 0.5, 1, 2.5, 1e300, inf, std::nan("")}));
       },
       {"0", "1", "-1", "2.5", "0.5"},
       true},
      {"s",
       "string",
       [](std::mt19937_64& r) {
         return Value::String(pick<std::string>(r, {"", "a", "ab", "b", "B", "ba", "a%", "\xff"}));
       },
       {"\"a\"", "\"\"", "\"b\"", "\"ab\""},
       true},
      {"b",
       "bool",
       [](std::mt19937_64& r) { return Value::Bool(r() % 2 == 0); },
       {"true", "false"},
       false},
      {"d",
       "duration",
       [](std::mt19937_64& r) {
         return Value::Duration(
             pick<int64_t>(r, {INT64_MIN, -3000000000, -1, 0, 1, 3600000000000, INT64_MAX}));
       },
       {},
       true},
      {"w",
       "time",
       [](std::mt19937_64& r) {
         value::Time t;
         t.sec = pick<int64_t>(r, {-62135596800, -1, 0, 1, 1700000000, 253402300799});
         t.nsec = int32_t(pick<int64_t>(r, {0, 0, 1, 999999999}));
         return Value::TimeOf(std::move(t));
       },
       {},
       true},
      {"g",
       "bigint",
       [](std::mt19937_64& r) {
         mpz_class v(int(r() % 5) - 2);
         if (r() % 4 == 0) v = mpz_class("1180591620717411303424");  // 2^70
         if (r() % 4 == 0) v = -v;
         return Value::BigInt(v);
       },
       {"0", "1", "-1", "18446744073709551615"},
       true},
      {"n",
       "int8",
       [](std::mt19937_64& r) {
         return Value::Signed(Kind::Int8, pick<int64_t>(r, {-128, -1, 0, 1, 2, 127}));
       },
       {"0", "1", "-1", "127", "-128"},
       true},
      {"h",
       "float32",
       [inf](std::mt19937_64& r) {
         return Value::Float32(
             float(pick<double>(r, {-inf, -1, -0.0, 0, 0.1, 1, 3.0e38, std::nan("")})));
       },
       {"0", "1", "-1", "0.1", "3e38"},
       true},
      {"x",
       "blob",
       [](std::mt19937_64& r) {
         return Value::Blob(pick<common::Bytes>(r, {{}, {0}, {1, 2}, {1, 2, 0}, {1, 3}, {0xff}}));
       },
       {},
       true},
  };
}

std::string show(const Row& row, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < row.size(); ++i) out += common::Sprintf("%T:%v|", row[i], row[i]);
  return out;
}

std::multiset<std::string> bag(const std::vector<Row>& rows, size_t from = 0) {
  std::multiset<std::string> out;
  for (const auto& r : rows) out.insert(show(r, from));
  return out;
}

std::string show(const std::multiset<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "  " + r + "\n";
  return out;
}

bool isNaN(const Value& v) {
  return (v.kind() == Kind::Float64 || v.kind() == Kind::Float32) && std::isnan(v.AsFloat());
}

// The negation of a condition. The negation of a comparison is built as the opposite comparison
// (!(f < 1) is f >= 1), which a NaN fails as well: over the float columns the negation goes
// around a conjunction instead.
std::string negation(const std::string& p) {
  static const std::regex floatColumn("\\b[fh]\\b");
  return std::regex_search(p, floatColumn) ? "!((" + p + ") && true)" : "!(" + p + ")";
}

// Whether a condition holds a NULL constant or argument. SELECT plans its WHERE over a copy with
// the arguments put in, rebuilt so that constant parts fold again, and a NULL on the right of an
// operation folds it to NULL, even x || NULL; DELETE and UPDATE evaluate the condition as written,
// with each argument's value. So SELECT may leave out rows that DELETE takes when the
// condition holds a NULL.
bool nullConstant(const std::string& p, const std::vector<Value>& args) {
  for (const auto& v : args) {
    if (v.IsNull()) return true;
  }
  static const std::regex isNull("IS (NOT )?NULL");
  return std::regex_replace(p, isNull, "").find("NULL") != std::string::npos;
}

std::vector<std::string> lines(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(show(r));
  return out;
}

// Two values are the same result: both NULL, or of one kind and equal in the engine's order.
bool same(const Value& a, const Value& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.kind() != b.kind()) return false;
  auto c = value::collate1(a, b);
  return c && *c == 0;
}

// One database: its answers to statements as rows, or an error.
struct side {
  std::string label;
  std::unique_ptr<DB> db;
  TCtx tc;

  struct answer {
    std::optional<std::string> err;
    std::vector<Row> rows;
    int64_t affected = 0;
  };

  answer run(const std::string& sql, const std::vector<Value>& args = {}) {
    answer out;
    RunResult r = db->Run(&tc, sql, args);
    out.affected = tc.RowsAffected;
    if (r.err) {
      out.err = r.err->Message();
      return out;
    }
    for (const auto& rs : r.rs) {
      auto rows = rs->Rows(-1, 0);
      if (!rows) {
        out.err = rows.error().Message();
        return out;
      }
      for (auto& row : *rows) out.rows.push_back(std::move(row));
    }
    return out;
  }
};

constexpr const char* kFields = "k, i, j, u, f, s, b, d, w, g, n, h, x";

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_partition_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool round(uint64_t seed);

  std::string dir_;
  // Conditions checked, and those that failed to evaluate on some row (mismatched types).
  int checked_ = 0, failing_ = 0;
};

// Random WHERE conditions over the table's columns; typed operands are arguments ($n).
class conditions {
 public:
  conditions(std::mt19937_64& rng, const std::vector<column>& cols) : rng_(rng), cols_(cols) {}

  // A condition, an equivalent one in other words (operands of && and || swapped, negations
  // moved inside by De Morgan's laws, IN and BETWEEN as comparisons), and their arguments.
  struct condition {
    std::string text, variant;
    bool atom = false;
  };
  std::pair<condition, std::vector<Value>> make() {
    args_.clear();
    condition p = cond(3);
    return {p, args_};
  }

 private:
  const column& col() { return cols_[rng_() % cols_.size()]; }

  std::string arg(Value v) {
    args_.push_back(std::move(v));
    return common::Sprintf("$%d", args_.size());
  }

  // A value beside column c: a typed argument (sometimes NULL) or an untyped constant.
  std::string operand(const column& c) {
    if (!c.literals.empty() && rng_() % 3 == 0) return pick(rng_, c.literals);
    return arg(rng_() % 12 == 0 ? Value() : c.make(rng_));
  }

  const char* op(const column& c) {
    static const char* const kOps[] = {"==", "!=", "<", "<=", ">", ">="};
    return kOps[rng_() % (c.ordered ? 6 : 2)];
  }

  std::string atom() {
    const column& c = col();
    switch (rng_() % 18) {
      case 16:
      case 17: {
        // Several comparisons of one column in a row, which an index range takes one by one.
        std::string chain = common::Sprintf("%s %s %s", c.name, op(c), operand(c));
        for (int n = 1 + int(rng_() % 3); n > 0; --n) {
          chain += common::Sprintf(" && %s %s %s", c.name, op(c), operand(c));
        }
        return chain;
      }
      case 0:
      case 1:
      case 2:
        return common::Sprintf("%s %s %s", c.name, op(c), operand(c));
      case 3:
        return common::Sprintf("%s %s %s", operand(c), op(c), c.name);
      case 4:
        return common::Sprintf("%s IS %sNULL", c.name, rng_() % 2 ? "" : "NOT ");
      case 5: {
        std::string first = operand(c);
        std::string second = operand(c);
        const bool in = rng_() % 3 != 0;
        variant_ = common::Sprintf(in ? "(%s == %s || %s == %s)" : "(%s != %s && %s != %s)", c.name,
                                   first, c.name, second);
        return common::Sprintf("%s %sIN (%s, %s%s)", c.name, in ? "" : "NOT ", first, second,
                               rng_() % 3 ? "" : ", NULL");
      }
      case 6: {
        if (!c.ordered) return common::Sprintf("%s%s", rng_() % 2 ? "!" : "", c.name);
        std::string lo = operand(c);
        std::string hi = operand(c);
        const bool in = rng_() % 3 != 0;
        variant_ = common::Sprintf(in ? "(%s >= %s && %s <= %s)" : "(%s < %s || %s > %s)", c.name,
                                   lo, c.name, hi);
        return common::Sprintf("%s %sBETWEEN %s AND %s", c.name, in ? "" : "NOT ", lo, hi);
      }
      case 7:
        return pick<std::string>(rng_, {"b", "!b", "b == true", "b != false"});
      case 8:
        return common::Sprintf("%s %s %s",
                               pick<std::string>(rng_, {"i + j", "-i", "i % 3", "i & 1", "j - i"}),
                               op(cols_[0]), operand(cols_[0]));
      case 9:
        return common::Sprintf("%s %s j", pick<std::string>(rng_, {"i", "i + 1", "-j"}),
                               op(cols_[0]));
      case 10:
        return pick<std::string>(
            rng_, {"s LIKE \"a\"", "s LIKE \"^a\"", "s LIKE \"b$\"", "s LIKE \"^$\"",
                   "s LIKE \"%\"", "len(s) > 1", "s + \"a\" == \"aa\"", "s < \"b\" && s >= \"a\""});
      case 11:
        return pick<std::string>(rng_, {"f != f", "f == f", "f * 2 > f", "f + 1 >= 1", "-f < 0",
                                        "u + 1 > u", "u > 1 << 62", "g * g > 1", "g + 1 > 0"});
      case 12:
        return common::Sprintf(
            "id() %s %s", pick<std::string>(rng_, {"==", "!=", "<", "<=", ">", ">="}),
            rng_() % 2 ? arg(Value::Int64(int64_t(rng_() % 12) - 1)) : std::to_string(rng_() % 12));
      case 13:
        return pick<std::string>(
            rng_, {"i IN (SELECT j FROM t WHERE j > 0)", "i NOT IN (SELECT j FROM t WHERE b)",
                   "s IN (SELECT s FROM t WHERE i < j)", "id() IS NULL", "id() IS NOT NULL"});
      case 14:
        return pick<std::string>(rng_,
                                 {"true", "false", "NULL", "i == NULL", "NULL != s", "!(NULL)"});
      default:
        return common::Sprintf("%s %s %s", c.name, op(c), arg(c.make(rng_)));
    }
  }

  condition cond(int depth) {
    if (depth == 0 || rng_() % 5 < 2) {
      variant_.clear();
      std::string a = atom();
      return {a, variant_.empty() ? a : variant_, true};
    }
    condition l = cond(depth - 1);
    condition r = cond(depth - 1);
    switch (rng_() % 6) {
      case 0:
        return {common::Sprintf("!(%s)", l.text), common::Sprintf("!(%s)", l.variant)};
      case 1:  // De Morgan
        return {common::Sprintf("!((%s) && (%s))", l.text, r.text),
                common::Sprintf("%s || %s", negation(l.variant), negation(r.variant))};
      case 2:
        return {common::Sprintf("!((%s) || (%s))", l.text, r.text),
                common::Sprintf("%s && %s", negation(l.variant), negation(r.variant))};
      case 3:
        return {common::Sprintf("(%s) || (%s)", l.text, r.text),
                common::Sprintf("(%s) || (%s)", r.variant, l.variant)};
      default: {
        // A conjunction of plain terms is left bare, as a WHERE planner sees it most often.
        auto term = [](const condition& c, const std::string& text) {
          return c.atom ? text : "(" + text + ")";
        };
        return {common::Sprintf("%s && %s", term(l, l.text), term(r, r.text)),
                common::Sprintf("(%s) && (%s)", r.variant, l.variant)};
      }
    }
  }

  std::mt19937_64& rng_;
  const std::vector<column>& cols_;
  std::vector<Value> args_;
  std::string variant_;  // the last atom in other words, if it has them
};

bool PartitionTest::round(uint64_t seed) {
  std::printf("partition round, seed %llu\n", (unsigned long long)seed);
  std::mt19937_64 rng(seed);
  const std::vector<column> cols = columns();
  const std::string where = common::Sprintf("(replay with ZB_SEED=%d)", seed);

  std::string indices;
  for (const char* x :
       {"CREATE UNIQUE INDEX xk ON t (k);", "CREATE INDEX xid ON t (id());",
        "CREATE INDEX xi ON t (i);", "CREATE INDEX xj ON t (j);", "CREATE INDEX xu ON t (u);",
        "CREATE INDEX xf ON t (f);", "CREATE INDEX xs ON t (s);", "CREATE INDEX xb ON t (b);",
        "CREATE INDEX xd ON t (d);", "CREATE INDEX xw ON t (w);", "CREATE INDEX xg ON t (g);",
        "CREATE INDEX xx ON t (x);", "CREATE INDEX xn ON t (n);", "CREATE INDEX xh ON t (h);",
        "CREATE INDEX xis ON t (i, s);", "CREATE UNIQUE INDEX xks ON t (k, s);",
        "CREATE INDEX xe ON t (i + j, len(s));"}) {
    if (rng() % 4 != 0) indices += x;
  }
  std::vector<side> sides;
  sides.reserve(4);
  for (bool file : {false, true}) {
    for (bool indexed : {false, true}) {
      common::Result<std::unique_ptr<DB>> db = std::unexpected(common::Error("not opened"));
      if (file) {
        file::Options o;
        o.CanCreate = true;
        db = OpenFile(common::Sprintf("%s/%d-%d.zb", dir_, seed, int(indexed)), std::move(o));
      } else {
        db = OpenMem();
      }
      EXPECT_TRUE(db) << db.error().Message();
      if (!db) return false;
      sides.push_back(
          {common::Sprintf("%s%s", file ? "file" : "memory", indexed ? " with indices" : ""),
           std::move(*db),
           {}});
      std::string cols_ = "k int64";
      for (const auto& c : cols) cols_ += common::Sprintf(", %s %s", c.name, c.type);
      auto made = sides.back().run(common::Sprintf(
          "BEGIN TRANSACTION; CREATE TABLE t (%s); %s COMMIT;", cols_, indexed ? indices : ""));
      EXPECT_FALSE(made.err) << *made.err;
      if (made.err) return false;
    }
  }
  auto closeAll = [&] {
    for (auto& s : sides) (void)s.db->Close();
  };

  // Changes every database alike; each change must succeed everywhere.
  int64_t nextTag = 0;
  auto change = [&](int count) {
    std::vector<std::pair<std::string, std::vector<Value>>> stmts;
    for (int n = 0; n < count; ++n) {
      auto valueOrNull = [&](const column& c) { return rng() % 6 == 0 ? Value() : c.make(rng); };
      switch (rng() % 6) {
        case 0: {
          const column& c = cols[rng() % cols.size()];
          stmts.push_back({common::Sprintf("UPDATE t SET %s = $1 WHERE k == $2;", c.name),
                           {valueOrNull(c), Value::Int64(int64_t(rng() % (nextTag + 1)))}});
          break;
        }
        case 1:
          stmts.push_back(
              {"DELETE FROM t WHERE k == $1;", {Value::Int64(int64_t(rng() % (nextTag + 1)))}});
          break;
        default: {
          std::vector<Value> args = {Value::Int64(nextTag++)};
          for (const auto& c : cols) args.push_back(valueOrNull(c));
          stmts.push_back(
              {"INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13);",
               std::move(args)});
        }
      }
    }
    stmts.insert(stmts.begin(), {"BEGIN TRANSACTION;", {}});
    stmts.push_back({"COMMIT;", {}});
    for (auto& s : sides) {
      for (const auto& [sql, args] : stmts) {
        auto r = s.run(sql, args);
        EXPECT_FALSE(r.err) << s.label << ": " << sql << agreement::describe(args) << ": " << *r.err
                            << " " << where;
        if (r.err) return false;
      }
    }
    return true;
  };

  // The checks of one condition on one database. ok turns false at the first failure.
  bool ok = true;
  auto fail = [&](const side& s, const std::string& what, const std::string& p,
                  const std::vector<Value>& args) {
    ok = false;
    return s.label + ": " + what + "\n  WHERE " + p + agreement::describe(args) + "\n  " + where +
           "\n";
  };

  struct parts {
    std::optional<std::string> err;
    std::vector<Row> in, out, unknown;  // WHERE p, WHERE !(p), WHERE (p) IS NULL
  };
  auto partsOf = [this, &fail](side& s, const std::string& sql, const std::string& p,
                               const std::vector<Value>& args) {
    parts out;
    std::optional<std::string> errs[3];
    std::vector<Row>* into[3] = {&out.in, &out.out, &out.unknown};
    const std::string conds[3] = {p, negation(p), "(" + p + ") IS NULL"};
    for (int n = 0; n < 3; ++n) {
      auto r = s.run(common::Sprintf(sql, conds[n]), args);
      errs[n] = r.err;
      *into[n] = std::move(r.rows);
    }
    // A row whose evaluation fails fails all three alike.
    checked_++;
    if (errs[0] || errs[1] || errs[2]) {
      failing_++;
      if (!errs[0] || !errs[1] || !errs[2]) {
        ADD_FAILURE() << fail(s, "only some of p, !(p) and (p) IS NULL fail", p, args) << "  "
                      << sql << "\n  errors: " << errs[0].value_or("none") << " / "
                      << errs[1].value_or("none") << " / " << errs[2].value_or("none");
      }
      out.err = errs[0] ? errs[0] : errs[1] ? errs[1] : errs[2];
    }
    return out;
  };

  // The whole table's rows, as each database holds them.
  auto checkPartitions = [&](side& s, const std::string& p, const std::vector<Value>& args,
                             parts& whole) {
    const std::string rowsSQL = common::Sprintf("SELECT id(), %s FROM t WHERE %%s;", kFields);
    const auto all = s.run(common::Sprintf("SELECT id(), %s FROM t;", kFields));
    if (all.err) {
      ADD_FAILURE() << fail(s, "the table does not read", p, args) << *all.err;
      return;
    }
    whole = partsOf(s, rowsSQL, p, args);
    if (whole.err) return;
    auto joined = bag(whole.in);
    for (const auto* rows : {&whole.out, &whole.unknown}) {
      for (const auto& r : *rows) joined.insert(show(r));
    }
    if (joined != bag(all.rows)) {
      ADD_FAILURE() << fail(s, "p, !(p) and (p) IS NULL do not part the rows", p, args)
                    << "table:\n"
                    << show(bag(all.rows)) << "WHERE p:\n"
                    << show(bag(whole.in)) << "WHERE !(p):\n"
                    << show(bag(whole.out)) << "WHERE (p) IS NULL:\n"
                    << show(bag(whole.unknown));
      return;
    }
    // The same condition over a sub-select of the table, where no index can serve it.
    if (p.find("id()") == std::string::npos) {
      auto q = s.run(common::Sprintf("SELECT * FROM (SELECT %s FROM t) AS q WHERE %s;", kFields, p),
                     args);
      if (q.err || bag(q.rows) != bag(whole.in, 1)) {
        ADD_FAILURE() << fail(s, "WHERE over a sub-select answers otherwise", p, args)
                      << q.err.value_or("") << "over the sub-select:\n"
                      << show(bag(q.rows)) << "over the table:\n"
                      << show(bag(whole.in, 1));
        return;
      }
    }

    // And over a cross join with a few other rows, which it leaves out of the condition.
    if (p.find("id()") == std::string::npos) {
      const char* other = "SELECT k AS k2 FROM t WHERE k < 3";
      auto o = s.run(common::Sprintf("%s;", other));
      auto q = s.run(
          common::Sprintf("SELECT * FROM (SELECT %s FROM t), (%s) WHERE %s;", kFields, other, p),
          args);
      std::multiset<std::string> want;
      for (const auto& r : whole.in) {
        for (const auto& with : o.rows) want.insert(show(r, 1) + show(with));
      }
      if (o.err || q.err || bag(q.rows) != want) {
        ADD_FAILURE() << fail(s, "WHERE over a cross join answers otherwise", p, args)
                      << o.err.value_or("") << q.err.value_or("") << "over the join:\n"
                      << show(bag(q.rows)) << "want:\n"
                      << show(want);
        return;
      }
    }

    bool nan = false;
    for (const auto& r : all.rows) nan = nan || isNaN(r[5]) || isNaN(r[12]);

    // Aggregates over the parts add up to those over the table: counts add, sums add wrapping
    // at their kind's width, minima and maxima take the least and the greatest. A NaN stored
    // first is never replaced by min or max, so their answers on floats depend on the order of
    // the rows then.
    const char* aggs =
        "count(*), count(f), count(x), sum(i), sum(u), sum(n), min(i), max(i), min(u), max(u), "
        "min(s), max(s), min(w), max(w), min(n), max(n), min(f), max(f), min(h), max(h)";
    constexpr size_t kCounts = 3, kSums = 6, kFloats = 16;
    const auto total = s.run(common::Sprintf("SELECT %s FROM t;", aggs));
    const parts agg = partsOf(s, common::Sprintf("SELECT %s FROM t WHERE %%s;", aggs), p, args);
    if (total.err || agg.err) {
      ADD_FAILURE() << fail(s, "aggregates fail", p, args) << total.err.value_or("")
                    << agg.err.value_or("");
      return;
    }
    Row want(total.rows[0].size());
    for (const auto* rows : {&agg.in, &agg.out, &agg.unknown}) {
      const Row& r = (*rows)[0];
      for (size_t n = 0; n < r.size(); ++n) {
        const Value& v = r[n];
        Value& w = want[n];
        if (n < kCounts) {
          w = Value::Int64((w.IsNull() ? 0 : w.AsInt()) + v.AsInt());
        } else if (v.IsNull()) {
        } else if (w.IsNull()) {
          w = v;
        } else if (n < kSums && v.kind() == Kind::Uint64) {
          w = Value::Unsigned(Kind::Uint64, w.AsUint() + v.AsUint());
        } else if (n < kSums) {
          const uint64_t sum = uint64_t(w.AsInt()) + uint64_t(v.AsInt());
          w = Value::Signed(v.kind(),
                            v.kind() == Kind::Int8 ? int64_t(int8_t(uint8_t(sum))) : int64_t(sum));
        } else {
          auto c = value::collate1(v, w);
          const bool isMin = n % 2 == 0;
          if (c && (isMin ? *c < 0 : *c > 0)) w = v;
        }
      }
    }
    for (size_t n = 0; n < want.size(); ++n) {
      if (nan && n >= kFloats) continue;
      if (!same(want[n], total.rows[0][n])) {
        ADD_FAILURE() << fail(s, "aggregates over the parts do not add up", p, args) << aggs
                      << "\n  table: " << show(total.rows[0]) << "\n  parts: " << show(want);
        return;
      }
    }

    // DISTINCT rows of the parts are those of the table, and each part holds each once.
    const char* distinct = "SELECT DISTINCT i, s, b, g FROM t";
    const auto allDistinct = s.run(common::Sprintf("%s;", distinct));
    const parts dist = partsOf(s, common::Sprintf("%s WHERE %%s;", distinct), p, args);
    std::set<std::string> joinedDistinct;
    for (const auto* rows : {&allDistinct.rows, &dist.in, &dist.out, &dist.unknown}) {
      std::set<std::string> seen;
      for (const auto& r : *rows) {
        if (!seen.insert(show(r)).second) {
          ADD_FAILURE() << fail(s, "DISTINCT gives a row twice", p, args) << show(r);
          return;
        }
        if (rows != &allDistinct.rows) joinedDistinct.insert(show(r));
      }
    }
    const auto allSet = bag(allDistinct.rows);
    if (dist.err || std::set<std::string>(allSet.begin(), allSet.end()) != joinedDistinct) {
      ADD_FAILURE() << fail(s, "DISTINCT rows of the parts are not those of the table", p, args)
                    << dist.err.value_or("") << "table:\n"
                    << show(allSet);
      return;
    }

    // Groups: the counts and sums of a group over the parts add up to the group's.
    const char* grouped = "SELECT s, b, count(*), sum(i) FROM t";
    const auto allGroups = s.run(common::Sprintf("%s GROUP BY s, b;", grouped));
    const parts groups =
        partsOf(s, common::Sprintf("%s WHERE %%s GROUP BY s, b;", grouped), p, args);
    if (allGroups.err || groups.err) {
      ADD_FAILURE() << fail(s, "GROUP BY fails", p, args) << allGroups.err.value_or("")
                    << groups.err.value_or("");
      return;
    }
    auto groupMap = [](const std::vector<Row>& rows,
                       std::map<std::string, std::pair<int64_t, uint64_t>>& m, bool& twice) {
      for (const auto& r : rows) {
        // An empty input gives one row of zero count.
        if (r[2].AsInt() == 0) continue;
        std::string key = show(Row{r[0], r[1]});
        auto [it, fresh] = m.try_emplace(key, 0, 0);
        it->second.first += r[2].AsInt();
        if (!r[3].IsNull()) it->second.second += uint64_t(r[3].AsInt());
        twice = twice || !fresh;
      }
    };
    std::map<std::string, std::pair<int64_t, uint64_t>> wantGroups, gotGroups;
    bool twice = false;
    groupMap(allGroups.rows, wantGroups, twice);
    if (twice) {
      ADD_FAILURE() << fail(s, "GROUP BY gives a group twice", p, args);
      return;
    }
    for (const auto* rows : {&groups.in, &groups.out, &groups.unknown}) {
      std::map<std::string, std::pair<int64_t, uint64_t>> one;
      groupMap(*rows, one, twice);
      for (const auto& [k, v] : one) {
        auto& g = gotGroups[k];
        g.first += v.first;
        g.second += v.second;
      }
    }
    if (twice || gotGroups != wantGroups) {
      ADD_FAILURE() << fail(s, "groups over the parts do not add up to the table's", p, args);
      return;
    }

    // And the aggregates, DISTINCT rows and groups of WHERE p are those of its rows.
    std::map<std::string, std::pair<int64_t, uint64_t>> fromRows, selected;
    std::set<std::string> distinctRows;
    int64_t fs = 0, xs = 0;
    for (const auto& r : whole.in) {  // id(), then the columns of kFields
      auto& g = fromRows[show(Row{r[6], r[7]})];
      g.first++;
      if (!r[2].IsNull()) g.second += uint64_t(r[2].AsInt());
      distinctRows.insert(show(Row{r[2], r[6], r[7], r[10]}));
      fs += !r[5].IsNull();
      xs += !r[13].IsNull();
    }
    groupMap(groups.in, selected, twice);
    const auto distinctIn = bag(dist.in);
    const Row& counts = agg.in[0];
    if (selected != fromRows ||
        std::set<std::string>(distinctIn.begin(), distinctIn.end()) != distinctRows ||
        counts[0].AsInt() != int64_t(whole.in.size()) || counts[1].AsInt() != fs ||
        counts[2].AsInt() != xs) {
      ADD_FAILURE() << fail(s, "GROUP BY, DISTINCT or count disagree with the rows of WHERE p", p,
                            args)
                    << "counts " << show(counts) << " of " << whole.in.size() << " rows";
    }
  };

  // ORDER BY c, k gives the rows of WHERE p, in the order of (c, k).
  auto checkOrder = [&](side& s, const std::string& p, const std::vector<Value>& args,
                        const parts& whole, const char* by, bool desc, std::vector<Row>& got) {
    auto r = s.run(common::Sprintf("SELECT %s AS key, %s FROM t WHERE %s ORDER BY %s, k%s;", by,
                                   kFields, p, by, desc ? " DESC" : ""),
                   args);
    if (r.err) {
      ADD_FAILURE() << fail(s, "ORDER BY fails", p, args) << by << ": " << *r.err;
      return;
    }
    if (bag(r.rows, 1) != bag(whole.in, 1)) {
      ADD_FAILURE() << fail(s, "ORDER BY gives other rows than WHERE alone", p, args) << "by " << by
                    << ":\n"
                    << show(bag(r.rows, 1)) << "WHERE alone:\n"
                    << show(bag(whole.in, 1));
      return;
    }
    for (size_t n = 1; n < r.rows.size(); ++n) {
      // A NaN has no place in the order.
      if (isNaN(r.rows[n - 1][0]) || isNaN(r.rows[n][0])) continue;
      auto c = value::collate({r.rows[n - 1][0], r.rows[n - 1][1]}, {r.rows[n][0], r.rows[n][1]});
      if (!c || (desc ? *c < 0 : *c > 0)) {
        ADD_FAILURE() << fail(s, "ORDER BY gives rows out of order", p, args) << by
                      << (desc ? " DESC" : "") << ": " << show(r.rows[n - 1]) << " before "
                      << show(r.rows[n]);
        return;
      }
    }
    got = std::move(r.rows);
    // LIMIT and OFFSET cut that order. (A NaN key has no place in it, so which rows come first
    // is not fixed then.)
    if (strcmp(by, "f") == 0) return;
    const size_t limit = rng() % 6, offset = rng() % 5;
    auto cut = s.run(common::Sprintf("SELECT %s AS key, %s FROM t WHERE %s ORDER BY %s, k%s "
                                     "LIMIT %d OFFSET %d;",
                                     by, kFields, p, by, desc ? " DESC" : "", limit, offset),
                     args);
    const auto all = lines(got);
    const size_t from = std::min(offset, all.size()), to = std::min(offset + limit, all.size());
    if (cut.err ||
        lines(cut.rows) != std::vector<std::string>(all.begin() + from, all.begin() + to)) {
      ADD_FAILURE() << fail(s, "LIMIT and OFFSET cut the order otherwise", p, args)
                    << common::Sprintf("by %s, LIMIT %d OFFSET %d: ", by, limit, offset)
                    << cut.err.value_or("") << "\n"
                    << lines(cut.rows).size() << " rows of " << all.size();
    }
  };

  // An equivalent condition selects the same rows. The words of a condition may differ in
  // which operand a failure comes from first (&& and || evaluate from the left), and a NULL on
  // the right of an operation folds it where one on the left does not: such conditions are left
  // out.
  auto checkVariant = [&](side& s, const std::string& p, const std::string& variant,
                          const std::vector<Value>& args, const parts& whole) {
    auto r = s.run(common::Sprintf("SELECT id(), %s FROM t WHERE %s;", kFields, variant), args);
    if (r.err) return;
    if (bag(r.rows) != bag(whole.in)) {
      ADD_FAILURE() << fail(s, "an equivalent condition selects other rows", variant, args)
                    << "the first: WHERE " << p << "\nthat condition:\n"
                    << show(bag(r.rows)) << "the first:\n"
                    << show(bag(whole.in));
    }
  };

  // DELETE WHERE p removes the rows of WHERE p and leaves the others.
  auto checkDelete = [&](side& s, const std::string& p, const std::vector<Value>& args,
                         const parts& whole) {
    auto begin = s.run("BEGIN TRANSACTION;");
    auto del = s.run(common::Sprintf("DELETE FROM t WHERE %s;", p), args);
    auto left = s.run(common::Sprintf("SELECT id(), %s FROM t;", kFields));
    auto back = s.run("ROLLBACK;");
    if (begin.err || back.err || left.err) {
      ADD_FAILURE() << fail(s, "a transaction fails", p, args) << begin.err.value_or("")
                    << back.err.value_or("") << left.err.value_or("");
      return;
    }
    if (del.err) {
      ADD_FAILURE() << fail(s, "DELETE fails where SELECT does not", p, args) << *del.err;
      return;
    }
    auto want = bag(whole.out);
    for (const auto& r : whole.unknown) want.insert(show(r));
    if (del.affected != int64_t(whole.in.size()) || bag(left.rows) != want) {
      ADD_FAILURE() << fail(s, "DELETE removes other rows than WHERE selects", p, args)
                    << del.affected << " deleted, " << whole.in.size() << " selected; left:\n"
                    << show(bag(left.rows)) << "want:\n"
                    << show(want);
      return;
    }

    // UPDATE WHERE p rewrites exactly those rows; rewritten with their own values (their index
    // entries taken out and put back), they are selected again.
    begin = s.run("BEGIN TRANSACTION;");
    auto upd = s.run(common::Sprintf("UPDATE t SET i = i, s = s, b = b WHERE %s;", p), args);
    auto again = s.run(common::Sprintf("SELECT id(), %s FROM t WHERE %s;", kFields, p), args);
    back = s.run("ROLLBACK;");
    if (begin.err || back.err || upd.err || again.err) {
      ADD_FAILURE() << fail(s, "UPDATE fails where SELECT does not", p, args)
                    << begin.err.value_or("") << back.err.value_or("") << upd.err.value_or("")
                    << again.err.value_or("");
      return;
    }
    if (upd.affected != int64_t(whole.in.size()) || bag(again.rows) != bag(whole.in)) {
      ADD_FAILURE() << fail(s, "UPDATE rewrites other rows than WHERE selects", p, args)
                    << upd.affected << " updated, " << whole.in.size() << " selected; then:\n"
                    << show(bag(again.rows));
    }
  };

  conditions gen(rng, cols);
  const char* rows = std::getenv("ZB_PARTITION_ROWS");
  ok = change(rows ? std::atoi(rows) : 30);
  for (int step = 0; ok && step < 3; ++step) {
    for (int q = 0; ok && q < 6; ++q) {
      auto [c, args] = gen.make();
      const std::string& p = c.text;
      const char* by = pick<const char*>(rng, {"i", "u", "f", "s", "d", "w", "g", "k"});
      const bool desc = rng() % 2 == 0;
      parts wholes[4];
      std::vector<Row> ordered[4];
      for (size_t n = 0; ok && n < sides.size(); ++n) {
        checkPartitions(sides[n], p, args, wholes[n]);
        if (!ok || wholes[n].err) continue;
        checkOrder(sides[n], p, args, wholes[n], by, desc, ordered[n]);
        if (ok && !nullConstant(p, args)) checkVariant(sides[n], p, c.variant, args, wholes[n]);
        // An IN (SELECT ...) of DELETE runs when the walk first reaches it, over the rows not
        // deleted yet, where SELECT's runs over them all.
        if (ok && q % 3 == 0 && !nullConstant(p, args) && p.find("SELECT") == std::string::npos) {
          checkDelete(sides[n], p, args, wholes[n]);
        }
      }
      // The database with indices answers as the one without (row ids aside: each index takes
      // ids for its catalogue rows).
      for (size_t n = 1; ok && n < sides.size(); n += 2) {
        const parts& plain = wholes[n - 1];
        const parts& indexed = wholes[n];
        if (plain.err.has_value() != indexed.err.has_value()) {
          ADD_FAILURE() << fail(sides[n],
                                "fails where the database without indices does not, or the reverse",
                                p, args)
                        << plain.err.value_or("no error") << " / "
                        << indexed.err.value_or("no error");
        } else if (p.find("id()") == std::string::npos && !plain.err &&
                   (bag(plain.in, 1) != bag(indexed.in, 1) ||
                    bag(plain.out, 1) != bag(indexed.out, 1))) {
          ADD_FAILURE() << fail(sides[n], "answers other rows than the database without indices", p,
                                args)
                        << "without:\n"
                        << show(bag(plain.in, 1)) << "with:\n"
                        << show(bag(indexed.in, 1));
        } else if (p.find("id()") == std::string::npos && !plain.err && strcmp(by, "f") != 0 &&
                   lines(ordered[n - 1]) != lines(ordered[n])) {
          ADD_FAILURE() << fail(sides[n], "orders otherwise than the database without indices", p,
                                args);
        }
      }
    }
    if (ok) ok = change(10);
  }
  closeAll();
  return ok;
}

TEST_F(PartitionTest, ConditionsPartTheRowsInThreeValuedLogic) {
  agreement::runRounds(1, [&](uint64_t seed) { return round(seed); });
  std::printf("%d conditions checked, %d of them failing on some row\n", checked_, failing_);
}

}  // namespace
}  // namespace zb::db
