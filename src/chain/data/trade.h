#pragma once
// Trades: the fills a transaction took from other accounts' offers. Each offer it consumed shows
// in the metadata as a modified or deleted Offer entry whose amounts shrank; a trade is that
// shrinkage seen from the transaction's sender (the taker) against the offer's owner (the giver).
//
// Thread safety: plain values owned by their caller.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chain/data/metadata.h"
#include "common/error.h"

namespace chain::data {

struct Trade {
  uint32_t LedgerSequence = 0;
  uint32_t TransactionIndex = 0;
  std::string TransactionType;  // the type's name
  std::string Op;               // "Modify" or "Delete"
  Amount Paid;                  // the decrease of the offer's TakerPays
  Amount Got;                   // the decrease of the offer's TakerGets
  Account Giver;                // the offer's owner
  Account Taker;                // the transaction's sender

  // Got per Paid as a floating-point number (native amounts in whole TVZ); 0 when the ratio
  // cannot be taken.
  double Rate() const;
  // One fixed-width line: sequence, index, rate, paid and its asset, got and its asset, taker,
  // giver, type and operation.
  std::string String() const;
};

struct TradeSlice : std::vector<Trade> {
  using vector::vector;

  // The trades whose taker or giver is `account`, in list order.
  TradeSlice Filter(const Account& account) const;

  size_t Len() const { return size(); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Ledger, then index in the ledger, then Got's currency and issuer, then Paid's currency and
  // issuer, each ascending; then the higher rate first.
  bool Less(size_t i, size_t j) const;
  // Ascending by Less; not stable.
  void Sort();
};

// The trade of the affected node at position i of the metadata, if that node is an Offer that was
// modified or deleted with its previous amounts on record. A node that cannot be classified, and a
// subtraction that refuses its operands, fail with their errors, and so does a position past the
// list.
common::Result<std::optional<Trade>> newTrade(const TransactionWithMetaData& txm, size_t i);

// The trades of every affected node, sorted; the first error ends the list and is returned.
common::Result<TradeSlice> NewTradeSlice(const TransactionWithMetaData& txm);

}  // namespace chain::data
