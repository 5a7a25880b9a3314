// The payment history service against SQLite doing the same work on the same payments.
//
//   insert      N payments (default 10,000; --payments=N) between random pairs of 1,000 accounts,
//               two rows each (the sender's and the receiver's table), through
//               SqlService::InsertToPaymentTable. SQLite, in WAL mode with synchronous=FULL, runs
//               per row what the service runs: an ensure transaction (CREATE TABLE IF NOT EXISTS
//               with the same six columns, a unique index on hash and plain ones on from_address,
//               to_address, type and date) and an insert transaction of its own, so one durable
//               commit per row on both sides. Its statements are prepared once per account.
//               The engines take turns in rounds (--rounds=N, default 20) so that both meet
//               the same disk; --rounds=1 runs one after the other. The first insert line's CPU
//               column holds both engines' work; cpu_s is each engine's own.
//   page        1,000 pages (--pages=N) of 20 rows, newest first, at random accounts, directions
//               ("in" or "out") and page numbers within the account's rows, through
//               SelectFromPaymentTable against SQLite's
//               "SELECT ... WHERE to_address = ? ORDER BY date DESC LIMIT 20 OFFSET ?" (or
//               from_address). Both sides read every value of the page's rows; the pages of the
//               two are compared hash by hash and the run stops on a difference. Its lines also
//               give the page thread's CPU time per page, user (user_us) and system (sys_us).
//   page_load   the same pages while 8 threads insert fresh payments into the same database
//               (SQLite: 8 connections of their own, the reader on a ninth). A refused select
//               stops the run.
//
// After Google Benchmark's lines a table gives payments per second, the p50 and p99 latency of a
// page, our ratio to SQLite (above 1 means faster for rates, slower for latencies, and the goals
// are: inserts at least 0.5 of SQLite's rate, page p50 at most 2 times SQLite's) and the files'
// sizes. The dates are whole seconds, one per payment, so a page's order is the same on both.
//
// Files go to a fresh directory under $BENCH_DIR (default /var/tmp, which is on disk where /tmp
// may be in memory), removed at the end.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/recorder.h"
#include "chain/data/account.h"
#include "fmt/format.h"
#include "syncnode/core/service.h"
#include "syncnode/sql/sql.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSeed = 0x9a7b2026;
constexpr int kAccounts = 1'000;
constexpr int kPageRows = 20;
constexpr int kLoadThreads = 8;
constexpr int64_t kFirstDate = 1'700'000'000;

int gPayments = 10'000;
int gPages = 1'000;  // --pages=N: more pages make a steadier profile of the page path
int gRounds = 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "syncnode_sql_bench: %s\n", what.c_str());
  std::exit(1);
}

const fs::path& baseDir() {
  static const fs::path dir = [] {
    const char* root = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(root != nullptr ? root : "/var/tmp") + "/paybench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed in " + tmpl);
    return fs::path(tmpl);
  }();
  return dir;
}

int64_t fileSize(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : 0;
}

struct Payment {
  int from = 0, to = 0;
  std::string hash, amount;
  int64_t date = 0;
};

struct PageAsk {
  int account = 0;
  bool in = false;
  int64_t offset = 0;
};

// Everything both engines see: the addresses, the payments and the pages asked for.
struct Data {
  std::vector<std::string> addresses;
  std::vector<Payment> payments;
  std::vector<PageAsk> pages;
};

std::string hexHash(std::mt19937_64& rng, uint64_t unique) {
  // 16 digits that make it unique, 48 random ones.
  std::string h = fmt::format("{:016X}", unique);
  while (h.size() < 64) h += fmt::format("{:016X}", rng());
  h.resize(64);
  return h;
}

