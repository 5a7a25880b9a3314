#include "syncnode/kv/kv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"
#include "message.pb.h"
#include "tarsk/bucket.h"
#include "tarsk/format.h"
#include "tarsk/tx.h"

namespace syncnode::kv {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

json::object parse(std::string_view text) {
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v && v->is_object() ? v->get_object() : json::object();
}

std::string marshal(const json::object& obj) {
  return common::json::Marshal(obj).value_or("<unencodable>");
}

// A death test's child runs SetUp afresh and dies before TearDown, so it takes over the
// directory its parent names here instead of making one that nothing would remove.
constexpr const char* kDeathDirEnv = "KV_TEST_DEATH_DIR";

// A data directory of the test's own; the store files under it, and raw access to them.
class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kDeathDirEnv)) {
      dir_ = inherited;
    } else {
      std::string tmpl = (fs::path(::testing::TempDir()) / "kv_XXXXXX").string();
      ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
    }
    params_.DataDir = (dir_ / "data").string();
    std::error_code ec;  // a death test's child finds the parent's data path as the parent left it
    fs::create_directories(params_.DataDir, ec);
    params_.BlockDBName = "orvane.db";
    params_.StateDBName = "state.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<KvService> Open() {
    auto kv = std::make_unique<KvService>();
    EXPECT_TRUE(kv->Init(params_).has_value());
    return kv;
  }

  // The bytes under `key` in a closed store file, read with the store engine itself.
  std::optional<std::string> Raw(const std::string& file, std::string_view bucket,
                                 std::string_view key) {
    auto db = tarsk::DB::Open((fs::path(params_.DataDir) / file).string(), 0600);
    EXPECT_TRUE(db.has_value());
    if (!db) return std::nullopt;
    std::optional<std::string> out;
    EXPECT_TRUE((*db)->View([&](tarsk::Tx& tx) -> common::Status {
      if (auto v = tx.Bucket(bucket)->Get(key)) {
        out.emplace(reinterpret_cast<const char*>(v->data()), v->size());
      }
      return common::Ok();
    }));
    return out;
  }

  void PutRaw(const std::string& file, std::string_view bucket, std::string_view key,
              std::string_view value) {
    auto db = tarsk::DB::Open((fs::path(params_.DataDir) / file).string(), 0600);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Update([&](tarsk::Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists(bucket));
      return b->Put(key, value);
    }));
  }

  fs::path dir_;
  core::ParamT params_;
};

