#include "syncnode/tx/tx.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/data/account.h"
#include "kronel/kronel.h"
#include "zb/value/value.h"

namespace syncnode::tx {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vl = zb::value;

std::string address(uint8_t seed) {
  chain::data::Account a;
  a.bytes.fill(seed);
  return a.String();
}

const std::string A = address(1), B = address(2), I = address(3);

// A payment row as the tests compare it: the five texts and the date's Unix seconds.
struct Written {
  std::string from, to, type, hash, amount;
  int64_t date = 0;
  bool operator==(const Written&) const = default;
};

void PrintTo(const Written& w, std::ostream* os) {
  *os << "(" << w.from << ", " << w.to << ", " << w.type << ", " << w.hash << ", " << w.amount
      << ", " << w.date << ")";
}

// The hashes a transaction service reports processed, in the order reported, read while its
// tasks run.
struct Reported {
  explicit Reported(TxService& tx) {
    tx.OnProcessed = [this](const boost::json::object& t) {
      std::lock_guard lock(mu);
      hashes.emplace_back(t.at("hash").as_string());
    };
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu);
    return hashes;
  }

  std::mutex mu;
  std::vector<std::string> hashes;  // guarded by mu
};

// The SQL service and the transaction service of one node over a data directory of their own.
struct Node {
  Node(const std::string& dir, int64_t threadCount) {
    fs::create_directories(dir);
    params.DataDir = dir;
    params.BlockDBName = "block";
    params.ThreadCount = threadCount;
    EXPECT_TRUE(sql.Init(params));
    tx.emplace(sql);
    EXPECT_TRUE(tx->Init(params));
  }
  ~Node() {
    tx.reset();  // its tasks end before the database closes
    sql.Close();
  }

  // The rows of address's table, oldest first; nothing when there is no such table (the failed
  // select logs an error line).
  std::optional<std::vector<Written>> Rows(const std::string& address) {
    auto rows = sql.SelectFromPaymentTable(address, -1, 0, false, "both");
    if (!rows) return std::nullopt;
    std::vector<Written> out;
    for (const auto& r : *rows) {
      out.push_back(Written{r.at(0).AsString(), r.at(1).AsString(), r.at(2).AsString(),
                            r.at(3).AsString(), r.at(4).AsString(), r.at(5).AsTime().sec});
    }
    return out;
  }

  core::ParamT params;
  sql::SqlService sql;
  std::optional<TxService> tx;
};

class TxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are stored as local-zone instants; a zone away from UTC shows a wrong conversion.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    std::string tmpl = (fs::path(::testing::TempDir()) / "tx_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A node in a fresh directory under the test's own.
  std::unique_ptr<Node> NewNode(int64_t threadCount = 8) {
    return std::make_unique<Node>((root_ / std::to_string(nodes_++)).string(), threadCount);
  }

  fs::path root_;
  int nodes_ = 0;
};

json::object issued(const std::string& value, const std::string& currency,
                    const std::string& issuer) {
  json::object amount{{"value", value}, {"currency", currency}};
  if (!issuer.empty()) amount["issuer"] = issuer;
  return amount;
}

json::object payment(const std::string& hash, double date) {
  return json::object{{"hash", hash},     {"TransactionType", "Payment"},
                      {"Account", A},     {"Destination", B},
                      {"Amount", "1000"}, {"date", date}};
}

// The same object with members set (a null value removes the member).
json::object with(json::object tx, const json::object& changes) {
  for (const auto& [key, value] : changes) {
    if (value.is_null()) {
      tx.erase(key);
    } else {
      tx[key] = value;
    }
  }
  return tx;
}

