#include "common/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "common/utf8.h"

namespace common {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (size_t n = 1; n < need; ++n) {
    auto b = static_cast<uint8_t>(s[n]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

using Kind = FormatArg::Kind;

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// The verbs each kind of operand takes. A verb outside its row renders as "%!verb(type=value)";
// custom operands decide for themselves.
struct VerbRow {
  Kind kind;
  std::u32string_view verbs;
};
constexpr VerbRow kVerbs[] = {
    {Kind::kNil, U"v"},           {Kind::kBool, U"tv"},       {Kind::kInt, U"vdbcoOqxXU"},
    {Kind::kUint, U"vdbcoOqxXU"}, {Kind::kFloat, U"veEfFgG"}, {Kind::kString, U"vsqxX"},
};

bool takesVerb(Kind kind, char32_t verb) {
  for (const auto& row : kVerbs) {
    if (row.kind == kind) return row.verbs.find(verb) != std::u32string_view::npos;
  }
  return true;  // bytes and custom operands dispatch on the verb themselves
}

// ---- UTF-8 ----

int runeCount(std::string_view s) {
  int count = 0;
  for (size_t at = 0; at < s.size(); at += DecodeRune(s.substr(at)).second) ++count;
  return count;
}

// The first n runes of s.
std::string_view truncateRunes(std::string_view s, int n) {
  size_t at = 0;
  for (int k = 0; k < n && at < s.size(); ++k) at += DecodeRune(s.substr(at)).second;
  return s.substr(0, at);
}

// The printable runes: letters, marks, numbers, punctuation, symbols and the ASCII space. Every
// other rune (controls, format characters, other spaces, surrogates, private use, noncharacters,
// unassigned code points) is escaped when quoted. The table is generated at build time from the
// Unicode Character Database (unicode_print_gen.cpp).
#include "common/unicode_print_table.inc"

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto after = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                [](char32_t v, const auto& range) { return v < range.first; });
  return after != std::begin(kPrintable) && r <= std::prev(after)->second;
}

void appendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    appendHexDigits(out, r, 8);
  }
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out(1, quote);
  for (size_t at = 0; at < s.size();) {
    auto [r, width] = DecodeRune(s.substr(at));
    if (r == kRuneError && width == 1) {
      // A byte that is not part of valid UTF-8 keeps its value.
      out += "\\x";
      appendHexDigits(out, static_cast<uint8_t>(s[at]), 2);
    } else {
      appendEscapedRune(out, r, quote, asciiOnly);
    }
    at += width;
  }
  out.push_back(quote);
  return out;
}

// True when s can be written between back quotes unchanged.
bool canBackquote(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    auto [r, width] = DecodeRune(s.substr(at));
    if (r == kRuneError && width == 1) return false;
    if (r == '`' || r == 0xFEFF || r == 0x7F || (r < ' ' && r != '\t')) return false;
    at += width;
  }
  return true;
}

// ---- floats ----

// A float's decimal digits without trailing zeros and the position of the decimal point: the
// value is 0.d1d2d3... x 10^point. Zero has no digits and point 0.
struct Decimal {
  std::string digits;
  int point = 0;
};

// Past this many significant digits a double's exact decimal expansion (at most 767 digits, for
// the smallest subnormals) has only zeros left, which the layouts below add themselves; asking
// for no more keeps a precision taken from outside (a SQL argument, a format text) from sizing
// the buffer.
constexpr int kMaxExactDigits = 800;

