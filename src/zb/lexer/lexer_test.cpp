#include "zb/lexer/lexer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace zb::lexer {
namespace {

bool setsValue(int code) {
  switch (code) {
    case identifier:
    case intLit:
    case floatLit:
    case imaginaryLit:
    case stringLit:
    case zbParam:
    case null:
    case trueKwd:
    case falseKwd:
    case kBadLiteral:
      return true;
    default:
      return code >= bigIntType && code <= uint8Type && TokenName(code).ends_with("Type");
  }
}

// One token as "name value @line:col"; a single-character token is named by its quoted
// character (or its code when not printable), and a token that sets no value shows none.
std::string describe(int code, const yySymType& tok, bool isChar) {
  std::string name;
  if (!isChar && code >= kFirstToken && code <= kLastToken) {
    name = std::string(TokenName(code));
  } else if (code >= 32 && code < 127) {
    name = common::Sprintf("'%c'", code);
  } else {
    name = common::Sprintf("%d", code);
  }
  std::string v = !isChar && setsValue(code) ? " " + tok.item.String() : "";
  return common::Sprintf("%s%s @%d:%d", name, v, tok.line, tok.col);
}

struct Lexed {
  std::vector<std::string> tokens;  // up to and including the end (0)
  std::vector<std::string> errors;
};

Lexed lexAll(std::string src) {
  auto lx = newLexer(std::move(src));
  EXPECT_TRUE(lx.has_value());
  Lexed out;
  yySymType tok;
  for (int i = 0; i < 10000; i++) {
    int code = (*lx)->Lex(tok);
    out.tokens.push_back(code == 0 ? common::Sprintf("end @%d:%d", tok.line, tok.col)
                                   : describe(code, tok, (*lx)->LastWasChar()));
    if (code == 0) break;
  }
  for (const auto& e : (*lx)->errs.Entries()) out.errors.push_back(e.String());
  return out;
}

using Strings = std::vector<std::string>;

// How text is cut into tokens, and where each token starts.
TEST(Lex, CutsTextIntoTokens) {
  struct Case {
    std::string src;
    Strings tokens;
  } cases[] = {
      {"08 0x1F 012 1.. 1.2.3 a--b\nx",
       {"intLit 0 @1:1", "intLit 8 @1:2", "intLit 31 @1:4", "intLit 10 @1:9", "floatLit 1 @1:13",
        "'.' @1:15", "floatLit 1.2 @1:17", "floatLit 0.3 @1:20", "identifier a @1:23",
        "identifier x @2:1", "end @2:2"}},
      {"1-2 x - -1",
       {"intLit 1 @1:1", "'-' @1:2", "intLit 2 @1:3", "identifier x @1:5", "'-' @1:7", "'-' @1:9",
        "intLit 1 @1:10", "end @1:11"}},
      {"0x 1e 7i 012i 1.5e3i .5 1E+2 0X1fi",
       {"intLit 0 @1:1", "identifier x @1:2", "intLit 1 @1:4", "identifier e @1:5",
        "imaginaryLit (0+7i) @1:7", "imaginaryLit (0+10i) @1:10", "imaginaryLit (0+1500i) @1:15",
        "floatLit 0.5 @1:22", "floatLit 100 @1:25", "intLit 31 @1:30", "identifier i @1:34",
        "end @1:35"}},
      {"x.y <> ! = != && &^ << <= == >= >> || &",
       {"identifier x @1:1", "'.' @1:2", "identifier y @1:3", "'<' @1:5", "'>' @1:6", "'!' @1:8",
        "'=' @1:10", "neq @1:12", "andand @1:15", "andnot @1:18", "lsh @1:21", "le @1:24",
        "eq @1:27", "ge @1:30", "rsh @1:33", "oror @1:36", "'&' @1:39", "end @1:40"}},
      {"selects SeLeCt selected uint8x Int64 BYTE null TRUE false",
       {"identifier selects @1:1", "selectKwd @1:9", "identifier selected @1:16",
        "identifier uint8x @1:25", "int64Type 108 @1:32", "byteType 117 @1:38", "null <nil> @1:43",
        "trueKwd true @1:48", "falseKwd false @1:53", "end @1:58"}},
      {"größe π1 _x \xd9\xa3 x\xd9\xa3",  // U+0663, an Arabic-Indic digit
       {"identifier größe @1:1", "identifier π1 @1:9", "identifier _x @1:13", "1635 @1:16",
        "identifier x\xd9\xa3 @1:19", "end @1:22"}},
      {"/* open", {"'/' @1:1", "'*' @1:2", "identifier open @1:4", "end @1:8"}},
      {"a /* c */ b // d\nc -- e",
       {"identifier a @1:1", "identifier b @1:11", "identifier c @2:1", "end @2:7"}},
      {"\"abc", {"'a' @1:2", "'b' @1:3", "'c' @1:4", "end @1:5"}},
      {"`a\"b", {"'a' @1:2", "'\"' @1:3", "'b' @1:4", "end @1:5"}},
      {"/*/* */", {"end @1:8"}},
      {"/* /* *", {"'/' @1:1", "'*' @1:2", "'/' @1:4", "'*' @1:5", "'*' @1:7", "end @1:8"}},
      {"\"", {"end @1:2"}},
      {"`", {"end @1:2"}},
      {std::string("a\0b", 3), {"identifier a @1:1", "end @1:2"}},
      {"\f\v", {"12 @1:1", "11 @1:2", "end @1:3"}},
      {"$ ? $x1 ?1", {"'$' @1:1", "'?' @1:3", "zbParam 0 @1:5", "zbParam 1 @1:9", "end @1:11"}},
      {"\xef\xbb\xbfSELECT", {"selectKwd @1:4", "end @1:10"}},
      {"a\xef\xbb\xbf"
       "b",
       {"identifier ab @1:1", "end @1:6"}},
      {"é+x", {"identifier é @1:1", "'+' @1:3", "identifier x @1:4", "end @1:5"}},
      {"abc\n", {"identifier abc @1:1", "end @1:5"}},
      {"\xff+", {"65533 @1:1", "'+' @1:2", "end @1:3"}},
      {"\xee\x80\x80", {"57344 @1:1", "end @1:4"}},
      {"\"a\\\"b\" \"c\"", {"stringLit a\"b @1:2", "stringLit c @1:9", "end @1:11"}},
      {"\"a\\\"\" \"c\"", {"stringLit a\" @1:2", "stringLit c @1:8", "end @1:10"}},
      {"7I 1.5I", {"imaginaryLit (0+7i) @1:1", "imaginaryLit (0+1.5i) @1:4", "end @1:8"}},
      {"a\r\nb\r", {"identifier a @1:1", "identifier b @2:1", "end @2:3"}},
      // NUL ends a comment and a quoted string as it ends the text, but not a raw string.
      {std::string("-- a\0b", 6), {"end @1:5"}},
      {std::string("\"a\0b\"", 5), {"'a' @1:2", "end @1:3"}},
      {std::string("`a\0b`", 5), {std::string("stringLit a\0b @1:2", 18), "end @1:6"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexAll(c.src).tokens, c.tokens) << c.src;
  }
}

// Literal values and the failures recorded for literals that do not convert; a failed literal
// is the token 65533 and leaves the cell's value as it was.
TEST(Lex, ConvertsLiterals) {
  struct Case {
    std::string src;
    std::string token;   // the first token
    std::string errors;  // the error list's text
  } cases[] = {
      {"9223372036854775806", "intLit 9223372036854775806 @1:1", "no errors"},
      {"9223372036854775807", "intLit 9223372036854775807 @1:1", "no errors"},
      {"18446744073709551615", "intLit 18446744073709551615 @1:1", "no errors"},
      {"18446744073709551616", "65533 <nil> @1:1",
       "1:21: integer literal: parsing \"18446744073709551616\": value out of range"},
      {"0xFFFFFFFFFFFFFFFFF", "65533 <nil> @1:1",
       "1:20: integer literal: parsing \"0xFFFFFFFFFFFFFFFFF\": value out of range"},
      {"08i", "65533 <nil> @1:1", "1:4: integer literal: parsing \"08\": invalid syntax"},
      {"1e999", "65533 <nil> @1:1", "1:6: float literal: parsing \"1e999\": value out of range"},
      {"1e999i", "65533 <nil> @1:1", "1:7: float literal: parsing \"1e999\": value out of range"},
      {"1e-999", "floatLit 0 @1:1", "no errors"},
      {"4.9e-324", "floatLit 5e-324 @1:1", "no errors"},
      {"'a'", "intLit 97 @1:1", "no errors"},
      {"'\\''", "intLit 39 @1:1", "no errors"},
      {"'\\n'", "intLit 10 @1:1", "no errors"},
      {"'é'", "intLit 195 @1:1", "no errors"},
      {"'\\u00e9'", "intLit 195 @1:1", "no errors"},
      {"'\\xe9'", "intLit 233 @1:1", "no errors"},
      {"'\\351'", "intLit 233 @1:1", "no errors"},
      {"'ab'", "65533 <nil> @1:1", "1:5: string literal: invalid syntax"},
      {"''", "65533 <nil> @1:1", "1:3: string literal: invalid syntax"},
      {"'\\\"'", "65533 <nil> @1:1", "1:5: string literal: invalid syntax"},
      {"'\\'", "65533 <nil> @1:1", "1:4: string literal: invalid syntax"},
      {"\"a\\tb\"", "stringLit a\tb @1:2", "no errors"},
      {"\"\\u00e9\\U0001F600\\ud800\"", "stringLit é😀\xef\xbf\xbd @1:2", "no errors"},
      {"\"a\nb\"", "65533 <nil> @1:2", "2:3: string literal: invalid syntax"},
      {"\"\\'\"", "65533 <nil> @1:2", "1:5: string literal: invalid syntax"},
      {"\"\\400\"", "65533 <nil> @1:2", "1:7: string literal: invalid syntax"},
      {"\"\\U00110000\"", "65533 <nil> @1:2", "1:13: string literal: invalid syntax"},
      {"\"\\x4\"", "65533 <nil> @1:2", "1:6: string literal: invalid syntax"},
      {"\"\\q\"", "65533 <nil> @1:2", "1:5: string literal: invalid syntax"},
      {"`a\r\nb\"\\n`", "stringLit a\nb\"\\n @1:2", "no errors"},
      {"$1", "zbParam 1 @1:1", "no errors"},
      {"?1", "zbParam 1 @1:1", "no errors"},
      {"$0", "zbParam 0 @1:1", "1:3: parameter number must be non zero"},
      {"$01", "zbParam 1 @1:1", "1:4: parameter number must be non zero"},
      {"$abc", "zbParam 0 @1:1", "1:5: parameter number must be non zero"},
      {"$99999999999", "zbParam 2147483647 @1:1", "no errors"},
      {"\xef\xbb\xbfSELECT", "selectKwd @1:4", "no errors"},
  };
  for (const auto& c : cases) {
    auto lx = newLexer(c.src);
    yySymType tok;
    int code = (*lx)->Lex(tok);
    EXPECT_EQ(describe(code, tok, false), c.token) << c.src;
    EXPECT_EQ((*lx)->errs.String(), c.errors) << c.src;
    EXPECT_EQ((*lx)->Lex(tok), 0) << c.src;
    EXPECT_EQ((*lx)->sc, scInitial) << c.src;
  }
  // An integer literal is an untyped signed constant below INT64_MAX, an unsigned one from there.
  struct Kinds {
    std::string src;
    value::Kind kind;
  } kinds[] = {
      {"9223372036854775806", value::Kind::IdealInt},
      {"9223372036854775807", value::Kind::IdealUint},
      {"0x7FFFFFFFFFFFFFFF", value::Kind::IdealUint},
  };
  for (const auto& c : kinds) {
    auto lx = newLexer(c.src);
    yySymType tok;
    ASSERT_EQ((*lx)->Lex(tok), intLit) << c.src;
    EXPECT_EQ(tok.item.kind(), c.kind) << c.src;
  }
}

// Every keyword and type name, in any case, is the token named after it; a type name carries
// the code of its column type, the aliases that of the type they stand for.
TEST(Lex, KeywordsAndTypeNames) {
  const std::set<int> operators = {andand, andnot, eq, ge, le, lsh, neq, oror, rsh};
  const std::pair<int, int> types[] = {
      {bigIntType, value::qBigInt},       {bigRatType, value::qBigRat},
      {blobType, value::qBlob},           {boolType, value::qBool},
      {byteType, value::qUint8},          {complex128Type, value::qComplex128},
      {complex64Type, value::qComplex64}, {durationType, value::qDuration},
      {floatType, value::qFloat64},       {float32Type, value::qFloat32},
      {float64Type, value::qFloat64},     {intType, value::qInt64},
      {int16Type, value::qInt16},         {int32Type, value::qInt32},
      {int64Type, value::qInt64},         {int8Type, value::qInt8},
      {runeType, value::qInt32},          {stringType, value::qString},
      {timeType, value::qTime},           {uintType, value::qUint64},
      {uint16Type, value::qUint16},       {uint32Type, value::qUint32},
      {uint64Type, value::qUint64},       {uint8Type, value::qUint8},
  };
  int words = 0;
  for (int code = add; code <= where; code++) {
    if (operators.contains(code)) continue;
    std::string word(TokenName(code));
    for (std::string_view suffix : {"Kwd", "Type"}) {
      if (word.ends_with(suffix)) word.resize(word.size() - suffix.size());
    }
    std::string lower = word, upper = word;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& text : {lower, upper}) {
      auto lx = newLexer(text);
      yySymType tok;
      EXPECT_EQ((*lx)->Lex(tok), code) << text;
      int typeCode = 0;
      for (auto [t, q] : types) {
        if (t == code) typeCode = q;
      }
      if (typeCode != 0) {
        EXPECT_EQ(tok.item.AsInt(), typeCode) << text;
      }
    }
    words++;
  }
  EXPECT_EQ(words, 75);
  EXPECT_EQ(TokenName(yyEOFCode), "yyEOFCode");
  EXPECT_EQ(TokenName(yyDefault), "yyDefault");
  EXPECT_EQ(TokenName(kFirstToken - 1), "");
  EXPECT_EQ(TokenName(kLastToken + 1), "");
}

// The text of the last token as written: a quoted string without its opening quote.
TEST(Lex, TokenBytes) {
  struct Case {
    std::string src;
    Strings texts;
  } cases[] = {
      {"SeLeCt \"a\\tb\" `r` 'x' $01 1.5i \xff",
       {"SeLeCt", "a\\tb\"", "r`", "'x'", "$01", "1.5i", "\xef\xbf\xbd", ""}},
  };
  for (const auto& c : cases) {
    auto lx = newLexer(c.src);
    yySymType tok;
    Strings got;
    do {
      (void)(*lx)->Lex(tok);
      got.push_back((*lx)->TokenBytes());
    } while (got.size() < c.texts.size());
    EXPECT_EQ(got, c.texts) << c.src;
  }
}

// The record's state around the tokens: SELECT flags, the injected token, the values a
// keyword leaves alone, the end repeated.
TEST(Lex, RecordState) {
  auto lx = newLexer("SeLeCt x FROM (select 1)");
  yySymType tok;
  (*lx)->inj = parseExpression;
  EXPECT_EQ((*lx)->Lex(tok), parseExpression);
  EXPECT_EQ(tok.line, 0);  // returned without a position
  EXPECT_EQ((*lx)->inj, 0);
  EXPECT_EQ((*lx)->Lex(tok), selectKwd);
  EXPECT_EQ((*lx)->agg, std::vector<bool>{false});
  EXPECT_EQ((*lx)->Lex(tok), identifier);
  EXPECT_EQ((*lx)->Lex(tok), from);
  EXPECT_EQ(tok.item.String(), "x");  // a keyword keeps the cell's value
  EXPECT_EQ(((*lx)->line * 100) + (*lx)->col, 110);
  EXPECT_EQ((*lx)->Lex(tok), '(');
  EXPECT_EQ((*lx)->Lex(tok), selectKwd);
  EXPECT_EQ((*lx)->agg, (std::vector<bool>{false, false}));
  EXPECT_EQ((*lx)->Lex(tok), intLit);
  EXPECT_EQ((*lx)->Lex(tok), ')');
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ((*lx)->Lex(tok), 0);
    EXPECT_EQ(tok.col, 25);
  }
}

