#include "common/json/json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/format.h"

namespace common::json {
namespace {

// Deeper documents are refused rather than recursed into; chain-server replies nest a dozen deep.
constexpr size_t kMaxDepth = 512;

// Whether a JSON number that std::from_chars reported out of range is so because it is too small
// rather than too large: the decimal exponent of its leading nonzero digit is negative. (Out of
// range means below about 1e-324 or above about 1e308, so the sign of that exponent decides.)
bool belowSmallestFloat(std::string_view text) {
  size_t at = text[0] == '-' ? 1 : 0;
  int64_t lead = 0;  // decimal exponent of the leading nonzero digit, before the 'e' part
  bool found = false;
  int64_t intDigits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++intDigits) {
    if (!found && text[at] != '0') found = true, lead = -intDigits;
  }
  if (found) lead += intDigits - 1;
  if (at < text.size() && text[at] == '.') {
    ++at;
    for (int64_t k = 1; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++k) {
      if (!found && text[at] != '0') found = true, lead = -k;
    }
  }
  int64_t exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    // Saturates far beyond any float's range; the digit count of the text bounds `lead`.
    for (; at < text.size(); ++at)
      exponent = std::min<int64_t>(exponent * 10 + (text[at] - '0'), 1'000'000'000'000);
    if (negative) exponent = -exponent;
  }
  return found && lead + exponent < 0;
}

// Boost.JSON refuses a UTF-16 surrogate escape that is not half of a pair; JSON text may hold
// one, and it reads as U+FFFD. Returns a copy of `text` with each such escape (inside a string,
// the only place a backslash may stand) replaced by "\ufffd", or nothing when there is none.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  auto hexAt = [&](size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      char c = text[k];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return -1;
      v = v * 16 + digit;
    }
    return v;
  };
  std::optional<std::string> out;
  for (size_t at = 0; at < text.size(); ++at) {
    // Most texts hold few backslashes, if any: skip to the next one.
    const void* slash = std::memchr(text.data() + at, '\\', text.size() - at);
    if (slash == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(slash) - text.data());
    int unit = hexAt(at);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++at;  // the escaped character; a \uXXXX's digits hold no backslash
      continue;
    }
    int next = unit <= 0xDBFF ? hexAt(at + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      at += 11;  // a pair: both halves
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(at, 6, "\\ufffd");
    at += 5;
  }
  return out;
}

// Builds the document on a value stack, as the library's own parser does, except that numbers are
// read again from their text: the library's float reading is not always correctly rounded, and
// integers must become floats too.
struct FloatHandler {
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  FloatHandler() = default;
  // `temp` holds the stack of values under construction (it grows onto the heap beyond that).
  explicit FloatHandler(std::span<unsigned char> temp) : st({}, temp.data(), temp.size()) {}

  boost::json::value_stack st;
  std::string number;  // the text of the number being read, when it comes in parts
  bool build = true;   // false: only check the text (Validate), make no values

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t n, boost::json::error_code&) {
    if (build) st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t n, boost::json::error_code&) {
    if (build) st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    if (build) st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::json::error_code&) {
    if (build) st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    if (build) st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::json::error_code&) {
    if (build) st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code& ec) {
    return pushNumber(s, ec);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code& ec) {
    return pushNumber(s, ec);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    return pushNumber(s, ec);
  }
  bool on_bool(bool b, boost::json::error_code&) {
    if (build) st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    if (build) st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  bool pushNumber(boost::json::string_view last, boost::json::error_code& ec) {
    number.append(last.data(), last.size());
    double d = 0;
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), d);
    bool whole = end == number.data() + number.size();
    if (err == std::errc::result_out_of_range && whole && belowSmallestFloat(number)) {
      // Too small for even the smallest subnormal: the correctly rounded value is a zero.
      d = number[0] == '-' ? -0.0 : 0.0;
      err = std::errc();
    }
    whole = whole && err == std::errc();
    number.clear();
    if (!whole) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    if (build) st.push_double(d);
    return true;
  }
};

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  return opt;
}

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t c) {
  const char escape[] = {
      '\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

template <typename Int>
void appendInteger(std::string& out, Int v) {
  char digits[24];
  auto [end, err] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, static_cast<size_t>(end - digits));
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one. Overlong
// forms, surrogates and code points above U+10FFFF are invalid.
size_t utf8Length(std::string_view s, uint32_t& cp) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  size_t n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (n == 0 || c0 > 0xF4 || s.size() < n) return 0;
  cp = c0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The bytes a text cannot carry as they are: control characters, '"', '\\', the characters < > &
// and every byte from 0x80 (checked as UTF-8). Runs of other bytes are copied at once.
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

void appendString(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kNeedsCare[static_cast<uint8_t>(*p)]) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    auto c = static_cast<uint8_t>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and < > &
          appendUnicodeEscape(out, c);
      }
      ++p;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Length(std::string_view(p, static_cast<size_t>(end - p)), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, cp);
    } else {
      out.append(p, n);
    }
    p += n;
  }
  out += '"';
}