Payment randomPayment(std::mt19937_64& rng, uint64_t unique, int64_t date) {
  Payment p;
  p.from = static_cast<int>(rng() % kAccounts);
  do {
    p.to = static_cast<int>(rng() % kAccounts);
  } while (p.to == p.from);
  p.hash = hexHash(rng, unique);
  p.amount = std::to_string(rng() % 100'000'000'000ULL);
  p.date = date;
  return p;
}

const Data& data() {
  static const Data d = [] {
    Data d;
    std::mt19937_64 rng(kSeed);
    for (int i = 0; i < kAccounts; ++i) {
      chain::data::Account a;
      for (auto& b : a.bytes) b = static_cast<uint8_t>(rng());
      d.addresses.push_back(a.String());
    }
    std::vector<int> ins(kAccounts), outs(kAccounts);
    for (int i = 0; i < gPayments; ++i) {
      d.payments.push_back(randomPayment(rng, static_cast<uint64_t>(i), kFirstDate + i));
      ++outs[d.payments.back().from];
      ++ins[d.payments.back().to];
    }
    for (int i = 0; i < gPages; ++i) {
      // An account with rows in that direction (one without has no table, or an empty page).
      PageAsk p;
      int rows = 0;
      do {
        p.account = static_cast<int>(rng() % kAccounts);
        p.in = rng() % 2 == 0;
        rows = p.in ? ins[p.account] : outs[p.account];
      } while (rows == 0);
      int pages = std::max(1, (rows + kPageRows - 1) / kPageRows);
      p.offset = static_cast<int64_t>(rng() % static_cast<uint64_t>(pages)) * kPageRows;
      d.pages.push_back(p);
    }
    return d;
  }();
  return d;
}

// What the page phases need of an engine; one object per thread.
class Engine {
 public:
  virtual ~Engine() = default;
  // Both rows of a payment.
  virtual void Insert(const Payment& p) = 0;
  // The hashes of one page, newest first; false when the engine refused the select.
  virtual bool Page(const PageAsk& ask, std::vector<std::string>* hashes) = 0;
};

class Ours final : public Engine {
 public:
  explicit Ours(syncnode::sql::SqlService* svc) : svc_(svc) {}
  void Insert(const Payment& p) override {
    const auto& a = data().addresses;
    for (int owner : {p.from, p.to}) {
      auto st = svc_->InsertToPaymentTable(a[owner], a[p.from], a[p.to], "Payment", p.hash,
                                           p.amount, p.date);
      if (!st) die("insert: " + st.error().Message());
    }
  }
  bool Page(const PageAsk& ask, std::vector<std::string>* hashes) override {
    auto rows = svc_->SelectFromPaymentTable(data().addresses[ask.account], kPageRows, ask.offset,
                                             true, ask.in ? "in" : "out");
    if (!rows) return false;
    hashes->clear();
    for (const auto& r : *rows) hashes->push_back(r.at(3).AsString());
    return true;
  }

 private:
  syncnode::sql::SqlService* svc_;
};

// One SQLite connection with the statements of each account prepared at their first use.
class Peer final : public Engine {
 public:
  explicit Peer(const fs::path& path) {
    check(sqlite3_open(path.c_str(), &db_), "open");
    check(sqlite3_busy_timeout(db_, 60'000), "busy timeout");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    begin_ = prepare("BEGIN");
    commit_ = prepare("COMMIT");
  }
  ~Peer() override {
    for (auto& [_, s] : accounts_) {
      for (auto* st : s.ensure) sqlite3_finalize(st);
      for (auto* st : {s.insert, s.in, s.out}) sqlite3_finalize(st);
    }
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }

  void Insert(const Payment& p) override {
    const auto& a = data().addresses;
    for (int owner : {p.from, p.to}) {
      Stmts& s = accounts_[owner];
      const std::string& t = a[owner];
      // The ensure transaction. An index statement can only be prepared once its table exists.
      step(begin_);
      const std::string ensure[] = {
          fmt::format("CREATE TABLE IF NOT EXISTS {} (from_address TEXT, to_address TEXT, "
                      "type TEXT, hash TEXT, amount TEXT, date INTEGER)",
                      t),
          fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {0}_hash ON {0} (hash)", t),
          fmt::format("CREATE INDEX IF NOT EXISTS {0}_from ON {0} (from_address)", t),
          fmt::format("CREATE INDEX IF NOT EXISTS {0}_to ON {0} (to_address)", t),
          fmt::format("CREATE INDEX IF NOT EXISTS {0}_type ON {0} (type)", t),
          fmt::format("CREATE INDEX IF NOT EXISTS {0}_date ON {0} (date)", t)};
      if (s.ensure.empty()) {
        for (const auto& text : ensure) {
          s.ensure.push_back(prepare(text));
          step(s.ensure.back());
        }
      } else {
        for (auto* st : s.ensure) step(st);
      }
      step(commit_);
      // The insert transaction.
      if (s.insert == nullptr)
        s.insert = prepare(fmt::format("INSERT INTO {} VALUES(?, ?, ?, ?, ?, ?)", t));
      step(begin_);
      text(s.insert, 1, a[p.from]);
      text(s.insert, 2, a[p.to]);
      text(s.insert, 3, kPaymentType);
      text(s.insert, 4, p.hash);
      text(s.insert, 5, p.amount);
      check(sqlite3_bind_int64(s.insert, 6, p.date), "bind");
      step(s.insert);
      step(commit_);
    }
  }

  bool Page(const PageAsk& ask, std::vector<std::string>* hashes) override {
    Stmts& s = accounts_[ask.account];
    sqlite3_stmt*& st = ask.in ? s.in : s.out;
    const std::string& t = data().addresses[ask.account];
    if (st == nullptr) {
      st = prepare(fmt::format("SELECT * FROM {} WHERE {} = ? ORDER BY date DESC LIMIT {} OFFSET ?",
                               t, ask.in ? "to_address" : "from_address", kPageRows));
    }
    text(st, 1, t);
    check(sqlite3_bind_int64(st, 2, ask.offset), "bind");
    hashes->clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Every value of the row is read, as the service hands them all back.
      std::string from = column(st, 0), to = column(st, 1), type = column(st, 2);
      std::string hash = column(st, 3), amount = column(st, 4);
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 5));
      hashes->push_back(std::move(hash));
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }

 private:
  struct Stmts {
    std::vector<sqlite3_stmt*> ensure;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* in = nullptr;
    sqlite3_stmt* out = nullptr;
  };

  static std::string column(sqlite3_stmt* st, int i) {
    const auto* p = sqlite3_column_text(st, i);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(st, i)))
                        : std::string();
  }
  void check(int rc, const std::string& what) {
    if (rc != SQLITE_OK) die(fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db_)));
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), sql);
    return st;
  }
  // The text is bound without a copy, so it must outlive the statement's next step: a temporary
  // (a string made from a literal) would be gone by then.
  void text(sqlite3_stmt* st, int i, const std::string& v) {
    check(sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC), "bind");
  }
  void text(sqlite3_stmt* st, int i, std::string&& v) = delete;
  inline static const std::string kPaymentType = "Payment";
  void step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) die(fmt::format("sqlite step: {}", sqlite3_errmsg(db_)));
    sqlite3_reset(st);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::map<int, Stmts> accounts_;
};

