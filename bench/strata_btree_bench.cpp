// The storage engine's B-tree against SQLite and LMDB: the same five workloads on all three, in one
// run, on the same data.
//
//   fillrandom   100,000 random 16-byte keys with 100-byte values, 1,000 per transaction
//   fillseq      100,000 sequential 16-byte keys with 100-byte values, 1,000 per transaction
//   readrandom   1,000,000 point reads of random fillrandom keys, 1,000 per read transaction
//   scan         one ordered pass over the fillrandom store
//   delete       half the fillrandom keys deleted in random order, 1,000 per transaction
//
// The B-tree lives on an Allocator with compression on, over a rollback layer on a platform file,
// each transaction one update level (no write-ahead log). SQLite keeps the pairs in
// "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID" with prepared statements,
// journal_mode=OFF and synchronous=OFF; LMDB runs with MDB_NOSYNC. After Google Benchmark's own
// lines a table gives each engine's operations per second, our ratio to SQLite and to LMDB (above
// 1 means the B-tree is faster) and the file sizes after the workload.
//
// Files go to a fresh directory under $TMPDIR (or /tmp), removed at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/recorder.h"
#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/errors.h"
#include "strata/os_filer.h"
#include "strata/rollback_filer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSeed = 0x5eed2026;
// kPuts, kReads and half of kPuts must stay multiples of kPerTx: the batch loops run j from i to i
// + kPerTx with no check against the end of the vectors.
constexpr int kPuts = 100'000;
constexpr int kReads = 1'000'000;
constexpr int kPerTx = 1'000;
constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;

// Registration follows this order, and it matters: fillrandom builds the store the last three use,
// and delete must come last because readrandom and scan expect all 100,000 keys to be present.
constexpr const char* kWorkloads[] = {"fillrandom", "fillseq", "readrandom", "scan", "delete"};
constexpr const char* kEngines[] = {"btree", "sqlite", "lmdb"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Created on the first call and the same afterwards. mkdtemp writes the final name over the X's,
// so the template has to be a writable string.
const fs::path& baseDir() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/strata-btree-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    return fs::path(tmpl);
  }();
  return dir;
}

// The data every engine sees: random keys and values from one fixed seed, sequential keys, and
// the orders of reads and deletions.
struct Data {
  std::vector<Bytes> randomKeys, seqKeys, values;
  std::vector<int> reads, deletions;
};

// Built once, on the first call. workload() makes that call before its timed loop, so generating
// the data is not measured.
const Data& data() {
  static const Data d = [] {
    Data d;
    // One generator feeds everything in turn, so adding, dropping or reordering a draw changes all
    // the data drawn after it.
    std::mt19937_64 rng(kSeed);
    auto bytes = [&](size_t n) {
      Bytes b(n);
      for (auto& c : b) c = static_cast<uint8_t>(rng());
      return b;
    };
    for (int i = 0; i < kPuts; ++i) {
      d.randomKeys.push_back(bytes(kKeySize));
      Bytes seq(kKeySize, 0);
      // The index goes big-endian into the last 8 bytes, so that byte order equals numeric order.
      // For i = 258 the key ends in 01 02 and sorts right after 257, which ends in 01 01.
      for (int j = 0; j < 8; ++j)
        seq[kKeySize - 1 - j] = static_cast<uint8_t>(uint64_t(i) >> (8 * j));
      d.seqKeys.push_back(std::move(seq));
      // Half random, half repeated bytes: values that compress somewhat, as records do.
      Bytes v = bytes(kValueSize / 2);
      v.resize(kValueSize, static_cast<uint8_t>(i));
      d.values.push_back(std::move(v));
    }
    // Indexes are drawn with replacement and stay below kPuts, so keys may repeat but each read
    // must hit; readrandom relies on that when it checks its count.
    for (int i = 0; i < kReads; ++i) d.reads.push_back(static_cast<int>(rng() % kPuts));
    // Shuffling all indexes and keeping the first 50,000 gives distinct victims, so no key is
    // deleted twice.
    d.deletions.resize(kPuts);
    for (int i = 0; i < kPuts; ++i) d.deletions[i] = i;
    std::shuffle(d.deletions.begin(), d.deletions.end(), rng);
    d.deletions.resize(kPuts / 2);
    return d;
  }();
  return d;
}

