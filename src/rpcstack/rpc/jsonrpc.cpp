/*
 * Builds the JSON text of outgoing requests and turns incoming text into response records. The
 * factory numbers requests and filters from one shared counter, and the id placed in a request is
 * the one its reply carries back. Parsing returns a record in every case: text it cannot use
 * becomes one with status "error", id 0 and a null result.
 */
#include "rpcstack/rpc/jsonrpc.h"

#include <utility>

#include "common/json/json.h"

namespace rpcstack::rpc {
namespace {

// Keys are compared in ASCII lower case; the chain server's keys are all ASCII.
std::string lowerCase(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

boost::json::string_view jsonKey(std::string_view key) {
  return boost::json::string_view(key.data(), key.size());
}

// The value must hold a string, since get_string does not convert. The view points into it, so
// copy the characters before the value is moved from.
std::string_view text(const boost::json::value& v) {
  const auto& s = v.get_string();
  return std::string_view(s.data(), s.size());
}

// What a message that cannot be read stands for; callers read a result only on "success".
std::shared_ptr<Response> unreadable() {
  auto r = std::make_shared<JSONRPCResponse>();
  r->Status = "error";
  r->Type = "response";
  return r;
}

}  // namespace

// Parameters are applied in order, so a later object replaces an earlier one's equal key, and even
// "command" can be replaced. Their keys are stored as spelled, while Get and Set use lower case.
JSONRPCRequest::JSONRPCRequest(uint64_t id, std::string_view command,
                               std::span<const boost::json::object> params, bool isFilter)
    : isFilter_(isFilter) {
  content_["id"] = id;
  content_["command"] = jsonKey(command);
  for (const auto& param : params) {
    for (const auto& kv : param) {
      // The id is what matches the reply to its callback: a parameter may not replace it.
      if (kv.key() == "id") continue;
      content_[kv.key()] = kv.value();
    }
  }
}

std::optional<boost::json::value> JSONRPCRequest::Get(std::string_view key) const {
  const boost::json::value* v = content_.if_contains(lowerCase(key));
  if (v == nullptr) return std::nullopt;
  return *v;
}

uint64_t JSONRPCRequest::ID() const {
  // Set the id once, in the constructor, as an unsigned integer; Set cannot replace it.
  return content_.at("id").get_uint64();
}

void JSONRPCRequest::Set(std::string_view key, boost::json::value value) {
  std::string lower = lowerCase(key);
  if (lower == "id") return;
  content_[lower] = std::move(value);
}

// Marshal writes keys in sorted order, so id 1 with "ping" gives {"command":"ping","id":1}
// although the id was inserted first. A failed marshal gives an empty string.
std::string JSONRPCRequest::String() const {
  auto text = common::json::Marshal(content_);
  return text ? std::move(*text) : std::string();
}

// Code 0 counts as no error, whatever the message. A server's error reply shows in Status, not
// here.
std::optional<common::Error> JSONRPCResponse::Error() const {
  if (!Err || Err->Code == 0) return std::nullopt;
  return common::Error(Err->Message);
}

std::optional<boost::json::value> JSONRPCResponse::Get(std::string_view key) const {
  std::string lower = lowerCase(key);
  if (lower == "id") return boost::json::value(Identifier);
  if (lower == "type") return boost::json::value(jsonKey(Type));
  if (lower == "status") return boost::json::value(jsonKey(Status));
  if (lower == "result") {
    if (Result.is_null()) return std::nullopt;
    return Result;
  }
  if (lower == "error") {
    if (!Err) return std::nullopt;
    // Boost.JSON reads a list of string-led pairs as an object, not an array.
    return boost::json::value{{"code", Err->Code}, {"message", jsonKey(Err->Message)}};
  }
  return std::nullopt;
}

std::string JSONRPCResponse::String() const {
  // Members in record order, not key order; the result's own members are in key order.
  std::string out = "{\"id\":" + std::to_string(Identifier) + ",\"result\":";
  if (!common::json::MarshalTo(out, Result)) return "";
  out += ",\"status\":";
  (void)common::json::MarshalTo(out, boost::json::value(jsonKey(Status)));
  out += ",\"type\":";
  (void)common::json::MarshalTo(out, boost::json::value(jsonKey(Type)));
  // Written whenever Err is set, even with code 0, where Error() reports nothing.
  if (Err) {
    out += ",\"error\":{\"code\":" + std::to_string(Err->Code) + ",\"message\":";
    (void)common::json::MarshalTo(out, boost::json::value(jsonKey(Err->Message)));
    out += '}';
  }
  out += '}';
  return out;
}

std::shared_ptr<Filter> JSONRPC::NewFilter(std::string_view command,
                                           std::span<const boost::json::object> params) {
  return std::make_shared<JSONRPCFilter>(nextID(), command, params);
}

std::shared_ptr<Request> JSONRPC::NewRequest(std::string_view command,
                                             std::span<const boost::json::object> params) {
  return std::make_shared<JSONRPCRequest>(nextID(), command, params, false);
}

std::shared_ptr<Response> JSONRPC::NewResponse(std::string_view bytes) {
  auto parsed = common::json::Parse(bytes);
  if (!parsed || !parsed->is_object()) return unreadable();
  boost::json::object& message = parsed->get_object();

  auto r = std::make_shared<JSONRPCResponse>();
  const boost::json::value* id = message.if_contains("id");
  if (id == nullptr || id->is_null()) {
    r->Status = "success";
    r->Type = "response";
    // This empties the object that message and id refer to, so neither may be used afterwards.
    r->Result = std::move(*parsed);
    return r;
  }

  std::optional<uint64_t> identifier = common::json::ToUint64(*id);
  const boost::json::value* status = message.if_contains("status");
  const boost::json::value* type = message.if_contains("type");
  if (!identifier || status == nullptr || !status->is_string() || type == nullptr ||
      !type->is_string()) {
    return unreadable();
  }
  r->Identifier = *identifier;
  r->Status = text(*status);
  r->Type = text(*type);
  if (r->Status != "success") {
    // Identifier, Status and Type were copied out above, before this move. An "unknownCmd" reply
    // to id 2 keeps id 2, and its "error" text is read through Result.
    r->Result = std::move(*parsed);
    return r;
  }
  boost::json::value* result = message.if_contains("result");
  // A success without a result object yields a fresh record with id 0; the id already read is
  // dropped with r.
  if (result == nullptr || !result->is_object()) return unreadable();
  r->Result = std::move(*result);
  return r;
}

}  // namespace rpcstack::rpc
