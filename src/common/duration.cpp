#include "common/duration.h"

#include <cstdint>
#include <utility>

#include "common/format.h"

namespace common {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// The fraction of v / 10^prec: ".125", or nothing when it is zero; no trailing zeros. v becomes
// the integer part.
std::string fraction(uint64_t& v, int prec) {
  char digits[16];
  int end = 0;  // digits[0, end) are the fraction's digits, most significant first
  for (int n = prec - 1; n >= 0; --n) {
    digits[n] = static_cast<char>('0' + v % 10);
    if (end == 0 && digits[n] != '0') end = n + 1;
    v /= 10;
  }
  if (end == 0) return "";
  std::string text(".");
  return text.append(digits, static_cast<size_t>(end));
}

// Microseconds are written "us", or "µs" with the micro sign or with the Greek mu.
const std::pair<std::string_view, uint64_t> kUnits[] = {
    {"ns", 1},         {"us", 1'000},  {"\u00b5s", 1'000},  {"\u03bcs", 1'000},
    {"ms", 1'000'000}, {"s", kSecond}, {"m", 60 * kSecond}, {"h", 3600 * kSecond},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  bool negative = count < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (u == 0) return "0s";
  std::string text;
  if (u < kSecond) {
    // Below a second the unit shrinks so the integer part stays above zero: 1.2ms, 800ns.
    if (u < 1'000) {
      text = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      std::string frac = fraction(u, 3);
      text = std::to_string(u) + frac + "\u00b5s";
    } else {
      std::string frac = fraction(u, 6);
      text = std::to_string(u) + frac + "ms";
    }
  } else {
    std::string frac = fraction(u, 9);
    text = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      text = std::to_string(u % 60) + "m" + text;
      u /= 60;
      if (u > 0) text = std::to_string(u) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    // The integer part; more than 2^63 is invalid.
    uint64_t whole = 0;
    size_t n = 0;
    for (; n < s.size() && isDigit(s[n]); ++n) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[n] - '0');
      if (whole > kLimit) return invalid();
    }
    bool pre = n > 0;
    s.remove_prefix(n);
    // The fraction; digits beyond 63 bits of precision are read but not counted.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (n = 0; n < s.size() && isDigit(s[n]); ++n) {
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[n] - '0');
        scale *= 10;
      }
      post = n > 0;
      s.remove_prefix(n);
    }
    if (!pre && !post) return invalid();
    n = 0;
    while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
    if (n == 0) return Fail("time: missing unit in duration " + Quote(text));
    std::string_view unitText = s.substr(0, n);
    s.remove_prefix(n);
    uint64_t unit = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == unitText) unit = ns;
    }
    if (unit == 0) {
      return Fail("time: unknown unit " + Quote(unitText) + " in duration " + Quote(text));
    }
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // At most 3.6e12 (an hour in nanoseconds), so the conversion is exact enough and in range.
      whole +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    // Both are at most 2^63, so the sum can reach 2^64 and wrap: compare before adding.
    if (whole > kLimit - total) return invalid();
    total += whole;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace common
