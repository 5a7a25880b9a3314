#include "syncnode/sync/stages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/flags.h"
#include "common/format.h"
#include "common/json/json.h"
#include "syncnode/sync/store_test_fixture.h"
#include "tarsk/db.h"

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
  // No hash to store it under: refused alone, not taken for a store fault to try again.
  const std::string noHash = R"({"ledger_index":9})";
  const std::string l10 = R"({"ledger_hash":"H10","ledger_index":10})";
  for (const std::string& b : {l7, bad, noHash, l10}) ASSERT_TRUE(ordered.Put(parse(b)));
  ordered.Close();
  saver.join();
  out.Close();
  // A ledger that could not be stored still goes on.
  EXPECT_EQ(drain(out), (std::vector<std::string>{l7, bad, noHash, l10}));
  EXPECT_EQ(marshal(kv_.GetBlockByIndex("7").value_or(json::object())), l7);
  EXPECT_FALSE(kv_.FindBlock(uint64_t{9}));
  EXPECT_EQ(marshal(kv_.GetBlockByIndex("10").value_or(json::object())), l10);
  EXPECT_EQ(kv_.GetState().CurrentBlock(), 10u);
}

TEST_F(StagesTest, TransactionSaverStoresMetaApart) {
  TxQueue returned(0), out(8);
  std::thread saver([&] { SaveTransactions(kv_, returned, out); });
  ASSERT_TRUE(returned.Put(parse(
      R"({"hash":"T1","Fee":"10","ledger_hash":"H7","meta":{"TransactionResult":"tesSUCCESS"}})")));
  // Without a hash there is no key to store it under; it is left out and still handed on.
  ASSERT_TRUE(returned.Put(parse(R"({"Fee":"11","ledger_hash":"H7","meta":{}})")));
  returned.Close();
  saver.join();
  out.Close();
  const std::string handed = R"({"Fee":"10","hash":"T1","ledger_hash":"H7"})";
  EXPECT_EQ(drain(out), (std::vector<std::string>{handed, R"({"Fee":"11","ledger_hash":"H7"})"}));
  EXPECT_EQ(marshal(kv_.GetTransactionByHash("T1").value_or(json::object())), handed);
  EXPECT_EQ(marshal(kv_.GetTransactionReceiptByHash("T1").value_or(json::object())),
            R"({"TransactionResult":"tesSUCCESS","hash":"T1"})");
}

// A write the store refuses (a flush failed) is tried again until it passes: no ledger is stored
// past one that was not, and no transaction is left out. A saver that is stopping gives up on the
// refused batch and stores nothing after it.
TEST_F(StagesTest, RefusedWritesAreTriedAgain) {
  const std::string l7 = R"({"ledger":{"transactions":["A"]},"ledger_hash":"H7","ledger_index":7})";
  const std::string l8 = R"({"ledger":{"transactions":[]},"ledger_hash":"H8","ledger_index":8})";
  const common::Error full = common::Error::Named("no space left on device");
  for (bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stopping" : "running");
    TearDown();
    SetUp();
    int refusals = 1;
    kv_.TestOnlyBlockDB()->TestOnlySetSync(
        [&]() -> common::Status { return refusals-- > 0 ? common::Fail(full) : common::Ok(); });
    std::stop_source stop;
    if (stopping) stop.request_stop();

    TxTracker tracker;
    tracker.Add("H7");
    TxQueue returned(2), txsOut(2);
    ASSERT_TRUE(returned.Put(parse(R"({"hash":"A","ledger_hash":"H7","meta":{}})")));
    returned.Close();
    SaveTransactions(kv_, returned, txsOut, &tracker, stop.get_token());
    txsOut.Close();
    EXPECT_EQ(kv_.GetTransactionByHash("A").has_value(), !stopping);
    EXPECT_EQ(drain(txsOut).size(), stopping ? 0u : 1u);
    EXPECT_EQ(tracker.Wait("H7", stop.get_token()), !stopping);

    refusals = 1;
    LedgerQueue ordered(2), out(2);
    ASSERT_TRUE(ordered.Put(parse(l7)));
    ASSERT_TRUE(ordered.Put(parse(l8)));
    ordered.Close();
    SaveBlocks(kv_, ordered, out, nullptr, stop.get_token());
    out.Close();
    EXPECT_EQ(kv_.FindBlock(uint64_t{7}), !stopping);
    EXPECT_EQ(kv_.FindBlock(uint64_t{8}), !stopping);
    EXPECT_EQ(kv_.GetState().CurrentBlock(), stopping ? 0u : 8u);
    EXPECT_EQ(drain(out), (stopping ? std::vector<std::string>{} : std::vector{l7, l8}));
  }
}

