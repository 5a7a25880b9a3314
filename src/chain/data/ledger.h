#pragma once
// A closed ledger: its header, its hash, its transactions with their metadata and its state.
//
// Thread safety: a plain value owned by its caller.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "chain/data/hash.h"
#include "chain/data/hashable.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/ledger_time.h"
#include "chain/data/metadata.h"
#include "chain/data/record.h"
#include "chain/data/types.h"

namespace chain::data {

// The header, hashed as fixed fields without field headers (118 bytes, in this order).
struct LedgerHeader {
  uint32_t LedgerSequence = 0;
  uint64_t TotalTVZ = 0;    // all native coins, in drops
  Hash256 PreviousLedger;   // the parent ledger's hash
  Hash256 TransactionHash;  // root of the transaction tree
  Hash256 StateHash;        // root of the state tree
  TavrinTime ParentCloseTime;
  TavrinTime CloseTime;
  uint8_t CloseResolution = 0;
  uint8_t CloseFlags = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field("LedgerSequence", &LedgerHeader::LedgerSequence, kJsonDecimalText, "ledger_index"),
        Uncoded("TotalTVZ", &LedgerHeader::TotalTVZ, kJsonDecimalText, "total_coins"),
        Uncoded("PreviousLedger", &LedgerHeader::PreviousLedger, kNoFlags, "parent_hash"),
        Field("TransactionHash", &LedgerHeader::TransactionHash, kNoFlags, "transaction_hash"),
        Uncoded("StateHash", &LedgerHeader::StateHash, kNoFlags, "account_hash"),
        Field("ParentCloseTime", &LedgerHeader::ParentCloseTime, kNoFlags, "parent_close_time"),
        Field("CloseTime", &LedgerHeader::CloseTime, kNoFlags, "close_time"),
        Field("CloseResolution", &LedgerHeader::CloseResolution, kNoFlags, "close_time_resolution"),
        Uncoded("CloseFlags", &LedgerHeader::CloseFlags, kNoFlags, "close_flags"),
    };
  }
};

class Ledger final : public LedgerHeader, public Hashable {
 public:
  data::Hash256 Hash;
  bool Closed = false;
  bool Accepted = false;
  TransactionSlice Transactions;
  LedgerEntrySlice AccountState;

  static constexpr auto Fields() {
    return std::tuple_cat(LedgerHeader::Fields(),
                          std::tuple{
                              Uncoded("Hash", &Ledger::Hash, kNotBinary, "hash"),
                              Uncoded("Closed", &Ledger::Closed, kNotBinary, "closed"),
                              Uncoded("Accepted", &Ledger::Accepted, kNotBinary, "accepted"),
                              Uncoded("Transactions", &Ledger::Transactions,
                                      kNotBinary | kJsonOmitEmpty, "transactions"),
                              Uncoded("AccountState", &Ledger::AccountState,
                                      kNotBinary | kJsonOmitEmpty, "accountState"),
                          });
  }

  data::Hash256& GetHash() override { return Hash; }
  const data::Hash256& GetHash() const override { return Hash; }
  std::string_view GetType() const override { return "LedgerMaster"; }
  HashPrefix Prefix() const override { return HP_LEDGER_MASTER; }
  data::NodeType NodeType() const { return NT_LEDGER; }
  // The ledger's sequence is LedgerSequence; C++ keeps the class's own name for constructors.
  data::Hash256& NodeId() { return Hash; }
  const data::Hash256& NodeId() const { return Hash; }
};

}  // namespace chain::data
