/*
 * Runs the read methods of `ServiceContext` against a real block store in a temporary directory,
 * and `ParseIndex` on its own. The fixture fills the store either through the sync service, fed by
 * a simulated chain over loopback, or by direct inserts, and then points the context at it. Most
 * checks are tables whose rows give a wire name, a JSON parameter list and the expected error
 * text, an empty text meaning success. The remaining tests hold back, change or cut off the chain
 * server's replies to reach the sync states and the time-outs.
 */
#include "svcmain/methods/methods.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/format.h"
#include "common/json/json.h"
#include "syncnode/sync/testing.h"

namespace svcmain::methods {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using syncnode::sync::testing::TxChain;

// The store and the chain server thus give different answers: `ov_blockNumber` asks the server and
// expects 8, while the block lookups use what was synced.
constexpr uint32_t kLedgers = 8;  // the chain's last closed ledger; 0..7 are synced
// With three transactions in a ledger, index 2 is the last that exists and 3 the first that does
// not. Ledger 0 has none and serves as the empty case.
constexpr int kTxPerLedger = 3;

fs::path TempDir(const char* name) {
  // `mkdtemp` overwrites the six X's in place, so it needs a writable buffer, and the string then
  // holds the real name. A fresh directory for each test keeps their stores apart.
  std::string tmpl = (fs::path(::testing::TempDir()) / (std::string(name) + "_XXXXXX")).string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// Within this namespace the name means this function, not the span type of the header. Text that
// is not a JSON list marks the test as failed but still gives an empty list, so the caller can go
// on.
json::array Params(std::string_view text) {
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v && v->is_array() ? v->get_array() : json::array();
}

// A block store synced from a simulated chain over loopback, and a context with a "call" channel
// to the same chain.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("methods");
    params_.DataDir = dir_.string();
    params_.BlockDBName = "orvane.db";
    params_.StateDBName = "state.db";
    ASSERT_TRUE(kv_.Init(params_));
  }
  void TearDown() override {
    // Only tests that called `Connect` have a channel to close. The directory goes last, after the
    // store in it has been closed.
    if (call_) (void)call_->Close();
    (void)kv_.Close();
    fs::remove_all(dir_);
  }

  // Runs a complete sync service until the ledger `last` has been saved and then closes it again,
  // leaving a filled store behind.
  void Sync(TxChain& chain, uint32_t last) {
    // Declared before the service, so it is destroyed after it: the service holds a pointer to
    // this queue.
    syncnode::sync::LedgerQueue saved(1024);
    syncnode::sync::SyncService s;
    s.KvService = &kv_;
    s.InStepPause = 50ms;
    s.RetryBackoff = 10ms;
    params_.Endpoint = chain.Url();
    // The queue is attached before the start, so that the first saved ledgers reach it too.
    ASSERT_TRUE(s.AddBlockReceiveChannel(&saved));
    ASSERT_TRUE(s.Init(params_));
    // Both connections get an output function that drops its text, which keeps their traffic out
    // of the test log.
    for (auto* c : {&s.TestOnlyRequest(), &s.TestOnlyFilter()}) {
      c->TestOnlyProvider()->Conn().NonVerbose = true;
      c->TestOnlyProvider()->TestOnlySetOutput([](std::string_view) {});
    }
    ASSERT_TRUE(s.Start());
    for (;;) {
      // The limit applies to each ledger, not to the whole sync, and matters only when the sync is
      // stuck.
      auto b = saved.TakeFor(120s);
      ASSERT_TRUE(b) << "no ledger saved";
      // An index that cannot be read gives an empty optional, which compares less than a number,
      // so the loop goes on to the next ledger.
      if (common::json::ToInt64(b->at("ledger_index")) >= int64_t{last}) break;
    }
    ASSERT_TRUE(s.Close());
  }

  // Opens the "call" channel to the chain and fills in the two services that these tests use. The
  // context only borrows the channel, which `call_` owns.
  void Connect(TxChain& chain) {
    params_.Endpoint = chain.Url();
    call_ = std::make_unique<syncnode::sync::RequestService>("call");
    ASSERT_TRUE(call_->Init(params_));
    call_->TestOnlyProvider()->Conn().NonVerbose = true;
    call_->TestOnlyProvider()->TestOnlySetOutput([](std::string_view) {});
    ASSERT_TRUE(call_->Start());
    ctx_.kv = &kv_;
    ctx_.call = call_.get();
  }