TEST_F(TxServiceTest, EachTypeWritesItsRowsIntoItsTables) {
  const int64_t epoch = 946684800;  // 2000-01-01 00:00:00 UTC
  struct Case {
    const char* name;
    json::object tx;
    // The rows of each of A, B and I that has a table; the others must have none.
    std::map<std::string, std::vector<Written>> tables;
    int64_t errors;  // error lines logged while processing
  };
  const Written paid{A, B, "Payment", "P", "1000", epoch};
  const Written empty{A, "", "Payment", "P", "1000", epoch};
  const Written trusted{A, I, "TrustSet", "T", "100/USD/" + I, epoch + 7};
  auto trust = [&](json::value limit) {
    return json::object{{"hash", "T"}, {"TransactionType", "TrustSet"}, {"Account", A},
                        {"date", 7.0}, {"LimitAmount", limit},          {"Destination", B}};
  };
  const Case cases[] = {
      // A payment goes into the sender's and the receiver's tables.
      {"payment of drops", payment("P", 0), {{A, {paid}}, {B, {paid}}}, 0},
      {"payment of an issued amount",
       with(payment("P", 0), {{"Amount", issued("1.5", "USD", I)}}),
       {{A, {{A, B, "Payment", "P", "1.5/USD/" + I, epoch}}},
        {B, {{A, B, "Payment", "P", "1.5/USD/" + I, epoch}}}},
       0},
      // The second insert into the same table is refused by the hash index.
      {"payment to oneself",
       with(payment("P", 0), {{"Destination", A}}),
       {{A, {{A, A, "Payment", "P", "1000", epoch}}}},
       1},
      // The row of an empty address is refused; the sender's row is written.
      {"empty destination", with(payment("P", 0), {{"Destination", ""}}), {{A, {empty}}}, 1},
      {"no destination", with(payment("P", 0), {{"Destination", nullptr}}), {{A, {empty}}}, 1},
      {"destination of another type",
       with(payment("P", 0), {{"Destination", 7.0}}),
       {{A, {empty}}},
       1},
      {"amount of another type",
       with(payment("P", 0), {{"Amount", 1000.0}}),
       {{A, {{A, B, "Payment", "P", "", epoch}}}, {B, {{A, B, "Payment", "P", "", epoch}}}},
       0},
      {"account of another type",
       with(payment("P", 0), {{"Account", 1.0}}),
       {{B, {{"", B, "Payment", "P", "1000", epoch}}}},
       1},
      // A trust line goes into the truster's and the issuer's tables; "Destination" plays no part.
      {"trust set", trust(issued("100", "USD", I)), {{A, {trusted}}, {I, {trusted}}}, 0},
      {"trust set without issuer",
       trust(issued("100", "USD", "")),
       {{A, {{A, "", "TrustSet", "T", "100/USD", epoch + 7}}}},
       1},
      {"trust set with a text limit",
       trust("100"),
       {{A, {{A, "", "TrustSet", "T", "", epoch + 7}}}},
       1},
      // A fee change: one row, its base fee as the amount.
      {"set fee",
       json::object{{"hash", "F"},
                    {"TransactionType", "SetFee"},
                    {"Account", A},
                    {"Destination", B},
                    {"BaseFee", "000000000000000A"},
                    {"date", 0.0}},
       {{A, {{A, "", "SetFee", "F", "000000000000000A", epoch}}}},
       0},
      {"set fee with a numeric base fee",
       json::object{{"hash", "F"},
                    {"TransactionType", "SetFee"},
                    {"Account", A},
                    {"BaseFee", 10.0},
                    {"date", 0.0}},
       {{A, {{A, "", "SetFee", "F", "", epoch}}}},
       0},
      // Any other type: one row without counterparty or amount.
      {"offer create",
       json::object{{"hash", "O"},
                    {"TransactionType", "OfferCreate"},
                    {"Account", A},
                    {"TakerGets", "5"},
                    {"TakerPays", issued("1", "USD", I)},
                    {"date", 0.0}},
       {{A, {{A, "", "OfferCreate", "O", "", epoch}}}},
       0},
      {"type in other case is another type",
       with(payment("P", 0), {{"TransactionType", "payment"}}),
       {{A, {{A, "", "payment", "P", "", epoch}}}},
       0},
      {"no type",
       with(payment("P", 0), {{"TransactionType", nullptr}}),
       {{A, {{A, "", "", "P", "", epoch}}}},
       0},
      {"hash of another type",
       with(payment("P", 0), {{"hash", 3.0}}),
       {{A, {{A, B, "Payment", "", "1000", epoch}}}, {B, {{A, B, "Payment", "", "1000", epoch}}}},
       0},
      // The chain's date counts from 2000; its fraction is truncated toward zero.
      {"fractional date",
       payment("P", 10.9),
       {{A, {{A, B, "Payment", "P", "1000", epoch + 10}}},
        {B, {{A, B, "Payment", "P", "1000", epoch + 10}}}},
       0},
      {"negative fractional date",
       payment("P", -10.9),
       {{A, {{A, B, "Payment", "P", "1000", epoch - 10}}},
        {B, {{A, B, "Payment", "P", "1000", epoch - 10}}}},
       0},
      {"date of integer kind",
       with(payment("P", 0), {{"date", int64_t{5}}}),
       {{A, {{A, B, "Payment", "P", "1000", epoch + 5}}},
        {B, {{A, B, "Payment", "P", "1000", epoch + 5}}}},
       0},
      // Whole seconds as far as a float counts them.
      {"latest date",
       with(payment("P", 0), {{"date", 9007199254740992.0}}),
       {{A, {{A, B, "Payment", "P", "1000", 9007199254740992 + epoch}}},
        {B, {{A, B, "Payment", "P", "1000", 9007199254740992 + epoch}}}},
       0},
      {"date before 2000",
       with(payment("P", 0), {{"date", -946684800.0}}),
       {{A, {{A, B, "Payment", "P", "1000", 0}}}, {B, {{A, B, "Payment", "P", "1000", 0}}}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = NewNode();
    int64_t errors = kronel::Stats.Error.Lines();
    node->tx->TestOnlyProcessTx(c.tx);
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, c.errors);
    for (const auto& who : {A, B, I}) {
      auto rows = node->Rows(who);
      auto want = c.tables.find(who);
      if (want == c.tables.end()) {
        EXPECT_FALSE(rows.has_value()) << "table of " << who;
      } else {
        ASSERT_TRUE(rows.has_value()) << "table of " << who;
        EXPECT_EQ(*rows, want->second) << "table of " << who;
      }
    }
  }
}

// Whole seconds as far back as a float counts them. In UTC: the fixture's zone had a local mean
// time then, whose offset of seconds the payment database refuses.
TEST_F(TxServiceTest, EarliestDateIsWritten) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto node = NewNode();
  int64_t errors = kronel::Stats.Error.Lines();
  node->tx->TestOnlyProcessTx(payment("P", -9007199254740992.0));
  EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 0);
  const Written row{A, B, "Payment", "P", "1000", 946684800 - 9007199254740992};
  for (const auto& who : {A, B}) {
    auto rows = node->Rows(who);
    ASSERT_TRUE(rows.has_value()) << who;
    EXPECT_EQ(*rows, std::vector<Written>{row}) << who;
  }
}

