#include "syncnode/sync/sync_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "common/flags.h"
#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"
#include "syncnode/sync/orderer.h"
#include "syncnode/sync/store_test_fixture.h"
#include "syncnode/sync/testing.h"

namespace syncnode::sync {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::TxChain;

// Sets the logger's verbosity for one test and puts it back.
class Verbosity {
 public:
  explicit Verbosity(int level) {
    (void)common::CommandLine().Set("log_level", std::to_string(level));
  }
  ~Verbosity() { (void)common::CommandLine().Set("log_level", "0"); }
};

std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> v;
  for (int64_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// The "transaction" member of every "tx" request the simulator received, in arrival order.
std::vector<std::string> txRequests(chainsim::Server& server) {
  std::vector<std::string> hashes;
  for (const auto& f : server.Frames()) {
    auto v = common::json::Parse(f.data);
    if (!v || !v->is_object()) continue;
    const json::object& o = v->get_object();
    if (o.contains("command") && o.at("command") == "tx" && o.contains("transaction")) {
      hashes.emplace_back(o.at("transaction").as_string());
    }
  }
  return hashes;
}

class SyncServiceTest : public testing::StoreTest {
 protected:
  // A service for `url`, initialised, with `saved` receiving every saved ledger and `txs` (when
  // given) every transaction.
  std::unique_ptr<SyncService> Make(const std::string& url, LedgerQueue* saved,
                                    TxQueue* txs = nullptr,
                                    std::chrono::nanoseconds timeout = 60s) {
    auto s = std::make_unique<SyncService>();
    s->KvService = &kv_;
    s->InStepPause = inStepPause_;
    s->RetryBackoff = 10ms;
    s->RequestTimeout = timeout;
    params_.Endpoint = url;
    EXPECT_TRUE(s->AddBlockReceiveChannel(saved));
    if (txs != nullptr) {
      EXPECT_TRUE(s->AddTxReceiveChannel(txs));
    }
    EXPECT_TRUE(s->Init(params_));
    for (RequestService* c : {&s->TestOnlyRequest(), &s->TestOnlyFilter()}) {
      c->TestOnlyProvider()->Conn().NonVerbose = true;
      c->TestOnlyProvider()->Conn().RecIntvlMin = 20ms;
      c->TestOnlyProvider()->Conn().RecIntvlMax = 100ms;
      c->TestOnlyProvider()->TestOnlySetOutput([](std::string_view) {});
    }
    return s;
  }

  // The numbers of the ledgers saved until ledger `last`, in saving order.
  static std::vector<int64_t> SavedUntil(LedgerQueue& saved, int64_t last) {
    std::vector<int64_t> order;
    while (order.empty() || order.back() < last) {
      auto b = saved.TakeFor(120s);
      if (!b) {
        break;
      }
      order.push_back(common::json::ToInt64(b->at("ledger_index")).value_or(-1));
    }
    return order;
  }

  // The poller's pause between polls while in step, for the services Make makes.
  std::chrono::nanoseconds inStepPause_ = 50ms;

  // Every stored ledger 1..last carries the chain's hash.
  void ExpectChain(TxChain& chain, uint32_t last) {
    for (uint32_t n = 1; n <= last; ++n) {
      EXPECT_EQ(kv_.GetBlockHashByIndex(std::to_string(n)).value_or(""), chain.LedgerHash(n)) << n;
    }
  }
};

// An empty store catches up with a chain at 100 (ledger 0 as the placeholder), every transaction
// and its metadata stored and handed to the consumer; once in step, a ledger the simulator closes
// is announced on the stream, and the poller fills in the one before it.
TEST_F(SyncServiceTest, EmptyStoreCatchesUpThenFollowsTheStream) {
  auto chain = TxChain::Start(100, 3);
  ASSERT_TRUE(chain) << chain.error().Message();
  Verbosity v(1);
  LedgerQueue saved(1024);
  TxQueue txs(4096);
  auto s = Make((*chain)->Url(), &saved, &txs);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(SavedUntil(saved, 99), range(0, 99));
  EXPECT_EQ(kv_.GetState().HighestBlock(), 100u);
  (*chain)->Sim().CloseLedger();
  EXPECT_EQ(SavedUntil(saved, 101), range(100, 101));
  // Every transaction reaches the consumer, without its "meta"; a ledger fetched twice (by the
  // stream's hash and by number) hands its transactions over twice.
  std::set<std::string> handed;
  while (handed.size() < 101u * 3) {
    auto t = txs.TakeFor(120s);
    if (!t) break;
    EXPECT_FALSE(t->contains("meta"));
    handed.insert(std::string(t->at("hash").as_string()));
  }
  EXPECT_TRUE(s->Close());
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(kv_.GetState().CurrentBlock(), 101u);
  EXPECT_EQ(kv_.GetState().HighestBlock(), 101u);
  EXPECT_EQ(kv_.GetBlockHashByIndex("0").value_or(""), kZeroHash);
  ExpectChain(**chain, 101);
  for (const char* line :
       {"] checking block 0 100\n", "] get block 0 with 0 transactions\n",
        "] get block 99 with 3 transactions\n", "] get block 101 with 3 transactions\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // The first ledger request on the wire, byte for byte (its id depends on what the stream
  // queued first).
  bool found = false;
  for (const auto& f : (*chain)->Sim().server().Frames()) {
    if (f.data.find(R"("command":"ledger",)") == std::string::npos ||
        f.data.find(R"("ledger_index":0,)") == std::string::npos) {
      continue;
    }
    auto id = common::json::ToUint64(common::json::Parse(f.data)->at_pointer("/id"));
    ASSERT_TRUE(id);
    EXPECT_EQ(f.data, common::Sprintf(R"({"accounts":false,"command":"ledger","expand":false,)"
                                      R"("full":false,"id":%d,"ledger_index":0,)"
                                      R"("owner_funds":true,"transactions":true})",
                                      *id));
    found = true;
    break;
  }
  EXPECT_TRUE(found);

  std::set<std::string> want;
  for (uint32_t n : {1u, 50u, 101u}) {
    for (const auto& h : (*chain)->TxHashes(n)) {
      want.insert(h);
      auto t = kv_.GetTransactionByHash(h);
      ASSERT_TRUE(t) << h;
      EXPECT_EQ(t->at("ledger_hash"), json::value((*chain)->LedgerHash(n)));
      EXPECT_FALSE(t->contains("meta"));
      auto m = kv_.GetTransactionReceiptByHash(h);
      ASSERT_TRUE(m) << h;
      EXPECT_EQ(m->at("hash"), json::value(h));
      EXPECT_EQ(m->at("TransactionResult"), json::value("tesSUCCESS"));
    }
  }
  EXPECT_EQ(handed.size(), 101u * 3);
  for (const auto& h : want) EXPECT_TRUE(handed.contains(h)) << h;
}

// In step, the stream alone follows the chain: with the poller pausing an hour after its first
// poll, the subscription's reply queues the latest ledger, and each ledger announced later raises
// HighestBlock and is fetched by its hash.
TEST_F(SyncServiceTest, InStepTheStreamAloneFollowsTheChain) {
  auto chain = TxChain::Start(3, 1);
  ASSERT_TRUE(chain) << chain.error().Message();
  inStepPause_ = 1h;
  LedgerQueue saved(1024);
  auto s = Make((*chain)->Url(), &saved);
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(SavedUntil(saved, 3), range(0, 3));
  EXPECT_EQ(kv_.GetState().HighestBlock(), 3u);
  EXPECT_EQ((*chain)->Sim().CloseLedger(), 4u);
  EXPECT_EQ(SavedUntil(saved, 4), range(4, 4));
  EXPECT_EQ(kv_.GetState().HighestBlock(), 4u);
  EXPECT_FALSE(kv_.GetState().Syncing());
  EXPECT_TRUE(s->Close());
  ExpectChain(**chain, 4);
}

// With an acknowledging consumer, as the node's payment table is, each ledger is stored once the
// consumer has reported every transaction of it processed through TxProcessed.
TEST_F(SyncServiceTest, AcknowledgedTransactionsLetTheirLedgersBeStored) {
  auto chain = TxChain::Start(20, 2);
  ASSERT_TRUE(chain) << chain.error().Message();
  LedgerQueue saved(1024);
  TxQueue txs(4096);
  auto s = Make((*chain)->Url(), &saved);
  ASSERT_TRUE(s->AddTxReceiveChannel(&txs, /*acknowledges=*/true));
  std::jthread consumer([&](std::stop_token stop) {
    while (auto t = txs.Take(stop)) s->TxProcessed(*t);
  });
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(SavedUntil(saved, 19), range(0, 19));
  EXPECT_TRUE(s->Close());
  consumer.request_stop();
  consumer.join();
  ExpectChain(**chain, 19);
}

chainsim::Fault fault(chainsim::Fault::Action action, std::string command, int times,
                      chainsim::CommandError error = {}) {
  chainsim::Fault f;
  f.action = action;
  f.command = std::move(command);
  f.times = times;
  f.error = std::move(error);
  return f;
}

// Faults of the chain server: the pipeline reaches the same stored chain.
TEST_F(SyncServiceTest, SyncsThroughFaults) {
  using Action = chainsim::Fault::Action;
  const chainsim::CommandError failed{"internal", 73, "Internal error."};
  struct Case {
    const char* name;
    std::vector<chainsim::Fault> faults;
    int64_t threads = 8;
    std::chrono::nanoseconds timeout = 60s;
    bool firstTxLost = false;    // the first "tx" request fails for good
    bool firstTxResent = false;  // the first "tx" request reaches the server twice
  };
  const Case cases[] = {
      {"failed ledger fetches heal without a restart",
       {fault(Action::kError, "ledger", 3, failed)}},
      {"a withheld ledger reply times out and is fetched again",
       {fault(Action::kWithhold, "ledger", 2)},
       8,
       300ms},
      {"a failed tx is logged and left out, its ledger saved",
       {fault(Action::kError, "tx", 1, failed)},
       8,
       60s,
       true},
      {"a connection dropped mid-request is resent and completed",
       {fault(Action::kDropBefore, "tx", 1)},
       8,
       60s,
       false,
       true},
      {"a line the server stops reading is given up at a time-out and dialled again",
       {fault(Action::kStopPings, "ledger", 1)},
       8,
       300ms},
      {"hand-over queues (thread_count 0)", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    chainsim::Scenario scenario;
    scenario.faults = c.faults;
    auto chain = TxChain::Start(20, 2, scenario);
    ASSERT_TRUE(chain) << chain.error().Message();
    params_.ThreadCount = c.threads;
    LedgerQueue saved(1024);
    auto s = Make((*chain)->Url(), &saved, nullptr, c.timeout);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(s->Start());
    EXPECT_EQ(SavedUntil(saved, 19), range(0, 19));
    EXPECT_TRUE(s->Close());
    std::string log = ::testing::internal::GetCapturedStderr();
    params_.ThreadCount = 8;

    ExpectChain(**chain, 19);
    auto requested = txRequests((*chain)->Sim().server());
    ASSERT_FALSE(requested.empty());
    const std::string& first = requested.front();
    EXPECT_EQ(kv_.GetTransactionByHash(first).has_value(), !c.firstTxLost);
    EXPECT_EQ(log.find("] error tx " + first) != std::string::npos, c.firstTxLost);
    if (c.firstTxResent) {
      EXPECT_GE(std::count(requested.begin(), requested.end(), first), 2);
    }
    for (uint32_t n = 1; n <= 19; ++n) {
      for (const auto& h : (*chain)->TxHashes(n)) {
        if (h != first || !c.firstTxLost) {
          EXPECT_TRUE(kv_.GetTransactionByHash(h)) << h;
        }
      }
    }
  }
}

// A wrong parent hash stops saving at that ledger with the run-together verify line; without
// verification the ledger is saved like any other.
TEST_F(SyncServiceTest, WrongParentHash) {
  for (bool verify : {true, false}) {
    SCOPED_TRACE(verify);
    TearDown();
    SetUp();
    chainsim::Scenario scenario;
    scenario.wrongParentAt = 10;
    auto chain = TxChain::Start(20, 1, scenario);
    ASSERT_TRUE(chain) << chain.error().Message();
    params_.VerifyEnabled = verify;
    LedgerQueue saved(1024);
    int64_t errors = kronel::Stats.Error.Lines();
    auto s = Make((*chain)->Url(), &saved);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(s->Start());
    if (verify) {
      EXPECT_EQ(SavedUntil(saved, 9), range(0, 9));
      // The orderer logs the line when ledger 10 arrives; nothing after 9 is saved meanwhile.
      auto deadline = std::chrono::steady_clock::now() + 120s;
      while (kronel::Stats.Error.Lines() == errors && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    } else {
      EXPECT_EQ(SavedUntil(saved, 19), range(0, 19));
    }
    EXPECT_TRUE(s->Close());
    std::string log = ::testing::internal::GetCapturedStderr();
    params_.VerifyEnabled = true;

    auto ten = (*chain)->Sim().chain().ByIndex(10);
    ASSERT_TRUE(ten);
    std::string line = "] block verify error:9" + (*chain)->LedgerHash(9) + "10" +
                       (*chain)->LedgerHash(10) + ten->PreviousLedger.String() + "\n";
    EXPECT_EQ(log.find(line) != std::string::npos, verify) << log.substr(0, 2000);
    EXPECT_EQ(kv_.FindBlock(uint64_t{10}), !verify);
    // Without verification the latest ledger may follow 19, queued by the subscription's reply.
    if (verify) {
      EXPECT_EQ(kv_.GetState().CurrentBlock(), 9u);
    } else {
      EXPECT_GE(kv_.GetState().CurrentBlock(), 19u);
    }
  }
}

// A restart goes on from the stored ledger: with the store at k and the chain at k + 3, k is
// skipped as stored without a request, k + 1 and k + 2 are fetched, and the lag of 3 is in step.
TEST_F(SyncServiceTest, RestartGoesOnFromTheStore) {
  auto chain = TxChain::Start(51, 1);
  ASSERT_TRUE(chain) << chain.error().Message();
  {
    LedgerQueue saved(1024);
    auto s = Make((*chain)->Url(), &saved);
    ASSERT_TRUE(s->Start());
    ASSERT_EQ(SavedUntil(saved, 50), range(0, 50));
    ASSERT_TRUE(s->Close());
  }
  ASSERT_TRUE(kv_.Close());
  ASSERT_TRUE(kv_.Init(params_));
  // 50, or 51 when the subscription's first reply queued the latest ledger in time.
  const uint64_t k = kv_.GetState().StartingBlock();
  ASSERT_TRUE(k == 50 || k == 51) << k;
  while ((*chain)->Sim().chain().Latest() < k + 3) (*chain)->Sim().CloseLedger();
  size_t before = (*chain)->Sim().server().Frames().size();

  Verbosity v(1);
  LedgerQueue saved(1024);
  auto s = Make((*chain)->Url(), &saved);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s->Start());
  std::vector<int64_t> want{static_cast<int64_t>(k + 1), static_cast<int64_t>(k + 2)};
  EXPECT_EQ(SavedUntil(saved, k + 2), want);
  EXPECT_FALSE(kv_.GetState().Syncing());
  EXPECT_TRUE(s->Close());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(common::Sprintf("] checking block %d %d\n", k, k + 3)), std::string::npos);
  EXPECT_NE(log.find(common::Sprintf("] skip block %d\n", k)), std::string::npos);
  auto frames = (*chain)->Sim().server().Frames();
  std::string stored = common::Sprintf(R"("ledger_index":%d,)", k);
  for (size_t i = before; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].data.find(stored), std::string::npos) << frames[i].data;
  }
  ExpectChain(**chain, static_cast<uint32_t>(k + 2));
}

// The stored ledger numbers, each checked against the chain: ledger 0 the placeholder, every other
// one the chain's, with each of its transactions and their metadata. Every ledger up to the chain's
// latest is looked at, so one stored past a gap shows too.
std::set<uint64_t> storedLedgers(kv::KvService& kv, TxChain& chain) {
  std::set<uint64_t> stored;
  for (uint32_t n = 0; n <= chain.Sim().chain().Latest(); ++n) {
    auto hash = kv.GetBlockHashByIndex(std::to_string(n));
    if (!hash) continue;
    stored.insert(n);
    if (n == 0) {
      EXPECT_EQ(*hash, kZeroHash);
      continue;
    }
    EXPECT_EQ(*hash, chain.LedgerHash(n)) << n;
    auto b = kv.GetBlockByHash(*hash);
    EXPECT_TRUE(b && common::json::ToUint64(b->at("ledger_index")) == n) << n;
    for (const auto& h : chain.TxHashes(n)) {
      auto t = kv.GetTransactionByHash(h);
      EXPECT_TRUE(t && t->at("ledger_hash") == json::value(*hash)) << n << " " << h;
      EXPECT_TRUE(kv.GetTransactionReceiptByHash(h)) << n << " " << h;
    }
  }
  return stored;
}

// The node stopped at any moment of a sync (its stores and the pipeline closed at once, as the stop
// signal does; or a stop while the service is still starting) and started again on the same files,
// while the chain server fails a ledger fetch and drops its connection in the middle of a ledger's
// transactions. After every stop the store holds ledgers 0..m of the chain and nothing past them,
// each with its transactions; m never shrinks; a new run resumes from the saved CurrentBlock and
// asks for no ledger or transaction the store already held; and the last run completes the chain.
TEST_F(SyncServiceTest, StoppedAtAnyMomentAndStartedAgain) {
  using Action = chainsim::Fault::Action;
  constexpr uint32_t kLatest = 60;
  chainsim::Scenario scenario;
  chainsim::Fault failLedger = fault(Action::kError, "ledger", 1, {"internal", 73, "Internal."});
  failLedger.ledger = 9;
  chainsim::Fault dropMidLedger = fault(Action::kDropBefore, "tx", 1);
  dropMidLedger.hash = TxChain::TxHash(14, 1);
  chainsim::Fault dropAfterLedger = fault(Action::kDropAfter, "ledger", 1);
  dropAfterLedger.ledger = 21;
  scenario.faults = {failLedger, dropMidLedger, dropAfterLedger};
  auto chain = TxChain::Start(kLatest, 2, scenario);
  ASSERT_TRUE(chain) << chain.error().Message();
  chainsim::Server& server = (*chain)->Sim().server();

  auto requestedAgain = [&](size_t from, const std::set<uint64_t>& had) {
    auto frames = server.Frames();
    for (size_t i = from; i < frames.size(); ++i) {
      auto v = common::json::Parse(frames[i].data);
      if (!v || !v->is_object()) continue;
      const json::object& o = v->get_object();
      const json::value* command = o.if_contains("command");
      if (command == nullptr) continue;
      if (*command == "ledger" && o.contains("ledger_index")) {
        auto n = common::json::ToUint64(o.at("ledger_index"));
        if (n) {
          EXPECT_FALSE(had.contains(*n)) << "ledger " << *n << " fetched again";
        }
      }
      if (*command == "tx") {
        for (uint64_t n : had) {
          for (const auto& h : (*chain)->TxHashes(static_cast<uint32_t>(n))) {
            EXPECT_NE(o.at("transaction"), json::value(h)) << "tx of ledger " << n;
          }
        }
      }
    }
  };

  // How many more requests the chain server sees before each stop; 0 stops during start-up.
  const size_t stops[] = {2, 0, 25, 9, 60, 1, 40};
  std::set<uint64_t> had;  // what the store held after the previous stop
  uint64_t current = 0;    // and its saved CurrentBlock
  for (size_t round = 0; round < std::size(stops); ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_TRUE(kv_.Init(params_));
    }
    EXPECT_EQ(kv_.GetState().StartingBlock(), current);
    EXPECT_EQ(kv_.GetState().CurrentBlock(), current);
    EXPECT_FALSE(kv_.GetState().Syncing());
    size_t before = server.Frames().size();
    LedgerQueue saved(4096);
    auto s = Make((*chain)->Url(), &saved, nullptr, 60s);
    if (stops[round] == 0) {
      std::jthread starting([&] { (void)s->Start(); });
      EXPECT_TRUE(s->Close());
    } else {
      ASSERT_TRUE(s->Start());
      server.WaitFrames(before + stops[round], nullptr, 120s);
      // The stop signal closes both at once; the pipeline may also finish first.
      if (round % 2 == 0) {
        std::jthread closingStore([&] { EXPECT_TRUE(kv_.Close()); });
        EXPECT_TRUE(s->Close());
      } else {
        EXPECT_TRUE(s->Close());
        EXPECT_TRUE(kv_.Close());
      }
    }
    // A second stop finds everything closed.
    EXPECT_TRUE(s->Close());
    EXPECT_TRUE(kv_.Close());
    s.reset();
    requestedAgain(before, had);

    ASSERT_TRUE(kv_.Init(params_));
    std::set<uint64_t> now = storedLedgers(kv_, **chain);
    EXPECT_EQ(now.size(), now.empty() ? 0 : *now.rbegin() + 1) << "a ledger stored past a gap";
    EXPECT_TRUE(std::includes(now.begin(), now.end(), had.begin(), had.end())) << "ledgers lost";
    current = kv_.GetState().CurrentBlock();
    if (!now.empty()) {
      EXPECT_LE(current, *now.rbegin());
    }
    had = now;
    ASSERT_TRUE(kv_.Close());
  }

  ASSERT_TRUE(kv_.Init(params_));
  size_t before = server.Frames().size();
  LedgerQueue saved(4096);
  auto s = Make((*chain)->Url(), &saved);
  ASSERT_TRUE(s->Start());
  if (had.empty() || *had.rbegin() < kLatest - 1) {
    while (auto b = saved.TakeFor(120s)) {
      if (common::json::ToUint64(b->at("ledger_index")) == kLatest - 1) break;
    }
  }
  EXPECT_TRUE(s->Close());
  requestedAgain(before, had);
  std::set<uint64_t> all = storedLedgers(kv_, **chain);
  EXPECT_GE(all.size(), kLatest);
  EXPECT_EQ(all.size(), all.empty() ? 0 : *all.rbegin() + 1);
}

// A ledger that fails verification holds the chain across stops and restarts: each run asks for it
// again, logs the verify line, and stores nothing from it on; what was stored before it stays.
TEST_F(SyncServiceTest, FailedVerificationHoldsAcrossRestarts) {
  chainsim::Scenario scenario;
  scenario.wrongParentAt = 10;
  auto chain = TxChain::Start(20, 1, scenario);
  ASSERT_TRUE(chain) << chain.error().Message();
  chainsim::Server& server = (*chain)->Sim().server();
  auto asksForTen = [](const chainsim::Frame& f) {
    return f.data.find(R"("command":"ledger",)") != std::string::npos &&
           f.data.find(R"("ledger_index":10,)") != std::string::npos;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_TRUE(kv_.Init(params_));
    }
    auto frames = server.Frames();
    size_t asked = std::count_if(frames.begin(), frames.end(), asksForTen);
    LedgerQueue saved(1024);
    int64_t errors = kronel::Stats.Error.Lines();
    auto s = Make((*chain)->Url(), &saved);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(s->Start());
    if (round == 0) {
      EXPECT_EQ(SavedUntil(saved, 9), range(0, 9));
    }
    // Ledger 10 asked for in this run, and the verify line logged for it.
    EXPECT_GT(server.WaitFrames(asked + 1, asksForTen, 120s).size(), asked);
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (kronel::Stats.Error.Lines() == errors && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::jthread closingStore([&] { EXPECT_TRUE(kv_.Close()); });
    EXPECT_TRUE(s->Close());
    closingStore.join();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] block verify error:9" + (*chain)->LedgerHash(9) + "10"),
              std::string::npos);

    ASSERT_TRUE(kv_.Init(params_));
    EXPECT_EQ(kv_.GetState().CurrentBlock(), 9u);
    ExpectChain(**chain, 9);
    for (uint64_t n = 10; n <= 20; ++n) EXPECT_FALSE(kv_.FindBlock(n)) << n;
    ASSERT_TRUE(kv_.Close());
  }
}

}  // namespace
}  // namespace syncnode::sync
