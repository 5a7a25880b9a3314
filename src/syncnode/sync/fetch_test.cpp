#include "syncnode/sync/fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/json/json.h"
#include "syncnode/sync/orderer.h"
#include "syncnode/sync/store_test_fixture.h"

namespace syncnode::sync {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A chain of ledgers "H<n>", each naming transactions, with requests that can be made to fail.
class TestChain : public ChainSource {
 public:
  int64_t latest = 0;
  std::map<uint64_t, json::object> ledgers;
  std::set<std::string> missingTx;
  std::set<std::string> unansweredTx;  // requests that get no reply (time-out, stopping)
  std::map<std::string, json::object> wrong;  // by selector or hash: the answer given instead
  std::vector<std::string> asked;

  void AddLedger(uint64_t n, std::vector<std::string> txs) {
    json::array list;
    for (auto& t : txs) list.emplace_back(t);
    ledgers[n] = json::object{{"ledger_hash", "H" + std::to_string(n)},
                              {"ledger_index", static_cast<double>(n)},
                              {"ledger", json::object{{"transactions", std::move(list)}}}};
  }

  common::Result<int64_t> LatestClosed() override { return latest; }
  common::Result<std::optional<json::object>> Ledger(const Selector& s) override {
    asked.push_back(std::holds_alternative<uint64_t>(s) ? std::to_string(std::get<uint64_t>(s))
                                                        : std::get<std::string>(s));
    if (auto it = wrong.find(asked.back()); it != wrong.end()) return it->second;
    if (auto* n = std::get_if<uint64_t>(&s); n && ledgers.contains(*n)) return ledgers[*n];
    return std::optional<json::object>();
  }
  common::Result<std::optional<json::object>> Transaction(std::string_view hash) override {
    asked.emplace_back(hash);
    if (missingTx.contains(std::string(hash))) return std::optional<json::object>();
    if (unansweredTx.contains(std::string(hash))) return common::Fail("request timed out");
    if (auto it = wrong.find(std::string(hash)); it != wrong.end()) return it->second;
    return json::object{{"hash", hash}, {"meta", json::object{{"n", 1}}}};
  }
};

std::vector<std::string> drainSelectors(common::Chan<Selector>& q) {
  q.Close();
  std::vector<std::string> out;
  while (auto s = q.Take()) out.push_back(std::to_string(std::get<uint64_t>(*s)));
  return out;
}

std::vector<std::string> drain(common::Chan<json::object>& q) {
  q.Close();
  std::vector<std::string> out;
  while (auto item = q.Take()) out.push_back(common::json::Marshal(*item).value_or(""));
  return out;
}

using S = std::vector<std::string>;

// The poller's lag is signed: a store ahead of the chain queues nothing and counts as in step.
TEST(CheckBlock, QueuesUpToTheLatestMinusOne) {
  struct Case {
    uint64_t counter;
    int64_t latest;
    S queued;
    bool syncing;
    int64_t pause;
    uint64_t counterAfter;
  } cases[] = {
      {50, 53, {"50", "51", "52"}, false, 32, 53},
      {60, 53, {}, false, 32, 60},
      {10, 15, {"10", "11", "12", "13", "14"}, false, 32, 15},
      {10, 16, {"10", "11", "12", "13", "14", "15"}, true, 0, 16},
      {0, -1, {}, false, 32, 0},
      {0, 1, {"0"}, false, 32, 1},
  };
  for (const Case& c : cases) {
    TestChain chain;
    chain.latest = c.latest;
    kv::SyncState state;
    common::Chan<Selector> blocks(16);
    std::atomic<int64_t> pause{-7};
    uint64_t counter = c.counter;
    ASSERT_TRUE(CheckBlock(chain, state, counter, blocks, pause));
    EXPECT_EQ(drainSelectors(blocks), c.queued) << c.counter << " " << c.latest;
    EXPECT_EQ(state.Syncing(), c.syncing) << c.counter << " " << c.latest;
    EXPECT_EQ(pause.load(), c.pause);
    EXPECT_EQ(counter, c.counterAfter);
    EXPECT_EQ(state.HighestBlock(), c.latest > 0 ? static_cast<uint64_t>(c.latest) : 0u);
  }
}

class FetchTest : public testing::StoreTest {
 protected:
  TestChain chain_;
  TxQueue txs_{16};
  LedgerQueue ledgers_{16};
};

// Transactions go ahead of their ledger, with its hash; one the chain does not return is left out.
TEST_F(FetchTest, LedgerAndItsTransactions) {
  chain_.AddLedger(7, {"T1", "T2", "T3"});
  chain_.missingTx.insert("T2");
  FindAndGetBlock(kv_, chain_, Selector(uint64_t{7}), txs_, ledgers_);
  EXPECT_EQ(chain_.asked, (S{"7", "T1", "T2", "T3"}));
  EXPECT_EQ(drain(txs_), (S{R"({"hash":"T1","ledger_hash":"H7","meta":{"n":1}})",
                            R"({"hash":"T3","ledger_hash":"H7","meta":{"n":1}})"}));
  EXPECT_EQ(
      drain(ledgers_),
      S{R"({"ledger":{"transactions":["T1","T2","T3"]},"ledger_hash":"H7","ledger_index":7})"});
}

// A transaction request that got no reply says nothing about the transaction: its ledger goes
// back as not returned, so that it is fetched again whole rather than stored without that
// transaction. The transaction queued before it goes on as usual.
TEST_F(FetchTest, UnansweredTransactionReturnsTheLedgerAsPlaceholder) {
  chain_.AddLedger(7, {"T1", "T2", "T3"});
  chain_.unansweredTx.insert("T2");
  FindAndGetBlock(kv_, chain_, Selector(uint64_t{7}), txs_, ledgers_);
  EXPECT_EQ(chain_.asked, (S{"7", "T1", "T2"}));
  EXPECT_EQ(drain(txs_), S{R"({"hash":"T1","ledger_hash":"H7","meta":{"n":1}})"});
  EXPECT_EQ(drain(ledgers_), S{common::json::Marshal(NumberPlaceholder(7)).value()});
}

// A reply that is not what was asked for (another ledger's number or hash, another transaction,
// or none named) goes back as not returned, so it is asked for again instead of being stored in
// its place; a hash in the other letter case is the same hash.
TEST_F(FetchTest, AnswersForSomethingElseAreNotReturned) {
  chain_.AddLedger(7, {"T1", "t2"});
  chain_.AddLedger(8, {});
  json::object unnumbered = chain_.ledgers[7];
  unnumbered.erase("ledger_index");
  const json::object tx9{{"hash", "T9"}, {"meta", json::object{{"n", 1}}}};
  const std::string ledger7 =
      R"({"ledger":{"transactions":["T1","t2"]},"ledger_hash":"H7","ledger_index":7})";
  struct Case {
    const char* name;
    Selector asked;
    std::map<std::string, json::object> wrong;
    S txs;
    std::string ledger;
  } cases[] = {
      {"ledger 7 answered by 8", uint64_t{7}, {{"7", chain_.ledgers[8]}}, {}, ""},
      {"ledger 7 answered without a number", uint64_t{7}, {{"7", unnumbered}}, {}, ""},
      {"hash H7 answered by H8", std::string("H7"), {{"H7", chain_.ledgers[8]}}, {}, ""},
      {"t2 answered by T9",
       uint64_t{7},
       {{"t2", tx9}},
       {R"({"hash":"T1","ledger_hash":"H7","meta":{"n":1}})"},
       ""},
      {"t2 answered without a hash",
       uint64_t{7},
       {{"t2", {{"meta", json::object{}}}}},
       {R"({"hash":"T1","ledger_hash":"H7","meta":{"n":1}})"},
       ""},
      {"hash h7 answered by H7",
       std::string("h7"),
       {{"h7", chain_.ledgers[7]}},
       {R"({"hash":"T1","ledger_hash":"H7","meta":{"n":1}})",
        R"({"hash":"t2","ledger_hash":"H7","meta":{"n":1}})"},
       ledger7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_.wrong = c.wrong;
    TxQueue txs(16);
    LedgerQueue ledgers(16);
    FindAndGetBlock(kv_, chain_, c.asked, txs, ledgers);
    EXPECT_EQ(drain(txs), c.txs);
    std::string placeholder =
        common::json::Marshal(std::holds_alternative<uint64_t>(c.asked)
                                  ? NumberPlaceholder(std::get<uint64_t>(c.asked))
                                  : HashPlaceholder(std::get<std::string>(c.asked)))
            .value();
    EXPECT_EQ(drain(ledgers), S{c.ledger.empty() ? placeholder : c.ledger});
  }
}

// Each transaction queued is outstanding for its ledger, once for the store and once for each
// acknowledging consumer, so the ledger waits for all of them; one dropped on a closed queue is
// done at once for all of them.
TEST_F(FetchTest, QueuedTransactionsHoldTheirLedger) {
  std::stop_source stopped;
  stopped.request_stop();
  TxTracker tracker;
  tracker.SetUnitsPerTx(2);
  chain_.AddLedger(7, {"T1", "T2"});
  FindAndGetBlock(kv_, chain_, Selector(uint64_t{7}), txs_, ledgers_, &tracker);
  for (int units = 0; units < 3; ++units) {
    EXPECT_FALSE(tracker.Wait("H7", stopped.get_token())) << units;
    tracker.Done("H7");
  }
  tracker.Done("H7");
  EXPECT_TRUE(tracker.Wait("H7", stopped.get_token()));

  chain_.AddLedger(8, {"T3"});
  txs_.Close();
  FindAndGetBlock(kv_, chain_, Selector(uint64_t{8}), txs_, ledgers_, &tracker);
  EXPECT_TRUE(tracker.Wait("H8", stopped.get_token()));
  EXPECT_EQ(drain(txs_).size(), 2u);
}

TEST_F(FetchTest, StoredLedgersAreSkippedAndFailuresBecomePlaceholders) {
  ASSERT_TRUE(kv_.InsertBlock(json::object{{"ledger_hash", "H3"}, {"ledger_index", 3.0}}, 3));
  FindAndGetBlock(kv_, chain_, Selector(uint64_t{3}), txs_, ledgers_);
  FindAndGetBlock(kv_, chain_, Selector(std::string("H3")), txs_, ledgers_);
  EXPECT_TRUE(chain_.asked.empty());

  FindAndGetBlock(kv_, chain_, Selector(uint64_t{4}), txs_, ledgers_);
  FindAndGetBlock(kv_, chain_, Selector(std::string("H9")), txs_, ledgers_);
  EXPECT_EQ(drain(txs_), S{});
  EXPECT_EQ(drain(ledgers_), (S{common::json::Marshal(NumberPlaceholder(4)).value(),
                                common::json::Marshal(HashPlaceholder("H9")).value()}));
  EXPECT_EQ(common::json::Marshal(NumberPlaceholder(4)).value(),
            R"({"ledger":{"parent_hash":")" + kZeroHash +
                R"(","transactions":[]},"ledger_hash":")" + kZeroHash + R"(","ledger_index":4})");
}

}  // namespace
}  // namespace syncnode::sync
