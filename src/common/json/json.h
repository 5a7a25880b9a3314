#pragma once
// JSON text in and out, in the one form the node uses everywhere: chain-server replies, request
// texts, stored objects and API replies.
//
// Parse reads one JSON document and turns every number into a 64-bit float, correctly rounded from
// its decimal text, so a value that came from text never holds an integer kind. A number too small
// for the smallest subnormal reads as a zero of its sign; one beyond the largest float, or with an
// exponent beyond the int range, is refused. A \u escape of a UTF-16 surrogate that is not half of
// a pair reads as U+FFFD. Marshal writes the
// compact form:
//   - no whitespace between tokens and no newline at the end;
//   - object members in ascending byte order of their keys;
//   - in texts, '"' and '\\' escaped, \b \f \n \r \t as such, other control characters and the
//     characters < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every
//     byte that is not part of valid UTF-8 as \ufffd;
//   - a float in its shortest round-trip decimal form, in exponent form only below 1e-6 or from
//     1e21 ("5", "0.25", "1e-7", "1e+21"); an integer kind in decimal.
// NaN and infinities have no JSON form: Marshal fails on them.
//
// Thread safety: stateless; every function may be called from any thread.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::json {

// The document in `text`, which must hold exactly one JSON value (whitespace around it allowed).
Result<boost::json::value> Parse(std::string_view text);

// The first JSON value at the start of `text`, read as Parse reads a document; what follows it is
// not looked at.
Result<boost::json::value> ParseFirst(std::string_view text);

// Checks that `text` is exactly one JSON document that Parse would read, making no values.
Status Validate(std::string_view text);

// The text of one JSON string literal (quotes included), its escapes decoded; an error when
// `quoted` is not exactly one string.
Result<std::string> Unquote(std::string_view quoted);

// Appends `text` as a JSON string literal, escaped as Marshal escapes texts.
void AppendQuoted(std::string& out, std::string_view text);

// The compact text of `v` (see above); an error when it holds NaN or an infinity.
Result<std::string> Marshal(const boost::json::value& v);
// The same for an object, without copying it into a value.
Result<std::string> Marshal(const boost::json::object& obj);
// As Marshal, appending to `out`; on an error `out` holds a partial text.
Status MarshalTo(std::string& out, const boost::json::value& v);

// A number as an unsigned or signed 64-bit integer, its fraction dropped (truncated toward zero).
// Nothing for a value that is not a number, for NaN, and for a number whose whole part is outside
// the target's range.
std::optional<uint64_t> ToUint64(const boost::json::value& v);
std::optional<int64_t> ToInt64(const boost::json::value& v);

// The kind of `v` in words: "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(const boost::json::value& v);

// The plain text form of a value, for log lines: a text as it is, a number in its default float
// text ("3.9", "1e+06"), true or false, a list or object as its compact JSON, and "<nil>" for
// null or for no value at all (a null pointer).
std::string PlainText(const boost::json::value* v);

// How Indented orders an object's members.
enum class KeyOrder { kAsIs, kSorted };

// `v` over several lines for a person to read: an object or list that is not empty opens a line
// for each member, indented by one more `unit` per level, and closes on a line of its own;
// members in the object's order, or in ascending byte order of their keys. Keys and the other
// values are written as boost::json serializes them, an empty object or list as "{}" or "[]".
std::string Indented(const boost::json::value& v, std::string_view unit, KeyOrder order);

}  // namespace common::json
