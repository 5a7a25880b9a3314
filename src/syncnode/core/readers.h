#pragma once
// Readers that take one member out of a chain-server JSON object as a value of a fixed kind.
//
// A member that is absent and a member holding null are alike: both are "absent" below. Each
// reader has a fixed answer for an absent member; a member of another kind than the reader expects
// is a type error, returned as an Error whose text names the member, the kind found and the kind
// wanted, e.g.
//   type error: member "ledger_index" is string, not number
// Numbers are 64-bit floats (common::json::Parse makes them so); integer kinds are read alike.
//
// When verbosity level 2 is on, every reader but ToAmountString logs, before it tests the kind, the
// debug line "to <type word> <key> <value's plain text>" (the value "<nil>" when absent, and
// "<secret withheld>" when the text holds one shaped like a secret, chain::crypto::LooksSecret).
// With level 2 off a reader costs one member look-up; nothing of the line is built.
//
// Thread safety: the readers keep no state; concurrent reads of one object are safe.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace syncnode::core {

// The text; "" when absent.                                        Type word: "string".
common::Result<std::string> ToString(const boost::json::object& obj, std::string_view key);

// As ToString, without the debug line: for members that hold secrets (a seed text must never
// reach a log, whatever the verbosity).
common::Result<std::string> ToSecretString(const boost::json::object& obj, std::string_view key);

// The boolean; false when absent.                                  Type word: "bool".
common::Result<bool> ToBoolean(const boost::json::object& obj, std::string_view key);

// A number as an unsigned 64-bit whole number (fraction dropped) in decimal, with no sign and no
// leading zeros; "0" when absent. A number whose whole part is negative or 2^64 or more, and NaN,
// give a range error.                                              Type word: "big.int".
common::Result<std::string> ToBigInt(const boost::json::object& obj, std::string_view key);

// The list's elements; empty when absent. The span lives as long as the list in `obj` is
// unchanged.                                                       Type word: "array".
common::Result<std::span<const boost::json::value>> ToArray(const boost::json::object& obj,
                                                            std::string_view key);

// Each element as a text, an absent (null) element as "". An absent member and an element of
// another kind are type errors.                                    Type word: "string.array".
common::Result<std::vector<std::string>> ToStringArray(const boost::json::object& obj,
                                                       std::string_view key);

// The member whatever its kind; nullptr when absent. The pointer lives as long as the member in
// `obj` is unchanged.                                              Type word: "object".
const boost::json::value* ToObject(const boost::json::object& obj, std::string_view key);

// The text form of a ledger amount: a text member as it is; an object's "value", "currency" and
// "issuer" joined by "/" when all three are non-empty, value and currency alone when only the
// issuer is empty, the value alone (maybe "") when the currency or the value is empty. Absent
// members of the object count as ""; present ones must be texts. An absent member, or one that is
// neither a text nor an object, is a type error. Logs through ToObject (and ToString for a text).
common::Result<std::string> ToAmountString(const boost::json::object& obj, std::string_view key);

// An object whose member columns[i] holds values[i]. Nothing, and the error line "the length of
// the data and the columns are not matched", when the counts differ.
std::optional<boost::json::object> ArrayToMap(std::span<const boost::json::value> values,
                                              std::span<const std::string_view> columns);

// False only when the file system answers that `path` does not exist (a final symbolic link is not
// followed); true when it exists and when the question fails for any other reason, such as a
// directory that may not be searched.
bool FileExists(const std::filesystem::path& path);

}  // namespace syncnode::core
