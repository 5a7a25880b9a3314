#include "syncnode/sync/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/json/json.h"
#include "syncnode/sync/orderer.h"
#include "syncnode/sync/request_source.h"
#include "syncnode/sync/store_test_fixture.h"

namespace syncnode::sync {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A linked chain 1..latest (ledger 0 is never returned: it stands as the placeholder), two
// transactions per ledger; chosen ledger fetches fail a number of times.
class LinkedChain : public ChainSource {
 public:
  explicit LinkedChain(int64_t latest) : latest_(latest) {}

  void FailLedger(uint64_t n, int times) {
    std::lock_guard lock(mu_);
    failures_[n] = times;
  }
  std::string Hash(uint64_t n) const { return n == 0 ? kZeroHash : "H" + std::to_string(n); }

  common::Result<int64_t> LatestClosed() override { return latest_; }
  common::Result<std::optional<json::object>> Ledger(const Selector& s) override {
    const uint64_t* n = std::get_if<uint64_t>(&s);
    if (n == nullptr || *n == 0 || static_cast<int64_t>(*n) > latest_) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      if (failures_[*n] > 0) {
        failures_[*n]--;
        return std::nullopt;
      }
    }
    std::string t = "T" + std::to_string(*n);
    return json::object{{"ledger_hash", Hash(*n)},
                        {"ledger_index", static_cast<double>(*n)},
                        {"ledger", json::object{{"parent_hash", Hash(*n - 1)},
                                                {"transactions", json::array{t + "a", t + "b"}}}}};
  }
  // The first `times` requests for transaction `hash` get no reply (a time-out).
  void LoseTx(std::string hash, int times) {
    std::lock_guard lock(mu_);
    lostTx_[std::move(hash)] = times;
  }

  common::Result<std::optional<json::object>> Transaction(std::string_view hash) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = lostTx_.find(std::string(hash)); it != lostTx_.end() && it->second > 0) {
        it->second--;
        return common::Fail("request timed out");
      }
    }
    return json::object{{"hash", hash}, {"meta", json::object{{"TransactionIndex", 0}}}};
  }

 private:
  const int64_t latest_;
  std::mutex mu_;
  std::map<uint64_t, int> failures_;     // guarded by mu_
  std::map<std::string, int> lostTx_;    // guarded by mu_
};

class PipelineTest : public testing::StoreTest {
 protected:
  // Runs the pipeline until ledger `last` has been saved, then `beforeClose`; the ledger numbers
  // in saving order.
  std::vector<int64_t> SyncTo(ChainSource& chain, PipelineOptions options, int64_t last,
                              const std::function<void()>& beforeClose = {}) {
    LedgerQueue saved(1024);
    TxQueue txs(4096);
    Pipeline p(kv_, chain, options);
    p.AddBlockReceiveChannel(&saved);
    p.AddTxReceiveChannel(&txs);
    p.Start();
    std::vector<int64_t> order;
    while (order.empty() || order.back() < last) {
      auto b = saved.TakeFor(std::chrono::seconds(120));
      if (!b) break;
      order.push_back(common::json::ToInt64(b->at("ledger_index")).value_or(-1));
    }
    if (beforeClose) beforeClose();
    p.Close();
    return order;
  }
};

std::vector<int64_t> upTo(int64_t last) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i <= last; ++i) v.push_back(i);
  return v;
}

PipelineOptions options(int64_t threads) {
  return PipelineOptions{.ThreadCount = threads,
                         .VerifyEnabled = true,
                         .InStepPause = std::chrono::hours(1),
                         .RetryBackoff = std::chrono::milliseconds(1)};
}