// Gives 0 when the file cannot be examined.
int64_t fileSize(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : 0;
}

// What each engine offers the workloads. Begin/Commit bracket a write or read transaction.
class Engine {
 public:
  virtual ~Engine() = default;
  // Transactions do not nest. An engine that treats reads and writes differently remembers `write`
  // until the matching Commit.
  virtual void Begin(bool write) = 0;
  virtual void Commit() = 0;
  virtual void Put(const Bytes& k, const Bytes& v) = 0;
  // True when the key is present. The value itself is not handed back.
  virtual bool Get(const Bytes& k) = 0;
  // Returns the number of pairs visited, which the scan workload compares with kPuts.
  virtual int64_t Scan() = 0;
  virtual void Delete(const Bytes& k) = 0;
  virtual int64_t FileBytes() = 0;
};

// A stack of layers: file, rollback layer, allocator, tree. Each is built on a raw pointer to the
// one below, so the lower ones must outlive the upper ones.
class BTreeEngine final : public Engine {
 public:
  explicit BTreeEngine(const fs::path& path) : path_(path) {
    auto f = strata::OpenOSFile(path.string());
    if (!f) die(f.error().Message());
    os_ = strata::NewOSFiler(std::move(*f));
    // The two callbacks let the rollback layer truncate and write the real file. They capture
    // `this` and go through os_, so os_ must stay set for as long as rf_ is in use.
    auto rf = strata::NewRollbackFiler(
        os_.get(), [this](int64_t sz) { return os_->Truncate(sz); },
        [this](std::span<const uint8_t> b, int64_t off) { return os_->WriteAt(b, off); });
    if (!rf) die(rf.error().Message());
    rf_ = std::move(*rf);
    strata::Options opts;
    auto a = strata::NewAllocator(rf_.get(), &opts);
    if (!a) die(a.error().Message());
    a_ = std::move(*a);
    a_->Compress = true;
    // Creating the tree changes the store, so it gets an update level of its own, closed before
    // the workload opens its first.
    Begin(true);
    auto t = strata::CreateBTree(a_.get(), nullptr);
    if (!t) die(t.error().Message());
    t_ = t->first;
    Commit();
  }
  // Taken down from the top: the tree, then the allocator, then the rollback layer is closed. os_
  // goes last, by member order, since the layer above still points at it.
  ~BTreeEngine() override {
    t_ = strata::BTree();
    a_.reset();
    (void)rf_->Close();
  }
  void Begin(bool write) override {
    // A read opens no update level. Commit looks at write_ so that it does not end a level that
    // was never begun.
    if (write) ok(rf_->BeginUpdate());
    write_ = write;
  }
  void Commit() override {
    if (write_) ok(rf_->EndUpdate());
  }
  void Put(const Bytes& k, const Bytes& v) override { ok(t_.Set(k, v)); }
  // Two outcomes are kept apart: a failed lookup ends the program, while a successful one with an
  // empty optional means the key is absent.
  bool Get(const Bytes& k) override {
    auto v = t_.Get(k);
    if (!v) die(v.error().Message());
    return v->has_value();
  }
  int64_t Scan() override {
    auto e = t_.SeekFirst();
    if (!e) die(e.error().Message());
    int64_t n = 0;
    for (;;) {
      auto it = e->Next();
      if (!it) {
        // The end of the tree arrives as an EOF error from Next, so that one error is the normal
        // way out; any other is fatal.
        if (!strata::IsEOF(it.error())) die(it.error().Message());
        return n;
      }
      benchmark::DoNotOptimize(it->value.data());
      ++n;
    }
  }
  void Delete(const Bytes& k) override { ok(t_.Delete(k)); }
  int64_t FileBytes() override { return fileSize(path_); }

 private:
  static void ok(const common::Status& st) {
    if (!st) die(st.error().Message());
  }
  fs::path path_;
  std::unique_ptr<strata::OSFiler> os_;
  std::unique_ptr<strata::RollbackFiler> rf_;
  std::unique_ptr<strata::Allocator> a_;
  strata::BTree t_;
  bool write_ = false;
};

