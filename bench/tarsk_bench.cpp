// tarsk against LMDB on the same data in the same run: fillseq (sequential puts, one write
// transaction per 1000 keys, no flushes on either side), readrandom (point reads in one read
// transaction) and iterate (a cursor over every key). Keys are 16 bytes, values 100; the
// generator's seed is fixed. The ratio of our time to the peer's is printed after the Google
// Benchmark table.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "tarsk/tx.h"

namespace {

constexpr int kKeys = 20000;
constexpr int kBatch = 1000;

std::string key(int i) {
  return fmt::format("key{:013d}", i);
}
const std::string& value() {
  static const std::string v(100, 'v');
  return v;
}

std::filesystem::path dir(const char* name) {
  auto d =
      std::filesystem::temp_directory_path() / fmt::format("tarsk_bench.{}.{}", getpid(), name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

void die(const std::string& what) {
  std::fprintf(stderr, "tarsk_bench: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<tarsk::DB> openOurs(const std::filesystem::path& d) {
  tarsk::Options o;
  o.NoGrowSync = true;  // the peer runs with no flushes at all
  auto db = tarsk::DB::Open((d / "store.db").string(), 0600, &o);
  if (!db) die(db.error().Message());
  (*db)->NoSync = true;
  return std::move(*db);
}

void fillOurs(tarsk::DB& db) {
  for (int i = 0; i < kKeys; i += kBatch) {
    auto st = db.Update([&](tarsk::Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("b"));
      for (int j = i; j < i + kBatch; j++) TRY(b->Put(key(j), value()));
      return common::Ok();
    });
    if (!st) die(st.error().Message());
  }
}

struct Peer {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Peer(const std::filesystem::path& d) {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    if (int rc = mdb_env_open(env, d.c_str(), MDB_NOSYNC, 0600); rc != 0) die(mdb_strerror(rc));
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~Peer() { mdb_env_close(env); }
  void fill() {
    for (int i = 0; i < kKeys; i += kBatch) {
      MDB_txn* txn;
      mdb_txn_begin(env, nullptr, 0, &txn);
      for (int j = i; j < i + kBatch; j++) {
        std::string k = key(j);
        MDB_val mk{k.size(), k.data()}, mv{value().size(), const_cast<char*>(value().data())};
        if (int rc = mdb_put(txn, dbi, &mk, &mv, 0); rc != 0) die(mdb_strerror(rc));
      }
      if (int rc = mdb_txn_commit(txn); rc != 0) die(mdb_strerror(rc));
    }
  }
};

void BM_fillseq_tarsk(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto d = dir("fill");
    auto db = openOurs(d);
    state.ResumeTiming();
    fillOurs(*db);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_fillseq_lmdb(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto d = dir("fillpeer");
    Peer peer(d);
    state.ResumeTiming();
    peer.fill();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_readrandom_tarsk(benchmark::State& state) {
  auto db = openOurs(dir("read"));
  fillOurs(*db);
  auto tx = db->Begin(false);
  tarsk::Bucket* b = (*tx)->Bucket("b");
  std::mt19937 rng(301);
  for (auto _ : state) {
    auto v = b->Get(key(int(rng() % kKeys)));
    benchmark::DoNotOptimize(v);
  }
}

void BM_readrandom_lmdb(benchmark::State& state) {
  Peer peer(dir("readpeer"));
  peer.fill();
  MDB_txn* txn;
  mdb_txn_begin(peer.env, nullptr, MDB_RDONLY, &txn);
  std::mt19937 rng(301);
  for (auto _ : state) {
    std::string k = key(int(rng() % kKeys));
    MDB_val mk{k.size(), k.data()}, mv;
    benchmark::DoNotOptimize(mdb_get(txn, peer.dbi, &mk, &mv));
  }
  mdb_txn_abort(txn);
}

void BM_iterate_tarsk(benchmark::State& state) {
  auto db = openOurs(dir("iter"));
  fillOurs(*db);
  auto tx = db->Begin(false);
  tarsk::Bucket* b = (*tx)->Bucket("b");
  for (auto _ : state) {
    auto c = b->Cursor();
    size_t n = 0;
    for (tarsk::Entry e = c.First(); e; e = c.Next()) n += e.value.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_iterate_lmdb(benchmark::State& state) {
  Peer peer(dir("iterpeer"));
  peer.fill();
  MDB_txn* txn;
  mdb_txn_begin(peer.env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    MDB_cursor* c;
    mdb_cursor_open(txn, peer.dbi, &c);
    MDB_val k, v;
    size_t n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      n += v.mv_size;
    }
    mdb_cursor_close(c);
    benchmark::DoNotOptimize(n);
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK(BM_fillseq_tarsk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fillseq_lmdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readrandom_tarsk);
BENCHMARK(BM_readrandom_lmdb);
BENCHMARK(BM_iterate_tarsk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_iterate_lmdb)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so that the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) nsPerOp_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void PrintRatios() const {
    std::printf("\n%-12s %14s %14s %12s\n", "workload", "tarsk", "lmdb", "tarsk/lmdb");
    for (const char* name : {"fillseq", "readrandom", "iterate"}) {
      auto ours = nsPerOp_.find(std::string("BM_") + name + "_tarsk");
      auto peer = nsPerOp_.find(std::string("BM_") + name + "_lmdb");
      if (ours == nsPerOp_.end() || peer == nsPerOp_.end()) continue;
      std::printf("%-12s %14.2f %14.2f %12.2f\n", name, ours->second, peer->second,
                  ours->second / peer->second);
    }
  }

 private:
  std::map<std::string, double> nsPerOp_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (e.path().filename().string().starts_with(fmt::format("tarsk_bench.{}.", getpid()))) {
      std::filesystem::remove_all(e.path(), ec);
    }
  }
  return 0;
}