// An empty store catches up to the chain: ledgers saved in order (0 as the placeholder), with
// every transaction and its metadata; also with hand-over queues (thread_count 0).
TEST_F(PipelineTest, EmptyStoreCatchesUp) {
  for (int64_t threads : {8, 0}) {
    ASSERT_TRUE(kv_.Close());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(kv_.Init(params_));
    LinkedChain chain(100);
    EXPECT_EQ(SyncTo(chain, options(threads), 99), upTo(99)) << threads;
    EXPECT_EQ(kv_.GetState().CurrentBlock(), 99u);
    EXPECT_EQ(kv_.GetState().HighestBlock(), 100u);
    EXPECT_EQ(kv_.GetBlockHashByIndex("0").value_or(""), kZeroHash);
    EXPECT_EQ(kv_.GetBlockHashByIndex("99").value_or(""), "H99");
    for (int n : {1, 50, 99}) {
      std::string t = "T" + std::to_string(n) + "b";
      EXPECT_EQ(kv_.GetTransactionByHash(t).value_or(json::object())["ledger_hash"],
                json::value("H" + std::to_string(n)));
      EXPECT_TRUE(kv_.GetTransactionReceiptByHash(t).has_value()) << t;
    }
  }
}

// One failed fetch mid-chain is fetched again; the chain heals without a restart.
TEST_F(PipelineTest, FailedFetchHeals) {
  LinkedChain chain(60);
  chain.FailLedger(30, 2);
  EXPECT_EQ(SyncTo(chain, options(4), 59), upTo(59));
  EXPECT_EQ(kv_.GetBlockHashByIndex("30").value_or(""), "H30");
}

// A long run keeps no fetch-again count for a ledger it has released, however many needed one.
TEST_F(PipelineTest, ReleasedLedgersLeaveNoFetchAgainCount) {
  LinkedChain chain(60);
  for (uint64_t n = 10; n < 50; ++n) chain.FailLedger(n, 1 + n % 2);
  LedgerQueue saved(1024);
  Pipeline p(kv_, chain, options(4));
  p.AddBlockReceiveChannel(&saved);
  p.Start();
  int64_t last = -1;
  while (last < 59) {
    auto b = saved.TakeFor(std::chrono::seconds(120));
    ASSERT_TRUE(b) << "stuck after ledger " << last;
    last = common::json::ToInt64(b->at("ledger_index")).value_or(-1);
  }
  // Ledger 59 was released after every failed one, and each count was made before its ledger's
  // second fetch, so before that ledger's release.
  EXPECT_EQ(p.TestOnlyAttemptsKept(), 0u);
  p.Close();
  EXPECT_EQ(kv_.GetBlockHashByIndex("49").value_or(""), "H49");
}

// A transaction request that times out mid-chain does not cost the transaction: its ledger is
// fetched again and stored with every transaction it names.
TEST_F(PipelineTest, UnansweredTransactionIsFetchedAgain) {
  LinkedChain chain(40);
  chain.LoseTx("T20b", 2);
  EXPECT_EQ(SyncTo(chain, options(4), 39), upTo(39));
  for (std::string t : {"T19b", "T20a", "T20b", "T21a"}) {
    EXPECT_TRUE(kv_.GetTransactionByHash(t).has_value()) << t;
    EXPECT_TRUE(kv_.GetTransactionReceiptByHash(t).has_value()) << t;
  }
}

// A restart goes on from the stored ledger and fetches only what is missing.
TEST_F(PipelineTest, RestartGoesOnFromTheStore) {
  LinkedChain first(20);
  ASSERT_EQ(SyncTo(first, options(4), 19), upTo(19));
  ASSERT_TRUE(kv_.Close());
  ASSERT_TRUE(kv_.Init(params_));
  EXPECT_EQ(kv_.GetState().StartingBlock(), 19u);
  LinkedChain longer(30);
  std::vector<int64_t> want;
  for (int64_t i = 20; i <= 29; ++i) want.push_back(i);
  EXPECT_EQ(SyncTo(longer, options(4), 29), want);
}

