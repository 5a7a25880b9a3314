#pragma once
// The records a Remote reads from the chain server: the results of its commands and the stream
// messages the server pushes unasked. Each is read from one reply's JSON object; members are
// matched by their exact key, unknown members are ignored, an absent or null member leaves its
// field as it was, and a member of the wrong JSON kind is an error naming the key.
//
// Ledger objects inside them (account roots, transactions with metadata, amounts) are read by the
// chain server's JSON forms of chain/data/json.h.
//
// Thread safety: plain values owned by their caller.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/account_rows.h"
#include "chain/data/amount.h"
#include "chain/data/hash.h"
#include "chain/data/ledger.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/ledger_time.h"
#include "chain/data/metadata.h"
#include "chain/data/path.h"
#include "chain/data/result.h"
#include "common/error.h"

namespace chain::websockets {

// "ledgerClosed": a ledger was closed. Also the ledger part of a subscribe result.
struct LedgerStreamMsg {
  uint64_t FeeBase = 0;           // "fee_base"
  uint64_t FeeRef = 0;            // "fee_ref"
  uint32_t LedgerSequence = 0;    // "ledger_index"
  data::Hash256 LedgerHash;       // "ledger_hash"
  data::TavrinTime LedgerTime;    // "ledger_time"
  uint64_t ReserveBase = 0;       // "reserve_base"
  uint64_t ReserveIncrement = 0;  // "reserve_inc"
  std::string ValidatedLedgers;   // "validated_ledgers", such as "1-5,7-100"
  uint32_t TxnCount = 0;          // "txn_count"
};

// "transaction": a transaction was applied, with its metadata (the message's "meta").
struct TransactionStreamMsg {
  data::TransactionWithMetaData Transaction;                // "transaction"
  data::TransactionResult EngineResult = data::tesSUCCESS;  // "engine_result"
  int64_t EngineResultCode = 0;                             // "engine_result_code"
  std::string EngineResultMessage;                          // "engine_result_message"
  data::Hash256 LedgerHash;                                 // "ledger_hash"
  uint32_t LedgerSequence = 0;                              // "ledger_index"
  std::string Status;                                       // "Status", in any case
  bool Validated = false;                                   // "Validated", in any case
};

// "serverStatus": the server's load. Also the server part of a subscribe result.
struct ServerStreamMsg {
  std::string Status;                    // "server_status"
  uint64_t BaseFee = 0;                  // "base_fee"
  uint64_t LoadBase = 0;                 // "load_base"
  uint64_t LoadFactor = 0;               // "load_factor"
  uint64_t LoadFactorFeeEscalation = 0;  // "load_factor_fee_escalation"
  uint64_t LoadFactorFeeQueue = 0;       // "load_factor_fee_queue"
  uint64_t LoadFactorFeeReference = 0;   // "load_factor_fee_reference"
  uint64_t LoadFactorServer = 0;         // "load_factor_server"
  std::string HostID;                    // "hostid"

  // BaseFee × LoadFactor ÷ LoadBase. A LoadBase of 0, and a cost beyond 64 bits, are errors
  // ("load_base is 0", "transaction cost overflows"): the server's figures are outside input.
  common::Result<uint64_t> TransactionCost() const;
};

struct PathFindAlternative {
  data::Amount SourceAmount;  // "source_amount"
};

// "path_find": an update of a path search; also the result of its create command.
struct PathFindCreateResult {
  data::Account SourceAccount;                    // "source_account"
  data::Account DestinationAccount;               // "destination_account"
  data::Amount DestinationAmount;                 // "destination_amount"
  std::vector<PathFindAlternative> Alternatives;  // "Alternatives", in any case
};

// "tavrin_path_find": one way to deliver the amount, and the paths it takes.
struct TavrinPathAlternative {
  data::Amount SourceAmount;     // "source_amount"
  data::PathSet PathsComputed;   // "paths_computed"
  data::PathSet PathsCanonical;  // "paths_canonical"
};

struct TavrinPathFindResult {
  std::vector<TavrinPathAlternative> Alternatives;  // "Alternatives", in any case
  data::Account DestinationAccount;                 // "destination_account"
  std::vector<std::string> DestinationCurrencies;   // "destination_currencies", as sent
};

// What a Remote puts on its Incoming queue.
using StreamMessage =
    std::variant<LedgerStreamMsg, TransactionStreamMsg, ServerStreamMsg, PathFindCreateResult>;

// The stream record a message's "type" names ("ledgerClosed", "transaction", "serverStatus",
// "path_find"), empty; nothing for any other type.
std::optional<StreamMessage> NewStreamMessage(std::string_view type);

// ---- command results ----

struct AccountInfoResult {
  uint32_t LedgerSequence = 0;    // "ledger_index"
  data::AccountRoot AccountData;  // "account_data"
};

// The reply's "result" object as it came.
using RelationResult = boost::json::object;

struct TxResult {
  data::TransactionWithMetaData TransactionWithMetaData;  // the whole result object
  bool Validated = false;                                 // "validated"; absent is false
};

struct SubmitResult {
  data::TransactionResult EngineResult = data::tesSUCCESS;  // "engine_result", by its token
  int64_t EngineResultCode = 0;                             // "engine_result_code"
  std::string EngineResultMessage;                          // "engine_result_message"
  std::string TxBlob;                                       // "tx_blob"
  boost::json::value Tx;                                    // "tx_json"
};

struct SubscribeResult {
  // Present when the result holds at least one of the part's keys.
  std::optional<LedgerStreamMsg> Ledger;
  std::optional<ServerStreamMsg> Server;
  std::vector<data::OrderBookOffer> Asks;    // "Asks", in any case
  std::vector<data::OrderBookOffer> Bids;    // "Bids", in any case
  std::vector<data::OrderBookOffer> Offers;  // "Offers", in any case

