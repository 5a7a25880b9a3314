// JSON-RPC responses from the chain server, read from the bytes of one message.
// Properties: any bytes give a response (a message that could not be read has id 0); its text
// form and every member look-up end in a value.

#include "rpcstack/rpc/jsonrpc.h"

#include <boost/json/value.hpp>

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
  (void)response->ID();
  (void)response->String();
  for (std::string_view key : {"id", "type", "status", "result", "error", "other"}) {
    (void)response->Get(key);
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
