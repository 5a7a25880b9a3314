/*
 * Classifies what a transaction did to each ledger entry and builds on that to tell whether it
 * touched an account. It also orders transactions by ledger and by position within it. Affects
 * runs every effect through AffectedNode and looks only at the final fields.
 */
#include "chain/data/metadata.h"

#include <algorithm>

#include "chain/data/record_format.h"
#include "chain/data/records.h"

namespace chain::data {
namespace {

// A new empty entry of the type; empty for a type without a record.
Poly<LedgerEntry> emptyEntry(LedgerEntryType type) {
  return Poly<LedgerEntry>(NewLedgerEntry(type));
}

}  // namespace

common::Result<ClassifiedNode> NodeEffect::AffectedNode() const {
  ClassifiedNode out;
  if (CreatedNode && CreatedNode->NewFields) {
    // The node is kept as a pointer into this effect, so the effect must outlive the result.
    out = {&*CreatedNode, CreatedNode->NewFields, {}, Created};
  } else if (DeletedNode && DeletedNode->FinalFields) {
    out = {&*DeletedNode, DeletedNode->FinalFields, {}, Deleted};
  } else if (ModifiedNode && ModifiedNode->FinalFields) {
    out = {&*ModifiedNode, ModifiedNode->FinalFields, {}, Modified};
  } else if (ModifiedNode) {
    out = {&*ModifiedNode, emptyEntry(ModifiedNode->LedgerEntryType), {}, Modified};
  }
  // No node fits, or a modified node's type has no record to stand in for its final fields.
  if (!out.Final) return common::Fail(common::Sprintf("Unknown LedgerEntryState: %+v", *this));
  if (out.Node->PreviousFields) {
    out.Previous = out.Node->PreviousFields;
  } else if (out.Final) {
    // Uses the final set's type, so both sets describe the same kind of entry and can be compared.
    out.Previous = emptyEntry(out.Final->GetLedgerEntryType());
  }
  return out;
}

common::Result<bool> TransactionWithMetaData::Affects(const Account& account) const {
  for (const NodeEffect& effect : MetaData.AffectedNodes) {
    ClassifiedNode node = TRY(effect.AffectedNode());
    // Returning at the first match means that an unclassifiable effect after it is never reported.
    if (node.Final && node.Final->Affects(account)) return true;
  }
  return false;
}

bool TransactionSlice::Less(size_t i, size_t j) const {
  const TransactionWithMetaData& a = (*this)[i];
  const TransactionWithMetaData& b = (*this)[j];
  // Ledger 7 at index 9 comes before ledger 8 at index 0; the index decides only within one
  // ledger.
  if (a.LedgerSequence != b.LedgerSequence) return a.LedgerSequence < b.LedgerSequence;
  return a.MetaData.TransactionIndex < b.MetaData.TransactionIndex;
}

void TransactionSlice::Sort() {
  // Repeats the rule of Less on elements instead of positions, so a change to one must be made in
  // both.
  std::sort(begin(), end(), [](const TransactionWithMetaData& a, const TransactionWithMetaData& b) {
    if (a.LedgerSequence != b.LedgerSequence) return a.LedgerSequence < b.LedgerSequence;
    return a.MetaData.TransactionIndex < b.MetaData.TransactionIndex;
  });
}

}  // namespace chain::data
