// Feeds SQL text to the lexer and reads every token to the end (past NUL characters, which the
// parser takes for the end). Properties: the lexer ends (one token per character at most, then
// the end again and again), every token and every
// recorded error has a position inside the text, and a token other than the end has text.
#include <string>

#include "fuzz/fuzz.h"
#include "zb/lexer/lexer.h"

namespace {

std::vector<common::Bytes> Seeds() {
  const char* texts[] = {
      "SELECT a, b AS c FROM t WHERE x > 1 && y != 'é' ORDER BY a DESC LIMIT 2 OFFSET 1;",
      "08 0x1F 012 1.. 1.2.3 a--b\nx /* c */ // d\n 7i 012i 1.5e3i .5 1E+2 1e999 08i",
      "\"a\\tb\\u00e9\\U0001F600\\x41\\101\" `raw\r\nstring` '\\'' '\\n' 'ab' ''",
      "$1 ?2 $01 $abc $99999999999 $ ? != && &^ << <= == >= >> || <> ! = ^ |",
      "\xef\xbb\xbfSELECT größe, π1, _x FROM t\xef\xbb\xbf; \xff \xee\x80\x80",
      "CREATE TABLE t (a int64 NOT NULL DEFAULT 1, b string, c blob, d duration, e time);",
      "\"unterminated",
      "/* open",
      "'\\",
  };
  std::vector<common::Bytes> out;
  for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
  out.push_back(common::Bytes{'a', 0, 'b'});
  return out;
}

void Run(fuzz::Input in) {
  std::string text(in.begin(), in.end());
  auto lx = zb::lexer::newLexer(text);
  FUZZ_CHECK(lx.has_value(), "newLexer failed");
  zb::lexer::yySymType tok;
  size_t count = 0;
  const int endCol = int(text.size()) + 1;
  for (;;) {
    int code = (*lx)->Lex(tok);
    FUZZ_CHECK(tok.line >= 1 && tok.col >= 1 && tok.col <= endCol, "token at %d:%d", tok.line,
               tok.col);
    if (code == 0 && !(*lx)->LastWasChar()) break;  // the end, not a NUL character
    FUZZ_CHECK(!(*lx)->TokenBytes().empty(), "token %d without text", code);
    FUZZ_CHECK(++count <= text.size(), "more tokens than characters");
  }
  for (int i = 0; i < 3; i++) FUZZ_CHECK((*lx)->Lex(tok) == 0, "a token after the end");
  for (const auto& e : (*lx)->errs.Entries()) {
    FUZZ_CHECK(e.pos.line >= 1 && e.pos.column >= 1 && e.pos.offset <= int(text.size()),
               "error at %d:%d", e.pos.line, e.pos.column);
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