class SqliteEngine final : public Engine {
 public:
  explicit SqliteEngine(const fs::path& path) : path_(path) {
    check(sqlite3_open(path.c_str(), &db_), "open");
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    // A repeated key replaces the old value instead of failing on the primary key, just as mdb_put
    // does when given no flags.
    prepare("INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", &put_);
    prepare("SELECT v FROM kv WHERE k = ?", &get_);
    prepare("SELECT k, v FROM kv ORDER BY k", &scan_);
    prepare("DELETE FROM kv WHERE k = ?", &del_);
  }
  ~SqliteEngine() override {
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some.
    for (auto* s : {put_, get_, scan_, del_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // The flag is not needed: a plain BEGIN is deferred and takes its locks only when the first
  // statement reads or writes.
  void Begin(bool) override { exec("BEGIN"); }
  void Commit() override { exec("COMMIT"); }
  void Put(const Bytes& k, const Bytes& v) override {
    bind(put_, 1, k);
    bind(put_, 2, v);
    step(put_, SQLITE_DONE);
  }
  bool Get(const Bytes& k) override {
    bind(get_, 1, k);
    int rc = sqlite3_step(get_);
    // Anything but a row counts as absent, an error included; readrandom then stops on its total.
    // The blob pointer is valid only until the reset, so it is used before that.
    bool found = rc == SQLITE_ROW;
    if (found) benchmark::DoNotOptimize(sqlite3_column_blob(get_, 0));
    sqlite3_reset(get_);
    return found;
  }
  int64_t Scan() override {
    int64_t n = 0;
    // The loop ends on any result other than a row, so a scan cut short by an error shows up as a
    // low count, which the caller rejects.
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(scan_, 1));
      ++n;
    }
    sqlite3_reset(scan_);
    return n;
  }
  void Delete(const Bytes& k) override {
    bind(del_, 1, k);
    step(del_, SQLITE_DONE);
  }
  int64_t FileBytes() override { return fileSize(path_); }

 private:
  void check(int rc, const char* what) {
    if (rc != SQLITE_OK) die(fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db_)));
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }
  void prepare(const char* sql, sqlite3_stmt** s) {
    check(sqlite3_prepare_v2(db_, sql, -1, s, nullptr), sql);
  }
  void bind(sqlite3_stmt* s, int i, const Bytes& b) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the bytes must stay alive
    // and unchanged through the step. Keys and values from data() do. Parameter indexes start at
    // 1.
    check(sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC), "bind");
  }
  void step(sqlite3_stmt* s, int want) {
    if (sqlite3_step(s) != want) die(fmt::format("sqlite step: {}", sqlite3_errmsg(db_)));
    // Without the reset the statement could not take new bindings for the next operation.
    sqlite3_reset(s);
  }
  fs::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *put_ = nullptr, *get_ = nullptr, *scan_ = nullptr, *del_ = nullptr;
};

