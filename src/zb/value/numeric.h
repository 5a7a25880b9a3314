#pragma once
// Number conversions that C++ leaves undefined or GMP rounds the wrong way, made exact here.
//
// Thread safety: pure functions.

#include <gmpxx.h>

#include <cstdint>

namespace zb::value {

// The nearest double (ties to even) to an integer or a rational; infinite beyond double's range.
// GMP's own mpz_get_d and mpq_get_d truncate instead.
double NearestDouble(const mpz_class& z);
double NearestDouble(const mpq_class& q);

// The nearest float to f, widened back to a double; infinite beyond float's range. Out of line on
// purpose: g++ 12 at -O2 vectorises two of these roundings side by side (a complex64's parts) and
// then drops them as if float to double and back were the identity.
double RoundToFloat32(double f);

// The range in which a float's truncated value gives a defined integer conversion.
enum class FloatRange {
  kInt32,  // -2^31 .. 2^31-1
  kInt64,  // -2^63 .. 2^63-1
  kMag64,  // magnitude below 2^64
};

// trunc(f) as a 64-bit two's complement pattern, for a conversion that then wraps it to the
// target's width. Inside `range` this is exact. Outside it, the result is defined here rather than
// by a C++ cast: NaN gives 0, and any other value saturates at the range's bound nearest to it
// (kMag64: ±(2^64-1)) before the pattern is taken.
uint64_t TruncToBits(double f, FloatRange range);

// The 64-bit two's complement pattern of an integer: its value modulo 2^64.
uint64_t Low64(const mpz_class& z);

// mpz from a signed or unsigned 64-bit integer (long is 64 bits on every target of this system).
mpz_class BigOf(int64_t v);
mpz_class BigOfUnsigned(uint64_t v);

}  // namespace zb::value
