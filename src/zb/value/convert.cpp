/*
 * Turns a value into another column type by explicit conversion. convert passes NULL through,
 * checks the type code and hands the value to one helper per family of targets; the helper then
 * chooses a rule by the source kind and ends in invConv when none fits. Fixed-width results travel
 * as a 64-bit pattern or a truncated float into fromBits, which narrows them. Text sources go
 * through the parsers further down, which signal bad input by an empty optional or an error.
 * Nothing is kept between calls.
 */
#include "zb/value/convert.h"

#include <cmath>
#include <optional>

#include "common/utf8.h"
#include "zb/value/numeric.h"

namespace zb::value {

namespace {

// Bounds fraction digits and exponent together: "0.5e1000001" has scale 1 - 1000001 = -1000000 and
// still passes.
constexpr int64_t kMaxScale = 1000000;

// The 64-bit pattern of an integer-kind or duration value.
uint64_t integerBits(const Value& v) {
  // A signed value is sign-extended to 64 bits, so an int8 of -1 becomes 2^64 - 1 and reads as
  // that number in a uint64.
  return IsUnsignedInt(v.kind()) ? v.AsUint() : static_cast<uint64_t>(v.AsInt());
}

// The integer kinds a conversion takes: the column types and the untyped constants. A
// machine-word integer of a statement argument is none of them; it converts to nothing.
bool isInteger(Kind k) {
  return IsIntegerKind(k) && k != Kind::Int && k != Kind::Uint;
}

// Durations count as integers only for fixed-width and float targets. The bigint, bigrat and
// string helpers test isInteger instead, so a duration fails to become a bigint and prints as
// duration text.
bool isIntegerOrDuration(Kind k) {
  return isInteger(k) || k == Kind::Duration;
}

bool isFloat(Kind k) {
  return k == Kind::Float32 || k == Kind::Float64;
}

// A value of a fixed-width integer kind or duration from a 64-bit pattern, wrapped to its width.
Value fromBits(Kind target, uint64_t bits) {
  // Only the low bits survive: 300 is 0x12C, and as int8 it keeps 0x2C, which is 44. Duration
  // takes the signed path.
  if (IsUnsignedInt(target)) return Value::Unsigned(target, bits);
  return Value::Signed(target, static_cast<int64_t>(bits));
}

// Chooses where a float saturates before it wraps, which shows in the result: 1e300 stops at 2^31
// - 1 for int8 and leaves the low byte 0xFF, that is -1, but stops at 2^63 - 1 for uint32 and
// leaves 4294967295.
FloatRange rangeFor(Kind target) {
  switch (target) {
    case Kind::Uint32:
      return FloatRange::kInt64;
    case Kind::Int64:
    case Kind::Uint64:
    case Kind::Duration:
      return FloatRange::kMag64;
    default:
      return FloatRange::kInt32;
  }
}

// An untyped float must be a whole number before it becomes an integer.
bool integral(double f) {
  // Infinity equals its own floor, so without the finite test it would count as whole.
  return std::isfinite(f) && f == std::floor(f);
}

// The exact integer value of an integer kind.
mpz_class bigOfInteger(const Value& v) {
  return IsUnsignedInt(v.kind()) ? BigOfUnsigned(v.AsUint()) : BigOf(v.AsInt());
}

double nearestOfInteger(const Value& v) {
  return IsUnsignedInt(v.kind()) ? static_cast<double>(v.AsUint()) : static_cast<double>(v.AsInt());
}

common::Result<Value> toFixedInteger(const Value& val, Kind target, int code) {
  Kind k = val.kind();
  if (isIntegerOrDuration(k)) return fromBits(target, integerBits(val));
  // mpz_get_ui ignores the sign, so -5 becomes 5 as uint64 but 4294967291 as uint32.
  if (k == Kind::BigInt) {
    // uint64 takes the magnitude's low bits, every other width the value modulo 2^64.
    if (target == Kind::Uint64)
      return Value::Unsigned(target, mpz_get_ui(val.AsBigInt().get_mpz_t()));
    return fromBits(target, Low64(val.AsBigInt()));
  }
  if (isFloat(k)) return fromBits(target, TruncToBits(val.AsFloat(), rangeFor(target)));
  // Duration is left out here because it accepts an untyped fraction: 2.5 is an error for int32
  // but falls through to the block below and gives 2ns.
  if (k == Kind::IdealFloat && target != Kind::Duration) {
    if (!integral(val.AsFloat())) return common::Fail(truncConv(val));
    return fromBits(target, TruncToBits(val.AsFloat(), rangeFor(target)));
  }
  if (target == Kind::Duration) {
    if (k == Kind::IdealFloat)
      return fromBits(target, TruncToBits(val.AsFloat(), FloatRange::kMag64));
    if (k == Kind::BigRat) {
      // The rational is rounded to a double before it is truncated. 7/2 is exact and gives 3ns,
      // but above 2^53 the rounding can change the whole part too.
      double f = NearestDouble(val.AsBigRat());
      return fromBits(target, TruncToBits(f, FloatRange::kMag64));
    }
    if (k == Kind::String) {
      // A malformed text returns the parser's own "time: ..." error, not the invConv text.
      int64_t ns = TRY(ParseDurationText(val.AsString()));
      return Value::Duration(ns);
    }
  }
  return common::Fail(invConv(val, code));
}

// Numbers reach the target as a double. A magnitude beyond float32 becomes infinity without an
// error, as 2^201 does.
common::Result<Value> toFloat(const Value& val, Kind target, int code) {
  Kind k = val.kind();
  if (isIntegerOrDuration(k)) {
    double f =
        IsUnsignedInt(k) ? static_cast<double>(val.AsUint()) : static_cast<double>(val.AsInt());
    return Value::Float(target, f);
  }
  if (isFloat(k) || k == Kind::IdealFloat) return Value::Float(target, val.AsFloat());
  if (k == Kind::BigInt) return Value::Float(target, NearestDouble(val.AsBigInt()));
  if (k == Kind::BigRat) return Value::Float(target, NearestDouble(val.AsBigRat()));
  return common::Fail(invConv(val, code));
}

// Among real numbers only untyped constants are accepted; a typed int64 or float64 ends in
// invConv. The imaginary part is then 0.
common::Result<Value> toComplex(const Value& val, Kind target, int code) {
  switch (val.kind()) {
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
      return Value::Complex(target, val.AsComplex());
    case Kind::IdealFloat:
      return Value::Complex(target, {val.AsFloat(), 0});
    case Kind::IdealInt:
    case Kind::IdealUint:
    case Kind::IdealRune:
      return Value::Complex(target, {nearestOfInteger(val), 0});
    default:
      return common::Fail(invConv(val, code));
  }
}

// Fractions follow three rules: a rational is rounded down, a typed float towards zero, and an
// untyped float must be whole.
common::Result<Value> toBigInt(const Value& val, int code) {
  Kind k = val.kind();
  if (isInteger(k)) return Value::BigInt(bigOfInteger(val));
  switch (k) {
    case Kind::BigInt:
      return Value::BigInt(val.BigIntRefOf());
    case Kind::BigRat: {
      mpz_class z;
      // Floor division takes -7/2 to -4, where truncation would give -3. It relies on the
      // denominator being positive.
      mpz_fdiv_q(z.get_mpz_t(), val.AsBigRat().get_num_mpz_t(), val.AsBigRat().get_den_mpz_t());
      return Value::BigInt(std::move(z));
    }
    case Kind::Float32:
    case Kind::Float64:
      if (!std::isfinite(val.AsFloat())) return common::Fail(invConv(val, code));
      return Value::BigInt(mpz_class(std::trunc(val.AsFloat())));
    case Kind::IdealFloat:
      // An infinite untyped float also stops here, so it reports truncConv, while an infinite
      // typed float reports invConv.
      if (!integral(val.AsFloat())) return common::Fail(truncConv(val));
      return Value::BigInt(mpz_class(val.AsFloat()));
    case Kind::String: {
      auto z = ParseBigIntText(val.AsString());
      if (!z) return common::Fail(invConv(val, code));
      return Value::BigInt(std::move(*z));
    }
    default:
      return common::Fail(invConv(val, code));
  }
}

common::Result<Value> toBigRat(const Value& val, int code) {
  Kind k = val.kind();
  if (isInteger(k)) return Value::BigRat(mpq_class(bigOfInteger(val)));
  switch (k) {
    case Kind::BigInt:
      return Value::BigRat(mpq_class(val.AsBigInt()));
    case Kind::BigRat:
      return Value::BigRat(val.BigRatRefOf());
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      if (!std::isfinite(val.AsFloat())) return common::Fail(invConv(val, code));
      // The double's exact binary value is taken, not its short decimal text: 0.1 becomes
      // 3602879701896397/36028797018963968.
      return Value::BigRat(mpq_class(val.AsFloat()));
    case Kind::String: {
      auto q = ParseBigRatText(val.AsString());
      if (!q) return common::Fail(invConv(val, code));
      return Value::BigRat(std::move(*q));
    }
    default:
      return common::Fail(invConv(val, code));
  }
}

// A fixed-width or untyped integer is read as a code point, so 65 gives "A". A bigint of 65 gives
// the digits "65".
common::Result<Value> toString(const Value& val, int code) {
  Kind k = val.kind();
  if (isInteger(k)) {
    bool negative = IsSignedInt(k) && val.AsInt() < 0;
    return Value::String(RuneText(negative, integerBits(val)));
  }
  switch (k) {
    case Kind::String:
      return val;
    case Kind::Blob:
      return Value::String(std::string(common::AsText(val.AsBlob())));
    case Kind::BigInt:
    case Kind::Duration:
    case Kind::Time:
      return Value::String(val.String());
    default:
      return common::Fail(invConv(val, code));
  }
}

// Digits of `base` with nothing else; false when a character is not a digit or there is none.
bool parseDigits(std::string_view s, int base, mpz_class& out) {
  if (s.empty()) return false;
  // Each character is checked first because mpz_set_str itself accepts white space and a minus
  // sign; "1 2" and "-5" must fail here. The 99 is above every base in use.
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return false;
  }
  return mpz_set_str(out.get_mpz_t(), std::string(s).c_str(), base) == 0;
}

// Tells the base by prefix: "0x1F" is 31 and "010" is 8. A lone "0" is decimal, and a bare "0x"
// reaches the octal branch, where the x is refused.
bool parseUnsignedText(std::string_view s, mpz_class& out) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    return parseDigits(s.substr(2), 16, out);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    return parseDigits(s.substr(2), 2, out);
  }
  if (s.size() > 1 && s[0] == '0') return parseDigits(s.substr(1), 8, out);
  return parseDigits(s, 10, out);
}

