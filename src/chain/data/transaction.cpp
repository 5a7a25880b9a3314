/*
 * Holds the transaction methods that need a body: creating key and signature, ordering, paths and
 * the offer ratio.
 */
#include "chain/data/transaction.h"

namespace chain::data {
namespace {

// Returned by reference from both PathSet methods, so it must outlive the records.
const data::PathSet kNoPaths;

}  // namespace

std::vector<std::string_view> Explain(TransactionFlag flags, const Transaction& tx) {
  return Explain(flags, tx.GetTransactionType());
}

void TxBase::InitialiseForSigning() {
  if (!SigningPubKey) SigningPubKey.emplace();
  if (!TxnSignature) TxnSignature.emplace();
}

const data::PathSet& TxBase::PathSet() const {
  return kNoPaths;
}

int TxBase::Compare(const TxBase& other) const {
  if (Account != other.Account) return Account.Less(other.Account) ? -1 : 1;
  if (Sequence != other.Sequence) return Sequence < other.Sequence ? -1 : 1;
  return Hash.Compare(other.Hash);
}

const data::PathSet& Payment::PathSet() const {
  return Paths ? *Paths : kNoPaths;
}

Value OfferCreate::Ratio() const {
  // Without TakerPays there is no kind to copy, so a default Value is returned.
  if (!TakerPays || !TakerGets) return TakerPays ? TakerPays->value.ZeroClone() : Value();
  return TakerPays->Ratio(*TakerGets);
}

}  // namespace chain::data
