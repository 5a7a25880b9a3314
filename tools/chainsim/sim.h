#pragma once
// The simulator: the server with the chain's commands and streams, and the control actions.
//
// Commands: "ping"; "subscribe" and "unsubscribe" (streams "ledger" and "server"; a ledger
// subscription's result holds the latest ledger as a ledgerClosed message does, without "type");
// "ledger_closed" ({"ledger_hash":H,"ledger_index":N}); "ledger" by "ledger_index" (a number,
// "validated", "closed" or "current") or "ledger_hash", answering {"ledger":{...},
// "ledger_hash":H,"ledger_index":N,"validated":true} or the error "lgrNotFound".
//
// Thread safety: every operation may be called from any thread.

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "chainsim/chain.h"
#include "chainsim/scenario.h"
#include "chainsim/server.h"
#include "common/error.h"

namespace chainsim {

class Simulator {
 public:
  static common::Result<std::unique_ptr<Simulator>> Start(Options options, Scenario scenario);

  Server& server() { return *server_; }
  Chain& chain() { return chain_; }

  // Closes the next ledger and announces it on the ledger stream; gives its number.
  uint32_t CloseLedger();
  // Runs one control action (see scenario.h); its reply text, or the reason it was refused.
  common::Result<std::string> Control(std::string_view body);

 private:
  Simulator(ChainOptions chainOptions) : chain_(chainOptions) {}
  void registerCommands();

  Chain chain_;
  std::unique_ptr<Server> server_;
};

}  // namespace chainsim
