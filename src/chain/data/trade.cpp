/*
 * Derives trades from a transaction's metadata. NewTradeSlice walks the affected nodes, newTrade
 * turns each one into a trade, into nothing or into an error, and the collected list is sorted
 * before it is returned. Sort and Less share one comparison, so index-based and whole-list
 * ordering agree.
 */
#include "chain/data/trade.h"

#include <algorithm>

#include "chain/data/ledger_entry.h"
#include "common/format.h"

namespace chain::data {

double Trade::Rate() const {
  // 5 got for 10 paid gives 0.5.
  return Got.Ratio(Paid).Float();
}

std::string Trade::String() const {
  return common::Sprintf("%8d %3d %22.8f %22.8f %-38s %22.8f %-38s %34s %34s %11s %s",
                         LedgerSequence, TransactionIndex, Rate(), Paid.Float(),
                         Paid.Asset().String(), Got.Float(), Got.Asset().String(), Taker.String(),
                         Giver.String(), TransactionType, Op);
}

TradeSlice TradeSlice::Filter(const Account& account) const {
  TradeSlice out;
  for (const Trade& t : *this) {
    // One test with an or, so a trade whose taker and giver are the same account is kept once.
    if (t.Taker == account || t.Giver == account) out.push_back(t);
  }
  return out;
}

namespace {

// Must stay a strict ordering for std::sort: equal trades compare false both ways.
bool tradeLess(const Trade& a, const Trade& b) {
  if (a.LedgerSequence != b.LedgerSequence) return a.LedgerSequence < b.LedgerSequence;
  if (a.TransactionIndex != b.TransactionIndex) return a.TransactionIndex < b.TransactionIndex;
  if (int c = a.Got.Currency.Compare(b.Got.Currency)) return c < 0;
  if (int c = a.Got.Issuer.Compare(b.Got.Issuer)) return c < 0;
  if (int c = a.Paid.Currency.Compare(b.Paid.Currency)) return c < 0;
  if (int c = a.Paid.Issuer.Compare(b.Paid.Issuer)) return c < 0;
  // The comparison is reversed on purpose, so 0.6 sorts ahead of 0.4.
  return a.Rate() > b.Rate();
}

}  // namespace

bool TradeSlice::Less(size_t i, size_t j) const {
  return tradeLess((*this)[i], (*this)[j]);
}

void TradeSlice::Sort() {
  std::sort(begin(), end(), tradeLess);
}

common::Result<std::optional<Trade>> newTrade(const TransactionWithMetaData& txm, size_t i) {
  if (!txm.Transaction || i >= txm.MetaData.AffectedNodes.size()) {
    return common::Fail(common::Sprintf("trades: no affected node %d", i));
  }
  ClassifiedNode n = TRY(txm.MetaData.AffectedNodes[i].AffectedNode());
  // The cast gives null both for a missing final entry and for an entry that is not an Offer.
  auto* current = dynamic_cast<const Offer*>(n.Final.get());
  // A created offer took nothing; only what an existing offer lost was traded.
  if (!current || n.State == Created) return std::optional<Trade>();
  auto* previous = dynamic_cast<const Offer*>(n.Previous.get());
  // Without both old amounts there is nothing to subtract from, which counts as no trade and not
  // as an error.
  if (!previous || !previous->TakerPays || !previous->TakerGets) return std::optional<Trade>();
  if (!current->TakerPays || !current->TakerGets || !current->Account) {
    return std::optional<Trade>();
  }
  Trade t;
  // Old minus new: an offer going from 10000000 to 4000000 drops was paid 6000000.
  t.Paid = TRY(previous->TakerPays->Subtract(*current->TakerPays));
  t.Got = TRY(previous->TakerGets->Subtract(*current->TakerGets));
  t.LedgerSequence = txm.LedgerSequence;
  t.TransactionIndex = txm.MetaData.TransactionIndex;
  t.TransactionType = std::string(String(txm.Transaction->GetTransactionType()));
  t.Giver = *current->Account;
  t.Taker = txm.Transaction->GetBase().Account;
  t.Op = n.State == Deleted ? "Delete" : "Modify";
  return std::optional<Trade>(std::move(t));
}

common::Result<TradeSlice> NewTradeSlice(const TransactionWithMetaData& txm) {
  if (!txm.Transaction) return common::Fail("trades: transaction with metadata has no transaction");
  TradeSlice trades;
  for (size_t i = 0; i < txm.MetaData.AffectedNodes.size(); ++i) {
    // TRY leaves the function on an error, so trades gathered so far are dropped.
    std::optional<Trade> t = TRY(newTrade(txm, i));
    if (t) trades.push_back(std::move(*t));
  }
  trades.Sort();
  return trades;
}

}  // namespace chain::data
