#pragma once
// Coercion of untyped constants: an untyped constant that meets a value of another kind takes
// that kind when its value fits there. Coercion never fails: a value that does not fit, or a pair
// without a rule, comes back unchanged, and whoever compares the kinds afterwards reports the
// mismatch.
//
// Thread safety: pure functions.

#include <utility>

#include "zb/value/value.h"

namespace zb::value {

// inVal converted towards otherVal's kind when inVal is untyped and the rule for the pair holds;
// otherwise inVal unchanged. NULL on either side changes nothing.
Value coerce1(const Value& inVal, const Value& otherVal);

// Both operands of a binary operation brought to one kind where possible; at most one side
// changes, and of two untyped kinds a's conversion towards b is tried first.
std::pair<Value, Value> coerce(const Value& a, const Value& b);

}  // namespace zb::value
