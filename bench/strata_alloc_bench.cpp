// The block allocator against SQLite keeping the same contents as blobs of a rowid table
// (journal_mode=OFF, synchronous=OFF), both on a platform file in the same directory.
//
// Workloads: contents of 30-300 bytes ("small") and of 1-8 KiB ("large"); Alloc, Get of random
// handles among many (cold: the content cache misses), Get of a few handles (cached), Realloc to a
// new size of the same class, Free. Layers: the allocator straight over an OSFiler against SQLite
// in autocommit mode ("os"), and the allocator over a rollback layer against SQLite in explicit
// transactions, both committing every 1,000 operations ("txn"). Each iteration is a batch of
// 1,000 operations over a store preloaded with kPreload contents; Free's and Alloc's batches are
// replenished or trimmed outside the timing. The closing table gives operations per CPU second
// (Google Benchmark's default: neither engine waits for a sync here, and CPU time is steadier than
// wall time on a shared machine), the ratio, and the file sizes after the preload.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/recorder.h"
#include "strata/allocator.h"
#include "strata/os_file.h"
#include "strata/os_filer.h"
#include "strata/rollback_filer.h"

namespace {

constexpr int kBatch = 1000;
constexpr int kPreload = 10'000;
constexpr int kCommitEvery = 1000;

enum Op { kAlloc, kGetCold, kGetCached, kRealloc, kFree };
const char* const kOpNames[] = {"alloc", "get_cold", "get_cached", "realloc", "free"};
const char* const kSizeNames[] = {"small", "large"};
const char* const kLayerNames[] = {"os", "txn"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "strata_alloc_bench: %s\n", what.c_str());
  std::exit(1);
}

// Contents drawn once per run, the same for both engines: sizes uniform in the class, bytes from
// a small alphabet (compression stays off, so only the sizes matter).
class Contents {
 public:
  explicit Contents(int sizeClass) : rng_(20261214 + sizeClass) {
    const size_t lo = sizeClass == 0 ? 30 : 1024, hi = sizeClass == 0 ? 300 : 8192;
    for (auto& b : pool_) {
      b.resize(lo + rng_() % (hi - lo + 1));
      for (auto& x : b) x = static_cast<uint8_t>('a' + rng_() % 26);
    }
  }
  const std::vector<uint8_t>& Next() { return pool_[next_++ % std::size(pool_)]; }
  uint64_t Rand() { return rng_(); }

 private:
  std::mt19937_64 rng_;
  std::vector<uint8_t> pool_[512];
  size_t next_ = 0;
};

// What the benchmark asks of each engine. Tick counts one operation and commits every
// kCommitEvery operations when the store runs in transactions.
class Store {
 public:
  virtual ~Store() = default;
  virtual int64_t Put(std::span<const uint8_t> b) = 0;
  virtual size_t Read(int64_t id) = 0;
  virtual void Update(int64_t id, std::span<const uint8_t> b) = 0;
  virtual void Remove(int64_t id) = 0;
  virtual void Commit() = 0;
  virtual int64_t FileSize() = 0;

  void Tick() {
    if (txn_ && ++ops_ % kCommitEvery == 0) Commit();
  }
  void Flush() {
    if (txn_) Commit();
  }

 protected:
  bool txn_ = false;
  int64_t ops_ = 0;
};

// A private directory, removed with its files.
struct Dir {
  Dir() {
    std::string tmpl = "/tmp/strata-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    path = tmpl;
  }
  ~Dir() {
    for (const char* f : {"/alloc", "/peer.db"}) ::unlink((path + f).c_str());
    ::rmdir(path.c_str());
  }
  std::string path;
};

template <typename T>
T must(common::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void must(common::Status r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Message());
}