// A stopping block saver that gave up on a refused batch stores no ledger after it, not even one
// the store would take: a ledger stored past one that is not would never be fetched again.
TEST_F(StagesTest, NothingIsStoredPastABatchGivenUp) {
  const std::string l7 = R"({"ledger":{"transactions":[]},"ledger_hash":"H7","ledger_index":7})";
  const std::string l8 = R"({"ledger":{"transactions":[]},"ledger_hash":"H8","ledger_index":8})";
  std::stop_source stop;
  stop.request_stop();
  LedgerQueue ordered(2), out(2);
  bool refused = false;
  kv_.TestOnlyBlockDB()->TestOnlySetSync([&]() -> common::Status {
    if (refused) return common::Ok();
    refused = true;
    // The first commit holds ledger 7 alone; ledger 8 arrives while its flush fails.
    EXPECT_TRUE(ordered.Put(parse(l8)));
    ordered.Close();
    return common::Fail(common::Error::Named("no space left on device"));
  });
  ASSERT_TRUE(ordered.Put(parse(l7)));
  SaveBlocks(kv_, ordered, out, nullptr, stop.get_token());
  out.Close();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(kv_.FindBlock(uint64_t{7}));
  EXPECT_FALSE(kv_.FindBlock(uint64_t{8}));
  EXPECT_EQ(kv_.GetState().CurrentBlock(), 0u);
  EXPECT_EQ(drain(out), std::vector<std::string>{});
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

// With a consumer that acknowledges, a transaction counts twice: the ledger waits for the store
// and for the consumer's report, in either order; a transaction the fetcher could not queue
// counts as done for both.
TEST_F(StagesTest, LedgerWaitsForAcknowledgingConsumers) {
  std::stop_source stopped;
  stopped.request_stop();
  TxTracker tracker;
  tracker.SetUnitsPerTx(2);
  tracker.Add("H7");
  tracker.Add("H7");
  tracker.Add("H9");

  tracker.Done("H7");  // the first transaction stored
  tracker.Done("H7");  // the second stored
  EXPECT_FALSE(tracker.Wait("H7", stopped.get_token())) << "stored, but not processed";
  tracker.Done("H7");  // the consumer reports one
  EXPECT_FALSE(tracker.Wait("H7", stopped.get_token()));
  tracker.Done("H7");
  EXPECT_TRUE(tracker.Wait("H7", stopped.get_token()));

  tracker.Done("H9", tracker.UnitsPerTx());  // dropped before the saver
  EXPECT_TRUE(tracker.Wait("H9", stopped.get_token()));
}

// A consumer whose queue refuses an item (closed) is reported, by index, so that an acknowledging
// consumer that never got a transaction does not hold its ledger.
TEST(FanOut, RefusedItemsAreReported) {
  common::Chan<json::object> in(2), open(4), closed(4);
  closed.Close();
  std::vector<std::pair<std::string, size_t>> refused;
  std::thread fan([&] {
    FanOut(in, {&open, &closed}, {}, [&](const json::object& o, size_t i) {
      refused.emplace_back(common::json::Marshal(json::value(o)).value_or(""), i);
    });
  });
  ASSERT_TRUE(in.Put(json::object{{"n", 1}}));
  ASSERT_TRUE(in.Put(json::object{{"n", 2}}));
  in.Close();
  fan.join();
  open.Close();
  EXPECT_EQ(drain(open), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(refused,
            (std::vector<std::pair<std::string, size_t>>{{R"({"n":1})", 1}, {R"({"n":2})", 1}}));
}

// An item dropped because the pipeline stops while the consumer's queue is full never reached the
// consumer: it is not reported, so an acknowledging consumer's ledger waits (and is not stored).
TEST(FanOut, ItemsDroppedAtStopAreNotReported) {
  common::Chan<json::object> in(2), full(1);
  ASSERT_TRUE(full.Put(json::object{{"n", 0}}));
  ASSERT_TRUE(in.Put(json::object{{"n", 1}}));
  in.Close();
  std::stop_source stopping;
  stopping.request_stop();
  std::vector<size_t> refused;
  FanOut(in, {&full}, stopping.get_token(),
         [&](const json::object&, size_t i) { refused.push_back(i); });
  EXPECT_TRUE(refused.empty());
  full.Close();
  EXPECT_EQ(drain(full), std::vector<std::string>{R"({"n":0})"});
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A crash of the node at each flush of the block store while both savers run: the flush and every
// write and flush after it fail, and the disk keeps what was written before the last flush that
// returned (and, in the second image, also every write issued before the crash). Each image must
// open, hold every transaction and ledger the savers logged as stored, and hold every transaction
// of each ledger it holds.
TEST(SaversCrash, AcknowledgedInsertsSurviveACrashAtEveryFlush) {
  constexpr int kLedgers = 12, kTxs = 3;
  auto txHash = [](int ledger, int i) { return common::Sprintf("T%d_%d", ledger, i); };
  bool crashedLast = true;
  for (int crashAt = 1; crashedLast; ++crashAt) {
    SCOPED_TRACE(common::Sprintf("crash at flush %d", crashAt));
    std::string tmpl = (fs::path(::testing::TempDir()) / "syncnode_crash_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    core::ParamT params;
    params.DataDir = (dir / "live").string();
    params.BlockDBName = "orvane.db";
    params.StateDBName = "state.db";
    fs::create_directories(params.DataDir);

    struct Write {
      std::string bytes;
      uint64_t offset;
      int flushesBefore;  // flushes that had returned when the write was issued
    };
    std::vector<Write> writes;
    int flushes = 0;
    bool crashed = false;
    std::string base;
    std::string log;
    {
      kv::KvService kv;
      ASSERT_TRUE(kv.Init(params));
      const fs::path live = fs::path(params.DataDir) / params.BlockDBName;
      base = readFile(live);
      int fd = ::open(live.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const common::Error io = common::Error::Named("crashed");
      tarsk::DB* db = kv.TestOnlyBlockDB();
      db->TestOnlySetWriteAt([&](tarsk::ByteView b, uint64_t off) -> common::Result<size_t> {
        if (crashed) return common::Fail(io);
        writes.push_back({std::string(b.begin(), b.end()), off, flushes});
        if (::pwrite(fd, b.data(), b.size(), off_t(off)) != ssize_t(b.size())) {
          return common::Fail("pwrite");
        }
        return b.size();
      });
      // The process ends at the crash: the savers stop (a refused write would be tried again).
      std::stop_source dying;
      db->TestOnlySetSync([&]() -> common::Status {
        if (crashed || flushes + 1 == crashAt) {
          crashed = true;
          dying.request_stop();
          return common::Fail(io);
        }
        ++flushes;
        return common::Ok();
      });

      (void)common::CommandLine().Set("log_level", "1");
      ::testing::internal::CaptureStderr();
      TxTracker tracker;
      TxQueue returned(8), txsOut(kLedgers * kTxs);
      LedgerQueue ordered(4), blocksOut(kLedgers);
      std::thread txSaver(
          [&] { SaveTransactions(kv, returned, txsOut, &tracker, dying.get_token()); });
      std::thread blockSaver(
          [&] { SaveBlocks(kv, ordered, blocksOut, &tracker, dying.get_token()); });
      // As the fetcher queues them: a ledger's transactions first, counted for it, then the ledger.
      for (int n = 1; n <= kLedgers; ++n) {
        std::string hash = common::Sprintf("H%d", n);
        json::array list;
        bool queued = true;
        for (int i = 0; i < kTxs && queued; ++i) {
          tracker.Add(hash);
          queued = static_cast<bool>(returned.Put(
              json::object{
                  {"hash", txHash(n, i)}, {"ledger_hash", hash}, {"meta", json::object{{"n", i}}}},
              dying.get_token()));
          list.push_back(json::string(txHash(n, i)));
        }
        if (!queued || !ordered.Put(json::object{{"ledger", json::object{{"transactions", list}}},
                                                 {"ledger_hash", hash},
                                                 {"ledger_index", n}},
                                    dying.get_token())) {
          break;
        }
      }
      returned.Close();
      ordered.Close();
      txSaver.join();
      blockSaver.join();
      log = ::testing::internal::GetCapturedStderr();
      (void)common::CommandLine().Set("log_level", "0");
      (void)kv.Close();
      ::close(fd);
    }
    crashedLast = crashed;

    // What the savers reported stored.
    std::set<std::string> ackedTxs;
    std::set<int> ackedLedgers;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      constexpr std::string_view tx = "] get transaction ", block = "] get block ";
      if (size_t at = line.find(tx); at != std::string::npos) {
        std::string hash = line.substr(at + tx.size());
        if (hash.find(' ') == std::string::npos) ackedTxs.insert(hash);  // not a receipt line
      }
      if (size_t at = line.find(block); at != std::string::npos) {
        ackedLedgers.insert(std::stoi(line.substr(at + block.size())));
      }
    }
    if (!crashed) {
      EXPECT_EQ(ackedTxs.size(), size_t{kLedgers * kTxs});
      EXPECT_EQ(ackedLedgers.size(), size_t{kLedgers});
    }

    for (bool unflushedKept : {false, true}) {
      SCOPED_TRACE(unflushedKept ? "writes after the last flush kept" : "only flushed writes");
      std::string img = base;
      for (const Write& w : writes) {
        if (!unflushedKept && w.flushesBefore >= flushes) continue;
        if (img.size() < w.offset + w.bytes.size()) img.resize(w.offset + w.bytes.size());
        img.replace(w.offset, w.bytes.size(), w.bytes);
      }
      core::ParamT after = params;
      after.DataDir = (dir / (unflushedKept ? "kept" : "flushed")).string();
      fs::create_directories(after.DataDir);
      writeFile(fs::path(after.DataDir) / after.BlockDBName, img);
      ASSERT_TRUE(tarsk::DB::Open((fs::path(after.DataDir) / after.BlockDBName).string(), 0600));
      kv::KvService kv;
      ASSERT_TRUE(kv.Init(after));
      for (const std::string& h : ackedTxs) {
        EXPECT_TRUE(kv.GetTransactionByHash(h)) << h;
        EXPECT_TRUE(kv.GetTransactionReceiptByHash(h)) << h;
      }
      for (int n = 1; n <= kLedgers; ++n) {
        bool stored = kv.FindBlock(uint64_t(n));
        if (ackedLedgers.contains(n)) {
          EXPECT_TRUE(stored) << n;
        }
        if (!stored) continue;
        for (int i = 0; i < kTxs; ++i) EXPECT_TRUE(kv.GetTransactionByHash(txHash(n, i))) << n;
      }
      (void)kv.Close();
    }
    fs::remove_all(dir);
    ASSERT_LT(crashAt, 200);
  }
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
