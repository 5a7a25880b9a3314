#include "chain/data/value.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chain/crypto/base58.h"
#include "chain/data/wire.h"
#include "common/format.h"

// The 8-byte binary form: one unsigned 64-bit word, most significant byte first.
//
//   bits   native value             issued value, not zero
//   63     0                        1
//   62     1 when not negative      1 when not negative
//   61-54  top bits of the count    offset + 97 (1 to 177 when canonical)
//   53-0   rest of the count        mantissa
//
// An issued zero is 8000000000000000 whatever its sign and exponent. A native zero is
// 4000000000000000, or all zero bits when its sign was flipped.
//
// Arithmetic runs on 128-bit integers so that no intermediate result wraps: a 64-bit mantissa
// times 10^17 and the product of two mantissas both fit, and a result that does not fit the value
// afterwards is reported, never truncated to 64 bits.

namespace chain::data {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr uint64_t kMinMantissa = 1'000'000'000'000'000ULL;     // 10^15
constexpr uint64_t kMantissaBound = 10'000'000'000'000'000ULL;  // 10^16
constexpr int64_t kMinOffset = -96;
constexpr int64_t kMaxOffset = 80;
constexpr uint64_t kMaxNative = 9'000'000'000'000'000'000ULL;
constexpr uint64_t kDropsPerUnit = 1'000'000;

constexpr uint64_t kNativeCountMask = (uint64_t{1} << 62) - 1;
constexpr uint64_t kMantissaMask = (uint64_t{1} << 54) - 1;
constexpr uint64_t kIssuedBit = uint64_t{1} << 63;
constexpr uint64_t kPositiveBit = uint64_t{1} << 62;
constexpr int64_t kOffsetBias = 97;

// Exponents beyond the 64-bit range mean the same as the nearest in-range one: canonicalisation
// takes a number that large to an overflow and one that small to zero.
int64_t saturate(i128 x) {
  constexpr i128 lo = std::numeric_limits<int64_t>::min();
  constexpr i128 hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::clamp(x, lo, hi));
}

