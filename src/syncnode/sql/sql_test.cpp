#include "syncnode/sql/sql.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain/data/account.h"
#include "common/format.h"
#include "kronel/kronel.h"
#include "zb/db/db.h"
#include "zb/file/file.h"
#include "zb/file/lock.h"
#include "zb/lexer/lexer.h"

namespace syncnode::sql {
namespace {

namespace fs = std::filesystem;
namespace vl = zb::value;

std::string address(uint8_t seed) {
  chain::data::Account a;
  a.bytes.fill(seed);
  return a.String();
}

const std::string A = address(1), B = address(2), C = address(3);

class SqlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are instants in the local zone; a zone away from UTC shows a wrong conversion.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    std::string tmpl = (fs::path(::testing::TempDir()) / "sql_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    params_.DataDir = dir_ + "//./x/..";  // cleaned to dir_
    params_.BlockDBName = "block";
    svc_.TokenEnabled = tokens_;
    ASSERT_TRUE(svc_.Init(params_));
  }
  void TearDown() override {
    svc_.Close();
    fs::remove_all(dir_);
  }

  int64_t count(const std::string& table) {
    auto rows = svc_.CountFromPaymentTable(table);
    if (!rows) return -1;
    EXPECT_EQ(rows->size(), 1u);
    return rows->at(0).at(0).AsInt();
  }

  // Reopens the closed file (the payment file unless told otherwise) and runs one query.
  std::vector<Row> query(const std::string& text, std::vector<vl::Value> args = {},
                         const std::string& file = "block.zb") {
    svc_.Close();
    auto db = zb::db::OpenFile(dir_ + "/" + file);
    EXPECT_TRUE(db.has_value());
    if (!db) return {};
    zb::db::TCtx ctx;
    auto r = (*db)->Run(&ctx, text, std::move(args));
    EXPECT_FALSE(r.err.has_value()) << r.err->Message();
    std::vector<Row> rows;
    if (!r.err && !r.rs.empty()) rows = r.rs[0]->Rows(-1, 0).value_or(std::vector<Row>{});
    EXPECT_TRUE((*db)->Close());
    return rows;
  }

  // The names of the table's indices in the file, and of its unique ones, each in name order.
  std::pair<std::vector<std::string>, std::vector<std::string>> indices(
      const std::string& table, const std::string& file = "block.zb") {
    std::vector<std::string> names, unique;
    for (const auto& r :
         query("SELECT Name, IsUnique FROM __Index WHERE TableName == $1 ORDER BY Name;",
               {vl::Value::String(table)}, file)) {
      names.push_back(r.at(0).AsString());
      if (r.at(1).AsBool()) unique.push_back(r.at(0).AsString());
    }
    return {names, unique};
  }

  bool tokens_ = false;
  std::string dir_;
  core::ParamT params_;
  SqlService svc_;
};

// The service with its token database.
class TokenTableTest : public SqlServiceTest {
 protected:
  TokenTableTest() { tokens_ = true; }

  std::vector<Row> tokenQuery(const std::string& text, std::vector<vl::Value> args = {}) {
    return query(text, std::move(args), "block.tk");
  }
};

// Texts that must never name a table: quotes, blanks, statement ends.
std::vector<std::string> hostileAddresses() {
  return {
      "r\"; DROP TABLE x; --", "", " ", "\"", A + "\"", A + " ", A + ";", "'" + A + "'",
      A + "; DROP TABLE " + A,
  };
}

std::vector<std::string> hashes(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(3).AsString());
  return out;
}

TEST_F(SqlServiceTest, PaymentWritesOneRowInEachTableOnce) {
  ASSERT_TRUE(fs::exists(dir_ + "/block.zb"));
  // The transaction service writes a payment into the sender's and the receiver's tables.
  const int64_t date = 946684800;  // 2000-01-01 00:00:00 UTC
  for (int delivery = 0; delivery < 2; ++delivery) {
    int64_t errors = kronel::Stats.Error.Lines();
    auto a = svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1000", date);
    auto b = svc_.InsertToPaymentTable(B, A, B, "Payment", "H1", "1000", date);
    EXPECT_EQ(a.has_value(), delivery == 0);
    EXPECT_EQ(b.has_value(), delivery == 0);
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, delivery == 0 ? 0 : 2);
  }
  EXPECT_EQ(count(A), 1);
  EXPECT_EQ(count(B), 1);
  for (const auto& who : {A, B}) {
    auto rows = svc_.SelectFromPaymentTable(who, -1, 0, true, "both");
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    const Row& r = rows->at(0);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].AsString(), A);
    EXPECT_EQ(r[1].AsString(), B);
    EXPECT_EQ(r[2].AsString(), "Payment");
    EXPECT_EQ(r[3].AsString(), "H1");
    EXPECT_EQ(r[4].AsString(), "1000");
    ASSERT_EQ(r[5].kind(), vl::Kind::Time);
    EXPECT_EQ(r[5].AsTime().sec, date);
    EXPECT_EQ(r[5].AsTime().nsec, 0);
    vl::Civil civil = vl::ToCivil(r[5].AsTime());
    EXPECT_EQ(civil.hour, 8);  // shown in the local zone, UTC+8
    EXPECT_EQ(civil.zone.offset, 8 * 3600);
  }
  // A payment to oneself: the second write of the same hash into the same table fails.
  EXPECT_TRUE(svc_.InsertToPaymentTable(C, C, C, "Payment", "H2", "5", date));
  EXPECT_FALSE(svc_.InsertToPaymentTable(C, C, C, "Payment", "H2", "5", date));
  EXPECT_EQ(count(C), 1);
}