// A crash between a ledger's write and the state's leaves ledger 20 stored while CurrentBlock
// names 19; the restart skips the stored ledger and the orderer goes on after it.
TEST_F(PipelineTest, RestartAfterACrashBetweenLedgerAndState) {
  LinkedChain first(21);
  ASSERT_EQ(SyncTo(first, options(4), 20), upTo(20));
  kv_.GetState().SetCurrentBlock(19);
  ASSERT_TRUE(kv_.SaveStateToDB());
  ASSERT_TRUE(kv_.Close());
  ASSERT_TRUE(kv_.Init(params_));
  ASSERT_EQ(kv_.GetState().StartingBlock(), 19u);
  {
    // The state names ledger 20 as soon as the orderer has started after it, before anything
    // new is saved (nothing is: the chain holds no ledger the poller queues past 20).
    LinkedChain same(21);
    Pipeline p(kv_, same, options(4));
    p.Start();
    p.Close();
    EXPECT_EQ(kv_.GetState().CurrentBlock(), 20u);
  }
  LinkedChain longer(30);
  std::vector<int64_t> want;
  for (int64_t i = 21; i <= 29; ++i) want.push_back(i);
  EXPECT_EQ(SyncTo(longer, options(4), 29), want);
  EXPECT_EQ(kv_.GetState().CurrentBlock(), 29u);
}

// An acknowledging consumer whose queue is closed never gets the transactions and so reports none:
// they count as processed for it, and every ledger is stored all the same.
TEST_F(PipelineTest, ClosedAcknowledgingConsumerHoldsNoLedger) {
  LinkedChain chain(10);
  LedgerQueue saved(1024);
  TxQueue closed(16), open(4096);
  closed.Close();
  Pipeline p(kv_, chain, options(4));
  p.AddBlockReceiveChannel(&saved);
  p.AddTxReceiveChannel(&closed, true);
  p.AddTxReceiveChannel(&open);
  p.Start();
  std::vector<int64_t> order;
  while (order.empty() || order.back() < 9) {
    auto b = saved.TakeFor(std::chrono::seconds(120));
    ASSERT_TRUE(b) << "stuck after ledger " << (order.empty() ? -1 : order.back());
    order.push_back(common::json::ToInt64(b->at("ledger_index")).value_or(-1));
  }
  p.Close();
  EXPECT_EQ(order, upTo(9));
  EXPECT_EQ(kv_.GetBlockHashByIndex("9").value_or(""), "H9");
}

// A chain source that answers the first "ledger_closed" and no later one, as the "sync" channel
// does once the node is stopping.
class FailsAfterFirstPoll : public LinkedChain {
 public:
  using LinkedChain::LinkedChain;
  common::Result<int64_t> LatestClosed() override {
    if (polls_.fetch_add(1) == 0) return LinkedChain::LatestClosed();
    return common::Fail(kSourceStopped.Wrap("ledger_closed"));
  }
  int Polls() const { return polls_.load(); }

 private:
  std::atomic<int> polls_{0};
};

// A failed poll while catching up is not repeated at once: the poller waits its back-off (here
// longer than the test) instead of spinning on a channel that answers nothing, logging each time.
TEST_F(PipelineTest, FailedPollIsNotRepeatedAtOnce) {
  FailsAfterFirstPoll chain(40);
  PipelineOptions o = options(4);
  o.RetryBackoff = std::chrono::hours(1);
  int polls = 0;
  // The first poll finds the store 40 behind: catching up, so the second poll follows at once.
  auto order = SyncTo(chain, o, 39, [&] {
    for (int i = 0; i < 120'000 && chain.Polls() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // However long this takes, a poller in its back-off never polls a third time; a spinning one
    // is thousands of polls further on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    polls = chain.Polls();
  });
  EXPECT_EQ(order, upTo(39));
  EXPECT_TRUE(kv_.GetState().Syncing());
  EXPECT_EQ(polls, 2);
}

}  // namespace
}  // namespace syncnode::sync
