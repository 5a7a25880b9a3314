#pragma once
// RequestSource: the chain source of the sync pipeline over the "sync" request channel. Each
// question is one request; the caller waits for its answer in a slot made for that request.
//
// Requests and their members (besides "command" and "id", which the message layer sets):
//   latest closed ledger   "ledger_closed"
//   ledger by number n     "ledger": "ledger_index": n, "full": false, "accounts": false,
//                          "transactions": true, "expand": false, "owner_funds": true
//   ledger by hash h       "ledger": "ledger_hash": h and the same five flags
//   transaction by hash h  "tx": "transaction": h
// so a ledger request by number 120 with id 7 goes on the wire as
//   {"accounts":false,"command":"ledger","expand":false,"full":false,"id":7,"ledger_index":120,
//    "owner_funds":true,"transactions":true}
//
// A reply whose "status" is exactly "success" answers with its "result" object; any other reply
// answers with nothing. An error is a request that got no reply: its time-out passed, the channel
// was closed, or `stop` was requested while waiting.
//
// Thread safety: any number of tasks may ask at once.

#include <chrono>
#include <stop_token>

#include "syncnode/sync/request_service.h"
#include "syncnode/sync/source.h"

namespace syncnode::sync {

// What a wait that `stop` ended reports.
extern const common::Error kSourceStopped;  // "request channel stopped"

class RequestSource final : public ChainSource {
 public:
  // Requires: channel outlives the source. `timeout` 0 waits for each reply as long as it takes.
  RequestSource(RequestService& channel, std::chrono::nanoseconds timeout, std::stop_token stop)
      : channel_(channel), timeout_(timeout), stop_(std::move(stop)) {}

  // The "ledger_index" of the "result", fraction dropped; an error for a reply that is not
  // "success" or holds no number there.
  common::Result<int64_t> LatestClosed() override;
  common::Result<std::optional<boost::json::object>> Ledger(const Selector& s) override;
  common::Result<std::optional<boost::json::object>> Transaction(std::string_view hash) override;

 private:
  common::Result<std::optional<boost::json::object>> ask(
      std::shared_ptr<rpcstack::rpc::Request> request);

  // Immutable after construction.
  RequestService& channel_;
  const std::chrono::nanoseconds timeout_;
  const std::stop_token stop_;
};

}  // namespace syncnode::sync