  fs::path dir_;
  syncnode::core::ParamT params_;
  syncnode::kv::KvService kv_;
  // Null until `Connect` runs.
  std::unique_ptr<syncnode::sync::RequestService> call_;
  // Its other service pointers stay null, so the tests keep to methods that need only the store
  // and the "call" channel.
  ServiceContext ctx_;
};

// Gives a marker text for a missing member or one that is not text, so that a wrong reply shows up
// as a failed comparison and not as an exception.
std::string Member(const json::value& v, std::string_view key) {
  const json::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string("<none>");
}

TEST_F(MethodsTest, DispatchOverASyncedStore) {
  auto chain = TxChain::Start(kLedgers, kTxPerLedger);
  ASSERT_TRUE(chain) << chain.error().Message();
  // Stops one ledger short of the chain's last, so ledger 5, which the cases use, is certain to be
  // in the store.
  Sync(**chain, kLedgers - 1);
  Connect(**chain);
  const std::string h5 = (*chain)->LedgerHash(5);
  const std::string t50 = TxChain::TxHash(5, 0), t52 = TxChain::TxHash(5, 2);

  using Check = std::function<void(const json::value&)>;
  // The strings are captured by copy because the check runs later, when the arguments of this call
  // are gone.
  auto hasHash = [](std::string key, std::string want) -> Check {
    return [key, want](const json::value& v) { EXPECT_EQ(Member(v, key), want); };
  };
  auto isNumber = [](uint64_t want) -> Check {
    return [want](const json::value& v) { EXPECT_EQ(common::json::ToUint64(v), want); };
  };
  struct Case {
    std::string method;
    std::string params;     // JSON list
    std::string wantError;  // empty: success, checked by `check`
    Check check = nullptr;
  };
  const std::string q5 = "\"" + h5 + "\"";
  // Block numbers and transaction indexes follow different rules: "05" and "+5" name no block
  // because the store compares the text, while the index "+2" is parsed and finds the third
  // transaction. Index "-1" is a valid number and so ends in "no such transaction", whereas "x"
  // ends in a syntax error.
  const Case cases[] = {
      {"ov_getBlockByHash", "[]", "no hash"},
      {"ov_getBlockByNumber", "[]", "no block number"},
      {"ov_getBlockTransactionCountByHash", "[]", "no hash"},
      {"ov_getBlockTransactionCountByNumber", "[]", "no block number"},
      {"ov_getTransactionByHash", "[]", "no hash"},
      {"ov_getTransactionReceipt", "[]", "no hash"},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + "]", "no hash and index"},
      {"ov_getTransactionByBlockNumberAndIndex", "[\"5\"]", "no block number and index"},
      {"ov_getBlockByNumber", "[\"5\"]", "", hasHash("ledger_hash", h5)},
      {"ov_getBlockByNumber", "[\"05\"]", "no such block"},
      {"ov_getBlockByNumber", "[\"+5\"]", "no such block"},
      {"ov_getBlockByNumber", "[5]", "type error: parameter 1 is number, not string"},
      {"ov_getBlockByNumber", "[\"5\",\"yes\"]", "type error: parameter 2 is string, not bool"},
      {"ov_getBlockByHash", "[" + q5 + "]", "", hasHash("ledger_hash", h5)},
      {"ov_getBlockByHash", "[\"AB\"]", "no such block"},
      {"ov_getblockbynumber", "[\"5\"]", "not such method: ov_getblockbynumber"},
      {"getBlockByNumber", "[\"5\"]", "not such method: getBlockByNumber"},
      {"ov_accountInfo", "[]", "not such method: ov_accountInfo"},
      {"ov_getBlockTransactionCountByHash", "[" + q5 + "]", "", isNumber(kTxPerLedger)},
      {"ov_getBlockTransactionCountByNumber", "[\"5\"]", "", isNumber(kTxPerLedger)},
      {"ov_getBlockTransactionCountByNumber", "[\"0\"]", "", isNumber(0)},
      {"ov_getBlockTransactionCountByNumber", "[\"99\"]", "no such block"},
      {"ov_getTransactionByHash", "[\"" + t52 + "\"]", "", hasHash("hash", t52)},
      {"ov_getTransactionByHash", "[\"AB\"]", "no such transaction: AB"},
      {"ov_getTransactionReceipt", "[\"" + t52 + "\"]", "", hasHash("hash", t52)},
      {"ov_getTransactionReceipt", "[\"AB\"]", "no such transaction receipt: AB"},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + ",\"0\"]", "", hasHash("hash", t50)},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + ",\"+2\"]", "", hasHash("hash", t52)},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + ",\"x\"]",
       "parse index \"x\": invalid syntax"},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + ",\"-1\"]",
       "no such transaction in block: " + h5 + ",-1"},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + ",\"3\"]",
       "no such transaction in block: " + h5 + ",3"},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + ",\"+03\"]",
       "no such transaction in block: " + h5 + ",+03"},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + ",\"9223372036854775808\"]",
       "parse index \"9223372036854775808\": value out of range"},
      {"ov_getTransactionByBlockHashAndIndex", "[" + q5 + ",0]",
       "type error: parameter 2 is number, not string"},
      {"ov_getTransactionByBlockHashAndIndex", "[\"AB\",\"0\"]", "no such block"},
      {"ov_getTransactionByBlockNumberAndIndex", "[\"5\",\"2\"]", "", hasHash("hash", t52)},
      {"ov_getTransactionByBlockNumberAndIndex", "[\"05\",\"2\"]", "no such block"},
      {"ov_getTransactionByBlockNumberAndIndex", "[\"5\",\"3\"]",
       "no such transaction in block: " + h5 + ",3"},
      {"ov_blockNumber", "[]", "", isNumber(kLedgers)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    json::array params = Params(c.params);
    // Going through `service` with the wire name tests the dispatch table along with the method.
    auto got = ctx_.service(c.method, params);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      c.check(*got);
    } else {
      // An unexpected success prints the value that came back.
      ASSERT_FALSE(got) << common::json::Marshal(*got).value_or("");
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }

  // With full the hashes become their transactions, on a copy: the store keeps the hashes.
  json::array full = Params("[" + q5 + ",true]");
  // `full` adds the lookup of each transaction to the by-hash path tested above.
  auto withTxs = ctx_.service("ov_getBlockByHash", full);
  ASSERT_TRUE(withTxs) << withTxs.error().Message();
  const json::array& txs = withTxs->at("ledger").at("transactions").as_array();
  ASSERT_EQ(txs.size(), size_t{kTxPerLedger});
  // The order counts as well: the transaction at place i must be the one whose hash stood there.
  for (size_t i = 0; i < txs.size(); ++i) {
    EXPECT_EQ(Member(txs[i], "hash"), (*chain)->TxHashes(5)[i]);
  }
  // Read after the full request and by number this time, to see that the stored list still holds
  // hashes.
  auto plain = ctx_.service("ov_getBlockByNumber", Params("[\"5\"]"));
  ASSERT_TRUE(plain);
  const std::vector<std::string> hashes = (*chain)->TxHashes(5);
  EXPECT_EQ(plain->at("ledger").at("transactions"),
            json::value(json::array(hashes.begin(), hashes.end())));
}