// Unclosed strings and comments are each scanned once, not again from every character the
// fallback returns: a long one takes linear time, and its characters come back one by one.
TEST(Lex, UnclosedLongText) {
  for (std::string open : {"\"", "`", "/*"}) {
    std::string text = open + std::string(1000000, 'a');
    auto lx = newLexer(text);
    yySymType tok;
    size_t n = 0;
    int code;
    while ((code = (*lx)->Lex(tok)) != 0) n++;
    EXPECT_EQ(n, open == "/*" ? 3u : 1000000u) << open;
    EXPECT_EQ((*lx)->LastPos(), int(text.size()) + 1);
  }
  // Comments opened one after another, none closed: each opening is no rescan of the rest.
  std::string openings;
  for (int i = 0; i < 200000; i++) openings += "/* ";
  auto lx = newLexer(openings);
  yySymType tok;
  size_t n = 0;
  while ((*lx)->Lex(tok) != 0) n++;
  EXPECT_EQ(n, 400000u);
}

// A text is one identifier only when the token is the whole text: a blank, a comment or a
// byte-order mark around it, which the lexer skips, makes it something else.
TEST(Lex, IsIdentifier) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"abc", true},
      {"größe_1", true},
      {"select", false},
      {"int64", false},
      {"1a", false},
      {"$a", false},
      {"", false},
      {"a b", false},
      {"abc ", false},
      {" abc", false},
      {"abc\n", false},
      {"abc-- c", false},
      {"abc/* c */", false},
      {"\xef\xbb\xbf"
       "abc",
       false},
      {"a\xef\xbb\xbf"
       "b",
       false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIdentifier(c.text), c.want) << c.text;
  }
}

