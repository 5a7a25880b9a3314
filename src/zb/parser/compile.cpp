/*
 * Each call parses with a fresh lexer that carries settings in and results or errors out, so
 * settings must precede yyParse.
 */
#include "zb/parser/compile.h"

#include "zb/lexer/lexer.h"
#include "zb/parser/parser.h"

namespace zb::parser {

common::Result<stmt::List> Compile(std::string src, bool root) {
  auto lx = TRY(lexer::newLexer(std::move(src)));
  lx->root = root;
  if (yyParse(*lx) != 0) return common::Fail(lx->errs.Err());
  return stmt::List{std::move(lx->list), lx->params};
}

// Runs the same parse tables as Compile, but takes the result from expr instead of list.
common::Result<expr::ExprRef> CompileExpr(std::string src) {
  auto lx = TRY(lexer::newLexer(std::move(src)));
  lx->inj = lexer::parseExpression;
  if (yyParse(*lx) != 0) return common::Fail(lx->errs.Err());
  return lx->expr;
}

}  // namespace zb::parser
