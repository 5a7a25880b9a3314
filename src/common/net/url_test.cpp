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

}  // namespace
}  // namespace common::net