constexpr auto kPow10 = [] {
  std::array<uint64_t, 20> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

u128 pow10(int n) {
  u128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

std::string decimal(u128 n) {
  if (n == 0) return "0";
  std::string s;
  for (; n != 0; n /= 10) s.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
  std::reverse(s.begin(), s.end());
  return s;
}

std::string debugText(bool native, bool negative, u128 num, int64_t offset) {
  return common::Sprintf("Native: %t Negative: %t Value: %s Offset: %d", native, negative,
                         decimal(num), offset);
}

// Brings num * 10^offset into canonical form (see the invariants in value.h). Each loop ends
// within the number's digits, whatever the exponent: a count reaches zero or passes the bound, a
// mantissa reaches 16 digits.
common::Result<Value> canonical(bool native, bool negative, u128 num, int64_t offset) {
  constexpr u128 k64 = std::numeric_limits<uint64_t>::max();
  if (native) {
    if (num == 0) return Value::FromFields(true, false, 0, 0);
    auto outOfRange = [&] {
      return common::Fail("Native amount out of range: " +
                          debugText(native, negative, num, offset));
    };
    u128 wide = num;
    int64_t off = offset;
    for (; off < 0 && wide > k64; ++off) wide /= 10;
    if (wide > k64) return outOfRange();
    uint64_t n = static_cast<uint64_t>(wide);
    if (off < 0) {
      // Truncated toward zero; a count divided past its last digit keeps its sign flag.
      n = off <= -20 ? 0 : n / kPow10[static_cast<size_t>(-off)];
      if (n == 0) return Value::FromFields(true, negative, 0, 0);
    }
    if (n > kMaxNative) return outOfRange();
    for (; off > 0; --off) {
      if (n > kMaxNative / 10) return outOfRange();
      n *= 10;
    }
    return Value::FromFields(true, negative, n, 0);
  }
  if (num == 0) return Value::FromFields(false, false, 0, -100);
  u128 wide = num;
  int64_t off = offset;
  auto overflow = [&](u128 n) {
    return common::Fail("Value overflow: " + debugText(false, negative, n, off));
  };
  for (; wide > k64; ++off) {
    if (off >= kMaxOffset) return overflow(wide);
    wide /= 10;
  }
  uint64_t n = static_cast<uint64_t>(wide);
  for (; n < kMinMantissa && off > kMinOffset; --off) n *= 10;
  for (; n >= kMantissaBound; ++off) {
    if (off >= kMaxOffset) return overflow(n);
    n /= 10;
  }
  if (off < kMinOffset || n < kMinMantissa) return Value::FromFields(false, false, 0, 0);
  if (off > kMaxOffset) return overflow(n);
  return Value::FromFields(false, negative, n, off);
}

struct Scaled {
  uint64_t num;
  int64_t offset;
};

// Multiply and Divide see a native count as a mantissa of at least 16 digits.
Scaled normalised(const Value& v) {
  Scaled s{v.Num(), v.Offset()};
  if (v.IsNative()) {
    while (s.num < kMinMantissa) {
      s.num *= 10;
      --s.offset;
    }
  }
  return s;
}

// The value's signed mantissa divided by 10^places, truncating toward zero: the same as dividing
// by ten once per place.
i128 signedShifted(const Value& v, i128 places) {
  uint64_t m = places >= 20 ? 0 : v.Num() / kPow10[static_cast<size_t>(places)];
  return v.IsNegative() ? -static_cast<i128>(m) : static_cast<i128>(m);
}

// Compares a * 10^p with b * 10^q for non-zero a and b.
int compareMagnitude(uint64_t a, int64_t p, uint64_t b, int64_t q) {
  i128 d = static_cast<i128>(p) - q;
  if (d >= 0) {
    if (d >= 20) return 1;  // a * 10^20 exceeds every 64-bit b
    u128 x = static_cast<u128>(a) * pow10(static_cast<int>(d));
    return x < b ? -1 : (x > b ? 1 : 0);
  }
  return -compareMagnitude(b, q, a, p);
}

struct DigitReader {
  uint64_t value;
  std::string err;
};

// Reads decimal digits into an unsigned 64-bit number; the error names the text as read.
DigitReader readUnsigned(std::string_view digits) {
  if (digits.empty()) return {0, common::Sprintf("parsing \"%s\": invalid syntax", digits)};
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return {0, common::Sprintf("parsing \"%s\": value out of range", digits)};
    }
    v = v * 10 + d;
  }
  return {v, ""};
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Adds one to the last digit of s, carrying leftward; a carry out of the first digit prepends 1.
void incrementDigits(std::string& s) {
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] != '9') {
      ++s[i];
      return;
    }
    s[i] = '0';
  }
  s.insert(s.begin(), '1');
}

// num * 10^exp as a plain decimal with at most (32 - integer digits) fraction digits, rounded half
// away from zero, trailing zeros removed. Canonical values never need the rounding.
std::string plainDecimal(bool negative, uint64_t num, int64_t exp) {
  std::string digits = std::to_string(num);
  std::string intPart, frac;
  if (exp >= 0) {
    intPart = digits + std::string(static_cast<size_t>(exp), '0');
  } else {
    size_t places = static_cast<size_t>(-static_cast<i128>(exp));
    if (digits.size() <= places) {
      intPart = "0";
      frac = std::string(places - digits.size(), '0') + digits;
    } else {
      intPart = digits.substr(0, digits.size() - places);
      frac = digits.substr(digits.size() - places);
    }
  }
  size_t allowed = intPart.size() >= 32 ? 0 : 32 - intPart.size();
  if (frac.size() > allowed) {
    bool up = frac[allowed] >= '5';
    frac.resize(allowed);
    if (up) {
      std::string all = intPart + frac;
      size_t before = all.size();
      incrementDigits(all);
      size_t intLen = intPart.size() + (all.size() - before);
      intPart = all.substr(0, intLen);
      frac = all.substr(intLen);
    }
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  size_t lead = intPart.find_first_not_of('0');
  intPart = lead == std::string::npos ? "0" : intPart.substr(lead);
  std::string out = intPart;
  if (!frac.empty()) out += "." + frac;
  if (negative && out != "0") out.insert(out.begin(), '-');
  return out;
}

}  // namespace

