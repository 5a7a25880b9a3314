#pragma once
// Small text helpers shared by every module.
//
// Thread safety: pure functions; returned views borrow from the argument.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The pieces between separators; an empty text gives one empty piece, as does each pair of
// adjacent separators.
std::vector<std::string_view> Split(std::string_view text, char sep);

// The text without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view Trim(std::string_view text);

// The parts with `sep` between each two; "" for no parts.
std::string Join(std::span<const std::string> parts, std::string_view sep);

}  // namespace common
