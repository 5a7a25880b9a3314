#pragma once
// Test and benchmark support: chainsim serving a chain whose ledgers name transactions, so the
// sync pipeline can be run against a real server over loopback.
//
// Ledger n (1..latest) names `txPerLedger` transactions whose hashes encode n and their position;
// "tx" answers each with a transaction object holding "hash", "ledger_index", "TransactionType"
// and a "meta" object, or the error "txnNotFound". Ledger 0 stays unknown, as on chainsim.
//
// Thread safety: as chainsim's.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chainsim/scenario.h"
#include "chainsim/sim.h"
#include "common/error.h"

namespace syncnode::sync::testing {

class TxChain {
 public:
  static common::Result<std::unique_ptr<TxChain>> Start(uint32_t ledgers, int txPerLedger,
                                                        chainsim::Scenario scenario = {});

  chainsim::Simulator& Sim() { return *sim_; }
  std::string Url() const { return sim_->server().Url(); }
  std::string LedgerHash(uint32_t n) const;
  // The hashes ledger n names, in list order.
  std::vector<std::string> TxHashes(uint32_t n) const;
  static std::string TxHash(uint32_t ledger, int position);

 private:
  TxChain(std::unique_ptr<chainsim::Simulator> sim, int txPerLedger)
      : sim_(std::move(sim)), txPerLedger_(txPerLedger) {}
  void registerCommands();

  std::unique_ptr<chainsim::Simulator> sim_;
  const int txPerLedger_;
};

}  // namespace syncnode::sync::testing
