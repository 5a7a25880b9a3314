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
#include "chain/data/records.h"

namespace chain::data {
namespace {

using Bytes = std::vector<uint8_t>;

uint64_t seedFromEnv() {
  if (const char* s = std::getenv("CODEC_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Fills the coded fields of a record with random values that the binary form can carry: optional
// fields are present or absent at random (required ones always present); lists, byte lists, path
// sets and Vector256 values that are present are never empty (an empty one is written as absent).
// Fields without a code and the type fields that the factories set are left alone.
class Filler {
 public:
  explicit Filler(uint64_t seed) : rng_(seed) {}

  template <Described R>
  void Record(R& record) {
    ForEachField(record, [&](const auto& desc, auto& member) {
      if (!desc.Coded() || desc.Has(kNotBinary)) return;
      if (desc.name == "TransactionType" || desc.name == "LedgerEntryType") return;
      if constexpr (codec::IsStdOptional<std::remove_cvref_t<decltype(member)>>::value) {
        if (desc.Has(kRequired)) {
          value(member.emplace());  // a record without it cannot be written
          return;
        }
      }
      value(member);
    });
  }

  LedgerEntryType EntryType() {
    static constexpr LedgerEntryType kTypes[] = {
        SIGNER_LIST,   TICKET, ACCOUNT_ROOT, CHECK,        DIRECTORY, AMENDMENTS,
        LEDGER_HASHES, OFFER,  TAVRIN_STATE, FEE_SETTINGS, ESCROW,    PAY_CHANNEL};
    return kTypes[below(12)];
  }

  // An entry of the given type with its fields present at random.
  Poly<LedgerEntry> Entry(LedgerEntryType type) {
    Poly<LedgerEntry> entry(NewLedgerEntry(type));
    VisitRecord(*entry, [&](auto& record) { Record(record); });
    return entry;
  }

  uint64_t below(uint64_t n) { return rng_() % n; }
  bool coin() { return rng_() & 1; }

 private:
  template <class T>
  void value(T& v) {
    if constexpr (codec::IsStdOptional<T>::value) {
      if (coin()) {
        v.reset();
      } else {
        value(v.emplace());
      }
    } else if constexpr (codec::IsHeld<T>::value) {
      v = coin() ? Poly<LedgerEntry>() : Entry(EntryType());
    } else if constexpr (codec::IsRecordList<T>::value) {
      v.resize(below(3));
      for (auto& element : v) element = newElement(v);
    } else if constexpr (Described<T>) {
      Record(v);
    } else if constexpr (std::is_same_v<T, TransactionResult>) {
      v = static_cast<TransactionResult>(below(256));
    } else if constexpr (codec::WireNumber<T>) {
      v = static_cast<T>(rng_());
    } else if constexpr (std::is_same_v<T, TavrinTime>) {
      v.T = static_cast<uint32_t>(rng_());
    } else if constexpr (std::is_base_of_v<Value, T>) {
      static_cast<Value&>(v) = randomValue();
    } else if constexpr (std::is_same_v<T, Amount>) {
      v.value = randomValue();
      if (!v.IsNative()) {
        bytes(v.Currency.bytes);
        bytes(v.Issuer.bytes);
      }
    } else if constexpr (std::is_same_v<T, VariableLength>) {
      // Lengths on both sides of the one-byte length prefix.
      v.bytes.resize(1 + below(300));
      bytes(v.bytes);
    } else if constexpr (std::is_same_v<T, Vector256>) {
      v.hashes.resize(1 + below(4));
      for (Hash256& h : v.hashes) bytes(h.bytes);
    } else if constexpr (std::is_same_v<T, PathSet>) {
      v.resize(1 + below(3));
      for (Path& path : v) {
        path.resize(1 + below(3));
        for (PathElem& e : path) {
          // At least one part: a step with none would read as the end of the set.
          unsigned parts = 1 + below(7);
          if (parts & 1) bytes(e.Account.emplace().bytes);
          if (parts & 2) bytes(e.Currency.emplace().bytes);
          if (parts & 4) bytes(e.Issuer.emplace().bytes);
        }
      }
    } else if constexpr (std::is_same_v<T, ExchangeRate>) {
      v.rate = rng_();
    } else {
      bytes(v.bytes);  // the fixed-width byte types
    }
  }

  template <class L>
  typename L::value_type newElement(const L&) {
    typename L::value_type e{};
    Record(e);
    return e;
  }

  // The fields as the 8-byte form keeps them: a native count below 2^62, or an issued mantissa
  // below 2^54 with an exponent the form can hold.
  Value randomValue() {
    if (coin()) return Value::FromFields(true, coin(), rng_() >> 2, 0);
    uint64_t mantissa = 1'000'000'000'000'000 + below(9'000'000'000'000'000);
    return Value::FromFields(false, coin(), mantissa, static_cast<int64_t>(below(177)) - 96);
  }

  template <class Span>
  void bytes(Span&& out) {
    for (auto& b : out) b = static_cast<uint8_t>(rng_());
  }

  std::mt19937_64 rng_;
};

// Field-by-field equality through the same descriptions.
template <class T>
bool same(const T& a, const T& b);

template <Described R>
bool sameRecord(const R& a, const R& b) {
  bool equal = true;
  ForEachField(
      a, [&](const auto& desc, const auto& member) { equal = equal && same(member, desc.Of(b)); });
  return equal;
}

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (codec::IsStdOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  } else if constexpr (codec::IsHeld<T>::value) {
    if (!a || !b) return !a && !b;
    if (typeid(*a) != typeid(*b)) return false;
    return VisitRecord(*a, [&](const auto& ra) {
      return sameRecord(ra, static_cast<const std::remove_cvref_t<decltype(ra)>&>(*b));
    });
  } else if constexpr (codec::IsRecordList<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameRecord(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (Described<T>) {
    return sameRecord(a, b);
  } else if constexpr (std::is_base_of_v<Value, T>) {
    return a.IsNative() == b.IsNative() && a.IsNegative() == b.IsNegative() && a.Num() == b.Num() &&
           a.Offset() == b.Offset();
  } else if constexpr (std::is_same_v<T, Amount>) {
    return same(a.value, b.value) && a.Currency == b.Currency && a.Issuer == b.Issuer;
  } else if constexpr (std::is_same_v<T, ExchangeRate>) {
    return a.rate == b.rate;
  } else {
    return a == b;
  }
}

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
        const auto* read = dynamic_cast<const Rs*>(back->get());
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(sameRecord(*read, tx));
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
        Bytes b = encodedEntry(entry);
        Bytes stream = b;
        stream.insert(stream.end(), trailing.bytes.begin(), trailing.bytes.end());
        ByteReader r(stream);
        auto back = ReadLedgerEntry(r, Hash256{});
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        const auto* read = dynamic_cast<const Rs*>(back->get());
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(sameRecord(*read, entry));
        EXPECT_EQ(read->Hash, trailing);
        EXPECT_EQ(encodedEntry(*read), b);
      }(),
      ...);
}

TEST(RoundTrip, EveryTransactionType) {
  uint64_t seed = seedFromEnv();
  SCOPED_TRACE("CODEC_SEED=" + std::to_string(seed));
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
    // A well-formed effect holds exactly one node, and its field sets are entries of the node's
    // own type (the reader makes them from that type).
    for (NodeEffect& effect : meta.AffectedNodes) {
      std::optional<AffectedNode>* kinds[] = {&effect.ModifiedNode, &effect.CreatedNode,
                                              &effect.DeletedNode};
      size_t kept = fill.below(3);
      for (size_t i = 0; i < 3; ++i) {
        if (i != kept) kinds[i]->reset();
      }
      AffectedNode& node = *kinds[kept] ? **kinds[kept] : kinds[kept]->emplace();
      node.LedgerEntryType = fill.EntryType();
      for (auto* set : {&node.FinalFields, &node.PreviousFields, &node.NewFields}) {
        if (*set) *set = fill.Entry(node.LedgerEntryType);
      }
    }
    Writer w;
    ASSERT_TRUE(Encode(w, meta).has_value());
    Bytes b = w.Take();
    ByteReader r(b);
    MetaData back;
    auto st = ReadMetaData(r, back);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(sameRecord(back, meta));
    Writer again;
    ASSERT_TRUE(Encode(again, back).has_value());
    EXPECT_EQ(again.Bytes(), b);
  }
}

}  // namespace
}  // namespace chain::data
