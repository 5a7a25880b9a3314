// The description-driven binary codec against a hand-written encoder of the same signed Payment:
// encode and hash (the identifying hash and the signed blob) per second, and reading an
// account-root entry from its binary form per second.
//
// After Google Benchmark's own lines, a table gives each workload's operations per second for the
// codec and for the hand-written code, and the ratio (codec / hand-written: 1.00 means the field
// descriptions cost nothing; 0.50 means half the speed).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/recorder.h"
#include "chain/crypto/key.h"
#include "chain/data/codec.h"
#include "chain/data/hashing.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/sign.h"
#include "chain/data/transaction.h"
#include "chain/data/wire.h"

namespace {

using namespace chain::data;

Payment signedPayment() {
  Payment p;
  p.Flags = TxCanonicalSignature;
  p.Sequence = 4711;
  p.LastLedgerSequence = 123456;
  for (size_t i = 0; i < 20; ++i) {
    p.Account.bytes[i] = uint8_t(i + 1);
    p.Destination.bytes[i] = uint8_t(0x80 + i);
  }
  p.DestinationTag = 99;
  p.Amount = *NewAmount("12.5/USD/qqqqqqqqqqqqqqqqqqqqBZbvri");
  p.Fee = *NewNativeValue(12);
  const uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto key = *chain::crypto::NewECDSAKey(seed);
  if (!Sign(p, *key, 0)) std::abort();
  return p;
}

// The same payment's full form, written field by field in code order with fixed headers.
void handEncode(Writer& w, const Payment& p) {
  w.Put(0x12);
  w.PutUint16(p.TransactionType);
  w.Put(0x22);
  w.PutUint32(*p.Flags);
  w.Put(0x24);
  w.PutUint32(p.Sequence);
  w.Put(0x2E);
  w.PutUint32(*p.DestinationTag);
  w.Put(0x20);
  w.Put(0x1B);
  w.PutUint32(*p.LastLedgerSequence);
  w.Put(0x61);
  w.Put(p.Amount->value.Bytes());
  w.Put(p.Amount->Currency.bytes);
  w.Put(p.Amount->Issuer.bytes);
  w.Put(0x68);
  w.Put(p.Fee.Bytes());
  w.Put(0x73);
  w.Put(33);
  w.Put(p.SigningPubKey->bytes);
  w.Put(0x74);
  w.Put(static_cast<uint8_t>(p.TxnSignature->bytes.size()));
  w.Put(p.TxnSignature->bytes);
  w.Put(0x81);
  w.Put(20);
  w.Put(p.Account.bytes);
  w.Put(0x83);
  w.Put(20);
  w.Put(p.Destination.bytes);
}

HashedForm handRaw(const Payment& p) {
  Sha512Hasher hasher;
  hasher.Update(uint32_t{HP_TRANSACTION_ID});
  Writer w(&hasher);
  handEncode(w, p);
  w.Finish();
  return HashedForm{hasher.SumHalf(), w.Take()};
}

const Payment& payment() {
  static const Payment p = [] {
    Payment p = signedPayment();
    // Both encoders must produce the same blob and hash, or the comparison means nothing.
    auto codec = Raw(p);
    HashedForm hand = handRaw(p);
    if (!codec || codec->body != hand.body || codec->hash != hand.hash) {
      fmt::print(stderr, "hand-written encoder disagrees with the codec\n");
      std::abort();
    }
    return p;
  }();
  return p;
}

std::vector<uint8_t> accountRootStream() {
  AccountRoot root;
  root.Flags = LsRequireDestTag;
  root.Account = payment().Account;
  root.Sequence = 4711;
  root.Balance = *NewNativeValue(250'000'000);
  root.OwnerCount = 3;
  root.PreviousTxnID = payment().Hash;
  root.PreviousTxnLgrSeq = 123400;
  root.Domain = VariableLength{{'e', 'x', 'a', 'm', 'p', 'l', 'e'}};
  Writer w;
  if (!Encode(w, root)) std::abort();
  std::vector<uint8_t> stream = w.Take();
  auto index = *LedgerIndex(root);
  stream.insert(stream.end(), index.bytes.begin(), index.bytes.end());
  return stream;
}

void BM_EncodeHashPayment_Codec(benchmark::State& state) {
  const Payment& p = payment();
  for (auto _ : state) {
    auto raw = Raw(p);
    benchmark::DoNotOptimize(raw);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeHashPayment_Codec);

void BM_EncodeHashPayment_Hand(benchmark::State& state) {
  const Payment& p = payment();
  for (auto _ : state) {
    auto raw = handRaw(p);
    benchmark::DoNotOptimize(raw);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeHashPayment_Hand);

void BM_DecodeAccountRoot_Codec(benchmark::State& state) {
  const std::vector<uint8_t> stream = accountRootStream();
  for (auto _ : state) {
    ByteReader r(stream);
    auto entry = ReadLedgerEntry(r, Hash256{});
    if (!entry) state.SkipWithError(entry.error().Message().c_str());
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAccountRoot_Codec);

void printSummary(const bench::Recorder& rec) {
  auto figure = [&](const std::string& name) { return rec.PerSecond(name); };
  fmt::print("\n{:<20} {:>14} {:>14} {:>7}\n", "workload", "codec ops/s", "hand ops/s", "ratio");
  for (const char* w : {"EncodeHashPayment", "DecodeAccountRoot"}) {
    double ours = figure(fmt::format("BM_{}_Codec", w));
    double hand = figure(fmt::format("BM_{}_Hand", w));
    std::string ratio = ours > 0 && hand > 0 ? fmt::format("{:.2f}", ours / hand) : "-";
    std::string handText = hand > 0 ? fmt::format("{:.0f}", hand) : "-";
    fmt::print("{:<20} {:>14.0f} {:>14} {:>7}\n", w, ours, handText, ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithSummary(argc, argv, printSummary);
}
