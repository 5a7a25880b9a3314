/*
 * Turns JSON fault rules, scripted submit results and whole scenario documents into the structs
 * the simulator is set up from. ParseScenario walks the top-level object and hands list elements
 * to FaultFromJSON and SubmitRuleFromJSON, which the control endpoint also calls directly. Members
 * are read mostly through the helpers text and number, which check type and range. The first bad
 * member ends the parse with an error, so a caller gets a complete struct or none. Members with
 * unknown names are ignored.
 */
#include "chainsim/scenario.h"

#include <cctype>
#include <map>

#include "common/duration.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chainsim {
namespace {

using A = Fault::Action;

// The match is exact, so "Delay" is an unknown action. A new Fault::Action cannot be used from
// JSON until it has a row here.
const std::map<std::string, A, std::less<>> kActions = {
    {"withhold", A::kWithhold},
    {"delay", A::kDelay},
    {"hold", A::kHold},
    {"duplicate", A::kDuplicate},
    {"unknown_id", A::kUnknownId},
    {"drop_before", A::kDropBefore},
    {"drop_after", A::kDropAfter},
    {"text", A::kText},
    {"binary", A::kBinary},
    {"error", A::kError},
    {"stop_pings", A::kStopPings},
};

// An absent member and an empty text both give "". A caller that must tell them apart tests
// contains first, as ParseScenario does for "validated_ledgers".
common::Result<std::string> text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return common::Fail(common::Sprintf("%s: want a text", key));
  return std::string(v->as_string());
}

// A whole number in [lo, hi] under `key`, or `fallback` when it is absent.
common::Result<int64_t> number(const boost::json::object& o, std::string_view key, int64_t fallback,
                               int64_t lo, int64_t hi) {
  auto* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  auto n = common::json::ToInt64(*v);
  // Comparing as doubles catches a fraction even if ToInt64 cut it off: 2.5 cut to 2 differs from
  // 2.5 and fails. !n comes first so that *n is not read from a failed conversion.
  if (!n || static_cast<double>(*n) != v->to_number<double>() || *n < lo || *n > hi) {
    return common::Fail(common::Sprintf("%s: want a whole number from %d to %d", key, lo, hi));
  }
  return *n;
}

}  // namespace

common::Result<Fault> FaultFromJSON(const boost::json::object& rule) {
  Fault f;
  auto action = TRY(text(rule, "action"));
  auto it = kActions.find(action);
  if (it == kActions.end()) return common::Fail(common::Sprintf("unknown fault action %q", action));
  f.action = it->second;
  f.command = TRY(text(rule, "command"));
  // 2^53 is the limit up to which a double holds every whole number exactly, which the comparison
  // in number relies on.
  f.nth = static_cast<uint64_t>(TRY(number(rule, "nth", 0, 0, int64_t{1} << 53)));
  f.ledger = static_cast<uint32_t>(TRY(number(rule, "ledger", 0, 0, UINT32_MAX)));
  f.hash = TRY(text(rule, "hash"));
  f.times = static_cast<int>(TRY(number(rule, "times", 1, -1, 1 << 30)));
  // Without a "delay" f.delay stays 0, so a "delay" fault still goes through a timer, one that is
  // due at once.
  if (auto d = TRY(text(rule, "delay")); !d.empty()) {
    f.delay = TRY_WRAP(common::ParseDuration(d), "delay");
    if (f.delay.count() < 0) return common::Fail("delay: must not be negative");
  }
  // The remaining members are read whatever the action is, so a wrongly typed one fails the rule
  // even where the action makes no use of it.
  f.text = TRY(text(rule, "text"));
  f.error.token = TRY(text(rule, "error"));
  f.error.code = static_cast<int>(TRY(number(rule, "error_code", 0, -(1 << 30), 1 << 30)));
  f.error.message = TRY(text(rule, "error_message"));
  return f;
}

