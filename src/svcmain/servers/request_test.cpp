/*
 * Runs the request helpers over tables that pair each input with the result wanted, so a new form
 * is covered by adding a row. Most checks are EXPECTs that print the input, which lets the
 * remaining rows run after a failure; an ASSERT stands where the next line needs the value.
 * KeptResponseHead is compared with what Beast writes for the same response rather than with fixed
 * text, and the test page is searched for pieces that must or must not be there.
 */
#include "svcmain/servers/request.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "common/json/json.h"

namespace svcmain::servers {
namespace {

// The rows cover both ways through CleanPath: those already clean, such as "/ws/", come back at
// once, and the others are rebuilt step by step. "/.hidden/..x/..." stays whole because only a
// step that is exactly "." or ".." is special.
TEST(CleanPath, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//", "/"},
      {"/ws", "/ws"},
      {"//ws", "/ws"},
      {"/v1//jsonrpc", "/v1/jsonrpc"},
      {"/v1/./jsonrpc", "/v1/jsonrpc"},
      {"/v1/x/../jsonrpc", "/v1/jsonrpc"},
      {"/../..", "/"},
      {"/ws/", "/ws/"},
      {"/v1/jsonrpc//", "/v1/jsonrpc/"},
      {"/a/./", "/a/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/.hidden/..x/...", "/.hidden/..x/..."},
      {"/a//", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// The listen address varies with the row, since it is itself an accepted name: "node.example:7545"
// passes only because "Node.Example" is listened on. "127.0.0.1.evil.example" shows that the whole
// name has to be an address, not just its start.
TEST(HostAllowed, Names) {
  struct Case {
    std::string host, listen;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:7545", "localhost", true},
      {"127.0.0.1", "localhost", true},
      {"10.1.2.3:80", "localhost", true},
      {"[::1]:7545", "localhost", true},
      {"[::1]", "localhost", true},
      {"::1", "localhost", true},
      {"localhost:7545", "0.0.0.0", true},
      {"LocalHost:1", "0.0.0.0", true},
      {"node.example:7545", "Node.Example", true},
      {"evil.example:7545", "localhost", false},
      {"evil.example", "localhost", false},
      {"", "localhost", false},
      {":7545", "localhost", false},
      {"localhost:x", "localhost", false},
      {"[evil.example]:1", "evil.example", false},
      {"[::1", "localhost", false},
      {"[::1]x", "localhost", false},
      {"[::1]:x", "localhost", false},
      {"127.0.0.1.evil.example", "localhost", false},
      {"localhost.evil.example", "localhost", false},
      // Every digit is a port's, and a bracketed name is an IPv6 literal or nothing.
      {"localhost:8090", "localhost", true},
      {"[127.0.0.1]:1", "localhost", false},
      // No name is no host, even beside a listen address given as none.
      {":1", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, c.listen), c.want) << c.host;
}

// Origins with a path, query, fragment or user part must still come down to host and port before
// they are compared.
TEST(SameOrigin, Rule) {
  struct Case {
    bool has;
    std::string origin, host;
    bool want;
  };
  // The first and the last row both have an empty origin; only the flag tells the absent header,
  // which passes, from the empty one, which does not.
  const Case cases[] = {
      {false, "", "127.0.0.1:7546", true},
      {true, "http://127.0.0.1:7546", "127.0.0.1:7546", true},
      {true, "http://LOCALHOST:7546", "localhost:7546", true},
      {true, "http://localhost:7546/page?x#y", "localhost:7546", true},
      {true, "http://user@localhost:7546", "localhost:7546", true},
      {true, "http://localhost:7546?x", "localhost:7546", true},
      {true, "http://localhost:7546#y", "localhost:7546", true},
      {true, "http://evil.example", "127.0.0.1:7546", false},
      {true, "http://localhost", "localhost:7546", false},
      {true, "http://localhost:7547", "localhost:7546", false},
      {true, "null", "localhost:7546", false},
      {true, "", "localhost:7546", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrigin(c.has, c.origin, c.host), c.want) << c.origin << " " << c.host;
  }
}

// The refused keys cover each condition: 23 and 25 characters, 24 without the "==" ending, and 24
// with the right ending but a character outside the alphabet, among them a blank, an inner '=' and
// the '-' and '_' of the URL variant of base64.
TEST(WebSocketKey, SixteenBytesInBase64) {
  const std::pair<std::string_view, bool> cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAA+/==", true},
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ=", false},
      {"dGhlIHNhbXBsZSBub25jZQ===", false},
      {"dGhlIHNhbXBsZSBub25jZQAA", false},
      {"!!!!!!!!!!!!!!!!!!!!!!==", false},
      {"dGhlIHNhbXBsZSBub25j Q==", false},
      {"dGhlIHNhbXBsZSBub25j=Q==", false},
      {"dGhlIHNhbXBsZSBub25j-_==", false},
  };
  for (auto [key, want] : cases) EXPECT_EQ(WebSocketKey(key), want) << key;
}

// Each text goes through ParseObject and then ReadRequest, as a body does in the RPC server.
TEST(ReadRequest, Members) {
  struct Case {
    std::string text;
    bool methodOptional;
    std::string wantError;  // empty: success
    // The defaults let the rows that expect an error leave out the id and the method.
    uint64_t wantId = 0;
    std::string wantMethod = "";
  };
  // The ids probe the upper edge: 18446744073709549568 is 2^64 - 2048, the largest double below
  // 2^64, and is taken, while 1.8446744073709552e19 is 2^64 as a double and is refused. With
  // "method" null, the same text succeeds or fails by `methodOptional` alone.
  const Case cases[] = {
      {R"({"id":7,"method":"m","params":[]})", false, "", 7, "m"},
      {R"({"id":7.9,"method":"m","params":[]})", false, "", 7, "m"},
      {R"({"id":18446744073709549568,"method":"m","params":[]})", false, "", 18446744073709549568u,
       "m"},
      {R"({"id":0,"params":[]})", true, "", 0, ""},
      {R"({"id":0,"params":[]})", false, "request: member \"method\" is null, not string"},
      {R"({"id":4,"method":null,"params":[]})", true, "", 4, ""},
      {R"({"id":4,"method":null,"params":[]})", false,
       "request: member \"method\" is null, not string"},
      {R"({"id":0,"method":[],"params":[]})", true,
       "request: member \"method\" is array, not string"},
      {R"({"id":0,"method":5,"params":[]})", true,
       "request: member \"method\" is number, not string"},
      {R"({"id":0,"method":"m"})", false, "request: member \"params\" is null, not array"},
      {R"({"id":0,"method":"m","params":{}})", false,
       "request: member \"params\" is object, not array"},
      {R"({"method":"m","params":[]})", false, "request: member \"id\" is null, not number"},
      {R"({"id":"1","method":"m","params":[]})", false,
       "request: member \"id\" is string, not number"},
      {R"({"id":-1,"method":"m","params":[]})", false,
       "request: \"id\" is not a whole number from 0 to 2^64-1"},
      {R"({"id":-0.5,"method":"m","params":[]})", false,
       "request: \"id\" is not a whole number from 0 to 2^64-1"},
      {R"({"id":1.8446744073709552e19,"method":"m","params":[]})", false,
       "request: \"id\" is not a whole number from 0 to 2^64-1"},
      {R"({"id":1e300,"method":"m","params":[]})", false,
       "request: \"id\" is not a whole number from 0 to 2^64-1"},
  };
  for (const Case& c : cases) {
    // The checks below do not all print the input, so the trace adds the row's text to a failure.
    SCOPED_TRACE(c.text);
    auto object = ParseObject(c.text);
    // An ASSERT, since the next line dereferences the result; a failure here ends the whole test
    // and not just the row.
    ASSERT_TRUE(object);
    auto got = ReadRequest(*object, c.methodOptional);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
      // A row that wants an error has no value to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->id, c.wantId);
    EXPECT_EQ(got->method, c.wantMethod);
  }
}

TEST(ParseObject, FirstValueOnly) {
  // What follows the first object is not valid JSON, so this passes only if the parser stops at
  // the closing brace.
  auto two = ParseObject(R"({"a":1} trailing {"b":)");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_TRUE(two->contains("a"));
  // A first value the node reads in full is taken however deep it nests and whatever text it
  // holds, with or without bytes after it.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  for (const std::string& first : {R"({"a":)" + deep + "}", std::string(R"({"a":"\ud800"})")}) {
    for (const std::string& after : {std::string(), std::string(" trailing")}) {
      auto got = ParseObject(first + after);
      ASSERT_TRUE(got) << first + after << ": " << got.error().Message();
      EXPECT_TRUE(got->contains("a"));
    }
  }
  // An empty body, an array, a string and an object cut off in the middle: two parse but are no
  // object, the other two do not parse at all.
  const std::string refused[] = {"", "[1]", "\"secret-seed\"", "{\"a\":\"secret-seed"};
  for (const std::string& text : refused) {
    auto got = ParseObject(text);
    ASSERT_FALSE(got) << text;
    // The two texts that hold "secret-seed" fail in different ways, one for its kind and one in
    // the parser, and neither message may quote it.
    EXPECT_EQ(got.error().Message().find("secret-seed"), std::string::npos);
  }
}

// Blanks separate the outer elements only; the inner array keeps its JSON comma. A text loses its
// quotes at the top level but keeps them inside an object, and null is shown as "<nil>".
TEST(ParamsText, Elements) {
  auto v = common::json::Parse(R"(["abc",1,true,null,{"k":"v"},[1,2]])");
  ASSERT_TRUE(v);
  EXPECT_EQ(ParamsText(v->get_array()), R"([abc 1 true <nil> {"k":"v"} [1,2]])");
  EXPECT_EQ(ParamsText({}), "[]");
}

// The bytes written for a kept line are the HTTP library's own for the same response.
TEST(KeptResponseHead, SameAsTheLibrary) {
  namespace http = boost::beast::http;
  struct Row {
    http::status status;
    std::string_view contentType, location, wsVersion, body;
  };
  // Between them the rows use each optional header, an empty body and a body with a zero byte.
  // That last one needs its length of 5 given, as a view made from the bare literal would end at
  // the zero after one byte.
  const Row rows[] = {
      {http::status::ok, "application/json; charset=UTF-8", "", "",
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":false,\"status\":\"success\"}\n"},
      {http::status::ok, "text/plain; charset=utf-8", "", "", "Welcome!"},
      {http::status::ok, "text/plain; charset=utf-8", "", "", ""},
      {http::status::moved_permanently, "text/plain; charset=utf-8", "/v1/jsonrpc?a=1", "",
       "Moved Permanently\n"},
      {http::status::bad_request, "text/plain; charset=utf-8", "", "13", "Bad Request"},
      {http::status::not_found, "text/plain; charset=utf-8", "", "", "404 page not found\n"},
      {http::status::internal_server_error, "text/plain; charset=utf-8", "", "",
       std::string_view("a\0b\r\n", 5)},
  };
  for (const Row& r : rows) {
    http::response<http::string_body> res(r.status, 11);
    // Beast writes the fields in the order they were set, so the order here has to be that of
    // KeptResponseHead.
    res.set(http::field::content_type, r.contentType);
    // Set only when not empty, because Beast would write a line for a field with an empty value,
    // which KeptResponseHead leaves out.
    if (!r.location.empty()) res.set(http::field::location, r.location);
    if (!r.wsVersion.empty()) res.set(http::field::sec_websocket_version, r.wsVersion);
    // HTTP/1.1 keeps a line open by default, so this adds no "Connection" field, and
    // KeptResponseHead writes none.
    res.keep_alive(true);
    res.body() = std::string(r.body);
    // Derives Content-Length from the body, so the body has to be set before it.
    res.prepare_payload();
    std::ostringstream library;
    library << res;
    // The function gives the head alone, so the body is appended before the comparison with
    // Beast's full text.
    EXPECT_EQ(KeptResponseHead(static_cast<int>(r.status), http::obsolete_reason(r.status),
                               r.contentType, r.location, r.wsVersion, r.body.size()) +
                  std::string(r.body),
              library.str());
  }
}

// The host carries mark-up that would end the script if it were put in as it stands.
TEST(TestPage, AddressIsScriptText) {
  std::string page = TestPage("127.0.0.1:1</script><b>x</b>");
  EXPECT_NE(page.find("ws://127.0.0.1:1"), std::string::npos);
  // The page's own closing script tag is followed by a line break and not by "<b>", so this search
  // can only find the host's text unescaped.
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find(R"({"id":0,"method":"ov_syncing","params":[]})"), std::string::npos);
  // A submit button would send the form and reload the page, losing the open connection.
  EXPECT_EQ(page.find("type=\"submit\""), std::string::npos);
}

}  // namespace
}  // namespace svcmain::servers
