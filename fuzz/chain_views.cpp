// The chain server's reply rows (account offers and trust lines, order-book offers, assets) read
// from JSON, and the views computed from a transaction with metadata read from JSON.
// Properties: every reader ends in a value or an error; what a row reader read writes to text that
// reads again and writes to the same text (the written form is stable); balance changes and trades
// of any transaction that reads end in a value or an error, and their texts can be made.

#include <string>
#include <vector>

#include "chain/data/balance.h"
#include "chain/data/json.h"
#include "chain/data/trade.h"
#include "common/format.h"
#include "fuzz/chain_round_trip.h"
#include "fuzz/fuzz.h"

namespace {

using namespace chain::data;
using common::Bytes;
using common::Sprintf;
using fuzz::chain_json::BytesOf;
using fuzz::chain_json::RoundTrip;

Account accountOf(uint8_t fill) {
  Account a;
  a.bytes.fill(fill);
  return a;
}

std::vector<Bytes> Seeds() {
  std::string a = accountOf(0x11).String(), b = accountOf(0x22).String();
  std::string usd = Sprintf(R"({"value":"4","currency":"USD","issuer":"%s"})", b);
  std::string lines =
      Sprintf(R"([{"account":"%s","balance":"-1.5","currency":"USD","limit":"10","limit_peer":"0",)"
              R"("no_tavrin":true,"no_tavrin_peer":false,"quality_in":3,"quality_out":0}])",
              b);
  std::string offers = Sprintf(
      R"([{"flags":131072,"quality":"5000000","seq":4,"taker_gets":%s,"taker_pays":"20000000",)"
      R"("expiration":null}])",
      usd);
  std::string book =
      Sprintf(R"([{"Account":"%s","Flags":0,"LedgerEntryType":"Offer","Sequence":6,"TakerGets":%s,)"
              R"("TakerPays":"3000000","index":"%s","owner_funds":"12.5","quality":"750000",)"
              R"("taker_gets_funded":%s,"taker_pays_funded":null}])",
              a, usd, std::string(64, 'C'), usd);
  std::string txm = Sprintf(
      R"({"TransactionType":"OfferCreate","Account":"%s","Fee":"12","Flags":0,"Sequence":7,)"
      R"("TakerPays":"1","TakerGets":%s,"hash":"%s","ledger_index":9,"meta":{"AffectedNodes":[)"
      R"({"ModifiedNode":{"LedgerEntryType":"AccountRoot","FinalFields":{"Account":"%s",)"
      R"("Balance":"900"},"PreviousFields":{"Balance":"1000"}}},)"
      R"({"DeletedNode":{"LedgerEntryType":"Offer","FinalFields":{"Account":"%s","TakerPays":"0",)"
      R"("TakerGets":%s},"PreviousFields":{"TakerPays":"10","TakerGets":%s}}},)"
      R"({"ModifiedNode":{"LedgerEntryType":"TavrinState","FinalFields":{"Balance":%s,)"
      R"("HighLimit":%s,"LowLimit":%s},"PreviousFields":{"Balance":%s}}}],)"
      R"("TransactionIndex":3,"TransactionResult":"tesSUCCESS"}})",
      a, usd, std::string(64, 'D'), a, b, usd, usd, usd, usd, usd, usd);
  return {BytesOf(lines), BytesOf(offers), BytesOf(book), BytesOf(txm),
          BytesOf(R"({"currency":"USD","issuer":"x"})")};
}

void views(std::string_view text) {
  TransactionWithMetaData txm;
  if (!UnmarshalJSON(text, txm) || !txm.Transaction) return;
  if (auto balances = Balances(txm); balances && *balances) {
    for (const auto& [account, slice] : **balances) {
      for (size_t i = 1; i < slice.size(); ++i) {
        FUZZ_CHECK(!slice.Less(i, i - 1), "balance list of %s not sorted at %zu",
                   account.String().c_str(), i);
      }
      for (const auto& entry : slice) (void)entry.String();
    }
  }
  if (auto trades = NewTradeSlice(txm)) {
    for (size_t i = 1; i < trades->size(); ++i) {
      FUZZ_CHECK(!trades->Less(i, i - 1), "trades not sorted at %zu", i);
    }
    for (const auto& t : *trades) (void)t.String();
  }
}

void Run(fuzz::Input in) {
  std::string_view text = common::AsText(in);
  RoundTrip<AccountLineSlice>(text, "trust lines");
  RoundTrip<AccountOfferSlice>(text, "offers");
  RoundTrip<std::vector<OrderBookOffer>>(text, "order-book offers");
  RoundTrip<Asset>(text, "asset");
  views(text);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 8192);