TEST_F(TxServiceTest, DateZeroIsTheChainEpochAsALocalInstant) {
  auto node = NewNode();
  node->tx->TestOnlyProcessTx(payment("P", 0));
  for (const auto& who : {A, B}) {
    auto rows = node->sql.SelectFromPaymentTable(who, -1, 0, false, "both");
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    const vl::Value& date = rows->at(0).at(5);
    ASSERT_EQ(date.kind(), vl::Kind::Time);
    EXPECT_EQ(date.AsTime().sec, 946684800);
    EXPECT_EQ(date.AsTime().nsec, 0);
    // 2000-01-01 00:00:00 UTC, shown in the local zone (UTC+05:30).
    vl::Civil civil = vl::ToCivil(date.AsTime());
    EXPECT_EQ(civil.year, 2000);
    EXPECT_EQ(civil.month, 1);
    EXPECT_EQ(civil.day, 1);
    EXPECT_EQ(civil.hour, 5);
    EXPECT_EQ(civil.minute, 30);
    EXPECT_EQ(civil.second, 0);
    EXPECT_EQ(civil.zone.offset, 5 * 3600 + 30 * 60);
  }
}

TEST_F(TxServiceTest, SecondDeliveryAddsNothing) {
  auto node = NewNode();
  for (int delivery = 0; delivery < 2; ++delivery) {
    int64_t errors = kronel::Stats.Error.Lines();
    node->tx->TestOnlyProcessTx(payment("P", 0));
    // Each copy after the first is refused once per table.
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, delivery == 0 ? 0 : 2);
  }
  for (const auto& who : {A, B}) {
    auto rows = node->Rows(who);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
  }
}

