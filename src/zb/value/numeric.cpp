#include "zb/value/numeric.h"

#include <cmath>
#include <limits>

namespace zb::value {

namespace {

static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8, "GMP's ui/si are 64 bits here");

// m * 2^e rounded to the nearest double, ties to even; `sticky` tells that the exact value lies
// strictly above m * 2^e (bits below m were dropped). m > 0. The precision shrinks below 53 bits
// where the result is subnormal, so it is rounded once, at the right place.
double roundScaled(const mpz_class& m, long e, bool sticky) {
  long bits = static_cast<long>(mpz_sizeinbase(m.get_mpz_t(), 2));
  long top = bits - 1 + e;  // exponent of the leading bit
  long prec = 53;
  if (top < -1022) prec = 53 - (-1022 - top);
  if (prec < 0) prec = 0;
  if (bits <= prec) {
    return std::ldexp(mpz_get_d(m.get_mpz_t()), static_cast<int>(std::max(e, -2000L)));
  }
  long shift = bits - prec;
  mpz_class keep;
  mpz_fdiv_q_2exp(keep.get_mpz_t(), m.get_mpz_t(), static_cast<mp_bitcnt_t>(shift));
  bool half = mpz_tstbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(shift - 1)) != 0;
  bool rest = sticky || mpz_scan1(m.get_mpz_t(), 0) < static_cast<mp_bitcnt_t>(shift - 1);
  if (half && (rest || mpz_odd_p(keep.get_mpz_t()))) keep += 1;
  long exp = e + shift;
  if (exp > 2000) return std::numeric_limits<double>::infinity();
  return std::ldexp(mpz_get_d(keep.get_mpz_t()), static_cast<int>(exp));
}

}  // namespace

double NearestDouble(const mpz_class& z) {
  int sign = sgn(z);
  if (sign == 0) return 0;
  mpz_class m = abs(z);
  double d = roundScaled(m, 0, false);
  return sign < 0 ? -d : d;
}

double NearestDouble(const mpq_class& q) {
  int sign = sgn(q);
  if (sign == 0) return 0;
  mpz_class num = abs(q.get_num());
  const mpz_class& den = q.get_den();
  // Scale so that the quotient has at least 55 bits: 53 for the mantissa, a rounding bit, and
  // the remainder as the sticky bit.
  long nb = static_cast<long>(mpz_sizeinbase(num.get_mpz_t(), 2));
  long db = static_cast<long>(mpz_sizeinbase(den.get_mpz_t(), 2));
  long shift = 56 + db - nb;
  mpz_class scaled = num, divisor = den;
  if (shift > 0) {
    mpz_mul_2exp(scaled.get_mpz_t(), num.get_mpz_t(), static_cast<mp_bitcnt_t>(shift));
  } else {
    mpz_mul_2exp(divisor.get_mpz_t(), den.get_mpz_t(), static_cast<mp_bitcnt_t>(-shift));
  }
  mpz_class quot, rem;
  mpz_tdiv_qr(quot.get_mpz_t(), rem.get_mpz_t(), scaled.get_mpz_t(), divisor.get_mpz_t());
  double d = roundScaled(quot, -shift, sgn(rem) != 0);
  return sign < 0 ? -d : d;
}

[[gnu::noinline]] double RoundToFloat32(double f) {
  return static_cast<double>(static_cast<float>(f));
}

uint64_t TruncToBits(double f, FloatRange range) {
  if (std::isnan(f)) return 0;
  double t = std::trunc(f);
  switch (range) {
    case FloatRange::kInt32:
      if (t < -2147483648.0) return static_cast<uint64_t>(int64_t{-2147483648});
      if (t > 2147483647.0) return 2147483647u;
      return static_cast<uint64_t>(static_cast<int64_t>(t));
    case FloatRange::kInt64:
      if (t < -9223372036854775808.0) return uint64_t{1} << 63;
      if (t >= 9223372036854775808.0) return (uint64_t{1} << 63) - 1;
      return static_cast<uint64_t>(static_cast<int64_t>(t));
    case FloatRange::kMag64: {
      bool negative = t < 0;
      double mag = std::fabs(t);
      uint64_t u = mag >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(mag);
      return negative ? 0 - u : u;
    }
  }
  return 0;
}

uint64_t Low64(const mpz_class& z) {
  mpz_class r;
  mpz_fdiv_r_2exp(r.get_mpz_t(), z.get_mpz_t(), 64);
  return mpz_get_ui(r.get_mpz_t());
}

mpz_class BigOf(int64_t v) {
  mpz_class z;
  mpz_set_si(z.get_mpz_t(), v);
  return z;
}

mpz_class BigOfUnsigned(uint64_t v) {
  mpz_class z;
  mpz_set_ui(z.get_mpz_t(), v);
  return z;
}

}  // namespace zb::value
