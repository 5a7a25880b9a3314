// JSON-RPC responses from the chain server, read from the bytes of one message.
// Properties: any bytes give a response (a message that could not be read has id 0 and no
// result); a successful one has an object as its result; its text form is a JSON object that holds
// the same id and result; every member look-up ends in a value.

#include "rpcstack/rpc/jsonrpc.h"

#include <boost/json/value.hpp>

#include "common/json/json.h"
#include "fuzz/fuzz.h"

namespace {

using common::Bytes;

std::vector<Bytes> Seeds() {
  std::vector<std::string> texts = {
      R"({"id":1,"result":{"ledger_index":5},"status":"success","type":"response"})",
      R"({"id":2,"error":"actNotFound","error_code":19,"error_message":"Account not found.","status":"error","type":"response"})",
      R"({"type":"ledgerClosed","ledger_index":7,"ledger_hash":"4109C6F2045FC7EF"})",
      R"({"jsonrpc":"2.0","id":3,"result":[1,2,3]})",
  };
  std::vector<Bytes> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}

void Run(fuzz::Input in) {
  rpcstack::rpc::JSONRPC rpc;
  auto response = rpc.NewResponse(common::AsText(in));
  FUZZ_CHECK(response != nullptr, "no response object");
  (void)response->Error();
  auto result = response->Get("result");
  if (response->Get("status") == boost::json::value("success")) {
    FUZZ_CHECK(result && result->is_object(), "a successful response without a result object");
  }
  FUZZ_CHECK(result || response->ID() == 0, "id %llu without a result",
             static_cast<unsigned long long>(response->ID()));
  auto text = common::json::Parse(response->String());
  FUZZ_CHECK(text && text->is_object(), "the text form is no JSON object");
  const boost::json::object& o = text->as_object();
  FUZZ_CHECK(o.contains("id") && common::json::ToUint64(o.at("id")) == response->ID(),
             "the text form holds another id");
  FUZZ_CHECK(o.contains("result") && o.at("result") == (result ? *result : boost::json::value()),
             "the text form holds another result");
  for (std::string_view key : {"id", "type", "status", "result", "error", "other"}) {
    (void)response->Get(key);
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
