#pragma once
// The conversions of literal texts, free of the lexer so that they can be tested and reused on
// their own. Their errors read `parsing "<text>": <cause>`, the cause being "value out of
// range" or "invalid syntax".
//
// Thread safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zb::lexer {

// An unsigned 64-bit integer: "0x"/"0X" hexadecimal, else a leading "0" octal, else decimal.
common::Result<uint64_t> ParseUintLiteral(std::string_view text);

// The nearest 64-bit float (ties to even). Too large fails; too small is 0 or a subnormal.
common::Result<double> ParseFloatLiteral(std::string_view text);

// Decodes a quoted text, quotes included: back-quoted (taken as is, carriage returns dropped),
// double-quoted, or a character literal in apostrophes (exactly one character or escape).
// Fails with "invalid syntax".
common::Result<std::string> Unquote(std::string_view quoted);

}  // namespace zb::lexer
