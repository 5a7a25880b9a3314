#pragma once
// KvService: the block store. It keeps what the sync pipeline fetches (every ledger reply, the
// index from ledger number to ledger hash, every transaction and every transaction's metadata) in
// the block store file, and the sync progress (SyncState) in the state store file. Both files are
// tarsk stores under the data directory, opened with mode 0600:
//
//   store  bucket                 key                    value
//   state  "state"                "currentBlock"         CurrentBlock, unsigned decimal text
//   state  "state"                "highestBlock"         HighestBlock, unsigned decimal text
//   block  "block"                ledger hash text       JSON of the "ledger" reply's result
//   block  "block_index"          ledger number, decimal the ledger hash text (not JSON)
//   block  "transaction"          transaction hash text  JSON of the "tx" result, "meta" removed,
//                                                        "ledger_hash" added
//   block  "transaction_receipt"  transaction hash text  JSON of its "meta", "hash" added
//
// JSON values are common::json::Marshal's compact text (keys in byte order, <>& escaped, numbers
// as shortest 64-bit floats): other nodes' files and clients read this form, so nothing writes
// stored JSON another way. A value is replaced when its key is written again; nothing is deleted.
//
// The token registry keeps one DataInfo record (message.proto, binary wire form) per data hash in a
// third store, the token store (`TokenDBName`, bucket "token"), which Init opens only when
// TokenEnabled is set. Nothing in the node sets it, so the file is never created in service.
//
// Every operation runs in a store transaction of its own; lookups copy their values out before the
// transaction ends, so a returned value stays valid whatever is written later. InsertBlocks and
// InsertTransactions store many items in one transaction: a commit flushes the file, and one
// flush per item bounds the sync pipeline's catch-up far below the chain server's reply rate. An
// insert that reports success has been committed and flushed, so a crash after it loses nothing
// it acknowledged. Init failures end
// the process (status 255); after Close every operation fails with "database not open".
//
// Thread safety: every operation may be called from any thread at any time, also concurrently
// with Close: operations hold the store handles shared, Close holds them exclusively.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "syncnode/core/service.h"
#include "tarsk/db.h"

class DataInfo;  // message.proto; its generated header stays out of this one

namespace syncnode::kv {

// "no such block": no ledger under that hash or number.
extern const common::Error ErrNoSuchBlock;
// "no such transaction: <hash>" and "no such transaction receipt: <hash>"; the texts name the hash.
extern const common::Error ErrNoSuchTransaction;
extern const common::Error ErrNoSuchTransactionReceipt;

// The sync progress, under one lock: every read and write of a field takes it.
class SyncState {
 public:
  struct Fields {
    uint64_t StartingBlock = 0;  // CurrentBlock when this run of the node loaded the state
    uint64_t CurrentBlock = 0;   // the last ledger the pipeline saved
    uint64_t HighestBlock = 0;   // the highest closed ledger seen; only ever raised
    bool Syncing = false;        // more than 5 ledgers behind; not saved
  };

  Fields Get() const;
  uint64_t StartingBlock() const;
  uint64_t CurrentBlock() const;
  uint64_t HighestBlock() const;
  bool Syncing() const;

  void SetCurrentBlock(uint64_t n);
  // Raises HighestBlock to n when n is larger, in one step; true when it did.
  bool RaiseHighestBlock(uint64_t n);
  void SetSyncing(bool syncing);
  // Sets CurrentBlock and HighestBlock as loaded, StartingBlock to CurrentBlock, Syncing false.
  void Load(uint64_t current, uint64_t highest);

 private:
  mutable std::mutex mu_;
  Fields f_;  // guarded by mu_
};

class KvService final : public core::Service {
 public:
  KvService() = default;
  ~KvService() override;
  KvService(const KvService&) = delete;
  KvService& operator=(const KvService&) = delete;

  // Closes the state store, then the block store, then the token store when it was opened; a close
  // error is logged and not returned.
  common::Status Close() override;
  // Opens (or creates) both stores under p.DataDir, makes their buckets and loads the state. Any
  // failure is a fatal log line. Always returns no error.
  common::Status Init(const core::ParamT& p) override;
  common::Status Start() override { return common::Ok(); }

  // Opens the token store in Init. Set before Init; nothing in the node sets it.
  bool TokenEnabled = false;

  SyncState& GetState() { return state_; }

  // The answer to a sync-status request: id 0, and false when in step, else
  // {"startingBlock","currentBlock","highestBlock"} as unsigned integers.
  struct SyncingReply {
    uint64_t id = 0;
    boost::json::value result;
  };
  common::Result<SyncingReply> Syncing() const;

  // Reads "currentBlock" and "highestBlock" (missing, unreadable or not decimal: 0).
  void LoadStateFromDB();
  // Writes both numbers into the state store in one transaction.
  common::Status SaveStateToDB();

  // Stores the ledger reply under its "ledger_hash" and the hash under its "ledger_index" in one
  // transaction, then sets CurrentBlock to `number` and saves the state.
  common::Status InsertBlock(const boost::json::object& block, uint64_t number);
  common::Status InsertTransaction(std::string_view hash, const boost::json::object& tx);
  common::Status InsertTransactionReceipt(std::string_view hash, const boost::json::object& meta);

