#pragma once
// Transaction metadata: how one transaction changed the ledger's entries. MetaData lists node
// effects; each effect holds one affected node (created, modified or deleted) with the entry's
// fields before and after. TransactionWithMetaData pairs a transaction with its metadata, its
// ledger's close time and sequence, as the chain server's replies carry it.
//
// Thread safety: records are plain values owned by their caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chain/data/hash.h"
#include "chain/data/hashable.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/ledger_time.h"
#include "chain/data/poly.h"
#include "chain/data/record.h"
#include "chain/data/result.h"
#include "chain/data/transaction.h"
#include "common/error.h"

namespace chain::data {

// The kind of change an affected node records.
enum LedgerEntryState : uint8_t {
  Created = 0,
  Modified = 1,
  Deleted = 2,
};

// One entry that a transaction touched. The field sets are entries of the node's type holding
// only the fields that the metadata carries.
struct AffectedNode {
  Poly<LedgerEntry> FinalFields;
  data::LedgerEntryType LedgerEntryType = data::LedgerEntryType(0);
  std::optional<Hash256> LedgerIndex;
  Poly<LedgerEntry> PreviousFields;
  Poly<LedgerEntry> NewFields;
  std::optional<Hash256> PreviousTxnID;
  std::optional<uint32_t> PreviousTxnLgrSeq;

  static constexpr std::string_view kKind = "AffectedNode";
  static constexpr auto Fields() {
    return std::tuple{
        Field("FinalFields", &AffectedNode::FinalFields),
        Field("LedgerEntryType", &AffectedNode::LedgerEntryType),
        Field("LedgerIndex", &AffectedNode::LedgerIndex),
        Field("PreviousFields", &AffectedNode::PreviousFields),
        Field("NewFields", &AffectedNode::NewFields),
        Field("PreviousTxnID", &AffectedNode::PreviousTxnID),
        Field("PreviousTxnLgrSeq", &AffectedNode::PreviousTxnLgrSeq),
    };
  }
};

// What classifying a node effect gives: the node, its entry after the change (final) and before
// it (previous), and the kind of change. `Node` points into the classified effect and lives as
// long as it does; the two field sets are copies.
struct ClassifiedNode {
  const AffectedNode* Node = nullptr;
  Poly<LedgerEntry> Final;
  Poly<LedgerEntry> Previous;
  LedgerEntryState State = Modified;
};

// One element of a metadata's AffectedNodes; exactly one node is present in a well-formed effect.
struct NodeEffect {
  std::optional<data::AffectedNode> ModifiedNode = std::nullopt;
  std::optional<data::AffectedNode> CreatedNode = std::nullopt;
  std::optional<data::AffectedNode> DeletedNode = std::nullopt;

  static constexpr std::string_view kKind = "NodeEffect";
  static constexpr auto Fields() {
    return std::tuple{
        Field("ModifiedNode", &NodeEffect::ModifiedNode),
        Field("CreatedNode", &NodeEffect::CreatedNode),
        Field("DeletedNode", &NodeEffect::DeletedNode),
    };
  }

  // Classifies the effect, in this order: a created node with new fields; a deleted node with
  // final fields; a modified node with final fields; a modified node without them (its final set
  // is then a new empty entry of its type). The previous set is the node's previous fields, or a
  // new empty entry of the final set's type. An effect that fits none of these, or a modified node
  // without final fields whose type has no record, fails with "Unknown LedgerEntryState: %+v" (the
  // effect).
  common::Result<ClassifiedNode> AffectedNode() const;
};

struct MetaData {
  std::vector<NodeEffect> AffectedNodes;
  uint32_t TransactionIndex = 0;  // the transaction's position in its ledger
  data::TransactionResult TransactionResult = tesSUCCESS;
  std::optional<Amount> DeliveredAmount;

  static constexpr std::string_view kKind = "MetaData";
  static constexpr auto Fields() {
    return std::tuple{
        Field("AffectedNodes", &MetaData::AffectedNodes),
        Field("TransactionIndex", &MetaData::TransactionIndex),
        Field("TransactionResult", &MetaData::TransactionResult),
        Field("DeliveredAmount", &MetaData::DeliveredAmount, kNoFlags, "delivered_amount"),
    };
  }
};

// A transaction with its metadata. It offers the transaction's operations as its own: GetHash is
// the transaction's identifying hash and GetType its type name.
class TransactionWithMetaData final : public Hashable {
 public:
  Poly<data::Transaction> Transaction;
  data::MetaData MetaData;
  TavrinTime Date;  // the close time of its ledger
  uint32_t LedgerSequence = 0;
  Hash256 Id;  // its node id; never in the JSON form

  // The transaction itself and Id are read and written by the special JSON and binary forms of
  // this record; the rest is described here.
  static constexpr auto Fields() {
    return std::tuple{
        Uncoded("MetaData", &TransactionWithMetaData::MetaData, kNoFlags, "meta"),
        Uncoded("Date", &TransactionWithMetaData::Date, kNoFlags, "date"),
        Field("LedgerSequence", &TransactionWithMetaData::LedgerSequence, kNoFlags, "ledger_index"),
    };
  }

  // Requires for the transaction's operations: Transaction is not empty.
  data::Hash256& GetHash() override { return Transaction->GetHash(); }
  const data::Hash256& GetHash() const override { return Transaction->GetHash(); }
  std::string_view GetType() const override { return Transaction->GetType(); }
  HashPrefix Prefix() const override { return HP_TRANSACTION_NODE; }
  data::NodeType NodeType() const { return NT_TRANSACTION_NODE; }
  uint32_t Ledger() const { return LedgerSequence; }
  data::Hash256& NodeId() { return Id; }
  const data::Hash256& NodeId() const { return Id; }

  // True as soon as the final set of one affected node, in order, affects the account. An effect
  // that cannot be classified fails with its error.
  common::Result<bool> Affects(const Account& account) const;
};

// Transactions with metadata, ordered by ledger sequence and then by position in the ledger.
struct TransactionSlice : std::vector<TransactionWithMetaData> {
  using vector::vector;

  size_t Len() const { return size(); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Element i comes first: a lower LedgerSequence, or the same and a lower TransactionIndex.
  bool Less(size_t i, size_t j) const;
  // Ascending by Less; not stable.
  void Sort();
};

}  // namespace chain::data
