// The filter `x > 5 && s == "abc"` evaluated row by row over 1,000,000 evaluation maps, against
// SQLite counting the same rows of an in-memory table `WHERE x > 5 AND s = 'abc'`.
//
// Workload "filter": x uniform in 0..9 and s one of "abc", "abd", "xyz" (fixed seed), so about
// 4/10 * 1/3 of the rows match. Both sides count the matches; the counts must agree.

#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/recorder.h"
#include "zb/expr/expr.h"

namespace {

using zb::expr::EvalMap;
using zb::expr::ExprRef;
using zb::value::Value;

constexpr int kRows = 1'000'000;

struct Row {
  int64_t x;
  std::string s;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> data = [] {
    std::mt19937_64 rng(20261214);
    const char* texts[] = {"abc", "abd", "xyz"};
    std::vector<Row> out;
    out.reserve(kRows);
    for (int n = 0; n < kRows; ++n) {
      out.push_back({static_cast<int64_t>(rng() % 10), texts[rng() % 3]});
    }
    return out;
  }();
  return data;
}

ExprRef filter() {
  namespace vl = zb::value;
  using namespace zb::expr;
  auto x = std::make_shared<ident>("x");
  auto s = std::make_shared<ident>("s");
  auto gt = *newBinaryOperation('>', x, std::make_shared<value>(Value::IdealInt(5)));
  auto eq = *newBinaryOperation(vl::eq, s, std::make_shared<value>(Value::String("abc")));
  return *newBinaryOperation(vl::andand, gt, eq);
}

int64_t gOurCount = -1, gPeerCount = -2;

void BM_Ours(benchmark::State& state) {
  ExprRef f = filter();
  // The values as a row source would hand them over: already typed.
  std::vector<std::pair<Value, Value>> values;
  values.reserve(kRows);
  for (const Row& r : rows()) values.emplace_back(Value::Int64(r.x), Value::String(r.s));
  for (auto _ : state) {
    EvalMap m;
    int64_t count = 0;
    for (const auto& [x, s] : values) {
      m.Set("x", x);
      m.Set("s", s);
      auto r = f->eval(nullptr, &m);
      if (r && r->kind() == zb::value::Kind::Bool && r->AsBool()) ++count;
    }
    gOurCount = count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SQLite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(x INTEGER, s TEXT); BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  for (const Row& r : rows()) {
    sqlite3_bind_int64(ins, 1, r.x);
    sqlite3_bind_text(ins, 2, r.s.data(), static_cast<int>(r.s.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE x > 5 AND s = 'abc'", -1, &q, nullptr);
  for (auto _ : state) {
    sqlite3_step(q);
    gPeerCount = sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_Ours)->Name("filter/zb")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite)->Name("filter/sqlite")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithSummary(argc, argv, [](const bench::Recorder& rec) {
    double ours = rec.PerSecond("filter/zb"), peer = rec.PerSecond("filter/sqlite");
    std::printf("\nfilter x > 5 && s == \"abc\" over %d rows (matches: zb %lld, sqlite %lld)\n",
                kRows, static_cast<long long>(gOurCount), static_cast<long long>(gPeerCount));
    std::printf("%-8s %14s\n", "engine", "rows/s");
    std::printf("%-8s %14.0f\n%-8s %14.0f\n", "zb", ours, "sqlite", peer);
    if (peer > 0) std::printf("zb/sqlite %.3f\n", ours / peer);
  });
}