// Errors carry the position of the last character read, and the list reads as one error.
TEST(Lex, ErrorList) {
  auto lx = newLexer("SELECT $0 \xef\xbb\xbf$00\n'");
  yySymType tok;
  while ((*lx)->Lex(tok) != 0) {
  }
  Strings got;
  for (const auto& e : (*lx)->errs.Entries()) got.push_back(e.String());
  EXPECT_EQ(got, (Strings{"1:10: parameter number must be non zero",
                          "1:11: unicode (UTF-8) BOM in middle of file",
                          "1:17: parameter number must be non zero"}));
  EXPECT_EQ((*lx)->errs.String(), "1:10: parameter number must be non zero (and 2 more errors)");
  (*lx)->Error("unexpected '%', expected one of ['%']");
  EXPECT_EQ((*lx)->errs.Entries().back().String(), "2:2: unexpected '%', expected one of ['%']");
  (*lx)->errPos(1, "at %s", "start");
  EXPECT_EQ((*lx)->errs.Entries().back().String(), "1:1: at start");
  EXPECT_EQ(ErrorList().String(), "no errors");
  (*lx)->errPos(0, "nowhere");
  EXPECT_EQ((*lx)->errs.Entries().back().String(), "nowhere");

  // The last character read is the furthest one a rule examined, past the token's end where a
  // longer rule was tried; after a single-character token, the character after it.
  struct Case {
    std::string src;
    int lastPos;
  } cases[] = {{"+ ", 2}, {"x", 2}, {"18446744073709551616e", 22}, {"1.5e+", 6}};
  for (const auto& c : cases) {
    auto l = newLexer(c.src);
    yySymType t;
    (void)(*l)->Lex(t);
    EXPECT_EQ((*l)->LastPos(), c.lastPos) << c.src;
  }
  auto big = newLexer("18446744073709551616e");
  (void)(*big)->Lex(tok);
  EXPECT_EQ((*big)->errs.String(),
            "1:22: integer literal: parsing \"18446744073709551616\": value out of range");
}

}  // namespace
}  // namespace zb::lexer
