#pragma once
// Hexadecimal text of byte strings: upper-case digits when written, either case when read.
//
// Thread safety: pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace chain::data {

// Two upper-case hexadecimal digits per byte, digits "0123456789ABCDEF".
std::string b2h(std::span<const uint8_t> bytes);

// Reads hexadecimal digits of either case. Errors: "odd length hex string",
// "invalid byte in hex string: '%c'" (the first character that is not a digit).
common::Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace chain::data
