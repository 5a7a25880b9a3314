#include "common/net/url.h"

#include <gtest/gtest.h>

#include <optional>

namespace common::net {
namespace {

TEST(ParseUrl, Parts) {
  struct Case {
    const char* text;
    const char* scheme;
    bool hasUser;
    const char* host;
    const char* port;
    const char* target;
    const char* hostPort;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:6006", "ws", false, "127.0.0.1", "6006", "/", "127.0.0.1:6006"},
      {"WSS://s1.example.net/a/b?x=1", "wss", false, "s1.example.net", "", "/a/b?x=1",
       "s1.example.net:443"},
      {"ws://u:p@h:1/", "ws", true, "h", "1", "/", "h:1"},
      {"ws://@h", "ws", true, "h", "", "/", "h:80"},
      {"ws://[::1]:7/p", "ws", false, "::1", "7", "/p", "[::1]:7"},
      {"localhost", "", false, "", "", "localhost", ":"},
      {"http://h", "http", false, "h", "", "/", "h:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->hasUser, c.hasUser);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    if (url->scheme.empty()) {
      EXPECT_EQ(url->path, c.target);
    } else {
      EXPECT_EQ(url->Target(), c.target);
      EXPECT_EQ(url->HostPort(), c.hostPort);
    }
  }
}

TEST(ParseUrl, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"ws://h:x1", R"(parse "ws://h:x1": invalid port ":x1" after host)"},
      {"ws://h/%zz", R"(parse "ws://h/%zz": invalid URL escape "%zz")"},
      {"ws://h/%4", R"(parse "ws://h/%4": invalid URL escape "%4")"},
      {"ws://h\n", R"(parse "ws://h\n": net/url: invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"ws://[::1", R"(parse "ws://[::1": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().Message(), c.error);
  }
}

// What the request line and the Host header name, and where the user information ends.
TEST(ParseUrl, TargetsHostHeadersAndUsers) {
  struct Case {
    const char* text;
    const char* user;
    const char* host;
    const char* target;  // the path alone when there is no scheme
    const char* hostPort;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:6006", "", "127.0.0.1", "/", "127.0.0.1:6006", "127.0.0.1:6006"},
      {"WSS://s1.example.net/a?x=1", "", "s1.example.net", "/a?x=1", "s1.example.net:443",
       "s1.example.net"},
      {"https://h/x", "", "h", "/x", "h:443", "h"},
      {"ws://[::1]/p", "", "::1", "/p", "[::1]:80", "[::1]"},
      {"ws://[::1]:7/p", "", "::1", "/p", "[::1]:7", "[::1]:7"},
      // The last '@' ends the user information: a password may hold one.
      {"ws://u:p@ss@h:1/", "u:p@ss", "h", "/", "h:1", "h:1"},
      // The fragment is no part of the request.
      {"ws://h/p?q=1#frag?x", "", "h", "/p?q=1", "h:80", "h"},
      {"ws://h#frag", "", "h", "/", "h:80", "h"},
      // With a scheme, a colon in the path is no scheme's.
      {"urn:a:b", "", "", "a:b", ":", ""},
      {"/p#frag", "", "", "/p", ":", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->scheme.empty() ? url->path : url->Target(), c.target);
    EXPECT_EQ(url->HostPort(), c.hostPort);
    EXPECT_EQ(url->HostHeader(), c.hostHeader);
  }
}

// Control characters anywhere, a port that is no number after a bracketed host, and a bad escape
// in any part that is decoded later: user, host, and a path with or without an authority.
TEST(ParseUrl, EveryPartIsChecked) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"ws://h/\x7f", R"(parse "ws://h/\x7f": net/url: invalid control character in URL)"},
      {"ws://h/\x1f", R"(parse "ws://h/\x1f": net/url: invalid control character in URL)"},
      {"ws://[::1]x", R"(parse "ws://[::1]x": invalid port "x" after host)"},
      {"ws://%zz@h/", R"(parse "ws://%zz@h/": invalid URL escape "%zz")"},
      {"ws://h%2/", R"(parse "ws://h%2/": invalid URL escape "%2")"},
      {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().Message(), c.error);
  }
}

TEST(Url, Unescape) {
  const struct {
    std::string_view part;
    bool plusIsBlank;
    std::optional<std::string> want;
  } cases[] = {
      {"a%20b%2Fc%2f", false, "a b/c/"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"%00x", false, std::string("\0x", 2)},
      {"", true, ""},
      {"%", false, std::nullopt},
      {"x%2", false, std::nullopt},
      {"%g0", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Unescape(c.part, c.plusIsBlank), c.want) << c.part;
}

// A part is often a view into a longer text: an escape cut short at the view's end is malformed,
// whatever the text holds after it.
TEST(Url, EscapesEndWithTheView) {
  const std::string_view text = "/a%4a";
  EXPECT_EQ(Unescape(text.substr(1, 3), false), std::nullopt);
  EXPECT_EQ(Unescape(text.substr(1, 4), false), "aJ");
  auto url = ParseUrl(text.substr(0, 4));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message(), R"(parse "/a%4": invalid URL escape "%4")");
  auto whole = ParseUrl(text);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->path, "/a%4a");
}

}  // namespace
}  // namespace common::net