TEST_F(SqlServiceTest, EachTableHasFiveIndicesOneUnique) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1", 0));
  ASSERT_TRUE(svc_.InsertToPaymentTable(B, A, B, "Payment", "H1", "1", 0));
  for (const auto& who : {A, B}) {
    auto [names, unique] = indices(who);
    EXPECT_EQ(names, (std::vector<std::string>{who + "_date", who + "_from", who + "_hash",
                                               who + "_to", who + "_type"}));
    EXPECT_EQ(unique, std::vector<std::string>{who + "_hash"});
  }
}

TEST_F(SqlServiceTest, Pages) {
  // A's table: A sends on days 1, 3 and 5; C pays A on days 2 and 4.
  for (int day = 1; day <= 5; ++day) {
    bool out = day % 2 == 1;
    ASSERT_TRUE(svc_.InsertToPaymentTable(A, out ? A : C, out ? B : A, "Payment",
                                          "H" + std::to_string(day), "1", day * 86400));
  }
  using H = std::vector<std::string>;
  struct Case {
    int64_t limit, offset;
    bool newestFirst;
    std::string direction;
    H want;
  } cases[] = {
      {-1, 0, true, "both", {"H5", "H4", "H3", "H2", "H1"}},
      {-1, 0, false, "both", {"H1", "H2", "H3", "H4", "H5"}},
      {0, 0, true, "both", {}},
      {2, 0, true, "both", {"H5", "H4"}},
      {2, 2, true, "both", {"H3", "H2"}},
      {2, 4, false, "both", {"H5"}},
      {2, 5, true, "both", {}},
      {-1, 99, true, "both", {}},
      {-1, 0, true, "out", {"H5", "H3", "H1"}},
      {-1, 0, false, "in", {"H2", "H4"}},
      {1, 1, true, "in", {"H2"}},
      {-1, 0, true, "anything", {"H5", "H4", "H3", "H2", "H1"}},
      {-1, 0, true, "IN", {"H5", "H4", "H3", "H2", "H1"}},
  };
  for (const auto& c : cases) {
    auto rows = svc_.SelectFromPaymentTable(A, c.limit, c.offset, c.newestFirst, c.direction);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(hashes(*rows), c.want)
        << c.limit << " " << c.offset << " " << c.newestFirst << " " << c.direction;
  }
}

// The selects run a kept shape over the address's table, as the text with the address in it
// would: that holds because every account address reads as one identifier.
TEST(SqlServiceAddressTest, EveryAccountAddressIsOneIdentifier) {
  std::mt19937_64 rng(54);
  std::vector<chain::data::Account> accounts(2000);
  accounts[0].bytes.fill(0x00);
  accounts[1].bytes.fill(0xff);
  for (size_t i = 2; i < accounts.size(); ++i) {
    for (auto& b : accounts[i].bytes) b = static_cast<uint8_t>(rng());
  }
  for (const auto& a : accounts) {
    const std::string text = a.String();
    ASSERT_TRUE(chain::data::NewAccountFromAddress(text)) << text;
    EXPECT_TRUE(zb::lexer::IsIdentifier(text)) << text;
  }
}

TEST_F(SqlServiceTest, RefusedAddressesAndMissingTables) {
  auto none = svc_.SelectFromPaymentTable(A, -1, 0, true, "both");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "table " + A + " does not exist");
  EXPECT_FALSE(svc_.CountFromPaymentTable(A));

  for (const auto& h : hostileAddresses()) {
    int64_t errors = kronel::Stats.Error.Lines();
    auto account = chain::data::NewAccountFromAddress(h);
    ASSERT_FALSE(account) << h;
    auto ins = svc_.InsertToPaymentTable(h, A, B, "Payment", "H", "1", 0);
    ASSERT_FALSE(ins) << h;
    EXPECT_EQ(ins.error().Message(), account.error().Message()) << h;
    auto sel = svc_.SelectFromPaymentTable(h, -1, 0, true, "in");
    ASSERT_FALSE(sel) << h;
    EXPECT_EQ(sel.error().Message(), account.error().Message()) << h;
    EXPECT_FALSE(svc_.CountFromPaymentTable(h)) << h;
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 3) << h;
  }
  EXPECT_TRUE(query("SELECT Name FROM __Table;").empty());
}

