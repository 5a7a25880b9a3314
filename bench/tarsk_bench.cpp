// tarsk against LMDB: the same six workloads on both stores, in one run, on the same data.
//
//   fillseq        1,000,000 sequential 16-byte keys with 100-byte values, one write transaction
//   fillseq-full   the same with tarsk's bucket FillPercent at 1.0, the setting for a bucket that
//                  is only appended to in key order (pages split full, not half full); LMDB runs
//                  the same workload unchanged, as it has no such setting
//   fillrandom     100,000 random 16-byte keys with 100-byte values, 1,000 per write transaction
//   readrandom     1,000,000 point reads of random fillseq keys, 1,000 per read transaction
//   scan           one cursor pass over the fillseq store
//   fillsync       10,000 write transactions of one put each, every commit durable
//   nodeshape      1,000 commits, each a 4 KiB value under a 64-hex hash in bucket "tx" and a
//                  64-byte index entry under the 8-byte big-endian sequence in bucket "index"
//
// Both stores run with their default durability: every commit is flushed to disk. The data come
// from one fixed-seed generator, so every run and both stores see the same keys and values.
// After Google Benchmark's own lines, a table gives each store's operations per second, the
// ratio (tarsk / LMDB: above 1 means tarsk is faster), the same ratio by CPU time, each store's
// CPU nanoseconds per operation (so that a ratio moved by the machine's load can be told from
// one moved by a store), and the store file's size after the workload: "file" is the file's
// length, "used" the pages below the high-water mark.
//
// Files go to a fresh directory under $TMPDIR (or /tmp), removed at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/recorder.h"
#include "tarsk/db.h"
#include "tarsk/tx.h"

namespace {

namespace fs = std::filesystem;
using common::ByteView;

constexpr uint64_t kSeed = 0x5eed2026;
constexpr uint64_t kSeqKeys = 1'000'000;
constexpr uint64_t kRandomPuts = 100'000;
constexpr uint64_t kRandomPutsPerTx = 1'000;
constexpr uint64_t kReads = 1'000'000;
constexpr uint64_t kReadsPerTx = 1'000;
constexpr uint64_t kSyncCommits = 10'000;
constexpr uint64_t kNodeCommits = 1'000;
constexpr size_t kValueSize = 100;
constexpr size_t kNodeValueSize = 4096;
constexpr size_t kIndexValueSize = 64;

// Bucket numbers; each store maps them to its own named trees.
constexpr int kMain = 0;
constexpr int kTxs = 1;
constexpr int kIndex = 2;
constexpr const char* kBucketNames[] = {"main", "tx", "index"};

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "tarsk_bench: %.*s\n", int(what.size()), what.data());
  std::exit(1);
}

// splitmix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  uint64_t Uniform(uint64_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

// Values are slices of one block of random bytes at generator-chosen offsets.
class Values {
 public:
  explicit Values(uint64_t seed) : rng_(seed), block_(1 << 20) {
    for (auto& b : block_) b = uint8_t(rng_.Next());
  }
  ByteView Next(size_t size) {
    size_t at = size_t(rng_.Uniform(block_.size() - size));
    return {block_.data() + at, size};
  }

 private:
  Rng rng_;
  std::vector<uint8_t> block_;
};

// Sequential keys sort in insertion order: 16 decimal digits.
std::string seqKey(uint64_t i) {
  return fmt::format("{:016d}", i);
}
std::string randomKey(Rng& rng) {
  return fmt::format("{:016x}", rng.Next());
}
std::string hashHex(Rng& rng) {
  std::string s;
  for (int i = 0; i < 4; i++) s += fmt::format("{:016x}", rng.Next());
  return s;
}

