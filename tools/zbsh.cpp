// zbsh: the SQL test shell. Reads SQL text from standard input.
//
//   zbsh --tokens    one line per token, "L:C name value", through the end of the text; then
//                    each recorded error on a line of its own
//
// A named token prints its dialect name, a single-character token its character in
// apostrophes (its decimal code when not printable ASCII); the value follows for the tokens
// that carry one (a string literal's in double quotes with escapes). Exit status: 0, 1 when the
// text cannot be read, 2 on bad usage.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/format.h"
#include "zb/lexer/lexer.h"

namespace {

using namespace zb::lexer;

bool carriesValue(int code) {
  switch (code) {
    case identifier:
    case intLit:
    case floatLit:
    case imaginaryLit:
    case stringLit:
    case zbParam:
    case trueKwd:
    case falseKwd:
    case null:
      return true;
    default:
      return code >= bigIntType && code <= uint8Type && TokenName(code).ends_with("Type");
  }
}

int tokens(std::string text) {
  auto made = newLexer(std::move(text));
  if (!made) {
    std::cout << made.error().Message() << "\n";
    return 1;
  }
  auto& lx = *made;
  yySymType tok;
  for (;;) {
    int code = lx->Lex(tok);
    std::string name;
    bool named = !lx->LastWasChar() && code >= kFirstToken && code <= kLastToken;
    if (code == 0) {
      name = "$end";
    } else if (named) {
      name = std::string(TokenName(code));
    } else if (code > 32 && code < 127) {
      name = common::Sprintf("'%c'", code);
    } else {
      name = common::Sprintf("%d", code);
    }
    std::string line = common::Sprintf("%d:%d %s", tok.line, tok.col, name);
    if (named && carriesValue(code)) {
      // A string literal is quoted so that its blanks and line breaks stay on the line.
      line += code == stringLit ? common::Sprintf(" %q", tok.item.AsString())
                                : common::Sprintf(" %v", tok.item);
    }
    std::cout << line << "\n";
    if (code == 0) break;
  }
  for (const auto& e : lx->errs.Entries()) std::cout << e.String() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "--tokens") {
    std::fprintf(stderr, "usage: zbsh --tokens < FILE\n");
    return 2;
  }
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  return tokens(std::move(text));
}
