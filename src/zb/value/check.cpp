/*
 * Fits values to the types of the columns they are assigned to or compared with. A value that is
 * NULL, a cell or already of the column's type passes unchanged, and any other typed value is
 * refused. Untyped constants go through checkUntyped, which picks the integer, float or complex
 * conversion by the constant's kind. typeCheck rewrites a row in place, while typeCheck1 returns
 * the converted value.
 */
#include "zb/value/check.h"

#include <cmath>

#include "zb/value/convert.h"
#include "zb/value/numeric.h"

namespace zb::value {

namespace {

common::Error cannotUse(const Value& v, const col& c) {
  return common::Error(common::Sprintf(
      "cannot use %v (type %T) in assignment to, or comparison with, column %s (type %s)", v,
      ideal(v), c.name, TypeName(c.typ)));
}

// The signed range of an integer column, as [lo, hi] in 64-bit; unsigned columns have lo 0.
struct Range {
  bool isSigned;
  int64_t lo;
  uint64_t hi;
};

// Answers false for a kind that is not a sized integer and then leaves r unset, so callers may
// read r only after true.
bool intRange(Kind k, Range& r) {
  switch (k) {
    case Kind::Int8:
      r = {true, -128, 127};
      return true;
    case Kind::Int16:
      r = {true, -32768, 32767};
      return true;
    case Kind::Int32:
      r = {true, -2147483648LL, 2147483647};
      return true;
    case Kind::Int64:
      r = {true, INT64_MIN, INT64_MAX};
      return true;
    case Kind::Uint8:
      r = {false, 0, 255};
      return true;
    case Kind::Uint16:
      r = {false, 0, 65535};
      return true;
    case Kind::Uint32:
      r = {false, 0, 4294967295u};
      return true;
    case Kind::Uint64:
      r = {false, 0, UINT64_MAX};
      return true;
    default:
      return false;
  }
}

// bits is a two's complement pattern: all ones gives -1 for a signed kind and the largest value
// for Uint64.
Value fromBits(Kind k, uint64_t bits) {
  if (IsUnsignedInt(k)) return Value::Unsigned(k, bits);
  return Value::Signed(k, static_cast<int64_t>(bits));
}

// An untyped integer, negative or not, with magnitude-or-pattern u.
common::Result<Value> checkInteger(const Value& v, const col& c, bool negative, uint64_t u) {
  Kind k = static_cast<Kind>(c.typ);
  Range r;
  if (intRange(k, r)) {
    bool fits;
    if (negative) {
      // A negative value can only miss the lower bound: -129 is below Int8's -128. Unsigned kinds
      // refuse it outright.
      fits = r.isSigned && static_cast<int64_t>(u) >= r.lo;
    } else {
      // u is the value itself here, so 200 overflows Int8 (127) but fits Uint8 (255).
      fits = u <= r.hi;
    }
    if (!fits) return common::Fail(overflow(v, c.typ));
    return fromBits(k, u);
  }
  double f = negative ? static_cast<double>(static_cast<int64_t>(u)) : static_cast<double>(u);
  mpz_class z = negative ? BigOf(static_cast<int64_t>(u)) : BigOfUnsigned(u);
  switch (k) {
    case Kind::Float32:
    case Kind::Float64:
      return Value::Float(k, f);
    case Kind::Complex64:
    case Kind::Complex128:
      return Value::Complex(k, {f, 0});
    case Kind::BigInt:
      return Value::BigInt(std::move(z));
    case Kind::BigRat:
      return Value::BigRat(mpq_class(z));
    case Kind::String:
      // Only an untyped unsigned constant turns into text; an IdealInt or IdealRune is refused for
      // a string column.
      if (v.kind() == Kind::IdealUint) return Value::String(RuneText(false, u));
      return common::Fail(cannotUse(v, c));
    default:
      return common::Fail(cannotUse(v, c));
  }
}

common::Result<Value> checkFloat(const Value& v, const col& c) {
  Kind k = static_cast<Kind>(c.typ);
  double x = v.AsFloat();
  Range r;
  bool isInt = intRange(k, r);
  // Integer targets take whole numbers only: 2.0 passes and 2.5 is refused, never rounded.
  if (isInt || k == Kind::BigInt) {
    // NaN is not equal to its floor; an infinity is, and then fails the range.
    if (x != std::floor(x)) return common::Fail(invTruncInt(Value::Float64(x)));
  }
  if (isInt) {
    double lo = static_cast<double>(r.lo);
    bool fits;
    // UINT64_MAX has no exact double and would round up to 2^64. A test with <= would let 2^64
    // through, and casting that to uint64_t is undefined, hence the strict bound.
    if (r.hi == UINT64_MAX) {
      fits = x >= 0 && x < 18446744073709551616.0;
    } else if (r.hi == static_cast<uint64_t>(INT64_MAX)) {
      // The same holds for INT64_MAX, which rounds up to 2^63; the lower bound -2^63 is exact.
      fits = x >= lo && x < 9223372036854775808.0;
    } else {
      // The limits of the narrower types are exact doubles, so the upper one can be included.
      fits = x >= (r.isSigned ? lo : 0.0) && x <= static_cast<double>(r.hi);
    }
    if (!fits) return common::Fail(overflow(v, c.typ));
    if (r.isSigned) return Value::Signed(k, static_cast<int64_t>(x));
    return Value::Unsigned(k, static_cast<uint64_t>(x));
  }
  switch (k) {
    case Kind::BigInt:
    case Kind::BigRat:
      // An infinity has no exact integer or rational value.
      if (!std::isfinite(x)) return common::Fail(overflow(v, c.typ));
      if (k == Kind::BigInt) return Value::BigInt(mpz_class(x));
      return Value::BigRat(mpq_class(x));
    case Kind::Float32:
    case Kind::Float64:
      return Value::Float(k, x);
    case Kind::Complex64:
    case Kind::Complex128:
      return Value::Complex(k, {x, 0});
    default:
      return common::Fail(cannotUse(v, c));
  }
}

common::Result<Value> checkComplex(const Value& v, const col& c) {
  Kind k = static_cast<Kind>(c.typ);
  Range r;
  if (k == Kind::Complex64 || k == Kind::Complex128) return Value::Complex(k, v.AsComplex());
  // Refused even when the imaginary part is zero; the value is not inspected.
  if (intRange(k, r) || k == Kind::Float32 || k == Kind::Float64) {
    return common::Fail(common::Sprintf("constant %v truncated to real", v));
  }
  return common::Fail(cannotUse(v, c));
}

common::Result<Value> checkUntyped(const Value& v, const col& c) {
  switch (v.kind()) {
    case Kind::IdealInt: {
      int64_t x = v.AsInt();
      // The cast keeps the bit pattern and the flag keeps the sign: -1 travels as all ones with
      // negative set.
      return checkInteger(v, c, x < 0, static_cast<uint64_t>(x));
    }
    case Kind::IdealRune: {
      int64_t x = v.AsInt();
      return checkInteger(v, c, x < 0, static_cast<uint64_t>(x));
    }
    case Kind::IdealUint:
      // Never negative, so values above INT64_MAX keep their full magnitude.
      return checkInteger(v, c, false, v.AsUint());
    case Kind::IdealFloat:
      return checkFloat(v, c);
    case Kind::IdealComplex:
      return checkComplex(v, c);
    default:
      return common::Fail(cannotUse(v, c));
  }
}

}  // namespace

// True when v can be stored as it is. A cell passes whatever the column's type.
bool col::typeCheck(const Value& v) const {
  return v.IsNull() || v.kind() == Kind::Cell || static_cast<int>(v.kind()) == typ;
}

// rec must reach the slot number of every column in cols, as no bounds are checked. On an error,
// columns before the failing one are already converted.
common::Status typeCheck(std::vector<Value>& rec, const std::vector<col>& cols) {
  for (const col& c : cols) {
    Value& v = rec[static_cast<size_t>(c.index)];
    if (c.typeCheck(v)) continue;
    // Typed values are never converted, not even to a wider type: an Int32 is refused for an Int64
    // column.
    if (!IsUntyped(v.kind())) return common::Fail(cannotUse(v, c));
    v = TRY(checkUntyped(v, c));
  }
  return common::Ok();
}

common::Result<Value> typeCheck1(const Value& val, const col& c) {
  // As typeCheck of a one-value row, without making the row.
  if (c.typeCheck(val)) return val;
  if (!IsUntyped(val.kind())) return common::Fail(cannotUse(val, c));
  return checkUntyped(val, c);
}

}  // namespace zb::value
