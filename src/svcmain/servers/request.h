#pragma once
// What the node's servers read from a client before a method runs: the request's path and the
// route it names, the checks of "Host" and "Origin" that keep other sites' pages and rebound names
// away from the node, and the JSON-RPC request object of the RPC and WebSocket servers.
//
// None of these quote the client's input in an error: a request may carry an account secret.
//
// Thread safety: stateless.

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace svcmain::servers {

// The wire names the API server routes, one path each below "/v1/jsonrpc/".
extern const std::array<std::string_view, 20> kMethodNames;

// Methods whose parameters can hold an account secret: their parameters (and, on the API server,
// the query) are left out of every log line. Any other method's parameters, query or name are left
// out too when they hold a text shaped like a secret (chain::crypto::LooksSecret).
bool HoldsSecret(std::string_view method);

// Methods that read only the block store and the sync state, never the chain server, the
// configuration or another service that can keep a caller waiting: the servers run them on their
// network threads instead of handing them to a worker. Every other name, including one added to
// the dispatcher later, runs on a worker.
bool NeverWaits(std::string_view method);

// The path in its cleanest form: doubled slashes, "." and ".." steps removed, "/" when empty. A
// trailing slash is kept, so "/ws/" stays a path of its own rather than a redirect to "/ws".
std::string CleanPath(std::string_view path);

// The path and query of a request target ("/a?b=1" gives "/a" and "b=1").
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);

// An absolute-form request target ("http://host:port/a?b=1"), which HTTP/1.1 servers must accept
// beside the usual "/a?b=1": its authority ("host:port") and the target in its usual form
// ("/a?b=1";
// "/" for an empty path). Nothing for a target of another form or scheme.
struct AbsoluteTarget {
  std::string_view authority;
  std::string originForm;
};
std::optional<AbsoluteTarget> AbsoluteForm(std::string_view target);

// True when the "Host" header names this node: an IP literal, the listen address text or
// "localhost", in any letter case and with any port. A name a client resolved through someone
// else's DNS (a rebinding attack) is none of these.
bool HostAllowed(std::string_view host, std::string_view listenAddress);

// True when the request carries no "Origin" or one whose host (with port) equals "Host" under ASCII
// case folding. `hasOrigin` tells an absent header from an empty one, which is refused.
bool SameOrigin(bool hasOrigin, std::string_view origin, std::string_view host);

// True when a "Sec-WebSocket-Key" value is the base64 text of 16 bytes, as an opening handshake
// must carry: 22 characters of the base64 alphabet and "==".
bool WebSocketKey(std::string_view key);

// A JSON-RPC request object's members.
struct RpcRequest {
  std::string method;
  uint64_t id = 0;
  boost::json::array params;
};

// The first JSON value of `body` as an object; bytes after it are not read.
common::Result<boost::json::object> ParseObject(std::string_view body);

// The members of a request object. `methodOptional` (the WebSocket server) reads an absent or
// null "method" as the empty name, which no method has; the RPC server requires a text. "id" is a
// number whose fraction is dropped; a negative one, one not finite or one not below 2^64 is an
// error.
common::Result<RpcRequest> ReadRequest(const boost::json::object& request, bool methodOptional);

// The parameters as a log operand: the elements in square brackets, separated by blanks, texts
// bare and everything else as its JSON text.
std::string ParamsText(const boost::json::array& params);

// The head of an HTTP/1.1 response on a line that stays open, as the HTTP library writes it: the
// status line ("HTTP/1.1 404 Not Found"), "Content-Type", then "Location" and
// "Sec-WebSocket-Version" when not empty, "Content-Length" of a body of `bodySize` bytes, and the
// blank line; the body follows. Not for a status that carries no body (1xx, 204, 304).
std::string KeptResponseHead(int status, std::string_view reason, std::string_view contentType,
                             std::string_view location, std::string_view wsVersion,
                             size_t bodySize);

// The "/test" page of the WebSocket server, its address "ws://" + host + "/ws".
std::string TestPage(std::string_view host);

}  // namespace svcmain::servers
