#pragma once
// A table's column slot and its constraint, as the catalogue keeps them in memory and as
// CREATE TABLE and ALTER TABLE ... ADD carry them from the parser.

#include <memory>
#include <string>

#include "zb/expr/expr.h"

namespace zb::storage {

// A column constraint: NOT NULL when `expr` is absent, else a condition every row must meet.
struct constraint {
  expr::ExprRef expr;
};

struct col {
  int index = 0;     // the slot number: the value sits at place index + 2 of a row record
  std::string name;  // empty for a dropped slot
  int typ = 0;       // the type code (a letter), 0 when none is known yet
  std::shared_ptr<const storage::constraint> constraint;  // absent: none
  expr::ExprRef dflt;                                     // the default's expression; absent: none
};

}  // namespace zb::storage
