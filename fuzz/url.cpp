// Network addresses: ParseUrl over any text.
// Properties: the parse ends in a value or an error; no part of a parsed address holds a control
// character; an address with a scheme and an authority, written back from its parts, parses to the
// same parts.

#include "common/net/url.h"

#include <algorithm>
#include <string>

#include "fuzz/fuzz.h"

namespace {

using common::Bytes;

std::vector<Bytes> Seeds() {
  const char* texts[] = {
      "ws://127.0.0.1:6006",
      "WSS://s1.example.net/a/b?x=1#frag",
      "ws://u:p@h:1/",
      "ws://@h",
      "ws://[::1]:7/p?q",
      "localhost",
      "http://h/%41%zz",
      "ws://[::1",
      "ws://h:x/",
      "1ws://h",
      "a:b/c",
      "ws://h/\x7f",
      "https://a%40b@[fe80::1%25en0]:443/x%2Fy?a=b&c=%20",
  };
  std::vector<Bytes> out;
  for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
  return out;
}

bool hasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7f; });
}

std::string written(const common::net::Url& u) {
  std::string text = u.scheme + "://";
  if (u.hasUser) text += u.user + "@";
  // A host read in brackets holds no ']' and is written in them again. Any other host is written
  // bare; when it holds a ':' its port follows a ':' even when empty, since the port is what
  // follows the last ':'.
  if (u.host.starts_with('[')) {
    text += "[" + u.host + "]";
    if (!u.port.empty()) text += ":" + u.port;
  } else {
    text += u.host;
    if (!u.port.empty() || u.host.find(':') != std::string::npos) text += ":" + u.port;
  }
  text += u.path;
  if (!u.rawQuery.empty()) text += "?" + u.rawQuery;
  return text;
}

void Run(fuzz::Input in) {
  auto url = common::net::ParseUrl(common::AsText(in));
  if (!url) return;
  for (const std::string* part :
       {&url->scheme, &url->user, &url->host, &url->port, &url->path, &url->rawQuery}) {
    FUZZ_CHECK(!hasControl(*part), "a control character in a part: %s", part->c_str());
  }
  (void)url->PortOrDefault();
  (void)url->Target();
  (void)url->HostPort();
  // Only an address with an authority ("scheme://...") has a written form to compare: "ws:x" is
  // a scheme and an opaque path.
  if (url->scheme.empty() || !(url->path.empty() || url->path.starts_with('/'))) return;
  std::string text = written(*url);
  auto again = common::net::ParseUrl(text);
  FUZZ_CHECK(again.has_value(), "the written address %s does not parse: %s", text.c_str(),
             again ? "" : again.error().Message().c_str());
  FUZZ_CHECK(again->scheme == url->scheme && again->hasUser == url->hasUser &&
                 again->user == url->user && again->host == url->host && again->port == url->port &&
                 again->path == url->path && again->rawQuery == url->rawQuery,
             "the written address %s parses to other parts", text.c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 1024);
