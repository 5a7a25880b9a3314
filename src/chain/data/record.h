#pragma once
// Field descriptions: the one place that says which fields a ledger record has.
//
// C++ cannot list a struct's members, yet the binary form walks a record's fields by name in
// declared order, skips absent optional fields and flattens embedded base parts; the JSON form,
// signing and Affects walk them the same way. So every record type carries one compile-time list
// of its fields, and every codec walks that list. Two codecs with their own lists would drift
// apart; one list cannot.
//
// A record declares its members and, beside them, a static constexpr Fields() that returns a
// std::tuple of FieldDesc, one per field in declared order. Field() takes a name from the
// dictionary (fields.h) and a member pointer; a name outside the dictionary, or a member whose C++
// type cannot hold the dictionary's type code, does not compile. Uncoded() declares a field that
// has no dictionary entry (and refuses a name that has one). The smallest record:
//
//   struct Majority {
//     std::optional<Hash256> Amendment;
//     std::optional<uint32_t> CloseTime;
//
//     static constexpr auto Fields() {
//       return std::tuple{Field("Amendment", &Majority::Amendment),
//                         Field("CloseTime", &Majority::CloseTime)};
//     }
//   };
//
// An embedded base part (TxBase, leBase, LedgerHeader) is flattened by putting its own list in
// front: a transaction's Fields() is std::tuple_cat(TxBase::Fields(), std::tuple{...its own...}).
// The base's member pointers apply to the derived record unchanged.
//
// Adding a field to a record: declare the member (std::optional<T> when the record may lack it),
// and add Field("Name", &Record::Name) at the same place in Fields(). Nothing else changes: the
// binary and JSON codecs, signing and the field-list test all read the new entry.
//
// What a description holds (FieldDesc):
//   name     the dictionary name, which is also the JSON key unless `json` renames it
//   code     the dictionary pair, (0, 0) for an uncoded field
//   member   the member pointer; Of(record) gives the value
//   flags    exceptions to the common rules (FieldFlag below)
//   element  for a list of records, the dictionary object each element is wrapped in (ElementsIn)
//   kOptional (static) the member is a std::optional or a Poly: it may be absent
//   Signing()  the name contains "Signature": left out of the signing form
//
// How the codecs consume it: ForEachField(record, f) calls f(desc, value) for every field in
// declared order; WalkFields does the same and stops at the first failed Status. The binary writer
// takes the coded fields that are present, sorts them by code priority and writes them, recursing
// into nested records (ST_OBJECT) and lists of records (ST_ARRAY) through their own descriptions;
// with the signing form it leaves out the fields whose Signing() is true. The binary reader maps a
// header's pair to a name through the dictionary and finds the field by VisitFieldNamed. The JSON
// writer walks the same list in declared order under each field's JSON key; the JSON reader finds
// fields by that key. A record held through its interface (Transaction, LedgerEntry) is reached
// with VisitRecord (records.h), which calls f with the concrete record.
//
// Thread safety: descriptions are constants; walking a record is as safe as reading it.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain/data/fields.h"
#include "chain/data/poly.h"
#include "chain/data/result.h"
#include "chain/data/types.h"
#include "common/error.h"

