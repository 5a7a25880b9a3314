#pragma once
// Amount: a quantity of one currency owed by one issuer. A native amount is in TVZ, counted in
// drops, with the zero currency and the zero issuer; an issued amount joins an issued Value with
// a Currency and the issuing Account (account zero when read without an issuer).
//
// Operations not listed here are those of the value alone. Arithmetic results take the receiver's
// currency and issuer: the operand's are not examined.
//
// Binary form: the 8-byte value form, then for an issued amount (bit 63 of that word set) the 20
// currency bytes and the 20 issuer bytes.
//
// Thread safety: plain values.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/currency.h"
#include "chain/data/value.h"
#include "common/error.h"

namespace chain::data {

struct Amount;

// A currency and issuer in text: the issuer is empty for TVZ (and left out of JSON then).
struct Asset {
  std::string Currency;  // JSON "currency"
  std::string Issuer;    // JSON "issuer"

  // The currency text is exactly "TVZ".
  bool IsNative() const { return Currency == "TVZ"; }
  // A native asset matches any native amount; otherwise the amount's currency text and issuer
  // address must equal the asset's.
  bool Matches(const Amount& amount) const;
  // "TVZ", or "currency/issuer".
  std::string String() const;

  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Amount {
  Value value;
  data::Currency Currency;
  Account Issuer;

  // The sum of the two values; b's currency and issuer are not compared.
  common::Result<Amount> Add(const Amount& b) const;
  common::Result<Amount> Subtract(const Amount& b) const;
  // Product and quotient of the values as they stand, without interest.
  common::Result<Amount> multiply(const Amount& b) const;
  common::Result<Amount> divide(const Amount& b) const;
  // Interest applied to both operands first.
  common::Result<Amount> Multiply(const Amount& b) const;
  common::Result<Amount> Divide(const Amount& b) const;
  // The ratio of the values (Value::Ratio); a zero of the receiver's kind on any error.
  Value Ratio(const Amount& b) const;

  // A demurrage amount multiplied by its currency's rate at the current ledger time, as that rate
  // reads with six decimals; any other amount unchanged.
  common::Result<Amount> ApplyInterest() const;
  // As ApplyInterest, at `now` seconds since the ledger epoch.
  common::Result<Amount> ApplyInterestAt(uint32_t now) const;

  // Value, currency and issuer all equal.
  bool Equals(const Amount& b) const;
  bool SameValue(const Amount& b) const { return value.Equals(b.value); }
  int Compare(const Amount& b) const { return value.Compare(b.value); }
  bool Less(const Amount& b) const { return value.Less(b.value); }
  bool IsZero() const { return value.IsZero(); }
  bool IsNative() const { return value.IsNative(); }
  bool IsNegative() const { return value.IsNegative(); }
  // Not negative: a zero counts as positive.
  bool IsPositive() const { return !value.IsNegative(); }
  double Float() const { return value.Float(); }
  mpq_class Rat() const { return value.Rat(); }
  common::Result<Value> Native() const { return value.Native(); }
  common::Result<Value> NonNative() const { return value.NonNative(); }

  Amount Clone() const { return *this; }
  Amount ZeroClone() const;
  Amount Negate() const;
  Amount Abs() const;

  // "1.5/TVZ", "1/USD", "1/USD/<issuer>", after interest; an interest error gives its text.
  std::string String() const;
  // As String, without interest and with the currency's machine text.
  std::string Machine() const;
  data::Asset Asset() const;

  // 8 bytes for a native amount, 48 for an issued one.
  std::vector<uint8_t> Bytes() const;
  common::Result<std::vector<uint8_t>> MarshalBinary() const;
  // Reads the value and, when it is issued, the currency and the issuer.
  common::Status UnmarshalBinary(std::span<const uint8_t> bytes);
};

// A native amount of n drops as given: not canonicalised, so not range-checked.
common::Result<Amount> NewAmount(int64_t drops);
// "value", "value/currency" or "value/currency/issuer", blanks trimmed. A lone value or the
// currency "TVZ" makes a native amount; with "TVZ" a value without a point counts whole TVZ.
common::Result<Amount> NewAmount(std::string_view text);

// The exchange rate of a book directory.
struct ExchangeRate {
  uint64_t rate = 0;
  std::array<uint8_t, 8> Bytes() const;  // big-endian
};

}  // namespace chain::data
