#pragma once
// Fault rules and control actions as JSON, the form of scenario files and of
// the control endpoint (POST /control).
//
// A fault rule:
//   {"action":"delay","command":"ledger","nth":3,"times":1,"delay":"250ms"}
// "action" is one of "withhold", "delay", "hold", "duplicate", "unknown_id",
// "drop_before", "drop_after", "text", "binary", "error", "stop_pings";
// "command" (default any), "nth" (default any request), "ledger" (only requests
// whose "ledger_index" is that number), "hash" (only requests whose
// "ledger_hash" or "transaction" is that hash), "times" (default 1, -1 for
// every match), "delay" (a duration text), "text" (the frame of "text" and
// "binary"), and "error", "error_code", "error_message" (for "error").
//
// A scenario file: {"faults":[rule, ...], "wrong_parent_at":M,
// "validated_ledgers":"1-5", "ledgers":N, "refuse":true, "refuse_for":"5s",
// "accounts":A, "txs_per_ledger":K, "page_limit":P, "submit_results":[{"blob":HEX or "hash":H,
// "result":TOKEN, "include":BOOL}, ...]}; every member optional. A submit
// result answers the submission of that blob (or of the transaction with that
// hash) with the token; "include" (default: the token is tesSUCCESS) says
// whether the transaction still goes into the next ledger.
//
// A control action: {"do":"fault", ...rule}, {"do":"clear_faults"},
// {"do":"refuse"} (until "accept"; with "for":"2s" for that long on the
// server's clock), {"do":"accept"},
// {"do":"submit_result", ...submit result}, {"do":"drop"},
// {"do":"close_ledger"}, {"do":"validated_ledgers","text":T} (no "text": back
// to the real range), {"do":"send","type":"text"|"binary","text":T}.
//
// Thread safety: pure functions.

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chainsim/chain.h"
#include "chainsim/server.h"
#include "common/error.h"

namespace chainsim {

common::Result<Fault> FaultFromJSON(const boost::json::object& rule);

struct Scenario {
  std::vector<Fault> faults;
  uint32_t wrongParentAt = 0;
  std::optional<uint32_t> ledgers;
  std::optional<std::string> validatedLedgers;
  bool refuse = false;
  std::optional<std::chrono::nanoseconds> refuseFor;
  std::optional<uint32_t> accounts;
  std::optional<uint32_t> txsPerLedger;
  // The most rows one page of "account_lines" or "account_offers" holds,
  // whatever "limit" asks (1..400; default 400).
  std::optional<uint32_t> pageLimit;
  std::vector<SubmitRule> submitResults;
};

// A scripted submission result: {"blob":HEX or
// "hash":H,"result":TOKEN,"include":BOOL}.
common::Result<SubmitRule> SubmitRuleFromJSON(const boost::json::object& rule);

common::Result<Scenario> ParseScenario(std::string_view text);

}  // namespace chainsim