common::Result<SubmitRule> SubmitRuleFromJSON(const boost::json::object& rule) {
  SubmitRule r;
  r.key = TRY(text(rule, "blob"));
  // "blob" wins: when it is given, "hash" is not looked at.
  if (r.key.empty()) r.key = TRY(text(rule, "hash"));
  if (r.key.empty()) return common::Fail("submit result: want \"blob\" or \"hash\"");
  // The submit handler puts the blob in upper case before it asks the chain, so the key must have
  // that form too: "ab12" becomes "AB12".
  for (char& c : r.key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto token = TRY(text(rule, "result"));
  auto code = chain::data::reverseResults[token];
  if (!code) return common::Fail(common::Sprintf("submit result: unknown result %q", token));
  r.result = *code;
  r.include = *code == chain::data::tesSUCCESS;
  if (auto* include = rule.if_contains("include")) {
    if (!include->is_bool()) return common::Fail("submit result: include: want true or false");
    r.include = include->as_bool();
  }
  return r;
}

common::Result<Scenario> ParseScenario(std::string_view source) {
  auto doc = TRY_WRAP(common::json::Parse(source), "scenario");
  if (!doc.is_object()) return common::Fail("scenario: want a JSON object");
  const auto& o = doc.as_object();
  Scenario s;
  if (auto* faults = o.if_contains("faults")) {
    if (!faults->is_array()) return common::Fail("scenario: faults: want a list");
    for (const auto& rule : faults->as_array()) {
      if (!rule.is_object()) return common::Fail("scenario: faults: want objects");
      s.faults.push_back(TRY_WRAP(FaultFromJSON(rule.as_object()), "scenario: fault"));
    }
  }
  s.wrongParentAt =
      static_cast<uint32_t>(TRY_WRAP(number(o, "wrong_parent_at", 0, 0, UINT32_MAX), "scenario"));
  // An absent member leaves the optional unset, and Simulator::Start then keeps the default of
  // ChainOptions. The fallback 0 lies outside 1 to 1,000,000 but is not reached, because contains
  // was tested.
  if (o.contains("ledgers")) {
    s.ledgers = static_cast<uint32_t>(TRY_WRAP(number(o, "ledgers", 0, 1, 1'000'000), "scenario"));
  }
  if (o.contains("validated_ledgers")) {
    s.validatedLedgers = TRY_WRAP(text(o, "validated_ledgers"), "scenario");
  }
  if (auto* r = o.if_contains("refuse")) {
    if (!r->is_bool()) return common::Fail("scenario: refuse: want true or false");
    s.refuse = r->as_bool();
  }
  // An empty text leaves refuseFor unset. "0s" sets it to a period that is over as soon as it
  // starts.
  if (auto d = TRY_WRAP(text(o, "refuse_for"), "scenario"); !d.empty()) {
    s.refuseFor = TRY_WRAP(common::ParseDuration(d), "scenario: refuse_for");
    if (s.refuseFor->count() < 0) return common::Fail("scenario: refuse_for: must not be negative");
  }
  if (o.contains("accounts")) {
    s.accounts = static_cast<uint32_t>(TRY_WRAP(number(o, "accounts", 0, 0, 1000), "scenario"));
  }
  if (o.contains("txs_per_ledger")) {
    s.txsPerLedger =
        static_cast<uint32_t>(TRY_WRAP(number(o, "txs_per_ledger", 0, 0, 1000), "scenario"));
  }
  if (o.contains("page_limit")) {
    s.pageLimit = static_cast<uint32_t>(TRY_WRAP(number(o, "page_limit", 0, 1, 400), "scenario"));
  }
  if (auto* scripted = o.if_contains("submit_results")) {
    if (!scripted->is_array()) return common::Fail("scenario: submit_results: want a list");
    for (const auto& rule : scripted->as_array()) {
      if (!rule.is_object()) return common::Fail("scenario: submit_results: want objects");
      s.submitResults.push_back(
          TRY_WRAP(SubmitRuleFromJSON(rule.as_object()), "scenario: submit result"));
    }
  }
  return s;
}

}  // namespace chainsim