uint64_t fileBytes(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// ---- LMDB -----------------------------------------------------------------------------------

void check(int rc, std::string_view what) {
  if (rc != MDB_SUCCESS) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

MDB_val val(ByteView b) {
  return {b.size(), const_cast<uint8_t*>(b.data())};
}

class Lmdb {
 public:
  static constexpr const char* kName = "lmdb";

  explicit Lmdb(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    check(mdb_env_create(&env_), "env create");
    check(mdb_env_set_mapsize(env_, size_t(16) << 30), "set mapsize");
    check(mdb_env_set_maxdbs(env_, 4), "set maxdbs");
    check(mdb_env_open(env_, dir.c_str(), 0, 0644), "env open");
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    for (int i = 0; i < 3; i++)
      check(mdb_dbi_open(txn, kBucketNames[i], MDB_CREATE, &dbi_[i]), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  ~Lmdb() { mdb_env_close(env_); }

  class Writer {
   public:
    void AppendOnly(int) {}
    void Put(int bucket, ByteView key, ByteView value) {
      MDB_val k = val(key), v = val(value);
      check(mdb_put(txn_, dbi_[bucket], &k, &v, 0), "put");
    }

   private:
    friend class Lmdb;
    MDB_txn* txn_;
    const MDB_dbi* dbi_;
  };

  class Reader {
   public:
    std::optional<ByteView> Get(int bucket, ByteView key) {
      MDB_val k = val(key), v;
      int rc = mdb_get(txn_, dbi_[bucket], &k, &v);
      if (rc == MDB_NOTFOUND) return std::nullopt;
      check(rc, "get");
      return ByteView(static_cast<const uint8_t*>(v.mv_data), v.mv_size);
    }
    template <typename F>
    void Scan(int bucket, F&& fn) {
      MDB_cursor* c;
      check(mdb_cursor_open(txn_, dbi_[bucket], &c), "cursor");
      MDB_val k, v;
      for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
           rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        fn(ByteView(static_cast<const uint8_t*>(k.mv_data), k.mv_size),
           ByteView(static_cast<const uint8_t*>(v.mv_data), v.mv_size));
      }
      mdb_cursor_close(c);
    }

   private:
    friend class Lmdb;
    MDB_txn* txn_;
    const MDB_dbi* dbi_;
  };

  template <typename F>
  void Update(F&& fn) {
    Writer w;
    check(mdb_txn_begin(env_, nullptr, 0, &w.txn_), "begin");
    w.dbi_ = dbi_;
    fn(w);
    check(mdb_txn_commit(w.txn_), "commit");
  }
  template <typename F>
  void View(F&& fn) {
    Reader r;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &r.txn_), "begin");
    r.dbi_ = dbi_;
    fn(r);
    mdb_txn_abort(r.txn_);
  }

  uint64_t FileBytes() const { return fileBytes(dir_ / "data.mdb"); }
  uint64_t UsedBytes() const {
    MDB_envinfo info;
    MDB_stat st;
    check(mdb_env_info(env_, &info), "info");
    check(mdb_env_stat(env_, &st), "stat");
    return (uint64_t(info.me_last_pgno) + 1) * st.ms_psize;
  }

 private:
  fs::path dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_[3] = {};
};

// ---- tarsk ----------------------------------------------------------------------------------

void check(const common::Status& st, std::string_view what) {
  if (!st) die(fmt::format("tarsk {}: {}", what, st.error().Message()));
}

class Tarsk {
 public:
  static constexpr const char* kName = "tarsk";

  explicit Tarsk(const fs::path& dir) : path_(dir / "store.db") {
    fs::create_directories(dir);
    auto db = tarsk::DB::Open(path_.string(), 0644);
    if (!db) die(fmt::format("tarsk open: {}", db.error().Message()));
    db_ = std::move(*db);
    check(db_->Update([](tarsk::Tx& tx) -> common::Status {
      for (const char* name : kBucketNames) TRY(tx.CreateBucketIfNotExists(name));
      return common::Ok();
    }),
          "create buckets");
  }

  // The buckets of one transaction, looked up on first use.
  class Buckets {
   public:
    explicit Buckets(tarsk::Tx& tx) : tx_(tx) {}
    tarsk::Bucket& operator[](int i) {
      if (b_[i] == nullptr) b_[i] = tx_.Bucket(kBucketNames[i]);
      return *b_[i];
    }

   private:
    tarsk::Tx& tx_;
    tarsk::Bucket* b_[3] = {};
  };

  class Writer {
   public:
    explicit Writer(tarsk::Tx& tx) : b_(tx) {}
    void AppendOnly(int bucket) { b_[bucket].FillPercent = 1.0; }
    void Put(int bucket, ByteView key, ByteView value) { check(b_[bucket].Put(key, value), "put"); }

   private:
    Buckets b_;
  };

  class Reader {
   public:
    explicit Reader(tarsk::Tx& tx) : b_(tx) {}
    std::optional<ByteView> Get(int bucket, ByteView key) { return b_[bucket].Get(key); }
    template <typename F>
    void Scan(int bucket, F&& fn) {
      tarsk::Cursor c = b_[bucket].Cursor();
      for (tarsk::Entry e = c.First(); e; e = c.Next()) fn(e.key, e.value);
    }

   private:
    Buckets b_;
  };

  template <typename F>
  void Update(F&& fn) {
    check(db_->Update([&](tarsk::Tx& tx) {
      Writer w(tx);
      fn(w);
      return common::Ok();
    }),
          "update");
  }
  template <typename F>
  void View(F&& fn) {
    check(db_->View([&](tarsk::Tx& tx) {
      Reader r(tx);
      fn(r);
      return common::Ok();
    }),
          "view");
  }

  uint64_t FileBytes() const { return fileBytes(path_); }
  uint64_t UsedBytes() const {
    uint64_t used = 0;
    check(db_->View([&](tarsk::Tx& tx) {
      used = uint64_t(tx.Size());
      return common::Ok();
    }),
          "view");
    return used;
  }

 private:
  fs::path path_;
  std::unique_ptr<tarsk::DB> db_;
};

// ---- workloads ------------------------------------------------------------------------------

fs::path& baseDir() {
  static fs::path dir;
  return dir;
}

template <typename E>
fs::path storeDir(std::string_view workload) {
  return baseDir() / fmt::format("{}-{}", workload, E::kName);
}

template <typename E>
void recordSizes(benchmark::State& state, const E& e) {
  state.counters["file_MiB"] = double(e.FileBytes()) / (1 << 20);
  state.counters["used_MiB"] = double(e.UsedBytes()) / (1 << 20);
}

template <typename E>
void fillSeq(E& e, bool appendOnly = false) {
  Values values(kSeed);
  e.Update([&](auto& w) {
    if (appendOnly) w.AppendOnly(kMain);
    for (uint64_t i = 0; i < kSeqKeys; i++)
      w.Put(kMain, common::AsBytes(seqKey(i)), values.Next(kValueSize));
  });
}

// The store that readrandom and scan read: the one fillseq left, or a new one when fillseq was
// filtered out of this run.
template <typename E>
std::unique_ptr<E>& seqStoreSlot() {
  static std::unique_ptr<E> e;
  return e;
}

template <typename E>
E& seqStore() {
  std::unique_ptr<E>& e = seqStoreSlot<E>();
  if (!e) {
    fs::path dir = storeDir<E>("fillseq");
    bool filled = fs::exists(dir);
    e = std::make_unique<E>(dir);
    if (!filled) fillSeq(*e);
    // One untimed pass maps every page in, so the timed reads measure the store, not faults.
    e->View([](auto& r) { r.Scan(kMain, [](ByteView, ByteView) {}); });
  }
  return *e;
}

template <typename E>
void BM_fillseq(benchmark::State& state) {
  fs::path dir = storeDir<E>("fillseq");
  fs::remove_all(dir);
  {
    E e(dir);
    for (auto _ : state) fillSeq(e);
    recordSizes(state, e);
  }
  state.SetItemsProcessed(int64_t(kSeqKeys));
}

template <typename E>
void BM_fillseqFull(benchmark::State& state) {
  fs::path dir = storeDir<E>("fillseq-full");
  fs::remove_all(dir);
  {
    E e(dir);
    for (auto _ : state) fillSeq(e, true);
    recordSizes(state, e);
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(int64_t(kSeqKeys));
}

template <typename E>
void BM_fillrandom(benchmark::State& state) {
  fs::path dir = storeDir<E>("fillrandom");
  fs::remove_all(dir);
  {
    E e(dir);
    Rng rng(kSeed + 1);
    Values values(kSeed + 2);
    for (auto _ : state) {
      for (uint64_t done = 0; done < kRandomPuts; done += kRandomPutsPerTx) {
        e.Update([&](auto& w) {
          for (uint64_t i = 0; i < kRandomPutsPerTx; i++) {
            w.Put(kMain, common::AsBytes(randomKey(rng)), values.Next(kValueSize));
          }
        });
      }
    }
    recordSizes(state, e);
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(int64_t(kRandomPuts));
}

template <typename E>
void BM_readrandom(benchmark::State& state) {
  E& e = seqStore<E>();
  std::vector<std::string> keys;
  keys.reserve(kReads);
  Rng rng(kSeed + 3);
  for (uint64_t i = 0; i < kReads; i++) keys.push_back(seqKey(rng.Uniform(kSeqKeys)));
  uint64_t found = 0, bytes = 0;
  for (auto _ : state) {
    for (uint64_t at = 0; at < kReads; at += kReadsPerTx) {
      e.View([&](auto& r) {
        for (uint64_t i = at; i < at + kReadsPerTx; i++) {
          if (auto v = r.Get(kMain, common::AsBytes(keys[i]))) {
            found++;
            bytes += v->size();
          }
        }
      });
    }
  }
  if (found != kReads || bytes != kReads * kValueSize) {
    state.SkipWithError(fmt::format("read {} of {} keys", found, kReads).c_str());
  }
  recordSizes(state, e);
  state.SetItemsProcessed(int64_t(kReads));
}

template <typename E>
void BM_scan(benchmark::State& state) {
  E& e = seqStore<E>();
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    e.View([&](auto& r) {
      r.Scan(kMain, [&](ByteView k, ByteView v) {
        n++;
        bytes += k.size() + v.size();
      });
    });
  }
  if (n != kSeqKeys || bytes != kSeqKeys * (16 + kValueSize)) {
    state.SkipWithError(fmt::format("scanned {} of {} keys", n, kSeqKeys).c_str());
  }
  recordSizes(state, e);
  state.SetItemsProcessed(int64_t(kSeqKeys));
}

template <typename E>
void BM_fillsync(benchmark::State& state) {
  fs::path dir = storeDir<E>("fillsync");
  fs::remove_all(dir);
  {
    E e(dir);
    Rng rng(kSeed + 4);
    Values values(kSeed + 5);
    for (auto _ : state) {
      for (uint64_t i = 0; i < kSyncCommits; i++) {
        e.Update([&](auto& w) {
          w.Put(kMain, common::AsBytes(randomKey(rng)), values.Next(kValueSize));
        });
      }
    }
    recordSizes(state, e);
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(int64_t(kSyncCommits));
}

template <typename E>
void BM_nodeshape(benchmark::State& state) {
  fs::path dir = storeDir<E>("nodeshape");
  fs::remove_all(dir);
  {
    E e(dir);
    Rng rng(kSeed + 6);
    Values values(kSeed + 7);
    for (auto _ : state) {
      for (uint64_t seq = 0; seq < kNodeCommits; seq++) {
        std::string hash = hashHex(rng);
        uint8_t index[8];
        for (int i = 0; i < 8; i++) index[i] = uint8_t(seq >> (56 - 8 * i));
        e.Update([&](auto& w) {
          w.Put(kTxs, common::AsBytes(hash), values.Next(kNodeValueSize));
          w.Put(kIndex, ByteView(index, 8), common::AsBytes(hash).first(kIndexValueSize));
        });
      }
    }
    recordSizes(state, e);
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(int64_t(kNodeCommits));
}

// ---- summary --------------------------------------------------------------------------------

const char* kWorkloads[] = {"fillseq", "fillseq-full", "fillrandom", "readrandom",
                            "scan",    "fillsync",     "nodeshape"};

void printSummary(const bench::Recorder& rec) {
  using bench::RunFigures;
  auto get = [&](std::string_view w, std::string_view store) {
    return rec.Find(fmt::format("{}/{}", w, store));
  };
  auto ops = [](const RunFigures* f) {
    return f != nullptr ? fmt::format("{:.0f}", f->perSecond) : std::string("-");
  };
  auto size = [](const RunFigures* f) {
    return f != nullptr
               ? fmt::format("{:.1f}/{:.1f}", f->Counter("file_MiB"), f->Counter("used_MiB"))
               : std::string("-");
  };
  // CPU time per operation of each store, in nanoseconds: on a busy machine a wall-clock ratio
  // moves with the load, and these show whether a store's own cost moved.
  auto cpuNs = [](const RunFigures* f) {
    return f != nullptr && f->perSecond > 0
               ? fmt::format("{:.0f}", 1e9 * f->cpuRatio / f->perSecond)
               : std::string("-");
  };
  // "cpu ratio": the same ratio by CPU time, steadier than wall time on a busy machine for the
  // workloads that do not wait for the disk.
  fmt::print("\n{:<12} {:>14} {:>14} {:>7} {:>10} {:>15} {:>16} {:>16}\n", "workload",
             "tarsk ops/s", "lmdb ops/s", "ratio", "cpu ratio", "cpu ns/op t/l", "tarsk MiB f/u",
             "lmdb MiB f/u");
  for (const char* w : kWorkloads) {
    const RunFigures* t = get(w, "tarsk");
    const RunFigures* l = get(w, "lmdb");
    bool both = t != nullptr && l != nullptr && l->perSecond > 0 && t->cpuRatio > 0;
    std::string ratio = both ? fmt::format("{:.2f}", t->perSecond / l->perSecond) : "-";
    std::string cpuRatio =
        both ? fmt::format("{:.2f}", (t->perSecond / t->cpuRatio) / (l->perSecond / l->cpuRatio))
             : "-";
    fmt::print("{:<12} {:>14} {:>14} {:>7} {:>10} {:>15} {:>16} {:>16}\n", w, ops(t), ops(l), ratio,
               cpuRatio, cpuNs(t) + "/" + cpuNs(l), size(t), size(l));
  }
}

template <typename E>
void registerWorkload(const char* w, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(fmt::format("{}/{}", w, E::kName).c_str(), fn)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

// Workload by workload, each store in turn, so both meet the same machine state.
template <typename... Stores>
void registerAll() {
  (registerWorkload<Stores>("fillseq", BM_fillseq<Stores>), ...);
  (registerWorkload<Stores>("fillseq-full", BM_fillseqFull<Stores>), ...);
  (registerWorkload<Stores>("fillrandom", BM_fillrandom<Stores>), ...);
  (registerWorkload<Stores>("readrandom", BM_readrandom<Stores>), ...);
  (registerWorkload<Stores>("scan", BM_scan<Stores>), ...);
  (registerWorkload<Stores>("fillsync", BM_fillsync<Stores>), ...);
  (registerWorkload<Stores>("nodeshape", BM_nodeshape<Stores>), ...);
}

template <typename... Stores>
int run(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/tarsk_bench.XXXXXX", tmp != nullptr ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a scratch directory");
  baseDir() = pattern;

  registerAll<Stores...>();
  int status = bench::RunWithSummary(argc, argv, printSummary);
  (seqStoreSlot<Stores>().reset(), ...);
  fs::remove_all(baseDir());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return run<Tarsk, Lmdb>(argc, argv);
}
