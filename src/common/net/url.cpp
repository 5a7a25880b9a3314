/*
 * Splits a URL's text into the fields of a Url and rebuilds from them the forms a connection
 * needs. ParseUrl cuts from the outside in: fragment, scheme, query, path, then user, host and
 * port within the authority, so a delimiter inside one part is not taken for another's. Escapes in
 * the user, host and path are checked but stay encoded; Unescape decodes a part separately. The
 * port stays empty when the text gives none, which lets HostHeader leave it out while HostPort
 * fills in the scheme's default.
 */
#include "common/net/url.h"

#include "common/format.h"

namespace common::net {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::unexpected<Error> parseError(std::string_view text, std::string_view reason) {
  return Fail(Sprintf("parse %q: %s", text, reason));
}

// The first malformed %-escape of `part`, or "" when every escape is two hex digits.
std::string_view badEscape(std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // The bound is the view's own end, so a cut-off escape such as "%4" counts as malformed, and
    // substr then returns just those two characters.
    if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
      return part.substr(i, 3);
    }
    i += 2;
  }
  return {};
}

// The scheme's length when `text` starts with "scheme:", 0 when it has none; -1 when it starts
// with ':' (a scheme that is missing).
int schemeLength(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" has none and its colon is judged later as
      // part of a path.
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? -1 : static_cast<int>(i);
    return 0;
  }
  return 0;
}

}  // namespace

std::string Url::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "ws" || scheme == "http") return "80";
  if (scheme == "wss" || scheme == "https") return "443";
  return "";
}

std::string Url::Target() const {
  std::string target = path.empty() ? "/" : path;
  if (!rawQuery.empty()) target += "?" + rawQuery;
  return target;
}

std::string Url::HostPort() const {
  // The brackets keep the address's own colons apart from the one before the port: "::1" with port
  // 7 gives "[::1]:7".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + PortOrDefault();
}

bool Url::PortInRange() const {
  std::string p = PortOrDefault();
  if (p.empty()) return false;
  unsigned long n = 0;
  for (char c : p) {
    if (!isDigit(c)) return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps n below 655360 before the next check, so even a very long
    // port cannot overflow it.
    if (n > 65535) return false;
  }
  return true;
}

std::string Url::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast, UTF-8 text would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(text, "net/url: invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  int n = schemeLength(rest);
  if (n < 0) return parseError(text, "missing protocol scheme");
  for (char c : rest.substr(0, n)) url.scheme += static_cast<char>(isAlpha(c) ? c | 0x20 : c);
  if (n > 0) rest.remove_prefix(n + 1);

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("//")) {
    // No authority: a path. A relative path whose first segment holds a colon would read as a
    // scheme, so it is refused.
    if (url.scheme.empty()) {
      auto segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        return parseError(text, "first path segment in URL cannot contain colon");
      }
    }
    if (auto bad = badEscape(rest); !bad.empty()) {
      return parseError(text, Sprintf("invalid URL escape %q", bad));
    }
    url.path = rest;
    return url;
  }

  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (auto bad = badEscape(url.path); !bad.empty()) {
    return parseError(text, Sprintf("invalid URL escape %q", bad));
  }

  // The user must be removed before the port is looked for: in "u:p@h" the last colon belongs to
  // the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUser = true;
    url.user = authority.substr(0, at);
    if (auto bad = badEscape(url.user); !bad.empty()) {
      return parseError(text, Sprintf("invalid URL escape %q", bad));
    }
    authority.remove_prefix(at + 1);
  }

  std::string_view portPart;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
    // For "[::1]:7", close is 4, so three characters from index 1 give "::1", and ":7" is left for
    // the port check.
    url.host = authority.substr(1, close - 1);
    portPart = authority.substr(close + 1);
  } else {
    auto colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    portPart = colon == std::string_view::npos ? "" : authority.substr(colon);
  }
  if (!portPart.empty()) {
    // The port part still holds its leading colon, so text straight after a bracket, as in
    // "[::1]x", fails here. A lone ":" passes and leaves the port empty, as if none were given.
    bool valid = portPart[0] == ':';
    for (char c : portPart.substr(1)) valid = valid && isDigit(c);
    if (!valid) return parseError(text, Sprintf("invalid port %q after host", portPart));
    url.port = portPart.substr(1);
  }
  if (auto bad = badEscape(url.host); !bad.empty()) {
    return parseError(text, Sprintf("invalid URL escape %q", bad));
  }
  return url;
}

std::optional<std::string> Unescape(std::string_view part, bool plusIsBlank) {
  // Valid only for characters that passed isHex; setting bit 0x20 folds the letter's case, so 'F'
  // and 'f' both give 15.
  auto digit = [](char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The result is not scanned again, so "%252F" decodes
      // to "%2F", and an escaped '+' stays a plus even when plusIsBlank is set.
      out += static_cast<char>(digit(part[i + 1]) * 16 + digit(part[i + 2]));
      i += 2;
    } else {
      out += plusIsBlank && part[i] == '+' ? ' ' : part[i];
    }
  }
  return out;
}

}  // namespace common::net
