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
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/data/transaction.h"
#include "chain/websockets/messages.h"
#include "common/error.h"
#include "syncnode/core/config_service.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sql/sql.h"
#include "syncnode/sync/remote_service.h"
#include "syncnode/sync/request_service.h"
#include "syncnode/sync/sync_service.h"
#include "syncnode/tx/tx.h"
#include "zb/value/value.h"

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
  syncnode::sql::SqlService* sql = nullptr;     // the payment tables `account` pages through
  syncnode::sync::SyncService* sync = nullptr;  // its block store is `kv`
  syncnode::tx::TxService* tx = nullptr;  // fills the payment tables from `sync`'s transactions
  syncnode::sync::RequestService* call = nullptr;
  syncnode::sync::RemoteService* remote = nullptr;  // the chain server's account commands

  // How long `blockNumber` waits for the chain server before it gives up with an error.
  std::chrono::nanoseconds BlockNumberTimeout = std::chrono::seconds(10);
  // How long a raw submission on the "call" channel waits for its answer before it counts as
  // unanswered.
  std::chrono::nanoseconds SubmitTimeout = std::chrono::seconds(30);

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
  // One page of the account's payment records from the payment table: address; page index
  // (default 0) and page size (default -1, every record), JSON numbers whose fraction is dropped;
  // newest first (default true); direction "in", "out" or anything else for both (default
  // "both"). No parameters at all give an empty list. An index or size that is not finite or
  // outside 64 signed bits, and an index times size that is, are errors.
  common::Result<Reply> account(Params params) const;

  // Signing and submission (signing.cpp). Each returns id 0. Transaction objects that fail are
  // logged at error level (their "secret" withheld) and left out; a parameter or key of the wrong
  // JSON kind fails the call.
  common::Result<Reply> sign(Params params) const;
  common::Result<Reply> signTransaction(Params params) const;
  common::Result<Reply> sendTransaction(Params params) const;
  common::Result<Reply> sendRawTransaction(Params params) const;
  common::Result<Reply> transfer(Params params) const;

  // Sends "submit" with "params" = `params` on the "call" channel and returns the reply's
  // "result" member (null when it has none). Nothing in the node calls it.
  common::Result<boost::json::value> Submit(const boost::json::array& params) const;

 private:
  // Sender text as written in "from" to the last sequence number given to it in one call.
  using SequenceTable = std::map<std::string, uint32_t>;
  common::Result<int64_t> assignSequence(const boost::json::object& obj,
                                         SequenceTable& table) const;
  // The account's Sequence in the "validated" ledger, from the chain server.
  common::Result<uint32_t> currentSequence(const chain::data::Account& account) const;
  // Builds and signs the payment of one transaction object; a negative sequence asks the chain.
  common::Result<chain::data::Payment> _signTransaction(const boost::json::object& obj,
                                                        int64_t sequence) const;
  // Every object that signs, in parameter order, with the call's sequence table.
  common::Result<std::vector<chain::data::Payment>> signAll(Params params) const;
  // signAll, then one SubmitBatch; the hashes the chain server accepted.
  common::Result<Reply> submitSigned(Params params) const;
  // One "submit" per blob on the "call" channel, all sent before any answer is read; one slot per
  // blob, empty where no usable answer came within SubmitTimeout.
  common::Result<std::vector<std::optional<chain::websockets::SubmitResult>>>
  submitRawTransactionBatch(std::span<const std::string> blobs) const;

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

// The text form of a payment record's date: RFC 3339 in the time's own zone, "Z" for a zero
// offset and "+hh:mm" or "-hh:mm" otherwise, with a fraction of a second (no trailing zeros) only
// when the time has one, e.g. "2000-01-01T08:00:00+08:00" or "2000-01-01T00:00:00.25Z".
std::string RecordDate(const zb::value::Time& t);

// The index text as a signed 64-bit decimal, an optional sign allowed. Errors read
// `parse index "TEXT": invalid syntax` and `parse index "TEXT": value out of range`.
common::Result<int64_t> ParseIndex(std::string_view text);

}  // namespace svcmain::methods