TEST_F(TxServiceTest, UnusableDateWritesNoRowAndLogsOneErrorWithTheHash) {
  struct Case {
    const char* name;
    json::value date;  // null: no "date" member
    std::string line;  // the error line's text after the header
  };
  const Case cases[] = {
      {"missing", nullptr, "transaction HBAD: \"date\" is missing; no payment row written"},
      {"text", "0", "transaction HBAD: \"date\" is string, not number; no payment row written"},
      {"boolean", true, "transaction HBAD: \"date\" is bool, not number; no payment row written"},
      {"object", json::object{{"n", 1}},
       "transaction HBAD: \"date\" is object, not number; no payment row written"},
      {"not a number", std::nan(""),
       "transaction HBAD: \"date\" NaN is out of range; no payment row written"},
      {"too large", 1e300,
       "transaction HBAD: \"date\" 1e+300 is out of range; no payment row written"},
      {"too small", -1e300,
       "transaction HBAD: \"date\" -1e+300 is out of range; no payment row written"},
      // Past the whole seconds a float counts.
      {"one past the latest", int64_t{9007199254740993},
       "transaction HBAD: \"date\" 9007199254740993 is out of range; no payment row written"},
      {"next float past the latest", 9007199254740994.0,
       "transaction HBAD: \"date\" 9.007199254740994e+15 is out of range; no payment row written"},
      {"next float before the earliest", -9007199254740994.0,
       "transaction HBAD: \"date\" -9.007199254740994e+15 is out of range; no payment row written"},
      {"beyond 64 bits", INT64_MAX,
       "transaction HBAD: \"date\" 9223372036854775807 is out of range; no payment row written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = NewNode();
    json::object tx = with(payment("HBAD", 0), {{"date", nullptr}});
    if (!c.date.is_null()) tx["date"] = c.date;
    int64_t errors = kronel::Stats.Error.Lines();
    ::testing::internal::CaptureStderr();
    node->tx->TestOnlyProcessTx(tx);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 1);
    EXPECT_TRUE(logged.ends_with("] " + c.line + "\n")) << logged;
    EXPECT_FALSE(node->Rows(A).has_value());
    EXPECT_FALSE(node->Rows(B).has_value());
  }
}

TEST_F(TxServiceTest, QueueHoldsThreadCountSquaredTransactions) {
  struct Case {
    int64_t threadCount;
    size_t capacity;
  };
  // Not positive: a hand-over queue, which holds nothing while no task takes.
  const Case cases[] = {{8, 64}, {3, 9}, {1, 1}, {0, 0}, {-2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threadCount);
    auto node = NewNode(c.threadCount);
    TxQueue* q = node->tx->ReceiveChannel();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Cap(), c.capacity);
    // Before Start nothing takes from the queue: it fills up to its capacity.
    for (size_t i = 0; i < c.capacity; ++i) {
      ASSERT_TRUE(q->TryPut(payment("H" + std::to_string(i), 0)));
    }
    auto full = q->TryPut(payment("HFULL", 0));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().Is(common::kChanNotReady));
  }
  // A count whose square does not fit gives a queue as large as one can be.
  for (int64_t threadCount : {int64_t{1} << 32, INT64_MAX}) {
    EXPECT_EQ(NewNode(threadCount)->tx->ReceiveChannel()->Cap(), SIZE_MAX) << threadCount;
  }
}

// Polls `done` until it holds or a generous time has passed.
template <typename Done>
bool eventually(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(TxServiceTest, TasksTakeFromTheQueueUntilTheServiceEnds) {
  auto node = NewNode(2);
  TxService& svc = *node->tx;
  TxQueue* q = svc.ReceiveChannel();
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->Cap(), 4u);
  // (a) Queued before Start: four fill the queue.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q->TryPut(payment("H" + std::to_string(i), i)));
  ASSERT_FALSE(q->TryPut(payment("H4", 4)));
  // (b) Start drains it; Close stops nothing, so later transactions are still written.
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(svc.Start());  // a second Start starts nothing more
  EXPECT_TRUE(svc.Close());
  for (int i = 4; i < 10; ++i) ASSERT_TRUE(q->Put(payment("H" + std::to_string(i), i)));
  auto tableSize = [&](const std::string& who) {
    auto rows = node->Rows(who);
    return rows ? rows->size() : 0;
  };
  ASSERT_TRUE(eventually([&] { return tableSize(A) == 10 && tableSize(B) == 10; }));
  // (c) Copies of written transactions add nothing; each is refused once per table.
  int64_t errors = kronel::Stats.Error.Lines();
  ASSERT_TRUE(q->Put(payment("H0", 0)));
  ASSERT_TRUE(q->Put(payment("H9", 9)));
  ASSERT_TRUE(eventually([&] { return kronel::Stats.Error.Lines() - errors >= 4; }));
  for (const auto& who : {A, B}) {
    auto rows = node->Rows(who);
    ASSERT_TRUE(rows.has_value());
    std::vector<Written> want;
    for (int i = 0; i < 10; ++i) {
      want.push_back({A, B, "Payment", "H" + std::to_string(i), "1000", 946684800 + i});
    }
    EXPECT_EQ(*rows, want);
  }
  EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 4);
}

