#pragma once
// The three reply shapes of the node's methods, their HTTP writers, and the API server's reader of
// a request's parameters.
//
//   success            {"id":ID,"jsonrpc":"2.0","result":VALUE,"status":"success"}
//   error with result  {"id":ID,"jsonrpc":"2.0","message":ERROR,"result":VALUE,"status":"error"}
//   error              {"id":ID,"jsonrpc":"2.0","result":ERROR,"status":"error"}
//
// Each is the project's compact JSON (keys in byte order, <>& escaped) followed by one newline; the
// WebSocket writers send the same text. Over HTTP every reply has status 200 and the content type
// "application/json; charset=UTF-8".
//
// Thread safety: stateless.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/ws.h"

namespace svcmain::methods {

std::string SuccessText(uint64_t id, const boost::json::value& value);
std::string ErrorWithResultText(uint64_t id, const common::Error& err,
                                const boost::json::value& value);
std::string ErrorText(uint64_t id, const common::Error& err);

void successResult(common::net::HttpResponse& response, uint64_t id,
                   const boost::json::value& value);
void errorWithResult(common::net::HttpResponse& response, uint64_t id, const common::Error& err,
                     const boost::json::value& value);
void errorResult(common::net::HttpResponse& response, uint64_t id, const common::Error& err);

// The request's parameter list: the first value of the query parameter "params" (URL-decoded) when
// it is not empty, else the member "params" of the body's first JSON value, which must be an
// object (bytes after that value are not read). Errors are logged at error level; they never quote
// the request, which may hold a secret.
common::Result<boost::json::array> getParamArray(const common::net::HttpRequest& request);

// The first value of `name` in a URL query ("a=1&b=2"), URL-decoded ('+' is a blank); nothing when
// absent. A malformed escape is an error.
common::Result<std::optional<std::string>> QueryValue(std::string_view rawQuery,
                                                      std::string_view name);

}  // namespace svcmain::methods