class AllocStore final : public Store {
 public:
  AllocStore(const std::string& dir, bool txn) {
    txn_ = txn;
    os_ = strata::NewOSFiler(must(strata::OpenOSFile(dir + "/alloc"), "open"));
    strata::Filer* f = os_.get();
    if (txn) {
      strata::OSFiler* os = os_.get();
      rf_ = must(strata::NewRollbackFiler(
                     os, [os](int64_t sz) { return os->Truncate(sz); },
                     [os](std::span<const uint8_t> b, int64_t off) { return os->WriteAt(b, off); }),
                 "rollback layer");
      f = rf_.get();
      must(rf_->BeginUpdate(), "BeginUpdate");
    }
    a_ = must(strata::NewAllocator(f, &opts_), "NewAllocator");
  }
  ~AllocStore() override {
    if (rf_) must(rf_->EndUpdate(), "EndUpdate");
  }
  int64_t Put(std::span<const uint8_t> b) override { return must(a_->Alloc(b), "Alloc"); }
  size_t Read(int64_t id) override { return must(a_->Get(buf_, id), "Get").size(); }
  void Update(int64_t id, std::span<const uint8_t> b) override {
    must(a_->Realloc(id, b), "Realloc");
  }
  void Remove(int64_t id) override { must(a_->Free(id), "Free"); }
  void Commit() override {
    must(rf_->EndUpdate(), "EndUpdate");
    must(rf_->BeginUpdate(), "BeginUpdate");
  }
  int64_t FileSize() override { return must(os_->Size(), "Size"); }