// An address found valid once does not vouch for texts close to it, however often it is asked.
TEST_F(SqlServiceTest, AValidAddressVouchesOnlyForItself) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H0", "1", 0));
  std::string lastChanged = A, firstChanged = A;
  lastChanged.back() = lastChanged.back() == 'z' ? 'y' : 'z';
  firstChanged[1] = firstChanged[1] == 'z' ? 'y' : 'z';
  const std::string bad[] = {lastChanged, firstChanged, A.substr(0, A.size() - 1), A + A, A + B};
  for (const auto& h : bad) {
    auto account = chain::data::NewAccountFromAddress(h);
    ASSERT_FALSE(account) << h;
    for (int round = 0; round < 2; round++) {
      ASSERT_TRUE(svc_.SelectFromPaymentTable(A, -1, 0, true, "both")) << h;
      auto sel = svc_.SelectFromPaymentTable(h, -1, 0, true, "out");
      ASSERT_FALSE(sel) << h;
      EXPECT_EQ(sel.error().Message(), account.error().Message()) << h;
      auto count = svc_.CountFromPaymentTable(h);
      ASSERT_FALSE(count) << h;
      EXPECT_EQ(count.error().Message(), account.error().Message()) << h;
    }
  }
}

// Outside callers can name any number of valid addresses; the ones kept as checked stay bounded,
// and an address forgotten when the set was emptied is checked again and still accepted.
TEST_F(SqlServiceTest, TheAddressesKeptAsValidAreBounded) {
  auto nth = [](size_t i) {
    chain::data::Account a;
    a.bytes.fill(0x5a);
    for (size_t b = 0; b < 4; b++) a.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
    return a.String();
  };
  auto missing = [&](const std::string& h) {
    auto r = svc_.SelectFromPaymentTable(h, -1, 0, true, "in");
    ASSERT_FALSE(r) << h;
    EXPECT_EQ(r.error().Message(), "table " + h + " does not exist");
  };
  for (size_t i = 0; i < SqlService::kValidKept + 10; i++) {
    missing(nth(i));
    ASSERT_LE(svc_.TEST_validKept(), SqlService::kValidKept) << i;
    ASSERT_EQ(svc_.TEST_validKept(),
              i < SqlService::kValidKept ? i + 1 : i + 1 - SqlService::kValidKept)
        << i;
  }
  missing(nth(0));
  missing(nth(SqlService::kValidKept + 9));
}

// A select that comes while an insert's transaction is open waits for it instead of failing.
TEST_F(SqlServiceTest, SelectsAnswerWhileInsertsRun) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H0", "1", 0));
  constexpr int kRows = 100;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kRows; ++i) {
      EXPECT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H" + std::to_string(i), "1", i));
    }
    done = true;
  });
  size_t last = 0;
  while (!done) {
    auto rows = svc_.SelectFromPaymentTable(A, -1, 0, true, "out");
    if (!rows) {  // stop reading, but let the writer finish before the fixture goes
      ADD_FAILURE() << rows.error().Message();
      break;
    }
    EXPECT_GE(rows->size(), last);
    last = rows->size();
  }
  writer.join();
  EXPECT_EQ(count(A), kRows + 1);
}

// A page read that comes while an insert waits behind another page read waits its turn: reads
// one after another must not keep the sync's inserts out. The test holds the lock shared as a
// running page read would, and steps on who waits, never on time.
TEST_F(SqlServiceTest, AnInsertWaitingBehindAReadGoesBeforeLaterReads) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H0", "1", 0));
  FairRwLock& order = svc_.TEST_paymentOrder();
  order.lock_shared();  // a page read in progress
  std::jthread writer(
      [&] { EXPECT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1", 1)); });
  while (order.TEST_waiting() != 1) std::this_thread::yield();
  std::atomic<bool> read{false};
  std::vector<std::string> seen;
  std::jthread reader([&] {
    auto rows = svc_.SelectFromPaymentTable(A, -1, 0, false, "both");
    if (rows) seen = hashes(*rows);
    read = true;
  });
  while (!read && order.TEST_waiting() != 2) std::this_thread::yield();
  EXPECT_FALSE(read) << "the later read went before the waiting insert";
  order.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"H0", "H1"}));
}