TEST_F(KvTest, FreshDataDirectory) {
  auto kv = Open();
  SyncState::Fields f = kv->GetState().Get();
  EXPECT_EQ(f.StartingBlock, 0u);
  EXPECT_EQ(f.CurrentBlock, 0u);
  EXPECT_EQ(f.HighestBlock, 0u);
  EXPECT_FALSE(f.Syncing);
  auto current = kv->GetCurrentBlock();
  ASSERT_FALSE(current.has_value());
  EXPECT_TRUE(current.error().Is(ErrNoSuchBlock));
  EXPECT_EQ(current.error().Message(), "no such block");
  auto syncing = kv->Syncing();
  ASSERT_TRUE(syncing.has_value());
  EXPECT_EQ(syncing->id, 0u);
  EXPECT_EQ(syncing->result, json::value(false));

  for (const char* file : {"state.db", "orvane.db"}) {
    struct stat st;
    ASSERT_EQ(stat((fs::path(params_.DataDir) / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// The saved numbers come back at the next start; what does not read as a decimal number is 0.
TEST_F(KvTest, StateLoadedFromTheStateStore) {
  struct Case {
    std::optional<std::string> current, highest;
    uint64_t wantCurrent, wantHighest;
  } cases[] = {
      {"17", std::nullopt, 17, 0},
      {"17", "40", 17, 40},
      {"-5", "x", 0, 0},
      {"18446744073709551615", "18446744073709551616", UINT64_MAX, 0},
      {"", " 3", 0, 0},
      {"12abc", "7 ", 0, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(params_.DataDir);
    fs::create_directories(params_.DataDir);
    PutRaw("state.db", "state", "unrelated", "1");
    if (c.current) PutRaw("state.db", "state", "currentBlock", *c.current);
    if (c.highest) PutRaw("state.db", "state", "highestBlock", *c.highest);
    auto kv = Open();
    SyncState::Fields f = kv->GetState().Get();
    EXPECT_EQ(f.StartingBlock, c.wantCurrent) << c.current.value_or("none");
    EXPECT_EQ(f.CurrentBlock, c.wantCurrent) << c.current.value_or("none");
    EXPECT_EQ(f.HighestBlock, c.wantHighest) << c.highest.value_or("none");
    EXPECT_FALSE(f.Syncing);
  }
}

TEST_F(KvTest, InsertBlockWritesBothBucketsAndTheState) {
  const std::string text =
      R"({"ledger":{"ledger_index":"12","parent_hash":"P"},"ledger_hash":"H12",)"
      R"("ledger_index":12,"validated":true})";
  {
    auto kv = Open();
    kv->GetState().RaiseHighestBlock(30);
    ASSERT_TRUE(kv->InsertBlock(parse(text), 12));
    EXPECT_EQ(kv->GetState().CurrentBlock(), 12u);
    EXPECT_EQ(kv->GetBlockHashByIndex("12").value_or(""), "H12");
    auto byHash = kv->GetBlockByHash("H12");
    ASSERT_TRUE(byHash.has_value());
    EXPECT_EQ(marshal(*byHash), text);
    auto byIndex = kv->GetBlockByIndex("12");
    ASSERT_TRUE(byIndex.has_value());
    EXPECT_EQ(*byIndex, *byHash);
    EXPECT_EQ(kv->GetCurrentBlock().value_or(json::object()), *byHash);
    EXPECT_TRUE(kv->FindBlock("H12"));
    EXPECT_TRUE(kv->FindBlock(uint64_t{12}));
    EXPECT_FALSE(kv->FindBlock("H13"));
    EXPECT_FALSE(kv->FindBlock(uint64_t{13}));
    EXPECT_TRUE(kv->GetBlockByIndex("13").error().Is(ErrNoSuchBlock));
    ASSERT_TRUE(kv->Close());
  }
  EXPECT_EQ(Raw("orvane.db", "block", "H12"), text);
  EXPECT_EQ(Raw("orvane.db", "block_index", "12"), "H12");
  EXPECT_EQ(Raw("state.db", "state", "currentBlock"), "12");
  EXPECT_EQ(Raw("state.db", "state", "highestBlock"), "30");

  auto again = Open();
  EXPECT_EQ(again->GetState().StartingBlock(), 12u);
  EXPECT_EQ(again->GetState().HighestBlock(), 30u);
}

// A reply whose members have the wrong kinds stores nothing and leaves the state alone.
TEST_F(KvTest, InsertBlockRefusesBadKeys) {
  auto kv = Open();
  for (const char* text :
       {R"({"ledger_hash":5,"ledger_index":1})", R"({"ledger_hash":"H","ledger_index":"1"})",
        R"({"ledger_hash":"H","ledger_index":-1})"}) {
    EXPECT_FALSE(kv->InsertBlock(parse(text), 1).has_value()) << text;
  }
  EXPECT_EQ(kv->GetState().CurrentBlock(), 0u);
  EXPECT_FALSE(kv->FindBlock("H"));
}

// Many ledgers in one commit: each with a bad key is refused alone, the others are stored and
// CurrentBlock names the last one stored; a failed commit fails every ledger and leaves the state.
TEST_F(KvTest, InsertBlocksStoresTheGoodOnesInOneCommit) {
  auto kv = Open();
  json::object l5 = parse(R"({"ledger_hash":"H5","ledger_index":5})");
  json::object bad = parse(R"({"ledger_hash":7,"ledger_index":7})");
  json::object l6 = parse(R"({"ledger_hash":"H6","ledger_index":6})");
  int syncs = 0;
  kv->TestOnlyBlockDB()->TestOnlySetSync([&] {
    ++syncs;
    return common::Ok();
  });
  std::vector<KvService::BlockRecord> records = {{&l5, 5}, {&bad, 7}, {&l6, 6}};
  std::vector<common::Status> saved = kv->InsertBlocks(records);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_TRUE(saved[0]);
  EXPECT_FALSE(saved[1]);
  EXPECT_TRUE(saved[2]);
  EXPECT_EQ(syncs, 2);  // the pages, then the meta page: one commit for both ledgers
  EXPECT_EQ(kv->GetBlockHashByIndex("5").value_or(""), "H5");
  EXPECT_EQ(kv->GetBlockHashByIndex("6").value_or(""), "H6");
  EXPECT_EQ(kv->GetState().CurrentBlock(), 6u);

  const common::Error gone = common::Error::Named("disk gone");
  kv->TestOnlyBlockDB()->TestOnlySetSync([&] { return common::Fail(gone); });
  json::object l8 = parse(R"({"ledger_hash":"H8","ledger_index":8})");
  saved = kv->InsertBlocks(std::vector<KvService::BlockRecord>{{&l8, 8}, {&bad, 7}});
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved[0].error().Is(gone)) << saved[0].error().Message();
  EXPECT_FALSE(saved[1].error().Is(gone));
  EXPECT_FALSE(kv->FindBlock(uint64_t{8}));
  EXPECT_EQ(kv->GetState().CurrentBlock(), 6u);
}

// A commit whose meta page could not be flushed leaves the store refusing writes until it is opened
// again. The service reopens it, so ledgers are stored again once the disk works, and every
// ledger stored before is still there.
TEST_F(KvTest, AStoreWhoseCommitFailedTakesWritesAgainOnceItCan) {
  auto kv = Open();
  json::object l5 = parse(R"({"ledger_hash":"H5","ledger_index":5})");
  json::object l6 = parse(R"({"ledger_hash":"H6","ledger_index":6})");
  ASSERT_TRUE(kv->InsertBlock(l5, 5));

  const common::Error io = common::Error::Named("input/output error");
  int syncs = 0;
  kv->TestOnlyBlockDB()->TestOnlySetSync([&]() -> common::Status {
    if (++syncs == 2) return common::Fail(io);  // the pages, then the meta page
    return common::Ok();
  });
  auto first = kv->InsertBlock(l6, 6);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(io)) << first.error().Message();
  auto refused = kv->InsertBlock(l6, 6);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(tarsk::ErrFailed)) << refused.error().Message();

  auto again = kv->InsertBlock(l6, 6);
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(kv->GetBlockHashByIndex("5").value_or(""), "H5");
  EXPECT_EQ(kv->GetBlockHashByIndex("6").value_or(""), "H6");
  EXPECT_EQ(kv->GetState().CurrentBlock(), 6u);
  ASSERT_TRUE(kv->Close());
  EXPECT_EQ(Raw("orvane.db", "block_index", "6"), "H6");
  EXPECT_EQ(Raw("state.db", "state", "currentBlock"), "6");
}

// A key the store refuses (an empty or oversized hash) fails its own item only: the others of the
// batch commit, and the write itself reports no error, so the saver does not try it again for
// ever.
TEST_F(KvTest, RefusedKeysFailOnlyTheirOwnItem) {
  auto kv = Open();
  const std::string huge(tarsk::MaxKeySize + 1, 'h');
  json::object l5 = parse(R"({"ledger_hash":"H5","ledger_index":5})");
  json::object noHash = parse(R"({"ledger_index":6})");
  json::object nullHash = parse(R"({"ledger_hash":null,"ledger_index":6})");
  json::object hugeHash{{"ledger_hash", huge}, {"ledger_index", 6.0}};
  json::object l7 = parse(R"({"ledger_hash":"H7","ledger_index":7})");
  struct Case {
    const json::object* block;
    std::string error;
  } cases[] = {
      {&noHash, "key required"}, {&nullHash, "key required"}, {&hugeHash, "key too large"}};
  for (const Case& c : cases) {
    EXPECT_EQ(kv->InsertBlock(*c.block, 6).error().Message(), c.error);
  }
  std::vector<KvService::BlockRecord> blocks = {
      {&l5, 5}, {&noHash, 6}, {&hugeHash, 6}, {&l7, 7}, {&nullHash, 8}};
  common::Status written = common::Fail("unset");
  std::vector<common::Status> saved = kv->InsertBlocks(blocks, &written);
  EXPECT_TRUE(written) << written.error().Message();
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_TRUE(saved[0]);
  EXPECT_EQ(saved[1].error().Message(), "key required");
  EXPECT_EQ(saved[2].error().Message(), "key too large");
  EXPECT_TRUE(saved[3]);
  EXPECT_EQ(saved[4].error().Message(), "key required");
  EXPECT_EQ(kv->GetBlockHashByIndex("5").value_or(""), "H5");
  EXPECT_EQ(kv->GetBlockHashByIndex("7").value_or(""), "H7");
  EXPECT_FALSE(kv->FindBlock(uint64_t{6}));
  EXPECT_EQ(kv->GetState().CurrentBlock(), 7u);  // the last ledger stored, not the last given

  json::object t = parse(R"({"Fee":"10"})");
  json::object m = parse(R"({"hash":"T1"})");
  std::vector<KvService::TxRecord> txs = {{"T1", &t, &m}, {"", &t, &m}, {huge, &t, &m}};
  written = common::Fail("unset");
  auto stored = kv->InsertTransactions(txs, &written);
  EXPECT_TRUE(written) << written.error().Message();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].tx && stored[0].receipt);
  EXPECT_EQ(stored[1].tx.error().Message(), "key required");
  EXPECT_EQ(stored[1].receipt.error().Message(), "key required");
  EXPECT_EQ(stored[2].tx.error().Message(), "key too large");
  EXPECT_EQ(stored[2].receipt.error().Message(), "key too large");
  EXPECT_TRUE(kv->GetTransactionByHash("T1").has_value());
  EXPECT_TRUE(kv->GetTransactionReceiptByHash("T1").has_value());
}

// A batch whose every item is refused writes nothing: no commit, and the state stays as it was.
TEST_F(KvTest, ABatchWithNothingToStoreCommitsNothing) {
  auto kv = Open();
  ASSERT_TRUE(kv->InsertBlock(parse(R"({"ledger_hash":"H3","ledger_index":3})"), 3));
  int syncs = 0;
  kv->TestOnlyBlockDB()->TestOnlySetSync([&] {
    ++syncs;
    return common::Ok();
  });
  json::object bad = parse(R"({"ledger_hash":7,"ledger_index":7})");
  json::object noHash = parse(R"({"ledger_index":8})");
  common::Status written = common::Fail("unset");
  auto saved =
      kv->InsertBlocks(std::vector<KvService::BlockRecord>{{&bad, 7}, {&noHash, 8}}, &written);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved[0] || saved[1]);
  EXPECT_TRUE(written) << written.error().Message();
  EXPECT_EQ(kv->GetState().CurrentBlock(), 3u);

  json::object t = parse(R"({"Fee":"10"})");
  json::object nan{{"x", std::nan("")}};
  std::vector<KvService::TxRecord> txs = {{"", &t, &t}, {"T", &nan, &nan}};
  written = common::Fail("unset");
  auto stored = kv->InsertTransactions(txs, &written);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(stored[0].tx || stored[0].receipt || stored[1].tx || stored[1].receipt);
  EXPECT_TRUE(written) << written.error().Message();
  EXPECT_EQ(syncs, 0);
  ASSERT_TRUE(kv->Close());
  EXPECT_EQ(Raw("state.db", "state", "currentBlock"), "3");
}

