#pragma once
// Network addresses as URLs: scheme://[user[:password]@]host[:port][/path][?query][#fragment].
//
// The scheme is lower-cased; the host keeps its case. An IPv6 host is written in brackets
// ("ws://[::1]:6006/"). Errors read as "parse \"TEXT\": REASON", REASON being one of
// "net/url: invalid control character in URL", "missing protocol scheme",
// "first path segment in URL cannot contain colon", "invalid port \":x\" after host",
// "invalid URL escape \"%zz\"" or "missing ']' in host". A text without "scheme:" parses as a
// bare path with an empty scheme; callers check the scheme they need.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::net {

struct Url {
  std::string scheme;    // lower case; "" when the text has none
  bool hasUser = false;  // the text names a user (with or without a password)
  std::string user;      // user information as written, password included
  std::string host;      // without brackets and port
  std::string port;      // "" when the text gives none
  std::string path;      // as written, "" or starting with '/'
  std::string rawQuery;  // after '?', without it

  // The port, or the scheme's default: 80 for ws and http, 443 for wss and https, else "".
  std::string PortOrDefault() const;
  // What an HTTP request line names: path (or "/") and "?query" when there is one.
  std::string Target() const;
  // host:port, with the host in brackets when it holds a ':'.
  std::string HostPort() const;
  // Whether PortOrDefault() is a port number (at most 65535). The resolver cuts a larger one to
  // 16 bits, so that ":89537" would reach port 24001: a dial refuses it instead.
  bool PortInRange() const;
  // What a request's Host header names: the host (in brackets when it holds a ':'), and ":port"
  // when the text gives a port.
  std::string HostHeader() const;
};

Result<Url> ParseUrl(std::string_view text);

// A URL part with its %-escapes decoded, and with '+' read as a blank when `plusIsBlank` (the
// form of a query). None when an escape is not '%' and two hex digits.
std::optional<std::string> Unescape(std::string_view part, bool plusIsBlank);

}  // namespace common::net