// Ledgers of shapes the sync never stores, written straight into the store.
TEST_F(MethodsTest, StoredShapes) {
  // There is no chain and no "call" channel here, so only methods that read the store can run.
  ctx_.kv = &kv_;
  // The loop below picks EMPTY and NULLTXS by their places 0 and 4, so a new entry belongs at the
  // end. These two count as ledgers without transactions, and the other four each lead to an
  // error.
  const json::object ledgers[] = {
      {{"ledger_hash", "EMPTY"}, {"ledger_index", 1}, {"ledger", {{"ledger_index", "1"}}}},
      {{"ledger_hash", "NOLEDGER"}, {"ledger_index", 2}},
      {{"ledger_hash", "BADTXS"}, {"ledger_index", 3}, {"ledger", {{"transactions", "x"}}}},
      {{"ledger_hash", "MISSINGTX"},
       {"ledger_index", 4},
       {"ledger", {{"transactions", json::array{"GONE"}}}}},
      {{"ledger_hash", "NULLTXS"}, {"ledger_index", 5}, {"ledger", {{"transactions", nullptr}}}},
      {{"ledger_hash", "TEXTLEDGER"}, {"ledger_index", 6}, {"ledger", "x"}},
  };
  // Each ledger can then be reached by its made-up hash and by its number, e.g. BADTXS also as
  // "3".
  for (const auto& l : ledgers) ASSERT_TRUE(kv_.InsertBlock(l, 1));

  // A ledger without transactions, or with a null list, comes back unchanged with full.
  for (const auto* l : {&ledgers[0], &ledgers[4]}) {
    auto hash = l->at("ledger_hash").as_string();
    SCOPED_TRACE(hash);
    auto empty = ctx_.service("ov_getBlockByHash", json::array{hash, true});
    ASSERT_TRUE(empty) << empty.error().Message();
    // The two fallback texts differ, so a failure to serialize both sides cannot pass as equality.
    EXPECT_EQ(common::json::Marshal(*empty).value_or("x"), common::json::Marshal(*l).value_or("y"));
    EXPECT_EQ(ctx_.service("ov_getBlockTransactionCountByHash", json::array{hash}),
              json::value(0u));
  }

  struct Case {
    std::string method, params, wantError;
  };
  // NOLEDGER and TEXTLEDGER fail only in calls that need the transaction list, which is why the
  // plain block lookup has `true` as its second parameter. In MISSINGTX the list is well formed,
  // and the error comes from looking up its one hash.
  const Case cases[] = {
      {"ov_getBlockByHash", R"(["NOLEDGER",true])",
       "type error: member \"ledger\" is null, not object"},
      {"ov_getBlockTransactionCountByHash", R"(["NOLEDGER"])",
       "type error: member \"ledger\" is null, not object"},
      {"ov_getBlockByHash", R"(["TEXTLEDGER",true])",
       "type error: member \"ledger\" is string, not object"},
      {"ov_getTransactionByBlockHashAndIndex", R"(["TEXTLEDGER","0"])",
       "type error: member \"ledger\" is string, not object"},
      {"ov_getBlockTransactionCountByNumber", R"(["3"])",
       "type error: member \"transactions\" is string, not array"},
      {"ov_getTransactionByBlockHashAndIndex", R"(["BADTXS","0"])",
       "type error: member \"transactions\" is string, not array"},
      {"ov_getBlockByHash", R"(["MISSINGTX",true])", "no such transaction: GONE"},
      {"ov_getTransactionByBlockHashAndIndex", R"(["MISSINGTX","0"])", "no such transaction: GONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto got = ctx_.service(c.method, Params(c.params));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.wantError);
  }
  EXPECT_EQ(ctx_.service("ov_getBlockTransactionCountByHash", Params(R"(["EMPTY"])")),
            json::value(0u));
}

TEST_F(MethodsTest, Syncing) {
  ctx_.kv = &kv_;
  auto& state = kv_.GetState();
  // The first number comes back below as "startingBlock".
  state.Load(40, 45);
  auto inStep = ctx_.service("ov_syncing", {});
  ASSERT_TRUE(inStep);
  // A store in step answers with plain `false`, not with an object.
  EXPECT_EQ(*inStep, json::value(false));

  // The three setters stand in for the sync service, which does not run in this test.
  state.SetCurrentBlock(42);
  state.RaiseHighestBlock(100);
  state.SetSyncing(true);
  auto catchingUp = ctx_.service("ov_syncing", {});
  ASSERT_TRUE(catchingUp);
  // Comparing the serialized text also fixes the order of the members.
  EXPECT_EQ(common::json::Marshal(*catchingUp).value_or(""),
            R"({"currentBlock":42,"highestBlock":100,"startingBlock":40})");
}

// ov_syncing while the pipeline catches up: the chain server keeps one ledger's reply until it is
// released, so the store stops just below that ledger, the poller waits on its full queue of
// numbers and the sync state stays catching up until the reply goes out.
TEST_F(MethodsTest, SyncingWhileCatchingUp) {
  constexpr uint32_t kFirst = 10, kLatest = 50;
  auto chain = TxChain::Start(kFirst, 0);
  ASSERT_TRUE(chain) << chain.error().Message();
  // The first run fills the store up to ledger 9 while the chain is still short, so the second run
  // has a known place to start from.
  Sync(**chain, kFirst - 1);
  // A restart of the node: this run starts where the first one stopped.
  kv_.LoadStateFromDB();
  auto& state = kv_.GetState();
  // The ledger stream may have brought the chain's last ledger in too.
  const uint64_t starting = state.StartingBlock();
  ASSERT_GE(starting, kFirst - 1);
  ASSERT_EQ(state.CurrentBlock(), starting);
  // If the first run ended at 9, the held ledger is 14 and the store has to stop at 13.
  const uint32_t kHeld = static_cast<uint32_t>(starting) + 5;
  auto& sim = (*chain)->Sim();
  uint32_t latest = 0;
  while (latest < kLatest) latest = sim.CloseLedger();
  // Closing goes one ledger at a time, so the loop must end exactly at 50 and not beyond.
  ASSERT_EQ(latest, kLatest);

  chainsim::Fault hold;
  hold.action = chainsim::Fault::Action::kHold;
  hold.command = "ledger";
  hold.ledger = kHeld;
  // The fault is in place before the service starts, so the reply for this ledger cannot slip out
  // first.
  sim.server().AddFault(hold);

  syncnode::sync::SyncService s;
  s.KvService = &kv_;
  s.InStepPause = 50ms;
  s.RetryBackoff = 10ms;
  s.RequestTimeout = 10min;  // the held reply must not be given up on
  params_.Endpoint = (*chain)->Url();
  ASSERT_TRUE(s.Init(params_));
  for (auto* c : {&s.TestOnlyRequest(), &s.TestOnlyFilter()}) {
    c->TestOnlyProvider()->Conn().NonVerbose = true;
    c->TestOnlyProvider()->TestOnlySetOutput([](std::string_view) {});
  }
  ctx_.kv = &kv_;
  // Tests the condition every 5 ms and gives up after two minutes. The condition is tested before
  // the clock, so one that already holds succeeds at once.
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  ASSERT_TRUE(s.Start());

  // Both parts are needed: the block number shows that the store has reached the gap, and the flag
  // that the service still counts itself as behind.
  ASSERT_TRUE(waitFor([&] { return state.Syncing() && state.CurrentBlock() == kHeld - 1; }))
      << "current " << state.CurrentBlock() << " syncing " << state.Syncing();
  auto catchingUp = ctx_.service("ov_syncing", {});
  ASSERT_TRUE(catchingUp) << catchingUp.error().Message();
  // Reading the state after the call is sound because the held reply keeps it from moving in
  // between.
  const auto f = state.Get();
  EXPECT_TRUE(f.Syncing);
  EXPECT_EQ(f.HighestBlock, kLatest);
  // With a start at 9 this is current 13, highest 50 and starting 9.
  EXPECT_EQ(common::json::Marshal(*catchingUp).value_or(""),
            common::Sprintf(R"({"currentBlock":%d,"highestBlock":%d,"startingBlock":%d})",
                            kHeld - 1, kLatest, starting));

  // Any reply on the pipeline's connection sent after the held one releases it. The held
  // request may not have reached the chain server yet (the current block can reach kHeld - 1
  // first), so a single ping could come too early: ping again until the pipeline moves on.
  int polls = 0;
  // The callback is empty because the answer does not matter, only that a reply goes out on this
  // connection.
  auto ping = [&] {
    s.TestOnlyRequest().Send(
        s.TestOnlyRequest().NewRequest("ping"),
        [](std::shared_ptr<rpcstack::rpc::Response>, std::optional<common::Error>) {});
  };
  ASSERT_TRUE(waitFor([&] {
    // With 5 ms between polls this sends about ten pings a second, the first on the very first
    // poll.
    if (polls++ % 20 == 0) ping();
    // Reaching 49 is enough, since the test does not depend on whether the last ledger itself has
    // been stored yet.
    return !state.Syncing() && state.CurrentBlock() >= kLatest - 1;
  })) << "current "
      << state.CurrentBlock() << " syncing " << state.Syncing();
  auto inStep = ctx_.service("ov_syncing", {});
  ASSERT_TRUE(inStep) << inStep.error().Message();
  EXPECT_EQ(*inStep, json::value(false));
  EXPECT_EQ(kv_.GetState().HighestBlock(), kLatest);
  ASSERT_TRUE(s.Close());
}

// blockNumber against a chain server whose "ledger_closed" reply is withheld or malformed.
TEST_F(MethodsTest, BlockNumberFaults) {
  // The block number comes from the chain server alone, so the ledgers need no transactions and
  // nothing is synced.
  auto chain = TxChain::Start(12, 0);
  ASSERT_TRUE(chain) << chain.error().Message();
  Connect(**chain);
  // Calls that get an answer may wait long on a loaded machine; a short time-out is only for the
  // calls that can get none, where it changes nothing but the wait.
  constexpr auto kAnswered = 120s;
  constexpr auto kNoAnswer = 300ms;
  ctx_.BlockNumberTimeout = kAnswered;
  auto& server = (*chain)->Sim().server();

  // Called directly and not through `service`, because `service` drops the id that is checked
  // below.
  auto n = ctx_.blockNumber();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->value, json::value(int64_t{12}));
  EXPECT_EQ(n->id, 0u);

  chainsim::Fault withhold;
  withhold.action = chainsim::Fault::Action::kWithhold;
  withhold.command = "ledger_closed";
  server.AddFault(withhold);
  // Shortened only now that the reply is certain not to come, and set back once the fault has been
  // cleared.
  ctx_.BlockNumberTimeout = kNoAnswer;
  auto timedOut = ctx_.service("ov_blockNumber", {});
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "ledger_closed: request timed out");
  server.ClearFaults();
  ctx_.BlockNumberTimeout = kAnswered;

  struct Case {
    json::object result;
    std::string wantError;
  };
  // The rows are a wrong kind, a missing member, a number too large for 64 bits, and a fraction,
  // which is dropped so that 7.9 gives 7.
  const Case cases[] = {
      {{{"ledger_index", "12"}},
       "ledger_closed: type error: member \"ledger_index\" is string, not number"},
      {{{"ledger_hash", "AB"}},
       "ledger_closed: type error: member \"ledger_index\" is null, not number"},
      {{{"ledger_index", 1e300}}, "ledger_closed: \"ledger_index\" is out of range"},
      {{{"ledger_index", 7.9}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::json::Marshal(c.result).value_or(""));
    // The handler captures its own copy of the result and so does not depend on this loop's
    // variables.
    json::object result = c.result;
    server.Handle("ledger_closed", [result](const chainsim::RequestContext&) -> chainsim::Outcome {
      return result;
    });
    auto got = ctx_.service("ov_blockNumber", {});
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, json::value(int64_t{7}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }

  // With the line down the request is never written: the call gives up once the time-out has
  // passed instead of waiting for the line to come back.
  ctx_.BlockNumberTimeout = kNoAnswer;
  // New connections are refused before the existing ones are cut, since otherwise the client could
  // be back before the call is made.
  server.Refuse(true);
  server.DropAll();
  while (call_->TestOnlyProvider()->IsConnected()) std::this_thread::sleep_for(1ms);
  // Runs on another thread, so that a call that never returns shows up as a failed wait and does
  // not block the test here.
  auto down = std::async(std::launch::async, [&] { return ctx_.service("ov_blockNumber", {}); });
  // Sixty seconds is far more than the 300 ms time-out, so a slow machine does not fail the test.
  bool returned = down.wait_for(60s) == std::future_status::ready;
  // The line is opened again before the assertion. The future from `std::async` waits for its task
  // when it is destroyed, so leaving the test with the call still stuck on a closed line would
  // hang.
  server.Refuse(false);
  ASSERT_TRUE(returned) << "ov_blockNumber waited for the line";
  auto gotDown = down.get();
  ASSERT_FALSE(gotDown);
  EXPECT_EQ(gotDown.error().Message(), "ledger_closed: request timed out");
}

TEST(ParseIndex, Texts) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // nothing: an error
  };
  // The limits are tested on both sides: the largest and smallest 64-bit values pass, and the next
  // number beyond each fails. Leading zeros and a plus sign are allowed, but spaces, hexadecimal
  // and exponents are not.
  const Case cases[] = {
      {"0", 0},
      {"-1", -1},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999x", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseIndex(c.text);
    // This asks whether a value is expected, not whether it is nonzero, so the row that wants 0
    // counts as a success.
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // The table only sees that an error came back, so the wording is checked here. A long run of
  // digits with a stray character at the end must be reported as bad syntax and not as out of
  // range.
  EXPECT_EQ(ParseIndex("x").error().Message(), "parse index \"x\": invalid syntax");
  EXPECT_EQ(ParseIndex("99999999999999999999999x").error().Message(),
            "parse index \"99999999999999999999999x\": invalid syntax");
  // ':' follows '9' in ASCII: a digit check one off lets it through as a digit.
  EXPECT_EQ(ParseIndex("99999999999999999999999:").error().Message(),
            "parse index \"99999999999999999999999:\": invalid syntax");
}

}  // namespace
}  // namespace svcmain::methods