// The engines' databases, kept from the insert phase for the page phases.
struct Store {
  // Ours: the service. SQLite: the path, each thread opening a connection of its own.
  std::unique_ptr<syncnode::sql::SqlService> svc;
  fs::path path;
  std::unique_ptr<Engine> main;
  fs::path dir;  // the engine's files: database, log, lock or shared-memory index

  std::unique_ptr<Engine> Open() {
    if (svc) return std::make_unique<Ours>(svc.get());
    return std::make_unique<Peer>(path);
  }
  int64_t Bytes() const {  // all files of the engine's directory
    int64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += fileSize(e.path());
    return n;
  }
};

std::map<std::string, Store>& stores() {
  static std::map<std::string, Store> m;
  return m;
}

Store& store(const std::string& engine) {
  auto it = stores().find(engine);
  if (it == stores().end()) die("the insert phase has not run for " + engine);
  return it->second;
}

// The hashes of each page as the first engine saw them, which the second must match.
std::vector<std::vector<std::string>>& seenPages() {
  static std::vector<std::vector<std::string>> v;
  return v;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double threadCPUSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_THREAD, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// --engines=ours (or sqlite) runs one engine alone, for profiling it.
std::vector<std::string> gEngines = {"ours", "sqlite"};

// What the insert phase measured of one engine.
struct Inserted {
  std::vector<double> lat;     // per payment, microseconds
  std::vector<double> rounds;  // per round, seconds
  double seconds = 0, cpuSeconds = 0;
};

std::map<std::string, Inserted>& inserted() {
  static std::map<std::string, Inserted> m;
  return m;
}

void openStore(const std::string& engine) {
  Store& s = stores()[engine];
  fs::path dir = baseDir() / engine;
  fs::create_directories(dir);
  if (engine == "ours") {
    s.svc = std::make_unique<syncnode::sql::SqlService>();
    syncnode::core::ParamT params;
    params.DataDir = dir.string();
    params.BlockDBName = "block";
    if (auto st = s.svc->Init(params); !st) die("init: " + st.error().Message());
  } else {
    s.path = dir / "peer.db";
  }
  s.dir = dir;
  s.main = s.Open();
}

// The payments go in in rounds (--rounds=N, default 20), the engines taking turns within each
// and the one that starts alternating: a shared disk's sync latency drifts over seconds, and
// one engine after the other would measure them under different disks. Both engines insert
// the same payments in the same order either way.
void insertRounds() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const std::string& e : gEngines) openStore(e);
  const auto& payments = data().payments;
  const size_t n = payments.size();
  const size_t rounds = std::min<size_t>(static_cast<size_t>(gRounds), n);
  for (size_t r = 0; r < rounds; ++r) {
    const size_t from = n * r / rounds, to = n * (r + 1) / rounds;
    for (size_t k = 0; k < gEngines.size(); ++k) {
      const std::string& engine = gEngines[(k + r) % gEngines.size()];
      Engine& e = *stores()[engine].main;
      Inserted& got = inserted()[engine];
      const double cpu0 = threadCPUSeconds();
      const auto start = Clock::now();
      for (size_t i = from; i < to; ++i) {
        auto t0 = Clock::now();
        e.Insert(payments[i]);
        got.lat.push_back(micros(Clock::now() - t0));
      }
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      got.rounds.push_back(took);
      got.seconds += took;
      got.cpuSeconds += threadCPUSeconds() - cpu0;
    }
  }
}

