#pragma once
// Token codes of the SQL dialect. `Lex` returns 0 for the end of the text, a character's code
// point for a single-character token, 65533 for a literal that failed to convert, or one of the
// named tokens below. The codes are fixed: the parser's tables are built on them.
//
// Three names differ from the dialect's token names because C++ reserves them as operator
// spellings: `and`, `or` and `not` are andKwd, orKwd and notKwd here.

#include <string_view>

namespace zb::lexer {

// A literal that failed to convert; the failure is in the error list.
inline constexpr int kBadLiteral = 65533;

enum Token : int {
  yyEOFCode = 57344,
  yyErrCode = 57345,
  floatLit = 57346,
  identifier = 57347,
  imaginaryLit = 57348,
  intLit = 57349,
  zbParam = 57350,
  stringLit = 57351,
  add = 57352,
  alter = 57353,
  andKwd = 57354,
  andand = 57355,
  andnot = 57356,
  as = 57357,
  asc = 57358,
  begin = 57359,
  between = 57360,
  bigIntType = 57361,
  bigRatType = 57362,
  blobType = 57363,
  boolType = 57364,
  by = 57365,
  byteType = 57366,
  column = 57367,
  commit = 57368,
  complex128Type = 57369,
  complex64Type = 57370,
  create = 57371,
  defaultKwd = 57372,
  deleteKwd = 57373,
  desc = 57374,
  distinct = 57375,
  drop = 57376,
  durationType = 57377,
  eq = 57378,
  exists = 57379,
  explain = 57380,
  falseKwd = 57381,
  floatType = 57382,
  float32Type = 57383,
  float64Type = 57384,
  from = 57385,
  full = 57386,
  ge = 57387,
  group = 57388,
  ifKwd = 57389,
  in = 57390,
  index = 57391,
  insert = 57392,
  intType = 57393,
  int16Type = 57394,
  int32Type = 57395,
  int64Type = 57396,
  int8Type = 57397,
  into = 57398,
  is = 57399,
  join = 57400,
  le = 57401,
  left = 57402,
  like = 57403,
  limit = 57404,
  lsh = 57405,
  neq = 57406,
  notKwd = 57407,
  null = 57408,
  offset = 57409,
  on = 57410,
  orKwd = 57411,
  order = 57412,
  oror = 57413,
  outer = 57414,
  right = 57415,
  rollback = 57416,
  rsh = 57417,
  runeType = 57418,
  selectKwd = 57419,
  set = 57420,
  stringType = 57421,
  tableKwd = 57422,
  timeType = 57423,
  transaction = 57424,
  trueKwd = 57425,
  truncate = 57426,
  uintType = 57427,
  uint16Type = 57428,
  uint32Type = 57429,
  uint64Type = 57430,
  uint8Type = 57431,
  unique = 57432,
  update = 57433,
  values = 57434,
  where = 57435,
  parseExpression = 57436,
  yyDefault = 57437,
};

inline constexpr int kFirstToken = yyEOFCode;
inline constexpr int kLastToken = yyDefault;

// The token's name as the dialect spells it ("selectKwd", "and"); "" for a code that is no
// named token.
std::string_view TokenName(int code);

}  // namespace zb::lexer
