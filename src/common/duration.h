#pragma once
// Duration text, as flags, configuration and messages write time spans: "1h2m3.5s", "1m30s",
// "500ms", "1.5µs", "32s", "0s".
//
// Thread safety: stateless.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The largest unit first, the seconds with a fraction without trailing zeros ("1m0s", "2h0m0s");
// below one second the unit that keeps the integer part above zero ("1.5ms", "800ns").
std::string FormatDuration(std::chrono::nanoseconds d);

// A signed sequence of decimal numbers, each with an optional fraction and a unit of "ns", "us",
// "µs", "ms", "s", "m", "h": "300ms", "-1.5h", "2h45m". "0" alone needs no unit. Fails with
// "time: invalid duration \"x\"", "time: missing unit in duration \"1\"" or
// "time: unknown unit \"d\" in duration \"1d\""; beyond ±292 years is invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace common
