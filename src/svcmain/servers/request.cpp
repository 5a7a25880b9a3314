/*
 * These are plain functions over text and JSON that the servers call while they route a request.
 * Host and Origin are compared first, then the target is brought to its usual form, split and
 * compared with its clean path; the RPC server then passes the body through ParseObject to
 * ReadRequest. No call leaves anything behind for the next, so several threads may use them at
 * once. The string_views handed back are slices of the caller's text, which has to outlive them.
 * KeptResponseHead and TestPage work the other way and build text to send.
 */
#include "svcmain/servers/request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/format.h"
#include "common/json/json.h"

namespace svcmain::servers {

namespace json = boost::json;

// The API route compares the path's tail with each entry byte for byte. The size is spelled out:
// an entry removed without lowering the 20 would leave an empty view at the end, which the bare
// path "/v1/jsonrpc/" would match.
const std::array<std::string_view, 20> kMethodNames = {
    "ov_syncing",
    "ov_blockNumber",
    "ov_getBalance",
    "ov_getTransactionCount",
    "ov_balanceOf",
    "ov_accounts",
    "ov_account",
    "ov_getBlockByHash",
    "ov_getBlockByNumber",
    "ov_getBlockTransactionCountByHash",
    "ov_getBlockTransactionCountByNumber",
    "ov_getTransactionByHash",
    "ov_getTransactionReceipt",
    "ov_getTransactionByBlockHashAndIndex",
    "ov_getTransactionByBlockNumberAndIndex",
    "ov_sign",
    "ov_signTransaction",
    "ov_sendTransaction",
    "ov_sendRawTransaction",
    "ov_transfer",
};

// The match is exact and case-sensitive. A name not listed has its parameters logged unless they
// look like a secret, so a new method that takes one has to be added here.
bool HoldsSecret(std::string_view method) {
  return method == "ov_sign" || method == "ov_signTransaction" || method == "ov_sendTransaction" ||
         method == "ov_transfer";
}

// A method listed here runs on a network thread, so one that could block would hold up the other
// connections served by that thread.
bool NeverWaits(std::string_view method) {
  static constexpr std::string_view kStoreOnly[] = {
      "ov_syncing",
      "ov_getBlockByHash",
      "ov_getBlockByNumber",
      "ov_getBlockTransactionCountByHash",
      "ov_getBlockTransactionCountByNumber",
      "ov_getTransactionByHash",
      "ov_getTransactionReceipt",
      "ov_getTransactionByBlockHashAndIndex",
      "ov_getTransactionByBlockNumberAndIndex",
  };
  for (std::string_view m : kStoreOnly) {
    if (m == method) return true;
  }
  return false;
}

namespace {

// True when CleanPath would give `path` back: it starts with '/', and no step is empty (but for a
// trailing slash), "." or "..". Nearly every request's path is such.
bool alreadyClean(std::string_view path) {
  // An empty path is not clean, since CleanPath turns it into "/".
  if (path.empty() || path[0] != '/') return false;
  size_t i = 1;
  for (;;) {
    size_t slash = path.find('/', i);
    std::string_view step = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    if (step == "." || step == "..") return false;
    // This comes after the dot check and before the empty-step check: "/a/.." is already refused,
    // while "/ws/" ends in an empty last step and passes.
    if (slash == std::string_view::npos) return true;
    if (step.empty()) return false;  // "//"
    i = slash + 1;
  }
}

}  // namespace

// The steps form a stack of views into `path`: "/v1/x/../jsonrpc" pushes "v1" and "x", pops "x" at
// "..", then pushes "jsonrpc", giving "/v1/jsonrpc".
std::string CleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  std::vector<std::string_view> steps;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view step = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    // The index moves on before the checks below, whose `continue` would otherwise read the same
    // step for ever.
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      // A ".." with nothing left to remove is dropped, so "/../.." ends at "/".
      if (!steps.empty()) steps.pop_back();
      continue;
    }
    steps.push_back(step);
  }
  std::string out;
  for (std::string_view step : steps) {
    out += '/';
    out += step;
  }
  // Returning here also keeps an empty `path` away from back(), which is undefined on an empty
  // view.
  if (out.empty()) return "/";
  // Only the last byte counts: "/a/./" becomes "/a/", but "/a/." becomes "/a".
  if (path.back() == '/') out += '/';
  return out;
}