void insertPhase(benchmark::State& state, const std::string& engine) {
  for (auto _ : state) {
    insertRounds();
    state.SetIterationTime(inserted()[engine].seconds);
  }
  const Inserted& got = inserted()[engine];
  state.SetItemsProcessed(static_cast<int64_t>(data().payments.size()));
  state.counters["p50_us"] = percentile(got.lat, 0.5);
  state.counters["p99_us"] = percentile(got.lat, 0.99);
  state.counters["cpu_s"] = got.cpuSeconds;
  state.counters["file_MiB"] = static_cast<double>(stores()[engine].Bytes()) / (1 << 20);
}

void pagePhase(benchmark::State& state, const std::string& engine) {
  Store& s = store(engine);
  auto& seen = seenPages();
  bool first = seen.empty();
  std::vector<double> lat;
  std::vector<std::string> hashes;
  // The page thread's own CPU time, user and system apart: steadier than latencies on a shared
  // machine, and the system part is mostly the temporary files of ORDER BY.
  struct rusage before {};
  struct rusage after {};
  ::getrusage(RUSAGE_THREAD, &before);
  for (auto _ : state) {
    for (size_t i = 0; i < data().pages.size(); ++i) {
      auto t0 = Clock::now();
      bool ok = s.main->Page(data().pages[i], &hashes);
      auto took = Clock::now() - t0;
      if (!ok) die(engine + ": a page was refused");
      lat.push_back(micros(took));
      if (first) {
        seen.push_back(hashes);
      } else if (seen[i] != hashes) {
        die(fmt::format("page {} differs between the engines ({} and {} rows)", i, seen[i].size(),
                        hashes.size()));
      }
    }
    double total = 0;
    for (double l : lat) total += l;
    state.SetIterationTime(total / 1e6);
  }
  ::getrusage(RUSAGE_THREAD, &after);
  auto cpuMicros = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 +
           static_cast<double>(b.tv_usec - a.tv_usec);
  };
  const auto pages = static_cast<double>(data().pages.size());
  state.SetItemsProcessed(static_cast<int64_t>(data().pages.size()));
  state.counters["p50_us"] = percentile(lat, 0.5);
  state.counters["p99_us"] = percentile(lat, 0.99);
  state.counters["user_us"] = cpuMicros(before.ru_utime, after.ru_utime) / pages;
  state.counters["sys_us"] = cpuMicros(before.ru_stime, after.ru_stime) / pages;
}

