/*
 * Turns the text of a literal into its value: an unsigned integer, a double or the bytes of a
 * quoted string. The three conversions are independent and keep no state between calls; each takes
 * the whole literal and returns either a value or an error. Number errors repeat the text and tell
 * bad syntax from a value out of range, while quoted text has a single error for every failure.
 */
#include "zb/lexer/literals.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "zb/lexer/source.h"

namespace zb::lexer {
namespace {

common::Error syntaxError(std::string_view text) {
  return common::Error(common::Sprintf("parsing %q: invalid syntax", text));
}

common::Error rangeError(std::string_view text) {
  return common::Error(common::Sprintf("parsing %q: value out of range", text));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly n hexadecimal digits at s[i..].
bool readHex(std::string_view s, size_t& i, int n, uint32_t& v) {
  // Callers keep i at or below s.size(), so the subtraction cannot wrap.
  if (s.size() - i < size_t(n)) return false;
  v = 0;
  for (int k = 0; k < n; k++) {
    int d = hexValue(s[i + size_t(k)]);
    if (d < 0) return false;
    v = v * 16 + uint32_t(d);
  }
  i += size_t(n);
  return true;
}

// Appends the meaning of the escape at s[i] (just past the backslash) and advances past it.
bool unescape(std::string_view s, size_t& i, char quote, std::string& out) {
  if (i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      // Only the enclosing quote may be escaped: \" fails between single quotes, and \' between
      // double quotes.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x': {
      uint32_t v;
      if (!readHex(s, i, 2, v)) return false;
      out += char(v);
      return true;
    }
    case 'u':
    case 'U': {
      uint32_t v;
      if (!readHex(s, i, c == 'u' ? 4 : 8, v)) return false;
      // Eight digits can exceed the int32_t range, so this must come before the cast below.
      if (v > 0x10FFFF) return false;
      AppendUTF8(out, int32_t(v));  // a surrogate becomes U+FFFD
      return true;
    }
    default:
      break;
  }
  if (c < '0' || c > '7') return false;
  uint32_t v = uint32_t(c - '0');
  // An octal escape has exactly three digits: \351 is 3*64 + 5*8 + 1 = 233, while \400 is 256 and
  // fails the check below.
  for (int k = 0; k < 2; k++) {
    if (i >= s.size() || s[i] < '0' || s[i] > '7') return false;
    v = v * 8 + uint32_t(s[i++] - '0');
  }
  if (v > 255) return false;
  out += char(v);
  return true;
}

}  // namespace

common::Result<uint64_t> ParseUintLiteral(std::string_view text) {
  std::string_view digits = text;
  unsigned base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() >= 1 && digits[0] == '0') {
    // The leading zero stays among the digits, so "0" alone is 0, "012" is 10 and "08" is a syntax
    // error.
    base = 8;
  }
  if (digits.empty()) return std::unexpected(syntaxError(text));
  uint64_t v = 0;
  for (char c : digits) {
    int d = hexValue(c);
    if (d < 0 || unsigned(d) >= base) return std::unexpected(syntaxError(text));
    // Tested before multiplying, which would wrap. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and d = 6; the limit is 1844674407370955160, so it fails. A final 5
    // raises the limit to v and passes.
    if (v > (UINT64_MAX - uint64_t(d)) / base) return std::unexpected(rangeError(text));
    v = v * base + uint64_t(d);
  }
  return v;
}

common::Result<double> ParseFloatLiteral(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size()) return v;
  // Trailing characters make even an out-of-range number a syntax error.
  if (ec != std::errc::result_out_of_range || end != text.data() + text.size()) {
    return std::unexpected(syntaxError(text));
  }
  // from_chars reports underflow as out of range too; only overflow is one here. strtod gives
  // the correctly rounded tiny value (the process keeps the "C" locale).
  std::string copy(text);
  errno = 0;
  v = std::strtod(copy.c_str(), nullptr);
  // "1e999" becomes infinity and fails; "1e-999" becomes 0 and is accepted.
  if (std::isinf(v)) return std::unexpected(rangeError(text));
  return v;
}

common::Result<std::string> Unquote(std::string_view quoted) {
  auto fail = [] { return std::unexpected(common::Error("invalid syntax")); };
  // A lone quote would otherwise match itself as both ends.
  if (quoted.size() < 2) return fail();
  char quote = quoted.front();
  if (quoted.back() != quote) return fail();
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return fail();
    for (char c : body) {
      // Raw strings keep backslashes as they are but lose carriage returns, so "\r\n" becomes
      // "\n".
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return fail();
  if (body.find('\n') != std::string_view::npos) return fail();
  size_t i = 0;
  while (i < body.size()) {
    if (quote == '\'' && i > 0) return fail();  // a second character
    char c = body[i];
    if (c == quote) return fail();
    if (c == '\\') {
      i++;
      if (!unescape(body, i, quote, out)) return fail();
      continue;
    }
    auto [r, n] = DecodeUTF8(body.substr(i));
    AppendUTF8(out, r);
    i += size_t(n);
  }
  // An empty body skips the loop; it is valid between double quotes only.
  if (quote == '\'' && out.empty()) return fail();
  return out;
}

}  // namespace zb::lexer