// A failed commit fails every item without an error of its own and is what `written` receives;
// an item refused for its own reason keeps its own error.
TEST_F(KvTest, AFailedCommitFailsTheBatchAndIsWhatWasWritten) {
  auto kv = Open();
  const common::Error gone = common::Error::Named("disk gone");
  auto failSyncs = [&] {
    kv->TestOnlyBlockDB()->TestOnlySetSync([&] { return common::Fail(gone); });
  };

  failSyncs();
  json::object t = parse(R"({"Fee":"10"})");
  json::object m = parse(R"({"hash":"T1"})");
  json::object nan{{"x", std::nan("")}};
  std::vector<KvService::TxRecord> txs = {{"T1", &t, &m}, {"T2", &nan, &m}};
  common::Status written = common::Ok();
  auto stored = kv->InsertTransactions(txs, &written);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(gone)) << written.error().Message();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].tx.error().Is(gone));
  EXPECT_TRUE(stored[0].receipt.error().Is(gone));
  ASSERT_FALSE(stored[1].tx);
  EXPECT_FALSE(stored[1].tx.error().Is(gone)) << stored[1].tx.error().Message();
  EXPECT_TRUE(stored[1].receipt.error().Is(gone));
  EXPECT_FALSE(kv->FindHash("T1").value_or(true));

  failSyncs();
  json::object l8 = parse(R"({"ledger_hash":"H8","ledger_index":8})");
  json::object bad = parse(R"({"ledger_hash":7,"ledger_index":7})");
  written = common::Ok();
  auto saved = kv->InsertBlocks(std::vector<KvService::BlockRecord>{{&l8, 8}, {&bad, 7}}, &written);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(gone)) << written.error().Message();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved[0].error().Is(gone));
  EXPECT_FALSE(saved[1].error().Is(gone));
  EXPECT_EQ(kv->GetState().CurrentBlock(), 0u);
}