void pageLoadPhase(benchmark::State& state, const std::string& engine) {
  Store& s = store(engine);
  std::vector<double> lat;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> inserted{0};
  std::vector<std::string> hashes;
  Clock::duration loadTime{};
  for (auto _ : state) {
    std::vector<std::thread> writers;
    auto start = Clock::now();
    for (int w = 0; w < kLoadThreads; ++w) {
      writers.emplace_back([&, w] {
        auto e = s.Open();
        std::mt19937_64 rng(kSeed + 1 + static_cast<uint64_t>(w));
        // Hashes and dates after the insert phase's, apart per thread.
        uint64_t next = (static_cast<uint64_t>(w) + 1) << 40;
        while (!stop.load(std::memory_order_relaxed)) {
          e->Insert(randomPayment(rng, next,
                                  kFirstDate + gPayments + static_cast<int64_t>(next & 0xffffff)));
          ++next;
          inserted.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    // Let every writer get going before the first page.
    while (inserted.load() < kLoadThreads) std::this_thread::yield();
    for (const PageAsk& ask : data().pages) {
      auto t0 = Clock::now();
      bool ok = s.main->Page(ask, &hashes);
      auto took = Clock::now() - t0;
      if (!ok) die(engine + ": a page was refused while others inserted");
      lat.push_back(micros(took));
    }
    stop = true;
    for (auto& t : writers) t.join();
    loadTime = Clock::now() - start;
    double total = 0;
    for (double l : lat) total += l;
    state.SetIterationTime(total / 1e6);
  }
  state.SetItemsProcessed(static_cast<int64_t>(data().pages.size()));
  state.counters["p50_us"] = percentile(lat, 0.5);
  state.counters["p99_us"] = percentile(lat, 0.99);
  state.counters["payments_per_s"] =
      static_cast<double>(inserted.load()) / std::chrono::duration<double>(loadTime).count();
  state.counters["file_MiB"] = static_cast<double>(s.Bytes()) / (1 << 20);
}

void printSummary(const bench::Recorder& rec) {
  auto fig = [&](const std::string& name) -> const bench::RunFigures& {
    static const bench::RunFigures none;
    const bench::RunFigures* f = rec.Find(name);
    return f != nullptr ? *f : none;
  };
  fmt::print("\n{} payments ({} rows) over {} accounts, {} pages of {} rows\n", gPayments,
             2 * gPayments, kAccounts, gPages, kPageRows);
  fmt::print("{:<34} {:>12} {:>12} {:>8}  {}\n", "", "ours", "sqlite", "ratio", "goal");
  auto line = [](const std::string& what, double ours, double peer, double ratio,
                 const std::string& goal) {
    fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.3f}  {}\n", what, ours, peer, ratio, goal);
  };
  const auto &io = fig("insert/ours"), &is = fig("insert/sqlite");
  if (io.perSecond > 0 && is.perSecond > 0) {
    double r = io.perSecond / is.perSecond;
    line("insert payments/s", io.perSecond, is.perSecond, r,
         r >= 0.5 ? ">= 0.5: met" : ">= 0.5: MISSED");
    const auto &ro = inserted()["ours"].rounds, &rs = inserted()["sqlite"].rounds;
    if (ro.size() == rs.size() && ro.size() > 1) {
      std::vector<double> ratios;
      for (size_t i = 0; i < ro.size(); ++i) ratios.push_back(rs[i] / ro[i]);
      fmt::print("{:<34} {:>12} {:>12} {:>8.3f}  min {:.3f}, max {:.3f} of {} rounds\n",
                 "insert ratio, median round", "", "", percentile(ratios, 0.5),
                 percentile(ratios, 0), percentile(ratios, 1), ratios.size());
      // The early rounds make most of the tables; the late ones only add rows to them.
      const size_t rounds = ro.size(), last = rounds / 4;
      if (last > 0) {
        const size_t n = data().payments.size();
        const double paid = static_cast<double>(n - n * (rounds - last) / rounds);
        double o = 0, q = 0;
        for (size_t i = rounds - last; i < rounds; ++i) o += ro[i], q += rs[i];
        line(fmt::format("insert payments/s, last {} rounds", last), paid / o, paid / q, q / o, "");
      }
    }
    line("insert p50 us per payment", io.Counter("p50_us"), is.Counter("p50_us"),
         io.Counter("p50_us") / is.Counter("p50_us"), "");
    line("insert p99 us per payment", io.Counter("p99_us"), is.Counter("p99_us"),
         io.Counter("p99_us") / is.Counter("p99_us"), "");
    line("files after inserts MiB", io.Counter("file_MiB"), is.Counter("file_MiB"),
         io.Counter("file_MiB") / is.Counter("file_MiB"), "");
  }
  const auto &po = fig("page/ours"), &ps = fig("page/sqlite");
  if (po.perSecond > 0 && ps.perSecond > 0) {
    double r = po.Counter("p50_us") / ps.Counter("p50_us");
    line("page p50 us", po.Counter("p50_us"), ps.Counter("p50_us"), r,
         r <= 2 ? "<= 2: met" : "<= 2: MISSED");
    line("page p99 us", po.Counter("p99_us"), ps.Counter("p99_us"),
         po.Counter("p99_us") / ps.Counter("p99_us"), "");
  }
  const auto &lo = fig("page_load/ours"), &ls = fig("page_load/sqlite");
  if (lo.perSecond > 0 && ls.perSecond > 0) {
    line("page p50 us, 8 inserting", lo.Counter("p50_us"), ls.Counter("p50_us"),
         lo.Counter("p50_us") / ls.Counter("p50_us"), "");
    line("page p99 us, 8 inserting", lo.Counter("p99_us"), ls.Counter("p99_us"),
         lo.Counter("p99_us") / ls.Counter("p99_us"), "");
    line("payments/s of the 8 meanwhile", lo.Counter("payments_per_s"),
         ls.Counter("payments_per_s"), lo.Counter("payments_per_s") / ls.Counter("payments_per_s"),
         "");
    line("files at the end MiB", lo.Counter("file_MiB"), ls.Counter("file_MiB"),
         lo.Counter("file_MiB") / ls.Counter("file_MiB"), "");
    fmt::print("no select was refused\n");
  }
  fmt::print("(latency ratios above 1 mean ours is slower; rate ratios above 1 mean faster)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // --payments=N, --rounds=N, --pages=N and --engines=E are ours; the rest goes to Google
  // Benchmark.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--payments=", 11) == 0) {
      gPayments = std::atoi(argv[i] + 11);
      if (gPayments <= 0) die("--payments wants a positive number");
    } else if (std::strcmp(argv[i], "--engines=ours") == 0 ||
               std::strcmp(argv[i], "--engines=sqlite") == 0) {
      gEngines = {argv[i] + 10};
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      gRounds = std::atoi(argv[i] + 9);
      if (gRounds <= 0) die("--rounds wants a positive number");
    } else if (std::strncmp(argv[i], "--pages=", 8) == 0) {
      gPages = std::atoi(argv[i] + 8);
      if (gPages <= 0) die("--pages wants a positive number");
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  data();
  for (const char* phase : {"insert", "page", "page_load"}) {
    for (const std::string& engine : gEngines) {
      auto* b =
          benchmark::RegisterBenchmark(fmt::format("{}/{}", phase, engine).c_str(),
                                       [phase = std::string(phase), engine](benchmark::State& st) {
                                         if (phase == "insert") {
                                           insertPhase(st, engine);
                                         } else if (phase == "page") {
                                           pagePhase(st, engine);
                                         } else {
                                           pageLoadPhase(st, engine);
                                         }
                                       });
      b->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
    }
  }
  int rc = bench::RunWithSummary(n, args.data(), printSummary);
  for (auto& [_, s] : stores()) {
    s.main.reset();
    if (s.svc) (void)s.svc->Close();
  }
  stores().clear();
  std::error_code ec;
  fs::remove_all(baseDir(), ec);
  return rc;
}