// Close must not wait for the inserts and page reads queued before it: under a steady page-read
// load each insert lets in a whole generation of reads before the next, so a close behind them
// overran the node's stop limit and the file was never closed. Queued work gives way with
// ErrClosed (the sync then keeps those ledgers for the next start). Steps on who waits, not time.
TEST_F(SqlServiceTest, CloseGoesBeforeTheInsertsAndReadsQueuedBeforeIt) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H0", "1", 0));
  FairRwLock& order = svc_.TEST_paymentOrder();
  order.lock_shared();  // a page read in progress
  constexpr int kInserts = 3;
  std::vector<common::Status> inserted(kInserts, common::Ok());
  std::vector<std::jthread> writers;
  for (int i = 0; i < kInserts; ++i) {
    writers.emplace_back([&, i] {
      inserted[i] = svc_.InsertToPaymentTable(A, A, B, "Payment", "Q" + std::to_string(i), "1", 1);
    });
    while (order.TEST_waiting() != static_cast<uint64_t>(i + 1)) std::this_thread::yield();
  }
  // A page read and a count that come now go in after the first queued insert, before Close.
  std::optional<common::Result<std::vector<Row>>> page;
  std::jthread reader([&] { page = svc_.SelectFromPaymentTable(A, -1, 0, true, "both"); });
  while (order.TEST_waiting() != kInserts + 1) std::this_thread::yield();
  std::optional<common::Result<std::vector<Row>>> count;
  std::jthread counter([&] { count = svc_.CountFromPaymentTable(A); });
  while (order.TEST_waiting() != kInserts + 2) std::this_thread::yield();
  std::jthread closer([&] { EXPECT_TRUE(svc_.Close()); });
  while (order.TEST_waiting() != kInserts + 3) std::this_thread::yield();
  order.unlock_shared();
  closer.join();
  writers.clear();
  reader.join();
  counter.join();
  for (int i = 0; i < kInserts; ++i) {
    ASSERT_FALSE(inserted[i]) << i;
    EXPECT_TRUE(inserted[i].error().Is(ErrClosed)) << inserted[i].error().Message();
  }
  ASSERT_TRUE(page.has_value());
  ASSERT_FALSE(*page);
  EXPECT_TRUE(page->error().Is(ErrClosed)) << page->error().Message();
  ASSERT_TRUE(count.has_value());
  ASSERT_FALSE(*count);
  EXPECT_TRUE(count->error().Is(ErrClosed)) << count->error().Message();
  EXPECT_EQ(hashes(query("SELECT * FROM " + A + ";")), (std::vector<std::string>{"H0"}));
}

TEST_F(SqlServiceTest, CloseWithoutTokenDatabase) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1", 0));
  EXPECT_TRUE(svc_.Close());
  EXPECT_FALSE(svc_.SelectFromPaymentTable(A, -1, 0, true, "both"));
  // The rows are in the file.
  auto db = zb::db::OpenFile(dir_ + "/block.zb");
  ASSERT_TRUE(db);
  zb::db::TCtx ctx;
  auto r = (*db)->Run(&ctx, "SELECT hash FROM " + A + ";");
  ASSERT_FALSE(r.err);
  auto rows = r.rs.at(0)->Rows(-1, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).at(0).AsString(), "H1");
  EXPECT_TRUE((*db)->Close());
}

// Writes past a file-size limit fail with EFBIG, as writes to a full disk fail with ENOSPC; a
// limit just above the database file's size fails the write of the file that a commit makes after
// its log is synced, while the log (cut to nothing after each commit) stays below it. Restores the
// limit and the signal's disposition when it goes.
class fileSizeLimit {
 public:
  explicit fileSizeLimit(uint64_t bytes) {
    old_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~fileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*old_)(int) = nullptr;
  bool ok_ = false;
};

// A commit that fails after the log holds it leaves the engine refusing the file until it is
// opened again. The service reopens it, so rows are written again once the file can grow, and the
// row of the failed commit, which the reopen replays from the log, is kept with every earlier one.
TEST_F(SqlServiceTest, AFileThatCouldNotGrowTakesRowsAgainOnceItCan) {
  std::mt19937_64 random(7);
  auto amount = [&] {  // random text, which compression cannot shrink
    std::string text;
    for (int i = 0; i < 600; ++i) text += char('a' + random() % 26);
    return text;
  };
  std::vector<std::string> written;
  auto insert = [&](int n) {
    std::string hash = "H" + std::to_string(n);
    auto st = svc_.InsertToPaymentTable(A, A, B, "Payment", hash, amount(), 946684800 + n);
    if (st) written.push_back(hash);
    return st;
  };
  for (int n = 0; n < 100; ++n) ASSERT_TRUE(insert(n)) << n;

  std::optional<common::Error> failed;
  std::string failedHash;
  {
    fileSizeLimit limit(fs::file_size(dir_ + "/block.zb") + 4096);
    ASSERT_TRUE(limit.ok());
    for (int n = 100; n < 400 && !failed; ++n) {
      if (auto st = insert(n); !st) {
        failed = st.error();
        failedHash = "H" + std::to_string(n);
      }
    }
    ASSERT_TRUE(failed.has_value()) << "the file never outgrew the limit";
    ASSERT_TRUE(failed->Is(zb::file::ErrReopen)) << failed->Message();
    EXPECT_NE(failed->Message().find("File too large"), std::string::npos) << failed->Message();
    // While the file still cannot grow, the reopen fails (its replay writes the file) and so do
    // reads and writes, each with an error; none is taken for done.
    // A read names the failed reopen's cause, not a closed service.
    auto read = svc_.SelectFromPaymentTable(A, -1, 0, true, "both");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find("File too large"), std::string::npos)
        << read.error().Message();
    EXPECT_FALSE(insert(1000));
  }

  ASSERT_TRUE(insert(1001));
  auto rows = svc_.SelectFromPaymentTable(A, -1, 0, false, "both");
  ASSERT_TRUE(rows) << rows.error().Message();
  written.push_back(failedHash);
  std::vector<std::string> want = written, have = hashes(*rows);
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
  // And so the file holds them when opened anew.
  EXPECT_EQ(query("SELECT count() FROM " + A + ";").at(0).at(0).AsInt(), int64_t(want.size()));

  // Closed while its reopen fails, the service stays closed: a later insert does not open the
  // file again.
  ASSERT_TRUE(svc_.Init(params_));
  {
    fileSizeLimit limit(fs::file_size(dir_ + "/block.zb") + 4096);
    ASSERT_TRUE(limit.ok());
    bool refused = false;
    for (int n = 2000; n < 2300 && !refused; ++n) refused = !insert(n);
    ASSERT_TRUE(refused) << "the file never outgrew the limit";
    ASSERT_FALSE(svc_.SelectFromPaymentTable(A, -1, 0, true, "both"));
    ASSERT_TRUE(svc_.Close());
  }
  auto closed = insert(3000);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrClosed)) << closed.error().Message();
}