// A hash as long as the store's longest key is a key like any other.
TEST_F(KvTest, TheLongestKeyIsStored) {
  auto kv = Open();
  const std::string longest(tarsk::MaxKeySize, 'h');
  json::object block{{"ledger_hash", longest}, {"ledger_index", 9.0}};
  ASSERT_TRUE(kv->InsertBlock(block, 9));
  EXPECT_EQ(kv->GetBlockHashByIndex("9").value_or(""), longest);
  json::object t = parse(R"({"Fee":"10"})");
  json::object m = parse(R"({"hash":"T"})");
  std::vector<KvService::TxRecord> txs = {{longest, &t, &m}};
  auto stored = kv->InsertTransactions(txs);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].tx && stored[0].receipt);
  EXPECT_TRUE(kv->GetTransactionReceiptByHash(longest).has_value());
}

// A store that could not be opened again after a failed commit stays missing, and every later write
// tries to open it again, so writes resume once the file can be opened. After Close nothing opens
// it again.
TEST_F(KvTest, AStoreThatDidNotOpenAgainIsTriedAtEachWriteButNotAfterClose) {
  auto kv = Open();
  json::object l5 = parse(R"({"ledger_hash":"H5","ledger_index":5})");
  json::object l6 = parse(R"({"ledger_hash":"H6","ledger_index":6})");
  json::object l7 = parse(R"({"ledger_hash":"H7","ledger_index":7})");
  const std::string away = params_.DataDir + ".away";
  // A commit whose meta page fails, then a write refused while the directory is elsewhere, so
  // that the store does not open again.
  auto breakStore = [&] {
    ASSERT_NE(kv->TestOnlyBlockDB(), nullptr);
    int syncs = 0;
    kv->TestOnlyBlockDB()->TestOnlySetSync([syncs]() mutable -> common::Status {
      if (++syncs == 2) return common::Fail(common::Error("input/output error"));
      return common::Ok();
    });
    ASSERT_FALSE(kv->InsertBlock(l5, 5));
    fs::rename(params_.DataDir, away);
    auto refused = kv->InsertBlock(l5, 5);
    fs::rename(away, params_.DataDir);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(tarsk::ErrFailed)) << refused.error().Message();
    ASSERT_EQ(kv->TestOnlyBlockDB(), nullptr);
  };
  breakStore();
  auto missing = kv->InsertBlock(l6, 6);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "database not open");
  auto again = kv->InsertBlock(l6, 6);
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(kv->GetBlockHashByIndex("6").value_or(""), "H6");

  breakStore();
  ASSERT_TRUE(kv->Close());
  for (int i = 0; i < 2; ++i) {
    auto closed = kv->InsertBlock(l7, 7);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), "database not open");
  }
  EXPECT_EQ(kv->TestOnlyBlockDB(), nullptr);
}

