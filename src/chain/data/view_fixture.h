#pragma once
// Test fixtures of the views derived from metadata: a transaction with metadata written as the
// chain server's JSON, read with the JSON codec, then carried through the binary codec (the
// transaction and the metadata each encoded and decoded), so that every view is computed from
// records as both codecs leave them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chain/data/codec.h"
#include "chain/data/json.h"
#include "chain/data/metadata.h"
#include "chain/data/wire.h"
#include "common/format.h"

namespace chain::data::testing {

inline Account AccountOf(uint8_t fill) {
  Account a;
  a.bytes.fill(fill);
  return a;
}

// Upper-case hex digits: a hash of the digit repeated.
inline std::string Hex64(char digit) {
  return std::string(64, digit);
}

// The JSON of a transaction of `type` from `account` with fee `fee` drops; `more` adds members
// (each starting with a comma).
inline std::string TxJson(std::string_view type, const Account& account, std::string_view fee,
                          std::string_view more = {}) {
  return common::Sprintf(
      R"({"TransactionType":"%s","Account":"%s","Fee":"%s","Flags":0,"Sequence":7,)"
      R"("SigningPubKey":"02%s","TxnSignature":"3045AB","hash":"%s"%s})",
      type, account.String(), fee, std::string(64, 'C'), Hex64('D'), more);
}

// {"ModifiedNode":{...}} (or "CreatedNode", "DeletedNode") of an entry of `type`; `sets` holds the
// field-set members, e.g. "FinalFields":{...},"PreviousFields":{...}.
inline std::string NodeJson(std::string_view kind, std::string_view type, std::string_view sets) {
  return common::Sprintf(R"({"%s":{"LedgerEntryType":"%s","LedgerIndex":"%s",%s}})", kind, type,
                         Hex64('E'), sets);
}

inline std::string RootFields(const Account& account, std::string_view balance) {
  return common::Sprintf(R"({"Account":"%s","Balance":"%s","Flags":0,"OwnerCount":0,"Sequence":8})",
                         account.String(), balance);
}

// An issued amount's JSON object.
inline std::string IssuedJson(std::string_view value, std::string_view currency,
                              const Account& issuer) {
  return common::Sprintf(R"({"value":"%s","currency":"%s","issuer":"%s"})", value, currency,
                         issuer.String());
}

// The transaction with metadata in its flat form (the transaction's members, then
// "ledger_index" and "meta"), read by the JSON codec and then carried through the binary codec.
// Requires: `tx` is a JSON object.
inline TransactionWithMetaData ReadThroughCodecs(std::string_view tx, std::string_view nodes,
                                                 uint32_t ledger = 9, uint32_t index = 3) {
  std::string text =
      common::Sprintf(R"(%s,"ledger_index":%d,"meta":{"AffectedNodes":[%s],"TransactionIndex":%d,)"
                      R"("TransactionResult":"tesSUCCESS"}})",
                      tx.substr(0, tx.size() - 1), ledger, nodes, index);
  TransactionWithMetaData fromJson;
  auto read = UnmarshalJSON(text, fromJson);
  EXPECT_TRUE(read.has_value()) << read.error().Message() << "\n" << text;
  if (!read || !fromJson.Transaction) return fromJson;

  Writer txOut;
  auto encoded = Encode(txOut, *fromJson.Transaction);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().Message();
  ByteReader txIn(txOut.Bytes());
  auto tx2 = ReadTransaction(txIn);
  EXPECT_TRUE(tx2.has_value()) << tx2.error().Message();

  Writer metaOut;
  encoded = Encode(metaOut, fromJson.MetaData);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().Message();
  ByteReader metaIn(metaOut.Bytes());
  TransactionWithMetaData out;
  auto metaRead = ReadMetaData(metaIn, out.MetaData);
  EXPECT_TRUE(metaRead.has_value()) << metaRead.error().Message();
  if (!tx2 || !metaRead) return fromJson;
  out.Transaction = std::move(*tx2);
  // The binary form carries no identifying hash or ledger number: those come with the reply.
  out.Transaction->GetHash() = fromJson.Transaction->GetHash();
  out.LedgerSequence = fromJson.LedgerSequence;
  return out;
}

}  // namespace chain::data::testing