common::Result<Value> NewValue(std::string_view text, bool native) {
  // The text is matched against ([+-]?)(\d*)(\.(\d*))?([eE]([+-]?)(\d+))? from its start; text
  // after the match is ignored.
  size_t i = 0;
  const size_t n = text.size();
  std::string_view sign;
  if (i < n && (text[i] == '+' || text[i] == '-')) sign = text.substr(i++, 1);
  size_t start = i;
  while (i < n && isDigit(text[i])) ++i;
  std::string_view intDigits = text.substr(start, i - start);
  bool point = false;
  std::string_view fracDigits;
  if (i < n && text[i] == '.') {
    point = true;
    start = ++i;
    while (i < n && isDigit(text[i])) ++i;
    fracDigits = text.substr(start, i - start);
  }
  bool hasExponent = false;
  bool expNegative = false;
  std::string_view expDigits;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool minus = false;
    if (j < n && (text[j] == '+' || text[j] == '-')) minus = text[j++] == '-';
    size_t digitsStart = j;
    while (j < n && isDigit(text[j])) ++j;
    if (j > digitsStart) {
      hasExponent = true;
      expNegative = minus;
      expDigits = text.substr(digitsStart, j - digitsStart);
    }
  }

  if (intDigits.size() + fracDigits.size() > 32) {
    return common::Fail(common::Sprintf("Overlong Number: %s", crypto::ShownText(text)));
  }
  bool negative = sign == "-";
  std::string mantissa(intDigits);
  mantissa += fracDigits;
  DigitReader m = readUnsigned(mantissa);
  if (!m.err.empty())
    return common::Fail(
        common::Sprintf("Invalid Number: %s Reason: %s", crypto::ShownText(text), m.err));
  i128 offset = -static_cast<i128>(fracDigits.size());
  if (hasExponent) {
    DigitReader e = readUnsigned(expDigits);
    if (e.err.empty() && e.value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      e.err = common::Sprintf("parsing \"%s\": value out of range", expDigits);
    }
    if (!e.err.empty()) {
      return common::Fail(common::Sprintf("Invalid Number: %s %s", crypto::ShownText(text), e.err));
    }
    offset += expNegative ? -static_cast<i128>(e.value) : static_cast<i128>(e.value);
  }
  if (native && point) offset += 6;
  return canonical(native, negative, m.value, saturate(offset));
}

common::Result<Value> NewNativeValue(int64_t count) {
  return canonical(true, count < 0, static_cast<uint64_t>(count), 0);
}

common::Result<Value> NewNonNativeValue(int64_t mantissa, int64_t exponent) {
  uint64_t magnitude = static_cast<uint64_t>(mantissa);
  if (mantissa < 0) magnitude = 0 - magnitude;
  return canonical(false, mantissa < 0, magnitude, exponent);
}

namespace {
Value mustValue(common::Result<Value> v) {
  if (!v) std::abort();  // fixed inputs; cannot fail
  return *v;
}
}  // namespace

const Value& NativeZero() {
  static const Value v = mustValue(NewNativeValue(0));
  return v;
}

const Value& IssuedZero() {
  static const Value v = mustValue(NewNonNativeValue(0, 0));
  return v;
}

const Value& NativeUnit() {
  static const Value v = mustValue(NewNativeValue(kDropsPerUnit));
  return v;
}

