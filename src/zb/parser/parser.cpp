#include "zb/parser/parser.h"

#include <vector>

#include "common/format.h"
#include "zb/parser/actions.h"
#include "zb/parser/tables.h"

namespace zb::parser {
namespace {

using lexer::yySymType;

// The symbol of the token just read, given the lexer's own code. A private-use character
// U+E000..U+E05D shares its code with a named token but is none: no terminal is its symbol. That
// holds for U+E000 too, whose code is the end token's: taken for the end it would cut the text
// there, so that "DELETE FROM t \uE000 WHERE ..." ran as "DELETE FROM t".
int tokenSymbol(const lexer::lexer& yylex, int lexed) {
  if (lexed < 1) return 0;  // the end of the text, or a NUL character
  if (yylex.LastWasChar() && lexed > 127) return -1;
  return TokenSymbol(lexed);
}

// A character as a character literal, escaped as such a literal is.
std::string quoteChar(int c) {
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return common::Sprintf("'\\x%02x'", c);
  return common::Sprintf("'%c'", c);
}

std::string tokenText(int symbol, int code) {
  if (symbol >= 0) return std::string(kSymbolText[symbol]);
  if (code > 126) return common::Sprintf("%d", code);
  return quoteChar(code);
}

}  // namespace

int yylex1(lexer::lexer& yylex, yySymType& lval) {
  int code = yylex.Lex(lval);
  return code < 1 ? lexer::yyEOFCode : code;
}

std::string yySymName(int code) {
  if (code == lexer::yyEOFCode) return "$end";
  // The parser's two reserved symbols have codes of their own, though no token carries them.
  if (code == lexer::yyErrCode) return "error";
  if (code == lexer::yyDefault) return "$default";
  if (code >= lexer::kFirstToken && TokenSymbol(code) >= 0) {
    return std::string(lexer::TokenName(code));
  }
  return tokenText(-1, code);
}

int yyParse(lexer::lexer& yylex, yyLexerEx* ex) {
  // stack[0, sp) are the live cells. The stack always keeps one cell above them: an empty rule's
  // reduction starts its value from that cell, whatever it still holds.
  std::vector<yySymType> stack(yyMaxDepth);
  size_t sp = 0;
  int state = 0;
  yySymType val;   // the value of the symbol entering the stack next
  yySymType lval;  // the lexer's cell
  int code = -1;   // the lookahead token, -1 for none
  int symbol = -1;
  int64_t repeated = 0;  // bytes of operands repeated by BETWEEN so far
  for (;;) {
    if (sp + 1 >= stack.size()) stack.resize(stack.size() * 2);
    val.yys = state;
    stack[sp++] = std::move(val);  // val is refilled below before it is read again

    if (code < 0) {
      int lexed = yylex.Lex(lval);
      code = lexed < 1 ? lexer::yyEOFCode : lexed;
      symbol = tokenSymbol(yylex, lexed);
    }
    int16_t action = symbol >= 0 ? Action(state, symbol) : 0;
    if (action == kAccept) return 0;
    if (action == 0) {
      yylex.Error(common::Sprintf("unexpected %s, %s", tokenText(symbol, code), kExpected[state]));
      return 1;
    }
    if (action > 0) {
      val = lval;
      val.weight = int64_t(yylex.TokenBytes().size());
      code = -1;
      state = action;
      continue;
    }
    int rule = -action;
    const RuleInfo& r = kRules[rule];
    sp -= size_t(r.len);
    // The rule's value starts with its first symbol's position and token value (for an empty
    // rule, the cell above the top's); the action builds the rest, or passes $1 on.
    yySymType* rhs = &stack[sp];
    val.line = rhs->line;
    val.col = rhs->col;
    val.item = rhs->item;
    val.list.clear();
    val.sem.reset();
    switch (ReduceAction(yylex, rule, rhs, val, repeated)) {
      case Outcome::failed:
        return 1;
      case Outcome::passOn:
        if (r.len > 0) {
          val.list = std::move(rhs->list);
          val.sem = std::move(rhs->sem);
        }
        break;
      case Outcome::done:
        break;
    }
    int next = Action(stack[sp - 1].yys, r.lhs);
    if (ex != nullptr && ex->Reduced(rule, state, val)) return -1;
    state = next;
  }
}

}  // namespace zb::parser