// The service keeps each statement text compiled. A service that has already run A's texts and a
// new one must see the same thing when the file changed behind them while they were closed: the
// kept texts name the table and indices, they do not hold them.
TEST_F(SqlServiceTest, KeptStatementsFollowTheFileChangedBehindThem) {
  struct Case {
    std::string name;
    std::string change;                  // run on the closed file
    bool firstInsertWorks;               // H1 again, already in the table before the change
    std::vector<std::string> rowsAfter;  // newest first
  };
  const std::vector<Case> cases = {
      {"table dropped", "DROP TABLE " + A, true, {"H2", "H1"}},
      // The ensure makes the unique index again over the row that is there.
      {"unique index dropped", "DROP INDEX " + A + "_hash", false, {"H2", "H1"}},
      // The ensure fails (an index name taken by a table) and so does every insert.
      {"ensure fails", "DROP TABLE " + A + "; CREATE TABLE " + A + "_from (x int64)", false, {}},
      {"other columns", "DROP TABLE " + A + "; CREATE TABLE " + A + " (x int64)", false, {}},
  };
  // What a caller sees of the inserts and the reads after the change.
  auto outcome = [&](SqlService& svc) {
    std::vector<std::string> out;
    int64_t errors = kronel::Stats.Error.Lines();
    for (const char* hash : {"H1", "H2", "H2"}) {
      auto st = svc.InsertToPaymentTable(A, A, B, "Payment", hash, "1", 946684800 + hash[1]);
      out.push_back(st ? "ok" : st.error().Message());
    }
    auto rows = svc.SelectFromPaymentTable(A, -1, 0, true, "both");
    out.push_back(rows ? "rows " + ::testing::PrintToString(hashes(*rows))
                       : rows.error().Message());
    auto n = svc.CountFromPaymentTable(A);
    out.push_back(n ? "count " + n->at(0).at(0).String() : n.error().Message());
    out.push_back("errors logged " + std::to_string(kronel::Stats.Error.Lines() - errors));
    return out;
  };
  svc_.Close();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    SqlService warm;
    std::vector<std::string> got, want;
    for (const bool kept : {true, false}) {
      core::ParamT params = params_;
      params.BlockDBName = common::Sprintf("case%d_%s", i, kept ? "kept" : "fresh");
      const std::string file = dir_ + "/" + params.BlockDBName + ".zb";
      {
        SqlService first;
        SqlService& svc = kept ? warm : first;
        ASSERT_TRUE(svc.Init(params));
        ASSERT_TRUE(svc.InsertToPaymentTable(A, A, B, "Payment", "H1", "1", 946684800));
        ASSERT_TRUE(svc.SelectFromPaymentTable(A, -1, 0, true, "both"));
        ASSERT_TRUE(svc.Close());
      }
      {
        auto db = zb::db::OpenFile(file);
        ASSERT_TRUE(db) << db.error().Message();
        zb::db::TCtx ctx;
        auto r = (*db)->Run(&ctx, "BEGIN TRANSACTION; " + c.change + "; COMMIT;");
        ASSERT_FALSE(r.err) << r.err->Message();
        ASSERT_TRUE((*db)->Close());
      }
      SqlService fresh;
      SqlService& svc = kept ? warm : fresh;
      ASSERT_TRUE(svc.Init(params));
      (kept ? got : want) = outcome(svc);
      svc.Close();
    }
    EXPECT_EQ(got, want);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0] == "ok", c.firstInsertWorks) << got[0];
    EXPECT_EQ(got[1] == "ok", !c.rowsAfter.empty()) << got[1];
    EXPECT_NE(got[2], "ok");  // H2 twice
    if (!c.rowsAfter.empty()) {
      EXPECT_EQ(got[3], "rows " + ::testing::PrintToString(c.rowsAfter));
    }
  }
}

