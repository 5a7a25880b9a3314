/*
 * Checks the reply builders and the parameter reader through their public functions. The reply
 * tests compare against literal texts first, then against the marshalled form of an equivalent
 * object, so the direct writing and the object path have to agree. The reader's test runs a table
 * of requests, capturing stderr around each call to check both the returned error and its log
 * line.
 */
#include "svcmain/methods/reply.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json/json.h"
#include "common/strings.h"

namespace svcmain::methods {
namespace {

namespace json = boost::json;

TEST(Reply, GoldenTexts) {
  const common::Error err("no <such> & block");
  const json::value value = json::object{{"b", "<x>"}, {"a", 1}};
  // The object was built with "b" first, so this also shows that keys inside the value are sorted
  // and not just the reply's own members.
  EXPECT_EQ(SuccessText(7, value),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"a\":1,\"b\":\"\\u003cx\\u003e\"},"
            "\"status\":\"success\"}\n");
  // The largest 64-bit id has to come out digit for digit; a detour through a double would round
  // it.
  EXPECT_EQ(SuccessText(18446744073709551615u, nullptr),
            "{\"id\":18446744073709551615,\"jsonrpc\":\"2.0\",\"result\":null,"
            "\"status\":\"success\"}\n");
  EXPECT_EQ(ErrorWithResultText(0, err, json::array{"&"}),
            "{\"id\":0,\"jsonrpc\":\"2.0\",\"message\":\"no \\u003csuch\\u003e \\u0026 block\","
            "\"result\":[\"\\u0026\"],\"status\":\"error\"}\n");
  EXPECT_EQ(ErrorText(3, err),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":\"no \\u003csuch\\u003e \\u0026 block\","
            "\"status\":\"error\"}\n");

  // Over HTTP: the same texts, status 200 for errors too.
  struct Case {
    // The three writers take different arguments, so each case binds its own and leaves just the
    // response open. The lambdas refer to this test's locals and must not outlive them.
    std::function<void(common::net::HttpResponse&)> write;
    std::string want;
  };
  const Case cases[] = {
      {[&](auto& r) { successResult(r, 7, value); }, SuccessText(7, value)},
      {[&](auto& r) { errorWithResult(r, 0, err, json::array{"&"}); },
       ErrorWithResultText(0, err, json::array{"&"})},
      {[&](auto& r) { errorResult(r, 3, err); }, ErrorText(3, err)},
  };
  for (const Case& c : cases) {
    common::net::HttpResponse r;
    // Starting from 500 proves that the writer sets the status, rather than leaving a default that
    // happens to be 200.
    r.status = 500;
    c.write(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json; charset=UTF-8");
    EXPECT_EQ(r.body, c.want);
  }
}

// The replies are written without a reply object; each is the compact text of the object it
// stands for, and a result without a JSON form gives the error reply saying so.
TEST(Reply, SameTextAsTheReplyObject) {
  // Quotes, a newline and a byte that is not valid UTF-8 make the direct quoting of the message
  // agree with the marshaller where the two could most easily differ.
  const common::Error err("bad \"thing\"\n\xff");
  // The last object mixes upper and lower case keys: in byte order "Account" and "Flags" come
  // before "date" and "hash". It also holds a whole number stored as a double.
  const json::value values[] = {
      nullptr,
      false,
      3.5,
      "text with <escapes> & \"quotes\"\n\xe2\x80\xa8",
      json::array{1, "x", json::object{{"z", 1}, {"a", json::array{}}}},
      json::object{
          {"hash", "9A0C"}, {"Account", "o1"}, {"date", 736000000}, {"Flags", 2147483648.0}},
  };
  for (const json::value& v : values) {
    for (uint64_t id : {uint64_t{0}, uint64_t{42}, uint64_t{18446744073709551615u}}) {
      auto success = common::json::Marshal(
          json::object{{"id", id}, {"jsonrpc", "2.0"}, {"result", v}, {"status", "success"}});
      auto withResult = common::json::Marshal(json::object{{"id", id},
                                                           {"jsonrpc", "2.0"},
                                                           {"message", err.Message()},
                                                           {"result", v},
                                                           {"status", "error"}});
      auto error = common::json::Marshal(json::object{
          {"id", id}, {"jsonrpc", "2.0"}, {"result", err.Message()}, {"status", "error"}});
      // The results are dereferenced below, so a failed marshalling has to stop the test here.
      ASSERT_TRUE(success && withResult && error);
      EXPECT_EQ(SuccessText(id, v), *success + "\n");
      EXPECT_EQ(ErrorWithResultText(id, err, v), *withResult + "\n");
      EXPECT_EQ(ErrorText(id, err), *error + "\n");
    }
  }
  // The NaN sits behind a valid element, inside an array inside an object, so encoding fails at a
  // point where part of the value may already be written. None of that may show in the reply.
  const json::value nan = json::object{{"a", json::array{1, std::nan("")}}};
  const std::string notEncodable =
      "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":\"reply not encodable: json: unsupported value: "
      "NaN\",\"status\":\"error\"}\n";
  EXPECT_EQ(SuccessText(5, nan), notEncodable);
  // The same text as for the success reply: the message of `err` does not survive the fallback.
  EXPECT_EQ(ErrorWithResultText(5, err, nan), notEncodable);
}

// The line of `log` that is an error-level line ending in "] `message`", or "" when none is.
std::string_view errorLine(std::string_view log, std::string_view message) {
  for (std::string_view line : common::Split(log, '\n')) {
    // A line logged before the flags are read carries a prefix before its level letter.
    size_t level = 0;
    // In "ERROR: E..." the search finds ": E" at 5, so the level letter is at 7. With no match,
    // npos is capped to the size less 2, and adding 2 gives the size, which the next test rejects.
    // The prefix guarantees at least 7 characters, so the subtraction cannot wrap.
    if (line.starts_with("ERROR: ")) level = std::min(line.find(": E"), line.size() - 2) + 2;
    // Requiring "] " before the message means the line must end in the whole message, not in a
    // longer text that merely finishes the same way.
    if (level < line.size() && line[level] == 'E' && line.ends_with("] " + std::string(message))) {
      return line;
    }
  }
  return "";
}

TEST(GetParamArray, Requests) {
  struct Case {
    std::string name, target, body;
    std::string want;       // the list's compact JSON, or
    std::string wantError;  // the error's text
  };
  // The first rows settle which source and which pair is used, the later ones how each source
  // fails. In the first, "%5B%22a+b%22%2C5%5D" decodes to ["a b",5], the plus sign becoming a
  // blank. Rows with "secret-seed" plant a marker that must turn up in neither the error nor the
  // log.
  const Case cases[] = {
      {"query list", "/api?x=1&params=%5B%22a+b%22%2C5%5D", "", R"(["a b",5])", ""},
      {"first query value", "/api?params=[%22x%22,true]&params=[1]", "", R"(["x",true])", ""},
      {"fragment after the query", "/api?params=[1]#[2]", "", "[1]", ""},
      {"only the name itself", "/api?paramsx=[9]&xparams=[8]&params=[1]", "", "[1]", ""},
      {"escaped name", "/api?par%61ms=[1]", "", "[1]", ""},
      {"question mark in the value", "/api?params=[%22a?b%22]", "", R"(["a?b"])", ""},
      {"bare name is an empty first value", "/api?params&params=[1]", R"({"params":[2]})", "[2]",
       ""},
      {"query wins over body", "/api?params=[1]", R"({"params":[2]})", "[1]", ""},
      {"empty query falls to body", "/api?params=", R"({"params":[2]})", "[2]", ""},
      {"body object", "/api", R"({"jsonrpc":"2.0","params":["x",{"a":1}]})", R"(["x",{"a":1}])",
       ""},
      {"body with trailing bytes", "/api", "{\"params\":[3]}\n{garbage", "[3]", ""},
      {"deep body with trailing bytes", "/api",
       "{\"params\":[" + std::string(40, '[') + std::string(40, ']') + "]} x",
       "[" + std::string(40, '[') + std::string(40, ']') + "]", ""},
      {"lone surrogate with trailing bytes", "/api", R"({"params":["\ud800"]} x)",
       "[\"\xef\xbf\xbd\"]", ""},
      {"empty body", "/api", "", "", "body: json: "},
      {"body is a list", "/api", "[1,2]", "", "body: type error: the request is array, not object"},
      {"params not a list", "/api", R"({"params":"secret-seed"})", "",
       "body: type error: member \"params\" is string, not array"},
      {"params absent", "/api", R"({"method":"x"})", "",
       "body: type error: member \"params\" is null, not array"},
      {"query not a list", "/api?params=%7B%7D", "", "",
       "params: type error: the query's \"params\" is object, not array"},
      {"query not JSON", "/api?params=secret-seed", "", "", "params: json: "},
      {"bad escape", "/api?params=%zz", "", "", "params: invalid URL escape in the query"},
      {"broken body", "/api", "{\"params\":[\"secret-seed\"", "", "body: json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::net::HttpRequest req;
    // The reader looks at the target and the body alone; the method has no effect on the outcome.
    req.method = "POST";
    req.target = c.target;
    req.body = c.body;
    ::testing::internal::CaptureStderr();
    auto got = getParamArray(req);
    std::string log = ::testing::internal::GetCapturedStderr();
    // An empty `wantError` marks a row that must succeed, so a failing row has to name at least a
    // prefix.
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // A list that failed to marshal becomes "", which no succeeding row expects, so it cannot
      // pass unnoticed.
      EXPECT_EQ(common::json::Marshal(json::value(*got)).value_or(""), c.want);
    } else {
      ASSERT_FALSE(got);
      // Parser texts vary in their detail; the prefix names the source and never the input.
      EXPECT_EQ(got.error().Message().substr(0, c.wantError.size()), c.wantError);
      EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
      // The error is logged, at error level, and the log does not quote the request either.
      std::string_view line = errorLine(log, got.error().Message());
      // An empty line means that no error-level entry carried the message; the captured log is
      // then printed to show what was written.
      EXPECT_NE(line, "") << log;
      EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace svcmain::methods