// Shortest round-trip digits; exponent form only for magnitudes below 1e-6 or from 1e21, with a
// one-digit negative exponent written without its leading zero ("1e-7", not "1e-07").
void appendFloat(std::string& out, double d) {
  double magnitude = std::fabs(d);
  // A whole number below 2^53 has exactly its integer digits as its shortest form; most numbers
  // in the node's documents (sequences, dates, indices, flags) are such.
  if (magnitude >= 1 && magnitude < 9007199254740992.0 && d == std::trunc(d)) {
    appendInteger(out, static_cast<int64_t>(d));
    return;
  }
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string text = FormatFloat(d, 'e', -1);
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    out += text;
    return;
  }
  out += FormatFloat(d, 'f', -1);
}

Status encode(std::string& out, const boost::json::value& v, bool strict);

// Members in ascending byte order of their keys.
Status encodeObject(std::string& out, const boost::json::object& obj, bool strict) {
  // Most objects are small: their order is kept on the stack.
  constexpr size_t kSmall = 32;
  const boost::json::key_value_pair* small[kSmall];
  std::vector<const boost::json::key_value_pair*> large;
  const boost::json::key_value_pair** members = small;
  if (obj.size() > kSmall) {
    large.resize(obj.size());
    members = large.data();
  }
  size_t n = 0;
  for (const auto& kv : obj) members[n++] = &kv;
  std::sort(members, members + n, [](auto* a, auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  out += '{';
  bool first = true;
  for (const auto* kv : std::span(members, n)) {
    if (!first) out += ',';
    first = false;
    appendString(out, std::string_view(kv->key()));
    out += ':';
    TRY(encode(out, kv->value(), strict));
  }
  out += '}';
  return Ok();
}

// strict: NaN and infinities fail; otherwise they are written in their float text (for logs).
Status encode(std::string& out, const boost::json::value& v, bool strict) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return Ok();
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return Ok();
    case boost::json::kind::int64:
      appendInteger(out, v.get_int64());
      return Ok();
    case boost::json::kind::uint64:
      appendInteger(out, v.get_uint64());
      return Ok();
    case boost::json::kind::double_: {
      double d = v.get_double();
      if (!std::isfinite(d)) {
        if (strict) return Fail("json: unsupported value: " + FormatFloat(d));
        out += FormatFloat(d);
        return Ok();
      }
      appendFloat(out, d);
      return Ok();
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      appendString(out, std::string_view(s.data(), s.size()));
      return Ok();
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& elem : v.get_array()) {
        if (!first) out += ',';
        first = false;
        TRY(encode(out, elem, strict));
      }
      out += ']';
      return Ok();
    }
    case boost::json::kind::object:
      return encodeObject(out, v.get_object(), strict);
  }
  return Ok();
}

}  // namespace