// Transactions and receipts of many records in one commit, each stored as the single inserts
// store it; an unencodable value fails alone.
TEST_F(KvTest, InsertTransactionsStoresEveryRecordInOneCommit) {
  auto kv = Open();
  json::object t1 = parse(R"({"Fee":"10","ledger_hash":"H7"})");
  json::object m1 = parse(R"({"TransactionResult":"tesSUCCESS","hash":"T1"})");
  json::object t2 = parse(R"({"Fee":"12","ledger_hash":"H7"})");
  json::object m2 = parse(R"({"hash":"T2"})");
  json::object nan{{"x", std::nan("")}};
  int syncs = 0;
  kv->TestOnlyBlockDB()->TestOnlySetSync([&] {
    ++syncs;
    return common::Ok();
  });
  std::vector<KvService::TxRecord> records = {
      {"T1", &t1, &m1}, {"T2", &t2, &m2}, {"T3", &nan, &m2}};
  auto saved = kv->InsertTransactions(records);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_TRUE(saved[0].tx && saved[0].receipt && saved[1].tx && saved[1].receipt);
  EXPECT_FALSE(saved[2].tx);
  EXPECT_TRUE(saved[2].receipt);
  EXPECT_EQ(syncs, 2);
  EXPECT_EQ(marshal(kv->GetTransactionByHash("T1").value_or(json::object())),
            R"({"Fee":"10","ledger_hash":"H7"})");
  EXPECT_EQ(marshal(kv->GetTransactionReceiptByHash("T2").value_or(json::object())),
            R"({"hash":"T2"})");
  EXPECT_EQ(marshal(kv->GetTransactionReceiptByHash("T3").value_or(json::object())),
            R"({"hash":"T2"})");
}

// The lookups that find nothing: their texts, and the severity each is logged at.
TEST_F(KvTest, NotFoundTextsAndLogLevels) {
  auto kv = Open();
  struct Case {
    std::string name;
    std::function<common::Result<json::object>()> lookup;
    std::string text;
    int64_t errors, warnings;
  } cases[] = {
      {"block by hash", [&] { return kv->GetBlockByHash("B1"); }, "no such block", 0, 0},
      {"block by index", [&] { return kv->GetBlockByIndex("7"); }, "no such block", 0, 0},
      {"transaction", [&] { return kv->GetTransactionByHash("T1"); }, "no such transaction: T1", 1,
       0},
      {"receipt", [&] { return kv->GetTransactionReceiptByHash("T1"); },
       "no such transaction receipt: T1", 0, 1},
  };
  for (const Case& c : cases) {
    int64_t errors = kronel::Stats.Error.Lines();
    int64_t warnings = kronel::Stats.Warning.Lines();
    auto got = c.lookup();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, c.errors) << c.name;
    EXPECT_EQ(kronel::Stats.Warning.Lines() - warnings, c.warnings) << c.name;
  }
  EXPECT_TRUE(kv->GetTransactionByHash("T1").error().Is(ErrNoSuchTransaction));
  EXPECT_TRUE(kv->GetTransactionReceiptByHash("T1").error().Is(ErrNoSuchTransactionReceipt));
}