class LmdbEngine final : public Engine {
 public:
  explicit LmdbEngine(const fs::path& dir) : dir_(dir) {
    // LMDB takes a directory here and puts its data and lock files inside, so it must exist before
    // the open.
    fs::create_directories(dir);
    check(mdb_env_create(&env_), "env create");
    // The map size is the upper limit of the store, 4 GiB; a put beyond it fails. The cast comes
    // before the shift because 4 << 30 does not fit in an int.
    check(mdb_env_set_mapsize(env_, size_t(4) << 30), "set mapsize");
    check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644), "env open");
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    // The unnamed main database. Its handle is opened in a transaction of its own and, once that
    // commits, serves all later ones.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  ~LmdbEngine() override { mdb_env_close(env_); }
  void Begin(bool write) override {
    check(mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, &txn_), "begin");
    write_ = write;
  }
  void Commit() override {
    if (write_) {
      check(mdb_txn_commit(txn_), "commit");
    } else {
      // A read transaction has nothing to save; aborting it releases its snapshot and reader slot.
      mdb_txn_abort(txn_);
    }
    txn_ = nullptr;
  }
  void Put(const Bytes& k, const Bytes& v) override {
    MDB_val key = val(k), value = val(v);
    check(mdb_put(txn_, dbi_, &key, &value, 0), "put");
  }
  bool Get(const Bytes& k) override {
    MDB_val key = val(k), value;
    int rc = mdb_get(txn_, dbi_, &key, &value);
    // mv_data points into the memory map rather than to a copy, and is good only until the
    // transaction ends.
    if (rc == MDB_SUCCESS) benchmark::DoNotOptimize(value.mv_data);
    return rc == MDB_SUCCESS;
  }
  int64_t Scan() override {
    MDB_cursor* c = nullptr;
    check(mdb_cursor_open(txn_, dbi_, &c), "cursor");
    MDB_val k, v;
    int64_t n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      benchmark::DoNotOptimize(v.mv_data);
      ++n;
    }
    // A cursor of a read-only transaction is not freed along with it, so it is closed here.
    mdb_cursor_close(c);
    return n;
  }
  void Delete(const Bytes& k) override {
    MDB_val key = val(k);
    int rc = mdb_del(txn_, dbi_, &key, nullptr);
    // Deleting an absent key is no failure, as with SQLite's DELETE, which then simply matches no
    // row.
    if (rc != MDB_NOTFOUND) check(rc, "del");
  }
  int64_t FileBytes() override {
    MDB_envinfo info;
    MDB_stat st;
    check(mdb_env_info(env_, &info), "info");
    check(mdb_env_stat(env_, &st), "stat");
    // Pages are numbered from 0, so the last one used plus one is their count: last page 2,999 at
    // 4,096 bytes gives 12,288,000 bytes.
    return static_cast<int64_t>(info.me_last_pgno + 1) * st.ms_psize;
  }

 private:
  // MDB_val has no const form. The cast is for input only: LMDB reads the key and value bytes and
  // does not write to them.
  static MDB_val val(const Bytes& b) { return MDB_val{b.size(), const_cast<uint8_t*>(b.data())}; }
  static void check(int rc, const char* what) {
    if (rc != MDB_SUCCESS) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
  }
  fs::path dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* txn_ = nullptr;
  bool write_ = false;
};

// Any name other than the first two opens LMDB. The path is a file for the B-tree and SQLite and a
// directory for LMDB; `name` keeps the random and sequential stores apart.
std::unique_ptr<Engine> open(const std::string& engine, const std::string& name) {
  fs::path p = baseDir() / (engine + "-" + name);
  if (engine == "btree") return std::make_unique<BTreeEngine>(p);
  if (engine == "sqlite") return std::make_unique<SqliteEngine>(p);
  return std::make_unique<LmdbEngine>(p);
}

// The store filled by fillrandom, used by the workloads after it.
std::map<std::string, std::unique_ptr<Engine>>& stores() {
  static std::map<std::string, std::unique_ptr<Engine>> m;
  return m;
}

Engine& randomStore(const std::string& engine) {
  // Indexing creates an empty entry when there is none, hence the null test. It fires when a
  // filter on the command line leaves fillrandom out.
  auto& s = stores()[engine];
  if (!s) die("fillrandom has not run for " + engine);
  return *s;
}

void fill(benchmark::State& state, Engine& e, const std::vector<Bytes>& keys) {
  const Data& d = data();
  for (auto _ : state) {
    for (int i = 0; i < kPuts; i += kPerTx) {
      e.Begin(true);
      for (int j = i; j < i + kPerTx; ++j) e.Put(keys[j], d.values[j]);
      e.Commit();
    }
  }
  // Counts a single pass, which holds because main registers each benchmark with one iteration.
  state.SetItemsProcessed(kPuts);
  state.counters["file_MiB"] = static_cast<double>(e.FileBytes()) / (1 << 20);
}

