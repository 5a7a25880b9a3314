// A writer of payment rows killed with SIGKILL at random moments, and what the next open finds.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/data/account.h"
#include "common/format.h"
#include "syncnode/sql/sql.h"
#include "zb/db/db.h"
#include "zb/file/file.h"
#include "zb/plan/select.h"

namespace syncnode::sql {
namespace {

namespace fs = std::filesystem;
namespace vl = zb::value;

constexpr int kAccounts = 4;
constexpr int64_t kRoundNumbers = 1'000'000;  // writer r numbers its payments from r * this
constexpr int64_t kFirstDate = 946684800;

const std::array<std::string, kAccounts> kAddress = [] {
  std::array<std::string, kAccounts> out;
  for (int i = 0; i < kAccounts; ++i) {
    chain::data::Account a;
    a.bytes.fill(uint8_t(i + 1));
    out[i] = a.String();
  }
  return out;
}();

// Payment n: who pays whom (never oneself), and the row both tables get.
int payer(int64_t n) {
  return int(n % kAccounts);
}
int payee(int64_t n) {
  return int((n + 1 + (n / kAccounts) % (kAccounts - 1)) % kAccounts);
}
std::string hashOf(int64_t n) {
  return common::Sprintf("H%d", n);
}

// What the writer reports through the pipe once an insert has returned success.
struct Ack {
  int64_t table;  // index into kAddress
  int64_t n;
};

// The writer, in the forked child: payments from `first` on, each into the payer's and then the
// payee's table, each insert acknowledged after it returned. Ends only by the signal.
[[noreturn]] void writePayments(const core::ParamT& params, int fd, int64_t first) {
  SqlService svc;
  (void)svc.Init(params);  // a file that cannot be opened ends the process
  for (int64_t n = first;; ++n) {
    for (int table : {payer(n), payee(n)}) {
      auto ok = svc.InsertToPaymentTable(kAddress[table], kAddress[payer(n)], kAddress[payee(n)],
                                         "Payment", hashOf(n), std::to_string(n), kFirstDate + n);
      if (!ok) _exit(5);
      Ack ack{table, n};
      if (write(fd, &ack, sizeof ack) != ssize_t(sizeof ack)) _exit(6);
    }
  }
}

// The writer is forked, not started anew, so the test process must have no other thread: a fork
// copies only the forking thread, and a lock another thread held at that moment (the allocator's
// included) would stay held in the child for good.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer starts a thread of its own once the process first makes one; it is
  // ready for fork.
  if (n > 1) --n;
#endif
  return n;
}

class SqlCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    std::string tmpl = (fs::path(::testing::TempDir()) / "sqlcrash_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    params_.DataDir = dir_;
    params_.BlockDBName = "block";
    path_ = dir_ + "/block.zb";
  }
  void TearDown() override {
    zb::plan::TEST_setIsTesting(false);
    fs::remove_all(dir_);
  }

  // Every row of the first record set of one statement; an error fails the test.
  std::vector<Row> query(zb::db::DB& db, const std::string& text,
                         std::vector<vl::Value> args = {}) {
    zb::db::TCtx ctx;
    auto r = db.Run(&ctx, text, std::move(args));
    EXPECT_FALSE(r.err.has_value()) << text << ": " << r.err->Message();
    if (r.err || r.rs.empty()) return {};
    auto rows = r.rs[0]->Rows(-1, 0);
    EXPECT_TRUE(rows.has_value()) << text << ": " << rows.error().Message();
    return rows.value_or(std::vector<Row>{});
  }