namespace {

// Indented's body: `v` at `depth` levels in, its first line not padded (its caller has).
void appendIndented(std::string& out, const boost::json::value& v, std::string_view unit,
                    KeyOrder order, int depth) {
  auto pad = [&](int d) {
    for (int i = 0; i < d; ++i) out += unit;
  };
  if (v.is_object() && !v.get_object().empty()) {
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : v.get_object()) members.push_back(&kv);
    if (order == KeyOrder::kSorted) {
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
    }
    out += "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
      pad(depth + 1);
      out += boost::json::serialize(boost::json::value(members[i]->key()));
      out += ": ";
      appendIndented(out, members[i]->value(), unit, order, depth + 1);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    pad(depth);
    out += "}";
  } else if (v.is_array() && !v.get_array().empty()) {
    const auto& a = v.get_array();
    out += "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      pad(depth + 1);
      appendIndented(out, a[i], unit, order, depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    pad(depth);
    out += "]";
  } else {
    out += boost::json::serialize(v);
  }
}

// The first value of `text`; with `whole`, an error when anything but whitespace follows it.
Result<boost::json::value> parseFirst(std::string_view text, bool whole) {
  // A lone surrogate's escape is mended in place, so positions in the text stay as they were.
  std::optional<std::string> mended = replaceLoneSurrogates(text);
  if (mended) text = *mended;
  // Room for a few hundred values under construction, so most documents build without a heap stack.
  alignas(std::max_align_t) unsigned char temp[4096];
  boost::json::basic_parser<FloatHandler> parser(parseOptions(), std::span<unsigned char>(temp));
  boost::json::error_code ec;
  size_t used = 0;
  try {
    parser.handler().st.reset();
    used = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    // Only an allocation failure can throw here.
    return Fail(std::string("json: ") + e.what());
  }
  if (!ec && whole && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail("json: " + ec.message());
  return parser.handler().st.release();
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  return parseFirst(text, true);
}

Result<boost::json::value> ParseFirst(std::string_view text) {
  return parseFirst(text, false);
}

Status Validate(std::string_view text) {
  std::optional<std::string> mended = replaceLoneSurrogates(text);
  if (mended) text = *mended;
  boost::json::basic_parser<FloatHandler> parser(parseOptions());
  parser.handler().build = false;
  boost::json::error_code ec;
  size_t used = 0;
  try {
    used = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail("json: " + ec.message());
  return Ok();
}

Result<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' &&
      quoted.find('\\') == std::string_view::npos) {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    bool plain = std::all_of(inner.begin(), inner.end(), [](char c) {
      return c != '"' && static_cast<unsigned char>(c) >= 0x20 &&
             static_cast<unsigned char>(c) < 0x80;
    });
    if (plain) return std::string(inner);
  }
  boost::json::value v = TRY(Parse(quoted));
  if (!v.is_string()) return Fail("json: not a string: " + std::string(KindName(v)));
  return std::string(v.get_string());
}

void AppendQuoted(std::string& out, std::string_view text) {
  appendString(out, text);
}

Status MarshalTo(std::string& out, const boost::json::value& v) {
  return encode(out, v, true);
}

Result<std::string> Marshal(const boost::json::value& v) {
  std::string out;
  TRY(encode(out, v, true));
  return out;
}

Result<std::string> Marshal(const boost::json::object& obj) {
  std::string out;
  TRY(encodeObject(out, obj, true));
  return out;
}

std::optional<uint64_t> ToUint64(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::uint64:
      return v.get_uint64();
    case boost::json::kind::int64:
      if (v.get_int64() < 0) return std::nullopt;
      return static_cast<uint64_t>(v.get_int64());
    case boost::json::kind::double_: {
      // The cast is defined only when the truncated value fits: (-1, 2^64). NaN fails both tests.
      double d = v.get_double();
      if (!(d > -1.0 && d < 18446744073709551616.0)) return std::nullopt;
      return static_cast<uint64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> ToInt64(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v.get_uint64());
    case boost::json::kind::double_: {
      // -2^63 is a double; no double lies strictly between -2^63 - 1 and -2^63.
      double d = v.get_double();
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "unknown";
}

std::string PlainText(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  switch (v->kind()) {
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::double_:
      return FormatFloat(v->get_double());
    default: {
      std::string out;
      (void)encode(out, *v, false);
      return out;
    }
  }
}

std::string Indented(const boost::json::value& v, std::string_view unit, KeyOrder order) {
  std::string out;
  appendIndented(out, v, unit, order, 0);
  return out;
}

}  // namespace common::json
