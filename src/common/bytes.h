#pragma once
// The byte-string vocabulary of the whole system: `Bytes` owns, `ByteView` borrows. Hexadecimal
// text is written with upper-case digits and read in either case.
//
// Thread safety: pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A view of text's bytes, and text of bytes (no copy for the view).
inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Two hexadecimal digits per byte, "0123456789ABCDEF" (or lower case when asked).
std::string HexEncode(ByteView bytes, bool lowerCase = false);

// Reads hexadecimal digits of either case. Errors: "invalid byte in hex string: '%c'" (the first
// character that is not a digit), "odd length hex string".
Result<Bytes> HexDecode(std::string_view text);

}  // namespace common