std::vector<std::string> tokens(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(0).AsString());
  return out;
}

// The error text of a failed call, nothing for a success.
template <typename R>
std::optional<std::string> failure(const R& r) {
  if (r) return std::nullopt;
  return r.error().Message();
}

// Every token operation on address, each giving its error text or nothing.
std::vector<std::optional<std::string>> allTokenOperations(SqlService& svc,
                                                           const std::string& address) {
  return {
      failure(svc.AddToTokenTable(address, "T", "TX", "INV", "info", "USD", 0)),
      failure(svc.RemoveFromTokenTable(address, "T")),
      failure(svc.SelectFromTokenTable(address, -1, 0, true, "")),
      failure(svc.SelectInvoiceFromTokenTable(address, "T")),
      failure(svc.SelectInfoFromTokenTable(address, "T")),
  };
}

TEST_F(SqlServiceTest, TokenOperationsNeedTheTokenDatabase) {
  int64_t errors = kronel::Stats.Error.Lines();
  for (const auto& err : allTokenOperations(svc_, A)) {
    EXPECT_EQ(err, "token database not open");
  }
  EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 5);
  EXPECT_FALSE(fs::exists(dir_ + "/block.tk"));
  // The payment tables work on.
  EXPECT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1", 0));
  EXPECT_EQ(count(A), 1);
}

TEST_F(TokenTableTest, AddRegistersEachTokenOnce) {
  ASSERT_TRUE(fs::exists(dir_ + "/block.tk"));
  const int64_t date = 946684800;  // 2000-01-01 00:00:00 UTC
  for (int delivery = 0; delivery < 2; ++delivery) {
    int64_t errors = kronel::Stats.Error.Lines();
    auto added = svc_.AddToTokenTable(A, "T1", "TX1", "INV1", "info one", "USD", date);
    EXPECT_EQ(added.has_value(), delivery == 0);
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, delivery);
  }
  // The same token in another account's table is a row of its own.
  ASSERT_TRUE(svc_.AddToTokenTable(B, "T1", "TX2", "INV2", "info two", "EUR", date + 1));

  auto rows = svc_.SelectFromTokenTable(A, -1, 0, true, "");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const Row& r = rows->at(0);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].AsString(), "T1");
  EXPECT_EQ(r[1].AsString(), "TX1");
  EXPECT_EQ(r[2].AsString(), "INV1");
  EXPECT_EQ(r[3].AsString(), "info one");
  EXPECT_EQ(r[4].AsString(), "USD");
  ASSERT_EQ(r[5].kind(), vl::Kind::Time);
  EXPECT_EQ(r[5].AsTime().sec, date);
  EXPECT_EQ(r[5].AsTime().nsec, 0);
  vl::Civil civil = vl::ToCivil(r[5].AsTime());
  EXPECT_EQ(civil.hour, 8);  // shown in the local zone, UTC+8
  EXPECT_EQ(civil.zone.offset, 8 * 3600);

  auto other = svc_.SelectFromTokenTable(B, -1, 0, true, "");
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ(other->at(0).at(1).AsString(), "TX2");
  EXPECT_EQ(other->at(0).at(5).AsTime().sec, date + 1);
  // Token rows live in the token file only.
  EXPECT_TRUE(query("SELECT Name FROM __Table;").empty());
}

// Both files empty their log by cutting it to nothing after every commit: a log kept at a size
// and overwritten in place can be torn by a power cut into a shape the next open refuses.
TEST_F(TokenTableTest, LogsAreCutToNothingAfterEachCommit) {
  const int64_t date = 946684800;
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1000", date));
  ASSERT_TRUE(svc_.AddToTokenTable(A, "T1", "TX1", "INV1", "info one", "USD", date));
  for (const char* file : {"block.zb", "block.tk"}) {
    std::error_code ec;
    auto size = fs::file_size(zb::file::walName(dir_ + "/" + file), ec);
    ASSERT_FALSE(ec) << file << ": " << ec.message();
    EXPECT_EQ(size, 0u) << file;
  }
}

TEST_F(TokenTableTest, EachTableHasThreeIndicesOneUnique) {
  ASSERT_TRUE(svc_.AddToTokenTable(A, "T1", "TX1", "INV1", "i", "USD", 0));
  ASSERT_TRUE(svc_.AddToTokenTable(B, "T1", "TX1", "INV1", "i", "USD", 0));
  for (const auto& who : {A, B}) {
    auto [names, unique] = indices(who, "block.tk");
    EXPECT_EQ(names, (std::vector<std::string>{who + "_date", who + "_symbol", who + "_token"}));
    EXPECT_EQ(unique, std::vector<std::string>{who + "_token"});
  }
}