  // The server part's TransactionCost; an error without a server part.
  common::Result<uint64_t> TransactionCost() const;
};

// One page of "account_lines"; after paging, every page's lines, sorted by currency then absolute
// balance.
struct AccountLinesResult {
  std::optional<uint32_t> LedgerSequence;  // "ledger_index"
  data::Account Account;                   // "account"
  std::optional<data::Hash256> Marker;     // "marker"
  data::AccountLineSlice Lines;            // "lines"
};

// One page of "account_offers"; after paging, every page's offers, by descending sequence.
struct AccountOffersResult {
  std::optional<uint32_t> LedgerSequence;  // "ledger_index"
  data::Account Account;                   // "account"
  std::optional<data::Hash256> Marker;     // "marker"
  data::AccountOfferSlice Offers;          // "offers"
};

// The result of "ledger": the ledger with its transactions, sorted.
struct LedgerResult {
  data::Ledger Ledger;  // "ledger"
};

// "ledger_header": the ledger's header and its binary form.
struct LedgerHeaderResult {
  data::LedgerHeader Ledger;                // "ledger"
  uint32_t LedgerSequence = 0;              // "ledger_index"
  std::optional<data::Hash256> LedgerHash;  // "ledger_hash"
  std::string LedgerData;                   // "ledger_data", hexadecimal
};

// "ledger_data": one page of a ledger's state.
struct LedgerDataResult {
  uint32_t LedgerSequence = 0;          // "ledger_index"
  data::Hash256 LedgerHash;             // "ledger_hash"
  std::optional<data::Hash256> Marker;  // "marker"
  data::LedgerEntrySlice State;         // "state"
};

// "book_offers".
struct BookOffersResult {
  uint32_t LedgerSequence = 0;               // "ledger_index"
  std::vector<data::OrderBookOffer> Offers;  // "offers"
};

// "fee": the open ledger's fees and queue.
struct FeeResult {
  // Numbers the server sends as quoted texts.
  uint32_t CurrentLedgerSize = 0;   // "current_ledger_size"
  uint32_t CurrentQueueSize = 0;    // "current_queue_size"
  uint32_t ExpectedLedgerSize = 0;  // "expected_ledger_size"
  uint32_t MaxQueueSize = 0;        // "max_queue_size"
  // "drops": native values.
  data::Value BaseFee, MinimumFee, OpenLedgerFee, MedianFee;  // "base_fee", "minimum_fee",
                                                              // "open_ledger_fee", "median_fee"
  // "levels".
  data::Value MedianLevel, MinimumLevel, OpenLedgerLevel, ReferenceLevel;
  std::string Status;  // "status"
};

// One page of "account_tx": its transactions and the marker of the next page.
struct AccountTxResult {
  data::TransactionSlice Transactions;       // "transactions"
  std::optional<boost::json::value> Marker;  // "marker", an object the server makes
};

// One page of "ledger_data" with "binary" true: each state element's "data" and "index" texts.
struct BinaryLedgerDataResult {
  std::optional<data::Hash256> Marker;  // "marker"
  std::vector<std::pair<std::string, std::string>> State;
};

// ---- readers ----

common::Status Decode(const boost::json::object& o, LedgerStreamMsg& m);
common::Status Decode(const boost::json::object& o, TransactionStreamMsg& m);
common::Status Decode(const boost::json::object& o, ServerStreamMsg& m);
common::Status Decode(const boost::json::object& o, PathFindCreateResult& m);
common::Status Decode(const boost::json::object& o, StreamMessage& m);
common::Status Decode(const boost::json::object& o, AccountInfoResult& r);
common::Status Decode(const boost::json::object& o, TxResult& r);
common::Status Decode(const boost::json::object& o, SubmitResult& r);
common::Status Decode(const boost::json::object& o, SubscribeResult& r);
common::Status Decode(const boost::json::object& o, LedgerResult& r);
common::Status Decode(const boost::json::object& o, AccountLinesResult& r);
common::Status Decode(const boost::json::object& o, AccountOffersResult& r);
common::Status Decode(const boost::json::object& o, BookOffersResult& r);
common::Status Decode(const boost::json::object& o, LedgerHeaderResult& r);
common::Status Decode(const boost::json::object& o, LedgerDataResult& r);
common::Status Decode(const boost::json::object& o, FeeResult& r);
common::Status Decode(const boost::json::object& o, AccountTxResult& r);
common::Status Decode(const boost::json::object& o, BinaryLedgerDataResult& r);
common::Status Decode(const boost::json::object& o, TavrinPathFindResult& r);

}  // namespace chain::websockets
