#pragma once
// The column record, and the checks of values against column types before a row is written or a
// column is compared with a constant. A value of the column's type passes unchanged; an untyped
// constant becomes the column's type only when its value fits exactly (the one silent change is
// rounding to a float column's precision); everything else is refused, naming the value, its
// type, the column and the column's type.
//
// Thread safety: pure functions; the row passed to typeCheck is written in place.

#include <string>
#include <vector>

#include "zb/value/value.h"

namespace zb::value {

// A column of a table: the slot of its value in a stored row, its name and its type code.
struct col {
  int index = 0;
  std::string name;
  int typ = 0;

  // True for NULL and a lazily loaded cell whatever the column's type; for any other value, true
  // exactly when the value's kind is the column's type.
  bool typeCheck(const Value& v) const;
};

// Checks rec[c.index] for each column c in order, writing each conversion back into rec at once;
// the first failure ends the call, leaving the earlier slots converted.
// Requires: every c.index lies inside rec.
common::Status typeCheck(std::vector<Value>& rec, const std::vector<col>& cols);

// One value against one column (c itself is not touched): the value, converted when it was an
// untyped constant, or the error.
common::Result<Value> typeCheck1(const Value& val, const col& c);

}  // namespace zb::value