TEST_F(TokenTableTest, Pages) {
  // A's tokens T1..T5 registered on days 1..5; the odd ones are USD, the even ones EUR.
  for (int day = 1; day <= 5; ++day) {
    std::string n = std::to_string(day);
    ASSERT_TRUE(svc_.AddToTokenTable(A, "T" + n, "TX" + n, "INV" + n, "info " + n,
                                     day % 2 == 1 ? "USD" : "EUR", day * 86400));
  }
  using T = std::vector<std::string>;
  struct Case {
    int64_t limit, offset;
    bool newestFirst;
    std::string symbol;
    T want;
  } cases[] = {
      {-1, 0, true, "", {"T5", "T4", "T3", "T2", "T1"}},
      {-1, 0, false, "", {"T1", "T2", "T3", "T4", "T5"}},
      {0, 0, true, "", {}},
      {2, 0, true, "", {"T5", "T4"}},
      {2, 2, true, "", {"T3", "T2"}},
      {2, 4, false, "", {"T5"}},
      {-1, 99, true, "", {}},
      {-1, 0, true, "USD", {"T5", "T3", "T1"}},
      {-1, 0, false, "EUR", {"T2", "T4"}},
      {1, 1, true, "USD", {"T3"}},
      {-1, 0, true, "usd", {}},
      {-1, 0, true, "GBP", {}},
      // The symbol is a value, never SQL.
      {-1, 0, true, "USD\" OR true OR symbol == \"", {}},
      {-1, 0, true, "' OR 1 == 1 --", {}},
  };
  for (const auto& c : cases) {
    auto rows = svc_.SelectFromTokenTable(A, c.limit, c.offset, c.newestFirst, c.symbol);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(tokens(*rows), c.want)
        << c.limit << " " << c.offset << " " << c.newestFirst << " " << c.symbol;
  }
}

TEST_F(TokenTableTest, LookupsAndRemoval) {
  for (int i = 1; i <= 3; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(svc_.AddToTokenTable(A, "T" + n, "TX" + n, "INV" + n, "info " + n, "USD", i));
  }
  struct Lookup {
    std::string token;
    std::vector<std::string> invoice, info;
  } lookups[] = {
      {"T1", {"INV1"}, {"info 1"}},
      {"T3", {"INV3"}, {"info 3"}},
      {"T9", {}, {}},
      {"", {}, {}},
      {"t1", {}, {}},
      {"T1\" OR token != \"", {}, {}},
  };
  for (const auto& l : lookups) {
    auto invoice = svc_.SelectInvoiceFromTokenTable(A, l.token);
    auto info = svc_.SelectInfoFromTokenTable(A, l.token);
    ASSERT_TRUE(invoice) << invoice.error().Message();
    ASSERT_TRUE(info) << info.error().Message();
    for (const auto& row : *invoice) EXPECT_EQ(row.size(), 1u) << l.token;
    for (const auto& row : *info) EXPECT_EQ(row.size(), 1u) << l.token;
    EXPECT_EQ(tokens(*invoice), l.invoice) << l.token;
    EXPECT_EQ(tokens(*info), l.info) << l.token;
  }

  // Each removal in turn, with the tokens left after it.
  using T = std::vector<std::string>;
  struct Removal {
    std::string token;
    T left;
  } removals[] = {
      {"T9", {"T1", "T2", "T3"}},
      {"T2\" OR token != \"", {"T1", "T2", "T3"}},
      {"T2", {"T1", "T3"}},
      {"T2", {"T1", "T3"}},
  };
  for (const auto& r : removals) {
    ASSERT_TRUE(svc_.RemoveFromTokenTable(A, r.token)) << r.token;
    auto rows = svc_.SelectFromTokenTable(A, -1, 0, false, "");
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(tokens(*rows), r.left) << r.token;
  }
  auto gone = svc_.SelectInvoiceFromTokenTable(A, "T2");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  // The removed token's unique entry went with it.
  ASSERT_TRUE(svc_.AddToTokenTable(A, "T2", "TX9", "INV9", "again", "EUR", 9));
  auto again = svc_.SelectInfoFromTokenTable(A, "T2");
  ASSERT_TRUE(again);
  EXPECT_EQ(tokens(*again), T{"again"});

  // A removal makes the table of an account that has none yet.
  ASSERT_TRUE(svc_.RemoveFromTokenTable(C, "T1"));
  auto empty = svc_.SelectFromTokenTable(C, -1, 0, true, "");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(TokenTableTest, ReadsOfAMissingTableFail) {
  int64_t errors = kronel::Stats.Error.Lines();
  const std::string want = "table " + A + " does not exist";
  EXPECT_EQ(failure(svc_.SelectFromTokenTable(A, -1, 0, true, "")), want);
  EXPECT_EQ(failure(svc_.SelectFromTokenTable(A, -1, 0, true, "USD")), want);
  EXPECT_EQ(failure(svc_.SelectInvoiceFromTokenTable(A, "T1")), want);
  EXPECT_EQ(failure(svc_.SelectInfoFromTokenTable(A, "T1")), want);
  EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 4);
}

