#pragma once
// Collation: the engine's order on values and rows. It is the key order of every stored index and
// of ORDER BY, so it is part of the database file's format.
//
// The value order is not symmetric: a uint8 may stand left of an untyped integer but not right of
// it, and a bool sorts before any non-bool that stands on its right. Callers compare values of one
// column, or a column's value with a constant already checked against that column. A pair without
// a rule, and the failure to load a lazily loaded cell, come back as errors ("internal error 012"
// to "internal error 036", or the load's error); nothing is thrown and the process goes on.
//
// Thread safety: pure functions (loading a cell is the cell's business).

#include <functional>
#include <vector>

#include "zb/value/value.h"

namespace zb::value {

// -1, 0 or 1: a before, equal to, or after b. NULL sorts first.
common::Result<int> collate1(const Value& a, const Value& b);

// Rows element by element; on an equal common part the shorter row sorts first.
common::Result<int> collate(const std::vector<Value>& x, const std::vector<Value>& y);

// The negation of collate.
common::Result<int> collateDesc(const std::vector<Value>& x, const std::vector<Value>& y);

using RowCollator =
    std::function<common::Result<int>(const std::vector<Value>&, const std::vector<Value>&)>;
// true (ascending) -> collate, false (descending) -> collateDesc.
const RowCollator& collators(bool ascending);

struct Ordered {
  Value y;       // v, or the loaded value of a cell
  bool ordered;  // whether ORDER BY takes the value
};
// Whether ORDER BY accepts v; a cell is loaded first and its load error returned.
common::Result<Ordered> isOrderedType(const Value& v);

}  // namespace zb::value
