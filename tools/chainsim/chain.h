#pragma once
// The simulator's chain: closed ledgers chained by their hashes, each hash
// computed from the ledger's header with the project's codec, so a client can
// check every link; each ledger's transactions with their metadata, applied to
// a ledger state of accounts, trust lines and offers (state.h), and that state
// as it stood after every ledger.
//
// Ledger 1 is the genesis, whose parent hash is all zeros and which holds no
// transactions; ledger 0 is unknown. Every later ledger holds the transactions
// submitted since the last close, then `txsPerLedger` generated ones, cycling
// through a native payment, a trust set, an issued payment, a fee setting and
// an offer creation (every other one crossing the offers before it), signed
// with the accounts' test keys. A ledger's
// transaction hash is the root of its transaction tree (leaves by transaction
// hash, each the hash of the transaction with its metadata; inner nodes of 16
// branches).
//
// Faults: a wrong parent hash at one ledger; scripted submission results.
//
// Thread safety: every operation may be called from any thread (one lock
// inside).

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/data/ledger.h"
#include "chain/data/metadata.h"
#include "chain/data/result.h"
#include "chainsim/state.h"
#include "common/error.h"

namespace chainsim {

struct ChainOptions {
  uint32_t ledgers = 3;        // closed ledgers made at start, from 1
  uint32_t wrongParentAt = 0;  // this ledger names a wrong parent hash; 0 for none
  uint32_t startTime = 0;      // ledger 1's close time in ledger-time seconds; 0: now
  uint32_t accounts = 4;       // funded at genesis (state.h)
  uint32_t txsPerLedger = 0;   // generated transactions in each ledger after the genesis
};

// A scripted answer to the submission of one blob (or of the transaction with
// that hash): its engine result, and whether the transaction still goes into
// the next ledger.
struct SubmitRule {
  std::string key;  // upper-case hex of the blob, or of the hash
  chain::data::TransactionResult result = chain::data::tesSUCCESS;
  bool include = true;
};

class Chain {
 public:
  explicit Chain(ChainOptions options);

  // Closes the next ledger; gives its number.
  uint32_t Close();

  uint32_t Latest() const;
  // A closed ledger with its transactions, by number or by hash.
  std::optional<chain::data::Ledger> ByIndex(uint32_t index) const;
  std::optional<chain::data::Ledger> ByHash(const chain::data::Hash256& hash) const;
  // A transaction of a closed ledger, with its metadata, ledger number and
  // close time.
  std::optional<chain::data::TransactionWithMetaData> Tx(const chain::data::Hash256& hash) const;
  // The state after a closed ledger.
  std::optional<State> StateAt(uint32_t index) const;

  // Takes a signed transaction for the next ledger: a scripted result for its
  // blob or hash, else the state's checks against the latest ledger and what is
  // already queued. Queued when the result is tesSUCCESS (or the script says
  // so).
  chain::data::TransactionResult Submit(const chain::data::Transaction& tx,
                                        const std::string& blobHex);
  void ScriptSubmit(SubmitRule rule);

  // The "validated_ledgers" text of stream messages: "1-N", or the scripted
  // text.
  std::string ValidatedLedgers() const;
  void ScriptValidatedLedgers(std::optional<std::string> text);

  // A ledger's header in the chain server's JSON form.
  static boost::json::object HeaderJSON(const chain::data::Ledger& ledger);
  // The ledgerClosed stream message announcing `ledger`.
  boost::json::object LedgerClosed(const chain::data::Ledger& ledger) const;
  // The "tx" reply of a transaction: its record, "hash", "inLedger",
  // "ledger_index", "meta", "date" and "validated".
  static boost::json::object TxJSON(const chain::data::TransactionWithMetaData& txm);

  static constexpr uint64_t kTotalCoins = 100'000'000'000'000'000;
  static constexpr uint32_t kFeeBase = 10, kFeeRef = 10;
  static constexpr uint32_t kReserveBase = 10'000'000, kReserveInc = 2'000'000;

 private:
  // Requires: mu_ held.
  chain::data::Ledger make(uint32_t index, chain::data::TransactionSlice txs) const;
  chain::data::TransactionSlice applyNext(uint32_t index);
  void closeLocked(uint32_t index);
  chain::data::Poly<chain::data::Transaction> generate(const State& state);

  const ChainOptions options_;
  mutable std::mutex mu_;
  // Guarded by mu_: ledgers_[i] is ledger i + 1 and states_[i] the state after
  // it.
  std::vector<chain::data::Ledger> ledgers_;
  std::vector<State> states_;
  std::map<chain::data::Hash256, std::pair<uint32_t, size_t>> txs_;  // ledger, position
  std::vector<chain::data::Poly<chain::data::Transaction>> queued_;
  std::vector<SubmitRule> scripted_;
  uint64_t generated_ = 0;
  std::optional<std::string> validatedText_;
};

// The root of a transaction tree over `txs` (the zero hash for none).
chain::data::Hash256 TransactionTreeHash(const chain::data::TransactionSlice& txs);

}  // namespace chainsim
