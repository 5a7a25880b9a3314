// The JSON forms of ledger objects: transactions with metadata, lists of transactions and of
// ledger entries, affected nodes, ledgers and amounts.
// Properties: every reader ends in a value or an error; what was read writes to text that reads
// again and writes to the same text (the written form is stable).

#include <type_traits>

#include "chain/data/json.h"
#include "common/format.h"
#include "fuzz/chain_round_trip.h"
#include "fuzz/fuzz.h"

namespace {

using namespace chain::data;
using common::Bytes;
using fuzz::chain_json::BytesOf;
using fuzz::chain_json::RoundTrip;

std::vector<Bytes> Seeds() {
  Account a, b;
  // Two different fill bytes give two distinct accounts, so sender and destination, or the two
  // issuers of an entry, are not the same text.
  a.bytes.fill(0x11);
  b.bytes.fill(0x22);
  std::string hash(64, 'D');
  // Left without its closing brace on purpose: each use below either appends more members, such as
  // ledger_index and meta, or supplies the brace itself. Closing it here would make those seeds
  // malformed JSON.
  std::string tx = common::Sprintf(
      R"({"Account":"%s","Amount":"1000000","Destination":"%s","Fee":"10","Flags":2147483648,)"
      R"("Sequence":5,"SigningPubKey":"02%s","TransactionType":"Payment","TxnSignature":"3045AB",)"
      R"("hash":"%s","Paths":[[{"currency":"USD","issuer":"%s","type":48,"type_hex":"0000000000000030"}]])",
      a.String(), b.String(), std::string(64, 'C'), hash, a.String());
  // Unlike tx, this is a complete object, so it can stand as the value of "meta" or "metaData"
  // unchanged.
  std::string meta = common::Sprintf(
      R"({"AffectedNodes":[{"ModifiedNode":{"FinalFields":{"Account":"%s","Balance":"998990",)"
      R"("Flags":0,"OwnerCount":0,"Sequence":6},"LedgerEntryType":"AccountRoot","LedgerIndex":"%s",)"
      R"("PreviousFields":{"Balance":"2000000","Sequence":5},"PreviousTxnID":"%s",)"
      R"("PreviousTxnLgrSeq":7}}],"TransactionIndex":3,"TransactionResult":"tesSUCCESS",)"
      R"("DeliveredAmount":{"value":"1.5","currency":"USD","issuer":"%s"}})",
      a.String(), hash, hash, b.String());
  std::string entry = common::Sprintf(
      R"({"LedgerEntryType":"TavrinState","index":"%s","Balance":{"value":"-2","currency":"USD",)"
      R"("issuer":"%s"},"LowNode":"0000000000000001","HighLimit":{"value":"0","currency":"USD",)"
      R"("issuer":"%s"}})",
      hash, a.String(), b.String());
  // Nests the earlier pieces: the transaction takes its metadata as a last member and is then
  // closed, and the entry becomes the only element of accountState.
  std::string ledger = common::Sprintf(
      R"({"ledger_index":"9","total_coins":"99999999999000000","parent_hash":"%s","closed":true,)"
      R"("close_time":700000000,"transactions":[%s,"metaData":%s}],"accountState":[%s],)"
      R"("close_time_human":"2022-Mar-07 13:46:40","ledger_hash":"%s","seqNum":"9"})",
      hash, tx, meta, entry, hash);
  // The seeds differ in shape: a flat transaction with its metadata inside, the same one nested
  // under "tx", a ledger, an array of entries, and a bare node without the ModifiedNode wrapper.
  return {
      BytesOf(tx + ",\"ledger_index\":9,\"meta\":" + meta + "}"),
      BytesOf(common::Sprintf(R"({"tx":%s},"meta":%s,"validated":true})", tx, meta)),
      BytesOf(ledger),
      BytesOf("[" + entry + "]"),
      BytesOf(R"({"FinalFields":{"Sequence":1},"LedgerEntryType":"AccountRoot"})"),
  };
}

// No byte of the input selects a reader. Every text goes to all of them, so a reader also meets
// well-formed JSON meant for another type, such as a ledger read as an amount, and has to end in a
// value or an error there too.
void Run(fuzz::Input in) {
  std::string_view text = common::AsText(in);
  RoundTrip<TransactionWithMetaData>(text, "transaction with metadata");
  RoundTrip<TransactionSlice>(text, "transaction list");
  RoundTrip<LedgerEntrySlice>(text, "entry list");
  RoundTrip<AffectedNode>(text, "affected node");
  RoundTrip<Ledger>(text, "ledger");
  RoundTrip<Amount>(text, "amount");
  (void)ReadTransactionJSON(text);
  (void)ReadLedgerEntryJSON(text);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 8192);
