#pragma once
// The simulator: the server with the chain's commands and streams, and the
// control actions.
//
// Commands: "ping"; "subscribe" and "unsubscribe" (streams "ledger" and
// "server"; a ledger subscription's result holds the latest ledger as a
// ledgerClosed message does, without "type"); "ledger_closed"
// ({"ledger_hash":H,"ledger_index":N}); "ledger" by "ledger_index" (a number,
// "validated", "closed" or "current") or "ledger_hash", answering
// {"ledger":{...}, "ledger_hash":H,"ledger_index":N,"validated":true} or the
// error "lgrNotFound" ("transactions": true adds the transaction hashes, and
// with "expand":true the transactions with "metaData"); "tx" by "transaction"
// (the hash; "txnNotFound"); "submit" of "tx_blob" (decoded and its signature
// checked, then answered with "engine_result", "engine_result_code",
// "engine_result_message", "tx_blob" and "tx_json"); "account_info"
// ({"account_data":{...}, "ledger_index":N,"validated":true}), "account_lines"
// and "account_offers" ("lines" or "offers" rows, paged by "limit" and
// "marker", at most the scenario's page limit a page), each for "account" at
// the ledger selected as for "ledger" ("actNotFound", "actMalformed");
// "account_relation" (the account's "lines" with a freeze or an authorization
// on either side, each with "freeze", "freeze_peer", "authorized" and
// "peer_authorized"); "book_offers" ("offers" whose TakerPays is "taker_pays"
// and TakerGets "taker_gets", best quality first, with "quality" and
// "owner_funds", at most "limit").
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

  // Closes the next ledger and announces it on the ledger stream; gives its
  // number.
  uint32_t CloseLedger();
  // Runs one control action (see scenario.h); its reply text, or the reason it
  // was refused.
  common::Result<std::string> Control(std::string_view body);
  // One call of the HTTP JSON-RPC endpoint (POST /):
  // {"method":M,"params":[{...}]} runs command M with the first parameter
  // object's members and answers {"result":{...,"status":"success"}}, or
  // {"result":{"error":T,"error_code":N,"error_message":X,"request":{...},"status":"error"}}.
  // A body that is not such a call is refused with its reason.
  common::Result<std::string> JsonRpc(std::string_view body);

 private:
  Simulator(ChainOptions chainOptions) : chain_(chainOptions) {}
  void registerCommands();

  Chain chain_;
  std::unique_ptr<Server> server_;
  uint32_t pageLimit_ = 400;  // rows per page at most
};

}  // namespace chainsim
