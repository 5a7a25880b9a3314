#pragma once
// The parse tables of the SQL grammar (grammar.y), generated at build time from Bison's report
// of its LALR(1) automaton by tools/zbgram into parser_tables.cpp. Constant data: shared by every
// parse without locking.
//
// Symbols are numbered as Bison numbers them: the terminals first (0 the end of input), then the
// nonterminals. Rules keep the grammar's numbers; rule 0 accepts.

#include <cstdint>
#include <string_view>

namespace zb::parser {

// An action cell: 0 none (a syntax error on that lookahead); s > 0 shift the token or go to
// state s; -r reduce by rule r; kAccept accept.
inline constexpr int16_t kAccept = INT16_MAX;

struct RuleInfo {
  int16_t lhs;  // the symbol of the left side
  int16_t len;  // the number of symbols on the right side
};

extern const int kStateCount;
extern const int kSymbolCount;
extern const int kRuleCount;  // rules 0 .. kRuleCount-1

// The action of a state on a symbol.
int16_t Action(int state, int symbol);

extern const RuleInfo kRules[];

// The text that names a symbol in messages: a token's display text ("SELECT", "integer
// literal", "&&"), a single character in apostrophes ("'('"), "$end", or a nonterminal's name.
extern const std::string_view kSymbolText[];

// What each state accepts, the second half of a syntax-error message ("expected ...").
extern const std::string_view kExpected[];

// The symbol of a lexer token code; -1 for a code no terminal has.
int TokenSymbol(int code);

}  // namespace zb::parser
