// Round trips of every transaction and ledger-entry record through the binary form, with field
// values drawn at random: read(write(x)) equals x and write(read(b)) equals b. The seed is printed
// on failure and can be fixed with CODEC_SEED.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "chain/data/codec.h"
#include "chain/data/codec_detail.h"
#include "chain/data/record_filler.h"
#include "chain/data/records.h"
#include "common/bytes.h"

namespace chain::data {
namespace {

using common::Bytes;

using testing::Filler;
using testing::SameRecord;

uint64_t seedFromEnv() {
  return testing::SeedFromEnv("CODEC_SEED");
}

// A failed encode is recorded but does not stop the caller, which goes on with whatever bytes were
// written before the error.
Bytes encodedTx(const Transaction& tx) {
  Writer w;
  auto st = Encode(w, tx);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return w.Take();
}

Bytes encodedEntry(const LedgerEntry& entry) {
  Writer w;
  auto st = Encode(w, entry);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return w.Take();
}

// The fold runs one lambda per record type, in list order. An ASSERT returns from its own lambda
// only, so a type that fails does not keep the later ones from being tried.
template <class... Rs>
void roundTripTransactions(Filler& fill, TypeList<Rs...>) {
  (
      [&] {
        Rs tx;
        fill.Record(tx);
        SCOPED_TRACE(std::string(tx.GetType()));
        Bytes b = encodedTx(tx);
        ByteReader r(b);
        auto back = ReadTransaction(r);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        // The reader picks the C++ type from the leading type field, so the cast checks that
        // choice before any field is compared.
        const auto* read = dynamic_cast<const Rs*>(back->get());
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(SameRecord(*read, tx));
        EXPECT_EQ(encodedTx(*read), b);
      }(),
      ...);
}

template <class... Rs>
void roundTripEntries(Filler& fill, TypeList<Rs...>) {
  (
      [&] {
        Rs entry;
        fill.Record(entry);
        SCOPED_TRACE(std::string(entry.GetType()));
        Hash256 trailing;
        trailing.bytes.fill(0x5A);
        // The encoding lacks the 32 hash bytes that ReadLedgerEntry takes from the end of its
        // source, so they are appended to a copy and `b` stays as written.
        Bytes b = encodedEntry(entry);
        Bytes stream = b;
        stream.insert(stream.end(), trailing.bytes.begin(), trailing.bytes.end());
        ByteReader r(stream);
        auto back = ReadLedgerEntry(r, Hash256{});
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        const auto* read = dynamic_cast<const Rs*>(back->get());
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(SameRecord(*read, entry));
        EXPECT_EQ(read->Hash, trailing);
        // `read` now carries the trailing hash, which must not show up in its encoding.
        EXPECT_EQ(encodedEntry(*read), b);
      }(),
      ...);
}

TEST(RoundTrip, EveryTransactionType) {
  uint64_t seed = seedFromEnv();
  SCOPED_TRACE("CODEC_SEED=" + std::to_string(seed));
  // One filler serves all 50 rounds: building it inside the loop from the same seed would repeat
  // the same values.
  Filler fill(seed);
  for (int round = 0; round < 50; ++round) roundTripTransactions(fill, TransactionRecords{});
}

TEST(RoundTrip, EveryLedgerEntryType) {
  uint64_t seed = seedFromEnv();
  SCOPED_TRACE("CODEC_SEED=" + std::to_string(seed));
  Filler fill(seed);
  for (int round = 0; round < 50; ++round) roundTripEntries(fill, LedgerEntryRecords{});
}

TEST(RoundTrip, MetaDataWithNestedEntries) {
  uint64_t seed = seedFromEnv();
  SCOPED_TRACE("CODEC_SEED=" + std::to_string(seed));
  Filler fill(seed);
  for (int round = 0; round < 50; ++round) {
    MetaData meta;
    fill.Record(meta);
    // The reader creates a node's nested entries from that node's LedgerEntryType, so a held entry
    // of another kind could not round trip. This has to come before the encoding.
    fill.WellFormedEffects(meta);
    Writer w;
    // Outside a lambda an ASSERT leaves the whole test, so the first bad round is the last.
    ASSERT_TRUE(Encode(w, meta).has_value());
    Bytes b = w.Take();
    ByteReader r(b);
    MetaData back;
    auto st = ReadMetaData(r, back);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(SameRecord(back, meta));
    Writer again;
    ASSERT_TRUE(Encode(again, back).has_value());
    EXPECT_EQ(again.Bytes(), b);
  }
}

}  // namespace
}  // namespace chain::data