common::Result<Value> Value::Add(const Value& b) const {
  if (native_ != b.native_) return common::Fail("Cannot add native and non-native values");
  if (IsZero()) return b;
  if (b.IsZero()) return *this;
  // The smaller operand loses digits to the larger exponent.
  int64_t offset = std::max(offset_, b.offset_);
  i128 sum = signedShifted(*this, static_cast<i128>(offset) - offset_) +
             signedShifted(b, static_cast<i128>(offset) - b.offset_);
  u128 magnitude = sum < 0 ? static_cast<u128>(-sum) : static_cast<u128>(sum);
  return canonical(native_, sum < 0, magnitude, offset);
}

common::Result<Value> Value::Subtract(const Value& b) const {
  return Add(b.Negate());
}

common::Result<Value> Value::Multiply(const Value& b) const {
  if (IsZero() || b.IsZero()) return ZeroClone();
  if (native_ && b.native_) {
    uint64_t lo = std::min(num_, b.num_);
    uint64_t hi = std::max(num_, b.num_);
    // These bounds keep the product below 2^64; it is taken as a signed count, so the operands'
    // signs play no part and a product of 2^63 or more is refused as a negative count.
    if (lo > 3'000'000'000ULL || (hi >> 32) * lo > 2'095'475'792ULL) {
      return common::Fail(common::Sprintf("Native value overflow: %s*%s", debug(), b.debug()));
    }
    return NewNativeValue(static_cast<int64_t>(lo * hi));
  }
  Scaled a = normalised(*this);
  Scaled c = normalised(b);
  u128 p = static_cast<u128>(a.num) * c.num / pow10(14);
  if (p > std::numeric_limits<uint64_t>::max()) {
    return common::Fail(common::Sprintf("Multiply: %s*%s", debug(), b.debug()));
  }
  // The 7 added before the final scaling rounds the last digit.
  return canonical(native_, negative_ != b.negative_, p + 7,
                   saturate(static_cast<i128>(a.offset) + c.offset + 14));
}

common::Result<Value> Value::Divide(const Value& b) const {
  if (b.IsZero()) return common::Fail("Division by zero");
  if (IsZero()) return ZeroClone();
  Scaled a = normalised(*this);
  Scaled c = normalised(b);
  u128 q = static_cast<u128>(a.num) * pow10(17) / c.num;
  if (q > std::numeric_limits<uint64_t>::max()) {
    return common::Fail(common::Sprintf("Divide: %s/%s", debug(), b.debug()));
  }
  // The 5 added before the final scaling rounds the last digit.
  return canonical(native_, negative_ != b.negative_, q + 5,
                   saturate(static_cast<i128>(a.offset) - c.offset - 17));
}

common::Result<Value> Value::Ratio(const Value& b) const {
  auto inUnits = [](const Value& v) -> common::Result<Value> {
    if (!v.native_) return v;
    Value issued = TRY(v.NonNative());
    return issued.Divide(NativeUnit());
  };
  Value a = TRY(inUnits(*this));
  Value c = TRY(inUnits(b));
  return a.Divide(c);
}

