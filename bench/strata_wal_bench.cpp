// Durable commits: the database file stack (write-ahead log layer, compressing allocator and a
// B-tree in it) against SQLite with synchronous=FULL in rollback-journal mode and in WAL mode, each
// in its own directory of the same file system.
//
// Workloads: a transaction setting one 100-byte value under a new 8-byte key ("1"), and one
// setting 1,000 ("1000"); SQLite inserts the same bytes as a blob into a rowid table. Ours runs
// twice: with the log emptied to nothing ("strata") and with 256 KiB of log headroom
// ("strata_room", the log written in place, as the payment service keeps it). Figures are commits
// per second of wall time (the syncs wait for the disk, not the CPU); the closing table adds the
// ratios, and our syncs, write calls and bytes per commit, counted on the files (SQLite in WAL
// mode makes one sync), with our commit's time split between the Sets and EndUpdate.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/recorder.h"
#include "strata/btree.h"
#include "strata/db_stack.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "strata_wal_bench: %s\n", what.c_str());
  std::exit(1);
}

// A private directory for one benchmark, removed with its files. BENCH_DIR chooses the file
// system (default /var/tmp, which is on disk where /tmp may be in memory).
struct Dir {
  Dir() {
    const char* root = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(root != nullptr ? root : "/var/tmp") + "/strata-wal-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed in " + tmpl);
    path = tmpl;
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Counts the syncs and the write calls of the files it wraps.
struct Counts {
  int64_t syncs = 0, writes = 0, bytes = 0;
};

class CountingFile final : public strata::OSFile {
 public:
  CountingFile(std::unique_ptr<strata::OSFile> f, Counts* counts)
      : f_(std::move(f)), counts_(counts) {}
  common::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  strata::IOResult Read(std::span<uint8_t> b) override { return f_->Read(b); }
  strata::IOResult ReadAt(std::span<uint8_t> b, int64_t off) override { return f_->ReadAt(b, off); }
  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    return f_->Seek(offset, whence);
  }
  common::Result<strata::FileInfo> Stat() override { return f_->Stat(); }
  common::Status Sync() override {
    ++counts_->syncs;
    return f_->Sync();
  }
  common::Status Truncate(int64_t size) override { return f_->Truncate(size); }
  strata::IOResult Write(std::span<const uint8_t> b) override {
    ++counts_->writes;
    counts_->bytes += static_cast<int64_t>(b.size());
    return f_->Write(b);
  }
  strata::IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    ++counts_->writes;
    counts_->bytes += static_cast<int64_t>(b.size());
    return f_->WriteAt(b, off);
  }

 private:
  std::unique_ptr<strata::OSFile> f_;
  Counts* counts_;
};

const std::vector<uint8_t>& record() {
  static const std::vector<uint8_t> r = [] {
    std::vector<uint8_t> b(100);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 37 + 11);
    return b;
  }();
  return r;
}

constexpr int64_t kRoom = 256 << 10;

// Per records per commit and headroom, of the last run: syncs, write calls and bytes written per
// commit, and the wall time of the commit itself (EndUpdate: the log, its syncs and the
// checkpoint) apart from the Sets before it.
struct PerCommit {
  double syncs = 0, writes = 0, kib = 0, commitMs = 0, setsMs = 0;
};
std::map<std::pair<int, int64_t>, PerCommit> gOurPerCommit;