namespace chain::data {

struct Hash128;
struct Hash160;
struct Hash256;
struct Vector256;
struct VariableLength;
struct PublicKey;
struct Account;
struct RegularKey;
class Value;
class NonNativeValue;
struct Amount;
struct ExchangeRate;
struct TavrinTime;
struct PathSet;

// Exceptions to the common rules of the codecs, one bit each.
enum FieldFlag : uint16_t {
  kNoFlags = 0,
  // Never part of the binary form (a transaction's own hash).
  kNotBinary = 1 << 0,
  // Never part of the JSON form.
  kNotJson = 1 << 1,
  // Left out of the binary form when the record is nested inside another (the type of a ledger
  // entry held in metadata), so that a nested entry does not repeat its type.
  kOmitWhenNested = 1 << 2,
  // JSON: left out when the list is empty.
  kJsonOmitEmpty = 1 << 3,
  // JSON: left out when the number is zero.
  kJsonOmitZero = 1 << 4,
  // JSON: a decimal number inside a string, both ways.
  kJsonDecimalText = 1 << 5,
  // JSON: 16 upper-case hexadecimal digits, zero-padded (node indexes, exchange rates, the fee of
  // the fee settings).
  kJsonHex64 = 1 << 6,
  // A std::optional member that every record of its kind must hold (a payment's Amount): the
  // binary form refuses the record while it is absent, so a record that was never given the value
  // cannot pass for one that holds a zero.
  kRequired = 1 << 7,
  // JSON: an absent optional field is written as null rather than left out (a reply row's
  // expiration, an order-book offer's funded amounts).
  kJsonNullWhenAbsent = 1 << 8,
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class I>
struct IsOptional<Poly<I>> : std::true_type {};

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// The type code a member of C++ type T is written with; ST_OBJECT for a nested record.
template <class T>
constexpr uint8_t TypeCodeOf() {
  using U = typename Unwrapped<T>::type;
  if constexpr (std::is_same_v<U, uint8_t> || std::is_same_v<U, TransactionResult>)
    return ST_UINT8;
  else if constexpr (std::is_same_v<U, uint16_t> || std::is_same_v<U, TransactionType> ||
                     std::is_same_v<U, LedgerEntryType>)
    return ST_UINT16;
  else if constexpr (std::is_same_v<U, uint32_t> || std::is_same_v<U, TransactionFlag> ||
                     std::is_same_v<U, LedgerEntryFlag> || std::is_same_v<U, TavrinTime>)
    return ST_UINT32;
  else if constexpr (std::is_same_v<U, uint64_t> || std::is_same_v<U, ExchangeRate>)
    return ST_UINT64;
  else if constexpr (std::is_same_v<U, Hash128>)
    return ST_HASH128;
  else if constexpr (std::is_same_v<U, Hash256>)
    return ST_HASH256;
  else if constexpr (std::is_same_v<U, Value> || std::is_same_v<U, NonNativeValue> ||
                     std::is_same_v<U, Amount>)
    return ST_AMOUNT;
  else if constexpr (std::is_same_v<U, VariableLength> || std::is_same_v<U, PublicKey>)
    return ST_VL;
  else if constexpr (std::is_same_v<U, Account> || std::is_same_v<U, RegularKey>)
    return ST_ACCOUNT;
  else if constexpr (std::is_same_v<U, Hash160>)
    return ST_HASH160;
  else if constexpr (std::is_same_v<U, PathSet>)
    return ST_PATHSET;
  else if constexpr (std::is_same_v<U, Vector256>)
    return ST_VECTOR256;
  else if constexpr (IsList<U>::value)
    return ST_ARRAY;
  else
    return ST_OBJECT;
}

}  // namespace detail

template <class Owner, class T>
struct FieldDesc {
  using Record = Owner;
  using Type = T;
  // The member may be absent: an empty std::optional or an empty Poly.
  static constexpr bool kOptional = detail::IsOptional<T>::value;
  // The type code the member's C++ type is written with.
  static constexpr uint8_t kTypeCode = detail::TypeCodeOf<T>();

  std::string_view name;
  enc code;
  T Owner::*member;
  uint16_t flags = kNoFlags;
  std::string_view json;
  // For a list of records: the object each element goes out in ((0, 0): the elements' fields go
  // straight into the list). Set by ElementsIn.
  enc element{};

  // The same field whose list elements are each wrapped in the dictionary object `object` (a
  // SignerEntry inside a SignerEntries list). A name that is not an object does not compile.
  consteval FieldDesc ElementsIn(std::string_view object) const {
    if (!detail::IsList<T>::value) throw "ElementsIn: the field is not a list";
    enc wrapper = reverseEncodings[object];
    if (wrapper.typ != ST_OBJECT) throw "ElementsIn: the name is not an object in the dictionary";
    FieldDesc out = *this;
    out.element = wrapper;
    return out;
  }