TEST_F(TokenTableTest, RefusedAddressesMakeNoTable) {
  for (const auto& h : hostileAddresses()) {
    auto account = chain::data::NewAccountFromAddress(h);
    ASSERT_FALSE(account) << h;
    int64_t errors = kronel::Stats.Error.Lines();
    for (const auto& err : allTokenOperations(svc_, h)) {
      EXPECT_EQ(err, account.error().Message()) << h;
    }
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 5) << h;
  }
  EXPECT_TRUE(tokenQuery("SELECT Name FROM __Table;").empty());
}

TEST_F(TokenTableTest, CloseClosesBothFilesAndReopenKeepsRows) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1", 0));
  ASSERT_TRUE(svc_.AddToTokenTable(A, "T1", "TX1", "INV1", "info", "USD", 5));
  EXPECT_TRUE(svc_.Close());
  for (const auto& err : allTokenOperations(svc_, A)) EXPECT_TRUE(err.has_value());

  SqlService again;
  again.TokenEnabled = true;
  ASSERT_TRUE(again.Init(params_));
  auto rows = again.SelectFromTokenTable(A, -1, 0, true, "");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).at(2).AsString(), "INV1");
  EXPECT_EQ(rows->at(0).at(5).AsTime().sec, 5);
  auto payments = again.SelectFromPaymentTable(A, -1, 0, true, "both");
  ASSERT_TRUE(payments) << payments.error().Message();
  EXPECT_EQ(hashes(*payments), std::vector<std::string>{"H1"});
  // The unique index came back with the file.
  EXPECT_FALSE(again.AddToTokenTable(A, "T1", "TX2", "INV2", "x", "USD", 6));
  EXPECT_TRUE(again.Close());
}

// As for payments: a read that comes while a token write is open waits for it instead of failing.
TEST_F(TokenTableTest, ReadsAnswerWhileTokensChange) {
  ASSERT_TRUE(svc_.AddToTokenTable(A, "T0", "TX0", "INV0", "first", "USD", 0));
  constexpr int kRows = 100;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kRows; ++i) {
      std::string t = "T" + std::to_string(i);
      EXPECT_TRUE(svc_.AddToTokenTable(A, t, "TX", "INV", "info", "USD", i));
      if (i % 4 == 0) {
        EXPECT_TRUE(svc_.RemoveFromTokenTable(A, t));
      }
    }
    done = true;
  });
  while (!done) {
    auto rows = svc_.SelectFromTokenTable(A, -1, 0, true, "USD");
    auto first = svc_.SelectInfoFromTokenTable(A, "T0");
    if (!rows || !first) {  // stop reading, but let the writer finish before the fixture goes
      ADD_FAILURE() << (rows ? first.error() : rows.error()).Message();
      break;
    }
    EXPECT_FALSE(rows->empty());
    EXPECT_EQ(tokens(*first), std::vector<std::string>{"first"});
  }
  writer.join();
  auto rows = svc_.SelectFromTokenTable(A, -1, 0, true, "");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u + kRows - kRows / 4);
}

TEST(SqlServiceDeathTest, AFileThatCannotBeOpenedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death-test child runs this body again in a new process that inherits the environment:
  // it finds the parent's directory there instead of making one that nobody would remove.
  const char* kDirVar = "SYNCNODE_SQL_DEATH_DIR";
  bool parent = getenv(kDirVar) == nullptr;
  std::string dir;
  if (parent) {
    std::string tmpl = (fs::path(::testing::TempDir()) / "sql_death_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    setenv(kDirVar, dir.c_str(), 1);
  } else {
    dir = getenv(kDirVar);
  }
  // A directory where a database file belongs.
  struct Case {
    std::string blocked;
    bool tokens;
  } cases[] = {{"block.zb", false}, {"block.zb", true}, {"block.tk", true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.blocked);
    fs::path data = fs::path(dir) / std::to_string(i);
    fs::create_directories(data / c.blocked);
    core::ParamT params;
    params.DataDir = data.string();
    params.BlockDBName = "block";
    EXPECT_EXIT(
        {
          SqlService svc;
          svc.TokenEnabled = c.tokens;
          (void)svc.Init(params);
        },
        ::testing::ExitedWithCode(255), "] open .*/" + std::to_string(i) + "/" + c.blocked + ": ");
  }
  if (parent) {
    unsetenv(kDirVar);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace syncnode::sql