TEST_F(TxServiceTest, DestroyingTheServiceFinishesTheTransactionInHand) {
  auto node = NewNode(8);
  TxQueue* q = node->tx->ReceiveChannel();
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(node->tx->Start());
  // (a) As many transactions as the queue holds, so none of these puts waits; (b) once the first
  // rows are there, the service ends while others are queued or in hand; (c) a transaction in hand
  // was finished: whatever is in the sender's table is in the receiver's too, each once.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q->Put(payment("H" + std::to_string(i), i)));
  ASSERT_TRUE(eventually([&] {
    auto rows = node->Rows(A);
    return rows && !rows->empty();
  }));
  node->tx.reset();
  std::set<std::string> inA, inB;
  for (auto [who, seen] : {std::pair{A, &inA}, std::pair{B, &inB}}) {
    auto rows = node->Rows(who);
    ASSERT_TRUE(rows.has_value());
    for (const auto& r : *rows) EXPECT_TRUE(seen->insert(r.hash).second) << r.hash;
  }
  EXPECT_LE(inA.size(), 64u);
  EXPECT_EQ(inA, inB);
}

// A transaction whose rows could not be written because the payment database had closed (the node
// is stopping) is not reported processed: the pipeline would otherwise store its ledger, and the
// next start would never hand those rows over again.
TEST_F(TxServiceTest, RowsRefusedByAClosedDatabaseAreNotReportedProcessed) {
  auto node = NewNode(1);
  Reported reported(*node->tx);
  auto reportedNow = [&] { return reported.Now(); };
  TxQueue* q = node->tx->ReceiveChannel();
  ASSERT_TRUE(node->tx->Start());
  ASSERT_TRUE(q->Put(payment("H0", 0)));
  ASSERT_TRUE(eventually([&] { return reportedNow().size() == 1; }));

  ASSERT_TRUE(node->sql.Close());
  int64_t errors = kronel::Stats.Error.Lines();
  ASSERT_TRUE(q->Put(payment("H1", 1)));
  // Both of its inserts have failed (and been logged) once two error lines are there; destroying
  // the service then waits for the task to finish with it.
  ASSERT_TRUE(eventually([&] { return kronel::Stats.Error.Lines() - errors >= 2; }));
  node->tx.reset();
  EXPECT_EQ(reportedNow(), std::vector<std::string>{"H0"});
}

// Every transaction taken is reported processed whatever became of its rows: one without a usable
// date, one whose rows the hash index refuses, one whose second row has no table address.
TEST_F(TxServiceTest, TransactionsWithoutRowsAreReportedProcessedToo) {
  auto node = NewNode(2);
  Reported reported(*node->tx);
  // Two tasks process at once: the order of their reports is theirs.
  auto reportedNow = [&] {
    auto hashes = reported.Now();
    return std::multiset<std::string>(hashes.begin(), hashes.end());
  };
  TxQueue* q = node->tx->ReceiveChannel();
  ASSERT_TRUE(node->tx->Start());
  ASSERT_TRUE(q->Put(payment("H0", 0)));
  ASSERT_TRUE(eventually([&] { return reportedNow().size() == 1; }));
  ASSERT_TRUE(q->Put(payment("H0", 0)));
  ASSERT_TRUE(q->Put(with(payment("HBAD", 0), {{"date", "soon"}})));
  ASSERT_TRUE(q->Put(with(payment("HNOWHERE", 1), {{"Destination", ""}})));
  ASSERT_TRUE(eventually([&] { return reportedNow().size() == 4; }));
  EXPECT_EQ(reportedNow(), (std::multiset<std::string>{"H0", "H0", "HBAD", "HNOWHERE"}));
}

// A count of no tasks still starts one processing task.
TEST_F(TxServiceTest, NoThreadCountStillProcesses) {
  auto node = NewNode(0);
  TxQueue* q = node->tx->ReceiveChannel();
  ASSERT_TRUE(node->tx->Start());
  ASSERT_TRUE(q->Put(payment("H0", 0)));
  ASSERT_TRUE(eventually([&] {
    auto rows = node->Rows(B);
    return rows && rows->size() == 1;
  }));
}

TEST_F(TxServiceTest, StartBeforeInitFails) {
  auto node = NewNode();
  TxService fresh(node->sql);
  EXPECT_EQ(fresh.ReceiveChannel(), nullptr);
  auto started = fresh.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "transaction service not initialised");
}

}  // namespace
}  // namespace syncnode::tx
