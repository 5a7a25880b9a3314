#include "syncnode/sync/stages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/json/json.h"
#include "syncnode/sync/store_test_fixture.h"

namespace syncnode::sync {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

json::object parse(std::string_view text) {
  return common::json::Parse(text).value().get_object();
}

std::string marshal(const json::object& obj) {
  return common::json::Marshal(obj).value_or("<unencodable>");
}

// Everything a queue held when it was closed, in order.
std::vector<std::string> drain(common::Chan<json::object>& q) {
  std::vector<std::string> out;
  while (auto item = q.Take()) out.push_back(marshal(*item));
  return out;
}

using StagesTest = testing::StoreTest;

TEST_F(StagesTest, BlockSaverStoresEachLedgerAndPassesItOn) {
  LedgerQueue ordered(2), out(8);
  std::thread saver([&] { SaveBlocks(kv_, ordered, out); });
  const std::string l7 =
      R"({"ledger":{"transactions":["A","B"]},"ledger_hash":"H7","ledger_index":7})";
  const std::string bad = R"({"ledger_hash":5,"ledger_index":8})";
  ASSERT_TRUE(ordered.Put(parse(l7)));
  ASSERT_TRUE(ordered.Put(parse(bad)));
  ordered.Close();
  saver.join();
  out.Close();
  // A ledger that could not be stored still goes on.
  EXPECT_EQ(drain(out), (std::vector<std::string>{l7, bad}));
  EXPECT_EQ(marshal(kv_.GetBlockByIndex("7").value_or(json::object())), l7);
  EXPECT_EQ(kv_.GetState().CurrentBlock(), 7u);
}

TEST_F(StagesTest, TransactionSaverStoresMetaApart) {
  TxQueue returned(0), out(8);
  std::thread saver([&] { SaveTransactions(kv_, returned, out); });
  ASSERT_TRUE(returned.Put(parse(
      R"({"hash":"T1","Fee":"10","ledger_hash":"H7","meta":{"TransactionResult":"tesSUCCESS"}})")));
  returned.Close();
  saver.join();
  out.Close();
  const std::string handed = R"({"Fee":"10","hash":"T1","ledger_hash":"H7"})";
  EXPECT_EQ(drain(out), std::vector<std::string>{handed});
  EXPECT_EQ(marshal(kv_.GetTransactionByHash("T1").value_or(json::object())), handed);
  EXPECT_EQ(marshal(kv_.GetTransactionReceiptByHash("T1").value_or(json::object())),
            R"({"TransactionResult":"tesSUCCESS","hash":"T1"})");
}

// A ledger is stored only once every transaction queued for it has been stored: (a) two
// transactions of H7 are outstanding; (b) the block saver, stopped while it waits, stores nothing;
// (c) the transaction saver stores both; (d) now the block saver stores H7.
TEST_F(StagesTest, LedgerWaitsForItsTransactions) {
  const std::string l7 =
      R"({"ledger":{"transactions":["A","B"]},"ledger_hash":"H7","ledger_index":7})";
  TxTracker tracker;
  tracker.Add("H7");
  tracker.Add("H7");
  tracker.Add("H8");

  LedgerQueue ordered(2), out(2);
  ASSERT_TRUE(ordered.Put(parse(l7)));
  std::stop_source stopped;
  stopped.request_stop();
  SaveBlocks(kv_, ordered, out, &tracker, stopped.get_token());
  EXPECT_FALSE(kv_.FindBlock(uint64_t{7}));
  EXPECT_EQ(out.Len(), 0u);

  TxQueue returned(4), saved(4);
  ASSERT_TRUE(returned.Put(parse(R"({"hash":"A","ledger_hash":"H7","meta":{}})")));
  ASSERT_TRUE(returned.Put(parse(R"({"hash":"B","ledger_hash":"H7","meta":{}})")));
  returned.Close();
  SaveTransactions(kv_, returned, saved, &tracker);
  EXPECT_TRUE(tracker.Wait("H7", stopped.get_token()));
  EXPECT_FALSE(tracker.Wait("H8", stopped.get_token()));

  ASSERT_TRUE(ordered.Put(parse(l7)));
  ordered.Close();
  SaveBlocks(kv_, ordered, out, &tracker, stopped.get_token());
  EXPECT_TRUE(kv_.FindBlock(uint64_t{7}));
  EXPECT_TRUE(kv_.GetTransactionByHash("B"));
}

TEST(FanOut, EveryConsumerGetsEveryItemInOrder) {
  common::Chan<json::object> in(1), a(4), b(4);
  std::thread fan([&] { FanOut(in, {&a, &b}); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(in.Put(json::object{{"n", i}}));
  in.Close();
  fan.join();
  a.Close();
  b.Close();
  const std::vector<std::string> want = {R"({"n":0})", R"({"n":1})", R"({"n":2})"};
  EXPECT_EQ(drain(a), want);
  EXPECT_EQ(drain(b), want);

  // With no consumer the items are dropped and the task still ends.
  common::Chan<json::object> alone(0);
  std::thread none([&] { FanOut(alone, {}); });
  ASSERT_TRUE(alone.Put(json::object{{"n", 9}}));
  alone.Close();
  none.join();
}

}  // namespace
}  // namespace syncnode::sync