  constexpr bool Coded() const { return code != enc{}; }
  constexpr bool Signing() const { return detail::ContainsSignature(name); }
  constexpr bool Has(FieldFlag flag) const { return (flags & flag) != 0; }
  constexpr std::string_view JsonKey() const { return json.empty() ? name : json; }

  template <class R>
  requires std::derived_from<std::remove_const_t<R>, Owner>
  constexpr auto& Of(R& record) const { return record.*member; }
};

// A field with a dictionary entry. A name outside the dictionary, or a member whose type is not
// written with the dictionary's type code, does not compile.
template <class Owner, class T>
consteval FieldDesc<Owner, T> Field(std::string_view name, T Owner::*member,
                                    uint16_t flags = kNoFlags, std::string_view json = {}) {
  enc code = reverseEncodings[name];
  if (code == enc{}) throw "Field: the name is not in the field dictionary";
  if (code.typ != detail::TypeCodeOf<T>()) throw "Field: the member's type does not fit its code";
  return {name, code, member, flags, json};
}

// A field without a dictionary entry: the binary form cannot carry it, the JSON form can.
template <class Owner, class T>
consteval FieldDesc<Owner, T> Uncoded(std::string_view name, T Owner::*member,
                                      uint16_t flags = kNoFlags, std::string_view json = {}) {
  if (reverseEncodings[name] != enc{}) throw "Uncoded: the name is in the field dictionary";
  return {name, enc{}, member, flags, json};
}

// A field of a record that has a JSON form only (a row of a chain-server reply): no dictionary
// entry is looked up, since such rows reuse ledger names for other types ("Quality" as a value,
// "Flags" of an offer row), and no binary form exists to carry them.
template <class Owner, class T>
consteval FieldDesc<Owner, T> JsonField(std::string_view name, T Owner::*member,
                                        uint16_t flags = kNoFlags, std::string_view json = {}) {
  return {name, enc{}, member, static_cast<uint16_t>(flags | kNotBinary), json};
}

// Records that carry a description. A record that is not Hashable (an element or a nested part)
// also names its kind for messages: static constexpr std::string_view kKind = "SignerEntry". The
// kind's name is part of the description rather than taken from the C++ type, so renaming a
// struct changes no message and no byte.
template <class R>
concept Described = requires {
  std::remove_cvref_t<R>::Fields();
};

// The description of R, a constant.
template <Described R>
inline constexpr auto kFields = std::remove_cvref_t<R>::Fields();

template <Described R>
inline constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields<R>)>>;

// Calls f(desc, value) for every field of `record` in declared order, `value` being a reference
// to the member (const when `record` is const).
template <Described R, class F>
constexpr void ForEachField(R& record, F&& f) {
  std::apply([&](const auto&... desc) { (f(desc, desc.Of(record)), ...); },
             kFields<std::remove_cvref_t<R>>);
}

// As ForEachField with an f that returns common::Status; stops at the first failure and returns
// it.
template <Described R, class F>
common::Status WalkFields(R& record, F&& f) {
  common::Status status;
  std::apply(
      [&](const auto&... desc) { (void)(... && (status = f(desc, desc.Of(record))).has_value()); },
      kFields<std::remove_cvref_t<R>>);
  return status;
}

// Calls f(desc, value) for the first field named `name` (the dictionary name, also for fields of
// embedded bases). False when the record has no such field.
template <Described R, class F>
constexpr bool VisitFieldNamed(R& record, std::string_view name, F&& f) {
  return std::apply(
      [&](const auto&... desc) {
        return (... || (desc.name == name && (f(desc, desc.Of(record)), true)));
      },
      kFields<std::remove_cvref_t<R>>);
}

}  // namespace chain::data
