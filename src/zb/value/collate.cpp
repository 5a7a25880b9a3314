#include "zb/value/collate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zb/value/numeric.h"

namespace zb::value {

namespace {

// The rule table of collate1: per kind of a, which kinds of b it takes and how it compares them;
// any other b is "internal error N".
//
//   a                b accepted                                         compare   error
//   int8..int64      same kind, idealInt                                signed    021..024
//   uint8..uint64    same kind, idealInt, idealUint                     unsigned  025..028
//   idealInt         idealInt, int8..int64, int                         signed    015
//   idealUint        idealUint, uint8..uint64, uint                     unsigned  013
//   idealRune        idealRune, int8..int64, int                        signed    014
//   float32          float32, idealFloat (rounded to float32)           float     019
//   float64          float64, idealFloat                                float     020
//   idealFloat       idealFloat, float64, float32                       float     016
//   complex64        complex64, idealComplex (rounded to complex64)     complex   017
//   complex128       complex128, idealComplex                           complex   018
//   idealComplex     complex64 (a rounded), complex128, idealComplex    complex   012
//   string, blob     same kind                                          bytes     029, 030
//   bigint, bigrat   same kind, idealInt, idealUint                     exact     031, 032
//   time             time                                               instant   033
//   duration         duration                                           signed    034
//   cell             cell (both loaded)                                 collate1  035
//   other                                                                         036

int cmpSigned(int64_t a, int64_t b) {
  return a < b ? -1 : a == b ? 0 : 1;
}

int cmpUnsigned(uint64_t a, uint64_t b) {
  return a < b ? -1 : a == b ? 0 : 1;
}

// A NaN sorts after every number and equal to another NaN. Were a NaN to equal nothing, itself
// included, the order would not be one: an index could not find its own NaN entries again, so
// the row could be neither updated nor deleted in memory, and left a stale entry in the file.
// The operators still find a NaN equal to nothing; a range scan of an index leaves NaNs out.
int cmpFloat(double a, double b) {
  if (a < b) return -1;
  if (a == b) return 0;
  if (std::isnan(a)) return std::isnan(b) ? 0 : 1;
  return std::isnan(b) ? -1 : 1;
}

// Real parts first, then imaginary parts, each as cmpFloat.
int cmpComplex(std::complex<double> a, std::complex<double> b) {
  if (int c = cmpFloat(a.real(), b.real()); c != 0) return c;
  return cmpFloat(a.imag(), b.imag());
}

int cmpBytes(std::string_view a, std::string_view b) {
  int r = a.compare(b);
  return r < 0 ? -1 : r == 0 ? 0 : 1;
}

int sign(int r) {
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

bool isFixedSigned(Kind k) {
  return k == Kind::Int8 || k == Kind::Int16 || k == Kind::Int32 || k == Kind::Int64;
}

bool isFixedUnsigned(Kind k) {
  return k == Kind::Uint8 || k == Kind::Uint16 || k == Kind::Uint32 || k == Kind::Uint64;
}

// b's value as an unsigned 64-bit pattern (an idealInt by its two's complement).
uint64_t unsignedOf(const Value& b) {
  return IsUnsignedInt(b.kind()) ? b.AsUint() : static_cast<uint64_t>(b.AsInt());
}

int errorFor(Kind a) {
  switch (a) {
    case Kind::Int8:
      return 21;
    case Kind::Int16:
      return 22;
    case Kind::Int32:
      return 23;
    case Kind::Int64:
      return 24;
    case Kind::Uint8:
      return 25;
    case Kind::Uint16:
      return 26;
    case Kind::Uint32:
      return 27;
    case Kind::Uint64:
      return 28;
    case Kind::IdealInt:
      return 15;
    case Kind::IdealUint:
      return 13;
    case Kind::IdealRune:
      return 14;
    case Kind::Float32:
      return 19;
    case Kind::Float64:
      return 20;
    case Kind::IdealFloat:
      return 16;
    case Kind::Complex64:
      return 17;
    case Kind::Complex128:
      return 18;
    case Kind::IdealComplex:
      return 12;
    case Kind::String:
      return 29;
    case Kind::Blob:
      return 30;
    case Kind::BigInt:
      return 31;
    case Kind::BigRat:
      return 32;
    case Kind::Time:
      return 33;
    case Kind::Duration:
      return 34;
    case Kind::Cell:
      return 35;
    default:
      return 36;
  }
}

std::complex<double> round64(std::complex<double> c) {
  return {RoundToFloat32(c.real()), RoundToFloat32(c.imag())};
}

// The exact order of a big number and an untyped integer.
int cmpBigWithInteger(const Value& a, const Value& b) {
  mpz_class z = b.kind() == Kind::IdealUint ? BigOfUnsigned(b.AsUint()) : BigOf(b.AsInt());
  if (a.kind() == Kind::BigInt) return sign(cmp(a.AsBigInt(), z));
  return sign(cmp(a.AsBigRat(), mpq_class(z)));
}

int cmpTime(const Time& a, const Time& b) {
  if (a.hasMono && b.hasMono) return cmpSigned(a.mono, b.mono);
  if (a.sec != b.sec) return cmpSigned(a.sec, b.sec);
  return cmpSigned(a.nsec, b.nsec);
}

}  // namespace

common::Result<int> collate1(const Value& a, const Value& b) {
  Kind ka = a.kind();
  Kind kb = b.kind();
  if (ka == Kind::Null) return kb == Kind::Null ? 0 : -1;
  int err = errorFor(ka);
  if (err == 36 && ka != Kind::Bool) return common::Fail(internalError(36));
  if (kb == Kind::Null) return 1;
  auto refuse = [&] { return common::Fail(internalError(err)); };

  switch (ka) {
    case Kind::Bool:
      if (kb != Kind::Bool) return -1;
      return cmpSigned(a.AsBool(), b.AsBool());
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      if (kb != ka && kb != Kind::IdealInt) return refuse();
      return cmpSigned(a.AsInt(), b.AsInt());
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      if (kb != ka && kb != Kind::IdealInt && kb != Kind::IdealUint) return refuse();
      return cmpUnsigned(a.AsUint(), unsignedOf(b));
    case Kind::IdealInt:
    case Kind::IdealRune:
      if (kb != ka && !isFixedSigned(kb) && kb != Kind::Int) return refuse();
      return cmpSigned(a.AsInt(), b.AsInt());
    case Kind::IdealUint:
      if (kb != ka && !isFixedUnsigned(kb) && kb != Kind::Uint) return refuse();
      return cmpUnsigned(a.AsUint(), b.AsUint());
    case Kind::Float32:
      if (kb == Kind::Float32) return cmpFloat(a.AsFloat(), b.AsFloat());
      if (kb == Kind::IdealFloat) {
        return cmpFloat(a.AsFloat(), RoundToFloat32(b.AsFloat()));
      }
      return refuse();
    case Kind::Float64:
      if (kb != Kind::Float64 && kb != Kind::IdealFloat) return refuse();
      return cmpFloat(a.AsFloat(), b.AsFloat());
    case Kind::IdealFloat:
      if (kb != Kind::IdealFloat && kb != Kind::Float64 && kb != Kind::Float32) return refuse();
      return cmpFloat(a.AsFloat(), b.AsFloat());
    case Kind::Complex64:
      if (kb == Kind::Complex64) return cmpComplex(a.AsComplex(), b.AsComplex());
      if (kb == Kind::IdealComplex) return cmpComplex(a.AsComplex(), round64(b.AsComplex()));
      return refuse();
    case Kind::Complex128:
      if (kb != Kind::Complex128 && kb != Kind::IdealComplex) return refuse();
      return cmpComplex(a.AsComplex(), b.AsComplex());
    case Kind::IdealComplex:
      if (kb == Kind::Complex64) return cmpComplex(round64(a.AsComplex()), b.AsComplex());
      if (kb != Kind::Complex128 && kb != Kind::IdealComplex) return refuse();
      return cmpComplex(a.AsComplex(), b.AsComplex());
    case Kind::String:
      if (kb != ka) return refuse();
      return cmpBytes(a.AsString(), b.AsString());
    case Kind::Blob:
      if (kb != ka) return refuse();
      return cmpBytes(common::AsText(a.AsBlob()), common::AsText(b.AsBlob()));
    case Kind::BigInt:
      if (kb == ka) return sign(cmp(a.AsBigInt(), b.AsBigInt()));
      if (kb == Kind::IdealInt || kb == Kind::IdealUint) return cmpBigWithInteger(a, b);
      return refuse();
    case Kind::BigRat:
      if (kb == ka) return sign(cmp(a.AsBigRat(), b.AsBigRat()));
      if (kb == Kind::IdealInt || kb == Kind::IdealUint) return cmpBigWithInteger(a, b);
      return refuse();
    case Kind::Duration:
      if (kb != ka) return refuse();
      return cmpSigned(a.AsInt(), b.AsInt());
    case Kind::Time:
      if (kb != ka) return refuse();
      return cmpTime(a.AsTime(), b.AsTime());
    case Kind::Cell: {
      if (kb != ka) return refuse();
      Value x = TRY(a.AsCell()->Expand());
      Value y = TRY(b.AsCell()->Expand());
      return collate1(x, y);
    }
    default:
      return common::Fail(internalError(36));
  }
}

common::Result<int> collate(const std::vector<Value>& x, const std::vector<Value>& y) {
  if (x.empty()) return y.empty() ? 0 : -1;
  if (y.empty()) return 1;
  if (y.size() >= x.size()) {
    for (size_t i = 0; i < x.size(); ++i) {
      int r = TRY(collate1(x[i], y[i]));
      if (r != 0) return r;
    }
    return y.size() > x.size() ? -1 : 0;
  }
  // The shorter row's value stands on the left: the value order is not symmetric.
  for (size_t i = 0; i < y.size(); ++i) {
    int r = TRY(collate1(y[i], x[i]));
    if (r != 0) return -r;
  }
  return 1;
}

common::Result<int> collateDesc(const std::vector<Value>& x, const std::vector<Value>& y) {
  int r = TRY(collate(x, y));
  return -r;
}

const RowCollator& collators(bool ascending) {
  static const RowCollator asc = collate;
  static const RowCollator desc = collateDesc;
  return ascending ? asc : desc;
}

common::Result<Ordered> isOrderedType(const Value& v) {
  Value y = TRY(expand1(v));
  switch (y.kind()) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::IdealInt:
    case Kind::IdealUint:
    case Kind::IdealRune:
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
    case Kind::String:
    case Kind::BigInt:
    case Kind::BigRat:
    case Kind::Duration:
    case Kind::Time:
      return Ordered{std::move(y), true};
    default:
      return Ordered{std::move(y), false};
  }
}

}  // namespace zb::value
