#pragma once
// Value: the number type of the ledger. Every balance, fee, limit, quality and amount quantity is
// one. A native value counts drops (millionths of TVZ) as a whole number; an issued value is a
// decimal floating-point number with a 16-digit mantissa and a decimal exponent.
//
// Invariants after canonicalisation (every constructor and arithmetic result is canonical; a value
// read from the 8-byte form is not):
//   1. native, non-zero: offset 0 and 1 <= num <= 9e18 drops;
//   2. native zero: num 0, offset 0, not negative -- except a count that truncation took to zero,
//      which keeps its sign flag;
//   3. issued, non-zero: 10^15 <= num < 10^16 and -96 <= offset <= 80;
//   4. issued zero: num 0, not negative; offset -100 when made from a zero mantissa, 0 when a value
//      too small to represent was flushed to zero. Both are zero to every operation.
//
// Values are small plain records, copied freely. No operation changes its operands; only the two
// readers (UnmarshalBinary, UnmarshalText) change the receiver.
//
// Thread safety: a plain value; distinct objects may be used from distinct threads.

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace chain::data {

class Value {
 public:
  // The issued zero (offset -100).
  Value() = default;

  // The fields as given, not canonicalised: for readers of stored forms and for amounts made from
  // a bare drop count, which are taken unchecked.
  static Value FromFields(bool native, bool negative, uint64_t num, int64_t offset) {
    Value v;
    v.native_ = native;
    v.negative_ = negative;
    v.num_ = num;
    v.offset_ = offset;
    return v;
  }

  common::Result<Value> Add(const Value& b) const;
  common::Result<Value> Subtract(const Value& b) const;
  common::Result<Value> Multiply(const Value& b) const;
  common::Result<Value> Divide(const Value& b) const;
  // The quotient with native operands counted in whole TVZ; an issued value.
  common::Result<Value> Ratio(const Value& b) const;

  // Exact comparison of the two numbers, native drops against issued units: -1, 0 or +1.
  int Compare(const Value& b) const;
  bool Less(const Value& b) const { return Compare(b) < 0; }
  bool Equals(const Value& b) const { return Compare(b) == 0; }

  Value Abs() const;
  Value Negate() const;
  Value Clone() const { return *this; }
  // A fresh native zero or issued zero, by this value's kind.
  Value ZeroClone() const;
  // The number num * 10^offset as a canonical count of drops (issued 1.5 becomes 1 drop).
  common::Result<Value> Native() const;
  // The count as an issued number with the same digits (5 drops become the issued value 5).
  common::Result<Value> NonNative() const;

  bool IsNative() const { return native_; }
  bool IsNegative() const { return negative_; }
  bool IsZero() const { return num_ == 0; }
  uint64_t Num() const { return num_; }
  int64_t Offset() const { return offset_; }

  // Signed num * 10^offset; a native value gives its count of drops.
  mpq_class Rat() const;
  // Native values in whole TVZ.
  double Float() const;
  // Plain decimal (native values in whole TVZ) or scientific form, by exponent.
  std::string String() const;
  // The four fields, for error texts.
  std::string debug() const;

  // The 8-byte binary form, big-endian (see value.cpp). Requires: a native count below 2^62.
  std::array<uint8_t, 8> Bytes() const;
  // Bytes(), refusing a native count the form cannot hold rather than writing other bits.
  common::Result<std::vector<uint8_t>> MarshalBinary() const;
  // Reads the first 8 bytes, not canonicalised; fewer leave the value unchanged and fail with
  // kEndOfData (none) or kUnexpectedEnd.
  common::Status UnmarshalBinary(std::span<const uint8_t> bytes);

  // The JSON text: a native value is its drop count, an issued value its String().
  std::string MarshalText() const;
  // Reads the text as a native value (a point counts whole TVZ).
  common::Status UnmarshalText(std::string_view text);

 private:
  bool native_ = false;
  bool negative_ = false;
  uint64_t num_ = 0;
  int64_t offset_ = -100;
};

// An issued value in every respect except text parsing, which always reads an issued value (when
// called on the NonNativeValue itself: the reader hides, not overrides, Value::UnmarshalText).
// Trust line and offer quantities use it.
class NonNativeValue : public Value {
 public:
  NonNativeValue() = default;
  explicit NonNativeValue(const Value& v) : Value(v) {}

  common::Status UnmarshalText(std::string_view text);
};

// Parses decimal or scientific text; with `native` a text with a point counts whole TVZ and one
// without counts drops.
common::Result<Value> NewValue(std::string_view text, bool native);
// A native value of count drops; a negative count is out of range.
common::Result<Value> NewNativeValue(int64_t count);
// An issued value mantissa * 10^exponent.
common::Result<Value> NewNonNativeValue(int64_t mantissa, int64_t exponent);

// Made once: the native zero, the issued zero and one whole TVZ (1,000,000 drops).
const Value& NativeZero();
const Value& IssuedZero();
const Value& NativeUnit();

}  // namespace chain::data
