#pragma once
// The rule actions of the SQL grammar (actions.cpp), as the parse loop calls them.

#include <cstdint>

#include "zb/lexer/lexer.h"

namespace zb::parser {

enum class Outcome : int {
  failed = 0,  // a message was recorded in the lexer; the parse ends with result 1
  done = 1,    // `val` holds the rule's value
  passOn = 2,  // the rule has no action: its value is the first right-side symbol's
};

// Runs the action of `rule` over the values of its right side, rhs[0] being the first; the
// action may move values out of them. `val` arrives with the position and token value of the
// first right-side symbol and no rule value, and leaves with its depth and weight set; a value
// deeper than kMaxNesting fails the action, and so does a BETWEEN that takes `repeated`, the bytes
// of operands the parse has repeated so far, past kMaxRepeated beyond the text read.
Outcome ReduceAction(lexer::lexer& lx, int rule, lexer::yySymType* rhs, lexer::yySymType& val,
                     int64_t& repeated);

}  // namespace zb::parser
