#pragma once
// The simulator's chain: closed ledgers chained by their hashes, each hash computed from the
// ledger's header with the project's codec, so a client can check every link.
//
// Ledger 1 is the genesis, whose parent hash is all zeros; ledger 0 is unknown. Faults: a wrong
// parent hash at one ledger, a ledger number that answers with an error.
//
// Thread safety: every operation may be called from any thread (one lock inside).

#include <boost/json/object.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/data/ledger.h"
#include "common/error.h"

namespace chainsim {

struct ChainOptions {
  uint32_t ledgers = 3;        // closed ledgers made at start, from 1
  uint32_t wrongParentAt = 0;  // this ledger names a wrong parent hash; 0 for none
  uint32_t startTime = 0;      // ledger 1's close time in ledger-time seconds; 0: now
};

class Chain {
 public:
  explicit Chain(ChainOptions options);

  // Closes the next ledger; gives its number.
  uint32_t Close();

  uint32_t Latest() const;
  // The header of a closed ledger, by number or by hash.
  std::optional<chain::data::Ledger> ByIndex(uint32_t index) const;
  std::optional<chain::data::Ledger> ByHash(const chain::data::Hash256& hash) const;

  // The "validated_ledgers" text of stream messages: "1-N", or the scripted text.
  std::string ValidatedLedgers() const;
  void ScriptValidatedLedgers(std::optional<std::string> text);

  // A ledger's header in the chain server's JSON form.
  static boost::json::object HeaderJSON(const chain::data::Ledger& ledger);
  // The ledgerClosed stream message announcing `ledger`.
  boost::json::object LedgerClosed(const chain::data::Ledger& ledger) const;

  static constexpr uint64_t kTotalCoins = 100'000'000'000'000'000;
  static constexpr uint32_t kFeeBase = 10, kFeeRef = 10;
  static constexpr uint32_t kReserveBase = 10'000'000, kReserveInc = 2'000'000;

 private:
  chain::data::Ledger make(uint32_t index) const;  // Requires: mu_ held

  const ChainOptions options_;
  mutable std::mutex mu_;
  // Guarded by mu_: ledgers_[i] is ledger i + 1.
  std::vector<chain::data::Ledger> ledgers_;
  std::optional<std::string> validatedText_;
};

}  // namespace chainsim