  // A ledger reply and its number, for InsertBlocks.
  struct BlockRecord {
    const boost::json::object* block;
    uint64_t number;
  };
  // Stores every ledger as InsertBlock does, all in one block-store transaction, then sets
  // CurrentBlock to the number of the last ledger stored and saves the state once. One status per
  // ledger, in order: its own error (its encoding's, or a key the store refuses), else the commit's
  // error, else the state's. `written`, when given, receives the outcome of the writes alone (the
  // commit's, else the state's; no error when nothing was written): an error there may pass, and
  // the same call may be made again.
  std::vector<common::Status> InsertBlocks(std::span<const BlockRecord> blocks,
                                           common::Status* written = nullptr);

  // A transaction (without "meta") and its metadata (with "hash") under the transaction's hash.
  struct TxRecord {
    std::string_view hash;
    const boost::json::object* tx;
    const boost::json::object* meta;
  };
  struct TxSaved {
    common::Status tx, receipt;
  };
  // InsertTransaction and InsertTransactionReceipt of every record, all in one transaction. One
  // pair of statuses per record: an error of its own (as for InsertBlocks), else the commit's
  // error. `store`, when given, receives the commit's outcome alone, as for InsertBlocks.
  std::vector<TxSaved> InsertTransactions(std::span<const TxRecord> records,
                                          common::Status* written = nullptr);

  // The open block store, for tests that watch or fail its writes and flushes; null before Init.
  tarsk::DB* TestOnlyBlockDB() {
    std::shared_lock lock(mu_);
    return blockdb_.get();
  }

  common::Result<bool> FindHash(std::string_view hash) const;
  common::Result<bool> FindNumber(uint64_t number) const;
  // True only when found without error.
  bool FindBlock(std::string_view hash) const;
  bool FindBlock(uint64_t number) const;

  // Lookups. Absent: ErrNoSuchBlock (not logged), ErrNoSuchTransaction (logged at ERROR),
  // ErrNoSuchTransactionReceipt (logged at WARNING). Store errors are logged at ERROR; decode
  // errors too, except for receipts.
  common::Result<std::string> GetBlockHashByIndex(std::string_view number) const;
  common::Result<boost::json::object> GetBlockByHash(std::string_view hash) const;
  common::Result<boost::json::object> GetBlockByIndex(std::string_view number) const;
  common::Result<boost::json::object> GetCurrentBlock() const;
  common::Result<boost::json::object> GetTransactionByHash(std::string_view hash) const;
  common::Result<boost::json::object> GetTransactionReceiptByHash(std::string_view hash) const;

  // ---- token registry (requires TokenEnabled before Init; else "database not open") ----

  // Stores {TxHash, InvoiceID, DataHash = hash, Owner = address} under `hash`, in one write
  // transaction. Without token content the record must already exist, and its InvoiceID is kept
  // (`invoiceID` is not used): absent, the error is "no such token HASH" and nothing is stored.
  // Store and decoding errors are logged at ERROR and returned; "no such token" is not logged.
  common::Status SaveDataInfo(std::string_view txHash, std::string_view hash,
                              std::string_view address, std::string_view invoiceID,
                              bool hasTokenContent);
  // The record under `hash`, or null when there is none. A decoding error is logged at ERROR.
  common::Result<std::unique_ptr<DataInfo>> GetDataInfo(std::string_view hash) const;
  // The record's Owner; "" and no error when there is no record.
  common::Result<std::string> FindOwner(std::string_view hash) const;

 private:
  enum class store { kState, kBlock };

  // The value under `key` in `bucket`, copied out of the store; nothing when absent.
  common::Result<std::optional<std::string>> read(store s, std::string_view bucket,
                                                  std::string_view key) const;
  // Puts each (bucket, key, value) in one write transaction.
  struct put {
    std::string_view bucket, key, value;
  };
  common::Status write(store s, std::span<const put> puts);
  // Closes the store s and opens it again, unless it is no longer `failed` (another writer has
  // reopened it, or Close has run). A store that does not open stays missing; the next write
  // tries again.
  void reopen(store s, const tarsk::DB* failed);
  common::Status write(store s, std::initializer_list<put> puts) {
    return write(s, std::span<const put>(puts.begin(), puts.size()));
  }

  SyncState state_;
  // The two stores; null before Init. Held shared by every operation and exclusively by Close,
  // so that a store is never closed under a transaction.
  mutable std::shared_mutex mu_;
  std::unique_ptr<tarsk::DB> statedb_;  // guarded by mu_
  std::unique_ptr<tarsk::DB> blockdb_;  // guarded by mu_
  std::unique_ptr<tarsk::DB> tokendb_;  // guarded by mu_; null unless TokenEnabled
  std::string statePath_, blockPath_;   // guarded by mu_; set by Init
  bool closed_ = false;                 // guarded by mu_
};

}  // namespace syncnode::kv
