#pragma once
// The message layer of the JSON-RPC provider stack: the requests sent to the chain server over a
// WebSocket and the responses made of each text message it sends back.
//
// A request is a JSON object holding "id" and "command" and whatever members its caller sets; a
// filter is a request whose callback also receives the server's stream messages (messages without
// an id). Every text message from the server becomes a Response: the reply to the request with its
// id, or, with id 0, a stream message or a message that could not be read.
//
// Thread safety: an RPC factory may be shared by any number of tasks. A request is not locked: its
// maker finishes its Set calls before handing it to a provider, whose tasks then only read it
// (String, ID, IsFilter). A response is read-only once made.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rpcstack::rpc {

class Request {
 public:
  virtual ~Request() = default;

  // The member under the lower-cased key; nothing when there is none.
  virtual std::optional<boost::json::value> Get(std::string_view key) const = 0;
  virtual uint64_t ID() const = 0;
  virtual bool IsFilter() const = 0;
  // Stores under the lower-cased key, replacing an earlier value; the key "id" is ignored, so the
  // id never changes.
  virtual void Set(std::string_view key, boost::json::value value) = 0;
  // The JSON text that goes on the wire: compact, members in key order, e.g.
  // {"command":"ledger_closed","id":7}. "" when a member has no JSON form (NaN, an infinity).
  virtual std::string String() const = 0;
};

class Filter : public virtual Request {
 public:
  // Makes the filter a plain request: IsFilter is false from then on.
  virtual void StopFilter() = 0;
};

class Response {
 public:
  virtual ~Response() = default;

  // The reply's error when one is set with a non-zero code; otherwise nothing.
  virtual std::optional<common::Error> Error() const = 0;
  // By lower-cased key: "id", "type", "status", "result" and "error" (as an object with "code"
  // and "message"); nothing for any other key and for an unset result or error.
  virtual std::optional<boost::json::value> Get(std::string_view key) const = 0;
  // 0 for a stream message and for a message that could not be read.
  virtual uint64_t ID() const = 0;
  // {"id":...,"result":...,"status":...,"type":...} with ,"error":{"code":...,"message":...}
  // before the closing brace when an error is set.
  virtual std::string String() const = 0;
};

class RPC {
 public:
  virtual ~RPC() = default;

  virtual std::string Name() const = 0;
  // A filter or request for `command` with the next id; the members of each parameter object are
  // copied in, in order (keys as they are, a later one replacing an earlier one of the same name,
  // "id" left out).
  virtual std::shared_ptr<Filter> NewFilter(std::string_view command,
                                            std::span<const boost::json::object> params = {}) = 0;
  virtual std::shared_ptr<Request> NewRequest(std::string_view command,
                                              std::span<const boost::json::object> params = {}) = 0;
  // The response that one text message of the server stands for. Never fails: a message that
  // cannot be read gives status "error", type "response", id 0 and no result.
  virtual std::shared_ptr<Response> NewResponse(std::string_view bytes) = 0;
};

}  // namespace rpcstack::rpc
