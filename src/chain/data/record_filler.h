#pragma once
// Test support for the record codecs: a filler that gives a record random field values its forms
// can carry, and field-by-field equality through the records' descriptions. Included by tests
// only.

#include <cstdlib>
#include <random>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "chain/data/codec_detail.h"
#include "chain/data/metadata.h"
#include "chain/data/records.h"
#include "chain/data/result.h"

namespace chain::data::testing {

// The seed in the environment variable `name`, else a fresh one.
inline uint64_t SeedFromEnv(const char* name) {
  if (const char* s = std::getenv(name)) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Fills a record's fields with random values that its forms can carry: optional fields are present
// or absent at random (required ones always present); lists, byte lists, path sets and Vector256
// values that are present are never empty (the binary form writes an empty one as absent). The type
// fields that the factories set are left alone. kBinary fills only the coded fields (the binary
// form carries no other) and draws any result code; kJson fills every field of the JSON form and
// draws result codes that have a token (among those the binary form carries, so that both forms can
// be compared).
class Filler {
 public:
  enum Form { kBinary, kJson };

  explicit Filler(uint64_t seed, Form form = kBinary) : rng_(seed), form_(form) {}

  template <Described R>
  void Record(R& record) {
    ForEachField(record, [&](const auto& desc, auto& member) {
      if (form_ == kBinary && (!desc.Coded() || desc.Has(kNotBinary))) return;
      if (form_ == kJson && desc.Has(kNotJson)) return;
      if constexpr (codec::IsStdOptional<std::remove_cvref_t<decltype(member)>>::value) {
        if (desc.Has(kRequired)) {
          value(member.emplace());  // a record without it cannot be written
          return;
        }
      }
      if (desc.name == "TransactionType" || desc.name == "LedgerEntryType") return;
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

  // Makes each node effect well formed: exactly one node, whose field sets are entries of the
  // node's own type (the readers make them from that type).
  void WellFormedEffects(MetaData& meta) {
    for (NodeEffect& effect : meta.AffectedNodes) {
      std::optional<AffectedNode>* kinds[] = {&effect.ModifiedNode, &effect.CreatedNode,
                                              &effect.DeletedNode};
      size_t kept = below(3);
      for (size_t i = 0; i < 3; ++i) {
        if (i != kept) kinds[i]->reset();
      }
      AffectedNode& node = *kinds[kept] ? **kinds[kept] : kinds[kept]->emplace();
      node.LedgerEntryType = EntryType();
      for (auto* set : {&node.FinalFields, &node.PreviousFields, &node.NewFields}) {
        if (*set) *set = Entry(node.LedgerEntryType);
      }
    }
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
      v = form_ == kBinary ? static_cast<TransactionResult>(below(256)) : namedResult();
    } else if constexpr (codec::WireNumber<T>) {
      v = static_cast<T>(rng_());
    } else if constexpr (std::is_same_v<T, TavrinTime>) {
      v.T = static_cast<uint32_t>(rng_());
    } else if constexpr (std::is_same_v<T, NonNativeValue>) {
      static_cast<Value&>(v) = form_ == kBinary ? randomValue() : issuedValue();
    } else if constexpr (std::is_same_v<T, Value>) {
      // The JSON text of a Value field reads as a native count.
      v = form_ == kBinary ? randomValue() : Value::FromFields(true, coin(), rng_() >> 2, 0);
    } else if constexpr (std::is_same_v<T, Amount>) {
      v.value = randomValue();
      if (!v.IsNative()) {
        currency(v.Currency);
        bytes(v.Issuer.bytes);
      }
    } else if constexpr (std::is_same_v<T, Currency>) {
      currency(v);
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
          if (parts & 2) currency(e.Currency.emplace());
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
    return issuedValue();
  }
  Value issuedValue() {
    uint64_t mantissa = 1'000'000'000'000'000 + below(9'000'000'000'000'000);
    return Value::FromFields(false, coin(), mantissa, static_cast<int64_t>(below(177)) - 96);
  }

  // A result with a token that the binary form can also carry (a code from 0 to 255).
  TransactionResult namedResult() {
    for (;;) {
      TransactionResult r = resultNames[below(resultNames.size())].code;
      if (r >= 0 && r <= 255) return r;
    }
  }

  // Random currency bytes. The JSON text of a currency whose first byte is zero (a standard code)
  // holds only bytes 12 to 14, so the JSON form draws only currencies shown in full hex.
  void currency(Currency& c) {
    bytes(c.bytes);
    if (form_ == kJson) c.bytes[0] |= 0x80;
  }

  template <class Span>
  void bytes(Span&& out) {
    for (auto& b : out) b = static_cast<uint8_t>(rng_());
  }

  std::mt19937_64 rng_;
  Form form_;
};

// Field-by-field equality through the same descriptions.
template <class T>
bool Same(const T& a, const T& b);

template <Described R>
bool SameRecord(const R& a, const R& b) {
  bool equal = true;
  ForEachField(
      a, [&](const auto& desc, const auto& member) { equal = equal && Same(member, desc.Of(b)); });
  return equal;
}

template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (codec::IsStdOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || Same(*a, *b));
  } else if constexpr (codec::IsHeld<T>::value) {
    if (!a || !b) return !a && !b;
    if (typeid(*a) != typeid(*b)) return false;
    return VisitRecord(*a, [&](const auto& ra) {
      return SameRecord(ra, static_cast<const std::remove_cvref_t<decltype(ra)>&>(*b));
    });
  } else if constexpr (codec::IsRecordList<T>::value || std::is_same_v<T, LedgerEntrySlice> ||
                       std::is_same_v<T, TransactionSlice>) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, TransactionWithMetaData>) {
    return Same(a.Transaction, b.Transaction) && SameRecord(a, b);
  } else if constexpr (Described<T>) {
    return SameRecord(a, b);
  } else if constexpr (std::is_base_of_v<Value, T>) {
    return a.IsNative() == b.IsNative() && a.IsNegative() == b.IsNegative() && a.Num() == b.Num() &&
           a.Offset() == b.Offset();
  } else if constexpr (std::is_same_v<T, Amount>) {
    return Same(a.value, b.value) && a.Currency == b.Currency && a.Issuer == b.Issuer;
  } else if constexpr (std::is_same_v<T, ExchangeRate>) {
    return a.rate == b.rate;
  } else {
    return a == b;
  }
}

}  // namespace chain::data::testing