// The split is at the first '?', so "/a?b?c" gives "/a" and "b?c". Without one the query is empty,
// just as it is for "/a?".
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

namespace {

// Declared ahead of its definition because AbsoluteForm needs it.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace

std::optional<AbsoluteTarget> AbsoluteForm(std::string_view target) {
  size_t colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, colon);
  if (!equalFold(scheme, "http") && !equalFold(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  // With neither '/' nor '?' the search gives npos; min turns that into the size, so the substr
  // below yields an empty text instead of throwing.
  size_t end = std::min(rest.find_first_of("/?"), rest.size());
  AbsoluteTarget out{rest.substr(0, end), std::string(rest.substr(end))};
  if (out.originForm.empty() || out.originForm[0] == '?') out.originForm.insert(0, "/");
  return out;
}

namespace {

// Folds only A to Z, independent of the locale; other bytes must be equal as they are.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True for an empty text too, so a Host of "localhost:" passes as a name with an empty port.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// inet_pton needs a zero-terminated text, hence the copy; 16 bytes hold an IPv6 address, the
// larger of the two results.
bool isIpLiteral(std::string_view host, bool bracketed) {
  std::string text(host);
  unsigned char buf[16];
  if (bracketed) return inet_pton(AF_INET6, text.c_str(), buf) == 1;
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// Takes the port off first, then accepts the remaining name as an IP literal, as "localhost" or as
// the listen address.
bool HostAllowed(std::string_view host, std::string_view listenAddress) {
  std::string_view name;
  bool bracketed = false;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:7545" the bracket closes at index 4, so the name is the 3 characters "::1" and
    // the rest is ":7545".
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !allDigits(rest.substr(1)))) return false;
    bracketed = true;
  } else {
    size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      // A bare IPv6 literal has colons of its own and no port.
      if (!allDigits(port)) return isIpLiteral(host, false);
    }
  }
  // Without this, an empty name would equal an empty listen address at the end.
  if (name.empty()) return false;
  if (isIpLiteral(name, bracketed)) return true;
  // Brackets may hold an IPv6 literal only, so "[localhost]" is refused.
  if (bracketed) return false;
  return equalFold(name, "localhost") || equalFold(name, listenAddress);
}

bool SameOrigin(bool hasOrigin, std::string_view origin, std::string_view host) {
  if (!hasOrigin) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return equalFold(authority, host);
}

bool WebSocketKey(std::string_view key) {
  // 16 bytes are 128 bits, which take 22 characters of 6 bits and two of padding, 24 in all.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '/';
  });
}

common::Result<json::object> ParseObject(std::string_view body) {
  auto v = TRY(common::json::ParseFirst(body));
  if (!v.is_object()) {
    // The message names the kind of the value and not its content, which may hold a secret.
    return common::Fail(
        common::Sprintf("type error: the request is %s, not object", common::json::KindName(v)));
  }
  return std::move(v.get_object());
}

// The members are checked in the order "params", "id", "method", and the first that fails decides
// the error.
common::Result<RpcRequest> ReadRequest(const json::object& request, bool methodOptional) {
  RpcRequest out;
  // if_contains gives a null pointer for an absent member, which is reported as "null", like a
  // member that is null.
  auto kindOf = [](const json::value* v) {
    return v == nullptr ? std::string_view("null") : common::json::KindName(*v);
  };
  const json::value* params = request.if_contains("params");
  if (params == nullptr || !params->is_array()) {
    return common::Fail(
        common::Sprintf("request: member \"params\" is %s, not array", kindOf(params)));
  }
  const json::value* id = request.if_contains("id");
  if (id == nullptr || !id->is_number()) {
    return common::Fail(common::Sprintf("request: member \"id\" is %s, not number", kindOf(id)));
  }
  // The sign is checked before the conversion: -0.5 would become 0 once its fraction is dropped,
  // yet it is refused.
  bool negative =
      (id->is_int64() && id->get_int64() < 0) || (id->is_double() && id->get_double() < 0);
  std::optional<uint64_t> n = negative ? std::nullopt : common::json::ToUint64(*id);
  if (!n) {
    return common::Fail("request: \"id\" is not a whole number from 0 to 2^64-1");
  }
  out.id = *n;
  const json::value* method = request.if_contains("method");
  // A null member reads as an absent one, as everywhere the node reads a stored or sent object.
  if ((method == nullptr || method->is_null()) && methodOptional) {
    out.method.clear();
  } else if (method == nullptr || !method->is_string()) {
    return common::Fail(
        common::Sprintf("request: member \"method\" is %s, not string", kindOf(method)));
  } else {
    out.method = std::string(method->get_string());
  }
  // The array is copied, so the result does not depend on the parsed object and can move to a
  // worker.
  out.params = params->get_array();
  return out;
}

