/*
 * Builds the JSON reply texts of the API methods and reads a request's parameter list from its URL
 * query or body. Each text builder starts from the shared head, appends its other members to the
 * same string and closes with the status and a newline; the HTTP writers wrap that text in a
 * response. A result that cannot be marshalled sends the builder through a JSON object instead,
 * which ends as an error reply. The parameter reader tries the query first, then the body, and
 * logs a failure before returning it.
 */
#include "svcmain/methods/reply.h"

#include <optional>

#include "common/format.h"
#include "common/json/json.h"
#include "common/net/url.h"
#include "kronel/kronel.h"

namespace svcmain::methods {

namespace json = boost::json;

namespace {

constexpr std::string_view kContentType = "application/json; charset=UTF-8";

// The reply object as text with its newline. A value without a JSON form (NaN) cannot come from
// parsed input; should a method make one, the reply says so rather than going out malformed.
std::string text(json::object reply) {
  auto marshalled = common::json::Marshal(reply);
  if (!marshalled) {
    // The failure text takes the place of the value that would not encode, so the second attempt
    // holds just the id and strings. With "message" erased too, the reply has the plain error
    // shape whichever builder it came from.
    reply["result"] = common::Sprintf("reply not encodable: %s", marshalled.error());
    reply.erase("message");
    reply["status"] = "error";
    marshalled = common::json::Marshal(reply);
  }
  // Should the second attempt fail as well, the text is a lone newline.
  std::string out = marshalled.value_or(std::string());
  out += '\n';
  return out;
}

// `{"id":ID,"jsonrpc":"2.0",`, the start every reply shares.
std::string head(uint64_t id) {
  std::string out;
  out.reserve(1024);  // most replies fit; a small heap block costs the same as a tiny one
  out += R"({"id":)";
  out += std::to_string(id);
  out += R"(,"jsonrpc":"2.0",)";
  return out;
}

void write(common::net::HttpResponse& response, std::string body) {
  response.status = 200;
  response.contentType = std::string(kContentType);
  response.body = std::move(body);
}

// Puts a fixed text in place of the decoder's own error, so no piece of the query can reach the
// message.
common::Result<std::string> unescape(std::string_view s) {
  auto out = common::net::Unescape(s, true);
  if (!out) return common::Fail("invalid URL escape in the query");
  return std::move(*out);
}

common::Result<json::array> fail(const common::Error& err) {
  kronel::Error(err);
  return std::unexpected(err);
}

}  // namespace

// The replies are written straight into their text, members already in key order, without copying
// the result into a reply object first; a result without a JSON form takes the object path above.
std::string SuccessText(uint64_t id, const json::value& value) {
  std::string out = head(id);
  out += R"("result":)";
  // Whatever a failed attempt left in `out` is abandoned, as text() builds its own string.
  if (!common::json::MarshalTo(out, value)) {
    return text(
        json::object{{"id", id}, {"jsonrpc", "2.0"}, {"result", value}, {"status", "success"}});
  }
  out += ",\"status\":\"success\"}\n";
  return out;
}

std::string ErrorWithResultText(uint64_t id, const common::Error& err, const json::value& value) {
  std::string out = head(id);
  out += R"("message":)";
  common::json::AppendQuoted(out, err.Message());
  out += R"(,"result":)";
  if (!common::json::MarshalTo(out, value)) {
    // Here text() erases "message" again, so the reply names the encoding failure and not `err`.
    return text(json::object{{"id", id},
                             {"jsonrpc", "2.0"},
                             {"message", err.Message()},
                             {"result", value},
                             {"status", "error"}});
  }
  out += ",\"status\":\"error\"}\n";
  return out;
}

// With no value to carry, the error's text sits under "result", and a string needs no fallback
// path.
std::string ErrorText(uint64_t id, const common::Error& err) {
  std::string out = head(id);
  out += R"("result":)";
  common::json::AppendQuoted(out, err.Message());
  out += ",\"status\":\"error\"}\n";
  return out;
}

void successResult(common::net::HttpResponse& response, uint64_t id, const json::value& value) {
  write(response, SuccessText(id, value));
}

void errorWithResult(common::net::HttpResponse& response, uint64_t id, const common::Error& err,
                     const json::value& value) {
  write(response, ErrorWithResultText(id, err, value));
}

void errorResult(common::net::HttpResponse& response, uint64_t id, const common::Error& err) {
  write(response, ErrorText(id, err));
}

// Pairs are tried from left to right and keys are decoded before the comparison, so a malformed
// key ahead of the match fails the lookup. Values of other names, and everything after the match,
// stay undecoded. For `b` in "a=1&b=2", the first round leaves "b=2" and the second returns "2".
common::Result<std::optional<std::string>> QueryValue(std::string_view rawQuery,
                                                      std::string_view name) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // The test for npos is needed: npos + 1 wraps to 0, which would keep the whole query and loop
    // forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = TRY(unescape(pair.substr(0, eq)));
    if (key != name) continue;
    if (eq == std::string_view::npos) return std::optional<std::string>(std::string());
    return std::optional<std::string>(TRY(unescape(pair.substr(eq + 1))));
  }
  return std::optional<std::string>();
}

common::Result<json::array> getParamArray(const common::net::HttpRequest& request) {
  std::string_view target = request.target;
  size_t q = target.find('?');
  std::optional<std::string> query;
  if (q != std::string_view::npos) {
    std::string_view raw = target.substr(q + 1);
    // The cut comes before decoding, so an escaped "%23" inside a value is not taken for the start
    // of a fragment.
    raw = raw.substr(0, raw.find('#'));
    auto found = QueryValue(raw, "params");
    if (!found) return fail(found.error().Wrap("params"));
    query = std::move(*found);
  }
  json::array params;
  // A non-empty query value settles the source: if it is malformed the call fails, without trying
  // the body.
  if (query && !query->empty()) {
    auto v = common::json::Parse(*query);
    if (!v) return fail(v.error().Wrap("params"));
    if (!v->is_array()) {
      return fail(common::Error(
          common::Sprintf("params: type error: the query's \"params\" is %s, not array",
                          common::json::KindName(*v))));
    }
    params = std::move(v->get_array());
  } else {
    // The body's first value; what follows it is not read.
    auto v = common::json::ParseFirst(request.body);
    if (!v) return fail(v.error().Wrap("body"));
    if (!v->is_object()) {
      return fail(common::Error(common::Sprintf("body: type error: the request is %s, not object",
                                                common::json::KindName(*v))));
    }
    json::value* list = v->get_object().if_contains("params");
    // An absent member is a null pointer, so it is tested before the kind and reported as "null".
    if (list == nullptr || !list->is_array()) {
      return fail(common::Error(common::Sprintf(
          "body: type error: member \"params\" is %s, not array",
          list == nullptr ? std::string_view("null") : common::json::KindName(*list))));
    }
    params = std::move(list->get_array());
  }
  // Just the count is logged, since the parameters themselves may hold a secret.
  kronel::Debugln("params", params.size());
  return params;
}

}  // namespace svcmain::methods
