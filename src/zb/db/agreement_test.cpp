// Index scans, the memory back end and the database file must answer every query exactly as a
// plain scan of the memory back end does. Each round makes a table of one typed column `a` (with
// NULLs, duplicates and the type's extremes) and a unique tag `b` in four databases (memory and
// file, each with and without an index on `a`), changes it by random inserts, updates and
// deletes, and compares the answers to random predicates over typed arguments and untyped
// constants. ZB_AGREE_ROUNDS sets the number of rounds, ZB_SEED replays one round.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/format.h"
#include "zb/db/agreement_testing.h"
#include "zb/db/db.h"

namespace zb::db {
namespace {

namespace fs = std::filesystem;
using agreement::describe;
using agreement::pick;
using agreement::subject;
using value::Kind;

struct columnType {
  const char* name;
  // A random value of the type: mostly from a small set, so that rows share values and
  // comparisons hit them exactly; the set holds the type's extremes.
  std::function<Value(std::mt19937_64&)> make;
  // Untyped constants that may stand beside the column in a comparison; empty for none. Only
  // constants of the column's own family: a scan compares an untyped float with an integer
  // column as float64 and fails, while an index range converts an integral one to the column's
  // type and answers.
  std::vector<const char*> literals;
};


std::vector<columnType> columnTypes() {
  auto signedOf = [](Kind k, int64_t lo, int64_t hi) {
    return [k, lo, hi](std::mt19937_64& r) {
      if (r() % 4 == 0) return Value::Signed(k, lo + int64_t(r() % 2));
      if (r() % 4 == 0) return Value::Signed(k, hi - int64_t(r() % 2));
      return Value::Signed(k, int64_t(r() % 7) - 3);
    };
  };
  auto unsignedOf = [](Kind k, uint64_t hi) {
    return [k, hi](std::mt19937_64& r) {
      if (r() % 4 == 0) return Value::Unsigned(k, hi - r() % 2);
      return Value::Unsigned(k, r() % 5);
    };
  };
  const double inf = std::numeric_limits<double>::infinity();
  auto floatOf = [inf](Kind k, double big) {
    return [k, big, inf](std::mt19937_64& r) {
      return Value::Float(k, pick<double>(r, {-inf, -big, -2.5, -1, -0.0, 0, 0.5, 1, 2.5, big,
                                              inf, std::nan("")}));
    };
  };
  const std::vector<const char*> ints = {"0", "1", "-1", "3", "127", "128", "-129", "255",
                                         "256", "65535", "4294967295", "9223372036854775807",
                                         "18446744073709551615"};
  const std::vector<const char*> floats = {"0", "1", "-1", "2.5", "1e300", "-1e300", "1e40",
                                           "0.1"};
  return {
      {"int8", signedOf(Kind::Int8, INT8_MIN, INT8_MAX), ints},
      {"int16", signedOf(Kind::Int16, INT16_MIN, INT16_MAX), ints},
      {"int32", signedOf(Kind::Int32, INT32_MIN, INT32_MAX), ints},
      {"int64", signedOf(Kind::Int64, INT64_MIN, INT64_MAX), ints},
      {"uint8", unsignedOf(Kind::Uint8, UINT8_MAX), ints},
      {"uint16", unsignedOf(Kind::Uint16, UINT16_MAX), ints},
      {"uint32", unsignedOf(Kind::Uint32, UINT32_MAX), ints},
      {"uint64", unsignedOf(Kind::Uint64, UINT64_MAX), ints},
      {"float32", floatOf(Kind::Float32, 3.0e38), floats},
      {"float64", floatOf(Kind::Float64, 1.7e308), floats},
      // No untyped constants: a scan takes an integer as nanoseconds where an index range
      // refuses it ("cannot use 128 (type int64) ... column a (type duration)").
      {"duration", signedOf(Kind::Duration, INT64_MIN, INT64_MAX), {}},
      {"complex64",
       [](std::mt19937_64& r) {
         return Value::Complex(Kind::Complex64, {pick<double>(r, {-1, 0, 1, std::nan("")}),
                                                 pick<double>(r, {0, 2})});
       },
       {"0", "1", "2.5"}},
      {"complex128",
       [](std::mt19937_64& r) {
         return Value::Complex(Kind::Complex128, {pick<double>(r, {-1, 0, 1, 1e300}),
                                                  pick<double>(r, {0, 2, std::nan("")})});
       },
       {"0", "1", "2.5"}},
      {"string",
       [](std::mt19937_64& r) {
         return Value::String(
             pick<std::string>(r, {"", "a", "ab", "b", "B", "\xff", std::string("a\0", 2)}));
       },
       {"\"a\"", "\"\"", "\"b\""}},
      {"bool", [](std::mt19937_64& r) { return Value::Bool(r() % 2 == 0); }, {"true", "false"}},
      {"time",
       [](std::mt19937_64& r) {
         value::Time t;
         t.sec = pick<int64_t>(r, {-62135596800, -1, 0, 0, 1, 1700000000, 253402300799});
         t.nsec = int32_t(pick<int64_t>(r, {0, 0, 1, 999999999}));
         return Value::TimeOf(std::move(t));
       },
       {}},
      {"bigint",
       [](std::mt19937_64& r) {
         mpz_class v(int(r() % 7) - 3);
         if (r() % 4 == 0) v = mpz_class("123456789012345678901234567890");
         if (r() % 5 == 0) v = -v;
         return Value::BigInt(v);
       },
       {"0", "1", "-1", "18446744073709551615"}},
      {"bigrat",
       [](std::mt19937_64& r) {
         mpq_class v(int(r() % 7) - 3, int(r() % 3) + 1);
         v.canonicalize();
         return Value::BigRat(v);
       },
       {"0", "1", "-1", "0.5", "1e40"}},
  };
}

class AgreementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_agree_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one round; returns false after the first disagreement (reported as a test failure).
  bool round(uint64_t seed, const columnType& type);