std::string ParamsText(const json::array& params) {
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    // The blank goes before each element but the first, so an empty array gives "[]".
    if (i > 0) out += ' ';
    out += common::json::PlainText(&params[i]);
  }
  out += ']';
  return out;
}

std::string KeptResponseHead(int status, std::string_view reason, std::string_view contentType,
                             std::string_view location, std::string_view wsVersion,
                             size_t bodySize) {
  std::string out;
  // Only a first guess that saves reallocations; a longer head still grows.
  out.reserve(128 + location.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nContent-Type: ";
  out += contentType;
  if (!location.empty()) {
    out += "\r\nLocation: ";
    out += location;
  }
  if (!wsVersion.empty()) {
    out += "\r\nSec-WebSocket-Version: ";
    out += wsVersion;
  }
  out += "\r\nContent-Length: ";
  // The connection stays open, so the client finds the end of the body by this count alone; it
  // must be the exact number of bytes sent after the head.
  out += std::to_string(bodySize);
  out += "\r\n\r\n";
  return out;
}

namespace {

// The page's one variable part is the address, put in as a JSON string literal whose <, > and &
// are escaped, so no Host header can end the script or start mark-up.
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>WebSocket test</title>
<script>
window.addEventListener("load", function () {
  var address = )";

// Starts with the semicolon that ends the `var address =` statement of kPageHead. In the script,
// `ws` doubles as the state: "Open" does nothing while it is set, "Send" and "Close" do nothing
// while it is null, and onclose resets it. Messages are shown through textContent, so mark-up in a
// reply stays text.
constexpr std::string_view kPageTail = R"(;
  var output = document.getElementById("output");
  var input = document.getElementById("input");
  var ws = null;
  function print(text) {
    var line = document.createElement("div");
    line.textContent = text;
    output.appendChild(line);
    output.scrollTop = output.scrollHeight;
  }
  document.getElementById("open").onclick = function () {
    if (ws) return false;
    ws = new WebSocket(address);
    ws.onopen = function () { print("OPEN"); };
    ws.onclose = function () { print("CLOSE"); ws = null; };
    ws.onmessage = function (event) { print("RESPONSE: " + event.data); };
    ws.onerror = function (event) { print("ERROR: " + event.data); };
    return false;
  };
  document.getElementById("send").onclick = function () {
    if (!ws) return false;
    print("SEND: " + input.value);
    ws.send(input.value);
    return false;
  };
  document.getElementById("close").onclick = function () {
    if (!ws) return false;
    ws.close();
    return false;
  };
});
</script>
</head>
<body>
<table>
<tr><td valign="top" width="50%">
<p>Click "Open" to create a connection to the server, "Send" to send a message to the server and
"Close" to close the connection. You can change the message and send multiple times.</p>
<form onsubmit="return false;">
<button type="button" id="open">Open</button>
<button type="button" id="close">Close</button>
<p><input id="input" type="text" size="60" value='{"id":0,"method":"ov_syncing","params":[]}'>
<button type="button" id="send">Send</button></p>
</form>
</td><td valign="top" width="50%">
<div id="output" style="max-height: 70vh; overflow-y: scroll;"></div>
</td></tr>
</table>
</body>
</html>
)";

}  // namespace

std::string TestPage(std::string_view host) {
  std::string page(kPageHead);
  // AppendQuoted adds the quotes itself, so the two halves of the page carry none around the
  // address.
  common::json::AppendQuoted(page, "ws://" + std::string(host) + "/ws");
  page += kPageTail;
  return page;
}

}  // namespace svcmain::servers
