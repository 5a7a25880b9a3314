// "ov_account" over payment tables that the transaction service filled while the sync service
// fetched chainsim's generated ledgers over loopback: every record of the chain's transactions
// that concern an account comes back, in pages, by direction, with the ledger's close time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "chain/data/account.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/format.h"
#include "common/json/json.h"
#include "svcmain/methods/methods.h"
#include "syncnode/sync/sync_service.h"
#include "syncnode/tx/tx.h"

namespace svcmain::methods {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int64_t kChainEpoch = 946684800;  // the chain's "date" counts from 2000-01-01 UTC

std::string Member(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The close time of a transaction as the records show it in Asia/Shanghai (+08:00, no daylight
// saving time since 1991).
std::string ShanghaiDate(int64_t chainSeconds) {
  std::time_t t = static_cast<std::time_t>(chainSeconds + kChainEpoch + 8 * 3600);
  std::tm civil{};
  gmtime_r(&t, &civil);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+08:00", &civil);
  return text;
}

struct Expected {
  std::string from, to, type, date;
};

// The records an account's table must hold for the transactions of ledgers 1..last: a payment
// concerns its sender and its destination, a trust line's limit its holder and the issuer, any
// other transaction its sender.
std::map<std::string, Expected> ExpectedRecords(chainsim::Simulator& sim, uint32_t last,
                                                const std::string& account) {
  std::map<std::string, Expected> out;
  for (uint32_t n = 1; n <= last; ++n) {
    auto ledger = sim.chain().ByIndex(n);
    EXPECT_TRUE(ledger) << n;
    if (!ledger) continue;
    for (const auto& txm : ledger->Transactions) {
      json::object tx = chainsim::Chain::TxJSON(txm);
      Expected e{Member(tx, "Account"), "", Member(tx, "TransactionType"), ""};
      if (e.type == "Payment") e.to = Member(tx, "Destination");
      if (const json::value* limit = tx.if_contains("LimitAmount");
          e.type == "TrustSet" && limit != nullptr && limit->is_object()) {
        e.to = Member(limit->get_object(), "issuer");
      }
      if (e.from != account && e.to != account) continue;
      auto date = common::json::ToInt64(tx.at("date"));
      EXPECT_TRUE(date);
      e.date = ShanghaiDate(date.value_or(0));
      out.emplace(Member(tx, "hash"), std::move(e));
    }
  }
  return out;
}

std::vector<std::string> Hashes(const json::value& records) {
  std::vector<std::string> out;
  for (const json::value& r : records.as_array()) out.push_back(Member(r.as_object(), "hash"));
  return out;
}

TEST(AccountHistorySync, RecordsOfTheSyncedChain) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  constexpr uint32_t kLedgers = 30;
  chainsim::Scenario scenario;
  scenario.ledgers = kLedgers;
  scenario.accounts = 4;
  scenario.txsPerLedger = 5;
  auto sim = chainsim::Simulator::Start(chainsim::Options{}, scenario);
  ASSERT_TRUE(sim) << sim.error().Message();
  // The poller fetches the ledgers before the latest one; the latest comes by its hash from the
  // stream's subscription answer, or not, depending on which answer comes first. Refused, it adds
  // no records, so the records to expect are those of the ledgers before it.
  auto latest = (*sim)->chain().ByIndex(kLedgers);
  ASSERT_TRUE(latest);
  auto refused = (*sim)->Control(common::Sprintf(
      R"({"do":"fault","action":"error","command":"ledger","hash":"%s","times":-1})",
      latest->Hash.String()));
  ASSERT_TRUE(refused) << refused.error().Message();

  std::string tmpl = (fs::path(::testing::TempDir()) / "account_sync_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  syncnode::core::ParamT params;
  params.DataDir = dir.string();
  params.BlockDBName = "orvane.db";
  params.StateDBName = "state.db";
  params.Endpoint = (*sim)->server().Url();
  params.ThreadCount = 4;
  {
    syncnode::kv::KvService kv;
    ASSERT_TRUE(kv.Init(params));
    syncnode::sql::SqlService sql;
    ASSERT_TRUE(sql.Init(params));
    syncnode::tx::TxService tx(sql);
    ASSERT_TRUE(tx.Init(params));
    syncnode::sync::SyncService sync;
    sync.KvService = &kv;
    ASSERT_TRUE(sync.AddTxReceiveChannel(tx.ReceiveChannel()));
    ASSERT_TRUE(sync.Init(params));
    for (auto* c : {&sync.TestOnlyRequest(), &sync.TestOnlyFilter()}) {
      c->TestOnlyProvider()->Conn().NonVerbose = true;
    }
    ASSERT_TRUE(tx.Start());
    ASSERT_TRUE(sync.Start());

    ServiceContext ctx;
    ctx.kv = &kv;
    ctx.sql = &sql;
    ctx.sync = &sync;
    ctx.tx = &tx;
    // Account 0 issues the chain's USD: it sends issued payments and is the issuer of every trust
    // line, so its table holds records of both directions.
    const std::string account = chainsim::AccountAddress(0).String();
    const json::array all{json::string(account)};
    const std::map<std::string, Expected> want = ExpectedRecords(**sim, kLedgers - 1, account);
    ASSERT_GE(want.size(), 30u);
    std::set<std::string> wantHashes;
    for (const auto& [hash, e] : want) wantHashes.insert(hash);

    // Polled until the table holds every record; the bound only ends a broken run.
    json::value records;
    for (auto deadline = std::chrono::steady_clock::now() + 120s;;) {
      auto got = ctx.service("ov_account", all);
      if (got) {
        std::vector<std::string> hashes = Hashes(*got);
        if (std::set<std::string>(hashes.begin(), hashes.end()) == wantHashes) {
          records = std::move(*got);
          break;
        }
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "records: " << (got ? got->as_array().size() : 0) << " of " << want.size();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sync.Close());

    // Every record whole, newest first, each hash once, dated by its ledger's close time.
    const json::array& list = records.as_array();
    ASSERT_EQ(list.size(), want.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const json::object& r = list[i].as_object();
      SCOPED_TRACE(common::json::Marshal(r).value_or(""));
      EXPECT_EQ(r.size(), 6u);
      const Expected& e = want.at(Member(r, "hash"));
      EXPECT_EQ(Member(r, "from_address"), e.from);
      EXPECT_EQ(Member(r, "to_address"), e.to);
      EXPECT_EQ(Member(r, "type"), e.type);
      EXPECT_EQ(Member(r, "date"), e.date);
      EXPECT_TRUE(r.at("amount").is_string());
      // The texts compare in time order: one zone, fixed width.
      if (i > 0) {
        EXPECT_LE(Member(r, "date"), Member(list[i - 1].as_object(), "date"));
      }
    }

    // Index 2 of pages of 10: the 21st to 30th records of the whole list; size 0 none.
    auto page = ctx.service("ov_account", json::array{json::string(account), 2, 10});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(*page, json::array(list.begin() + 20, list.begin() + 30));
    auto none = ctx.service("ov_account", json::array{json::string(account), 0, 0});
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(*none, json::array());

    // "in" keeps the records the account received, "out" those it sent; together, all of them.
    std::set<std::string> seen;
    for (auto [direction, side] :
         {std::pair{"in", "to_address"}, std::pair{"out", "from_address"}}) {
      SCOPED_TRACE(direction);
      auto got =
          ctx.service("ov_account", json::array{json::string(account), 0, -1, true, direction});
      ASSERT_TRUE(got) << got.error().Message();
      std::set<std::string> wantSide;
      for (const auto& [hash, e] : want) {
        if ((direction == std::string_view("in") ? e.to : e.from) == account) wantSide.insert(hash);
      }
      EXPECT_FALSE(wantSide.empty());
      std::vector<std::string> hashes = Hashes(*got);
      EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), wantSide);
      EXPECT_EQ(hashes.size(), wantSide.size());
      for (const json::value& r : got->as_array()) EXPECT_EQ(Member(r.as_object(), side), account);
      seen.insert(hashes.begin(), hashes.end());
    }
    EXPECT_EQ(seen, wantHashes);

    // An address that does not parse never reaches the table.
    auto bad = ctx.service("ov_account", json::array{json::string(account + "x")});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              chain::data::NewAccountFromAddress(account + "x").error().Message());
    ASSERT_TRUE(kv.Close());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace svcmain::methods
