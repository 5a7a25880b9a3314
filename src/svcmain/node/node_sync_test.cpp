// The node program syncing from chainsim over loopback, killed with SIGKILL at chosen moments and
// started again each time: the store must always open and hold a prefix of the chain in which every
// stored ledger has its transactions, and a last run must complete it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>

#include "common/chan.h"
#include "common/json/json.h"
#include "svcmain/child_process.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sync/orderer.h"
#include "syncnode/sync/sync_service.h"
#include "syncnode/sync/testing.h"

namespace svcmain::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using syncnode::sync::testing::TxChain;

class NodeSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("node_sync");
    params_.DataDir = (dir_ / "data").string();
    params_.BlockDBName = "orvane.db";
    params_.StateDBName = "state.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the store and checks that it holds ledgers 0..CurrentBlock of the chain, each with its
  // transactions and their metadata; gives CurrentBlock.
  uint64_t CheckPrefix(TxChain& chain) {
    syncnode::kv::KvService kv;
    EXPECT_TRUE(kv.Init(params_));
    uint64_t current = kv.GetState().CurrentBlock();
    if (kv.FindBlock(uint64_t{0})) {
      EXPECT_EQ(kv.GetBlockHashByIndex("0").value_or(""), syncnode::sync::kZeroHash);
    }
    for (uint64_t n = 1; n <= current; ++n) {
      EXPECT_EQ(kv.GetBlockHashByIndex(std::to_string(n)).value_or(""),
                chain.LedgerHash(static_cast<uint32_t>(n)))
          << n;
      for (const auto& h : chain.TxHashes(static_cast<uint32_t>(n))) {
        EXPECT_TRUE(kv.GetTransactionByHash(h)) << n << " " << h;
        EXPECT_TRUE(kv.GetTransactionReceiptByHash(h)) << n << " " << h;
      }
    }
    EXPECT_TRUE(kv.Close());
    return current;
  }

  fs::path dir_;
  syncnode::core::ParamT params_;
};

TEST_F(NodeSyncTest, KilledAtRandomMomentsAndRestarted) {
  constexpr uint32_t kLatest = 300;
  auto chain = TxChain::Start(kLatest, 2);
  ASSERT_TRUE(chain) << chain.error().Message();
  chainsim::Server& server = (*chain)->Sim().server();
  const std::vector<std::string> args{"-endpoint",     (*chain)->Url(), "-data_dir",
                                      params_.DataDir, "-thread_count", "4"};
  uint64_t seed = std::random_device()();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    size_t before = server.Frames().size();
    // Killed after the server has seen this many more requests: anywhere from the first ledger
    // to the middle of the catch-up.
    size_t more = 1 + rng() % 300;
    testing::Child node(TAVRIN_NODE_PROGRAM, args, dir_);
    server.WaitFrames(before + more, nullptr, 120s);
    node.Signal(SIGKILL);
    testing::Finished f = node.Wait();
    EXPECT_EQ(f.signal, SIGKILL) << f.err;
    CheckPrefix(**chain);
  }

  // The store the kills left behind is completed in-process and then equals the chain up to the
  // ledger before the latest (which a later poll or the stream brings).
  {
    syncnode::kv::KvService kv;
    ASSERT_TRUE(kv.Init(params_));
    syncnode::sync::LedgerQueue saved(1024);
    syncnode::sync::SyncService sync;
    sync.KvService = &kv;
    params_.Endpoint = (*chain)->Url();
    ASSERT_TRUE(sync.AddBlockReceiveChannel(&saved));
    ASSERT_TRUE(sync.Init(params_));
    for (auto* c : {&sync.TestOnlyRequest(), &sync.TestOnlyFilter()}) {
      c->TestOnlyProvider()->Conn().NonVerbose = true;
    }
    ASSERT_TRUE(sync.Start());
    if (kv.GetState().CurrentBlock() < kLatest - 1) {
      while (auto b = saved.TakeFor(120s)) {
        if (common::json::ToUint64(b->at("ledger_index")) == kLatest - 1) break;
      }
    }
    ASSERT_TRUE(sync.Close());
    ASSERT_TRUE(kv.Close());
  }
  EXPECT_GE(CheckPrefix(**chain), kLatest - 1);
}

}  // namespace
}  // namespace svcmain::node