// Gathers the digits without the point and tracks the power of ten apart. "-1.5e2" gives digits 15
// and scale 1 - 2 = -1, so 15 * 10 = 150, negated at the end.
std::optional<mpq_class> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  size_t n = 0;
  int64_t scale = 0;  // the value is digits * 10^-scale
  bool sawDigit = false, sawPoint = false;
  for (; n < s.size(); ++n) {
    char c = s[n];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      sawDigit = true;
      if (sawPoint) ++scale;
    } else if (c == '.' && !sawPoint) {
      sawPoint = true;
    } else {
      break;
    }
  }
  if (!sawDigit) return std::nullopt;
  if (n < s.size()) {
    if (s[n] != 'e' && s[n] != 'E') return std::nullopt;
    std::string_view exp = s.substr(n + 1);
    bool expNegative = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      expNegative = exp[0] == '-';
      exp.remove_prefix(1);
    }
    // Nine digits keep e below 10^9, so neither e nor scale can overflow.
    if (exp.empty() || exp.size() > 9) return std::nullopt;
    int64_t e = 0;
    for (char c : exp) {
      if (c < '0' || c > '9') return std::nullopt;
      e = e * 10 + (c - '0');
    }
    scale += expNegative ? e : -e;
  }
  // A power of ten beyond a million digits is refused: outside text must not make us allocate
  // gigabytes.
  if (scale > kMaxScale || scale < -kMaxScale) return std::nullopt;
  // The explicit base 10 matters: "0.75" leaves the digits "075", which GMP's default base
  // detection would read as octal.
  mpz_class num(digits, 10);
  mpz_class pow10;
  mpz_ui_pow_ui(pow10.get_mpz_t(), 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  mpq_class q = scale < 0 ? mpq_class(num * pow10) : mpq_class(num, pow10);
  // GMP's rational arithmetic and comparison expect lowest terms; 75/100 becomes 3/4 here.
  q.canonicalize();
  if (negative) q = -q;
  return q;
}

}  // namespace

