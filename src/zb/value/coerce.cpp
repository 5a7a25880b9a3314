/*
 * Converts an untyped constant towards the kind of the value it meets. coerce picks which operand
 * moves, coerce1 dispatches on the constant's own kind to fromInteger, fromRune or fromFloat, and
 * each of these switches on the target kind. A pair without a rule falls to a branch that hands
 * the input back, so success shows only in the resulting kind. Signed and unsigned constants share
 * fromInteger, which takes a 64-bit pattern and a sign flag.
 */
#include "zb/value/coerce.h"

#include <cmath>
#include <cstdint>

namespace zb::value {

namespace {

constexpr uint64_t kMaxInt64 = 9223372036854775807u;

// The round trip through float leaves the nearest value that float can hold: 16777217 becomes
// 16777216.
double toFloat32(double f) {
  return static_cast<double>(static_cast<float>(f));
}

// An untyped integer (its value as a signed number, or its unsigned value) towards a numeric
// kind, when it lies in the kind's range. `negative` tells how to read u.
Value fromInteger(const Value& in, Kind target, bool negative, uint64_t u) {
  // 0 - u wraps to the magnitude, and the negative side reaches one further than the positive: for
  // int8, -128 gives 128 <= 127 + 1 and fits, -129 gives 129 and does not.
  auto signedFits = [&](uint64_t maxPositive) {
    // negative values are stored as their two's complement pattern in u
    if (negative) return (0 - u) <= maxPositive + 1;
    return u <= maxPositive;
  };
  auto unsignedFits = [&](uint64_t max) { return !negative && u <= max; };
  // A negative pattern must go through int64_t first, or -1 would turn into about 1.8e19. Beyond
  // 2^53 the result may be rounded: 9007199254740993 becomes 9007199254740992.
  double f = negative ? static_cast<double>(static_cast<int64_t>(u)) : static_cast<double>(u);
  switch (target) {
    case Kind::Int8:
      return signedFits(127) ? Value::Signed(target, static_cast<int64_t>(u)) : in;
    case Kind::Int16:
      return signedFits(32767) ? Value::Signed(target, static_cast<int64_t>(u)) : in;
    case Kind::Int32:
      return signedFits(2147483647) ? Value::Signed(target, static_cast<int64_t>(u)) : in;
    case Kind::Int64:
    case Kind::IdealInt:
      return signedFits(kMaxInt64) ? Value::Signed(target, static_cast<int64_t>(u)) : in;
    case Kind::Duration:
      return signedFits(kMaxInt64) ? Value::Duration(static_cast<int64_t>(u)) : in;
    case Kind::Uint8:
      return unsignedFits(255) ? Value::Unsigned(target, u) : in;
    case Kind::Uint16:
      return unsignedFits(65535) ? Value::Unsigned(target, u) : in;
    case Kind::Uint32:
      return unsignedFits(4294967295u) ? Value::Unsigned(target, u) : in;
    case Kind::Uint64:
    case Kind::IdealUint:
      return unsignedFits(UINT64_MAX) ? Value::Unsigned(target, u) : in;
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      return Value::Float(target, f);
    case Kind::Complex64:
      return Value::Complex(target, {toFloat32(f), 0});
    case Kind::Complex128:
    case Kind::IdealComplex:
      return Value::Complex(target, {f, 0});
    case Kind::BigInt: {
      mpz_class z;
      // mpz_set_ui takes an unsigned number, so the magnitude is set first and the sign put on
      // after.
      mpz_set_ui(z.get_mpz_t(), negative ? 0 - u : u);
      if (negative) z = -z;
      return Value::BigInt(std::move(z));
    }
    case Kind::BigRat: {
      mpz_class z;
      mpz_set_ui(z.get_mpz_t(), negative ? 0 - u : u);
      if (negative) z = -z;
      return Value::BigRat(mpq_class(z));
    }
    default:
      return in;
  }
}

// An untyped rune: no range check; narrower targets keep the low bits.
Value fromRune(const Value& in, Kind target) {
  int64_t x = in.AsInt();
  switch (target) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::IdealInt:
    case Kind::IdealRune:
    case Kind::Duration:
      return Value::Signed(target, x);
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::IdealUint:
      return Value::Unsigned(target, static_cast<uint64_t>(x));
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      return Value::Float(target, static_cast<double>(x));
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
      return Value::Complex(target, {static_cast<double>(x), 0});
    case Kind::BigInt:
      return Value::BigInt(mpz_class(static_cast<long>(x)));
    case Kind::BigRat:
      return Value::BigRat(mpq_class(mpz_class(static_cast<long>(x))));
    default:
      return in;
  }
}

// No integer kind is among the targets, so even 2.0 stays an untyped float when it meets an int32.
Value fromFloat(const Value& in, Kind target) {
  double x = in.AsFloat();
  switch (target) {
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      return Value::Float(target, x);
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
      return Value::Complex(target, {x, 0});
    case Kind::BigRat:
      // An infinity or NaN has no rational value: it stays untyped.
      if (!std::isfinite(x)) return in;
      // The conversion is exact for the binary value: 0.5 gives 1/2, while 0.1 gives the fraction
      // its double holds and not 1/10.
      return Value::BigRat(mpq_class(x));
    default:
      return in;
  }
}

}  // namespace

Value coerce1(const Value& inVal, const Value& otherVal) {
  if (inVal.IsNull() || otherVal.IsNull()) return inVal;
  Kind target = otherVal.kind();
  switch (inVal.kind()) {
    case Kind::IdealInt: {
      int64_t x = inVal.AsInt();
      // The cast keeps the two's complement pattern, so the sign has to travel beside it: -1
      // arrives as 2^64 - 1 with negative set.
      return fromInteger(inVal, target, x < 0, static_cast<uint64_t>(x));
    }
    case Kind::IdealUint:
      return fromInteger(inVal, target, false, inVal.AsUint());
    case Kind::IdealRune:
      return fromRune(inVal, target);
    case Kind::IdealFloat:
      return fromFloat(inVal, target);
    case Kind::IdealComplex:
      if (target == Kind::Complex64 || target == Kind::Complex128) {
        return Value::Complex(target, inVal.AsComplex());
      }
      return inVal;
    default:
      return inVal;
  }
}

std::pair<Value, Value> coerce(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) return {a, b};
  bool au = IsUntyped(a.kind());
  bool bu = IsUntyped(b.kind());
  if (au && bu) {
    // For a = 2.5 and b = 1 the float has no rule towards an integer, so b becomes 1.0 instead.
    // For an untyped -1 and an untyped unsigned 5, a does not fit and b becomes a signed 5.
    Value x = coerce1(a, b);
    if (x.kind() == b.kind()) return {x, b};
    return {a, coerce1(b, a)};
  }
  if (au) return {coerce1(a, b), b};
  if (bu) return {a, coerce1(b, a)};
  return {a, b};
}

}  // namespace zb::value
