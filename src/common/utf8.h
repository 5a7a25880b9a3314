#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// The rune at the front of s (not empty) and its width in bytes. An invalid or truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF reads as U+FFFD of width 1,
// which a valid encoding of U+FFFD (3 bytes) never has.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace common