std::string RuneText(bool negative, uint64_t cp) {
  std::string out;
  // The range is tested on all 64 bits before the cast, which would otherwise turn 2^32 + 65 into
  // "A".
  common::AppendRune(out, negative || cp > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(cp));
  return out;
}

std::optional<mpz_class> ParseBigIntText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  mpz_class z;
  if (!parseUnsignedText(s, z)) return std::nullopt;
  if (negative) z = -z;
  return z;
}

// Both sides of a slash follow integer prefixes, but a text without one is always decimal: "010/1"
// is 8 and "010" is 10. The denominator takes no sign, so "6/-4" fails, and zero is refused before
// canonicalize would divide by it.
std::optional<mpq_class> ParseBigRatText(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return parseDecimal(s);
  auto num = ParseBigIntText(s.substr(0, slash));
  mpz_class den;
  if (!num || !parseUnsignedText(s.substr(slash + 1), den) || den == 0) return std::nullopt;
  mpq_class q(*num, den);
  q.canonicalize();
  return q;
}

// Reads number and unit pairs, sums their magnitudes unsigned and applies the sign last:
// "1h2m3.5s" is 3600 + 120 + 3.5 seconds, or 3723500000000.
common::Result<int64_t> ParseDurationText(std::string_view text) {
  auto invalid = [&] { return common::Fail("time: invalid duration " + std::string(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  // The total's magnitude, up to 2^63 so that the most negative duration reads back.
  uint64_t total = 0;
  const uint64_t limit = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    bool digits = false, tooBig = false;
    size_t n = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      digits = true;
      uint64_t d = static_cast<uint64_t>(s[n] - '0');
      // Tested before multiplying, so whole stays at or below 2^63 and cannot wrap.
      if (whole > (limit - d) / 10) tooBig = true;
      if (!tooBig) whole = whole * 10 + d;
    }
    // The fraction's digits as an integer over a power of ten. Digits past what 63 bits hold are
    // read but dropped: they cannot change a count of nanoseconds, and summed into a float they
    // would reach infinity (400 digits make inf / inf, not a number).
    uint64_t frac = 0;
    double scale = 1;
    if (n < s.size() && s[n] == '.') {
      bool full = false;
      for (++n; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
        digits = true;
        if (full) continue;
        uint64_t d = static_cast<uint64_t>(s[n] - '0');
        // The first test keeps frac * 10 from wrapping. scale grows only with digits that are
        // kept, so frac / scale stays the right fraction.
        if (frac > (limit - 1) / 10 || frac * 10 + d > limit) {
          full = true;
          continue;
        }
        frac = frac * 10 + d;
        scale *= 10;
      }
    }
    if (!digits || tooBig) return invalid();
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) return common::Fail("time: missing unit in duration " + std::string(text));
    uint64_t perUnit;
    if (unit == "ns") {
      perUnit = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      perUnit = 1000;
    } else if (unit == "ms") {
      perUnit = 1000000;
    } else if (unit == "s") {
      perUnit = 1000000000;
    } else if (unit == "m") {
      perUnit = 60000000000;
    } else if (unit == "h") {
      perUnit = 3600000000000;
    } else {
      return common::Fail("time: unknown unit " + std::string(unit) + " in duration " +
                          std::string(text));
    }
    s.remove_prefix(u);
    // 2^63 ns is a little over 2562047 hours, so "3000000h" is refused before the product could
    // wrap.
    if (whole > limit / perUnit) return invalid();
    uint64_t v = whole * perUnit;
    if (scale > 1) {
      // For "1.5h" this is 5 * (3.6e12 / 10) = 1.8e12 ns. Any part below a nanosecond is cut off.
      double share = static_cast<double>(frac) * (static_cast<double>(perUnit) / scale);
      if (share >= 9223372036854775808.0) return invalid();
      v += static_cast<uint64_t>(share);
      if (v > limit) return invalid();
    }
    // total never exceeds limit, so the subtraction cannot wrap.
    if (v > limit - total) return invalid();
    total += v;
  }
  if (total == limit && !negative) return invalid();
  // Negating while unsigned avoids signed overflow: 2^63 maps to itself and the cast reads it as
  // the lowest int64_t.
  return static_cast<int64_t>(negative ? 0 - total : total);
}

common::Result<Value> convert(const Value& val, int code) {
  // Comes before the code check, so NULL converts to NULL even for an unknown code.
  if (val.IsNull()) return Value();
  if (!IsTypeCode(code)) return common::Fail(internalError(6));
  Kind target = static_cast<Kind>(code);
  switch (target) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Duration:
      return toFixedInteger(val, target, code);
    case Kind::Float32:
    case Kind::Float64:
      return toFloat(val, target, code);
    case Kind::Complex64:
    case Kind::Complex128:
      return toComplex(val, target, code);
    case Kind::BigInt:
      return toBigInt(val, code);
    case Kind::BigRat:
      return toBigRat(val, code);
    case Kind::String:
      return toString(val, code);
    case Kind::Blob:
      if (val.kind() == Kind::Blob) return val;
      if (val.kind() == Kind::String)
        return Value::Blob(common::Bytes(val.AsString().begin(), val.AsString().end()));
      return common::Fail(invConv(val, code));
    // These two convert only from their own kind.
    case Kind::Bool:
    case Kind::Time:
      if (val.kind() == target) return val;
      return common::Fail(invConv(val, code));
    default:
      return common::Fail(internalError(6));
  }
}

}  // namespace zb::value