 private:
  std::unique_ptr<strata::OSFiler> os_;
  std::unique_ptr<strata::RollbackFiler> rf_;
  strata::Options opts_;
  std::unique_ptr<strata::Allocator> a_;
  common::Buffer buf_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(const std::string& dir, bool txn) : path_(dir + "/peer.db") {
    txn_ = txn;
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) die("sqlite3_open");
    exec(
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
        "CREATE TABLE t(b BLOB);");
    ins_ = prepare("INSERT INTO t(b) VALUES(?)");
    get_ = prepare("SELECT b FROM t WHERE rowid = ?");
    upd_ = prepare("UPDATE t SET b = ? WHERE rowid = ?");
    del_ = prepare("DELETE FROM t WHERE rowid = ?");
    if (txn) exec("BEGIN");
  }
  ~SqliteStore() override {
    if (txn_) exec("COMMIT");
    for (auto* s : {ins_, get_, upd_, del_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  int64_t Put(std::span<const uint8_t> b) override {
    sqlite3_bind_blob(ins_, 1, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    step(ins_);
    return sqlite3_last_insert_rowid(db_);
  }
  size_t Read(int64_t id) override {
    sqlite3_bind_int64(get_, 1, id);
    if (sqlite3_step(get_) != SQLITE_ROW) die("select: no row");
    // Copied out, as the allocator's Get copies into the caller's buffer.
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(get_, 0));
    out_.assign(p, p + sqlite3_column_bytes(get_, 0));
    sqlite3_reset(get_);
    return out_.size();
  }
  void Update(int64_t id, std::span<const uint8_t> b) override {
    sqlite3_bind_blob(upd_, 1, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upd_, 2, id);
    step(upd_);
  }
  void Remove(int64_t id) override {
    sqlite3_bind_int64(del_, 1, id);
    step(del_);
  }
  void Commit() override { exec("COMMIT; BEGIN"); }
  int64_t FileSize() override {
    int64_t pages = 0, pageSize = 0;
    sqlite3_stmt* s = prepare("PRAGMA page_count");
    if (sqlite3_step(s) == SQLITE_ROW) pages = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    s = prepare("PRAGMA page_size");
    if (sqlite3_step(s) == SQLITE_ROW) pageSize = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return pages * pageSize;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      die(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    return s;
  }
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *ins_ = nullptr, *get_ = nullptr, *upd_ = nullptr, *del_ = nullptr;
  std::vector<uint8_t> out_;
};

// File sizes after the preload, per engine, size class and layer.
int64_t gFileSize[2][2][2];

template <bool kPeer>
void BM_Store(benchmark::State& state, Op op, int sizeClass, int layer) {
  Dir dir;
  Contents data(sizeClass);
  std::unique_ptr<Store> store;
  if constexpr (kPeer) {
    store = std::make_unique<SqliteStore>(dir.path, layer == 1);
  } else {
    store = std::make_unique<AllocStore>(dir.path, layer == 1);
  }
  std::vector<int64_t> ids;
  for (int i = 0; i < kPreload; i++) ids.push_back(store->Put(data.Next()));
  store->Flush();
  gFileSize[kPeer][sizeClass][layer] = store->FileSize();
  size_t bytes = 0;
  for (auto _ : state) {
    switch (op) {
      case kAlloc:
        for (int i = 0; i < kBatch; i++) ids.push_back(store->Put(data.Next())), store->Tick();
        state.PauseTiming();  // keep the store at its preloaded size
        for (int i = 0; i < kBatch; i++) store->Remove(ids.back()), ids.pop_back();
        state.ResumeTiming();
        break;
      case kGetCold:
        for (int i = 0; i < kBatch; i++) bytes += store->Read(ids[data.Rand() % ids.size()]);
        break;
      case kGetCached:
        for (int i = 0; i < kBatch; i++) bytes += store->Read(ids[i % 8]);
        break;
      case kRealloc:
        for (int i = 0; i < kBatch; i++) {
          store->Update(ids[data.Rand() % ids.size()], data.Next());
          store->Tick();
        }
        break;
      case kFree:
        for (int i = 0; i < kBatch; i++) {
          const size_t at = data.Rand() % ids.size();
          store->Remove(ids[at]);
          ids[at] = ids.back();
          ids.pop_back();
          store->Tick();
        }
        state.PauseTiming();
        for (int i = 0; i < kBatch; i++) ids.push_back(store->Put(data.Next()));
        state.ResumeTiming();
        break;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

std::string benchName(Op op, int sizeClass, int layer, bool peer) {
  return std::string(kOpNames[op]) + "/" + kSizeNames[sizeClass] + "/" + kLayerNames[layer] +
         (peer ? "/sqlite" : "/strata");
}

}  // namespace

int main(int argc, char** argv) {
  for (int op = kAlloc; op <= kFree; op++) {
    for (int sizeClass = 0; sizeClass < 2; sizeClass++) {
      for (int layer = 0; layer < 2; layer++) {
        for (bool peer : {false, true}) {
          auto fn = peer ? BM_Store<true> : BM_Store<false>;
          benchmark::RegisterBenchmark(benchName(Op(op), sizeClass, layer, peer).c_str(), fn,
                                       Op(op), sizeClass, layer)
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
  return bench::RunWithSummary(argc, argv, [](const bench::Recorder& rec) {
    std::printf("\n%-24s %14s %14s %8s\n", "operation", "strata ops/s", "sqlite ops/s", "ratio");
    for (int op = kAlloc; op <= kFree; op++) {
      for (int sizeClass = 0; sizeClass < 2; sizeClass++) {
        for (int layer = 0; layer < 2; layer++) {
          const double ours = rec.PerSecond(benchName(Op(op), sizeClass, layer, false));
          const double peer = rec.PerSecond(benchName(Op(op), sizeClass, layer, true));
          if (ours == 0 || peer == 0) continue;
          std::string name =
              std::string(kOpNames[op]) + "/" + kSizeNames[sizeClass] + "/" + kLayerNames[layer];
          std::printf("%-24s %14.0f %14.0f %8.3f%s\n", name.c_str(), ours, peer, ours / peer,
                      ours / peer < 0.5 ? "  (below 0.5)" : "");
        }
      }
    }
    std::printf("\nfile bytes after %d contents: %-10s %12s %12s\n", kPreload, "", "strata",
                "sqlite");
    for (int sizeClass = 0; sizeClass < 2; sizeClass++) {
      for (int layer = 0; layer < 2; layer++) {
        if (gFileSize[0][sizeClass][layer] == 0 && gFileSize[1][sizeClass][layer] == 0) continue;
        std::printf("  %-5s %-3s %34lld %12lld\n", kSizeNames[sizeClass], kLayerNames[layer],
                    static_cast<long long>(gFileSize[0][sizeClass][layer]),
                    static_cast<long long>(gFileSize[1][sizeClass][layer]));
      }
    }
  });
}