int Value::Compare(const Value& b) const {
  int sa = num_ == 0 ? 0 : (negative_ ? -1 : 1);
  int sb = b.num_ == 0 ? 0 : (b.negative_ ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int m = compareMagnitude(num_, offset_, b.num_, b.offset_);
  return sa > 0 ? m : -m;
}

Value Value::Abs() const {
  Value v = *this;
  v.negative_ = false;
  return v;
}

Value Value::Negate() const {
  Value v = *this;
  v.negative_ = !v.negative_;
  return v;
}

Value Value::ZeroClone() const {
  return native_ ? NativeZero() : IssuedZero();
}

common::Result<Value> Value::Native() const {
  return canonical(true, negative_, num_, offset_);
}

common::Result<Value> Value::NonNative() const {
  return canonical(false, negative_, num_, offset_);
}

mpq_class Value::Rat() const {
  mpz_class n(static_cast<unsigned long>(num_));
  if (negative_) n = -n;
  mpz_class scale;
  uint64_t places =
      offset_ < 0 ? 0 - static_cast<uint64_t>(offset_) : static_cast<uint64_t>(offset_);
  mpz_ui_pow_ui(scale.get_mpz_t(), 10, places);
  mpq_class r = offset_ >= 0 ? mpq_class(n * scale) : mpq_class(n, scale);
  r.canonicalize();
  return r;
}

double Value::Float() const {
  double f = native_ ? static_cast<double>(num_) / static_cast<double>(kDropsPerUnit)
                     : static_cast<double>(num_) * std::pow(10.0, static_cast<double>(offset_));
  return negative_ ? -f : f;
}

std::string Value::String() const {
  if (num_ == 0) return "0";
  // The choice between plain and scientific form looks at the exponent alone.
  if (native_ || offset_ == 0 || (offset_ >= -25 && offset_ <= -5)) {
    int64_t exp = native_ ? saturate(static_cast<i128>(offset_) - 6) : offset_;
    return plainDecimal(negative_, num_, exp);
  }
  std::string digits = std::to_string(num_);
  size_t zeros = digits.size() - 1 - digits.find_last_not_of('0');
  digits.resize(digits.size() - zeros);
  i128 exp = static_cast<i128>(offset_) + static_cast<i128>(zeros);
  return common::Sprintf("%s%se%d", negative_ ? "-" : "", digits, static_cast<int64_t>(exp));
}

std::string Value::debug() const {
  return debugText(native_, negative_, num_, offset_);
}

std::array<uint8_t, 8> Value::Bytes() const {
  uint64_t word;
  if (native_) {
    word = num_ & kNativeCountMask;
    if (!negative_) word |= kPositiveBit;
  } else if (num_ == 0) {
    word = kIssuedBit;
  } else {
    word = kIssuedBit | (negative_ ? 0 : kPositiveBit) |
           ((static_cast<uint64_t>(offset_ + kOffsetBias) & 0xFF) << 54) | (num_ & kMantissaMask);
  }
  std::array<uint8_t, 8> out;
  for (int i = 7; i >= 0; --i, word >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(word);
  return out;
}

common::Result<std::vector<uint8_t>> Value::MarshalBinary() const {
  // A count of 2^62 drops or more (the native range reaches 9e18) would spill into the flag bits.
  if (native_ && num_ > kNativeCountMask) {
    return common::Fail("Native amount out of range: " + debug());
  }
  if (!native_ && num_ != 0 &&
      (num_ > kMantissaMask || offset_ + kOffsetBias < 0 || offset_ + kOffsetBias > 0xFF)) {
    return common::Fail("Value overflow: " + debug());
  }
  auto b = Bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

common::Status Value::UnmarshalBinary(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return common::Fail(bytes.empty() ? kEndOfData : kUnexpectedEnd);
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) word = word << 8 | bytes[i];
  native_ = (word & kIssuedBit) == 0;
  negative_ = (word & kPositiveBit) == 0;
  if (native_) {
    num_ = word & kNativeCountMask;
    offset_ = 0;
  } else {
    num_ = word & kMantissaMask;
    offset_ = static_cast<int64_t>((word >> 54) & 0xFF) - kOffsetBias;
  }
  return common::Ok();
}

std::string Value::MarshalText() const {
  if (!native_) return String();
  std::string s = std::to_string(num_);
  if (negative_) s.insert(s.begin(), '-');
  return s;
}

common::Status Value::UnmarshalText(std::string_view text) {
  *this = TRY(NewValue(text, true));
  return common::Ok();
}

common::Status NonNativeValue::UnmarshalText(std::string_view text) {
  static_cast<Value&>(*this) = TRY(NewValue(text, false));
  return common::Ok();
}

}  // namespace chain::data
