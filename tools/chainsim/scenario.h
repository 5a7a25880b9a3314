#pragma once
// Fault rules and control actions as JSON, the form of scenario files and of the control
// endpoint (POST /control).
//
// A fault rule:
//   {"action":"delay","command":"ledger","nth":3,"times":1,"delay":"250ms"}
// "action" is one of "withhold", "delay", "hold", "duplicate", "unknown_id", "drop_before",
// "drop_after", "text", "binary", "error", "stop_pings"; "command" (default any), "nth" (default
// any request), "times" (default 1, -1 for every match), "delay" (a duration text), "text" (the
// frame of "text" and "binary"), and "error", "error_code", "error_message" (for "error").
//
// A scenario file: {"faults":[rule, ...], "wrong_parent_at":M, "validated_ledgers":"1-5",
// "ledgers":N, "refuse":true}; every member optional.
//
// A control action: {"do":"fault", ...rule}, {"do":"clear_faults"}, {"do":"refuse"},
// {"do":"accept"}, {"do":"drop"}, {"do":"close_ledger"}, {"do":"validated_ledgers","text":T}
// (no "text": back to the real range), {"do":"send","type":"text"|"binary","text":T}.
//
// Thread safety: pure functions.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

common::Result<Scenario> ParseScenario(std::string_view text);

}  // namespace chainsim
