#pragma once
// The table-driven LALR(1) parser of the SQL dialect (grammar.y).
//
// yyParse pulls tokens from the lexer, drives the parse tables of tables.h on a stack of states
// and values that grows without limit, and stops at the first syntax error after recording
// exactly one message in the lexer's error list:
//   "unexpected <token>, expected <what the state accepts>"
// where the token is named by its display text ("SELECT", "integer literal", "'('", "$end") or,
// for a code no terminal has, by yySymName. What a parse produces is left in the lexer, the
// parser's working context; the result only says how the parse ended.
//
// Thread safety: the tables are constant; each parse uses its own lexer and stack, so parses of
// different texts may run at once.

#include <cstdint>
#include <string>

#include "zb/lexer/lexer.h"

namespace zb::parser {

// The number of cells the stack starts with; it doubles when a text nests deeper. Every cell is
// made and destroyed on each parse, and a statement a service runs seldom goes past 20.
inline constexpr int yyMaxDepth = 32;

// How many nodes deep the tree of one statement or expression may be (an operand under an
// operator, a clause or sub-select under its SELECT, ...). Every part of the engine walks such
// trees recursively, so a text nested deeper would end the process by a stack overflow; the parse
// fails instead with "nested too deeply: more than 1000 levels". Parentheses around a
// parenthesised operand, lists and folded constants add no level, so the parse stack itself stays
// unlimited.
inline constexpr int kMaxNesting = 1000;

// How many bytes of operands the BETWEENs of one text may repeat beyond the text's own length.
// x BETWEEN lo AND hi is x >= lo && x <= hi: its operand is printed and evaluated twice, and
// each BETWEEN nested in the operand doubles that again, so that a few hundred bytes would print
// as gigabytes. The parse fails instead with "expression too large: nested BETWEEN repeats its
// operand too often". BETWEENs side by side repeat no more than the text's length.
inline constexpr int64_t kMaxRepeated = 64 << 10;

// A token source that also wants to see every reduction: Reduced is called after each rule's
// action with the rule number, the state in which the reduction took place and the new value;
// true ends the parse with -1.
class yyLexerEx {
 public:
  virtual ~yyLexerEx() = default;
  virtual bool Reduced(int rule, int state, const lexer::yySymType& lval) = 0;
};

// Parses the lexer's whole token stream: 0 when the input was accepted, 1 when a syntax error
// ended the parse, -1 when `ex` asked to stop. Errors the lexer recorded on its own while the
// parse went on do not change the result.
int yyParse(lexer::lexer& yylex, yyLexerEx* ex = nullptr);

// The next token's code; a result below 1 (the end of the text) is yyEOFCode.
int yylex1(lexer::lexer& yylex, lexer::yySymType& lval);

// The name of a token code: "$end", "error" and "$default" for the parser's reserved codes, a
// named token's name ("selectKwd") when a terminal has that code, otherwise the code in decimal
// above 126, else the character as a quoted character literal ("'#'", "'\\f'"). Messages name a
// token by its display text ("SELECT") first.
std::string yySymName(int code);

}  // namespace zb::parser