void BM_Strata(benchmark::State& state, int perCommit, int64_t headroom) {
  Dir dir;
  Counts counts;
  auto open = [&](const std::string& name) -> std::unique_ptr<strata::OSFile> {
    auto f = strata::OpenOSFile(dir.path + name);
    if (!f) die(f.error().Message());
    return std::make_unique<CountingFile>(std::move(*f), &counts);
  };
  const strata::WALOption opts[] = {strata::MinWAL(headroom)};
  auto s = strata::OpenDBStack(open("/db"), open("/db.wal"), opts);
  if (!s) die(s.error().Message());
  strata::DBStack& st = **s;
  if (!st.filer->BeginUpdate()) die("BeginUpdate");
  auto made = strata::CreateBTree(st.alloc.get(), nullptr);
  if (!made) die(made.error().Message());
  strata::BTree tree = made->first;
  if (auto e = st.filer->EndUpdate(); !e) die(e.error().Message());
  counts = Counts{};
  uint64_t next = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration sets{}, commits{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!st.filer->BeginUpdate()) die("BeginUpdate");
    for (int i = 0; i < perCommit; i++, next++) {
      uint8_t key[8];
      for (int j = 0; j < 8; j++) key[j] = static_cast<uint8_t>(next >> (56 - 8 * j));
      if (auto e = tree.Set(key, record()); !e) die(e.error().Message());
    }
    const auto t1 = Clock::now();
    if (auto e = st.filer->EndUpdate(); !e) die(e.error().Message());
    sets += t1 - t0;
    commits += Clock::now() - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  const auto ms = [n](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  gOurPerCommit[{perCommit, headroom}] = {static_cast<double>(counts.syncs) / n,
                                          static_cast<double>(counts.writes) / n,
                                          static_cast<double>(counts.bytes) / 1024 / n,
                                          ms(commits), ms(sets)};
  state.SetItemsProcessed(state.iterations());
  if (auto e = st.Close(); !e) die(e.error().Message());
}

void BM_SQLite(benchmark::State& state, bool wal, int perCommit) {
  Dir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  };
  exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  exec("PRAGMA synchronous=FULL; CREATE TABLE t(b BLOB);");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES(?)", -1, &ins, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  for (auto _ : state) {
    exec("BEGIN");
    for (int i = 0; i < perCommit; i++) {
      sqlite3_bind_blob(ins, 1, record().data(), static_cast<int>(record().size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(ins);
    }
    exec("COMMIT");
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : {1, 1000}) {
    const std::string s = std::to_string(n);
    benchmark::RegisterBenchmark(("commit" + s + "/strata").c_str(), BM_Strata, n, 0)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("commit" + s + "/strata_room").c_str(), BM_Strata, n, kRoom)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("commit" + s + "/sqlite_journal").c_str(), BM_SQLite, false, n)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("commit" + s + "/sqlite_wal").c_str(), BM_SQLite, true, n)
        ->UseRealTime();
  }
  return bench::RunWithSummary(argc, argv, [](const bench::Recorder& rec) {
    std::printf("\n%-20s %12s %16s %12s %9s %9s\n", "records", "ours c/s", "sqlite jrnl c/s",
                "sqlite wal c/s", "vs jrnl", "vs wal");
    for (int n : {1, 1000}) {
      const std::string s = "commit" + std::to_string(n) + "/";
      const double jrnl = rec.PerSecond(s + "sqlite_journal");
      const double wal = rec.PerSecond(s + "sqlite_wal");
      for (const char* ours : {"strata", "strata_room"}) {
        const double rate = rec.PerSecond(s + ours);
        if (rate == 0 || jrnl == 0 || wal == 0) continue;
        std::printf("%-20s %12.1f %16.1f %12.1f %9.3f %9.3f%s\n",
                    (std::to_string(n) + " " + ours).c_str(), rate, jrnl, wal, rate / jrnl,
                    rate / wal, rate / jrnl < 0.8 ? "  (below 0.8 of the journal)" : "");
      }
    }
    for (const auto& [key, c] : gOurPerCommit) {
      const auto [records, headroom] = key;
      const double jrnl = rec.PerSecond("commit" + std::to_string(records) + "/sqlite_journal");
      std::printf(
          "per commit of %d, headroom %lld: %.1f syncs, %.1f write calls of %.1f KiB, %.3f ms "
          "in the Sets and %.3f ms in EndUpdate",
          records, static_cast<long long>(headroom), c.syncs, c.writes, c.kib, c.setsMs,
          c.commitMs);
      if (jrnl > 0) std::printf(" (sqlite journal: %.3f ms in all)", 1000 / jrnl);
      std::printf("; sqlite wal mode 1 sync\n");
    }
  });
}