  // Checks one table against what the writers acknowledged and returns the payment numbers it
  // holds: each hash once, each row whole, each index holding exactly the table's values and
  // finding each row.
  std::set<int64_t> checkTable(zb::db::DB& db, int t) {
    const std::string& a = kAddress[t];
    std::vector<Row> rows =
        query(db, common::Sprintf("SELECT from_address, to_address, type, hash, amount, date "
                                  "FROM %s;",
                                  a));
    std::set<int64_t> numbers;
    // The column values as the full scan reads them, by column name.
    std::map<std::string, std::vector<std::string>> columns;
    const char* names[] = {"from_address", "to_address", "type", "hash", "amount", "date"};
    for (const Row& r : rows) {
      EXPECT_EQ(r.size(), 6u);
      if (r.size() != 6) continue;
      for (size_t c = 0; c < 6; ++c) columns[names[c]].push_back(r[c].String());
      const std::string& hash = r[3].AsString();
      int64_t n = hash.size() > 1 ? std::stoll(hash.substr(1)) : -1;
      EXPECT_TRUE(numbers.insert(n).second) << "hash " << hash << " twice in the table of " << t;
      // The row is the one the writer made for n, whole.
      EXPECT_EQ(r[0].AsString(), kAddress[payer(n)]) << hash;
      EXPECT_EQ(r[1].AsString(), kAddress[payee(n)]) << hash;
      EXPECT_TRUE(t == payer(n) || t == payee(n)) << hash;
      EXPECT_EQ(r[2].AsString(), "Payment") << hash;
      EXPECT_EQ(hash, hashOf(n));
      EXPECT_EQ(r[4].AsString(), std::to_string(n)) << hash;
      EXPECT_EQ(r[5].AsTime().sec, kFirstDate + n) << hash;
    }
    EXPECT_EQ(query(db, common::Sprintf("SELECT count() FROM %s;", a)).at(0).at(0).AsInt(),
              int64_t(rows.size()));

    // Each index's values are exactly its column's values.
    auto indices = query(db, "SELECT Name, ColumnName FROM __Index WHERE TableName == $1;",
                         {vl::Value::String(a)});
    std::set<std::string> indexNames;
    zb::plan::TEST_setIsTesting(true);
    for (const Row& index : indices) {
      const std::string& name = index.at(0).AsString();
      const std::string& column = index.at(1).AsString();
      indexNames.insert(name);
      std::vector<std::string> values;
      for (const Row& v : query(db, common::Sprintf("SELECT * FROM %s;", name))) {
        values.push_back(v.at(0).String());
      }
      std::vector<std::string> want = columns[column];
      std::sort(values.begin(), values.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(values, want) << "index " << name;
    }
    zb::plan::TEST_setIsTesting(false);
    EXPECT_EQ(indexNames, (std::set<std::string>{a + "_date", a + "_from", a + "_hash", a + "_to",
                                                 a + "_type"}));

    // Lookups through the indices find the rows the full scan found: by hash exactly the row, by
    // any other column every row holding that value.
    for (const auto& [column, suffix] :
         {std::pair{"hash", "_hash"}, std::pair{"from_address", "_from"},
          std::pair{"to_address", "_to"}, std::pair{"type", "_type"}, std::pair{"date", "_date"}}) {
      const size_t c =
          std::find(std::begin(names), std::end(names), std::string(column)) - std::begin(names);
      std::map<std::string, std::pair<vl::Value, std::set<std::string>>> byValue;
      for (const Row& r : rows) {
        auto& [value, hashes] =
            byValue.try_emplace(r[c].String(), r[c], std::set<std::string>{}).first->second;
        hashes.insert(r[3].AsString());
      }
      const std::string lookup =
          common::Sprintf("SELECT hash FROM %s WHERE %s == $1;", a, std::string(column));
      for (const auto& [text, entry] : byValue) {
        const auto& [value, hashes] = entry;
        std::set<std::string> found;
        for (const Row& r : query(db, lookup, {value})) {
          EXPECT_TRUE(found.insert(r.at(0).AsString()).second) << column << " " << text;
        }
        EXPECT_EQ(found, hashes) << column << " " << text;
      }
      if (!byValue.empty()) {
        // The lookup does go through the index.
        std::string plan;
        for (const Row& r : query(db, "EXPLAIN " + lookup, {byValue.begin()->second.first})) {
          plan += r.at(0).AsString() + "\n";
        }
        EXPECT_NE(plan.find(common::Sprintf("using index %q", a + suffix)), std::string::npos)
            << plan;
      }
    }
    return numbers;
  }

  std::string dir_, path_;
  core::ParamT params_;
};

// Each reopen after a kill holds every row whose insert returned success and at most the one
// insert in flight besides; no hash is twice in a table and every index agrees with its table.
// The kills fall at random moments: during the writer's open, between inserts and inside them.
TEST_F(SqlCrashTest, KilledWriterKeepsEveryAcknowledgedRow) {
  std::mt19937 rng(54);
  // Per table, the payment numbers the file held at the last check.
  std::array<std::set<int64_t>, kAccounts> held;
  int64_t acknowledged = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int64_t first = (round + 1) * kRoundNumbers;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(threadCount(), 1u) << "a thread runs beside the test, so the forked writer may hang";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writePayments(params_, fds[1], first);
    }
    close(fds[1]);
    // (a) Wait for a random number of acknowledged inserts (none: the kill may fall in the
    // writer's open and its log replay), then a random while more.
    std::array<std::set<int64_t>, kAccounts> acked;
    const int wait = int(rng() % 7);
    for (int i = 0; i < wait; ++i) {
      Ack ack{};
      ASSERT_EQ(read(fds[0], &ack, sizeof ack), ssize_t(sizeof ack)) << "the writer ended early";
      acked.at(ack.table).insert(ack.n);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    // (b) Kill it; acknowledgements written before the kill but not yet read count too.
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited with " << WEXITSTATUS(status);
    for (Ack ack{}; read(fds[0], &ack, sizeof ack) == ssize_t(sizeof ack);) {
      acked.at(ack.table).insert(ack.n);
    }
    close(fds[0]);
    if (!fs::exists(path_)) {  // killed before the first writer made the file
      for (const auto& a : acked) EXPECT_TRUE(a.empty());
      continue;
    }

    // (c) The storage takes the file over: the dead writer's lock replaced, its log replayed, the
    // allocator whole.
    {
      auto f = zb::file::openFileBackend(path_, zb::file::Options{});
      ASSERT_TRUE(f) << f.error().Message();
      auto verified = (*f)->Verify();
      EXPECT_TRUE(verified) << verified.error().Message();
      ASSERT_TRUE((*f)->Close());
    }
    // (d) Every table holds what it held, what was acknowledged since, and at most the one
    // insert in flight, of this writer.
    auto db = zb::db::OpenFile(path_);
    ASSERT_TRUE(db) << db.error().Message();
    std::set<std::string> tables;
    for (const Row& r : query(**db, "SELECT Name FROM __Table;")) tables.insert(r.at(0).AsString());
    int extra = 0;
    for (int t = 0; t < kAccounts; ++t) {
      SCOPED_TRACE(t);
      for (int64_t n : acked[t]) held[t].insert(n);
      acknowledged += int64_t(acked[t].size());
      if (!tables.contains(kAddress[t])) {
        EXPECT_TRUE(held[t].empty()) << "acknowledged rows but no table";
        continue;
      }
      std::set<int64_t> now = checkTable(**db, t);
      for (int64_t n : held[t]) EXPECT_TRUE(now.contains(n)) << "lost " << hashOf(n);
      for (int64_t n : now) {
        if (held[t].contains(n)) continue;
        ++extra;
        EXPECT_GE(n, first) << "a row of an earlier writer appeared: " << hashOf(n);
        EXPECT_LT(n, first + kRoundNumbers) << hashOf(n);
      }
      held[t] = std::move(now);
    }
    EXPECT_LE(extra, 1) << "more than the one insert in flight landed unacknowledged";
    ASSERT_TRUE((*db)->Close());
  }
  EXPECT_GT(acknowledged, 0);  // some writers were killed after inserting
}

}  // namespace
}  // namespace syncnode::sql
