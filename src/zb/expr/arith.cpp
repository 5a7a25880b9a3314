// Arithmetic and bitwise operators: + - * / % & | ^ &^ on two coerced, non-NULL operands.
//
// The left operand's kind picks one of three outcomes per operator: defined (the right operand
// must be of the same kind, except for the time/duration pairs), not defined (undOp2) or no case
// (invOp2). Integers are computed in unsigned 64-bit arithmetic and wrapped to their width, so no
// overflow is undefined: MIN / -1 is MIN and MIN % -1 is 0; only a zero divisor fails.

#include <cmath>
#include <complex>
#include <limits>

#include "zb/expr/expr.h"
#include "zb/value/numeric.h"

namespace zb::expr {

namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

namespace {

// Built once on first use and returned by reference. It serves sized integers and durations;
// bigints and bigrats report errDivByZero instead.
const common::Error& errIntDivide() {
  static const common::Error err("runtime error: integer divide by zero");
  return err;
}

// kDefined only says that the left kind admits the operator. arithmetic() still has to check the
// right operand's kind.
enum class Outcome { kDefined, kUndefined, kNoCase };

bool isBitwise(int op) {
  return op == '&' || op == '|' || op == '^' || op == vl::andnot;
}

// Judges by the left kind alone, so "s" - 1 is reported as an operator not defined on strings, not
// as mismatched types.
Outcome outcomeFor(Kind k, int op) {
  switch (k) {
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
      // The conditional binds looser than ||, so this reads (op is % or bitwise) ? kUndefined :
      // kDefined.
      return op == '%' || isBitwise(op) ? Outcome::kUndefined : Outcome::kDefined;
    case Kind::BigRat:
      return op == '%' || isBitwise(op) ? Outcome::kNoCase : Outcome::kDefined;
    case Kind::String:
      return op == '+' ? Outcome::kDefined : Outcome::kUndefined;
    case Kind::Bool:
      return Outcome::kUndefined;
    case Kind::Time:
      return op == '+' || op == '-' ? Outcome::kDefined : Outcome::kNoCase;
    case Kind::Blob:
    case Kind::Int:
    case Kind::Uint:
      return Outcome::kNoCase;
    default:
      // A kind without its own case lands here and, unless arithmetic() names it, ends in
      // integers().
      return Outcome::kDefined;  // integers, duration, bigint
  }
}

// Integers of one kind, in its width, as 64-bit patterns.
Result<Value> integers(int op, Kind k, const Value& x, const Value& y) {
  // Duration counts as signed here, which is why the return below tests for it before isSigned.
  bool isSigned = !vl::IsUnsignedInt(k);
  // Signed values are sign-extended, so + - * and the bitwise operators give the right low bits
  // for both signs. The result is narrowed when the Value is made: int8 127 + 1 is 128 here and
  // becomes -128.
  uint64_t a = isSigned ? static_cast<uint64_t>(x.AsInt()) : x.AsUint();
  uint64_t b = isSigned ? static_cast<uint64_t>(y.AsInt()) : y.AsUint();
  uint64_t r;
  switch (op) {
    case '+':
      r = a + b;
      break;
    case '-':
      r = a - b;
      break;
    case '*':
      r = a * b;
      break;
    case '&':
      r = a & b;
      break;
    case '|':
      r = a | b;
      break;
    case '^':
      r = a ^ b;
      break;
    case vl::andnot:
      r = a & ~b;
      break;
    default: {  // '/' and '%'
      if (b == 0) return common::Fail(errIntDivide());
      if (isSigned) {
        int64_t sa = x.AsInt(), sb = y.AsInt();
        if (sb == -1) {
          // Narrow kinds wrap later: int8 -128 / -1 is 128 here and becomes -128 once narrowed.
          r = op == '/' ? 0 - a : 0;  // the negation wraps; no division that could trap
        } else {
          // C++ division truncates toward zero and the remainder takes the dividend's sign: -7 / 2
          // is -3 and -7 % 2 is -1.
          r = static_cast<uint64_t>(op == '/' ? sa / sb : sa % sb);
        }
      } else {
        r = op == '/' ? a / b : a % b;
      }
    }
  }
  if (k == Kind::Duration) return Value::Duration(static_cast<int64_t>(r));
  if (isSigned) return Value::Signed(k, static_cast<int64_t>(r));
  return Value::Unsigned(k, r);
}

// F sets the precision of the operation itself: 16777216 + 1 stays 16777216 in float but is
// 16777217 in double. Widening the result to double loses nothing. The default case is '/', as
// outcomeFor has already refused the rest; a zero divisor gives an infinity or NaN, not an error.
template <typename F>
Result<Value> floats(int op, Kind k, F a, F b) {
  F r;
  switch (op) {
    case '+':
      r = a + b;
      break;
    case '-':
      r = a - b;
      break;
    case '*':
      r = a * b;
      break;
    default:
      r = a / b;
      break;
  }
  return Value::Float(k, static_cast<double>(r));
}

using C = std::complex<double>;

// Smith's division with the C99 Annex G.5.1 recovery of infinities and zeros.
C divide(C x, C y) {
  double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
  double re, im;
  // Dividing by the larger part first avoids forming c*c + d*d, which could overflow. For
  // (1+2i)/(3+4i), r = 0.75 and t = 6.25, giving 0.44+0.08i.
  if (std::fabs(c) >= std::fabs(d)) {
    double r = d / c, t = c + r * d;
    re = (a + b * r) / t;
    im = (b - a * r) / t;
  } else {
    double r = c / d, t = d + r * c;
    re = (a * r + b) / t;
    im = (b * r - a) / t;
  }
  // Recovery runs only when both parts are NaN; a single NaN part is left as computed. A zero
  // divisor always comes here, because r = 0/0 is NaN and spreads to both parts.
  if (std::isnan(re) && std::isnan(im)) {
    const double inf = std::numeric_limits<double>::infinity();
    // A zero divisor is not an error: (1+0i)/(0+0i) gives an infinite real part and a NaN
    // imaginary part, from infinity times 0.
    if (c == 0 && d == 0 && (!std::isnan(a) || !std::isnan(b))) {
      re = std::copysign(inf, c) * a;
      im = std::copysign(inf, c) * b;
    } else if ((std::isinf(a) || std::isinf(b)) && std::isfinite(c) && std::isfinite(d)) {
      // Infinite parts become ±1 and finite ones ±0, so only the direction is left to compute.
      // (inf+inf i)/(1+0i) first gives NaN twice, since inf * 0 is NaN; here a = b = 1 and both
      // parts come out as +inf.
      a = std::copysign(std::isinf(a) ? 1.0 : 0.0, a);
      b = std::copysign(std::isinf(b) ? 1.0 : 0.0, b);
      re = inf * (a * c + b * d);
      im = inf * (b * c - a * d);
    } else if ((std::isinf(c) || std::isinf(d)) && std::isfinite(a) && std::isfinite(b)) {
      // The same reduction applied to the divisor: a finite value over an infinite one becomes
      // zeros, signed by the direction of the quotient.
      c = std::copysign(std::isinf(c) ? 1.0 : 0.0, c);
      d = std::copysign(std::isinf(d) ? 1.0 : 0.0, d);
      re = 0.0 * (a * c + b * d);
      im = 0.0 * (b * c - a * d);
    }
  }
  return {re, im};
}

// Rounds to single precision but returns a double, because complex values are held as pairs of
// doubles whatever their kind.
double f32(double v) {
  return vl::RoundToFloat32(v);
}

C complex128Op(int op, C x, C y) {
  switch (op) {
    case '+':
      return {x.real() + y.real(), x.imag() + y.imag()};
    case '-':
      return {x.real() - y.real(), x.imag() - y.imag()};
    case '*':
      // Written out by parts, because std::complex's own operator* may apply infinity recovery and
      // so give different results for infinite or NaN parts.
      return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
    default:
      return divide(x, y);
  }
}

// Single-precision parts: + and - in single precision, * from double products rounded once,
// / through double precision.
C complex64Op(int op, C x, C y) {
  switch (op) {
    case '+':
      return {static_cast<double>(static_cast<float>(x.real()) + static_cast<float>(y.real())),
              static_cast<double>(static_cast<float>(x.imag()) + static_cast<float>(y.imag()))};
    case '-':
      return {static_cast<double>(static_cast<float>(x.real()) - static_cast<float>(y.real())),
              static_cast<double>(static_cast<float>(x.imag()) - static_cast<float>(y.imag()))};
    // Takes * and /. For parts that are already float values each double product is exact, as 24 +
    // 24 bits fit in 53.
    default: {
      C r = complex128Op(op, x, y);
      return {f32(r.real()), f32(r.imag())};
    }
  }
}

// Length of the magnitude, ignoring the sign: 255 has 8 bits, 256 has 9, and zero counts as 1.
uint64_t bitsOf(const mpz_class& z) {
  return mpz_sizeinbase(z.get_mpz_t(), 2);
}

common::Error tooLarge(int op, Kind k, uint64_t limit, const char* unit) {
  return common::Error(
      common::Sprintf("invalid operation: operator %v on %s (result would exceed %d %s)",
                      vl::iop(op), vl::KindName(k), limit, unit));
}

Result<Value> bigints(int op, const mpz_class& a, const mpz_class& b) {
  mpz_class r;
  switch (op) {
    case '+':
      r = a + b;
      break;
    case '-':
      r = a - b;
      break;
    case '*':
      r = a * b;
      break;
    case '/':
      // Must come before the GMP call, which raises a fatal signal on a zero divisor instead of
      // returning an error.
      if (b == 0) return common::Fail(errDivByZero());
      mpz_tdiv_q(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
      break;
    case '%':
      if (b == 0) return common::Fail(errDivByZero());
      // Differs from integers() on negative operands: -7 % 2 is 1 here and -1 there.
      mpz_mod(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());  // Euclidean: 0 <= r < |b|
      break;
    case '&':
      mpz_and(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
      break;
    case '|':
      mpz_ior(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
      break;
    case '^':
      mpz_xor(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
      break;
    default: {  // &^
      mpz_class nb;
      // GMP treats negatives as endless two's complement, so the complement of b is -b - 1. For 12
      // &^ 10 that is 12 & -11, which is 4.
      mpz_com(nb.get_mpz_t(), b.get_mpz_t());
      mpz_and(r.get_mpz_t(), a.get_mpz_t(), nb.get_mpz_t());
    }
  }
  // Only these three make a number longer than both operands (a product as long as both
  // together, so never more than the operands' memory again).
  if ((op == '+' || op == '-' || op == '*') && bitsOf(r) > kMaxBigBits) {
    return common::Fail(tooLarge(op, Kind::BigInt, kMaxBigBits, "bits"));
  }
  return Value::BigInt(std::move(r));
}

Result<Value> bigrats(int op, const mpq_class& a, const mpq_class& b) {
  mpq_class r;
  switch (op) {
    case '+':
      r = a + b;
      break;
    case '-':
      r = a - b;
      break;
    case '*':
      r = a * b;
      break;
    default:
      if (b == 0) return common::Fail(errDivByZero());
      r = a / b;
  }
  // Numerator and denominator share one limit, measured after reduction: 1/2 counts 1 + 2 = 3
  // bits. Division is checked too, since it can lengthen both.
  if (bitsOf(r.get_num()) + bitsOf(r.get_den()) > kMaxBigBits) {
    return common::Fail(tooLarge(op, Kind::BigRat, kMaxBigBits, "bits"));
  }
  return Value::BigRat(std::move(r));
}

// The instant moved by d nanoseconds; a monotonic reading moves too, or is dropped when it
// would leave the 64-bit range.
Value timePlus(const vl::Time& t, int64_t d) {
  vl::Time out = t;
  // Seconds times 10^9 can exceed 64 bits, so the total is built in 128.
  __int128 total = static_cast<__int128>(t.sec) * 1000000000 + t.nsec + d;
  __int128 sec = total / 1000000000;
  __int128 nsec = total % 1000000000;
  // Division truncates toward zero, so a negative total can leave a negative remainder. One second
  // is borrowed to keep nsec within 0 to 999999999: a total of -1 becomes sec -1, nsec 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  out.sec = static_cast<int64_t>(static_cast<uint64_t>(sec));  // wraps only beyond ±2^63 s
  out.nsec = static_cast<int32_t>(nsec);
  // timeMinusTime prefers the monotonic readings, so this one must move by the same d or later
  // differences would ignore the shift.
  if (t.hasMono) {
    int64_t m;
    if (__builtin_add_overflow(t.mono, d, &m)) {
      out.hasMono = false;
      out.mono = 0;
    } else {
      out.mono = m;
    }
  }
  return Value::TimeOf(std::move(out));
}

// Clamps to the int64 range, so a span too long for a duration becomes the longest one of its sign
// instead of wrapping.
int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

Value timeMinusTime(const vl::Time& a, const vl::Time& b) {
  // Monotonic readings count only when both instants have one; otherwise the wall-clock fields are
  // subtracted.
  if (a.hasMono && b.hasMono) {
    return Value::Duration(saturate(static_cast<__int128>(a.mono) - b.mono));
  }
  // The nanosecond difference may be negative and simply lowers the total: 5 s 100 ns minus 3 s
  // 900 ns is 2000000000 - 800 = 1999999200.
  __int128 span = (static_cast<__int128>(a.sec) - b.sec) * 1000000000 + (a.nsec - b.nsec);
  return Value::Duration(saturate(span));
}

}  // namespace

// Expects what binaryOp hands over: no NULLs, and untyped operands already coerced. The left kind
// is judged first, then the mixed time pairs, then equality of kinds.
Result<Value> arithmetic(int op, const Value& x, const Value& y) {
  Kind k = x.kind();
  switch (outcomeFor(k, op)) {
    case Outcome::kUndefined:
      return common::Fail(vl::undOp2(x, y, op));
    case Outcome::kNoCase:
      return common::Fail(vl::invOp2(x, y, op));
    case Outcome::kDefined:
      break;
  }
  // The pairs of two kinds: instants with durations.
  if (k == Kind::Time) {
    if (y.kind() == Kind::Duration) {
      int64_t d = y.AsInt();
      // Negated as unsigned because negating the smallest int64 as signed would be undefined.
      if (op == '-') d = static_cast<int64_t>(0 - static_cast<uint64_t>(d));
      return timePlus(x.AsTime(), d);
    }
    if (op == '-' && y.kind() == Kind::Time) return timeMinusTime(x.AsTime(), y.AsTime());
    // Reached by time + time and by a time with any other right kind.
    return common::Fail(vl::invOp2(x, y, op));
  }
  // Only + commutes; a duration minus a time falls through to the mismatch error below.
  if (k == Kind::Duration && op == '+' && y.kind() == Kind::Time) {
    return timePlus(y.AsTime(), x.AsInt());
  }
  // From here on both operands have kind k, so the accessor chosen for x also fits y.
  if (y.kind() != k) return common::Fail(vl::invOp2(x, y, op));
  switch (k) {
    case Kind::Float32:
      return floats<float>(op, k, static_cast<float>(x.AsFloat()), static_cast<float>(y.AsFloat()));
    case Kind::Float64:
    case Kind::IdealFloat:
      return floats<double>(op, k, x.AsFloat(), y.AsFloat());
    case Kind::Complex128:
      return Value::Complex(k, complex128Op(op, x.AsComplex(), y.AsComplex()));
    case Kind::Complex64:
      return Value::Complex(k, complex64Op(op, x.AsComplex(), y.AsComplex()));
    case Kind::IdealComplex: {
      // Untyped complex constants compute at single precision, parts widened back.
      C a{f32(x.AsComplex().real()), f32(x.AsComplex().imag())};
      C b{f32(y.AsComplex().real()), f32(y.AsComplex().imag())};
      return Value::Complex(k, complex64Op(op, a, b));
    }
    case Kind::String:
      // Checked before concatenating, so an oversized result is never allocated. A result of
      // exactly kMaxStringBytes is accepted.
      if (x.AsString().size() + y.AsString().size() > kMaxStringBytes) {
        return common::Fail(tooLarge(op, k, kMaxStringBytes, "bytes"));
      }
      return Value::String(x.AsString() + y.AsString());
    case Kind::BigInt:
      return bigints(op, x.AsBigInt(), y.AsBigInt());
    case Kind::BigRat:
      return bigrats(op, x.AsBigRat(), y.AsBigRat());
    default:
      // Durations come here too, and are combined as plain nanosecond counts.
      return integers(op, k, x, y);
  }
}

}  // namespace zb::expr