// A page of the block store that no longer holds what its parent names is damage, which the
// lookups must report (and log) as an error: "no such block" would tell the caller that a record
// the file holds was never stored, and the sync would then fetch and write it again for ever.
TEST_F(KvTest, LookupsThroughADamagedPageReportTheDamage) {
  const fs::path file = fs::path(params_.DataDir) / "orvane.db";
  // 200 records of every kind, each bucket over many leaf pages; the store engine writes them,
  // so the page that holds a record is found by its key and value, which a leaf keeps together.
  auto build = [&] {
    fs::remove_all(params_.DataDir);
    fs::create_directories(params_.DataDir);
    auto db = tarsk::DB::Open(file.string(), 0600);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Update([&](tarsk::Tx& tx) -> common::Status {
      for (std::string_view name : {"block", "block_index", "transaction", "transaction_receipt"}) {
        auto b = TRY(tx.CreateBucketIfNotExists(name));
        for (int i = 0; i < 200; ++i) {
          std::string n = std::to_string(1000 + i), pad(300, char('a' + i % 26));
          if (name == "block")
            TRY(b->Put("H" + n, R"({"ledger_hash":"H)" + n + R"(","p":")" + pad + "\"}"));
          if (name == "block_index") TRY(b->Put(n, "H" + n));
          if (name == "transaction")
            TRY(b->Put("T" + n, R"({"hash":"T)" + n + R"(","tx":")" + pad + "\"}"));
          if (name == "transaction_receipt")
            TRY(b->Put("T" + n, R"({"hash":"T)" + n + R"(","rc":")" + pad + "\"}"));
        }
      }
      return common::Ok();
    }));
  };
  struct Case {
    std::string name;
    std::string record;  // key and the start of the value, as a leaf holds them
    std::function<common::Result<json::object>(KvService&)> lookup;
  } cases[] = {
      {"block by hash", R"(H1150{"ledger_hash")",
       [](KvService& kv) { return kv.GetBlockByHash("H1150"); }},
      {"block by index", "1150H1150", [](KvService& kv) { return kv.GetBlockByIndex("1150"); }},
      {"transaction", R"(T1150{"hash":"T1150","tx")",
       [](KvService& kv) { return kv.GetTransactionByHash("T1150"); }},
      {"receipt", R"(T1150{"hash":"T1150","rc")",
       [](KvService& kv) { return kv.GetTransactionReceiptByHash("T1150"); }},
  };
  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    {
      auto kv = Open();
      ASSERT_TRUE(c.lookup(*kv).has_value());
    }
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t at = bytes.find(c.record);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(c.record, at + 1), std::string::npos);
    size_t page = at / pageSize;
    ASSERT_GE(page, 4u);  // a leaf of the bucket, not a meta page or the root
    {
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(page * pageSize));
      out.write(std::string(pageSize, '\0').data(), static_cast<std::streamsize>(pageSize));
    }
    auto kv = Open();
    int64_t errors = kronel::Stats.Error.Lines();
    auto got = c.lookup(*kv);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().Is(ErrNoSuchBlock) || got.error().Is(ErrNoSuchTransaction) ||
                 got.error().Is(ErrNoSuchTransactionReceipt))
        << got.error().Message();
    EXPECT_TRUE(got.error().Is(tarsk::ErrCorrupt)) << got.error().Message();
    EXPECT_EQ(got.error().Message(),
              common::Sprintf("page %d: header names page 0: corrupt store", page));
    EXPECT_GE(kronel::Stats.Error.Lines() - errors, 1);
  }
}

// A stored value that is no JSON object fails its lookup, and is never handed out as an object;
// the error is logged for ledgers and transactions, not for receipts.
TEST_F(KvTest, StoredValuesThatAreNoObjectsAreErrors) {
  PutRaw("orvane.db", "block", "H1", "[1]");
  PutRaw("orvane.db", "block_index", "1", "H1");
  PutRaw("orvane.db", "transaction", "T1", "5");
  PutRaw("orvane.db", "transaction_receipt", "T1", R"("meta")");
  auto kv = Open();
  struct Case {
    std::string name;
    std::function<common::Result<json::object>()> lookup;
    std::string text;
    int64_t errors;
  } cases[] = {
      {"block by hash", [&] { return kv->GetBlockByHash("H1"); },
       "json: stored value is array, not object", 1},
      {"block by index", [&] { return kv->GetBlockByIndex("1"); },
       "json: stored value is array, not object", 1},
      {"transaction", [&] { return kv->GetTransactionByHash("T1"); },
       "json: stored value is number, not object", 1},
      {"receipt", [&] { return kv->GetTransactionReceiptByHash("T1"); },
       "json: stored value is string, not object", 0},
  };
  for (const Case& c : cases) {
    int64_t errors = kronel::Stats.Error.Lines();
    auto got = c.lookup();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.text) << c.name;
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, c.errors) << c.name;
  }
}

TEST_F(KvTest, TransactionsAndReceiptsAreReplacedWhenWrittenAgain) {
  auto kv = Open();
  ASSERT_TRUE(kv->InsertTransaction("T1", parse(R"({"hash":"T1","Fee":"10"})")));
  ASSERT_TRUE(kv->InsertTransaction("T1", parse(R"({"hash":"T1","Fee":"12","ledger_hash":"L"})")));
  ASSERT_TRUE(kv->InsertTransactionReceipt("T1", parse(R"({"hash":"T1","TransactionIndex":3})")));
  EXPECT_EQ(marshal(kv->GetTransactionByHash("T1").value_or(json::object())),
            R"({"Fee":"12","hash":"T1","ledger_hash":"L"})");
  EXPECT_EQ(marshal(kv->GetTransactionReceiptByHash("T1").value_or(json::object())),
            R"({"TransactionIndex":3,"hash":"T1"})");
}