  std::string dir_;
};

bool AgreementTest::round(uint64_t seed, const columnType& type) {
  std::mt19937_64 rng(seed);
  auto opened = agreement::openFour(dir_, seed, " with index", [&](bool indexed) {
    return common::Sprintf("BEGIN TRANSACTION; CREATE TABLE t (a %s, b int64);%s COMMIT;",
                           type.name, indexed ? " CREATE INDEX x ON t (a);" : "");
  });
  if (!opened) return false;
  std::vector<subject> dbs = std::move(*opened);
  auto closeAll = [&] {
    for (auto& s : dbs) s.close();
  };

  // An index range checks a constant against the column before the first row, where a scan may
  // never reach the comparison (a < 0 && a == 128 on an int8 column).
  auto agree = [&](const std::string& sql, const std::vector<Value>& args) {
    return agreement::agreeAll(dbs, sql, args, seed,
                               common::Sprintf("seed %d, column %s", seed, type.name),
                               [](const std::string& got) {
                                 return got.find("overflows") != std::string::npos;
                               });
  };
  auto valueOrNull = [&] { return rng() % 8 == 0 ? Value() : type.make(rng); };

  int64_t nextTag = 0;
  auto change = [&](int count) {
    if (!agree("BEGIN TRANSACTION;", {})) return false;
    for (int i = 0; i < count; ++i) {
      switch (rng() % 6) {
        case 0:
          if (!agree("UPDATE t SET a = $1 WHERE b == $2;",
                     {valueOrNull(), Value::Int64(int64_t(rng() % (nextTag + 1)))}))
            return false;
          break;
        case 1:
          if (!agree("DELETE FROM t WHERE b == $1;", {Value::Int64(int64_t(rng() % (nextTag + 1)))}))
            return false;
          break;
        default:
          if (!agree("INSERT INTO t VALUES ($1, $2);", {valueOrNull(), Value::Int64(nextTag++)}))
            return false;
      }
    }
    return agree("COMMIT;", {});
  };

  static const char* const kOps[] = {"==", "!=", "<", "<=", ">", ">="};
  // Bool and complex values have no order: a scan refuses a < b where an index range answers.
  const bool ordered = std::string_view(type.name) != "bool" &&
                       !std::string_view(type.name).starts_with("complex");
  auto op = [&] { return kOps[rng() % (ordered ? 6 : 2)]; };
  auto query = [&] {
    std::vector<Value> args;
    auto arg = [&] {
      args.push_back(rng() % 10 == 0 ? Value() : type.make(rng));
      return common::Sprintf("$%d", args.size());
    };
    // An operand beside the column: mostly a typed argument, sometimes an untyped constant.
    auto operand = [&]() -> std::string {
      if (!type.literals.empty() && rng() % 4 == 0) return pick(rng, type.literals);
      return arg();
    };
    std::string pred;
    switch (rng() % 10) {
      case 0:
        pred = common::Sprintf("a %s %s", op(), operand());
        break;
      case 1:
        pred = common::Sprintf("%s %s a", operand(), op());
        break;
      case 2: {
        std::string lhs = common::Sprintf("a %s %s", op(), operand());
        pred = common::Sprintf("%s && a %s %s", lhs, op(), operand());
        break;
      }
      case 3: {
        std::string lhs = common::Sprintf("a %s %s", op(), operand());
        pred = common::Sprintf("%s || a %s %s", lhs, op(), operand());
        break;
      }
      case 4:
        pred = rng() % 2 ? "a IS NULL" : "a IS NOT NULL";
        break;
      case 5: {
        std::string first = operand();
        pred = common::Sprintf("a IN (%s, %s)", first, operand());
        break;
      }
      case 6: {
        if (!ordered) {
          pred = "a IS NOT NULL";
          break;
        }
        std::string lo = operand();
        pred = common::Sprintf("a %sBETWEEN %s AND %s", rng() % 3 ? "" : "NOT ", lo, operand());
        break;
      }
      case 7:
        pred = common::Sprintf("!(a %s %s)", op(), operand());
        break;
      case 8: {
        std::string lhs = common::Sprintf("a %s %s", op(), operand());
        pred = common::Sprintf("%s && b > %d", lhs, int64_t(rng() % 8));
        break;
      }
      default: {
        std::string lhs = common::Sprintf("a %s %s", op(), operand());
        pred = common::Sprintf("%s && a IS NOT NULL", lhs);
      }
    }
    std::string sql;
    switch (rng() % (ordered ? 4 : 2) * (ordered ? 1 : 3)) {
      case 0:
        sql = common::Sprintf("SELECT a, b FROM t WHERE %s ORDER BY b;", pred);
        break;
      case 1:
        sql = common::Sprintf("SELECT a, b FROM t WHERE %s ORDER BY a, b;", pred);
        break;
      case 2:
        sql = common::Sprintf("SELECT a, b FROM t WHERE %s ORDER BY a, b DESC;", pred);
        break;
      default:
        sql = common::Sprintf("SELECT count() FROM t WHERE %s;", pred);
    }
    return agree(sql, std::move(args));
  };

  bool ok = change(40);
  for (int step = 0; ok && step < 6; ++step) {
    for (int q = 0; ok && q < 12; ++q) ok = query();
    if (ok) ok = agree(ordered ? "SELECT a, b FROM t ORDER BY a, b;" : "SELECT a, b FROM t ORDER BY b;", {});
    if (ok) ok = change(10);
  }
  closeAll();
  return ok;
}

TEST_F(AgreementTest, IndexScansAndBackEndsAnswerAsAPlainScan) {
  const auto types = columnTypes();
  agreement::runRounds(2 * types.size(),
                       [&](uint64_t seed) { return round(seed, types[seed % types.size()]); });
}

// A NaN in an indexed float column: the index finds its entry again when the row changes or
// goes, and index ranges answer as the operators do (no comparison but != holds for a NaN).
TEST_F(AgreementTest, NaNKeysInAnIndex) {
  const double nan = std::nan("");
  for (bool file : {false, true}) {
    for (const char* type : {"float64", "float32"}) {
      SCOPED_TRACE(common::Sprintf("%s, %s", file ? "file" : "memory", type));
      auto opened = file ? OpenFile(common::Sprintf("%s/nan-%s.zb", dir_, type),
                                    [] {
                                      file::Options o;
                                      o.CanCreate = true;
                                      return o;
                                    }())
                         : OpenMem();
      ASSERT_TRUE(opened) << opened.error().Message();
      subject db(std::move(*opened), "");
      auto f = [&](double d) {
        return std::string_view(type) == "float32" ? Value::Float32(float(d)) : Value::Float64(d);
      };
      ASSERT_EQ(db.run(common::Sprintf("BEGIN TRANSACTION; CREATE TABLE t (a %s, b int64);"
                                       "CREATE INDEX x ON t (a); CREATE TABLE u (a %s);"
                                       "CREATE UNIQUE INDEX y ON u (a); COMMIT;",
                                       type, type)),
                "");
      for (auto [a, b] : {std::pair{nan, 1}, {nan, 2}, {1.0, 3}, {INFINITY, 4}, {nan, 5}}) {
        ASSERT_EQ(db.run("BEGIN TRANSACTION; INSERT INTO t VALUES ($1, $2); COMMIT;",
                         {f(a), Value::Int64(b)}),
                  "");
      }
      EXPECT_EQ(db.run("BEGIN TRANSACTION; UPDATE t SET a = $1 WHERE b == 1; COMMIT;", {f(0)}), "");
      EXPECT_EQ(db.run("BEGIN TRANSACTION; DELETE FROM t WHERE b == 2; COMMIT;"), "");
      const std::string all = db.run("SELECT b FROM t ORDER BY b;");
      EXPECT_EQ(all, "int64:1 \nint64:3 \nint64:4 \nint64:5 \n");
      struct {
        const char* where;
        std::vector<Value> args;
        std::string want;
      } cases[] = {
          {"a >= 0", {}, "int64:1 \nint64:3 \nint64:4 \n"},
          {"a > 0", {}, "int64:3 \nint64:4 \n"},
          {"a <= $1", {f(INFINITY)}, "int64:1 \nint64:3 \nint64:4 \n"},
          {"a > -1 && a < $1", {f(INFINITY)}, "int64:1 \nint64:3 \n"},
          {"a == $1", {f(nan)}, ""},
          {"a >= $1", {f(nan)}, ""},
          {"a < $1 && a > 0", {f(nan)}, ""},
          {"a != $1", {f(nan)}, all},
          {"a != 1", {}, "int64:1 \nint64:4 \nint64:5 \n"},
          {"a IS NOT NULL", {}, all},
      };
      for (const auto& c : cases) {
        EXPECT_EQ(db.run(common::Sprintf("SELECT b FROM t WHERE %s ORDER BY b;", c.where), c.args),
                  c.want)
            << c.where;
      }
      // The NaN sorts last, the index's order.
      EXPECT_EQ(db.run("SELECT a, b FROM t WHERE a IS NOT NULL ORDER BY a;"),
                std::string(type) + ":0 int64:1 \n" + type + ":1 int64:3 \n" + type +
                    ":+Inf int64:4 \n" + type + ":NaN int64:5 \n");
      // A unique index holds one NaN, as it holds one of any other value.
      EXPECT_EQ(db.run("BEGIN TRANSACTION; INSERT INTO u VALUES ($1); COMMIT;", {f(nan)}), "");
      EXPECT_NE(db.run("BEGIN TRANSACTION; INSERT INTO u VALUES ($1); COMMIT;", {f(nan)})
                    .find("duplicate value(s)"),
                std::string::npos);
      EXPECT_EQ(db.run("BEGIN TRANSACTION; DELETE FROM u; INSERT INTO u VALUES ($1); COMMIT;",
                       {f(nan)}),
                "");
      db.close();
    }
  }
}

}  // namespace
}  // namespace zb::db
