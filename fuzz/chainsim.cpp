// The chain-server simulator's decoders: scenario files, control actions (the body of a POST to
// /control) and HTTP JSON-RPC calls (the body of a POST to /) run on one simulator. The first
// input byte picks the decoder.
// Properties: each ends in a value or an error; a control action's reply is a JSON object; a call's
// reply is {"result":{...}} whose "status" is "success" or "error", and an error names its token,
// code and message. After every input the simulator's faults, refusal and validated range are set
// back, so each input meets the same simulator (a call changes nothing: a submission that could
// would need a valid signature).

#include <boost/json/value.hpp>

#include "chainsim/scenario.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/format.h"
#include "common/json/json.h"
#include "fuzz/fuzz.h"

namespace {

using common::Bytes;

enum Decoder : uint8_t { kScenario, kControl, kJsonRpc, kDecoders };

Bytes tagged(Decoder d, std::string_view text) {
  Bytes b{d};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

std::vector<Bytes> Seeds() {
  const char* rule = R"({"action":"delay","command":"ledger","nth":3,"times":1,"delay":"250ms"})";
  std::vector<Bytes> seeds = {
      tagged(kScenario, common::Sprintf(R"({"faults":[%s,{"action":"error","error":"lgrNotFound",)"
                                        R"("error_code":21,"error_message":"m","times":-1},)"
                                        R"({"action":"text","text":"{}"}],"wrong_parent_at":4,)"
                                        R"("validated_ledgers":"1-5","ledgers":9,"refuse":true})",
                                        rule)),
      tagged(kScenario, R"({"faults":[{"action":"stop_pings"},{"action":"binary","text":"x"}]})"),
      tagged(kControl, common::Sprintf(R"({"do":"fault",%s)", std::string(rule).substr(1))),
      tagged(kControl, R"({"do":"validated_ledgers","text":"2-3,5"})"),
      tagged(kControl, R"({"do":"send","type":"binary","text":"abc"})"),
      tagged(kControl, R"({"do":"close_ledger"})"),
      tagged(kControl, R"({"do":"refuse"})"),
      tagged(kControl, R"({"do":"drop"})"),
      tagged(kJsonRpc, R"({"method":"account_info","params":[{"account":"%s","ledger_index":2}]})"),
      tagged(kJsonRpc, R"({"method":"ledger","params":[{"ledger_index":"validated",)"
                       R"("transactions":true,"expand":true}]})"),
      tagged(kJsonRpc, R"({"method":"account_lines","params":[{"account":"%s","limit":1,)"
                       R"("marker":"00"}]})"),
      tagged(kJsonRpc, R"({"method":"tx","params":[{"transaction":"00"}]})"),
      tagged(kJsonRpc, R"({"method":"submit","params":[{"tx_blob":"1200"}]})"),
      tagged(kJsonRpc, R"({"method":"ledger_closed","params":[]})"),
  };
  // The accounts the simulator knows, so that mutations start from replies with rows.
  for (auto& seed : seeds) {
    std::string text(seed.begin() + 1, seed.end());
    if (text.find("%s") == std::string::npos) continue;
    seed = tagged(static_cast<Decoder>(seed[0]),
                  common::Sprintf(text, chainsim::AccountAddress(0).String()));
  }
  return seeds;
}

chainsim::Simulator& simulator() {
  static std::unique_ptr<chainsim::Simulator> sim = [] {
    auto started = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
    FUZZ_CHECK(started.has_value(), "start: %s", started.error().Message().c_str());
    return std::move(*started);
  }();
  return *sim;
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  std::string_view text = common::AsText(in.subspan(1));
  if (in[0] % kDecoders == kScenario) {
    (void)chainsim::ParseScenario(text);
    return;
  }
  chainsim::Simulator& sim = simulator();
  if (in[0] % kDecoders == kJsonRpc) {
    auto reply = sim.JsonRpc(text);
    if (!reply) return;
    auto doc = common::json::Parse(*reply);
    FUZZ_CHECK(doc.has_value() && doc->is_object(), "a reply that is no JSON object: %s",
               reply->c_str());
    const auto* result = doc->as_object().if_contains("result");
    FUZZ_CHECK(result != nullptr && result->is_object(), "a reply without a result: %s",
               reply->c_str());
    const auto* status = result->as_object().if_contains("status");
    FUZZ_CHECK(status != nullptr && status->is_string() &&
                   (status->as_string() == "success" || status->as_string() == "error"),
               "a reply without a status: %s", reply->c_str());
    if (status->as_string() == "error") {
      for (const char* key : {"error", "error_code", "error_message", "request"}) {
        FUZZ_CHECK(result->as_object().contains(key), "an error reply without %s: %s", key,
                   reply->c_str());
      }
    }
    return;
  }
  if (auto reply = sim.Control(text)) {
    auto doc = common::json::Parse(*reply);
    FUZZ_CHECK(doc.has_value() && doc->is_object(), "a reply that is no JSON object: %s",
               reply->c_str());
  }
  for (const char* reset :
       {R"({"do":"clear_faults"})", R"({"do":"accept"})", R"({"do":"validated_ledgers"})"}) {
    auto done = sim.Control(reset);
    FUZZ_CHECK(done.has_value(), "%s: %s", reset, done.error().Message().c_str());
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 2048);
