// Reading a ledger of 200 payments with their metadata from the chain server's JSON into typed
// records and writing it back, against a bare Boost.JSON parse and serialise of the same text:
// the closing table gives the overhead of the typed forms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>

#include "bench/recorder.h"
#include "chain/data/json.h"
#include "chain/data/value.h"

namespace {

using namespace chain::data;

// Byte i is seed + 7 * i, cut to eight bits: seed 1 gives 1, 8, 15, and seed 250 gives 250, 1, 8.
// Different seeds give different values, and nothing random enters the text. T needs a bytes
// member with a size and an index operator.
template <class T>
T filled(uint8_t seed) {
  T v;
  for (size_t i = 0; i < v.bytes.size(); ++i) v.bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

// Builds the metadata of one changed account root: the state after the payment in FinalFields, and
// the old values in PreviousFields. The hashes come from owner as well, so equal arguments give
// equal nodes.
AffectedNode accountRootChange(uint8_t owner, int64_t before, int64_t after, uint32_t seq) {
  AffectedNode node;
  node.LedgerEntryType = ACCOUNT_ROOT;
  node.LedgerIndex = filled<Hash256>(owner);
  node.PreviousTxnID = filled<Hash256>(owner + 1);
  node.PreviousTxnLgrSeq = 1000 + owner;
  AccountRoot final;
  final.Account = filled<Account>(owner);
  final.Balance = *NewNativeValue(after);
  final.Flags = LedgerEntryFlag(0);
  final.OwnerCount = 2;
  final.Sequence = seq + 1;
  node.FinalFields = final;
  AccountRoot previous;
  // Only the balance and the sequence are set here, as the two fields whose old values this node
  // records.
  previous.Balance = *NewNativeValue(before);
  previous.Sequence = seq;
  node.PreviousFields = previous;
  return node;
}

// A ledger of 200 payments, each with the metadata of its two account roots.
std::string ledgerText() {
  Ledger ledger;
  ledger.LedgerSequence = 5'000'000;
  ledger.TotalTVZ = 99'999'999'000'000'000;
  ledger.PreviousLedger = filled<Hash256>(1);
  ledger.TransactionHash = filled<Hash256>(2);
  ledger.StateHash = filled<Hash256>(3);
  ledger.ParentCloseTime.T = 700'000'000;
  ledger.CloseTime.T = 700'000'004;
  ledger.CloseResolution = 10;
  ledger.Hash = filled<Hash256>(4);
  ledger.Closed = true;
  ledger.Accepted = true;
  for (int i = 0; i < 200; ++i) {
    auto from = static_cast<uint8_t>(i);
    // Wraps past 255: i = 155 gives 255 and i = 156 gives 0. Sender and receiver still differ in
    // every payment, being 100 apart modulo 256.
    auto to = static_cast<uint8_t>(i + 100);
    Payment payment;
    payment.Account = filled<Account>(from);
    payment.Destination = filled<Account>(to);
    // A native amount: currency and issuer stay at their defaults.
    payment.Amount = Amount{*NewNativeValue(1'000'000 + i), Currency{}, Account{}};
    payment.Fee = *NewNativeValue(12);
    payment.Flags = TransactionFlag(0x80000000u);
    payment.Sequence = 40 + static_cast<uint32_t>(i);
    payment.SigningPubKey = filled<PublicKey>(from);
    payment.TxnSignature = VariableLength{std::vector<uint8_t>(71, from)};
    payment.LastLedgerSequence = 5'000'004;
    payment.Hash = filled<Hash256>(from + 9);
    TransactionWithMetaData txm;
    txm.Transaction = payment;
    txm.MetaData.TransactionIndex = static_cast<uint32_t>(i);
    txm.MetaData.DeliveredAmount = payment.Amount;
    NodeEffect sender, receiver;
    // The balances add up. The sender loses the amount and the fee, 90,000,000 - (1,000,000 + i) -
    // 12 = 88,999,988 - i, and the receiver gains the amount alone. Change the amount or the fee
    // above and these figures must follow.
    sender.ModifiedNode = accountRootChange(from, 90'000'000, 88'999'988 - i, payment.Sequence);
    receiver.ModifiedNode = accountRootChange(to, 10'000'000, 11'000'000 + i, 3);
    txm.MetaData.AffectedNodes = {sender, receiver};
    ledger.Transactions.push_back(std::move(txm));
  }
  return *MarshalJSON(ledger);
}

// Built once, so both benchmarks read the very same string and their byte counts agree.
const std::string& text() {
  static const std::string t = ledgerText();
  return t;
}

void BM_LedgerReadWrite_Typed(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh ledger on each pass, so the reader doesn't append to or reuse what an earlier pass
    // left.
    Ledger ledger;
    auto read = UnmarshalJSON(text(), ledger);
    if (!read) state.SkipWithError(read.error().Message().c_str());
    auto written = MarshalJSON(ledger);
    if (!written) state.SkipWithError(written.error().Message().c_str());
    benchmark::DoNotOptimize(written->data());
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the input text once per pass, though it is both read and written. The peer counts in
  // the same way, which keeps the two byte rates comparable.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text().size()));
}
BENCHMARK(BM_LedgerReadWrite_Typed);

// The baseline: the text becomes a generic value tree and goes back to text, with no field turned
// into a typed record.
void BM_LedgerReadWrite_BoostJson(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text(), ec);
    if (ec) state.SkipWithError(ec.message().c_str());
    std::string written = boost::json::serialize(v);
    benchmark::DoNotOptimize(written.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text().size()));
}
BENCHMARK(BM_LedgerReadWrite_BoostJson);

void printSummary(const bench::Recorder& rec) {
  double typed = rec.PerSecond("BM_LedgerReadWrite_Typed");
  double bare = rec.PerSecond("BM_LedgerReadWrite_BoostJson");
  fmt::print("\nledger of 200 payments with metadata, {} bytes of JSON\n", text().size());
  fmt::print("{:<22} {:>12} {:>12} {:>9}\n", "workload", "typed/s", "boost/s", "overhead");
  // The bare rate is divided by the typed one, the other way round from a speed ratio, so larger
  // means slower typed code: 50 typed against 200 bare ledgers per second prints 4.00x.
  std::string overhead = typed > 0 && bare > 0 ? fmt::format("{:.2f}x", bare / typed) : "-";
  fmt::print("{:<22} {:>12.1f} {:>12.1f} {:>9}\n", "read+write ledger", typed, bare, overhead);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithSummary(argc, argv, printSummary);
}
