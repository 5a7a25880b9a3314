#pragma once
// JSONRPC, the RPC factory of the provider stack, and its request, filter and response records.
//
// Ids come from a counter per factory: the first request or filter gets 1, the next 2, and so on.
// Each provider owns its factory, so ids are unique per connection.
//
// A reply with an id carries the server's "status" and "type"; on "success" its result is the
// reply's "result" object, on any other status the whole reply (so "error", "error_code" and
// "error_message" stay readable there). A message without an id (or with a null one) is a stream
// message: id 0, status "success", type "response", and the whole message as result. Numbers of
// parsed messages are 64-bit floats.
//
// Thread safety: as for the interfaces in rpc.h; the id counter is atomic.

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rpcstack/rpc/rpc.h"

namespace rpcstack::rpc {

class JSONRPCRequest : public virtual Request {
 public:
  JSONRPCRequest(uint64_t id, std::string_view command, std::span<const boost::json::object> params,
                 bool isFilter);

  std::optional<boost::json::value> Get(std::string_view key) const override;
  uint64_t ID() const override;
  bool IsFilter() const override { return isFilter_.load(std::memory_order_relaxed); }
  void Set(std::string_view key, boost::json::value value) override;
  std::string String() const override;

  // What goes on the wire.
  const boost::json::object& Content() const { return content_; }

 protected:
  // Atomic because a filter's callback may stop it while the provider's tasks read it.
  std::atomic<bool> isFilter_;

 private:
  boost::json::object content_;
};

class JSONRPCFilter final : public JSONRPCRequest, public Filter {
 public:
  JSONRPCFilter(uint64_t id, std::string_view command, std::span<const boost::json::object> params)
      : JSONRPCRequest(id, command, params, true) {}

  void StopFilter() override { isFilter_.store(false, std::memory_order_relaxed); }
};

// The error member of a reply record; as an error its text is Message.
struct JSONRPCError {
  int64_t Code = 0;     // JSON "code"
  std::string Message;  // JSON "message"
};

class JSONRPCResponse final : public Response {
 public:
  std::optional<common::Error> Error() const override;
  std::optional<boost::json::value> Get(std::string_view key) const override;
  uint64_t ID() const override { return Identifier; }
  std::string String() const override;

  uint64_t Identifier = 0;          // JSON "id"
  boost::json::value Result;        // JSON "result"; null when there is none
  std::string Status;               // JSON "status"
  std::string Type;                 // JSON "type"
  std::optional<JSONRPCError> Err;  // JSON "error"; never set by parsing
};

class JSONRPC final : public RPC {
 public:
  std::string Name() const override { return "jsonrpc"; }
  std::shared_ptr<Filter> NewFilter(std::string_view command,
                                    std::span<const boost::json::object> params = {}) override;
  std::shared_ptr<Request> NewRequest(std::string_view command,
                                      std::span<const boost::json::object> params = {}) override;
  std::shared_ptr<Response> NewResponse(std::string_view bytes) override;

 private:
  uint64_t nextID() { return messageID_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::atomic<uint64_t> messageID_{0};
};

}  // namespace rpcstack::rpc
