#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tarsk/db.h"
#include "tarsk/test_store.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using testing::Str;

class BatchTest : public testing::TempStore {
 protected:
  DB& openBatching(int size, std::chrono::nanoseconds delay) {
    DB& db = open();
    db.MaxBatchSize = size;
    db.MaxBatchDelay = delay;
    EXPECT_TRUE(db.Update([](Tx& tx) -> common::Status {
      TRY(tx.CreateBucket("b"));
      return common::Ok();
    }));
    return db;
  }
  uint64_t txid() { return db_->TestOnlyMeta()->txid; }
  std::string get(std::string_view key) {
    auto tx = begin(false);
    return Str(tx->Bucket("b")->Get(key));
  }
  // Runs fns[i] through Batch on thread i, all at once; returns their results.
  std::vector<common::Status> batchAll(const std::vector<std::function<common::Status(Tx&)>>& fns) {
    std::vector<common::Status> results(fns.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fns.size(); i++) {
      threads.emplace_back([&, i] { results[i] = db_->Batch(fns[i]); });
    }
    for (auto& t : threads) t.join();
    return results;
  }
};

std::function<common::Status(Tx&)> put(std::string key, std::atomic<int>* runs = nullptr) {
  return [key, runs](Tx& tx) -> common::Status {
    if (runs != nullptr) (*runs)++;
    return tx.Bucket("b")->Put(key, "v" + key);
  };
}

// With a delay that never passes, only a full batch runs: the calls share exactly one commit.
TEST_F(BatchTest, ConcurrentCallersShareOneCommit) {
  openBatching(8, 1h);
  uint64_t before = txid();
  std::vector<std::function<common::Status(Tx&)>> fns;
  for (int i = 0; i < 8; i++) fns.push_back(put("k" + std::to_string(i)));
  for (const auto& st : batchAll(fns)) EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(txid(), before + 1);
  for (int i = 0; i < 8; i++) EXPECT_EQ(get("k" + std::to_string(i)), "vk" + std::to_string(i));
  expectConsistent();
}

// (a) One of five calls fails; (b) the first transaction rolls back; (c) the four others run again
// and commit together; (d) the failed call runs alone and gets its own error back, committing
// nothing.
TEST_F(BatchTest, FailingCallDoesNotFailTheOthers) {
  openBatching(5, 1h);
  uint64_t before = txid();
  const auto mine = common::Error::Named("mine");
  std::atomic<int> okRuns = 0, badRuns = 0;
  std::vector<std::function<common::Status(Tx&)>> fns;
  for (int i = 0; i < 4; i++) fns.push_back(put("k" + std::to_string(i), &okRuns));
  fns.insert(fns.begin() + 2, [&](Tx& tx) -> common::Status {
    badRuns++;
    TRY(tx.Bucket("b")->Put("bad", "x"));
    return common::Fail(mine);
  });
  auto results = batchAll(fns);
  for (size_t i = 0; i < results.size(); i++) {
    if (i == 2) {
      ASSERT_FALSE(results[i]);
      EXPECT_TRUE(results[i].error().Is(mine));
    } else {
      EXPECT_TRUE(results[i]) << results[i].error().Message();
    }
  }
  EXPECT_EQ(txid(), before + 1);
  EXPECT_EQ(badRuns, 2);            // in the batch, then alone
  EXPECT_GE(okRuns, 4);             // at least once each in the committed transaction
  EXPECT_EQ(get("bad"), "<null>");  // its transactions rolled back
  for (int i = 0; i < 4; i++) EXPECT_EQ(get("k" + std::to_string(i)), "vk" + std::to_string(i));
  expectConsistent();
}

TEST_F(BatchTest, ThrowingCallBecomesAnError) {
  struct Case {
    std::function<void()> thrower;
    std::string want;
  };
  const Case cases[] = {
      {[] { throw std::string("boom"); }, "panic: boom"},
      {[] { throw "bang"; }, "panic: bang"},
      {[] { throw 42; }, "panic: 42"},
      {[] { throw 42ull; }, "panic: 42"},
      {[] { throw -7ll; }, "panic: -7"},
      {[] { throw 2.5; }, "panic: 2.5"},
      {[] { throw true; }, "panic: true"},
      {[] { throw std::string_view("view"); }, "panic: view"},
      {[] { throw std::runtime_error("runtime"); }, "runtime"},
      {[] { throw common::Error("an error of ours"); }, "an error of ours"},
  };
  openBatching(1, 1h);  // every call runs at once
  for (const Case& c : cases) {
    auto st = db_->Batch([&](Tx& tx) -> common::Status {
      TRY(tx.Bucket("b")->Put("thrown", "x"));
      c.thrower();
      return common::Ok();
    });
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_EQ(get("thrown"), "<null>");
  // The store takes writes after the throws.
  EXPECT_TRUE(db_->Batch(put("after")));
  EXPECT_EQ(get("after"), "vafter");
}

TEST_F(BatchTest, BatchOfOneCommitsEachCall) {
  openBatching(1, 1h);
  uint64_t before = txid();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(db_->Batch(put("k" + std::to_string(i))));
  EXPECT_EQ(txid(), before + 3);
}

// A batch that never fills runs when its timer fires.
TEST_F(BatchTest, TimerRunsAPartialBatch) {
  openBatching(1000, 10ms);
  uint64_t before = txid();
  std::vector<std::function<common::Status(Tx&)>> fns = {put("a"), put("b"), put("c")};
  for (const auto& st : batchAll(fns)) EXPECT_TRUE(st) << st.error().Message();
  EXPECT_GT(txid(), before);
  EXPECT_LE(txid(), before + 3);
  EXPECT_EQ(get("c"), "vc");
}

TEST_F(BatchTest, ReadOnlyStoreRefusesEveryCall) {
  openBatching(2, 1h);
  Options ro;
  ro.ReadOnly = true;
  open(&ro);
  db_->MaxBatchSize = 2;
  db_->MaxBatchDelay = 1h;
  for (const auto& st : batchAll({put("a"), put("b")})) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrDatabaseReadOnly));
  }
}

}  // namespace
}  // namespace tarsk