// Runs one std::to_chars conversion into a buffer of at least `size` bytes, growing it while the
// conversion reports that the text did not fit, and returns the text written.
template <typename Convert>
std::string convertChecked(size_t size, Convert convert) {
  std::string buf(size, '\0');
  for (;;) {
    std::to_chars_result res = convert(buf.data(), buf.data() + buf.size());
    if (res.ec == std::errc()) {
      buf.resize(static_cast<size_t>(res.ptr - buf.data()));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Decimal digits of |v|: the shortest that read back as v, or `precision` significant ones,
// correctly rounded from the exact value.
Decimal decimalDigits(double v, int precision, bool float32) {
  v = std::fabs(v);
  // Sign, leading digit, point and an exponent of up to "e-324" around the digits.
  constexpr size_t kFrame = 16;
  std::string text;
  if (precision < 0) {
    text = convertChecked(kFrame + 24, [&](char* first, char* last) {
      return float32
                 ? std::to_chars(first, last, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(first, last, v, std::chars_format::scientific);
    });
  } else {
    int digits = std::clamp(precision, 1, kMaxExactDigits);
    text = convertChecked(kFrame + static_cast<size_t>(digits), [&](char* first, char* last) {
      return std::to_chars(first, last, v, std::chars_format::scientific, digits - 1);
    });
  }
  size_t e = text.find('e');
  Decimal d;
  for (char c : std::string_view(text).substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp = std::string_view(text).substr(e + 1);
  if (exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  d.point = d.digits.empty() ? 0 : exponent + 1;
  return d;
}

// d.ddddde±dd with prec digits after the point.
std::string layoutExponent(const Decimal& d, int prec, char e) {
  std::string out(1, d.digits.empty() ? '0' : d.digits[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int n = 1; n <= prec; ++n) {
      out.push_back(n < static_cast<int>(d.digits.size()) ? d.digits[static_cast<size_t>(n)] : '0');
    }
  }
  int exp = d.digits.empty() ? 0 : d.point - 1;
  out.push_back(e);
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

// ddd.ddd with prec digits after the point.
std::string layoutFixed(const Decimal& d, int prec) {
  std::string out;
  int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    for (int n = 0; n < d.point; ++n)
      out.push_back(n < nd ? d.digits[static_cast<size_t>(n)] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int n = 1; n <= prec; ++n) {
      int at = d.point + n - 1;
      out.push_back(at >= 0 && at < nd ? d.digits[static_cast<size_t>(at)] : '0');
    }
  }
  return out;
}

std::string unsignedFloatText(double v, char fmt, int prec, bool float32) {
  bool shortest = prec < 0;
  bool upper = fmt == 'E' || fmt == 'G';
  char lower = static_cast<char>(upper ? fmt - 'A' + 'a' : fmt);
  if (lower == 'e') {
    Decimal d = decimalDigits(v, shortest ? -1 : prec + 1, float32);
    if (shortest) prec = std::max(static_cast<int>(d.digits.size()) - 1, 0);
    return layoutExponent(d, prec, upper ? 'E' : 'e');
  }
  if (lower == 'f') {
    if (shortest) {
      Decimal d = decimalDigits(v, -1, float32);
      return layoutFixed(d, std::max(static_cast<int>(d.digits.size()) - d.point, 0));
    }
    // At most 309 digits before the point of a finite double.
    return convertChecked(static_cast<size_t>(prec) + 320, [&](char* first, char* last) {
      return std::to_chars(first, last, std::fabs(v), std::chars_format::fixed, prec);
    });
  }
  // 'g': the exponent form when the exponent is below -4 or at least the precision (6 for the
  // shortest digits), else the fixed form; no trailing zeros either way.
  if (prec == 0) prec = 1;
  Decimal d = decimalDigits(v, shortest ? -1 : prec, float32);
  int nd = static_cast<int>(d.digits.size());
  if (shortest) prec = nd;
  int eprec = prec;
  if (eprec > nd && nd >= d.point) eprec = nd;
  if (shortest) eprec = 6;
  int exp = d.point - 1;
  if (exp < -4 || exp >= eprec) {
    return layoutExponent(d, std::min(prec, nd) - 1, upper ? 'E' : 'e');
  }
  if (prec > d.point) prec = nd;
  return layoutFixed(d, std::max(prec - d.point, 0));
}

// v rounded to the nearest float, ties to even, as a double. A double beyond the float range is
// not converted by a cast (that is undefined): from the midpoint between the largest float and
// 2^128 up it rounds to infinity, below that to the largest float.
double roundToFloat32(double v) {
  constexpr double kMaxFloat = std::numeric_limits<float>::max();
  constexpr double kOverflow = 0x1p128 - 0x1p103;
  double magnitude = std::fabs(v);
  if (std::isnan(v) || magnitude <= kMaxFloat) return static_cast<float>(v);
  double rounded = magnitude >= kOverflow ? std::numeric_limits<double>::infinity() : kMaxFloat;
  return std::copysign(rounded, v);
}

// %#e %#f %#g: always a decimal point; %#g keeps its trailing zeros.
std::string sharpenFloat(std::string num, char32_t verb, int prec) {
  int digits = 0;
  if (verb == 'v' || verb == 'g' || verb == 'G') digits = prec < 0 ? 6 : prec;
  std::string tail;
  bool hasPoint = false;
  bool sawNonzero = false;
  for (size_t n = 1; n < num.size(); ++n) {  // num[0] is the sign
    char c = num[n];
    if (c == '.') {
      hasPoint = true;
    } else if (c == 'e' || c == 'E') {
      tail = num.substr(n);
      num.resize(n);
      break;
    } else {
      sawNonzero = sawNonzero || c != '0';
      if (sawNonzero) --digits;
    }
  }
  if (!hasPoint) {
    if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
    num.push_back('.');
  }
  for (; digits > 0; --digits) num.push_back('0');
  return num + tail;
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
  if (bitSize == 32) v = roundToFloat32(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string text = unsignedFloatText(v, fmt, prec, bitSize == 32);
  return std::signbit(v) ? "-" + text : text;
}

std::string Quote(std::string_view text, bool asciiOnly) {
  return quoteWith(text, '"', asciiOnly);
}

namespace format_detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

void FormatErrorValue(Formatter& f, const void* object, char32_t verb) {
  f.FormatText(static_cast<const Error*>(object)->Message(), verb);
}

}  // namespace format_detail

// ---- Formatter ----

void Formatter::clearFlags() {
  minus_ = plus_ = sharp_ = space_ = zero_ = plusV_ = sharpV_ = false;
  widPresent_ = precPresent_ = false;
  wid_ = prec_ = 0;
}

void Formatter::writePadding(int n) {
  if (n > 0) out_.append(static_cast<size_t>(n), zero_ ? '0' : ' ');
}

void Formatter::Pad(std::string_view text) {
  if (!widPresent_ || wid_ == 0) {
    out_.append(text);
    return;
  }
  int width = wid_ - runeCount(text);
  if (!minus_) {
    writePadding(width);
    out_.append(text);
  } else {
    out_.append(text);
    writePadding(width);
  }
}

void Formatter::BadVerb(char32_t verb) {
  if (erroring_) {
    out_ += "?";
    return;
  }
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += "(";
  if (arg_ != nullptr && arg_->kind != Kind::kNil) {
    out_.append(arg_->TypeName());
    out_ += "=";
    Format(*arg_, 'v');
  } else {
    out_ += "<nil>";
  }
  out_ += ")";
  erroring_ = false;
}

void Formatter::Format(const FormatArg& arg, char32_t verb) {
  const FormatArg* outer = arg_;
  arg_ = &arg;
  if (verb == 'T') {
    Pad(arg.TypeName());
  } else if (!takesVerb(arg.kind, verb)) {
    BadVerb(verb);
  } else {
    switch (arg.kind) {
      case Kind::kNil:
        Pad("<nil>");
        break;
      case Kind::kBool:
        FormatBool(arg.boolean, verb);
        break;
      case Kind::kInt:
        FormatInteger(arg.i, verb);
        break;
      case Kind::kUint:
        FormatUnsigned(arg.u, verb);
        break;
      case Kind::kFloat:
        FormatFloat(arg.f, verb, arg.float32);
        break;
      case Kind::kString:
        FormatString(arg.s, verb);
        break;
      case Kind::kBytes:
        formatBytes(arg.s, verb);
        break;
      case Kind::kCustom:
        arg.format(*this, arg.object, verb);
        break;
    }
  }
  arg_ = outer;
}

void Formatter::FormatBool(bool v, char32_t verb) {
  if (verb != 't' && verb != 'v') return BadVerb(verb);
  Pad(v ? "true" : "false");
}

void Formatter::FormatText(std::string_view text, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FormatString(text, verb);
      return;
    default:
      BadVerb(verb);
  }
}

void Formatter::FormatInteger(int64_t v, char32_t verb) {
  // The magnitude in unsigned arithmetic, so INT64_MIN needs no negation of a signed value.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (verb) {
    case 'v':
    case 'd':
      return formatInteger(magnitude, v < 0, 10, verb, false);
    case 'b':
      return formatInteger(magnitude, v < 0, 2, verb, false);
    case 'o':
    case 'O':
      return formatInteger(magnitude, v < 0, 8, verb, false);
    case 'x':
      return formatInteger(magnitude, v < 0, 16, verb, false);
    case 'X':
      return formatInteger(magnitude, v < 0, 16, verb, true);
    case 'c':
    case 'q':
    case 'U':
      return formatRune(static_cast<uint64_t>(v), verb);
    default:
      return BadVerb(verb);
  }
}

void Formatter::FormatUnsigned(uint64_t v, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharpV_) {
        // %#v of an unsigned number is its hexadecimal literal.
        bool sharp = sharp_;
        sharp_ = true;
        formatInteger(v, false, 16, 'v', false);
        sharp_ = sharp;
        return;
      }
      return formatInteger(v, false, 10, verb, false);
    case 'd':
      return formatInteger(v, false, 10, verb, false);
    case 'b':
      return formatInteger(v, false, 2, verb, false);
    case 'o':
    case 'O':
      return formatInteger(v, false, 8, verb, false);
    case 'x':
      return formatInteger(v, false, 16, verb, false);
    case 'X':
      return formatInteger(v, false, 16, verb, true);
    case 'c':
    case 'q':
    case 'U':
      return formatRune(v, verb);
    default:
      return BadVerb(verb);
  }
}

void Formatter::formatInteger(uint64_t u, bool negative, int base, char32_t verb, bool upper) {
  std::string_view digits = upper ? kUpperHex : kLowerHex;
  // Leading zeros come from a precision (%.3d) or from the '0' flag with a width (%03d); with
  // both, the width pads with blanks.
  int prec = 0;
  if (precPresent_) {
    prec = prec_;
    if (prec == 0 && u == 0) {  // %.0d of 0 prints nothing but the padding
      bool zero = zero_;
      zero_ = false;
      writePadding(wid_);
      zero_ = zero;
      return;
    }
  } else if (zero_ && widPresent_) {
    prec = wid_;
    if (negative || plus_ || space_) --prec;  // room for the sign
  }
  std::string buf;
  do {
    buf.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf.push_back('0');
  if (sharp_) {
    if (base == 2) buf += "b0";
    if (base == 8 && buf.back() != '0') buf.push_back('0');
    if (base == 16) buf += upper ? "X0" : "x0";
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf.push_back('-');
  } else if (plus_) {
    buf.push_back('+');
  } else if (space_) {
    buf.push_back(' ');
  }
  std::reverse(buf.begin(), buf.end());
  bool zero = zero_;
  zero_ = false;  // the zeros are already in place
  Pad(buf);
  zero_ = zero;
}

void Formatter::formatRune(uint64_t v, char32_t verb) {
  char32_t r = v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
  std::string text;
  if (verb == 'c') {
    AppendRune(text, r);
  } else if (verb == 'q') {
    if (sharp_ && r != '`' && r != kRuneError && isPrint(r)) {
      text = "`";
      AppendRune(text, r);
      text += "`";
    } else {
      std::string one;
      AppendRune(one, r);
      text = quoteWith(one, '\'', plus_);
    }
  } else {  // 'U': U+0041, and with '#' U+0041 'A'
    char hex[16];
    auto res = std::to_chars(hex, hex + sizeof hex, v, 16);
    std::string digits(hex, res.ptr);
    std::transform(digits.begin(), digits.end(), digits.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    int minDigits = precPresent_ ? std::max(prec_, 4) : 4;
    text = "U+" +
           std::string(
               static_cast<size_t>(std::max(minDigits - static_cast<int>(digits.size()), 0)), '0') +
           digits;
    if (sharp_ && v <= kMaxRune && isPrint(r)) {
      text += " '";
      AppendRune(text, r);
      text += "'";
    }
    bool zero = zero_;
    zero_ = false;
    Pad(text);
    zero_ = zero;
    return;
  }
  Pad(text);
}

void Formatter::FormatFloat(double v, char32_t verb, bool float32) {
  char fmt;
  int prec;
  switch (verb) {
    case 'v':
      fmt = 'g', prec = -1;
      break;
    case 'g':
    case 'G':
      fmt = static_cast<char>(verb), prec = -1;
      break;
    case 'e':
    case 'E':
    case 'f':
      fmt = static_cast<char>(verb), prec = 6;
      break;
    case 'F':
      fmt = 'f', prec = 6;
      break;
    default:
      return BadVerb(verb);
  }
  if (precPresent_) prec = prec_;
  // num carries a sign in front: '+' for positive values, dropped below unless asked for.
  std::string num = common::FormatFloat(v, fmt, prec, float32 ? 32 : 64);
  if (num[0] != '-' && num[0] != '+') num = '+' + num;
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros; NaN shows a sign only on request.
    bool zero = zero_;
    zero_ = false;
    if (num[1] == 'N' && !space_ && !plus_) num.erase(0, 1);
    Pad(num);
    zero_ = zero;
    return;
  }
  if (sharp_) num = sharpenFloat(std::move(num), verb, prec);
  if (plus_ || num[0] != '+') {
    if (zero_ && widPresent_ && wid_ > static_cast<int>(num.size())) {
      // The sign goes before the leading zeros.
      out_.push_back(num[0]);
      writePadding(wid_ - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Formatter::FormatString(std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharpV_) return formatQuoted(v);
      [[fallthrough]];
    case 's':
      return Pad(precPresent_ ? truncateRunes(v, prec_) : v);
    case 'q':
      return formatQuoted(v);
    case 'x':
      return formatHex(v, false);
    case 'X':
      return formatHex(v, true);
    default:
      return BadVerb(verb);
  }
}

void Formatter::formatQuoted(std::string_view v) {
  if (precPresent_) v = truncateRunes(v, prec_);
  if (sharp_ && canBackquote(v)) {
    std::string quoted("`");
    return Pad(quoted.append(v).append("`"));
  }
  Pad(quoteWith(v, '"', plus_));
}

// Two hexadecimal digits per byte; ' ' separates the bytes, '#' adds 0x (per byte with ' ').
void Formatter::formatHex(std::string_view v, bool upper) {
  std::string_view digits = upper ? kUpperHex : kLowerHex;
  size_t length = v.size();
  if (precPresent_ && static_cast<size_t>(std::max(prec_, 0)) < length)
    length = static_cast<size_t>(std::max(prec_, 0));
  if (length == 0) {
    if (widPresent_) writePadding(wid_);
    return;
  }
  std::string text;
  for (size_t n = 0; n < length; ++n) {
    if (n == 0 || space_) {
      if (n > 0) text.push_back(' ');
      if (sharp_) text += upper ? "0X" : "0x";
    }
    auto c = static_cast<uint8_t>(v[n]);
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 0xF]);
  }
  int width = static_cast<int>(text.size());
  if (widPresent_ && wid_ > width && !minus_) writePadding(wid_ - width);
  out_ += text;
  if (widPresent_ && wid_ > width && minus_) writePadding(wid_ - width);
}

void Formatter::formatBytes(std::string_view v, char32_t verb) {
  switch (verb) {
    case 's':
    case 'q':
    case 'x':
    case 'X':
      return FormatString(v, verb);
    default:
      break;
  }
  if (sharpV_ && verb == 'v') {
    out_ += "[]byte{";
    for (size_t n = 0; n < v.size(); ++n) {
      if (n > 0) out_ += ", ";
      FormatUnsigned(static_cast<uint8_t>(v[n]), 'v');
    }
    out_ += "}";
    return;
  }
  out_ += "[";
  for (size_t n = 0; n < v.size(); ++n) {
    if (n > 0) out_ += " ";
    Format(MakeFormatArg(static_cast<uint8_t>(v[n])), verb);
  }
  out_ += "]";
}

// ---- the entry points ----

namespace {

// A decimal number at s[at...]; none when there are no digits or it exceeds 10^6.
bool parseNumber(std::string_view s, size_t& at, int& value) {
  size_t start = at;
  bool tooLarge = false;
  value = 0;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
    tooLarge = tooLarge || value > 1'000'000;
    if (!tooLarge) value = value * 10 + (s[at] - '0');
  }
  if (tooLarge) value = 0;
  return at > start && !tooLarge;
}

// The integer operand of a '*' width or precision.
bool intFromArg(std::span<const FormatArg> args, size_t& argNum, int& value) {
  if (argNum >= args.size()) return false;
  const FormatArg& a = args[argNum++];
  if (a.kind == Kind::kInt && a.i >= -1'000'000 && a.i <= 1'000'000) {
    value = static_cast<int>(a.i);
    return true;
  }
  if (a.kind == Kind::kUint && a.u <= 1'000'000) {
    value = static_cast<int>(a.u);
    return true;
  }
  return false;
}

}  // namespace

std::string FormatList(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  Formatter f(out);
  size_t argNum = 0;
  size_t at = 0;
  while (at < format.size()) {
    size_t pct = format.find('%', at);
    out.append(
        format.substr(at, pct == std::string_view::npos ? std::string_view::npos : pct - at));
    if (pct == std::string_view::npos) break;
    at = pct + 1;
    f.clearFlags();
    for (; at < format.size(); ++at) {
      char c = format[at];
      if (c == '#') {
        f.sharp_ = true;
      } else if (c == '0') {
        f.zero_ = !f.minus_;  // zeros pad on the left only
      } else if (c == '+') {
        f.plus_ = true;
      } else if (c == '-') {
        f.minus_ = true, f.zero_ = false;
      } else if (c == ' ') {
        f.space_ = true;
      } else {
        break;
      }
    }
    if (at < format.size() && format[at] == '*') {
      ++at;
      f.widPresent_ = intFromArg(args, argNum, f.wid_);
      if (!f.widPresent_) out += "%!(BADWIDTH)";
      if (f.wid_ < 0) f.wid_ = -f.wid_, f.minus_ = true, f.zero_ = false;
    } else {
      f.widPresent_ = parseNumber(format, at, f.wid_);
    }
    if (at < format.size() && format[at] == '.') {
      ++at;
      if (at < format.size() && format[at] == '*') {
        ++at;
        f.precPresent_ = intFromArg(args, argNum, f.prec_);
        if (f.prec_ < 0) f.prec_ = 0, f.precPresent_ = false;
        if (!f.precPresent_) out += "%!(BADPREC)";
      } else {
        parseNumber(format, at, f.prec_);
        f.precPresent_ = true;  // "%.f" is precision 0
      }
    }
    if (at >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, width] = DecodeRune(format.substr(at));
    at += width;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // %+v and %#v ask for the richer forms and are not the '+' and '#' flags.
      f.plusV_ = f.plus_, f.plus_ = false;
      f.sharpV_ = f.sharp_, f.sharp_ = false;
    }
    f.Format(args[argNum++], verb);
  }
  if (argNum < args.size()) {
    f.clearFlags();
    out += "%!(EXTRA ";
    for (size_t n = argNum; n < args.size(); ++n) {
      if (n > argNum) out += ", ";
      if (args[n].kind == Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out.append(args[n].TypeName());
      out += "=";
      f.Format(args[n], 'v');
    }
    out += ")";
  }
  return out;
}

std::string PrintList(std::span<const FormatArg> args, bool line) {
  std::string out;
  Formatter f(out);
  bool prevString = false;
  for (size_t n = 0; n < args.size(); ++n) {
    bool isString = args[n].kind == Kind::kString;
    if (n > 0 && (line || (!isString && !prevString))) out.push_back(' ');
    f.clearFlags();
    f.Format(args[n], 'v');
    prevString = isString;
  }
  if (line) out.push_back('\n');
  return out;
}

}  // namespace common
