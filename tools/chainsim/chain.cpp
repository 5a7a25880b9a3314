#include "chainsim/chain.h"

#include "chain/data/codec.h"
#include "common/format.h"

namespace chainsim {

using chain::data::Hash256;
using chain::data::Ledger;

Chain::Chain(ChainOptions options) : options_(options) {
  std::lock_guard lock(mu_);
  for (uint32_t i = 1; i <= options_.ledgers; ++i) ledgers_.push_back(make(i));
}

Ledger Chain::make(uint32_t index) const {
  Ledger l;
  l.LedgerSequence = index;
  l.TotalTVZ = kTotalCoins;
  if (index > 1) {
    l.PreviousLedger = ledgers_[index - 2].Hash;
    l.ParentCloseTime = ledgers_[index - 2].CloseTime;
  }
  if (index == options_.wrongParentAt) l.PreviousLedger.bytes[0] ^= 0xFF;
  uint32_t start =
      options_.startTime != 0 ? options_.startTime : chain::data::TavrinTime::Now().Uint32();
  l.CloseTime.SetUint32(start + 10 * (index - 1));
  l.CloseResolution = 10;
  l.Closed = true;
  l.Accepted = true;
  // The state root stands for the ledger's state, which the simulator does not keep as a tree:
  // any value chains the same, so it is derived from the number to differ per ledger.
  l.StateHash.bytes[28] = static_cast<uint8_t>(index >> 24);
  l.StateHash.bytes[29] = static_cast<uint8_t>(index >> 16);
  l.StateHash.bytes[30] = static_cast<uint8_t>(index >> 8);
  l.StateHash.bytes[31] = static_cast<uint8_t>(index);
  auto hash = chain::data::NodeId(l);
  if (hash) l.Hash = *hash;
  return l;
}

uint32_t Chain::Close() {
  std::lock_guard lock(mu_);
  auto next = static_cast<uint32_t>(ledgers_.size() + 1);
  ledgers_.push_back(make(next));
  return next;
}

uint32_t Chain::Latest() const {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(ledgers_.size());
}

std::optional<Ledger> Chain::ByIndex(uint32_t index) const {
  std::lock_guard lock(mu_);
  if (index == 0 || index > ledgers_.size()) return std::nullopt;
  return ledgers_[index - 1];
}

std::optional<Ledger> Chain::ByHash(const Hash256& hash) const {
  std::lock_guard lock(mu_);
  for (const auto& l : ledgers_) {
    if (l.Hash == hash) return l;
  }
  return std::nullopt;
}

std::string Chain::ValidatedLedgers() const {
  std::lock_guard lock(mu_);
  if (validatedText_) return *validatedText_;
  return common::Sprintf("1-%d", ledgers_.size());
}

void Chain::ScriptValidatedLedgers(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  validatedText_ = std::move(text);
}

boost::json::object Chain::HeaderJSON(const Ledger& l) {
  boost::json::object o;
  o["accepted"] = l.Accepted;
  o["account_hash"] = l.StateHash.String();
  o["close_flags"] = l.CloseFlags;
  o["close_time"] = l.CloseTime.Uint32();
  o["close_time_human"] = l.CloseTime.String();
  o["close_time_resolution"] = l.CloseResolution;
  o["closed"] = l.Closed;
  o["hash"] = l.Hash.String();
  o["ledger_hash"] = l.Hash.String();
  o["ledger_index"] = std::to_string(l.LedgerSequence);
  o["parent_close_time"] = l.ParentCloseTime.Uint32();
  o["parent_hash"] = l.PreviousLedger.String();
  o["seqNum"] = std::to_string(l.LedgerSequence);
  o["totalCoins"] = std::to_string(l.TotalTVZ);
  o["total_coins"] = std::to_string(l.TotalTVZ);
  o["transaction_hash"] = l.TransactionHash.String();
  return o;
}

boost::json::object Chain::LedgerClosed(const Ledger& l) const {
  boost::json::object o;
  o["type"] = "ledgerClosed";
  o["fee_base"] = kFeeBase;
  o["fee_ref"] = kFeeRef;
  o["ledger_hash"] = l.Hash.String();
  o["ledger_index"] = l.LedgerSequence;
  o["ledger_time"] = l.CloseTime.Uint32();
  o["reserve_base"] = kReserveBase;
  o["reserve_inc"] = kReserveInc;
  o["txn_count"] = 0;
  o["validated_ledgers"] = ValidatedLedgers();
  return o;
}

}  // namespace chainsim
