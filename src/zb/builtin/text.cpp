// Text, number, complex and test-generator built-ins.

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "common/format.h"
#include "zb/builtin/functions.h"
#include "zb/value/coerce.h"

namespace zb::builtin {

namespace ex = ::zb::expr;
namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

namespace {

// The text of a text argument; NULL (returned as nullopt with no error) or another kind fails
// with invArg under `word`.
Result<const std::string*> textArg(const Value& v, std::string_view word) {
  if (v.IsNull()) return nullptr;
  if (v.kind() != Kind::String) return common::Fail(invArg(v, word));
  return &v.AsString();
}

// The two texts of contains/hasPrefix/hasSuffix; null when one is NULL.
Result<std::pair<const std::string*, const std::string*>> twoTexts(const Args& arg) {
  const std::string* s = TRY(textArg(arg[0], "string"));
  if (s == nullptr) return std::pair<const std::string*, const std::string*>{};
  const std::string* t = TRY(textArg(arg[1], "string"));
  if (t == nullptr) return std::pair<const std::string*, const std::string*>{};
  return std::pair{s, t};
}

// An optional integer argument of formatFloat/formatInt: coerced toward int64 and narrowed to 32
// bits. NULL gives nullopt.
Result<std::optional<int32_t>> int32Arg(const Value& v, std::string_view word) {
  Value c = vl::coerce1(v, Value::Int64(0));
  if (c.IsNull()) return std::optional<int32_t>();
  if (c.kind() != Kind::Int64) return common::Fail(invArg(c, word));
  return std::optional<int32_t>(static_cast<int32_t>(static_cast<uint32_t>(c.AsInt())));
}

// The 'b' text: the significand of the binary form as a decimal integer, "p" and the exponent.
std::string binaryExponentText(double x, int bitSize) {
  uint64_t mant;
  int exp;
  int mantBits;
  if (bitSize == 32) {
    auto bits = std::bit_cast<uint32_t>(static_cast<float>(x));
    mantBits = 23;
    mant = bits & 0x7FFFFF;
    exp = static_cast<int>((bits >> 23) & 0xFF);
    if (exp == 0) {
      exp = 1;  // subnormal
    } else {
      mant |= uint64_t{1} << 23;
    }
    exp -= 127;
  } else {
    auto bits = std::bit_cast<uint64_t>(x);
    mantBits = 52;
    mant = bits & ((uint64_t{1} << 52) - 1);
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    if (exp == 0) {
      exp = 1;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp -= 1023;
  }
  exp -= mantBits;
  return common::Sprintf("%s%dp%s%d", std::signbit(x) ? "-" : "", mant, exp >= 0 ? "+" : "", exp);
}

// Bytes i = low 8 bits of draw i of a generator seeded by n.
Result<std::string> testBytes(const Value& v) {
  // A machine-word uint is no count at all: intExpr names it a non-integer, however large.
  bool count = v.kind() == Kind::Uint64 || v.kind() == Kind::IdealUint;
  if (count && v.AsUint() > uint64_t{INT64_MAX}) {
    return common::Fail(common::Sprintf("test generator count %v exceeds %d", v, INT64_MAX));
  }
  int64_t n = TRY(ex::intExpr(v));
  // More than this is not test data but a way to exhaust memory.
  constexpr int64_t kMaxTestBytes = int64_t{1} << 30;
  if (n > kMaxTestBytes) {
    return common::Fail(
        common::Sprintf("test generator count %d exceeds %d bytes", n, kMaxTestBytes));
  }
  std::mt19937_64 gen(static_cast<uint64_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// The source-literal form of the "complex" type error: a text in double quotes, a bool or a
// number as its own text form (NaN, +Inf, (1+2i), a rune as its code point); only the kinds
// without such a form borrow the expression literal.
std::string sourceLiteral(const Value& v) {
  Kind k = v.kind();
  if (k == Kind::String) return common::Quote(v.AsString());
  if (k == Kind::Bool || vl::IsIntegerKind(k) || k == Kind::Float32 || k == Kind::Float64 ||
      k == Kind::IdealFloat || k == Kind::Complex64 || k == Kind::Complex128 ||
      k == Kind::IdealComplex) {
    return v.String();
  }
  return ex::LiteralText(v);
}

}  // namespace

std::string formatFloatText(double x, char fmt, int prec, int bitSize) {
  // Not-a-number and the infinities read the same in every format; a finite float64 beyond the
  // float32 range is an infinity once rounded to 32 bits.
  double rounded = bitSize == 32 ? static_cast<double>(static_cast<float>(x)) : x;
  if (!std::isfinite(rounded)) return common::FormatFloat(x, 'g', -1, bitSize);
  switch (fmt) {
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      return common::FormatFloat(x, fmt, prec, bitSize);
    case 'b':
      return binaryExponentText(x, bitSize);
    default:
      return std::string("%") + fmt;
  }
}

Result<Value> builtinLen(const Args& arg, EvalMap*) {
  const std::string* s = TRY(textArg(arg[0], "len"));
  if (s == nullptr) return Value();
  return Value::Int64(static_cast<int64_t>(s->size()));
}

Result<Value> builtinContains(const Args& arg, EvalMap*) {
  auto [s, sub] = TRY(twoTexts(arg));
  if (s == nullptr) return Value();
  return Value::Bool(s->find(*sub) != std::string::npos);
}

Result<Value> builtinHasPrefix(const Args& arg, EvalMap*) {
  auto [s, prefix] = TRY(twoTexts(arg));
  if (s == nullptr) return Value();
  return Value::Bool(s->starts_with(*prefix));
}

Result<Value> builtinHasSuffix(const Args& arg, EvalMap*) {
  auto [s, suffix] = TRY(twoTexts(arg));
  if (s == nullptr) return Value();
  return Value::Bool(s->ends_with(*suffix));
}

Result<Value> builtinFormatFloat(const Args& arg, EvalMap*) {
  const Value& x = arg[0];
  if (x.IsNull()) return Value();
  int bitSize;
  if (x.kind() == Kind::Float64) {
    bitSize = 64;
  } else if (x.kind() == Kind::Float32) {
    bitSize = 32;
  } else {
    return common::Fail(invArg(x, "formatFloat"));
  }
  if (arg.size() == 1) return Value::String(common::FormatFloat(x.AsFloat(), 'g', -1, bitSize));
  // Examined last to first after x, as the order of the errors shows.
  if (arg.size() == 4) {
    auto b = TRY(int32Arg(arg[3], "formatFloat"));
    if (!b) return Value();
    bitSize = *b;
  }
  int prec = -1;
  if (arg.size() >= 3) {
    auto p = TRY(int32Arg(arg[2], "formatFloat"));
    if (!p) return Value();
    prec = *p;
  }
  Value fmt = vl::coerce1(arg[1], Value::Unsigned(Kind::Uint8, 0));
  if (fmt.IsNull()) return Value();
  if (fmt.kind() != Kind::Uint8) return common::Fail(invArg(fmt, "formatFloat"));
  // Only once every argument is taken: a NULL or a refused argument examined later wins over a
  // bit size or precision the writer cannot use.
  if (bitSize != 32 && bitSize != 64) {
    return common::Fail(common::Sprintf("formatFloat: invalid bit size %d", bitSize));
  }
  // Digits past a double's 767 significant ones are zeros; a precision near 2^31 would only ask
  // for gigabytes of them.
  constexpr int kMaxPrecision = 1 << 20;
  if (prec > kMaxPrecision) {
    return common::Fail(
        common::Sprintf("formatFloat: precision %d exceeds %d", prec, kMaxPrecision));
  }
  return Value::String(
      formatFloatText(x.AsFloat(), static_cast<char>(fmt.AsUint()), prec, bitSize));
}

Result<Value> builtinFormatInt(const Args& arg, EvalMap*) {
  const Value& x = arg[0];
  if (x.IsNull()) return Value();
  if (!isTypedInteger(x.kind())) return common::Fail(invArg(x, "formatInt"));
  int base = 10;
  if (arg.size() == 2) {
    auto b = TRY(int32Arg(arg[1], "formatInt"));
    if (!b) return Value();
    if (*b < 2 || *b > 36) return common::Fail(common::Sprintf("formatInt: invalid base %d", *b));
    base = *b;
  }
  bool negative = vl::IsSignedInt(x.kind()) && x.AsInt() < 0;
  uint64_t u = vl::IsSignedInt(x.kind()) ? (negative ? 0 - static_cast<uint64_t>(x.AsInt())
                                                     : static_cast<uint64_t>(x.AsInt()))
                                         : x.AsUint();
  std::string digits;
  do {
    digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  if (negative) digits.push_back('-');
  return Value::String(std::string(digits.rbegin(), digits.rend()));
}

Result<Value> builtinComplex(const Args& arg, EvalMap*) {
  if (arg[0].IsNull() || arg[1].IsNull()) return Value();
  auto [re, im] = vl::coerce(arg[0], arg[1]);
  if (re.kind() != im.kind()) {
    return common::Fail(common::Sprintf("complex(%T(%s), %T(%s)): invalid types", re,
                                        sourceLiteral(re), im, sourceLiteral(im)));
  }
  auto part = [](const Value& v) -> double {
    if (vl::IsSignedInt(v.kind())) return static_cast<double>(v.AsInt());
    if (vl::IsUnsignedInt(v.kind())) return static_cast<double>(v.AsUint());
    return v.AsFloat();
  };
  switch (re.kind()) {
    case Kind::Float32:
      return Value::Complex(Kind::Complex64, {re.AsFloat(), im.AsFloat()});
    case Kind::Float64:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      return Value::Complex(Kind::Complex128, {part(re), part(im)});
    case Kind::IdealInt:
    case Kind::IdealUint:
    case Kind::IdealRune:
    case Kind::IdealFloat:
      return Value::Complex(Kind::IdealComplex, {part(re), part(im)});
    default:
      return common::Fail(invArg(re, "complex"));
  }
}

namespace {

Result<Value> complexPart(const Value& c, std::string_view word, bool imag) {
  if (c.IsNull()) return Value();
  switch (c.kind()) {
    case Kind::Complex64: {
      std::complex<double> z = c.AsComplex();
      return Value::Float32(static_cast<float>(imag ? z.imag() : z.real()));
    }
    case Kind::Complex128:
    case Kind::IdealComplex: {
      std::complex<double> z = c.AsComplex();
      return Value::Float64(imag ? z.imag() : z.real());
    }
    default:
      return common::Fail(invArg(c, word));
  }
}

}  // namespace

Result<Value> builtinReal(const Args& arg, EvalMap*) {
  return complexPart(arg[0], "real", false);
}

Result<Value> builtinImag(const Args& arg, EvalMap*) {
  return complexPart(arg[0], "imag", true);
}

Result<Value> builtinTestBlob(const Args& arg, EvalMap*) {
  std::string bytes = TRY(testBytes(arg[0]));
  return Value::Blob(common::Bytes(bytes.begin(), bytes.end()));
}

Result<Value> builtinTestString(const Args& arg, EvalMap*) {
  return Value::String(TRY(testBytes(arg[0])));
}

}  // namespace zb::builtin
