#pragma once
// The lexer of the SQL dialect: it cuts a text into tokens for the parser, turns literal texts
// into values, gives every token a line and column, and keeps the error list in which the lexer
// and the parser record what is wrong with the text.
//
//   auto lx = newLexer("SELECT a FROM t WHERE b > $1");
//   yySymType tok;
//   while (int code = (*lx)->Lex(tok)) { ... tok.item, tok.line, tok.col ... }
//
// Rules, in order; the longest match wins, the first listed on a tie, and characters examined
// beyond the winning text are read again for the next token:
//   end of text (0); skipped white space [ \t\n\r]+, "--" or "//" comments to the line's end,
//   "/*" comments to the first "*/"; imaginary, integer and float literals; a double or back
//   quote (start of a string); character literals; two-character operators; keywords; type
//   names; identifiers; statement parameters ($n, ?n). A character that starts no rule is a
//   single-character token with its code point (NUL thus ends the text for the parser).
// Literal failures are recorded in `errs` and give the token kBadLiteral; `Lex` never fails.
//
// The record is also the parser's working context: its actions read and write `agg`, `params`
// and `root`; the caller may set `inj` and `root` before parsing.
//
// Thread safety: none; one lexer serves one compile on one thread, and is not reused.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "zb/lexer/source.h"
#include "zb/lexer/tokens.h"
#include "zb/value/value.h"

namespace zb::expr {
class expression;
}
namespace zb::stmt {
class stmt;
}

namespace zb::lexer {

// The token cell the lexer fills and the parser keeps on its stack.
struct yySymType {
  int yys = 0;  // the parser's state; untouched by the lexer
  int line = 0;
  int col = 0;
  value::Value item;  // the token's value; see Lex
  std::vector<value::Value> list;
  std::any sem;   // what the parser's rule actions build: nodes, statements, clauses, lists
  int depth = 0;  // how many nodes deep the tree in `sem` is; kept by the parser, 0 for a token
  // How many bytes of text the tree in `sem` stands for, an operand it repeats counted each
  // time; kept by the parser: a token's length, a rule's the sum of its right side's.
  int64_t weight = 0;
};

// Start conditions.
inline constexpr int scInitial = 0;    // ordinary text
inline constexpr int scString = 1;     // after an opening double quote
inline constexpr int scRawString = 2;  // after an opening back quote

class lexer {
 public:
  lexer(const lexer&) = delete;
  lexer& operator=(const lexer&) = delete;

  // The next token code; fills `lval`: `item` is the identifier's text, a literal's value (an
  // untyped constant or the decoded string), the parameter number or a type name's code (as
  // machine-word ints), NULL for NULL, the boolean for TRUE and FALSE; for every other token the
  // cell keeps what it held. `line` and `col` are the token's first character's (for a quoted
  // string the character after the opening quote). After the end, 0 on every call.
  int Lex(yySymType& lval);

  // The text of the token `Lex` scanned last, as written; a quoted string's body with its
  // closing quote but not its opening one.
  const std::string& TokenBytes() const { return token_; }

  // True when the last code returned was a single character that started no rule, so that a
  // private-use character U+E000..U+E05D is not taken for the named token of its code.
  bool LastWasChar() const { return lastWasChar_; }

  // Records a finished message (the parser's syntax errors) unchanged at the last character
  // read.
  void Error(std::string_view s) { errs.Add(file.PositionOf(last_), std::string(s)); }

  // Records a formatted message at the last character read, or at `pos`.
  template <typename... Args>
  void err(std::string_view format, const Args&... args) {
    errPos(last_, format, args...);
  }
  template <typename... Args>
  void errPos(int pos, std::string_view format, const Args&... args) {
    errs.Add(file.PositionOf(pos), common::Sprintf(format, args...));
  }

  // The position of the last character read (1 plus its byte offset).
  int LastPos() const { return last_; }

  // The record's fields, as the parser's actions use them.
  std::vector<bool> agg;  // one flag per open SELECT; Lex appends false for each SELECT
  int col = 0;            // column of the last token returned
  ErrorList errs;
  std::shared_ptr<const expr::expression> expr;  // the result of a single-expression parse
  File file;
  int inj = 0;  // a token to return before any scanning, 0 for none
  int line = 0;
  std::vector<std::shared_ptr<const stmt::stmt>> list;  // the statements parsed, in text order
  int params = 0;     // highest parameter number used; kept by the parser
  bool root = false;  // the engine's own statements: system table names allowed
  int sc = scInitial;

 private:
  friend common::Result<std::unique_ptr<lexer>> newLexer(std::string src);
  explicit lexer(std::string src);

  struct Scan;
  Scan scanInitial(size_t s);
  Scan scanString(size_t s);
  Scan scanRawString(size_t s);
  std::optional<size_t> scanQuoted(Scan& m, size_t s, size_t from, int32_t quote, int rule);
  int32_t ch(size_t i) { return src_.At(i).r; }
  void setPosition(yySymType& lval, int pos);

  // The literal conversions.
  int intLiteral(yySymType& lval, bool im);
  int floatLiteral(yySymType& lval, bool im);
  int strLiteral(yySymType& lval, std::string_view pref);
  int charLiteral(yySymType& lval);
  int parameter(yySymType& lval);
  int word(yySymType& lval);

  // A scan for a closing quote or "*/" that failed from `start` examined up to `die` and found
  // none there, so every scan for the same closing from inside that span fails the same way.
  // Without this an unclosed string would be rescanned from each of its characters, which the
  // single-character fallback returns one by one: quadratic in the text's length.
  struct Unclosed {
    size_t start = 0, die = 0;
    bool Covers(size_t s) const { return start < s && s < die; }
  };

  Source src_;
  Unclosed unclosedString_;   // in scString
  Unclosed unclosedRaw_;      // in scRawString
  Unclosed unclosedComment_;  // "/*"
  size_t cur_ = 0;            // index of the character under the head (the lookahead)
  int last_ = 0;              // position of the last character read
  std::string token_;
  bool lastWasChar_ = false;
};

// A lexer over `src` with `sc` scInitial, `inj` 0 and empty lists.
common::Result<std::unique_ptr<lexer>> newLexer(std::string src);

// Whether the text is exactly one identifier token: no keyword, type name or literal, nothing
// before or after it. Such a text stands for a column name when printed without quotes.
bool IsIdentifier(std::string_view text);

}  // namespace zb::lexer
