#include "chainsim/sim.h"

#include "common/format.h"
#include "common/json/json.h"

namespace chainsim {
namespace {

const CommandError kLedgerNotFound{"lgrNotFound", 21, "ledgerNotFound"};
const CommandError kInvalidParams{"invalidParams", 31, "Invalid parameters."};

}  // namespace

common::Result<std::unique_ptr<Simulator>> Simulator::Start(Options options, Scenario scenario) {
  ChainOptions chainOptions;
  chainOptions.wrongParentAt = scenario.wrongParentAt;
  if (scenario.ledgers) chainOptions.ledgers = *scenario.ledgers;
  std::unique_ptr<Simulator> sim(new Simulator(chainOptions));
  sim->server_ = TRY(Server::Start(std::move(options)));
  sim->chain_.ScriptValidatedLedgers(scenario.validatedLedgers);
  for (auto& f : scenario.faults) sim->server_->AddFault(std::move(f));
  sim->server_->Refuse(scenario.refuse);
  sim->registerCommands();
  Simulator* p = sim.get();
  sim->server_->HandleHttp("/control", [p](std::string_view body) { return p->Control(body); });
  return sim;
}

void Simulator::registerCommands() {
  Server* srv = server_.get();
  Chain* chain = &chain_;
  srv->Handle("ledger_closed", [chain](const RequestContext&) -> Outcome {
    auto l = chain->ByIndex(chain->Latest());
    if (!l) return kLedgerNotFound;
    return boost::json::object{{"ledger_hash", l->Hash.String()},
                               {"ledger_index", l->LedgerSequence}};
  });

  srv->Handle("ledger", [chain](const RequestContext& ctx) -> Outcome {
    std::optional<chain::data::Ledger> l;
    if (auto* hash = ctx.request.if_contains("ledger_hash")) {
      if (!hash->is_string()) return kInvalidParams;
      auto h = chain::data::NewHash256(std::string_view(hash->as_string()));
      if (!h) return CommandError{"invalidParams", 31, "ledgerHashMalformed"};
      l = chain->ByHash(*h);
    } else if (auto* index = ctx.request.if_contains("ledger_index")) {
      if (index->is_string()) {
        std::string_view name(index->as_string());
        if (name != "validated" && name != "closed" && name != "current") {
          return CommandError{"invalidParams", 31, "ledgerIndexMalformed"};
        }
        l = chain->ByIndex(chain->Latest());
      } else {
        auto n = common::json::ToUint64(*index);
        if (!n || *n > UINT32_MAX) return CommandError{"invalidParams", 31, "ledgerIndexMalformed"};
        l = chain->ByIndex(static_cast<uint32_t>(*n));
      }
    } else {
      l = chain->ByIndex(chain->Latest());
    }
    if (!l) return kLedgerNotFound;
    auto header = Chain::HeaderJSON(*l);
    if (auto* txs = ctx.request.if_contains("transactions");
        txs && txs->is_bool() && txs->as_bool()) {
      header["transactions"] = boost::json::array{};
    }
    return boost::json::object{{"ledger", std::move(header)},
                               {"ledger_hash", l->Hash.String()},
                               {"ledger_index", l->LedgerSequence},
                               {"validated", true}};
  });

  srv->Handle("subscribe", [srv, chain](const RequestContext& ctx) -> Outcome {
    auto* streams = ctx.request.if_contains("streams");
    if (streams == nullptr) return boost::json::object{};
    if (!streams->is_array()) return CommandError{"malformedStream", 39, "Stream malformed."};
    boost::json::object result;
    for (const auto& name : streams->as_array()) {
      if (!name.is_string() || (name.as_string() != "ledger" && name.as_string() != "server")) {
        return CommandError{"malformedStream", 39, "Stream malformed."};
      }
    }
    for (const auto& name : streams->as_array()) {
      srv->Subscribe(ctx.conn, std::string(name.as_string()));
      if (name.as_string() != "ledger") continue;
      if (auto l = chain->ByIndex(chain->Latest())) {
        result = chain->LedgerClosed(*l);
        result.erase("type");
      }
    }
    return result;
  });
}

uint32_t Simulator::CloseLedger() {
  uint32_t index = chain_.Close();
  if (auto l = chain_.ByIndex(index)) server_->Publish("ledger", chain_.LedgerClosed(*l));
  return index;
}

common::Result<std::string> Simulator::Control(std::string_view body) {
  auto doc = TRY_WRAP(common::json::Parse(body), "control");
  if (!doc.is_object()) return common::Fail("control: want a JSON object");
  const auto& o = doc.as_object();
  auto* what = o.if_contains("do");
  if (what == nullptr || !what->is_string()) return common::Fail("control: \"do\" missing");
  std::string_view action(what->as_string());
  if (action == "fault") {
    server_->AddFault(TRY_WRAP(FaultFromJSON(o), "control"));
  } else if (action == "clear_faults") {
    server_->ClearFaults();
  } else if (action == "refuse") {
    server_->Refuse(true);
  } else if (action == "accept") {
    server_->Refuse(false);
  } else if (action == "drop") {
    server_->DropAll();
  } else if (action == "close_ledger") {
    return common::Sprintf(R"({"ledger_index":%d})", CloseLedger());
  } else if (action == "validated_ledgers") {
    auto* text = o.if_contains("text");
    if (text != nullptr && !text->is_string()) return common::Fail("control: text: want a text");
    chain_.ScriptValidatedLedgers(text ? std::optional(std::string(text->as_string()))
                                       : std::nullopt);
  } else if (action == "send") {
    auto* text = o.if_contains("text");
    auto* type = o.if_contains("type");
    if (text == nullptr || !text->is_string()) return common::Fail("control: text: want a text");
    bool binary = type != nullptr && type->is_string() && type->as_string() == "binary";
    server_->SendAll(binary ? common::net::MessageType::kBinary : common::net::MessageType::kText,
                     std::string(text->as_string()));
  } else {
    return common::Fail(common::Sprintf("control: unknown action %q", action));
  }
  return std::string(R"({"ok":true})");
}

}  // namespace chainsim
