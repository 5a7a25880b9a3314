#pragma once
// Test support for the list and transfer sub-commands: a chain simulator in the test process, a
// configuration directory of the test's own naming it, and the program run against both.
//
// Accounts are the simulator's test accounts: gw (0) issues USD and every other account trusts it;
// alice (1) and carol (3) are configured with their secrets, bob (2) and gw by address only.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/data/amount.h"
#include "chain/data/transaction.h"
#include "chainlib/util/keypair.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "svcmain/child_process.h"

namespace svcmain::account::testing {

namespace data = chain::data;

inline constexpr uint32_t kGw = 0, kAlice = 1, kBob = 2, kCarol = 3;

class ChainFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = svcmain::testing::MakeTempDir("account-chain"); }
  void TearDown() override {
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void StartChain(chainsim::Scenario scenario = {}) {
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, std::move(scenario));
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }

  static std::string Addr(uint32_t i) { return chainsim::AccountAddress(i).String(); }

  // From now on the simulator answers every `command` with `error`.
  void FailEvery(const std::string& command, chainsim::CommandError error) {
    chainsim::Fault fault;
    fault.action = chainsim::Fault::Action::kError;
    fault.command = command;
    fault.times = -1;
    fault.error = std::move(error);
    sim_->server().AddFault(fault);
  }

  // The configuration file: "tavrind" (left out when empty) and, with `withAccounts`, the four
  // accounts.
  void WriteConfig(const std::string& tavrind, bool withAccounts = true) {
    std::ofstream out(dir_ / "node.cfg", std::ios::trunc);
    if (!tavrind.empty()) out << "tavrind = " << tavrind << "\n";
    if (!withAccounts) return;
    for (uint32_t i : {kAlice, kCarol}) {
      out << "\n[" << Addr(i) << "]\nnickname = " << Name(i)
          << "\nsecret = " << chainsim::AccountSeed(i).String() << "\n";
    }
    for (uint32_t i : {kGw, kBob}) out << "\n[" << Name(i) << "]\naddress = " << Addr(i) << "\n";
  }

  static std::string Name(uint32_t i) {
    static const char* const names[] = {"gw", "alice", "bob", "carol"};
    return names[i];
  }

  svcmain::testing::Finished Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-data_dir", (dir_ / "data").string()});
    return svcmain::testing::RunProgram(args, dir_);
  }

  // Signs `tx` for account `who` with the next sequence and a fee of 12 drops and submits it to
  // the simulator as a client would; the engine result must be tesSUCCESS.
  void Submit(uint32_t who, data::Transaction& tx) {
    auto pair = chainlib::util::NewEcdsaFromSecret(chainsim::AccountSeed(who).String());
    ASSERT_TRUE(pair) << pair.error().Message();
    if (!sequences_.contains(who)) {
      auto state = sim_->chain().StateAt(sim_->chain().Latest());
      ASSERT_TRUE(state && state->Root(pair->Account()));
      sequences_[who] = state->Root(pair->Account())->Sequence.value_or(0);
    }
    data::TxBase& base = tx.GetBase();
    base.Account = pair->Account();
    base.Sequence = sequences_[who]++;
    base.Fee = *data::NewNativeValue(12);
    auto signedTx = chainlib::util::Sign(tx, *pair);
    ASSERT_TRUE(signedTx) << signedTx.error().Message();
    auto outcome = sim_->server().Dispatch(
        boost::json::object{{"command", "submit"}, {"tx_blob", signedTx->blob}});
    auto* result = std::get_if<boost::json::object>(&outcome);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ((*result)["engine_result"], "tesSUCCESS") << boost::json::serialize(*result);
  }

  static data::Amount Amt(const std::string& text) {
    auto a = data::NewAmount(text);
    EXPECT_TRUE(a) << text;
    return a ? *a : data::Amount{};
  }

  // A trust line from `who` to `peer` for `limit` of `currency`, with transaction flags and an
  // optional quality in.
  void Trust(uint32_t who, uint32_t peer, const std::string& limit, const std::string& currency,
             uint32_t flags = 0, uint32_t qualityIn = 0, uint32_t qualityOut = 0) {
    data::TrustSet t;
    t.LimitAmount = Amt(limit + "/" + currency + "/" + Addr(peer));
    if (flags != 0) t.Flags = data::TransactionFlag(flags);
    if (qualityIn != 0) t.QualityIn = qualityIn;
    if (qualityOut != 0) t.QualityOut = qualityOut;
    Submit(who, t);
  }

  void Offer(uint32_t who, const std::string& pays, const std::string& gets) {
    data::OfferCreate o;
    o.TakerPays = Amt(pays);
    o.TakerGets = Amt(gets);
    Submit(who, o);
  }

  std::filesystem::path dir_;
  std::unique_ptr<chainsim::Simulator> sim_;
  std::map<uint32_t, uint32_t> sequences_;  // the next sequence of each account submitting
};

}  // namespace svcmain::account::testing
