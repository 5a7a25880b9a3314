#pragma once
// The node's JSON-RPC methods: the context they run in, the dispatcher that maps a wire name to its
// method, and the methods that read the block store or the chain server's last closed ledger.
//
// Parameters are a JSON list read by position; a parameter of another JSON kind than the method
// expects is an error ("type error: parameter 1 is number, not string"), as are stored objects of
// the wrong shape. No request ends the process: an exception inside a method is caught by the
// dispatcher and returned as an error.
//
// Thread safety: the context is filled before any server starts and read-only afterwards; any
// number of methods run at once. `blockNumber` blocks its caller until the chain server replies or
// `BlockNumberTimeout` passes.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "syncnode/core/config_service.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sync/remote_service.h"
#include "syncnode/sync/request_service.h"
#include "syncnode/sync/sync_service.h"

namespace svcmain::methods {

using Params = std::span<const boost::json::value>;

// What a method returns besides its error: the id of the chain-server command it made (0 for
// every method here) and its value.
struct Reply {
  uint64_t id = 0;
  boost::json::value value;
};

class ServiceContext {
 public:
  syncnode::core::ConfigService* config = nullptr;
  syncnode::kv::KvService* kv = nullptr;
  syncnode::sync::SyncService* sync = nullptr;  // its block store is `kv`
  syncnode::sync::RequestService* call = nullptr;
  syncnode::sync::RemoteService* remote = nullptr;  // the chain server's account commands

  // How long `blockNumber` waits for the chain server before it gives up with an error.
  std::chrono::nanoseconds BlockNumberTimeout = std::chrono::seconds(10);

  // The method with the exact wire name `method`, called with `params`; its id is dropped. An
  // unknown name gives "not such method: NAME".
  common::Result<boost::json::value> service(std::string_view method, Params params) const;
  // As service, keeping the method's id (the API server replies with it).
  common::Result<Reply> dispatch(std::string_view method, Params params) const;

  common::Result<Reply> syncing() const;
  common::Result<Reply> blockNumber() const;
  common::Result<Reply> getBlockByHash(Params params) const;
  common::Result<Reply> getBlockByNumber(Params params) const;
  common::Result<Reply> getBlockTransactionCountByHash(Params params) const;
  common::Result<Reply> getBlockTransactionCountByNumber(Params params) const;
  common::Result<Reply> getTransactionByHash(Params params) const;
  common::Result<Reply> getTransactionReceipt(Params params) const;
  common::Result<Reply> getTransactionByBlockHashAndIndex(Params params) const;
  common::Result<Reply> getTransactionByBlockNumberAndIndex(Params params) const;

  // The account methods. The three that ask the chain server take the address and an optional
  // ledger selector ("validated" by default); getBalance and getTransactionCount reply with the
  // id of their account-information command.
  common::Result<Reply> getBalance(Params params) const;
  common::Result<Reply> getTransactionCount(Params params) const;
  common::Result<Reply> balanceOf(Params params) const;
  common::Result<Reply> accounts() const;

  // Sends "submit" with "params" = `params` on the "call" channel and returns the reply's
  // "result" member (null when it has none). Nothing in the node calls it.
  common::Result<boost::json::value> Submit(const boost::json::array& params) const;

 private:
  common::Result<boost::json::object> blockByHash(std::string_view hash, bool full) const;
  common::Result<std::string> hashOfIndex(const std::string& index) const;
  common::Result<Reply> txOfBlock(const std::string& hash, const std::string& index) const;
  struct AccountQuery {
    chain::data::Account account;
    std::string ledger;
  };
  common::Result<AccountQuery> accountQuery(Params params) const;
  common::Result<std::shared_ptr<chain::websockets::AccountInfoCommand>> accountInfo(
      const AccountQuery& q) const;
  common::Result<boost::json::object> trustLines(const AccountQuery& q) const;
  // The reply to `request` on the "call" channel, within BlockNumberTimeout.
  common::Result<std::shared_ptr<rpcstack::rpc::Response>> ask(
      std::shared_ptr<rpcstack::rpc::Request> request) const;
};

// The index text as a signed 64-bit decimal, an optional sign allowed. Errors read
// `parse index "TEXT": invalid syntax` and `parse index "TEXT": value out of range`.
common::Result<int64_t> ParseIndex(std::string_view text);

}  // namespace svcmain::methods