void workload(benchmark::State& state, const std::string& w, const std::string& engine) {
  const Data& d = data();
  if (w == "fillrandom") {
    // Opening the store lies outside the timed loop. It stays in the map afterwards for the later
    // workloads, while the fillseq store is closed when its branch ends.
    stores()[engine] = open(engine, "random");
    fill(state, *stores()[engine], d.randomKeys);
  } else if (w == "fillseq") {
    auto e = open(engine, "seq");
    fill(state, *e, d.seqKeys);
  } else if (w == "readrandom") {
    Engine& e = randomStore(engine);
    int64_t found = 0;
    for (auto _ : state) {
      for (int i = 0; i < kReads; i += kPerTx) {
        e.Begin(false);
        for (int j = i; j < i + kPerTx; ++j) found += e.Get(d.randomKeys[d.reads[j]]);
        e.Commit();
      }
    }
    if (found != kReads) die(fmt::format("{} readrandom found {} of {}", engine, found, kReads));
    state.SetItemsProcessed(kReads);
  } else if (w == "scan") {
    Engine& e = randomStore(engine);
    int64_t n = 0;
    for (auto _ : state) {
      e.Begin(false);
      n = e.Scan();
      e.Commit();
    }
    if (n != kPuts) die(fmt::format("{} scan saw {} of {}", engine, n, kPuts));
    state.SetItemsProcessed(n);
  } else {
    Engine& e = randomStore(engine);
    for (auto _ : state) {
      for (size_t i = 0; i < d.deletions.size(); i += kPerTx) {
        e.Begin(true);
        for (size_t j = i; j < i + kPerTx; ++j) e.Delete(d.randomKeys[d.deletions[j]]);
        e.Commit();
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(d.deletions.size()));
    state.counters["file_MiB"] = static_cast<double>(e.FileBytes()) / (1 << 20);
  }
}

void printSummary(const bench::Recorder& rec) {
  // The key must be built exactly as main builds the registered name, for example "scan/lmdb". The
  // result is null for a benchmark that was filtered out or failed.
  auto get = [&](const char* w, const char* e) { return rec.Find(fmt::format("{}/{}", w, e)); };
  auto ops = [](const bench::RunFigures* f) {
    return f != nullptr ? fmt::format("{:.0f}", f->perSecond) : std::string("-");
  };
  auto ratio = [](const bench::RunFigures* a, const bench::RunFigures* b) {
    // The rate check avoids dividing by zero. Rates of 500,000 and 400,000 print as 1.25.
    return a != nullptr && b != nullptr && b->perSecond > 0
               ? fmt::format("{:.2f}", a->perSecond / b->perSecond)
               : std::string("-");
  };
  auto size = [](const bench::RunFigures* f) {
    // readrandom and scan set no file_MiB counter, so their size is an empty string and their last
    // column stays blank.
    return f != nullptr && f->counters.contains("file_MiB")
               ? fmt::format("{:.1f}", f->Counter("file_MiB"))
               : std::string("");
  };
  fmt::print("\n{:<11} {:>12} {:>12} {:>12} {:>9} {:>9} {:>24}\n", "workload", "btree ops/s",
             "sqlite ops/s", "lmdb ops/s", "/sqlite", "/lmdb", "MiB btree/sqlite/lmdb");
  for (const char* w : kWorkloads) {
    const auto *b = get(w, "btree"), *s = get(w, "sqlite"), *l = get(w, "lmdb");
    // Shown only when the B-tree has a size; another engine without one leaves its place empty
    // between the slashes.
    std::string sizes = size(b).empty() ? "" : size(b) + "/" + size(s) + "/" + size(l);
    fmt::print("{:<11} {:>12} {:>12} {:>12} {:>9} {:>9} {:>24}\n", w, ops(b), ops(s), ops(l),
               ratio(b, s), ratio(b, l), sizes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Workload by workload, each engine in turn, so that all meet the same machine state.
  for (const char* w : kWorkloads) {
    for (const char* e : kEngines) {
      std::string name = fmt::format("{}/{}", w, e);
      // The lambda owns copies of both names, since it runs long after this loop is over. One
      // iteration only, because a second fill or delete would meet a store already changed by the
      // first. Rates are per second of wall time.
      benchmark::RegisterBenchmark(name.c_str(), [w = std::string(w), e = std::string(e)](
                                                     benchmark::State& s) { workload(s, w, e); })
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  int status = bench::RunWithSummary(argc, argv, printSummary);
  // The engines are closed before their files are removed, and before static objects are destroyed
  // at exit.
  stores().clear();
  fs::remove_all(baseDir());
  return status;
}