// The stored text is binding: other nodes' files and clients read it byte for byte.
TEST_F(KvTest, StoredJsonForm) {
  struct Case {
    json::object in;
    std::string stored;
  } cases[] = {
      {parse(R"({"b":1,"a":"<&>"})"), R"({"a":"\u003c\u0026\u003e","b":1})"},
      {json::object{{"v", 120.0}}, R"({"v":120})"},
      {json::object{{"v", 1e21}}, R"({"v":1e+21})"},
      {json::object{{"v", 1e-7}}, R"({"v":1e-7})"},
      {json::object{{"v", 0.000001}}, R"({"v":0.000001})"},
      {json::object{{"s", "\xe2\x80\xa8|\xe2\x80\xa9"}}, R"({"s":"\u2028|\u2029"})"},
      {parse(R"({"z":{"y":[1.5,null,true],"x":"a"}})"), R"({"z":{"x":"a","y":[1.5,null,true]}})"},
  };
  {
    auto kv = Open();
    for (size_t i = 0; i < std::size(cases); ++i) {
      ASSERT_TRUE(kv->InsertTransaction("G" + std::to_string(i), cases[i].in));
    }
    EXPECT_FALSE(kv->InsertTransaction("nan", json::object{{"v", std::nan("")}}).has_value());
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Raw("orvane.db", "transaction", "G" + std::to_string(i)), cases[i].stored);
  }
  EXPECT_EQ(Raw("orvane.db", "transaction", "nan"), std::nullopt);
}

// Values are copied out of the mapping: they stay whole while the file grows and is mapped anew.
TEST_F(KvTest, ValuesSurviveGrowthOfTheFile) {
  auto kv = Open();
  ASSERT_TRUE(kv->InsertTransaction("first", parse(R"({"hash":"first","n":1})")));
  auto held = kv->GetTransactionByHash("first");
  ASSERT_TRUE(held.has_value());
  auto heldBlockHash = kv->GetBlockHashByIndex("0");
  const std::string filler(8192, 'x');
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(kv->InsertTransaction("t" + std::to_string(i), json::object{{"pad", filler}}));
  }
  EXPECT_GT(fs::file_size(fs::path(params_.DataDir) / "orvane.db"), 8u << 20);
  EXPECT_EQ(marshal(*held), R"({"hash":"first","n":1})");
  EXPECT_EQ(kv->GetTransactionByHash("first").value_or(json::object()), *held);
}

// After Close every operation reports the closed store; readers racing the close never crash.
TEST_F(KvTest, AfterCloseDatabaseNotOpen) {
  auto kv = Open();
  ASSERT_TRUE(kv->InsertTransaction("T", parse(R"({"a":1})")));
  std::atomic<bool> go{false};
  std::vector<std::thread> readers;
  std::atomic<int> odd{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto got = kv->GetTransactionByHash("T");
        if (!got && !got.error().Is(tarsk::ErrDatabaseNotOpen)) odd++;
      }
    });
  }
  go = true;
  ASSERT_TRUE(kv->Close());
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);

  EXPECT_EQ(kv->GetTransactionByHash("T").error().Message(), "database not open");
  EXPECT_EQ(kv->InsertTransaction("U", parse("{}")).error().Message(), "database not open");
  EXPECT_EQ(kv->InsertBlock(parse(R"({"ledger_hash":"H","ledger_index":1})"), 1).error().Message(),
            "database not open");
  EXPECT_EQ(kv->SaveStateToDB().error().Message(), "database not open");
  EXPECT_FALSE(kv->FindHash("H").has_value());
  EXPECT_FALSE(kv->FindBlock(uint64_t{1}));
  EXPECT_TRUE(kv->Close());
}

TEST_F(KvTest, SyncingReportsTheThreeNumbersWhileCatchingUp) {
  auto kv = Open();
  ASSERT_TRUE(kv->InsertBlock(parse(R"({"ledger_hash":"H","ledger_index":4})"), 4));
  kv->GetState().RaiseHighestBlock(90);
  EXPECT_FALSE(kv->GetState().RaiseHighestBlock(80));
  EXPECT_FALSE(kv->GetState().RaiseHighestBlock(90));
  kv->GetState().SetSyncing(true);
  auto reply = kv->Syncing();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(common::json::Marshal(reply->result).value_or(""),
            R"({"currentBlock":4,"highestBlock":90,"startingBlock":0})");
}

