// The binary codec's readers: a transaction, a ledger entry followed by its hash, and metadata;
// the first input byte picks the reader.
// Properties: a record that reads writes back to bytes that read to a record that writes the same
// bytes again (write(read(write(read(x)))) == write(read(x))); hashing, the signing form and the
// signature check of a record that reads end in a value or an error. The readers take records that
// lack a field the writer requires (a Payment without its Amount); such a record has no written
// form, so its round trip is skipped.

#include "chain/data/codec.h"

#include <optional>

#include "chain/crypto/key.h"
#include "chain/data/records.h"
#include "chain/data/sign.h"
#include "fuzz/fuzz.h"

namespace {

using namespace chain::data;
using common::Bytes;

enum Reader : uint8_t { kTransaction, kLedgerEntry, kMetaData, kReaders };

// The record's bytes, or nothing when the writer refuses it.
template <class Record>
std::optional<Bytes> encoded(const Record& r) {
  Writer w;
  if (!Encode(w, r)) return std::nullopt;
  return w.Take();
}

// The bytes of a record that the writer must accept: it was written once already.
template <class Record>
Bytes encodedAgain(const Record& r) {
  Writer w;
  auto st = Encode(w, r);
  FUZZ_CHECK(st.has_value(), "a re-read record does not write: %s", st.error().Message().c_str());
  return w.Take();
}

void addSeed(std::vector<Bytes>& seeds, Reader reader, std::optional<Bytes> body) {
  if (!body) return;
  body->insert(body->begin(), reader);
  seeds.push_back(std::move(*body));
}

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  for (uint8_t t = 0; t < 102; t++) {
    if (auto tx = NewTransaction(TransactionType(t))) {
      tx->GetBase().Fee = *NewNativeValue(12);
      tx->GetBase().Sequence = 7;
      addSeed(seeds, kTransaction, encoded(*tx));
    }
  }
  Payment pay;
  pay.Amount = *NewAmount("1.5/USD/qqqqqqqqqqqqqqqqqqqqBZbvri");
  PathElem step;
  step.Currency = pay.Amount->Currency;
  step.Issuer = pay.Amount->Issuer;
  pay.Paths = PathSet{Path{step}};
  pay.DestinationTag = 9;
  Bytes seed(16, 0x11);
  if (auto key = chain::crypto::NewECDSAKey(seed)) {
    if (Sign(pay, **key, std::nullopt)) addSeed(seeds, kTransaction, encoded(pay));
  }
  SignerListSet signers;
  signers.SignerEntries.resize(2);
  signers.SignerEntries[0].Account = pay.Account;
  signers.SignerEntries[1].SignerWeight = 3;
  addSeed(seeds, kTransaction, encoded(signers));

  for (uint8_t t = 0; t < 121; t++) {
    if (auto entry = NewLedgerEntry(LedgerEntryType(t))) {
      std::optional<Bytes> b = encoded(*entry);
      if (b) b->insert(b->end(), 32, 0x5a);
      addSeed(seeds, kLedgerEntry, std::move(b));
    }
  }
  MetaData meta;
  meta.TransactionIndex = 3;
  AffectedNode& node = meta.AffectedNodes.emplace_back().ModifiedNode.emplace();
  node.LedgerEntryType = ACCOUNT_ROOT;
  node.FinalFields = Poly<LedgerEntry>(NewLedgerEntry(ACCOUNT_ROOT));
  node.PreviousTxnLgrSeq = 5;
  meta.DeliveredAmount = *NewAmount(1000);
  addSeed(seeds, kMetaData, encoded(meta));
  return seeds;
}

template <class Record>
void checkStable(const Record& first, Bytes (*reread)(const Bytes&)) {
  std::optional<Bytes> once = encoded(first);
  if (!once) return;
  Bytes twice = reread(*once);
  FUZZ_CHECK(twice == *once, "a re-read record writes %zu bytes, first written as %zu bytes",
             twice.size(), once->size());
}

Bytes rereadTx(const Bytes& b) {
  ByteReader r(b);
  auto tx = ReadTransaction(r);
  FUZZ_CHECK(tx.has_value(), "a written transaction does not read: %s",
             tx.error().Message().c_str());
  return encodedAgain(**tx);
}

Bytes rereadEntry(const Bytes& b) {
  Bytes withHash = b;
  withHash.insert(withHash.end(), 32, 0);
  ByteReader r(withHash);
  auto entry = ReadLedgerEntry(r, Hash256{});
  FUZZ_CHECK(entry.has_value(), "a written entry does not read: %s",
             entry.error().Message().c_str());
  return encodedAgain(**entry);
}

Bytes rereadMeta(const Bytes& b) {
  ByteReader r(b);
  MetaData meta;
  auto st = ReadMetaData(r, meta);
  FUZZ_CHECK(st.has_value(), "written metadata does not read: %s", st.error().Message().c_str());
  return encodedAgain(meta);
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  ByteReader r(in.subspan(1));
  switch (in[0] % kReaders) {
    case kTransaction: {
      auto tx = ReadTransaction(r);
      if (!tx) return;
      checkStable(**tx, rereadTx);
      (void)NodeId(**tx);
      (void)SigningHash(**tx);
      (void)CheckSignature(**tx);
      (void)FieldsString(**tx);
      break;
    }
    case kLedgerEntry: {
      auto entry = ReadLedgerEntry(r, Hash256{});
      if (!entry) return;
      checkStable(**entry, rereadEntry);
      (void)LedgerIndex(**entry);
      (void)FieldsString(**entry);
      break;
    }
    default: {
      MetaData meta;
      if (!ReadMetaData(r, meta)) return;
      checkStable(meta, rereadMeta);
      (void)FieldsString(meta);
      break;
    }
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
