#pragma once
// Compiling SQL text: the lexer and the parser over one text, giving its statements or one
// expression.

#include <string>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/stmt/stmt.h"

namespace zb::parser {

// The statements of `src` and the highest parameter number it uses. With `root`, the names of
// the system tables are allowed (the engine's own statements). A refused text gives the lexer's
// error list as one error: "L:C: message", with " (and N more errors)" when there are more.
// Messages the lexer recorded in a text the parser accepted are not reported.
common::Result<stmt::List> Compile(std::string src, bool root = false);

// One expression, as stored in the catalogue's constraint, default and index texts.
common::Result<expr::ExprRef> CompileExpr(std::string src);

}  // namespace zb::parser
