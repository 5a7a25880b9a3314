#pragma once
// Explicit conversion T(x): integers wrap around, floats are truncated, texts are read and written.
// Unlike coercion and column checks nothing here reports an overflow.
//
// Floats whose truncated value lies outside the range where the result is an exact wrap (the
// signed 32-bit range for int8, int16, int32, uint8 and uint16; the signed 64-bit range for uint32;
// a magnitude below 2^64 for int64, uint64 and duration) saturate at that range's bound first and
// then wrap; NaN converts to 0 (see TruncToBits in numeric.h). An infinite or NaN float never
// becomes a bigint or bigrat: that conversion fails with the cannot-convert text.
//
// Thread safety: pure functions.

#include <string_view>

#include "zb/value/value.h"

namespace zb::value {

// val converted to the column type `code`. NULL converts to NULL. A pair without a rule fails with
// invConv; an untyped float with a fraction into an integer kind or bigint with truncConv; an
// unknown code with "internal error 006".
common::Result<Value> convert(const Value& val, int code);

// Duration text: "1h30m", "-1.5s", "300ms", "2µs", "0". Errors: "time: invalid duration X",
// "time: missing unit in duration X", "time: unknown unit U in duration X".
common::Result<int64_t> ParseDurationText(std::string_view text);

// Integer text with an optional sign and base prefix (0x, 0b, leading 0 for octal); the whole
// text must be an integer.
std::optional<mpz_class> ParseBigIntText(std::string_view text);

// "a/b" (b an unsigned integer text, not zero) or a decimal number with an optional exponent;
// the result is in lowest terms.
std::optional<mpq_class> ParseBigRatText(std::string_view text);

// The UTF-8 encoding of a code point; U+FFFD for a value that is not a Unicode scalar value.
std::string RuneText(bool negative, uint64_t codePoint);

}  // namespace zb::value
