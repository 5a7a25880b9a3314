#pragma once
// TavrinTime: ledger time, whole seconds since the ledger epoch 2000-01-01 00:00:00 UTC (946684800
// seconds after the Unix epoch), as an unsigned 32-bit count.
//
// Text form: "2000-Jan-01 00:00:00", always in UTC whatever the machine's time zone.
//
// From an instant, the signed distance to the epoch is truncated toward zero to whole seconds and
// the count keeps its low 32 bits: an instant before the epoch wraps to a large count, and the
// count wraps again 2^32 seconds (about 136 years) after the epoch.
//
// Thread safety: plain value.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace chain::data {

struct TavrinTime {
  uint32_t T = 0;

  static TavrinTime Now();
  static TavrinTime FromInstant(std::chrono::system_clock::time_point instant);

  // The epoch plus T seconds.
  std::chrono::system_clock::time_point Time() const;
  uint32_t Uint32() const { return T; }
  void SetUint32(uint32_t value) { T = value; }
  // "2006-Jan-02 15:04:05" form, UTC.
  std::string String() const;
  // "15:04:05" form, UTC.
  std::string Short() const;
  // Reads the String() form as UTC. On failure T is unchanged and the error names the text and
  // what was wrong with it.
  common::Status SetString(std::string_view text);

  friend bool operator==(const TavrinTime&, const TavrinTime&) = default;
  friend auto operator<=>(const TavrinTime&, const TavrinTime&) = default;
};

// A ledger time whose JSON form is its String() text (a ledger's human close time).
struct tavrinHumanTime : TavrinTime {};

}  // namespace chain::data