// A store file that cannot be opened ends the process through the fatal path.
TEST_F(KvTest, StoreThatCannotBeOpenedIsFatal) {
  fs::remove_all(params_.DataDir);
  std::ofstream(params_.DataDir) << "not a directory";
  ASSERT_EQ(::setenv(kDeathDirEnv, dir_.c_str(), 1), 0);
  EXPECT_EXIT(Open(), ::testing::ExitedWithCode(255), "kv.cpp:[0-9]+\\] Not a directory\n");
  ::unsetenv(kDeathDirEnv);
}

// ---- token registry ----

// A save with content keeps its invoice id; a save without content for the same data hash carries
// that invoice id over and replaces transaction hash and owner (and drops stored permissions).
TEST_F(KvTest, TokenSavesCarryTheInvoiceIdOver) {
  params_.TokenDBName = "token.db";
  auto kv = std::make_unique<KvService>();
  kv->TokenEnabled = true;
  ASSERT_TRUE(kv->Init(params_));
  ASSERT_TRUE(kv->SaveDataInfo("T1", "D", "ownerA", "INV", true));
  auto first = kv->GetDataInfo("D");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->txhash(), "T1");
  EXPECT_EQ((*first)->invoiceid(), "INV");
  EXPECT_EQ((*first)->datahash(), "D");
  EXPECT_EQ((*first)->owner(), "ownerA");

  ASSERT_TRUE(kv->SaveDataInfo("T2", "D", "ownerB", "unused", false));
  auto second = kv->GetDataInfo("D");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->txhash(), "T2");
  EXPECT_EQ((*second)->invoiceid(), "INV");
  EXPECT_EQ((*second)->owner(), "ownerB");
  EXPECT_EQ(kv->FindOwner("D").value_or("?"), "ownerB");
  ASSERT_TRUE(kv->Close());

  // What is stored is the record's binary wire form under the data hash; a stored record's
  // permissions are not carried over.
  DataInfo withPermissions;
  ASSERT_TRUE(withPermissions.ParseFromString(*Raw("token.db", "token", "D")));
  withPermissions.add_permissions()->set_type("read");
  PutRaw("token.db", "token", "D", withPermissions.SerializeAsString());
  kv = std::make_unique<KvService>();
  kv->TokenEnabled = true;
  ASSERT_TRUE(kv->Init(params_));
  ASSERT_TRUE(kv->SaveDataInfo("T3", "D", "ownerC", "", false));
  ASSERT_TRUE(kv->Close());
  DataInfo stored;
  ASSERT_TRUE(stored.ParseFromString(*Raw("token.db", "token", "D")));
  EXPECT_EQ(stored.txhash(), "T3");
  EXPECT_EQ(stored.invoiceid(), "INV");
  EXPECT_EQ(stored.permissions_size(), 0);
}

// Unknown hashes: a save without content fails unlogged and stores nothing; FindOwner gives "".
// A stored value that does not decode is logged and returned, and left as it was.
TEST_F(KvTest, TokenUnknownAndUndecodableRecords) {
  params_.TokenDBName = "token.db";
  PutRaw("token.db", "token", "BAD",
         "\x0A\x05"
         "ab");
  auto kv = std::make_unique<KvService>();
  kv->TokenEnabled = true;
  ASSERT_TRUE(kv->Init(params_));

  ::testing::internal::CaptureStderr();
  auto unknown = kv->SaveDataInfo("T", "NOPE", "owner", "INV", false);
  auto owner = kv->FindOwner("NOPE");
  auto info = kv->GetDataInfo("NOPE");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no such token NOPE");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, nullptr);

  ::testing::internal::CaptureStderr();
  auto save = kv->SaveDataInfo("T", "BAD", "owner", "", false);
  auto find = kv->FindOwner("BAD");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(save);
  ASSERT_FALSE(find);
  EXPECT_EQ(find.error().Message(), save.error().Message());
  EXPECT_NE(log.find("] " + save.error().Message() + "\n"), std::string::npos) << log;
  ASSERT_TRUE(kv->Close());
  EXPECT_FALSE(Raw("token.db", "token", "NOPE"));
  EXPECT_EQ(Raw("token.db", "token", "BAD"),
            "\x0A\x05"
            "ab");
}

// Without TokenEnabled no token file is made and the registry answers "database not open".
TEST_F(KvTest, TokenStoreOnlyWhenEnabled) {
  params_.TokenDBName = "token.db";
  auto kv = Open();
  EXPECT_FALSE(fs::exists(fs::path(params_.DataDir) / "token.db"));
  int64_t errors = kronel::Stats.Error.Lines();
  ::testing::internal::CaptureStderr();
  auto save = kv->SaveDataInfo("T", "D", "owner", "INV", true);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Message(), "database not open");
  EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 1);  // a store error of a save is logged
  EXPECT_EQ(kv->FindOwner("D").error().Message(), "database not open");
  EXPECT_TRUE(kv->Close());
  EXPECT_FALSE(fs::exists(fs::path(params_.DataDir) / "token.db"));
}

}  // namespace
}  // namespace syncnode::kv
